/*
 * Tests schedules given as crontab text plus a first time, whose occurrences are numbered from 0
 * at the first one at or after that time. Times and numbers are converted both ways, and the
 * window queries, overlap tests and descriptions build on that numbering. Recurrences are
 * evaluated in local time, so each test fixes its zone with LocalZone, and the European zones
 * bring in the skipped and the repeated hour. Times that do not exist are reported as
 * NO_OCCURRENCE and numbers as -1.
 */
#include "zqapi/util/RecurringSchedule.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/thread/Clock.h"
#include "tests/zqapi/util/LocalZone.h"

namespace {

// This value is larger than the times the tests deal with, so a loop running up to a limit also
// ends when the occurrences run out.
constexpr int64_t kNone = RecurringSchedule::NO_OCCURRENCE;

RecurringSchedule schedule(const char* text, int64_t first) {
  RecurringSchedule s;
  // A function that returns a value cannot use ASSERT, so a refused text is recorded as a failure
  // and the schedule is returned without a recurrence.
  EXPECT_EQ(s.setRecurrence(text, first), ZQ_CRONTAB_OK) << text;
  return s;
}

// Every occurrence start from `from` up to `to`, by stepping with nextOccurrence.
std::vector<int64_t> occurrences(const RecurringSchedule& s, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  // An occurrence at the given time itself counts as the next one, so the search resumes one
  // second later; with t alone the loop would stay on the same occurrence.
  for (int64_t t = s.nextOccurrence(from); t < to; t = s.nextOccurrence(t + 1)) out.push_back(t);
  return out;
}

// Whether a window [start - setup, start + duration) of one list meets one of the other.
bool windowsMeet(const std::vector<int64_t>& a, int64_t ua, int64_t da,
                 const std::vector<int64_t>& b, int64_t ub, int64_t db) {
  // Walks both sorted lists once. If the current windows do not meet, the one that ends first lies
  // wholly before the other, and so before all later windows of that list, and can be dropped.
  // This relies on the windows of a list having the same setup and duration, which keeps their
  // ends in order too.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int64_t a0 = a[i] - ua, a1 = a[i] + da, b0 = b[j] - ub, b1 = b[j] + db;
    // The ends are exclusive: a window ending at 10:00 does not meet one that begins at 10:00.
    if (a0 < b1 && b0 < a1) return true;
    if (a1 <= b1)
      ++i;
    else
      ++j;
  }
  return false;
}

}  // namespace

// The search skips months without the wanted day: for day 31, one second past May 31 10:00 leads
// to July 31, as June has 30 days. When both day fields are restricted, a day matching either one
// counts, but the month still applies: "0 0 29 2 1" first gives Monday, February 2, 2026. The last
// case sits on the final day of the year 9999.
TEST(RecurringSchedule, NextOccurrenceAcrossMonthEndsAndLeapYears) {
  LocalZone zone("UTC");
  struct Case {
    const char* text;
    int64_t from, expect;
  } cases[] = {
      {"0 10 31 * *", utcTime(2025, 4, 1), utcTime(2025, 5, 31, 10)},
      {"0 10 31 * *", utcTime(2025, 5, 31, 10, 0, 1), utcTime(2025, 7, 31, 10)},
      {"0 10 29 2 *", utcTime(2025, 3, 1), utcTime(2028, 2, 29, 10)},
      {"0 10 29 2 *", utcTime(2096, 3, 1), utcTime(2104, 2, 29, 10)},  // 2100 is no leap year
      {"0 0 1 * *", utcTime(2025, 12, 31, 23, 59), utcTime(2026, 1, 1)},
      {"30 23 * * *", utcTime(2024, 2, 28, 23, 31), utcTime(2024, 2, 29, 23, 30)},
      {"30 23 * * *", utcTime(2023, 2, 28, 23, 31), utcTime(2023, 3, 1, 23, 30)},
      {"0 10 31 12 *", utcTime(2025, 12, 31, 10, 0, 1), utcTime(2026, 12, 31, 10)},
      {"0 8 * 2 *", utcTime(2025, 3, 1), utcTime(2026, 2, 1, 8)},
      {"0 8 * * 1", utcTime(2025, 6, 1), utcTime(2025, 6, 2, 8)},
      // Both day fields restricted: either one.
      {"0 8 13 * 1", utcTime(2025, 6, 3), utcTime(2025, 6, 9, 8)},
      {"0 8 13 * 1", utcTime(2025, 6, 10), utcTime(2025, 6, 13, 8)},
      {"0 0 29 2 1", utcTime(2025, 3, 1), utcTime(2026, 2, 2)},
      // One of them "*": the other decides.
      {"0 8 * * 5", utcTime(2025, 6, 1), utcTime(2025, 6, 6, 8)},
      {"0 8 13 * *", utcTime(2025, 6, 1), utcTime(2025, 6, 13, 8)},
      {"*/20 * * * *", utcTime(2025, 6, 1, 10, 0, 1), utcTime(2025, 6, 1, 10, 20)},
      {"0 10 * * *", utcTime(2025, 6, 1, 10), utcTime(2025, 6, 1, 10)},
      {"59 23 31 12 *", utcTime(9999, 1, 1), utcTime(9999, 12, 31, 23, 59)},
  };
  for (const Case& c : cases) {
    // The first time lies long before the searches, so that it does not hide any of the expected
    // occurrences.
    const RecurringSchedule s = schedule(c.text, utcTime(1990, 1, 1));
    EXPECT_EQ(s.nextOccurrence(c.from), c.expect) << c.text << " from " << c.from;
  }
}

