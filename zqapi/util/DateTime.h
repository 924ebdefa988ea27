#pragma once
// Dates and times as users type them, and the local-time arithmetic under the recurrence
// computations.
//
// Times are 64-bit seconds since the epoch. Local time is the zone of TZ as the C library reads
// it (a program that changes TZ calls tzset()). A local date and time is handled as "civil
// seconds": the seconds since 1970-01-01 00:00 of the local calendar, as if the zone were UTC.
// Turning civil seconds into a time follows one rule everywhere: a local time that a clock
// change repeats is its first (earlier) instance; one that a clock change skips is the first
// instant after the skip (02:30 on a night the clocks jump from 02:00 to 03:00 is 03:00).
#include <cstdint>

#include "lib/util/String.h"

// Civil calendar (proleptic Gregorian).
bool is_leap_year(int64_t year);
int days_in_month(int64_t year, int month);  // month 1-12; 0 for another month
// Days since 1970-01-01 of year-month-day (month 1-12, day 1-31; not checked).
int64_t days_from_civil(int64_t year, int month, int day);
void civil_from_days(int64_t days, int64_t* year, int* month, int* day);
// Day of the week of a day number: 0 Sunday .. 6 Saturday.
int weekday_from_days(int64_t days);
// Floor division by a positive divisor.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0); }

// Offset of local time from UTC at time t, in seconds east; false when the C library cannot
// convert t.
bool utc_offset_at(int64_t t, int64_t* offset);
// The time of a local date and time in civil seconds, by the rule above; false when it lies
// outside what the C library converts. The second form is told the two offsets in force
// around the civil time (before and after the one clock change it may straddle).
bool local_to_utc(int64_t civil, int64_t* t);
bool local_to_utc(int64_t civil, int64_t offset_a, int64_t offset_b, int64_t* t);
// The civil seconds of time t; false when it cannot be converted.
bool utc_to_local(int64_t t, int64_t* civil);

// A start, end or expiration time as the reservation tools take it: "[mm/dd[/[cc]yy] ]HH:MM"
// (blanks around it and between the date and the time allowed). Without a date the time is
// today's, without a year the date is in this year (today as the installed clock tells it); a
// two-digit year yy is 19yy from 69 on, else 20yy. Answers the time, or -1 when the text is not
// of that form, names no existing date or time, or lies before the epoch. command names the
// caller in the debug trace of a refusal.
int64_t cvt_dateTime_to_utc(const char* text, const char* command);

// Accounting dates. A time text is twelve digits "MMDDYYhhmmss" (yy as above).
// get_start_date fills buf (which holds such a text, 13 bytes, when called) from a date given
// as "MM/DD/YYYY" or "MM/DD/YY": the date digits are replaced and the time of day kept; a text
// of digits alone counts seconds since the epoch and replaces all twelve. Answers 0, or -1
// when the date is not of these forms or its year lies outside 1969-2068 (buf unchanged).
int get_start_date(const char* date, char* buf);
// The time of a twelve-digit time text in local time, or -1 when it is not one or names no
// existing date and time.
int64_t time_cvt(const char* text);
