/*
 * Checks the crontab text functions from single fields up to whole start-time arguments. Tables
 * cover parsing and printing back, the error code for each bad field, recurrences that can never
 * occur, and the classifying and splitting of a start text. The last test feeds generated texts to
 * the same functions and to the date parsers. Texts that convert go on into a RecurringSchedule,
 * whose index and time look-ups must agree with each other.
 */
#include "zqapi/util/Crontab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/zqapi/util/LocalZone.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/RecurringSchedule.h"

TEST(Crontab, ConvertsTheAcceptedForms) {
  struct Case {
    const char* text;
    const char* canonical;  // crontab_text of the conversion
  } cases[] = {
      {"30 8 * * *", "30 8 * * *"},           {"*/15 8-17 * * 1-5", "0,15,30,45 8-17 * * 1-5"},
      {"0 0 1,15 * *", "0 0 1,15 * *"},       {"0 12 * */3 *", "0 12 * 1,4,7,10 *"},
      {"0 12 * 2-12/5 *", "0 12 * 2,7,12 *"}, {"0-59/30 * * * *", "0,30 * * * *"},
      {"5,1,3,1 * * * *", "1,3,5 * * * *"},   {"0 0 * * 7", "0 0 * * 0"},
      {"0 0 * * 5-7", "0 0 * * 0,5,6"},       {"0 0 * * 0-7", "0 0 * * 0-6"},
      {"0 0 1-31 * *", "0 0 1-31 * *"},       {"00 09 01 01 00", "0 9 1 1 0"},
      {"59 23 31 12 6", "59 23 31 12 6"},     {"0-59 0-23 * 1-12 *", "* * * * *"},
      {"1,2 * * * *", "1,2 * * * *"},         {"  0\t8 *  * 1-5  ", "0 8 * * 1-5"},
  };
  // The canonical text is sorted and free of duplicates, with steps expanded: 2-12/5 gives 2, 2+5
  // and 2+10. Weekday 7 folds to 0, so 5-7 prints as 0,5,6, where the run of two stays a list.
  // Full minute, hour and month ranges print as *, but full day ranges keep their numbers.
  for (const Case& c : cases) {
    ZQ_crontab_time t;
    ASSERT_EQ(crontab_parse(c.text, &t), ZQ_CRONTAB_OK) << c.text;
    EXPECT_EQ(std::string(crontab_text(t)), c.canonical) << c.text;
    // The text converts back to the same recurrence.
    ZQ_crontab_time again;
    ASSERT_EQ(crontab_parse(crontab_text(t), &again), ZQ_CRONTAB_OK) << c.text;
    EXPECT_EQ(again.minutes, t.minutes);
    EXPECT_EQ(again.hours, t.hours);
    EXPECT_EQ(again.days_of_month, t.days_of_month);
    EXPECT_EQ(again.months, t.months);
    EXPECT_EQ(again.days_of_week, t.days_of_week);
    // 1-31 names every day yet must not turn into *, so the flags have to survive the round trip
    // as well as the masks.
    EXPECT_EQ(again.any_day_of_month, t.any_day_of_month);
    EXPECT_EQ(again.any_day_of_week, t.any_day_of_week);
  }
  ZQ_crontab_time t;
  ASSERT_EQ(crontab_parse("*/20 8,9 */10 * 1-5/2", &t), ZQ_CRONTAB_OK);
  EXPECT_EQ(t.minutes, (1ULL << 0) | (1ULL << 20) | (1ULL << 40));
  EXPECT_EQ(t.hours, (1u << 8) | (1u << 9));
  EXPECT_EQ(t.days_of_month, (1u << 1) | (1u << 11) | (1u << 21) | (1u << 31));
  EXPECT_EQ(t.days_of_week, (1u << 1) | (1u << 3) | (1u << 5));
  EXPECT_FALSE(t.any_day_of_month);
  EXPECT_FALSE(t.any_day_of_week);
}