// These texts are well formed and accepted, though no month involved has the requested day. The
// search therefore needs an end of its own, and the queries must answer with their no-result
// values.
TEST(RecurringSchedule, ARecurrenceThatNeverOccursHasNoOccurrences) {
  LocalZone zone("UTC");
  for (const char* text : {"0 0 30 2 *", "0 0 31 4,6,9,11 *"}) {
    const RecurringSchedule s = schedule(text, utcTime(2025, 1, 1));
    EXPECT_TRUE(s.hasRecurrence());
    EXPECT_EQ(s.nextOccurrence(utcTime(2025, 1, 1)), kNone) << text;
    EXPECT_EQ(s.firstStartTime(), kNone);
    EXPECT_EQ(s.timeAtIndex(0), kNone);
    EXPECT_EQ(s.indexAtTime(utcTime(2025, 2, 28)), -1);
    EXPECT_EQ(s.getFirstInterruptID(utcTime(2025, 1, 1), -1, 0), -1);
    EXPECT_EQ(s.getLastInterruptID(utcTime(2030, 1, 1), -1, 0), -1);
    EXPECT_EQ(s.calcOccurrenceNumInOnePeriod(), 0);
    EXPECT_FALSE(s.isInterruptRecurringReservation(0, utcTime(2100, 1, 1), -1, 60, 0, nullptr));
  }
}

// A first time exactly on an occurrence makes that one number 0; a single second later moves
// number 0 to the next day.
TEST(RecurringSchedule, OccurrenceZeroIsTheFirstAtOrAfterTheFirstTime) {
  LocalZone zone("UTC");
  struct Case {
    int64_t first, expect;
  } cases[] = {
      {utcTime(2025, 6, 1, 9), utcTime(2025, 6, 1, 10)},
      {utcTime(2025, 6, 1, 10), utcTime(2025, 6, 1, 10)},
      {utcTime(2025, 6, 1, 10, 0, 1), utcTime(2025, 6, 2, 10)},
  };
  for (const Case& c : cases) {
    const RecurringSchedule s = schedule("0 10 * * *", c.first);
    EXPECT_EQ(s.firstStartTime(), c.expect);
    EXPECT_EQ(s.indexAtTime(c.expect), 0);
    // The recurrence's earlier days are no occurrences of the schedule.
    EXPECT_EQ(s.nextOccurrence(utcTime(2025, 5, 1)), c.expect);
    EXPECT_EQ(s.indexAtTime(utcTime(2025, 5, 31, 10)), -1);
  }
}

// The texts include times inside the skipped and the repeated hour, where two local times can fall
// on one instant. Numbers must still rise by one for each distinct instant.
TEST(RecurringSchedule, IndexAndTimeAreInverses) {
  std::vector<const char*> zones = europeanZones();
  zones.push_back("UTC");
  const char* texts[] = {
      "0 10 * * *",      "30 2 * * *",      "0,30 2 * * *", "*/20 * * * 0",
      "0 9 1,15,31 * *", "15 1-3 * 3,10 0", "0 8 13 * 5",   "0 0 29 2 *",
  };
  for (const char* tz : zones) {
    LocalZone zone(tz);
    for (const char* text : texts) {
      const RecurringSchedule s = schedule(text, localTime(2025, 1, 1));
      // February 29 comes once in four years, so three occurrences already reach 2036; 150 of them
      // would run some six centuries ahead.
      const int count = std::string(text) == "0 0 29 2 *" ? 3 : 150;
      // One second before the start, so that previous + 1 in the first round is the start itself.
      int64_t previous = localTime(2025, 1, 1) - 1;
      for (int i = 0; i < count; ++i) {
        const int64_t t = s.timeAtIndex(i);
        ASSERT_LT(t, kNone) << tz << " " << text << " #" << i;
        ASSERT_GT(t, previous) << tz << " " << text << " #" << i;
        EXPECT_EQ(s.indexAtTime(t), i) << tz << " " << text << " #" << i;
        EXPECT_EQ(s.nextOccurrence(t), t);
        // Searching from just after the previous occurrence must land on t, which shows that the
        // numbering left none out between them.
        EXPECT_EQ(s.nextOccurrence(previous + 1), t) << tz << " " << text << " #" << i;
        // Occurrences fall on whole minutes, so one second later is not an occurrence.
        EXPECT_EQ(s.indexAtTime(t + 1), -1);
        // A minute earlier has a number only if the preceding occurrence lies exactly there.
        EXPECT_EQ(s.indexAtTime(t - 60), i > 0 && s.timeAtIndex(i - 1) == t - 60 ? i - 1 : -1);
        previous = t;
      }
    }
  }
  LocalZone zone("UTC");
  const RecurringSchedule s = schedule("0 10 * * *", utcTime(2025, 6, 1));
  EXPECT_EQ(s.timeAtIndex(-1), kNone);
  EXPECT_EQ(s.indexAtTime(utcTime(2025, 6, 3, 11)), -1);
}

