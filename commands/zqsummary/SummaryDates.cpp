#include "commands/zqsummary/SummaryDates.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace {

// The digits of text[from, to) as a number; -1 when one is no digit or there are none.
long digits(const char* text, size_t from, size_t to) {
  if (from >= to || to - from > 9) return -1;
  long v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

int parse_summary_date(const char* text, bool end, int64_t* t) {
  if (text == nullptr || *text == '\0') return DATE_SYNTAX;
  const size_t n = strlen(text);
  const char* slash1 = strchr(text, '/');
  if (slash1 == nullptr) {
    // Seconds since 1970: at most 18 digits, so that the number fits 64 bits.
    if (n > 18) return DATE_INVALID;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isdigit(static_cast<unsigned char>(text[i]))) return DATE_SYNTAX;
      v = v * 10 + (text[i] - '0');
    }
    *t = v;
    return DATE_OK;
  }
  const char* slash2 = strchr(slash1 + 1, '/');
  if (slash2 == nullptr || strchr(slash2 + 1, '/') != nullptr) return DATE_SYNTAX;
  const size_t a = size_t(slash1 - text), b = size_t(slash2 - text);
  const long month = digits(text, 0, a), day = digits(text, a + 1, b);
  long year = digits(text, b + 1, n);
  const size_t yearDigits = n - b - 1;
  if (month < 0 || day < 0 || year < 0 || a > 2 || b - a - 1 > 2 || (yearDigits != 2 && yearDigits != 4))
    return DATE_SYNTAX;
  if (yearDigits == 2) year += year >= 70 ? 1900 : 2000;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) return DATE_INVALID;
  struct tm parts {};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = static_cast<int>(month - 1);
  parts.tm_mday = static_cast<int>(day);
  parts.tm_hour = end ? 23 : 0;
  parts.tm_min = end ? 59 : 0;
  parts.tm_sec = end ? 59 : 0;
  parts.tm_isdst = -1;
  const time_t made = mktime(&parts);
  // mktime moves a day past the month's end into the next month: no such day.
  if (made == static_cast<time_t>(-1) || parts.tm_mday != day || parts.tm_mon != month - 1 || made < 0)
    return DATE_INVALID;
  *t = static_cast<int64_t>(made);
  return DATE_OK;
}
