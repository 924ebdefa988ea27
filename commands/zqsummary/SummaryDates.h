#pragma once
// The date arguments of the accounting summary tool: MM/DD/YYYY, MM/DD/YY (70 to 99 the
// 1900s, else the 2000s) or a string of digits counting the seconds since 1970. A date is the
// start of that day (local time) as a lower bound and its last second as an upper bound.
#include <cstdint>

enum DateParse {
  DATE_OK = 0,
  DATE_SYNTAX = -1,   // not one of the forms
  DATE_INVALID = -2,  // a form, but no such day (13/01/2009, 02/30/2009) or out of range
};

// Fills *t; end: the upper bound (23:59:59 of the day).
int parse_summary_date(const char* text, bool end, int64_t* t);