// The expected instants are written in UTC, so the change of offset is visible: 08:00 local is
// 07:00 UTC on March 29 and 06:00 UTC from March 30 on.
TEST(RecurringSchedule, FollowsTheClockChanges) {
  for (const char* tz : europeanZones()) {
    LocalZone zone(tz);
    struct Case {
      const char* text;
      int64_t first;
      std::vector<int64_t> expect;  // occurrences 0, 1, 2, ...
    } cases[] = {
        // The same local time: 23 hours apart into summer time, 25 out of it.
        {"0 8 * * *",
         localTime(2025, 3, 29),
         {utcTime(2025, 3, 29, 7), utcTime(2025, 3, 30, 6), utcTime(2025, 3, 31, 6)}},
        {"0 8 * * *",
         localTime(2025, 10, 25),
         {utcTime(2025, 10, 25, 6), utcTime(2025, 10, 26, 7), utcTime(2025, 10, 27, 7)}},
        // 02:30 is skipped on March 30 (03:00 then) and comes twice on October 26 (the first).
        {"30 2 * * *",
         localTime(2025, 3, 29),
         {utcTime(2025, 3, 29, 1, 30), utcTime(2025, 3, 30, 1, 0), utcTime(2025, 3, 31, 0, 30)}},
        {"30 2 * * *",
         localTime(2025, 10, 25),
         {utcTime(2025, 10, 25, 0, 30), utcTime(2025, 10, 26, 0, 30),
          utcTime(2025, 10, 27, 1, 30)}},
        // Two skipped times land on one instant: one occurrence.
        {"0,30 2 * * *",
         localTime(2025, 3, 30),
         {utcTime(2025, 3, 30, 1, 0), utcTime(2025, 3, 31, 0, 0), utcTime(2025, 3, 31, 0, 30)}},
        {"0 3 * * *",
         localTime(2025, 3, 30),
         {utcTime(2025, 3, 30, 1, 0), utcTime(2025, 3, 31, 1, 0)}},
        // Weekly across the change.
        {"0 9 * * 1",
         localTime(2025, 3, 24),
         {utcTime(2025, 3, 24, 8), utcTime(2025, 3, 31, 7), utcTime(2025, 4, 7, 7)}},
    };
    for (const Case& c : cases) {
      const RecurringSchedule s = schedule(c.text, c.first);
      for (size_t i = 0; i < c.expect.size(); ++i) {
        EXPECT_EQ(s.timeAtIndex(static_cast<int>(i)), c.expect[i])
            << tz << " " << c.text << " #" << i;
        EXPECT_EQ(s.indexAtTime(c.expect[i]), static_cast<int>(i));
      }
    }
    // Every half hour: the short day has 46 occurrences, the long one 48 (local times once).
    const RecurringSchedule half = schedule("*/30 * * * *", localTime(2025, 3, 1));
    // The difference of the numbers at two midnights is the count of occurrences in the day
    // between them. On the short day 02:00 and 02:30 both move to 03:00, which has an occurrence
    // already, so 48 local times leave 46 instants.
    EXPECT_EQ(half.indexAtTime(localTime(2025, 3, 31)) - half.indexAtTime(localTime(2025, 3, 30)),
              46)
        << tz;
    EXPECT_EQ(half.indexAtTime(localTime(2025, 10, 27)) - half.indexAtTime(localTime(2025, 10, 26)),
              48)
        << tz;
    EXPECT_EQ(half.indexAtTime(localTime(2025, 6, 2)) - half.indexAtTime(localTime(2025, 6, 1)), 48)
        << tz;
    // The period counted here begins on the day of the clock change, so the count is that of the
    // short day and not of a usual one.
    EXPECT_EQ(schedule("*/30 * * * *", localTime(2025, 3, 30)).calcOccurrenceNumInOnePeriod(), 46)
        << tz;
  }
}

// Restarting ties a given number to the first occurrence at or after a time, and the other numbers
// follow from it in both directions.
TEST(RecurringSchedule, RestartsItsNumbering) {
  LocalZone zone("UTC");
  const RecurringSchedule s = schedule("0 10 * * *", utcTime(2025, 6, 1));
  RecurringSchedule moved = s;
  moved.restartAt(utcTime(2025, 6, 10, 9), 20);  // the first occurrence from then on is #20
  EXPECT_EQ(moved.timeAtIndex(20), utcTime(2025, 6, 10, 10));
  EXPECT_EQ(moved.timeAtIndex(21), utcTime(2025, 6, 11, 10));
  // Number 0 lies 20 days before June 10, which is earlier than the first time the schedule was
  // created with; the earlier limit no longer applies.
  EXPECT_EQ(moved.timeAtIndex(0), utcTime(2025, 5, 21, 10));
  // backOffFirst only computes where number 0 would be and leaves the schedule unchanged, so it
  // can confirm the result of restartAt.
  EXPECT_EQ(moved.firstStartTime(), s.backOffFirst(utcTime(2025, 6, 10, 10), 20));
  EXPECT_EQ(moved.indexAtTime(utcTime(2025, 5, 21, 10)), 0);
  EXPECT_EQ(moved.indexAtTime(utcTime(2025, 5, 20, 10)), -1);
  EXPECT_EQ(moved.indexAtTime(utcTime(2025, 6, 5, 10)), 15);
  EXPECT_EQ(moved.nextOccurrence(utcTime(2025, 5, 1)), utcTime(2025, 5, 21, 10));
  EXPECT_EQ(moved.nextOccurrence(utcTime(2025, 6, 5)), utcTime(2025, 6, 5, 10));
  // The copy it came from keeps its own numbering.
  EXPECT_EQ(s.timeAtIndex(0), utcTime(2025, 6, 1, 10));
  EXPECT_EQ(s.indexAtTime(utcTime(2025, 6, 10, 10)), 9);

  // Going back by 0 still moves a time between occurrences forward to the next one.
  EXPECT_EQ(s.backOffFirst(utcTime(2025, 6, 10, 9), 0), utcTime(2025, 6, 10, 10));
  // A negative number is taken as 0.
  moved.restartAt(utcTime(2025, 6, 10, 10), -4);
  EXPECT_EQ(moved.firstStartTime(), utcTime(2025, 6, 10, 10));
  // Setting a new first time starts the numbering again: July 1 12:00 is past that day's 10:00, so
  // number 0 is July 2.
  moved.setFirstTime(utcTime(2025, 7, 1, 12));
  EXPECT_EQ(moved.firstStartTime(), utcTime(2025, 7, 2, 10));

  for (const char* tz : europeanZones()) {
    LocalZone local(tz);
    RecurringSchedule weekly = schedule("0 9 * * 1", localTime(2025, 1, 1));
    weekly.restartAt(localTime(2025, 4, 7, 9), 3);
    EXPECT_EQ(weekly.firstStartTime(), localTime(2025, 3, 17, 9)) << tz;
    // The three weeks from March 17 to April 7 contain the change to summer time and are an hour
    // short: 1814400 - 3600 = 1810800 seconds.
    EXPECT_EQ(weekly.timeAtIndex(3) - weekly.timeAtIndex(0), 3 * 7 * 86400 - 3600) << tz;
  }
}

