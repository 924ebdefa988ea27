#pragma once
// Test helpers for local-time arithmetic: a scoped time zone, the zones the tests run in, and
// times written as UTC or local dates.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zqapi/util/DateTime.h"

// Sets TZ for its lifetime and restores the previous value.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Zones with the European clock changes (last Sunday of March 02:00 -> 03:00, last Sunday of
// October 03:00 -> 02:00): the POSIX rule always, the zone database's Berlin when installed.
inline std::vector<const char*> europeanZones() {
  std::vector<const char*> zones = {"CET-1CEST,M3.5.0,M10.5.0/3"};
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0) zones.push_back("Europe/Berlin");
  return zones;
}

inline int64_t utcTime(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The time of a local date and time in the current zone (by the library's rule).
inline int64_t localTime(int64_t y, int mo, int d, int h = 0, int mi = 0) {
  int64_t t = -1;
  local_to_utc(utcTime(y, mo, d, h, mi), &t);
  return t;
}
