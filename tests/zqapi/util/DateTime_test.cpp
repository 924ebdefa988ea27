/*
 * Pins down the calendar arithmetic, the conversions between UTC and local time, and the parsers
 * for start times and accounting dates. The Civil test comes first in the reasoning: utcTime,
 * which supplies most expected values here, is itself built on days_from_civil, so that function
 * is held to literal day numbers. Tests on the Dates fixture run under a fake clock, because a
 * text without a date or year is completed from the current day. LocalZone sets TZ for a scope, so
 * one table can run in several zones.
 */
#include "zqapi/util/DateTime.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/thread/Clock.h"
#include "tests/zqapi/util/LocalZone.h"

namespace {

// Today is Monday 2025-06-02, 12:00 UTC.
constexpr int64_t kToday = 1748865600;

class Dates : public testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  // The installed pointer refers to a member of the fixture, so it has to be withdrawn before the
  // fixture is destroyed; otherwise later code could read a clock that no longer exists.
  void TearDown() override { Clock::install(nullptr); }
  // The wall time is given in milliseconds, hence the factor 1000 on kToday.
  FakeClock clock_{1000000, kToday * 1000};
};

}  // namespace

// Day 0 is 1970-01-01, a Thursday, and weekdays count from Sunday = 0. Negative days need a modulo
// that stays positive: for -25508, (-25508 + 4) % 7 is -3 in C++, and adding 7 gives the expected
// 4. The pair 11016 and 11017 shows that 2000 has a February 29, while 1900 and 2100 test the
// century years without one.
TEST(Civil, DayNumbersAndWeekdays) {
  struct Case {
    int64_t y;
    int m, d;
    int64_t days;
    int weekday;
  } cases[] = {
      {1970, 1, 1, 0, 4},     {1969, 12, 31, -1, 3},      {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3}, {1900, 3, 1, -25508, 4},    {2100, 3, 1, 47541, 1},
      {2025, 6, 2, 20241, 1}, {9999, 12, 31, 2932896, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int64_t y;
    int m, d;
    civil_from_days(c.days, &y, &m, &d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(weekday_from_days(c.days), c.weekday) << c.days;
  }
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2025, 4), 30);
  // A month outside 1 to 12 has 0 days, so no day number can be valid in it.
  EXPECT_EQ(days_in_month(2025, 13), 0);
}