// Compares three ways to pick an occurrence near a time. The first query takes the earliest start
// at or after the time. The including one also accepts an occurrence that is still running. The
// last query takes the latest occurrence whose setup began strictly before the time. An expiration
// of -1 sets no limit; otherwise an occurrence starting exactly at the expiration still counts.
TEST(RecurringSchedule, OccurrencesAroundATime) {
  LocalZone zone("UTC");
  const RecurringSchedule s = schedule("0 10 * * *", utcTime(2025, 6, 1));  // #2 is June 3
  // With these values occurrence 2 is set up from 09:00, starts at 10:00 and ends at 12:00 on June
  // 3, and the cases probe one side or the other of those times.
  const int64_t lead = 3600, duration = 7200;
  struct Case {
    const char* what;
    int got, expect;
  } cases[] = {
      {"first, in its setup", s.getFirstInterruptID(utcTime(2025, 6, 3, 9, 30), -1, lead), 2},
      {"first, at its start", s.getFirstInterruptID(utcTime(2025, 6, 3, 10), -1, lead), 2},
      {"first, once started", s.getFirstInterruptID(utcTime(2025, 6, 3, 10, 0, 1), -1, lead), 3},
      {"first, before all", s.getFirstInterruptID(utcTime(2025, 5, 1), -1, lead), 0},
      {"first, expiration at it",
       s.getFirstInterruptID(utcTime(2025, 6, 3, 10), utcTime(2025, 6, 3, 10), lead), 2},
      {"first, after expiration",
       s.getFirstInterruptID(utcTime(2025, 6, 3, 10, 1), utcTime(2025, 6, 3, 10), lead), -1},
      {"include, last second",
       s.getFirstIncludeInterruptID(utcTime(2025, 6, 3, 11, 59, 59), -1, duration), 2},
      {"include, at its end", s.getFirstIncludeInterruptID(utcTime(2025, 6, 3, 12), -1, duration),
       3},
      {"include, before it", s.getFirstIncludeInterruptID(utcTime(2025, 6, 3, 9), -1, duration), 2},
      {"include, before all", s.getFirstIncludeInterruptID(utcTime(2025, 5, 1), -1, duration), 0},
      {"include, expired",
       s.getFirstIncludeInterruptID(utcTime(2025, 6, 3, 12), utcTime(2025, 6, 3, 23), duration),
       -1},
      {"last, at a setup begin", s.getLastInterruptID(utcTime(2025, 6, 3, 9), -1, lead), 1},
      {"last, after a setup begin", s.getLastInterruptID(utcTime(2025, 6, 3, 9, 0, 1), -1, lead),
       2},
      {"last, none yet", s.getLastInterruptID(utcTime(2025, 6, 1, 9), -1, lead), -1},
      {"last, the first", s.getLastInterruptID(utcTime(2025, 6, 1, 9, 0, 1), -1, lead), 0},
      {"last, up to expiration",
       s.getLastInterruptID(utcTime(2025, 6, 10), utcTime(2025, 6, 3, 10), lead), 2},
      {"last, expiration before",
       s.getLastInterruptID(utcTime(2025, 6, 10), utcTime(2025, 6, 3, 9, 59), lead), 1},
      {"last, no lead", s.getLastInterruptID(utcTime(2025, 6, 3, 10), -1, 0), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect) << c.what;
}

// An occurrence occupies the time from its setup to its end, here 09:00 to 12:00, with the end
// exclusive. A period that only touches it does not meet it: 08:00 to 09:00 on June 4 is free,
// while 08:00 to 09:01 is not.
TEST(RecurringSchedule, MeetsAPeriod) {
  LocalZone zone("UTC");
  const RecurringSchedule s = schedule("0 10 * * *", utcTime(2025, 6, 1));  // #2 June 3, #3 June 4
  // The lists name occurrences to be ignored, by number. They start empty and grow by assignment
  // to the next index. An empty list has the same effect as a null one.
  SimpleVector<int> none, three, two, twoAndThree;
  three[0] = 3;
  two[0] = 2;
  twoAndThree[0] = 2;
  twoAndThree[1] = 3;
  struct Case {
    int64_t begin, end, expiration;
    const SimpleVector<int>* skip;
    bool expect;
  } cases[] = {
      {utcTime(2025, 6, 3, 12), utcTime(2025, 6, 3, 13), -1, nullptr, false},  // between two
      {utcTime(2025, 6, 3, 11, 59), utcTime(2025, 6, 3, 13), -1, nullptr, true},
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9), -1, nullptr, false},  // up to a setup
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9, 1), -1, nullptr, true},
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9, 1), -1, &none, true},
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9, 1), -1, &three, false},
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9, 1), -1, &two, true},
      {utcTime(2025, 6, 3, 11), utcTime(2025, 6, 4, 12), -1, &twoAndThree, false},
      {utcTime(2025, 6, 3, 11), utcTime(2025, 6, 5, 12), -1, &twoAndThree, true},
      {utcTime(2025, 6, 4, 8), utcTime(2025, 6, 4, 9, 1), utcTime(2025, 6, 3, 23), nullptr, false},
      {utcTime(2025, 5, 1), utcTime(2025, 5, 31), -1, nullptr, false},  // before the first
      {utcTime(2025, 1, 1), utcTime(2026, 1, 1), -1, nullptr, true},
  };
  // In the case that skips 2 and 3 but runs to June 5 12:00, occurrence 4 still meets the period,
  // so the search has to go on past skipped numbers. An expiration on June 3 rules out occurrence
  // 3 even though the period reaches its setup.
  for (const Case& c : cases)
    EXPECT_EQ(s.isInterruptRecurringReservation(c.begin, c.end, c.expiration, 7200, 3600, c.skip),
              c.expect)
        << c.begin << " " << c.end;
}

