/*
 * Turns times, limits and sizes into short texts for people to read. Two private helpers do most
 * of the work: elapsed writes a count of seconds as a clock, and scaled picks a unit for an
 * amount. The limit formatters first sort out negative and unlimited values; those for times and
 * bytes then put the helper's short text before the exact number. The functions with a string out
 * parameter overwrite it and return it, so that calls can be nested.
 */
#include "zqapi/util/Format.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const int64_t TIME_UNLIMITED = INT32_MAX;

// "hh:mm:ss" or "d+hh:mm:ss" of a non-negative count of seconds.
void elapsed(char* buf, size_t size, int64_t s) {
  int64_t days = s / 86400;
  // The remainder stays below one day, so the hours fit two digits: 93784 seconds give 1 day and
  // 7384 seconds, written "1+02:03:04".
  s %= 86400;
  if (days)
    snprintf(buf, size, "%" PRId64 "+%02d:%02d:%02d", days, static_cast<int>(s / 3600),
             static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  else
    snprintf(buf, size, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
             static_cast<int>(s % 60));
}

// The amount in the largest unit (from units[0], each 1024 times the one before) that keeps
// it at 1 or more, with at most three decimals and no trailing zeros.
string& scaled(string& out, int64_t amount, const char* const* units, int nunits) {
  char buf[64];
  if (amount < 1024 || nunits == 1) {
    snprintf(buf, sizeof buf, "%" PRId64 " %s", amount, units[0]);
    return out = buf;
  }
  double v = static_cast<double>(amount);
  int u = 0;
  while (u + 1 < nunits && v >= 1024.0) {
    v /= 1024.0;
    u++;
  }
  snprintf(buf, sizeof buf, "%.3f", v);
  // 1073741823 bytes are just under 1024 mb but print as "1024.000", so the text becomes "1 gb"
  // instead of "1024 mb".
  if (strcmp(buf, "1024.000") == 0 && u + 1 < nunits) {  // rounding reached the next unit
    u++;
    snprintf(buf, sizeof buf, "%.3f", 1.0);
  }
  // The decimal point stops the loop, so only decimals are cut: "100.000" becomes "100." and then
  // "100".
  char* e = buf + strlen(buf);
  while (e[-1] == '0') *--e = '\0';
  if (e[-1] == '.') *--e = '\0';
  snprintf(e, sizeof buf - (e - buf), " %s", units[u]);
  return out = buf;
}

const char* const BYTE_UNITS[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};

string& pair(string& out, int64_t hard, int64_t soft, string& (*one)(string&, int64_t)) {
  string h, s;
  one(h, hard);
  one(s, soft);
  return out = h + ", " + s;
}

}  // namespace

char* NLS_Time_r(char* buf, int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  // strftime answers 0 when the text does not fit and leaves the buffer undefined, so that case
  // falls back to the decimal number, like a failed localtime_r.
  if (!localtime_r(&tt, &tm) || !strftime(buf, NLS_TIME_BUF, "%c", &tm))
    snprintf(buf, NLS_TIME_BUF, "%" PRId64, t);
  return buf;
}

char* CTime_r(char* buf, int64_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  // The first test catches a time_t too narrow for t; the others keep the table indexes in range
  // and the year between 0 and 9999.
  if (static_cast<int64_t>(tt) != t || !localtime_r(&tt, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 ||
      tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_year > 9999 - 1900 || tm.tm_year < -1900) {
    snprintf(buf, NLS_TIME_BUF, "%" PRId64 "\n", t);
    return buf;
  }
  snprintf(buf, NLS_TIME_BUF, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

const char* format_time(double seconds) {
  thread_local char buf[48];
  bool neg = seconds < 0;
  double a = std::fabs(seconds);
  int64_t s = 0;
  // Casting a double beyond the int64_t range is undefined, so huge values, infinity included,
  // stop at INT64_MAX.
  if (a >= 9.2e18)
    s = INT64_MAX;
  else if (a >= 1)
    s = static_cast<int64_t>(a);  // NaN compares false everywhere and stays 0
  // The sign survives only when elapsed starts behind it; otherwise the digits overwrite it.
  // Testing s as well keeps -0.5 from becoming "-00:00:00".
  buf[0] = '-';
  elapsed(buf + (neg && s ? 1 : 0), sizeof buf - 1, s);
  return buf;
}

string& AbbreviatedTimeFormat(string& out, int64_t seconds) {
  if (seconds < 0) return out = "undefined";
  char buf[48];
  elapsed(buf, sizeof buf, seconds);
  return out = buf;
}

string& AbbreviatedByteFormat2(string& out, int64_t bytes) {
  return scaled(out, bytes, BYTE_UNITS, sizeof BYTE_UNITS / sizeof *BYTE_UNITS);
}

string& AbbreviatedByteFormat3(string& out, int64_t megabytes) {
  // Starting two entries in makes "mb" the smallest unit, so 2048 gives "2 gb"; the unit count
  // shrinks by the same two.
  return scaled(out, megabytes, BYTE_UNITS + 2, sizeof BYTE_UNITS / sizeof *BYTE_UNITS - 2);
}

string& FormatTimeLimit(string& out, int64_t seconds) {
  if (seconds < 0) return out = "undefined";
  if (seconds >= TIME_UNLIMITED) return out = "unlimited";
  char buf[96], el[48];
  elapsed(el, sizeof el, seconds);
  snprintf(buf, sizeof buf, "%s (%" PRId64 " second%s)", el, seconds, seconds == 1 ? "" : "s");
  return out = buf;
}

string& FormatByteLimit(string& out, int64_t bytes) {
  if (bytes < 0) return out = "undefined";
  if (bytes == INT64_MAX) return out = "unlimited";
  char buf[96];
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%" PRId64 " byte%s", bytes, bytes == 1 ? "" : "s");
    return out = buf;
  }
  string s;
  AbbreviatedByteFormat2(s, bytes);
  snprintf(buf, sizeof buf, "%s (%" PRId64 " bytes)", s.data(), bytes);
  return out = buf;
}

string& FormatUnitLimit(string& out, int64_t count) {
  if (count < 0) return out = "undefined";
  if (count == INT64_MAX) return out = "unlimited";
  return out = string(static_cast<long long>(count));
}

string& FormatTimeLimits(string& out, int64_t hard, int64_t soft) {
  return pair(out, hard, soft, FormatTimeLimit);
}
string& FormatByteLimits(string& out, int64_t hard, int64_t soft) {
  return pair(out, hard, soft, FormatByteLimit);
}
string& FormatUnitLimits(string& out, int64_t hard, int64_t soft) {
  return pair(out, hard, soft, FormatUnitLimit);
}
