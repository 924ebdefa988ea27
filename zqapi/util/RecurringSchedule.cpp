/*
 * Turns a crontab recurrence into numbered start times in local time and answers questions about
 * them: the next or previous one, the number of one, conflicts with a time window or another
 * schedule, and a description in words. Setting a recurrence checks it, stores its fields through
 * install and fixes a reference pair, base_index_ and base_time_, from which the numbers are
 * counted. The query methods build a short-lived Engine over the stored fields, which walks local
 * days and converts their times to UTC. Until a recurrence is set, base_time_ stays kNone and the
 * queries find nothing.
 */
#include "zqapi/util/RecurringSchedule.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "zqapi/log/Debug.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/Format.h"

namespace {

constexpr int64_t kDay = 86400;
// Serves as infinity in the comparisons below: a result at or above it means that there is no such
// occurrence.
constexpr int64_t kNone = RecurringSchedule::NO_OCCURRENCE;
constexpr int64_t kEarliest = -2208988800LL;  // 1900-01-01 00:00:00 UTC
// The Gregorian calendar repeats after this many days, which are also 20871 whole weeks, so a scan
// of this length meets every pairing of date and weekday that exists.
constexpr int64_t kScanDays = 146097;         // 400 years
// No zone is more than 26 hours from UTC: offsets read this far before a day's midnight and
// after the next one bracket every clock change that can move a time of that day.
constexpr int64_t kProbe = 30 * 3600;
// Clock changes move local times against elapsed time by up to two hours.
constexpr int64_t kClockChangeMargin = 7200;
// Bits 1 to 12 stand for the months; bit 0 stays clear.
constexpr uint16_t kAllMonths = 0x1ffe;

const char* const kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};

// Sums that overflow stop at the end of the range they were heading for, so an extreme time or
// duration still compares the right way.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

// Occurrence arithmetic over local days for one recurrence. A day's occurrences are its
// matching times of day in order; on a day without a clock change they lie at fixed distances
// from its midnight, on other days each is placed by itself.
class Engine {
 public:
  // Both lists come out ascending, which numbers the day's times in order from 0 to n_ - 1. The
  // engine keeps a reference to c, so c must outlive it.
  explicit Engine(const ZQ_crontab_time& c) : c_(c) {
    for (int h = 0; h < 24; ++h)
      if (c.hours >> h & 1) hours_[nh_++] = h;
    for (int m = 0; m < 60; ++m)
      if (c.minutes >> m & 1) minutes_[nm_++] = m;
    n_ = nh_ * nm_;
  }

  // The smallest occurrence at or after t (the k-th after it, counting from 0, for advance).
  bool firstAtOrAfter(int64_t t, int64_t* out) { return advance(t, 0, out); }
  bool advance(int64_t t, int64_t k, int64_t* out) {
    if (t >= kNone) return false;
    if (t < kEarliest) t = kEarliest;
    int64_t day;
    if (!localDay(t, &day)) return false;
    for (int64_t end = day + kScanDays; day < end;) {
      if (!monthMatches(day, true, &day)) continue;
      if (!dayMatches(day)) {
        ++day;
        continue;
      }
      Day d;
      if (!load(day, &d)) return false;
      // j is the number of the day's occurrences before t, which is 0 on the days after the first.
      // With k = 5 and 3 occurrences left in this day, the search goes on with k = 2 on the next.
      const int64_t j = below(d, t), avail = size(d) - j;
      if (k < avail) {
        *out = at(d, static_cast<int>(j + k));
        return *out < kNone;
      }
      k -= avail;
      ++day;
    }
    return false;
  }