// This test compares times of day and weekdays instead of real occurrences. A true answer means
// the two may meet; false must mean they cannot. A margin for clock changes widens the match: a
// window ending at 10:00 and one starting at 11:00 count as overlapping, but 13:00 and 16:00 do
// not.
TEST(RecurringSchedule, HourOverlap) {
  LocalZone zone("UTC");
  struct Case {
    const char* a;
    int64_t setupA, durationA;
    const char* b;
    int64_t setupB, durationB;
    bool expect;
  } cases[] = {
      {"0 8 * * *", 0, 7200, "0 14 * * *", 0, 7200, false},
      {"0 8 * * *", 0, 10800, "0 10 * * *", 0, 3600, true},
      {"0 8 * * *", 0, 7200, "0 11 * * *", 0, 3600, true},  // within the clock-change margin
      {"0 12 * * *", 0, 3600, "0 16 * * *", 0, 3600, false},
      {"0 12 * * *", 0, 3600, "0 16 * * *", 10800, 3600, true},  // b's setup reaches back
      {"0 8 * * 1", 0, 7200, "0 8 * * 2", 0, 7200, false},       // other days of the week
      {"0 23 * * 1", 0, 10800, "30 0 * * 2", 0, 3600, true},     // over midnight
      {"0 22 * * 6", 0, 14400, "0 3 * * 0", 0, 3600, true},      // over the end of the week
      {"0 22 * * 6", 0, 14400, "0 5 * * 0", 0, 3600, false},
      {"0 8 1 * *", 0, 7200, "0 14 * * 2", 0, 7200, false},  // by date: within the day only
      {"0 8 1 * *", 0, 7200, "0 9 * * 2", 0, 7200, true},
      {"0 0 * * *", 0, 72000, "0 12 * * 3", 0, 60, true},  // a window of most of the day
  };
  // Weekly schedules are compared around the whole week, so Saturday 22:00 plus four hours ends on
  // Sunday at 02:00 and comes within the margin of Sunday 03:00. A day of the month can fall on
  // any weekday, so for those only the time of day can tell two schedules apart.
  for (const Case& c : cases) {
    const RecurringSchedule a = schedule(c.a, utcTime(2025, 1, 1));
    const RecurringSchedule b = schedule(c.b, utcTime(2025, 1, 1));
    EXPECT_EQ(checkHourOverlap(a, c.setupA, c.durationA, b, c.setupB, c.durationB), c.expect)
        << c.a << " / " << c.b;
  }
  // A schedule without a recurrence has no windows, so it overlaps nothing, not even one that
  // occurs every minute.
  EXPECT_FALSE(checkHourOverlap(RecurringSchedule(), 0, 3600, schedule("* * * * *", 0), 0, 3600));
}