TEST(Crontab, RefusesBadTextsWithTheirField) {
  // The last field would be invalid as well, so the expected ZQ_CRONTAB_TOO_LONG shows that the
  // length is judged before the fields. The string must outlive the table, which keeps its
  // c_str().
  const std::string tooLong = "0 0 * * " + std::string(ZQ_CRONTAB_MAX_TEXT, '1');
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {nullptr, ZQ_CRONTAB_EMPTY},
      {"", ZQ_CRONTAB_EMPTY},
      {" \t ", ZQ_CRONTAB_EMPTY},
      {"0 8 * *", ZQ_CRONTAB_FIELD_COUNT},
      {"0 8 * * * *", ZQ_CRONTAB_FIELD_COUNT},
      {"0 8 * * 1 06/02/2025 08:00", ZQ_CRONTAB_FIELD_COUNT},
      {"60 * * * *", ZQ_CRONTAB_MINUTE},
      {"-1 * * * *", ZQ_CRONTAB_MINUTE},
      {"5-1 * * * *", ZQ_CRONTAB_MINUTE},
      {"1- * * * *", ZQ_CRONTAB_MINUTE},
      {"1-2-3 * * * *", ZQ_CRONTAB_MINUTE},
      {"*/0 * * * *", ZQ_CRONTAB_MINUTE},
      {"*/ * * * *", ZQ_CRONTAB_MINUTE},
      {"*/100 * * * *", ZQ_CRONTAB_MINUTE},
      {"5/10 * * * *", ZQ_CRONTAB_MINUTE},
      {"1,,2 * * * *", ZQ_CRONTAB_MINUTE},
      {",1 * * * *", ZQ_CRONTAB_MINUTE},
      {"1, * * * *", ZQ_CRONTAB_MINUTE},
      {"** * * * *", ZQ_CRONTAB_MINUTE},
      {"001 * * * *", ZQ_CRONTAB_MINUTE},
      {"a * * * *", ZQ_CRONTAB_MINUTE},
      {"* 24 * * *", ZQ_CRONTAB_HOUR},
      {"* 8-25 * * *", ZQ_CRONTAB_HOUR},
      {"* * 0 * *", ZQ_CRONTAB_DAY_OF_MONTH},
      {"* * 32 * *", ZQ_CRONTAB_DAY_OF_MONTH},
      {"* * * 0 *", ZQ_CRONTAB_MONTH},
      {"* * * 13 *", ZQ_CRONTAB_MONTH},
      {"* * * jan *", ZQ_CRONTAB_MONTH},
      {"* * * * 8", ZQ_CRONTAB_DAY_OF_WEEK},
      {"* * * * mon", ZQ_CRONTAB_DAY_OF_WEEK},
      {tooLong.c_str(), ZQ_CRONTAB_TOO_LONG},
  };
  for (const Case& c : cases) {
    ZQ_crontab_time t{};
    // An arbitrary start value that would show a partial write, for example when only the fifth
    // field is bad.
    t.minutes = 77;
    EXPECT_EQ(crontab_parse(c.text, &t), c.rc) << (c.text ? c.text : "(null)");
    EXPECT_EQ(t.minutes, 77u) << "refused texts leave the result alone";
    int rc = -1;
    EXPECT_EQ(cvt_string_to_crontab(c.text, &rc), nullptr);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST(Crontab, RefusesRecurrencesThatNeverOccur) {
  struct Case {
    const char* text;
    bool occurs;
  } cases[] = {
      {"0 0 30 2 *", false},        {"0 0 30,31 2 *", false},
      {"0 0 31 4,6,9,11 *", false}, {"0 0 29 2 *", true},
      {"0 0 31 4,5 *", true},       {"0 0 30 2 1", true},  // either day field: Mondays of February
      {"0 0 * 2 1", true},          {"* * * * *", true},
  };
  // A day is possible if at least one of the listed months has it: 31 with months 4,5 occurs
  // because of May. February counts as having 29 days, so the 29th is accepted although it comes
  // only in leap years.
  for (const Case& c : cases) {
    int rc = -1;
    ZQ_crontab_time* t = cvt_string_to_crontab(c.text, &rc);
    if (c.occurs) {
      ASSERT_NE(t, nullptr) << c.text;
      EXPECT_EQ(rc, ZQ_CRONTAB_OK);
      EXPECT_TRUE(crontab_can_occur(*t));
    } else {
      EXPECT_EQ(t, nullptr) << c.text;
      EXPECT_EQ(rc, ZQ_CRONTAB_NEVER) << c.text;
      ZQ_crontab_time parsed;
      EXPECT_EQ(crontab_parse(c.text, &parsed), ZQ_CRONTAB_OK) << "the form itself is valid";
    }
    // The caller releases the converted record with free. For refused texts t is null, which free
    // ignores.
    free(t);
  }
  ZQ_crontab_time* t = cvt_string_to_crontab("0 8 * * *", nullptr);
  EXPECT_NE(t, nullptr) << "rc is optional";
  free(t);
}

TEST(Crontab, ClassifiesStartTimeWords) {
  struct Case {
    const char* text;
    // 0 is a plain date or time, 1 a text that begins with a valid recurrence, and -1 neither of
    // them.
    int kind;
  } cases[] = {
      {"10:00", 0},
      {"06/01/2025", 0},
      {"06/01 10:00", 0},
      {" 06/01/25 10:00 ", 0},
      {"0 8 * * 1-5", 1},
      {"*/15 8-17 * * *", 1},
      {"0 8 * * 1-5 06/02/2025 08:00", 1},
      {"0 8 * * 1-5 garbage", 1},  // the recurrence is classified, the rest checked later
      {"", -1},
      {"   ", -1},
      {nullptr, -1},
      {"abc", -1},
      {"10:00am", -1},
      {"06/01 10:00 12:00", -1},
      {"0 8 *", -1},
      {"1 2 3 4", -1},
      {"0 8 * x *", -1},
      {"0 8 * * mon", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isRecurringReservation(c.text), c.kind) << (c.text ? c.text : "(null)");
}

TEST(Crontab, SplitsARecurringStart) {
  struct Case {
    const char* text;
    const char* crontab;  // null: refused
    // The rest starts right after the fifth field and keeps its leading blank. Blanks before the
    // first field are dropped and those between fields stay: " 0  8 * * * " splits into "0  8 * *
    // *" and " ".
    const char* first;
  } cases[] = {
      {"0 8 * * 1-5 06/02/2025 08:00", "0 8 * * 1-5", " 06/02/2025 08:00"},
      {"0 8 * * 1-5 08:00", "0 8 * * 1-5", " 08:00"},
      {" 0  8 * * * ", "0  8 * * *", " "},
      {"0 8 * * *", "0 8 * * *", ""},
      {"0 8 * *", nullptr, nullptr},
      {"", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The start values reveal a write on refusal, and also a missing write when the rest is empty,
    // as for "0 8 * * *".
    string crontab = "untouched", first = "untouched";
    const int rc = parseCmdTimeInput(crontab, first, c.text);
    if (c.crontab) {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(std::string(crontab), c.crontab);
      EXPECT_EQ(std::string(first), c.first);
    } else {
      EXPECT_EQ(rc, -1) << (c.text ? c.text : "(null)");
      EXPECT_EQ(std::string(crontab), "untouched");
      EXPECT_EQ(std::string(first), "untouched");
    }
  }
}

// Texts of the characters the parsers look at, in random order: every parser answers, and a
// recurrence that converts also converts back and numbers its occurrences consistently.
TEST(Crontab, OutsideTextNeverBreaksTheParsers) {
  // A zone with summer time from the last Sunday of March to the last Sunday of October, so local
  // days of 23 and 25 hours are among those scheduled.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const char alphabet[] = " \t0123456789*,-/:x";
  uint64_t seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used. They
    // also fit an int without a sign. The result is 0 to n - 1, and n must not be 0.
    return static_cast<int>((seed >> 33) % static_cast<uint64_t>(n));
  };
  int converted = 0;
  for (int round = 0; round < 20000; ++round) {
    char text[48];
    const int len = next(40);
    // The - 1 keeps the terminator of alphabet out of the choice. With at most 39 characters, text
    // has room for its own.
    for (int k = 0; k < len; ++k) text[k] = alphabet[next(sizeof alphabet - 1)];
    text[len] = '\0';
    // Bias towards five fields so that conversions succeed often enough to matter.
    if (round % 2 == 0) {
      const char* fields[] = {"*", "0", "*/7", "1-5", "3,9", "0-30/10", "2", "12", "31"};
      // Five fields of at most 7 characters and four blanks make 39, so nothing is cut off. The
      // text has at least 9 characters, so the strlen passed to next below is never 0.
      snprintf(text, sizeof text, "%s %s %s %s %s", fields[next(9)], fields[next(9)],
               fields[next(9)], fields[next(9)], fields[next(9)]);
      if (next(4) == 0)
        text[next(static_cast<int>(strlen(text)))] = alphabet[next(sizeof alphabet - 1)];
    }
    // The results are ignored up to the crontab_parse below; these calls only have to return.
    isRecurringReservation(text);
    string crontab, first;
    parseCmdTimeInput(crontab, first, text);
    cvt_dateTime_to_utc(text, "fuzz");
    char buf[13] = "000000000000";
    // buf holds twelve characters and a terminator, and is converted only after get_start_date
    // reports success. The raw text goes to time_cvt as well, whatever its length.
    if (get_start_date(text, buf) == 0) time_cvt(buf);
    time_cvt(text);

    ZQ_crontab_time c;
    if (crontab_parse(text, &c) != ZQ_CRONTAB_OK) continue;
    ++converted;
    ZQ_crontab_time again;
    ASSERT_EQ(crontab_parse(crontab_text(c), &again), ZQ_CRONTAB_OK) << text;
    ASSERT_EQ(std::string(crontab_text(again)), std::string(crontab_text(c))) << text;
    RecurringSchedule s;
    // setRecurrence also accepts a recurrence that never occurs, such as 31 February; that shows
    // only in the times it yields.
    ASSERT_EQ(s.setRecurrence(text, 1735689600), ZQ_CRONTAB_OK) << text;  // 2025-01-01
    const int64_t t = s.timeAtIndex(3);
    if (t < RecurringSchedule::NO_OCCURRENCE) {
      EXPECT_EQ(s.indexAtTime(t), 3) << text;
      // The + 1 steps past occurrence 2, so the search must land on occurrence 3.
      EXPECT_EQ(s.nextOccurrence(s.timeAtIndex(2) + 1), t) << text;
    } else {
      EXPECT_FALSE(crontab_can_occur(c)) << text;
    }
  }
  // Guards against a run in which nearly every text is refused and the checks above hardly
  // execute.
  EXPECT_GT(converted, 1000);
}