  // The k-th occurrence before t (k >= 1: the last one before t is the first).
  bool retreat(int64_t t, int64_t k, int64_t* out) {
    if (t <= kEarliest) return false;
    if (t > kNone) t = kNone;
    int64_t day;
    if (!localDay(t, &day)) return false;
    for (int64_t end = day - kScanDays; day > end;) {
      if (!monthMatches(day, false, &day)) continue;
      if (!dayMatches(day)) {
        --day;
        continue;
      }
      Day d;
      if (!load(day, &d)) return false;
      // Only the j occurrences before t count, and k starts at 1: with j = 3, k = 1 picks number
      // 2, the last of them. A k of 0 would point at or past t.
      const int64_t j = below(d, t);
      if (k <= j) {
        *out = at(d, static_cast<int>(j - k));
        return *out >= kEarliest;
      }
      k -= j;
      --day;
    }
    return false;
  }

  // The number of occurrences from a up to (not including) b.
  bool count(int64_t a, int64_t b, int64_t* out) {
    *out = 0;
    if (a < kEarliest) a = kEarliest;
    if (b > kNone) b = kNone;
    if (a >= b) return true;
    int64_t day, last;
    if (!localDay(a, &day) || !localDay(b, &last)) return false;
    // A longer span is refused instead of counted; callers treat false as a number out of reach.
    if (last - day > kScanDays) return false;
    while (day <= last) {
      if (!monthMatches(day, true, &day)) continue;
      // The difference of the two below calls serves the first, middle and last days alike: on a
      // day wholly inside the span it is the day's full size minus 0.
      if (dayMatches(day)) {
        Day d;
        if (!load(day, &d)) return false;
        *out += below(d, b) - below(d, a);
      }
      ++day;
    }
    return true;
  }

 private:
  struct Day {
    int64_t start = 0;  // the time of its midnight
    bool uniform = true;
    std::vector<int64_t> list;  // the occurrences of a day with a clock change
  };

  static bool localDay(int64_t t, int64_t* day) {
    int64_t civil;
    if (!utc_to_local(t, &civil)) return false;
    *day = floor_div(civil, kDay);
    return true;
  }

  // Whether day's month is named; when it is not, *next becomes the first day of the next
  // month (forward) or the last of the previous one, and false is answered. A scan that
  // reaches beyond the years 1899-9999 ends, one that starts there moves into them.
  bool monthMatches(int64_t day, bool forward, int64_t* next) const {
    // day is a copy, so callers can pass the address of their own day variable as next. It is left
    // untouched when the month matches.
    int64_t y;
    int m, d;
    civil_from_days(day, &y, &m, &d);
    // Half the extreme value lies beyond the end of a scan, so the caller's loop condition stops
    // it.
    if (y < 1899) {
      *next = forward ? days_from_civil(1899, 1, 1) : INT64_MIN / 2;
      return false;
    }
    if (y > 9999) {
      *next = forward ? INT64_MAX / 2 : days_from_civil(9999, 12, 31);
      return false;
    }
    // From March 15, forward gives day - 15 + 1 + 31, which is April 1, and backward gives day -
    // 15, the last day of February.
    if (c_.months >> m & 1) return true;
    *next = forward ? day - d + 1 + days_in_month(y, m) : day - d;
    return false;
  }

  bool dayMatches(int64_t day) const {
    int64_t y;
    int m, d;
    civil_from_days(day, &y, &m, &d);
    return crontab_day_rule(c_, c_.days_of_month >> d & 1,
                            c_.days_of_week >> weekday_from_days(day) & 1);
  }

  // With hours 8 and 17 and minutes 0 and 30, j = 3 picks hour 17 and minute 30, or 63000 seconds.
  int secAt(int j) const { return hours_[j / nm_] * 3600 + minutes_[j % nm_] * 60; }
  // The number of the day's times of day before s seconds after midnight.
  int64_t secBelow(int64_t s) const {
    if (s <= 0) return 0;
    if (s >= kDay) return n_;
    // Earlier hours count with all their minutes, and only the hour that holds s is checked minute
    // by minute. For 08:30 and times at 08:00, 08:30 and 17:00, the result is 1, because s itself
    // is excluded.
    const int h0 = static_cast<int>(s / 3600);
    int64_t r = 0;
    for (int k = 0; k < nh_; ++k) {
      if (hours_[k] < h0) {
        r += nm_;
      } else if (hours_[k] == h0) {
        for (int j = 0; j < nm_; ++j)
          if (h0 * 3600 + minutes_[j] * 60 < s) ++r;
      }
    }
    return r;
  }