// A false answer must hold for real occurrences: search a year of them in a zone with clock
// changes.
TEST(RecurringSchedule, HourOverlapNeverMissesAMeeting) {
  // The last entry is the zone database's Berlin where that is installed, and the POSIX rule
  // otherwise; both have the March and October changes.
  LocalZone zone(europeanZones().back());
  const char* texts[] = {"0 8 * * *",   "30 13 * * 1-5",  "0 22 * * 6",
                         "0 1 * * 0",   "0 9 1,15 * *",   "45 2 * 3,10 0",
                         "0 12 13 * 5", "*/45 3-4 * * *", "30 0 * * 1"};
  // A full local year contains both clock changes, all weekdays and all months, so each
  // restriction in the texts gets its turn.
  const int64_t from = localTime(2025, 1, 1), to = localTime(2026, 1, 1);
  struct Window {
    int64_t setup, duration;
  } windows[] = {{0, 3600}, {1800, 5400}, {3600, 18000}, {0, 60}};
  // Counts the combinations the quick test rejects. If it answered true to everything, the loop
  // below would check nothing and still pass; the final expectation prevents that.
  int ruledOut = 0;
  for (const char* ta : texts) {
    const RecurringSchedule a = schedule(ta, from);
    const std::vector<int64_t> oa = occurrences(a, from, to);
    for (const char* tb : texts) {
      const RecurringSchedule b = schedule(tb, from);
      // The start times depend only on the text and the zone, so the lists are built once per pair
      // and reused for all 16 combinations of windows.
      const std::vector<int64_t> ob = occurrences(b, from, to);
      for (const Window& wa : windows)
        for (const Window& wb : windows) {
          // A true answer promises nothing about real occurrences, so only false answers are
          // compared with the search.
          if (checkHourOverlap(a, wa.setup, wa.duration, b, wb.setup, wb.duration)) continue;
          ++ruledOut;
          EXPECT_FALSE(windowsMeet(oa, wa.setup, wa.duration, ob, wb.setup, wb.duration))
              << ta << " " << wa.setup << "/" << wa.duration << " vs " << tb << " " << wb.setup
              << "/" << wb.duration;
        }
    }
  }
  EXPECT_GT(ruledOut, 100);  // the quick test does rule pairs out
}

// In these cases two recurrences mismatch when only one of them restricts the months, or when both
// restrict the days but not through the same day fields. The chosen days themselves do not matter:
// the 1st and the 15th go together, but Mondays and the 1st do not. A side open on every day does
// not clash with the other's days.
TEST(RecurringSchedule, Mismatch) {
  LocalZone zone("UTC");
  struct Case {
    const char* a;
    const char* b;
    bool expect;
  } cases[] = {
      {"0 8 * * *", "0 8 * * 1", false},    {"0 8 * * 1", "0 9 * * 3", false},
      {"0 8 * * 1", "0 8 1 * *", true},     {"0 8 1 * *", "0 8 15 * *", false},
      {"0 8 1 6 *", "0 8 * 7 *", false},    {"0 8 29 2 *", "0 8 * * *", true},
      {"0 8 * 2 *", "0 8 1 * *", true},     {"0 8 13 * 5", "0 8 1 * *", true},
      {"0 8 13 * 5", "0 8 * * *", false},   {"0 8 * 6 1", "0 8 * * 1", true},
      {"0 8 31 * *", "0 20 31 * *", false},
  };
  for (const Case& c : cases) {
    const RecurringSchedule a = schedule(c.a, 0), b = schedule(c.b, 0);
    EXPECT_EQ(checkMismatch(a, b), c.expect) << c.a << " / " << c.b;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(checkMismatch(b, a), c.expect) << c.b << " / " << c.a;
  }
  EXPECT_FALSE(checkMismatch(RecurringSchedule(), schedule("0 8 29 2 *", 0)));
}

// The period is 0 for a daily recurrence, 1 when only weekdays are restricted, 2 when days of the
// month are, and 3 as soon as months are named. The description gives the times first, then the
// days, then the months. Two times are listed one by one, while nine or more in these cases are
// given as minutes and hours.
TEST(RecurringSchedule, PeriodDescriptionAndOccurrencesInAPeriod) {
  LocalZone zone("UTC");
  struct Case {
    const char* text;
    int64_t first;
    int period;
    std::vector<std::string> lines;
    int perPeriod;
  } cases[] = {
      {"30 8 * * *", utcTime(2025, 6, 1), 0, {"At 08:30 of", "every day"}, 1},
      {"0,30 12 * * *", utcTime(2025, 6, 1), 0, {"At 12:00, 12:30 of", "every day"}, 2},
      {"*/15 8-17 * * *",
       utcTime(2025, 6, 1),
       0,
       {"At minutes 0, 15, 30, 45 of hours 8-17 of", "every day"},
       40},
      {"0 0-8 * * *", utcTime(2025, 6, 1), 0, {"At minute 0 of hours 0-8 of", "every day"}, 9},
      {"* * * * *",
       utcTime(2025, 6, 1),
       0,
       {"At every minute of every hour of", "every day"},
       1440},
      {"0 8,17 * * 1,3,5",
       utcTime(2025, 6, 1),
       1,
       {"At 08:00, 17:00", "Monday, Wednesday, Friday of each week", "Every month"},
       6},
      {"0 * * * 0",
       utcTime(2025, 6, 1),
       1,
       {"At minute 0 of every hour", "Sunday of each week", "Every month"},
       24},
      {"0 9 1,15 * *", utcTime(2025, 6, 1), 2, {"At 09:00", "day 1, 15 of", "every month"}, 2},
      {"0 9 1-5 * 1",
       utcTime(2025, 6, 1),
       2,
       {"At 09:00", "Monday of each week", "And day 1-5 of", "every month"},
       9},
      {"5 9 29-31 * *", utcTime(2025, 1, 1), 2, {"At 09:05", "day 29-31 of", "every month"}, 3},
      {"0 9 1 1,7 *", utcTime(2025, 6, 1), 3, {"At 09:00", "day 1 of", "January, July"}, 2},
      {"0 9 * 6 *", utcTime(2025, 6, 1), 3, {"At 09:00", "June"}, 30},
      {"0 9 * 1-6,8 1-5",
       utcTime(2025, 6, 1),
       3,
       {"At 09:00", "Monday, Tuesday, Wednesday, Thursday, Friday of each week",
        "January, February, March, April, May, June, August"},
       150},
  };
  // Occurrences are counted from the first one. In June 2025 "0 9 1-5 * 1" has five dates and five
  // Mondays, but June 2 is both, so 9. The final 150 is a year from June 2, 2025: 21 in June, 21
  // in August, 22 + 20 + 22 + 22 + 21 from January to May, and Monday, June 1, 2026.
  for (const Case& c : cases) {
    const RecurringSchedule s = schedule(c.text, c.first);
    EXPECT_EQ(s.period(), c.period) << c.text;
    std::vector<std::string> lines;
    // The library's strings are copied into std::string so that whole lists can be compared and
    // printed on a failure.
    for (const string& line : s.description()) lines.push_back(line.data());
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_EQ(s.calcOccurrenceNumInOnePeriod(), c.perPeriod) << c.text;
  }
}

