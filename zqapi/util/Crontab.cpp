/*
 * Converts crontab texts to bit masks and back, and tells the reservation tools' recurrences from
 * plain dates. crontab_parse cuts the text into words, and parseField and parseItem set one bit
 * for each value named. crontab_can_occur tries the masks against the calendar, and
 * cvt_string_to_crontab runs both steps before it hands out a heap copy. isRecurringReservation
 * and parseCmdTimeInput look at the text alone and build no masks.
 */
#include "zqapi/util/Crontab.h"

#include <cstdlib>
#include <cstring>

#include "zqapi/util/DateTime.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The lowest and highest value a field takes, both included, and the code crontab_parse answers
// when the field is bad.
struct FieldSpec {
  int lo, hi, error;
};
// In written order, since crontab_parse uses one index for words, masks and this table.
const FieldSpec kFields[5] = {
    {0, 59, ZQ_CRONTAB_MINUTE}, {0, 23, ZQ_CRONTAB_HOUR},       {1, 31, ZQ_CRONTAB_DAY_OF_MONTH},
    {1, 12, ZQ_CRONTAB_MONTH},  {0, 7, ZQ_CRONTAB_DAY_OF_WEEK},
};

// A number of one or two digits at p[0..n); -1 when it is not one.
int number(const char* p, int n) {
  if (n < 1 || n > 2) return -1;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (!isDigit(p[k])) return -1;
    v = v * 10 + (p[k] - '0');
  }
  return v;
}

// One item of a field, p[0..n): "*", "a", "a-b", "*/s", "a-b/s". Sets its bits in *mask.
bool parseItem(const char* p, int n, const FieldSpec& f, uint64_t* mask) {
  const char* slash = static_cast<const char*>(memchr(p, '/', n));
  const int base = slash ? static_cast<int>(slash - p) : n;
  int step = 1;
  if (slash) {
    step = number(slash + 1, n - base - 1);
    if (step < 1) return false;
  }
  int from, to;
  if (base == 1 && p[0] == '*') {
    from = f.lo;
    to = f.hi;
  } else {
    const char* dash = static_cast<const char*>(memchr(p, '-', base));
    if (dash) {
      from = number(p, static_cast<int>(dash - p));
      to = number(dash + 1, static_cast<int>(base - (dash - p) - 1));
    } else {
      if (slash) return false;  // "a/s" has no range to step through
      from = to = number(p, base);
    }
    // An unreadable number is -1 and fails here too: as from it lies below lo, as to it lies below
    // from.
    if (from < f.lo || to > f.hi || from > to) return false;
  }
  // "10-30/15" sets 10 and 25. A step wider than the range leaves just the first value, and values
  // named twice set the same bit.
  for (int v = from; v <= to; v += step) *mask |= uint64_t{1} << v;
  return true;
}

// One field, p[0..n); *star is set when it is exactly "*".
bool parseField(const char* p, int n, const FieldSpec& f, uint64_t* mask, bool* star) {
  *mask = 0;
  *star = n == 1 && p[0] == '*';
  int start = 0;
  // Runs on to k == n so that the last item is closed as if a comma followed. An empty item, as in
  // "1,,2" or "1,", fails the field.
  for (int k = 0; k <= n; ++k) {
    if (k < n && p[k] != ',') continue;
    if (k == start || !parseItem(p + start, k - start, f, mask)) return false;
    start = k + 1;
  }
  return true;
}

void appendValues(string& out, uint64_t mask, int lo, int hi) {
  bool first = true;
  for (int v = lo; v <= hi;) {
    if (!(mask >> v & 1)) {
      ++v;
      continue;
    }
    int end = v;
    while (end + 1 <= hi && (mask >> (end + 1) & 1)) ++end;
    if (!first) out += ",";
    first = false;
    // Bits 1, 2, 3, 7 and 8 come out as "1-3,7,8".
    if (end - v >= 2) {
      out += string(v) + "-" + string(end);
    } else {
      out += string(v);
      if (end > v) out += "," + string(end);
    }
    v = end + 1;
  }
}

// fullMask(1, 12) is 0xfff << 1, or 0x1ffe. The span must stay below 64 values, because a shift by
// the full width is undefined; the widest used here is 60.
uint64_t fullMask(int lo, int hi) { return ((uint64_t{1} << (hi - lo + 1)) - 1) << lo; }

}  // namespace

// With neither field "*", "0 8 13 * 5" matches every 13th and also every Friday.
bool crontab_day_rule(const ZQ_crontab_time& c, bool day_of_month_named, bool day_of_week_named) {
  if (c.any_day_of_month && c.any_day_of_week) return true;
  if (c.any_day_of_month) return day_of_week_named;
  if (c.any_day_of_week) return day_of_month_named;
  return day_of_month_named || day_of_week_named;
}

