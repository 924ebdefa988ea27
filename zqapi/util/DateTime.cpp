#include "zqapi/util/DateTime.h"

#include <cstdio>
#include <ctime>

#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {

constexpr int64_t kDay = 86400;
// No zone is more than 26 hours from UTC, so offsets read this far on either side of a civil
// time are those before and after any clock change that the civil time can straddle.
constexpr int64_t kProbe = 30 * 3600;
// Civil times beyond this are far outside what the C library converts; refusing them early
// keeps the arithmetic below from overflowing.
constexpr int64_t kCivilLimit = int64_t{1} << 52;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to max digits at *p; the count read (0 when none or when more follow).
int digits(const char*& p, int max, int* value) {
  int n = 0, v = 0;
  while (isDigit(p[n])) {
    if (n == max) return 0;
    v = v * 10 + (p[n] - '0');
    ++n;
  }
  p += n;
  *value = v;
  return n;
}

int64_t twoDigitYear(int yy) { return yy >= 69 ? 1900 + yy : 2000 + yy; }

// The civil seconds of a checked local date and time; false when it does not exist.
bool civilOf(int64_t year, int month, int day, int hour, int minute, int second, int64_t* civil) {
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  *civil = days_from_civil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  return true;
}

// "[mm/dd[/[cc]yy] ]HH:MM" into its time, or -1.
int64_t parseDateTime(const char* text) {
  const char* p = text;
  while (isBlank(*p)) ++p;
  int month = 0, day = 0, hour = 0, minute = 0, year = 0;
  int64_t y = -1;
  bool haveDate = false;
  const char* q = p;
  int n = digits(q, 2, &month);
  if (n > 0 && *q == '/') {
    haveDate = true;
    ++q;
    if (digits(q, 2, &day) == 0) return -1;
    if (*q == '/') {
      ++q;
      int yn = digits(q, 4, &year);
      if (yn == 2)
        y = twoDigitYear(year);
      else if (yn == 4)
        y = year;
      else
        return -1;
    }
    if (!isBlank(*q)) return -1;
    while (isBlank(*q)) ++q;
    p = q;
  }
  if (digits(p, 2, &hour) == 0 || *p != ':') return -1;
  ++p;
  if (digits(p, 2, &minute) != 2) return -1;
  while (isBlank(*p)) ++p;
  if (*p != '\0') return -1;

  int64_t today;
  if (!utc_to_local(Clock::current()->wall_s(), &today)) return -1;
  int64_t ty;
  int tm, td;
  civil_from_days(floor_div(today, kDay), &ty, &tm, &td);
  if (!haveDate) {
    month = tm;
    day = td;
  }
  if (y < 0) y = ty;
  int64_t civil, t;
  if (!civilOf(y, month, day, hour, minute, 0, &civil) || !local_to_utc(civil, &t) || t < 0)
    return -1;
  return t;
}

}  // namespace

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  static const int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kLength[month - 1];
}

// The day-number algorithms count in eras of 400 years from March 1 of year 0.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = floor_div(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

int weekday_from_days(int64_t days) {
  const int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w < 0 ? w + 7 : w);
}

bool utc_offset_at(int64_t t, int64_t* offset) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

bool utc_to_local(int64_t t, int64_t* civil) {
  int64_t off;
  if (!utc_offset_at(t, &off)) return false;
  *civil = t + off;
  return true;
}

bool local_to_utc(int64_t civil, int64_t* t) {
  if (civil > kCivilLimit || civil < -kCivilLimit) return false;
  int64_t a, b;
  if (!utc_offset_at(civil - kProbe, &a) || !utc_offset_at(civil + kProbe, &b)) return false;
  return local_to_utc(civil, a, b, t);
}

bool local_to_utc(int64_t civil, int64_t offset_a, int64_t offset_b, int64_t* t) {
  if (civil > kCivilLimit || civil < -kCivilLimit) return false;
  const int64_t c1 = civil - offset_a, c2 = civil - offset_b;
  int64_t l1, l2;
  const bool v1 = utc_to_local(c1, &l1) && l1 == civil;
  const bool v2 = c2 != c1 && utc_to_local(c2, &l2) && l2 == civil;
  if (v1 || v2) {
    *t = v1 && v2 ? (c1 < c2 ? c1 : c2) : (v1 ? c1 : c2);
    return true;
  }
  // Skipped by a clock change: the first instant whose local time lies beyond it. Local time
  // grows with the instant across a forward jump, so a bisection between the two readings
  // finds it.
  int64_t lo = c1 < c2 ? c1 : c2, hi = c1 < c2 ? c2 : c1, l;
  if (!utc_to_local(hi, &l) || l <= civil) return false;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (!utc_to_local(mid, &l)) return false;
    if (l > civil)
      hi = mid;
    else
      lo = mid + 1;
  }
  *t = hi;
  return true;
}

int64_t cvt_dateTime_to_utc(const char* text, const char* command) {
  const int64_t t = text ? parseDateTime(text) : -1;
  if (t < 0)
    dprintfx(D_FULLDEBUG, "%s: \"%s\" is not a date and time of the form [mm/dd[/[cc]yy] ]HH:MM.\n",
             command ? command : dprintf_command(), text ? text : "");
  return t;
}

int get_start_date(const char* date, char* buf) {
  if (!date || !buf) return -1;
  const char* p = date;
  int64_t seconds = 0;
  int n = 0;
  while (isDigit(p[n])) {
    if (n == 18) return -1;  // beyond any time the text can carry
    seconds = seconds * 10 + (p[n] - '0');
    ++n;
  }
  char text[32];
  if (n > 0 && p[n] == '\0') {
    int64_t civil, y;
    int mo, d;
    if (!utc_to_local(seconds, &civil)) return -1;
    civil_from_days(floor_div(civil, kDay), &y, &mo, &d);
    if (y < 1969 || y > 2068) return -1;
    const int64_t s = civil - floor_div(civil, kDay) * kDay;
    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", mo, d, static_cast<int>(y % 100),
             static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    for (int k = 0; k < 12; ++k) buf[k] = text[k];
    buf[12] = '\0';
    return 0;
  }
  int month, day, year;
  if (digits(p, 2, &month) == 0 || *p++ != '/' || digits(p, 2, &day) == 0 || *p++ != '/') return -1;
  const int yn = digits(p, 4, &year);
  if ((yn != 2 && yn != 4) || *p != '\0') return -1;
  if (yn == 4 && (year < 1969 || year > 2068)) return -1;
  snprintf(text, sizeof text, "%02d%02d%02d", month, day, year % 100);
  for (int k = 0; k < 6; ++k) buf[k] = text[k];
  return 0;
}

int64_t time_cvt(const char* text) {
  if (!text) return -1;
  int v[6];
  for (int k = 0; k < 6; ++k) {
    if (!isDigit(text[2 * k]) || !isDigit(text[2 * k + 1])) return -1;
    v[k] = (text[2 * k] - '0') * 10 + (text[2 * k + 1] - '0');
  }
  if (text[12] != '\0') return -1;
  int64_t civil, t;
  if (!civilOf(twoDigitYear(v[2]), v[0], v[1], v[3], v[4], v[5], &civil) ||
      !local_to_utc(civil, &t) || t < 0)
    return -1;
  return t;
}