TEST(RecurringSchedule, TextsAndConversions) {
  LocalZone zone("UTC");
  // A default-constructed schedule must answer each query without a recurrence, using the same
  // no-result values as one that does not occur.
  RecurringSchedule none;
  EXPECT_FALSE(none.hasRecurrence());
  EXPECT_EQ(none.nextOccurrence(0), kNone);
  EXPECT_EQ(none.timeAtIndex(0), kNone);
  EXPECT_EQ(none.indexAtTime(0), -1);
  EXPECT_EQ(none.period(), 0);
  EXPECT_TRUE(none.description().empty());
  EXPECT_EQ(none.calcOccurrenceNumInOnePeriod(), 0);
  EXPECT_EQ(std::string(none.to_crontab_text()), "");
  string text;
  EXPECT_EQ(std::string(none.to_string(text)), "RecurringSchedule: no recurrence");

  RecurringSchedule s;
  // Blanks and tabs between the fields may vary on input; the text given back is written anew with
  // single blanks.
  ASSERT_EQ(s.setRecurrence(" 0  8 * *\t1-5 ", utcTime(2025, 6, 1)), ZQ_CRONTAB_OK);
  EXPECT_EQ(std::string(s.to_crontab_text()), "0 8 * * 1-5");
  // The refused calls also pass a first time in 2030, and the later check of firstStartTime shows
  // that it was not taken either. June 1, 2025 is a Sunday, so the first weekday occurrence
  // remains June 2.
  EXPECT_EQ(s.setRecurrence("0 8 * *", utcTime(2030, 1, 1)), ZQ_CRONTAB_FIELD_COUNT);
  EXPECT_EQ(s.setRecurrence("0 25 * * *", utcTime(2030, 1, 1)), ZQ_CRONTAB_HOUR);
  EXPECT_EQ(std::string(s.to_crontab_text()), "0 8 * * 1-5") << "a refused text changes nothing";
  EXPECT_EQ(s.firstStartTime(), utcTime(2025, 6, 2, 8));
  s.to_string(text);
  EXPECT_NE(std::string(text).find("\"0 8 * * 1-5\", occurrence 0 at "), std::string::npos)
      << text.data();

  int rc;
  // The converted structure is allocated for the caller, who releases it with free. The schedule
  // built from it goes on working from its own copy.
  ZQ_crontab_time* c = cvt_string_to_crontab("*/30 8 * * 1-5", &rc);
  ASSERT_NE(c, nullptr);
  RecurringSchedule fromConversion;
  ASSERT_EQ(fromConversion.setRecurrence(*c, utcTime(2025, 6, 1)), ZQ_CRONTAB_OK);
  EXPECT_EQ(std::string(fromConversion.to_crontab_text()), "0,30 8 * * 1-5");
  EXPECT_EQ(fromConversion.timeAtIndex(1), utcTime(2025, 6, 2, 8, 30));
  free(c);

  // A structure can be filled in without the parser, so setRecurrence has to check the fields
  // itself and name the one at fault. Each case spoils a single field of a valid structure.
  ZQ_crontab_time good;
  ASSERT_EQ(crontab_parse("0 8 * * *", &good), ZQ_CRONTAB_OK);
  struct Broken {
    void (*spoil)(ZQ_crontab_time&);
    int rc;
  } broken[] = {
      {[](ZQ_crontab_time& t) { t.minutes = 0; }, ZQ_CRONTAB_MINUTE},
      {[](ZQ_crontab_time& t) { t.minutes = 1ULL << 60; }, ZQ_CRONTAB_MINUTE},
      {[](ZQ_crontab_time& t) { t.hours = 1u << 24; }, ZQ_CRONTAB_HOUR},
      {[](ZQ_crontab_time& t) { t.any_day_of_month = 0, t.days_of_month = 1; },
       ZQ_CRONTAB_DAY_OF_MONTH},
      {[](ZQ_crontab_time& t) { t.months = 1u << 13; }, ZQ_CRONTAB_MONTH},
      {[](ZQ_crontab_time& t) { t.any_day_of_week = 0, t.days_of_week = 0; },
       ZQ_CRONTAB_DAY_OF_WEEK},
  };
  for (const Broken& b : broken) {
    // A fresh copy for each case keeps earlier damage from deciding the result.
    ZQ_crontab_time t = good;
    b.spoil(t);
    RecurringSchedule r;
    EXPECT_EQ(r.setRecurrence(t, 0), b.rc);
    EXPECT_FALSE(r.hasRecurrence());
  }
}