  int64_t size(const Day& d) const { return d.uniform ? n_ : static_cast<int64_t>(d.list.size()); }
  // The number of occurrences before x is also the position of the first one at or after x, which
  // advance and retreat rely on.
  int64_t below(const Day& d, int64_t x) const {
    if (d.uniform) return secBelow(x - d.start);
    return std::lower_bound(d.list.begin(), d.list.end(), x) - d.list.begin();
  }
  int64_t at(const Day& d, int j) const { return d.uniform ? d.start + secAt(j) : d.list[j]; }

  bool load(int64_t day, Day* d) const {
    const int64_t midnight = day * kDay;
    int64_t oa, ob;
    if (!utc_offset_at(midnight - kProbe, &oa) || !utc_offset_at(midnight + kDay + kProbe, &ob))
      return false;
    if (oa == ob) {  // no clock change anywhere near
      // An offset is local time minus UTC: five hours west of UTC it is -18000, so the day starts
      // 18000 seconds after the UTC midnight of the same date.
      d->start = midnight - oa;
      return true;
    }
    int64_t s0, s1, o0, o1;
    if (!local_to_utc(midnight, oa, ob, &s0) || !local_to_utc(midnight + kDay, oa, ob, &s1) ||
        !utc_offset_at(s0, &o0) || !utc_offset_at(s1 - 1, &o1))
      return false;
    d->start = s0;
    // A clock change close by need not touch this day. When the day starts exactly at midnight,
    // lasts 24 hours and has the same offset at both ends, the fixed distances still hold.
    if (s0 + o0 == midnight && s1 - s0 == kDay && o0 == o1) return true;
    d->uniform = false;
    // The list is kept strictly ascending, as the binary search in below needs, and it can end up
    // shorter than n_.
    for (int j = 0; j < n_; ++j) {
      int64_t x;
      if (!local_to_utc(midnight + secAt(j), oa, ob, &x)) return false;
      // Times skipped at the end of the day belong to the next one; equal times are one.
      if (x >= s0 && x < s1 && (d->list.empty() || x > d->list.back())) d->list.push_back(x);
    }
    return true;
  }

  const ZQ_crontab_time& c_;
  int hours_[24], minutes_[60];
  int nh_ = 0, nm_ = 0, n_ = 0;
};

// "8-17", "0, 15, 30, 45": values with runs of three or more as ranges.
string valueList(uint64_t mask, int lo, int hi) {
  string out;
  for (int v = lo; v <= hi;) {
    if (!(mask >> v & 1)) {
      ++v;
      continue;
    }
    int end = v;
    while (end + 1 <= hi && (mask >> (end + 1) & 1)) ++end;
    if (!out.empty()) out += ", ";
    if (end - v >= 2) {
      out += string(v) + "-" + string(end);
    } else {
      out += string(v);
      if (end > v) out += ", " + string(end);
    }
    v = end + 1;
  }
  return out;
}

string nameList(uint64_t mask, const char* const* names, int first, int count) {
  string out;
  for (int k = 0; k < count; ++k) {
    // Bit first + k belongs to names[k]: weekdays start at bit 0, months at bit 1.
    if (!(mask >> (first + k) & 1)) continue;
    if (!out.empty()) out += ", ";
    out += names[k];
  }
  return out;
}

