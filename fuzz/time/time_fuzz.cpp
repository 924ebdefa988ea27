// Feeds arbitrary text to the date and recurrence parsers that the reservation and accounting
// tools hand users' arguments to, and walks the occurrences of any schedule that parses. None
// may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zqapi/log/Printer.h"
#include "zqapi/util/Crontab.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/RecurringSchedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Printer::setDefPrinter(nullptr), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();

  cvt_dateTime_to_utc(t, "fuzz");
  time_cvt(t);
  char buf[13] = "010170000000";
  get_start_date(t, buf);
  isRecurringReservation(t);
  string crontab, first;
  parseCmdTimeInput(crontab, first, t);

  int rc = 0;
  if (ZQ_crontab_time* c = cvt_string_to_crontab(t, &rc)) {
    crontab_text(*c);
    free(c);
  }
  RecurringSchedule s;
  if (s.setRecurrence(t, 1767225600) == 0) {  // 2026-01-01 00:00:00 UTC
    int64_t at = s.nextOccurrence(1767225600);
    int i = s.indexAtTime(at);
    if (i >= 0 && s.timeAtIndex(i) != at) abort();
    s.timeAtIndex(1000);
  }
  return 0;
}