// Extreme times, lengths and numbers must give an ordinary answer or the no-result value, without
// overflow in the additions and subtractions on the way.
TEST(RecurringSchedule, StaysWithinItsBounds) {
  LocalZone zone("UTC");
  const RecurringSchedule hourly = schedule("0 * * * *", utcTime(2025, 1, 1));
  EXPECT_EQ(hourly.timeAtIndex(2000000000), kNone);  // 228000 years away
  EXPECT_EQ(hourly.indexAtTime(utcTime(9999, 12, 31, 23)), -1);
  EXPECT_EQ(hourly.nextOccurrence(INT64_MAX), kNone);
  EXPECT_EQ(hourly.nextOccurrence(kNone - 1), kNone);
  // A search from before the first time is raised to it, so even the smallest value finds
  // occurrence 0.
  EXPECT_EQ(hourly.nextOccurrence(INT64_MIN), utcTime(2025, 1, 1));
  EXPECT_EQ(hourly.indexAtTime(INT64_MIN), -1);
  EXPECT_EQ(hourly.indexAtTime(kNone), -1);
  // Working out whether an occurrence is still running combines the time with the duration, and
  // with these two values a plain subtraction would overflow.
  EXPECT_EQ(hourly.getFirstIncludeInterruptID(INT64_MIN, -1, INT64_MAX), 0);
  EXPECT_EQ(hourly.getFirstInterruptID(INT64_MAX, -1, INT64_MAX), -1);
  EXPECT_EQ(hourly.getLastInterruptID(INT64_MIN, -1, INT64_MAX), -1);
  // The expiration, January 2 at 00:00, limits the search and is itself an occurrence. Hour 0 of
  // January 1 is number 0, so this one is number 24.
  EXPECT_EQ(hourly.getLastInterruptID(INT64_MAX, utcTime(2025, 1, 2), INT64_MAX), 24);
  EXPECT_TRUE(hourly.isInterruptRecurringReservation(INT64_MIN, INT64_MAX, -1, INT64_MAX, INT64_MAX,
                                                     nullptr));
  // The second occurrence would fall in the year 10000, past the last year supported.
  EXPECT_EQ(schedule("59 23 31 12 *", utcTime(9999, 6, 1)).timeAtIndex(1), kNone);

  RecurringSchedule far = hourly;
  // The largest int is given to June 1 00:00. Earlier occurrences can still be numbered, as the
  // check for INT_MAX - 1 shows, but the one an hour later cannot.
  far.restartAt(utcTime(2025, 6, 1), INT_MAX);
  EXPECT_EQ(far.timeAtIndex(INT_MAX), utcTime(2025, 6, 1));
  EXPECT_EQ(far.indexAtTime(utcTime(2025, 6, 1, 1)), -1);  // its number is beyond an int
  EXPECT_EQ(far.firstStartTime(), kNone);                  // 245000 years back
  EXPECT_EQ(far.indexAtTime(utcTime(2025, 5, 31, 23)), INT_MAX - 1);
}

// The result is 0 when the typed start is itself an occurrence of the recurrence, 1 when the first
// occurrence comes later, and -1 when the date cannot be read or the recurrence is null.
TEST(RecurringSchedule, FirstOccurrenceOfATypedStart) {
  // Today is Monday 2025-06-02.
  FakeClock clock(1000000, 1748865600LL * 1000);
  // The case without a date needs a fixed current day: 08:00 means Monday, June 2, which the
  // weekday recurrence includes.
  Clock::install(&clock);
  // The typed date and the recurrence are both read in local time, so the same table holds in
  // either zone.
  for (const char* tz : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    LocalZone zone(tz);
    ZQ_crontab_time weekdays, night;
    ASSERT_EQ(crontab_parse("0 8 * * 1-5", &weekdays), ZQ_CRONTAB_OK);
    ASSERT_EQ(crontab_parse("30 2 * * *", &night), ZQ_CRONTAB_OK);
    struct Case {
      const char* date;
      const ZQ_crontab_time* crontab;
      int expect;
    } cases[] = {
        {"06/02/2025 08:00", &weekdays, 0}, {"06/01/2025 08:00", &weekdays, 1},
        {"06/02/2025 08:01", &weekdays, 1}, {"08:00", &weekdays, 0},
        {"06/03 08:00", &weekdays, 0},      {"bad", &weekdays, -1},
        {"06/02/2025 08:00", nullptr, -1},  {"06/02/2025 02:30", &night, 0},
    };
    for (const Case& c : cases)
      EXPECT_EQ(compareFirstOccurrence(c.date, c.crontab), c.expect) << tz << " " << c.date;
  }
  {
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    ZQ_crontab_time night;
    ASSERT_EQ(crontab_parse("30 2 * * *", &night), ZQ_CRONTAB_OK);
    EXPECT_EQ(compareFirstOccurrence("03/30/2025 02:30", &night), 0);  // skipped: 03:00 then
    // The skipped 02:30 becomes 03:00 for the typed date and the recurrence alike, so they agree;
    // 03:30 is a real time after that day's occurrence and has to wait for the next.
    EXPECT_EQ(compareFirstOccurrence("03/30/2025 03:30", &night), 1);
  }
  // The clock is a local object of this test, so it must be withdrawn before the function returns.
  Clock::install(nullptr);
}
