#pragma once
// Recurrence texts in crontab form: five fields "minute hour day_of_month month day_of_week",
// separated by blanks. A field is "*" (every value) or a comma-separated list of items; an
// item is a number, a range "a-b" (a <= b), or either with a step ("*/n", "a-b/n": every n-th
// value from the first). Ranges: minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of
// week 0-7 (0 and 7 are Sunday). Numbers have one or two digits; names are not taken.
//
// A day matches when its month is in the month field and: with both day fields "*", always;
// with one of them "*", when the other holds the day; with neither "*", when either holds it.
#include <cstdint>

#include "lib/util/String.h"

// A converted recurrence: one bit per value.
struct ZQ_crontab_time {
  uint64_t minutes;          // bit m: minute m (0-59)
  uint32_t hours;            // bit h: hour h (0-23)
  uint32_t days_of_month;    // bit d: day d (1-31)
  uint16_t months;           // bit m: month m (1-12)
  uint8_t days_of_week;      // bit d: day d (0 Sunday - 6 Saturday)
  uint8_t any_day_of_month;  // 1 when the field was "*"
  uint8_t any_day_of_week;   // 1 when the field was "*"
};

// Codes of the conversion.
enum {
  ZQ_CRONTAB_OK = 0,
  ZQ_CRONTAB_EMPTY = 1,        // no text, or only blanks
  ZQ_CRONTAB_FIELD_COUNT = 2,  // not five fields
  ZQ_CRONTAB_MINUTE = 3,       // the field is not valid
  ZQ_CRONTAB_HOUR = 4,
  ZQ_CRONTAB_DAY_OF_MONTH = 5,
  ZQ_CRONTAB_MONTH = 6,
  ZQ_CRONTAB_DAY_OF_WEEK = 7,
  ZQ_CRONTAB_NEVER = 8,     // valid, but names no day that exists (February 30)
  ZQ_CRONTAB_TOO_LONG = 9,  // longer than ZQ_CRONTAB_MAX_TEXT
  ZQ_CRONTAB_NO_MEMORY = 10,
};
enum { ZQ_CRONTAB_MAX_TEXT = 1024 };

// Converts a recurrence text into out; one of the codes (out is filled only on success).
// Checks the form alone: a text that names no existing day converts.
int crontab_parse(const char* text, ZQ_crontab_time* out);
// The recurrence for the tools: a malloc'ed conversion (the caller frees it with free()), or
// null with *rc (when given) set to the code. A recurrence that never occurs is refused with
// ZQ_CRONTAB_NEVER.
ZQ_crontab_time* cvt_string_to_crontab(const char* text, int* rc);
// True when some existing day matches.
bool crontab_can_occur(const ZQ_crontab_time& c);
// The day rule above, for a day whose day of the month and day of the week are (or are not)
// named in their fields; the month is checked apart.
bool crontab_day_rule(const ZQ_crontab_time& c, bool day_of_month_named, bool day_of_week_named);
// A text that converts back to c: "*" for every value of a field (for the day fields, when
// they were "*"), else the values with runs of three or more as ranges ("0,30 8-17 * * 1-5").
string crontab_text(const ZQ_crontab_time& c);

// The reservation tools' start-time word: below 0 not a start time, 0 a date and time
// ("[mm/dd[/[cc]yy] ]HH:MM", one or two words of digits, '/' and ':'), above 0 a recurrence:
// at least five words, the first five of crontab characters (digits, '*', ',', '-', '/').
// Only the form is looked at; the conversions check the values.
int isRecurringReservation(const char* text);
// Splits a recurring start-time word into the recurrence (its first five words as written)
// and what follows them (the first occurrence's start time, as written, possibly empty).
// Answers 0, or -1 when the text holds fewer than five words (crontab and first unchanged).
int parseCmdTimeInput(string& crontab, string& first, const char* text);