int crontab_parse(const char* text, ZQ_crontab_time* out) {
  if (!text) return ZQ_CRONTAB_EMPTY;
  if (strnlen(text, ZQ_CRONTAB_MAX_TEXT + 1) > ZQ_CRONTAB_MAX_TEXT) return ZQ_CRONTAB_TOO_LONG;
  const char* word[6];
  int len[6], count = 0;
  for (const char* p = text; *p;) {
    if (isBlank(*p)) {
      ++p;
      continue;
    }
    // A sixth word is stored only to make the count differ from five; what follows it need not be
    // read.
    if (count == 6) break;
    word[count] = p;
    while (*p && !isBlank(*p)) ++p;
    len[count] = static_cast<int>(p - word[count]);
    ++count;
  }
  if (count == 0) return ZQ_CRONTAB_EMPTY;
  if (count != 5) return ZQ_CRONTAB_FIELD_COUNT;
  uint64_t mask[5];
  bool star[5];
  for (int k = 0; k < 5; ++k)
    if (!parseField(word[k], len[k], kFields[k], &mask[k], &star[k])) return kFields[k].error;
  out->minutes = mask[0];
  out->hours = static_cast<uint32_t>(mask[1]);
  out->days_of_month = static_cast<uint32_t>(mask[2]);
  out->months = static_cast<uint16_t>(mask[3]);
  // "5-7" sets bits 5, 6 and 7; the shift copies bit 7 to bit 0 and the mask drops bit 7, which
  // leaves 0, 5 and 6.
  out->days_of_week = static_cast<uint8_t>((mask[4] | mask[4] >> 7) & 0x7f);  // 7 is Sunday
  out->any_day_of_month = star[2];
  out->any_day_of_week = star[4];
  return ZQ_CRONTAB_OK;
}

bool crontab_can_occur(const ZQ_crontab_time& c) {
  if (!(c.minutes & fullMask(0, 59)) || !(c.hours & fullMask(0, 23)) ||
      !(c.months & fullMask(1, 12)))
    return false;
  // Every date falls on every day of the week in some year, February 29 included (2000 is a
  // leap year).
  const bool someWeekday = (c.days_of_week & 0x7f) != 0;
  for (int m = 1; m <= 12; ++m) {
    if (!(c.months >> m & 1)) continue;
    // "0 0 30 2 *" finds no day, as February ends at 29 here, while "0 0 30 2 1" occurs through
    // its Mondays.
    for (int d = 1; d <= days_in_month(2000, m); ++d)
      if (crontab_day_rule(c, c.days_of_month >> d & 1, someWeekday)) return true;
  }
  return false;
}

ZQ_crontab_time* cvt_string_to_crontab(const char* text, int* rc) {
  ZQ_crontab_time c;
  int code = crontab_parse(text, &c);
  if (code == ZQ_CRONTAB_OK && !crontab_can_occur(c)) code = ZQ_CRONTAB_NEVER;
  ZQ_crontab_time* out = nullptr;
  if (code == ZQ_CRONTAB_OK) {
    out = static_cast<ZQ_crontab_time*>(malloc(sizeof *out));
    if (out)
      *out = c;
    else
      code = ZQ_CRONTAB_NO_MEMORY;
  }
  if (rc) *rc = code;
  return out;
}

string crontab_text(const ZQ_crontab_time& c) {
  string out;
  auto field = [&out](uint64_t mask, int lo, int hi) {
    if (!out.empty()) out += " ";
    if ((mask & fullMask(lo, hi)) == fullMask(lo, hi))
      out += "*";
    else
      appendValues(out, mask, lo, hi);
  };
  field(c.minutes, 0, 59);
  field(c.hours, 0, 23);
  // Goes by the flag and not by the mask: a full "1-31" written as "*" would read back with the
  // flag set and change which days match.
  auto dayField = [&out](uint64_t mask, int lo, int hi, bool star) {
    out += " ";
    if (star)
      out += "*";
    else
      appendValues(out, mask, lo, hi);
  };
  dayField(c.days_of_month, 1, 31, c.any_day_of_month);
  field(c.months, 1, 12);
  dayField(c.days_of_week, 0, 6, c.any_day_of_week);
  return out;
}

int isRecurringReservation(const char* text) {
  if (!text) return -1;
  int words = 0;
  bool dateChars = true, cronChars = true;
  for (const char* p = text; *p;) {
    if (isBlank(*p)) {
      ++p;
      continue;
    }
    ++words;
    for (; *p && !isBlank(*p); ++p) {
      const char c = *p;
      if (!isDigit(c) && c != '/' && c != ':') dateChars = false;
      // Words after the fifth belong to the first occurrence's start time, so their characters do
      // not count against the recurrence.
      if (words <= 5 && !isDigit(c) && !strchr("*,-/", c)) cronChars = false;
    }
  }
  // Three or four words are too many for a date and too few for a recurrence, and end in -1.
  if (words >= 5) return cronChars ? 1 : -1;
  if (words >= 1 && words <= 2) return dateChars ? 0 : -1;
  return -1;
}

int parseCmdTimeInput(string& crontab, string& first, const char* text) {
  if (!text) return -1;
  const char* p = text;
  const char* begin = nullptr;
  for (int words = 0; words < 5; ++words) {
    while (isBlank(*p)) ++p;
    if (!*p) return -1;
    if (!begin) begin = p;
    while (*p && !isBlank(*p)) ++p;
  }
  crontab = string(begin, static_cast<size_t>(p - begin));
  // Keeps the blanks after the fifth word: "0 8 * * 1 10/01 08:00" leaves " 10/01 08:00".
  first = p;
  return 0;
}