// A field of a conversion with no value, or values out of its range, is not a recurrence.
int checkConversion(const ZQ_crontab_time& c) {
  if (!c.minutes || c.minutes >> 60) return ZQ_CRONTAB_MINUTE;
  if (!c.hours || c.hours >> 24) return ZQ_CRONTAB_HOUR;
  // Days count from 1, so a set bit 0 is an error. With the any flag set the mask is not examined,
  // because setRecurrence fills it in afterwards.
  if (!c.any_day_of_month && (!c.days_of_month || (c.days_of_month & 1)))
    return ZQ_CRONTAB_DAY_OF_MONTH;
  if (!c.months || (c.months & ~kAllMonths)) return ZQ_CRONTAB_MONTH;
  if (!c.any_day_of_week && (!c.days_of_week || c.days_of_week >> 7)) return ZQ_CRONTAB_DAY_OF_WEEK;
  return ZQ_CRONTAB_OK;
}

}  // namespace

RecurringSchedule::RecurringSchedule()
    : set_(false), occurs_(false), crontab_(), base_index_(0), base_time_(kNone) {}

int RecurringSchedule::setRecurrence(const char* text, int64_t first) {
  ZQ_crontab_time c;
  const int rc = crontab_parse(text, &c);
  if (rc != ZQ_CRONTAB_OK) return rc;
  string words;
  // Rebuilds the text with single blanks between the fields and none at the ends, so " 0   8 * *
  // 1" is kept as "0 8 * * 1".
  for (const char* p = text; *p;) {
    if (*p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    if (!words.empty()) words += ' ';
    for (; *p && *p != ' ' && *p != '\t'; ++p) words += *p;
  }
  install(c, words, first);
  return ZQ_CRONTAB_OK;
}

int RecurringSchedule::setRecurrence(const ZQ_crontab_time& crontab, int64_t first) {
  const int rc = checkConversion(crontab);
  if (rc != ZQ_CRONTAB_OK) return rc;
  ZQ_crontab_time c = crontab;
  // Full masks, days 1 to 31 and weekdays 0 to 6, let later code read the bits without looking at
  // the any flags, as checkHourOverlap does for weekdays.
  if (c.any_day_of_month) c.days_of_month = 0xfffffffe;
  if (c.any_day_of_week) c.days_of_week = 0x7f;
  install(c, crontab_text(c), first);
  return ZQ_CRONTAB_OK;
}

void RecurringSchedule::install(const ZQ_crontab_time& crontab, const string& text, int64_t first) {
  crontab_ = crontab;
  text_ = text;
  set_ = true;
  // setFirstTime comes last because it searches with crontab_ and looks at set_ and occurs_.
  occurs_ = crontab_can_occur(crontab_);
  setFirstTime(first);
}

void RecurringSchedule::setFirstTime(int64_t first) { restartAt(first, 0); }

// Gives the first occurrence at or after t the number index, with negative numbers taken as 0. All
// other numbers follow from this pair. A recurrence that cannot occur skips the search, which
// would otherwise run through 400 years.
void RecurringSchedule::restartAt(int64_t t, int index) {
  base_index_ = index < 0 ? 0 : index;
  base_time_ = kNone;
  int64_t r;
  if (set_ && occurs_ && Engine(crontab_).firstAtOrAfter(t, &r)) base_time_ = r;
}

// Finds the time that lies index occurrences before the first one at or after t, without using the
// stored reference. For a daily 08:00 recurrence, index 2 and a t on the 10th at 07:00, this is
// the 8th at 08:00.
int64_t RecurringSchedule::backOffFirst(int64_t t, int index) const {
  if (!set_ || !occurs_) return kNone;
  Engine e(crontab_);
  int64_t r, f;
  if (!e.firstAtOrAfter(t, &r)) return kNone;
  if (index <= 0) return r;
  return e.retreat(r, index, &f) ? f : kNone;
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
  if (base_time_ >= kNone) return kNone;
  Engine e(crontab_);
  int64_t r;
  if (!e.firstAtOrAfter(t, &r)) return kNone;
  if (r >= base_time_) return r;
  if (base_index_ == 0) return base_time_;
  // Before the reference occurrence: r counts only when its number is 0 or more.
  int64_t n;
  // With base_index_ = 2, an r that lies 3 occurrences before the reference would have number -1,
  // so the answer moves up to number 0.
  if (e.count(r, base_time_, &n) && n <= base_index_) return r;
  return timeAtIndex(0);
}

int64_t RecurringSchedule::timeAtIndex(int index) const {
  if (index < 0 || base_time_ >= kNone) return kNone;
  Engine e(crontab_);
  int64_t r;
  // advance counts from 0 at the reference itself, while retreat leaves it out and counts from 1,
  // so both can take the plain difference: from reference 5, index 3 steps back 2.
  const bool ok = index >= base_index_ ? e.advance(base_time_, index - base_index_, &r)
                                       : e.retreat(base_time_, base_index_ - index, &r);
  return ok ? r : kNone;
}

int RecurringSchedule::indexAtTime(int64_t t) const {
  if (base_time_ >= kNone || t >= kNone) return -1;
  Engine e(crontab_);
  int64_t r, n;
  // A time that is not exactly the start of an occurrence has no number.
  if (!e.firstAtOrAfter(t, &r) || r != t) return -1;
  if (t >= base_time_) {
    // Subtracting from INT_MAX tests the sum without overflowing. With base_index_ = 4 and two
    // occurrences in [base_time_, t), t has number 6.
    if (!e.count(base_time_, t, &n) || n > INT_MAX - base_index_) return -1;
    return static_cast<int>(base_index_ + n);
  }
  if (!e.count(t, base_time_, &n) || n > base_index_) return -1;
  return static_cast<int>(base_index_ - n);
}

int64_t RecurringSchedule::previousOccurrence(int64_t t) const {
  if (base_time_ >= kNone) return kNone;
  Engine e(crontab_);
  int64_t r, n;
  if (!e.retreat(t, 1, &r)) return kNone;
  if (r >= base_time_) return r;
  // An occurrence before number 0 does not belong to the schedule, so there is none to return.
  return e.count(r, base_time_, &n) && n <= base_index_ ? r : kNone;
}

int RecurringSchedule::getFirstInterruptID(int64_t t, int64_t expiration,
                                           int64_t /*setupLead*/) const {
  const int64_t s = nextOccurrence(t);
  // A negative expiration sets no limit, and an occurrence that starts exactly at the expiration
  // still counts.
  if (s >= kNone || (expiration >= 0 && s > expiration)) return -1;
  return indexAtTime(s);
}

int RecurringSchedule::getFirstIncludeInterruptID(int64_t t, int64_t expiration,
                                                  int64_t duration) const {
  // Finds the first occurrence that ends after t. With t = 1000 and a duration of 300 the search
  // starts at 701, because one that starts at 700 is over at 1000.
  const int64_t s = nextOccurrence(satAdd(satAdd(t, -nonNegative(duration)), 1));
  if (s >= kNone || (expiration >= 0 && s > expiration)) return -1;
  return indexAtTime(s);
}

int RecurringSchedule::getLastInterruptID(int64_t t, int64_t expiration, int64_t setupLead) const {
  // previousOccurrence looks strictly before its bound, so this finds the last occurrence whose
  // setup starts before t. Adding 1 to the expiration lets an occurrence starting exactly then
  // count.
  int64_t bound = satAdd(t, nonNegative(setupLead));
  if (expiration >= 0) bound = std::min(bound, satAdd(expiration, 1));
  const int64_t s = previousOccurrence(bound);
  return s >= kNone ? -1 : indexAtTime(s);
}

bool RecurringSchedule::isInterruptRecurringReservation(int64_t begin, int64_t end,
                                                        int64_t expiration, int64_t duration,
                                                        int64_t setup,
                                                        const SimpleVector<int>* skip) const {
  const int64_t d = nonNegative(duration), u = nonNegative(setup);
  const int skips = skip ? skip->size() : 0;
  // The first occurrence that ends after begin, then on while one starts its setup before end.
  int64_t s = nextOccurrence(satAdd(satAdd(begin, -d), 1));
  // With begin 1000, end 2000, duration 300 and setup 100, the starts from 701 to 2099 conflict.
  for (int skipped = 0; s < kNone && satAdd(s, -u) < end && (expiration < 0 || s <= expiration);) {
    // skip is followed only when skips is nonzero, which also means that it is not null.
    if (skips == 0 || !skip->find(indexAtTime(s))) return true;
    if (++skipped > skips) break;  // each listed number is passed over once
    s = nextOccurrence(s + 1);
  }
  return false;
}

// Answers 0 for a daily pattern, 1 for weekly, 2 for monthly and 3 for yearly. The widest
// restriction is tested first, so a recurrence with both weekdays and dates is monthly, and one
// with named months is yearly whatever else it has.
int RecurringSchedule::period() const {
  if (!set_) return 0;
  if ((crontab_.months & kAllMonths) != kAllMonths) return 3;
  if (!crontab_.any_day_of_month) return 2;
  if (!crontab_.any_day_of_week) return 1;
  return 0;
}

int RecurringSchedule::calcOccurrenceNumInOnePeriod() const {
  const int64_t first = firstStartTime();
  int64_t civil;
  if (first >= kNone || !utc_to_local(first, &civil)) return 0;
  const int64_t day = floor_div(civil, kDay), sec = civil - day * kDay;
  int64_t y;
  int m, d;
  civil_from_days(day, &y, &m, &d);
  int64_t endDay;
  switch (period()) {
    case 0:
      endDay = day + 1;
      break;
    case 1:
      endDay = day + 7;
      break;
    case 2: {
      const int64_t ny = m == 12 ? y + 1 : y;
      const int nm = m == 12 ? 1 : m + 1;
      // The day is cut to the length of the target month: one month after January 31 ends on
      // February 28 or 29.
      endDay = days_from_civil(ny, nm, std::min(d, days_in_month(ny, nm)));
      break;
    }
    default:
      endDay = days_from_civil(y + 1, m, std::min(d, days_in_month(y + 1, m)));
      break;
  }
  int64_t end, n;
  // The end keeps the first occurrence's local time of day, so a clock change within the period
  // does not shift it. The end itself is not counted.
  if (!local_to_utc(endDay * kDay + sec, &end) || !Engine(crontab_).count(first, end, &n)) return 0;
  return static_cast<int>(std::min<int64_t>(n, INT_MAX));
}

string RecurringSchedule::timesOfTheDay() const {
  if (!set_) return string();
  const int nh = __builtin_popcount(crontab_.hours), nm = __builtin_popcountll(crontab_.minutes);
  string out = "At ";
  // Up to eight times are written out, as in "At 08:00, 17:00". Beyond that the fields are
  // described, as in "At minutes 0, 15, 30, 45 of hours 8-17".
  if (nh * nm <= 8) {
    for (int h = 0; h < 24; ++h) {
      if (!(crontab_.hours >> h & 1)) continue;
      for (int m = 0; m < 60; ++m) {
        if (!(crontab_.minutes >> m & 1)) continue;
        char buf[8];
        snprintf(buf, sizeof buf, "%02d:%02d", h, m);
        // "At " is 3 characters long, so a comma goes before each time but the first.
        if (out.length() > 3) out += ", ";
        out += buf;
      }
    }
    return out;
  }
  if (nm == 60)
    out += "every minute";
  else
    out += (nm == 1 ? "minute " : "minutes ") + valueList(crontab_.minutes, 0, 59);
  out += " of ";
  if (nh == 24)
    out += "every hour";
  else
    out += (nh == 1 ? "hour " : "hours ") + valueList(crontab_.hours, 0, 23);
  return out;
}

string RecurringSchedule::daysOfTheWeek() const {
  if (!set_ || crontab_.any_day_of_week) return string();
  return nameList(crontab_.days_of_week, kWeekdays, 0, 7);
}

string RecurringSchedule::daysOfTheMonth() const {
  if (!set_ || crontab_.any_day_of_month) return string();
  return valueList(crontab_.days_of_month, 1, 31);
}

string RecurringSchedule::months() const {
  if (!set_ || (crontab_.months & kAllMonths) == kAllMonths) return string();
  return nameList(crontab_.months, kMonths, 1, 12);
}

std::vector<string> RecurringSchedule::description() const {
  std::vector<string> lines;
  if (!set_) return lines;
  auto add = [&lines](const string& line) {
    if (!line.empty()) lines.push_back(line);
  };
  const int p = period();
  const string times = timesOfTheDay();
  if (p == 0) {
    add(times + " of");
    add("every day");
    return lines;
  }
  add(times);
  const string weekdays = daysOfTheWeek();
  if (!weekdays.empty()) add(weekdays + " of each week");
  if (p == 1) {
    add("Every month");
    return lines;
  }
  const string days = daysOfTheMonth();
  // Mondays and the 1st of every month give the lines "Monday of each week", "And day 1 of" and
  // "every month" after the times.
  if (!days.empty()) add((weekdays.empty() ? "day " : "And day ") + days + " of");
  add(p == 2 ? string("every month") : months());
  return lines;
}

string& RecurringSchedule::to_string(string& out) const {
  if (!set_) {
    out = "RecurringSchedule: no recurrence";
    return out;
  }
  char when[NLS_TIME_BUF];
  out = "RecurringSchedule: \"" + text_ + "\", occurrence " + string(base_index_) + " at ";
  out += base_time_ >= kNone ? "none" : NLS_Time_r(when, base_time_);
  return out;
}

bool checkHourOverlap(const RecurringSchedule& a, int64_t setupA, int64_t durationA,
                      const RecurringSchedule& b, int64_t setupB, int64_t durationB) {
  if (!a.set_ || !b.set_ || !a.occurs_ || !b.occurs_) return false;
  // Both by the week (or every day): compare within the week, else within the day.
  const bool weekly = a.period() <= 1 && b.period() <= 1;
  const int64_t span = weekly ? 7 * kDay : kDay, cells = span / 60;
  // The margin widens only a's windows, on both sides, which is enough because each comparison is
  // between one window of a and one of b.
  const int64_t a1 = satAdd(nonNegative(setupA), kClockChangeMargin);
  const int64_t a2 = satAdd(nonNegative(durationA), kClockChangeMargin);
  const int64_t b1 = nonNegative(setupB), b2 = nonNegative(durationB);
  // Two windows that together are as long as the span leave no gap between them once the span
  // wraps around. Past this test the four lengths are small, so the sums below cannot overflow.
  if (satAdd(satAdd(a1, a2), satAdd(b1, b2)) >= span) return true;

  // Positions of the occurrences within the span, in seconds.
  auto positions = [weekly](const ZQ_crontab_time& c) {
    std::vector<int64_t> out;
    for (int q = 0; q < (weekly ? 7 : 1); ++q) {
      if (weekly && !(c.days_of_week >> q & 1)) continue;
      for (int h = 0; h < 24; ++h)
        for (int m = 0; m < 60; ++m)
          if ((c.hours >> h & 1) && (c.minutes >> m & 1))
            out.push_back(q * kDay + h * 3600 + m * 60);
    }
    return out;
  };
  // Whole minutes covered by [from, to), wrapped around the span: the first and the count.
  auto minutes = [cells](int64_t from, int64_t to, int64_t* first, int64_t* count) {
    // Partly covered minutes count whole: 90 to 150 seconds covers minutes 1 and 2. A start before
    // the span wraps to its end, so -2 becomes 1438 in a day of 1440 minutes.
    const int64_t lo = floor_div(from, 60), hi = floor_div(to + 59, 60);
    *count = std::min(hi - lo, cells);
    *first = ((lo % cells) + cells) % cells;
  };
  std::vector<int> mark(cells + 1, 0);
  for (int64_t p : positions(a.crontab_)) {
    int64_t first, count;
    minutes(p - a1, p + a2, &first, &count);
    if (count <= 0) continue;
    const int64_t last = first + count;
    // Each window adds 1 where it starts and takes 1 off where it ends, so a running sum tells how
    // many windows cover a minute. A window that wraps is split: in a day, first 1430 and count 20
    // mark 1430 to 1440 and 0 to 10. The extra element of mark holds ends that fall on cells.
    ++mark[first];
    if (last <= cells) {
      --mark[last];
    } else {
      --mark[cells];
      ++mark[0];
      --mark[last - cells];
    }
  }
  // With these running totals each window of b needs only a subtraction, or two parts when it
  // wraps, instead of a walk over its minutes.
  std::vector<int64_t> covered(cells + 1, 0);  // covered minutes before each minute
  for (int64_t k = 0, depth = 0; k < cells; ++k) {
    depth += mark[k];
    covered[k + 1] = covered[k] + (depth > 0);
  }
  auto coveredIn = [&covered, cells](int64_t first, int64_t count) {
    const int64_t last = first + count;
    if (last <= cells) return covered[last] - covered[first] > 0;
    return covered[cells] - covered[first] + covered[last - cells] > 0;
  };
  for (int64_t p : positions(b.crontab_)) {
    int64_t first, count;
    minutes(p - b1, p + b2, &first, &count);
    // A window without length covers no minute and meets nothing.
    if (count > 0 && coveredIn(first, count)) return true;
  }
  return false;
}

bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b) {
  if (!a.set_ || !b.set_) return false;
  auto byWeekday = [](const RecurringSchedule& s) { return !s.crontab_.any_day_of_week; };
  auto byDate = [](const RecurringSchedule& s) {
    return !s.crontab_.any_day_of_month || (s.crontab_.months & kAllMonths) != kAllMonths;
  };
  auto daily = [&](const RecurringSchedule& s) { return !byWeekday(s) && !byDate(s); };
  // By dates that can fall on February 29, the pattern repeats only over leap years.
  auto byLeapDay = [&](const RecurringSchedule& s) {
    // Bit 2 of months is February. Its 29th can be reached through an open day field, through day
    // 29 itself, or through a weekday that falls on it.
    const ZQ_crontab_time& c = s.crontab_;
    return byDate(s) && (c.months >> 2 & 1) &&
           (c.any_day_of_month || (c.days_of_month >> 29 & 1) || byWeekday(s));
  };
  // February 29 alone: whole years pass without an occurrence.
  auto onlyLeapDay = [&](const RecurringSchedule& s) {
    const ZQ_crontab_time& c = s.crontab_;
    if (!s.occurs_ || byWeekday(s) || c.any_day_of_month) return false;
    // 2001 is a common year, so a listed day found in it occurs every year. February with day 29
    // passes through without a hit; February with days 28 and 29 does not.
    for (int m = 1; m <= 12; ++m)
      if (c.months >> m & 1)
        for (int d = 1; d <= days_in_month(2001, m); ++d)
          if (c.days_of_month >> d & 1) return false;
    return true;
  };
  // This must come before the daily test: even a daily recurrence meets February 29 only in leap
  // years.
  if (onlyLeapDay(a) || onlyLeapDay(b)) return true;
  // Every day meets, within a year, every other recurrence that occurs in that year.
  if (daily(a) || daily(b)) return false;
  if (byLeapDay(a) || byLeapDay(b)) return true;
  // Weekdays and dates drift against each other: Mondays and the 1st of the month coincide at
  // uneven distances. Two recurrences by weekday alone, or two by date alone, keep a common
  // pattern.
  return (byWeekday(a) || byWeekday(b)) && (byDate(a) || byDate(b));
}

int compareFirstOccurrence(const char* date, const ZQ_crontab_time* crontab) {
  if (!crontab) return -1;
  const int64_t t = cvt_dateTime_to_utc(date, dprintf_command());
  RecurringSchedule s;
  if (t < 0 || s.setRecurrence(*crontab, t) != ZQ_CRONTAB_OK) return -1;
  // The first occurrence is searched from t on, so a different result means that it comes later or
  // not at all. An unusable date or recurrence has already given -1.
  return s.firstStartTime() == t ? 0 : 1;
}
