#pragma once
// The recurrence of a recurring reservation: a crontab recurrence (Crontab.h) whose occurrences
// are numbered from 0.
//
// Occurrence times are the local dates and times the recurrence names, turned into times by
// the rule of DateTime.h (a repeated local time counts once, at its first instance; a skipped
// one falls on the first instant after the skip, and occurrences that fall on the same instant
// are one). Occurrence 0 is the first one at or after the schedule's first time; the numbering
// can be moved so that a given occurrence carries a given number (restartAt), as a change of
// the recurrence of a running reservation needs.
//
// Bounds: occurrences lie between 1900 and the end of 9999; one computation looks at most 400
// years of days. What lies beyond is answered as NO_OCCURRENCE (times) or -1 (numbers), as for
// a recurrence that never occurs. Durations and setup leads below 0 count as 0; an expiration
// below 0 means none, otherwise occurrences that start after it do not count.
//
// A schedule is a plain value: copies are independent, and concurrent readers of one schedule
// need no lock.
#include <cstdint>
#include <vector>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/util/Crontab.h"

class RecurringSchedule {
 public:
  // The time answered for an occurrence that does not exist: 10000-01-01 00:00:00 UTC, later
  // than every occurrence and far from the end of the 64-bit range.
  static constexpr int64_t NO_OCCURRENCE = 253402300800LL;

  RecurringSchedule();  // holds no recurrence

  // Sets the recurrence, from its text or its conversion, and makes occurrence 0 its first
  // occurrence at or after first. Answers a ZQ_CRONTAB code (for a conversion, the code of its
  // first field with no value or a value out of range); on failure nothing changes. A
  // recurrence that never occurs is accepted and has no occurrences.
  int setRecurrence(const char* text, int64_t first);
  int setRecurrence(const ZQ_crontab_time& crontab, int64_t first);
  // True when a recurrence is set: the reservation that holds the schedule is recurring.
  bool hasRecurrence() const { return set_; }
  const ZQ_crontab_time& crontab() const { return crontab_; }
  // The recurrence text: as given (blanks between the fields reduced to one), or the text of
  // the conversion; empty without a recurrence.
  string to_crontab_text() const { return text_; }
  // One line for traces: the recurrence and the reference occurrence with its number.
  string& to_string(string& out) const;

  // Numbering.
  // The start of occurrence 0, the schedule's first start time.
  int64_t firstStartTime() const { return timeAtIndex(0); }
  // Occurrence 0 becomes the first occurrence at or after first.
  void setFirstTime(int64_t first);
  // Occurrence index (0 or more) becomes the first occurrence at or after t; the schedule's
  // first time becomes backOffFirst(t, index).
  void restartAt(int64_t t, int index);
  // The first time of a schedule with this recurrence whose occurrence index is the first
  // occurrence at or after t: the start of the occurrence index places before it.
  int64_t backOffFirst(int64_t t, int index) const;

  // The start of the first occurrence at or after t (occurrences fall on whole minutes, so
  // callers step past one with t + 60).
  int64_t nextOccurrence(int64_t t) const;
  // The start of occurrence index; NO_OCCURRENCE for a negative index or one that does not
  // exist.
  int64_t timeAtIndex(int index) const;
  // The number of the occurrence that starts at t; -1 when none starts at t.
  int indexAtTime(int64_t t) const;

  // Occurrence numbers around a time, -1 when there is none (or it starts after expiration).
  // The first occurrence that has not started at t: one in its setup is still to come, so the
  // setup lead does not move the answer.
  int getFirstInterruptID(int64_t t, int64_t expiration, int64_t setupLead) const;
  // The first occurrence that includes t or starts after it: its start plus duration is after t.
  int getFirstIncludeInterruptID(int64_t t, int64_t expiration, int64_t duration) const;
  // The last occurrence whose setup (its start minus setupLead) begins before t.
  int getLastInterruptID(int64_t t, int64_t expiration, int64_t setupLead) const;
  // True when an occurrence, from setup before its start to duration after it, meets the
  // period from begin to end (both ends open: touching is no meeting). Occurrence numbers in
  // skip (when given) do not count.
  bool isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration,
                                       int64_t duration, int64_t setup,
                                       const SimpleVector<int>* skip) const;

  // How far the recurrence reaches: 0 every day (no day, weekday or month named), 1 by days of
  // the week, 2 by days of the month, 3 by months.
  int period() const;
  // The number of occurrences in the period of the first occurrence: from it to the same
  // local time one day, one week, one month or one year later (by period()).
  int calcOccurrenceNumInOnePeriod() const;

  // The description texts of the reservation listings; empty when the recurrence does not
  // restrict that part.
  // "At 08:30, 17:00", or for more than eight times "At minutes 0, 15, 30, 45 of hours 8-17".
  string timesOfTheDay() const;
  string daysOfTheWeek() const;   // "Monday, Wednesday, Friday"
  string daysOfTheMonth() const;  // "1, 15" or "1-5, 20"
  string months() const;          // "January, July"
  // The description lines of the long reservation listing, by period(), empty lines left out.
  std::vector<string> description() const;

 private:
  friend bool checkHourOverlap(const RecurringSchedule&, int64_t, int64_t, const RecurringSchedule&,
                               int64_t, int64_t);
  friend bool checkMismatch(const RecurringSchedule&, const RecurringSchedule&);

  void install(const ZQ_crontab_time& crontab, const string& text, int64_t first);
  // The last occurrence (number 0 or more) that starts before t, or NO_OCCURRENCE.
  int64_t previousOccurrence(int64_t t) const;

  bool set_;
  bool occurs_;  // the recurrence names an existing day
  ZQ_crontab_time crontab_;
  string text_;
  // The reference occurrence: its number and start (NO_OCCURRENCE when there is none).
  int base_index_;
  int64_t base_time_;
};

// False when no occurrence of a (from setupA before its start to durationA after it) can ever
// meet one of b: their times of day (of the week, when neither names days of the month or
// months) never come within reach of each other. A quick test before a search: it answers
// true whenever it cannot rule a meeting out, with two hours to spare for clock changes.
bool checkHourOverlap(const RecurringSchedule& a, int64_t setupA, int64_t durationA,
                      const RecurringSchedule& b, int64_t setupB, int64_t durationB);
// True when the two recurrences do not repeat in step within a year, so that comparing their
// occurrences over 366 days cannot rule out a later meeting: one follows the days of the week
// and the other (or the same) the days of the month or months, or one by dates can fall on
// February 29. A recurrence of every day is in step with any other that occurs every year;
// one of February 29 alone is in step with none.
bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b);

// 0 when the date and time text ("[mm/dd[/[cc]yy] ]HH:MM") is an occurrence of the recurrence,
// 1 when it is not, -1 when the text is no such time or there is no recurrence.
int compareFirstOccurrence(const char* date, const ZQ_crontab_time* crontab);