// A time alone means today even when it has passed: the clock stands at 12:00, yet 9:05 gives
// 09:05 of the same day. A month and day take the clock's year. Two-digit years are split between
// the centuries: 70 is 1970, 68 is 2068.
TEST_F(Dates, AcceptsTheStartTimeForms) {
  LocalZone zone("UTC");
  struct Case {
    const char* text;
    int64_t expect;
  } cases[] = {
      {"10:00", utcTime(2025, 6, 2, 10, 0)},
      {"9:05", utcTime(2025, 6, 2, 9, 5)},
      {"00:00", utcTime(2025, 6, 2, 0, 0)},
      {"23:59", utcTime(2025, 6, 2, 23, 59)},
      {"07/04 10:00", utcTime(2025, 7, 4, 10, 0)},
      {"7/4 10:00", utcTime(2025, 7, 4, 10, 0)},
      {"07/04/26 10:00", utcTime(2026, 7, 4, 10, 0)},
      {"07/04/2026 10:00", utcTime(2026, 7, 4, 10, 0)},
      {"01/01/70 00:00", 0},
      {"12/31/68 10:00", utcTime(2068, 12, 31, 10, 0)},
      {"02/29/2028 10:00", utcTime(2028, 2, 29, 10, 0)},
      {"  07/04/2026   10:00  ", utcTime(2026, 7, 4, 10, 0)},
      {"\t10:00\t", utcTime(2025, 6, 2, 10, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(cvt_dateTime_to_utc(c.text, "test"), c.expect) << c.text;
}

// Minutes need exactly two digits and a year two or four. The result -1 means refused, so times
// before 1970 have to be refused as well: 12/31/69 23:59 would be -60 in UTC, a negative number
// that callers could not tell from an error.
TEST_F(Dates, RefusesEverythingElse) {
  LocalZone zone("UTC");
  const char* bad[] = {
      "",
      "   ",
      "10",
      "10:5",
      "10:000",
      "24:00",
      "10:60",
      "100:00",
      ":30",
      "10:00x",
      "10:00 am",
      "13/01 10:00",
      "00/01 10:00",
      "06/31 10:00",
      "02/29/2025 10:00",
      "06/01/025 10:00",
      "06/01/20255 10:00",
      "06/01/2025",
      "06/01/2025/ 10:00",
      "06-01-2025 10:00",
      "10:00 06/01",
      "06/01 10:00 11:00",
      "06/0110:00",
      "/01 10:00",
      "06/ 10:00",
      "06/01/1969 10:00",
      "12/31/69 23:59",
      "+10:00",
  };
  for (const char* text : bad) EXPECT_EQ(cvt_dateTime_to_utc(text, "test"), -1) << text;
  EXPECT_EQ(cvt_dateTime_to_utc(nullptr, "test"), -1);
}

// A skipped local time moves to the first instant after the gap, so 02:30 and 03:00 on March 30
// give the same result. A repeated one takes summer time: 02:30 on October 26 is 00:30 UTC, not
// 01:30 UTC.
TEST_F(Dates, ConvertsInTheLocalZoneAcrossClockChanges) {
  for (const char* tz : europeanZones()) {
    LocalZone zone(tz);
    struct Case {
      const char* text;
      int64_t expect;
    } cases[] = {
        {"06/02/2025 10:00", utcTime(2025, 6, 2, 8, 0)},    // summer time, UTC+2
        {"01/15/2025 10:00", utcTime(2025, 1, 15, 9, 0)},   // winter time, UTC+1
        {"03/30/2025 01:59", utcTime(2025, 3, 30, 0, 59)},  // the last minute before the jump
        {"03/30/2025 02:30", utcTime(2025, 3, 30, 1, 0)},   // skipped: the first instant after
        {"03/30/2025 03:00", utcTime(2025, 3, 30, 1, 0)},
        {"10/26/2025 02:30", utcTime(2025, 10, 26, 0, 30)},  // repeated: its first instance
        {"10/26/2025 03:00", utcTime(2025, 10, 26, 2, 0)},
        {"10:00", utcTime(2025, 6, 2, 8, 0)},
    };
    for (const Case& c : cases)
      EXPECT_EQ(cvt_dateTime_to_utc(c.text, "test"), c.expect) << tz << " " << c.text;
  }
}

TEST(LocalTime, RoundTripsEveryHourOfAYear) {
  for (const char* tz : europeanZones()) {
    LocalZone zone(tz);
    int64_t jumps = 0, repeated = 0;
    // The step is half an hour, so both half hours of the repeated local hour are visited.
    for (int64_t t = utcTime(2025, 1, 1); t < utcTime(2026, 1, 1); t += 1800) {
      int64_t civil, back;
      ASSERT_TRUE(utc_to_local(t, &civil));
      ASSERT_TRUE(local_to_utc(civil, &back));
      if (back != t) {
        // Only the second instance of a repeated local time maps elsewhere: to the first.
        EXPECT_EQ(back, t - 3600) << tz << " " << t;
        ++repeated;
      }
      int64_t civilNext;
      ASSERT_TRUE(utc_to_local(t + 1800, &civilNext));
      // Local time normally advances by the same 1800 seconds. Into summer time it goes from 01:30
      // to 03:00, which is 5400, and out of it from 02:30 to 02:00, which is -1800.
      if (civilNext - civil != 1800) ++jumps;
    }
    EXPECT_EQ(repeated, 2) << tz;  // 02:00 and 02:30 on October 26
    EXPECT_EQ(jumps, 2) << tz;     // the jump forward and the step back
  }
}

// The buffer holds month, day, two-digit year, hour, minute and second. A written date replaces
// the first six digits and keeps the time already there, so a caller presets 000000 or 235959; a
// count of seconds replaces all twelve. Two year digits cover only a hundred years, here 1969 to
// 2068.
TEST_F(Dates, AccountingDates) {
  LocalZone zone("UTC");
  struct Case {
    const char* date;
    const char* start;   // the text before the call
    const char* filled;  // null: refused
  } cases[] = {
      {"01/31/2009", "000000000000", "013109000000"},
      {"01/31/2009", "000000235959", "013109235959"},
      {"1/5/09", "000000000000", "010509000000"},
      {"12/31/1969", "000000000000", "123169000000"},
      {"01/01/2068", "000000000000", "010168000000"},
      {"1234567890", "000000000000", "021309233130"},
      {"0", "000000235959", "010170000000"},
      {"01/31/2070", "000000000000", nullptr},
      {"01/31/1968", "000000000000", nullptr},
      {"2009/01/31", "000000000000", nullptr},
      {"01/31", "000000000000", nullptr},
      {"01/31/209", "000000000000", nullptr},
      {"01/31/2009 10:00", "000000000000", nullptr},
      {"", "000000000000", nullptr},
      {"abc", "000000000000", nullptr},
      {"4000000000", "000000000000", nullptr},  // 2096
      {"99999999999999999999", "000000000000", nullptr},
  };
  for (const Case& c : cases) {
    char buf[13];
    strcpy(buf, c.start);
    const int rc = get_start_date(c.date, buf);
    if (c.filled) {
      EXPECT_EQ(rc, 0) << c.date;
      EXPECT_STREQ(buf, c.filled) << c.date;
    } else {
      EXPECT_EQ(rc, -1) << c.date;
      // A refused date must leave the caller's preset text untouched.
      EXPECT_STREQ(buf, c.start) << c.date;
    }
  }
  EXPECT_EQ(get_start_date(nullptr, nullptr), -1);

  EXPECT_EQ(time_cvt("013109000000"), utcTime(2009, 1, 31));
  EXPECT_EQ(time_cvt("013109235959"), utcTime(2009, 1, 31, 23, 59, 59));
  EXPECT_EQ(time_cvt("021309233130"), 1234567890);
  EXPECT_EQ(time_cvt("022924120000"), utcTime(2024, 2, 29, 12, 0));
  // Among these are the unfilled buffer, whose month is 0, dates missing from the calendar, fields
  // one past their range, and texts one digit short or long. The last would lie before 1970.
  const char* bad[] = {"000000000000",  "023009000000", "022923000000", "133109000000",
                       "013109240000",  "013109006000", "013109000060", "01310900000",
                       "0131090000000", "01310900000a", "123169000000"};
  for (const char* text : bad) EXPECT_EQ(time_cvt(text), -1) << text;
  EXPECT_EQ(time_cvt(nullptr), -1);
}

// Both directions use the local zone: 22:00 UTC on June 30 is already midnight of July 1 at UTC+2,
// so day and month differ from the UTC date.
TEST_F(Dates, AccountingDatesAreLocal) {
  for (const char* tz : europeanZones()) {
    LocalZone zone(tz);
    EXPECT_EQ(time_cvt("070125000000"), utcTime(2025, 6, 30, 22, 0)) << tz;
    char buf[13] = "000000000000";
    ASSERT_EQ(get_start_date("1751320800", buf), 0);  // 2025-06-30 22:00 UTC
    EXPECT_STREQ(buf, "070125000000") << tz;
  }
}
