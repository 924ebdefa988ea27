#pragma once
// Texts of times, limits and amounts in the tools' listings and the daemons' logs.
//
// Forms (values are 64-bit):
//   time of day      NLS_Time_r: the locale's date and time ("%c"), e.g. "Thu Jan  1 00:00:00 1970"
//   elapsed time     "hh:mm:ss", with "d+" in front once a day is reached ("1+02:03:04")
//   time limit       "undefined" below 0, "unlimited" from INT32_MAX on,
//                    else "01:00:00 (3600 seconds)"
//   byte limit       "undefined" below 0, "unlimited" at INT64_MAX, else "512 bytes" below a
//                    kilobyte and "1.5 kb (1536 bytes)" above
//   count limit      "undefined" below 0, "unlimited" at INT64_MAX, else the decimal count
//   limit pair       the hard text, ", ", the soft text
//   abbreviated size the amount in the largest unit that keeps it at 1 or more, at most three
//                    decimals, trailing zeros dropped: "512 b", "1.5 kb", "2 gb"
#include <cstdint>

#include "lib/util/String.h"

// Room a caller gives NLS_Time_r.
enum { NLS_TIME_BUF = 256 };
// The local date and time of t (seconds since the epoch) into buf (NLS_TIME_BUF bytes).
char* NLS_Time_r(char* buf, int64_t t);
// The fixed form the C library's ctime gives t in local time ("Thu Jan  1 00:00:00 1970\n",
// ending in a line feed) into buf (NLS_TIME_BUF bytes), made without a shared buffer; a time
// outside the calendar's range gives its decimal value and the line feed.
char* CTime_r(char* buf, int64_t t);
// Elapsed-time text of whole seconds (the fraction is dropped). The text lives in a buffer of
// the calling thread until its next call.
const char* format_time(double seconds);
// Elapsed-time text; "undefined" for a negative value.
string& AbbreviatedTimeFormat(string& out, int64_t seconds);
// Abbreviated size of an amount in bytes.
string& AbbreviatedByteFormat2(string& out, int64_t bytes);
// Abbreviated size of an amount in megabytes: consumable memory amounts are counted in
// megabytes ("512 mb", "2 gb").
string& AbbreviatedByteFormat3(string& out, int64_t megabytes);

string& FormatTimeLimit(string& out, int64_t seconds);
string& FormatByteLimit(string& out, int64_t bytes);
string& FormatUnitLimit(string& out, int64_t count);
string& FormatTimeLimits(string& out, int64_t hard, int64_t soft);
string& FormatByteLimits(string& out, int64_t hard, int64_t soft);
string& FormatUnitLimits(string& out, int64_t hard, int64_t soft);
