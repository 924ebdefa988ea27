/*
 * Formats step identifiers and dates into static buffers, one per function. Each call overwrites
 * the previous text, so callers have to copy or print it first, and the functions are not fit for
 * concurrent use.
 */
#include "commands/zqq/IdText.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "zqapi/util/HostName.h"

namespace {

// Cuts text to n characters, the last kept one replaced by "-".
void cutMarked(std::string& text, int n) {
  if (n < 1) {
    text.clear();
    return;
  }
  if (static_cast<int>(text.size()) <= n) return;
  // The mark takes the place of the last kept character: "clusternode" cut to 6 becomes "clust-".
  text.resize(static_cast<size_t>(n));
  text.back() = '-';
}

}  // namespace

char* CreateIdString(const ZQQ_STEP* step, int total, int hostw, int numw) {
  static char IdString[1024];
  std::string host = step->id_host ? step->id_host : "";
  {
    // trim_domain gets a copy, so host is never assigned from its own storage.
    std::string work = host;
    host = trim_domain(work.data(), 0);
  }
  char num[32];
  snprintf(num, sizeof num, "%d.%d", step->job_number, step->step_number);
  std::string number = num;
  const int hl = static_cast<int>(host.size()), nl = static_cast<int>(number.size());
  if (!W_option && hl + nl > total - 1) {
    // With limits 24, 18 and 5, a 15-character host and a 10-character number exceed 23, so the
    // number is cut to 24 - 15 - 1 = 8.
    if (hl > hostw && nl > numw) {
      cutMarked(host, hostw);
      cutMarked(number, numw);
    } else if (nl > numw) {
      cutMarked(number, total - hl - 1);
    } else {
      cutMarked(host, total - nl - 1);
    }
  }
  std::string joined = host + "." + number;
  snprintf(IdString, sizeof IdString, "%s", trunc_string(joined.data(), 1023));
  return IdString;
}

char* CreateTimeString(const int64_t* date, int form) {
  static char buffer[32];
  const time_t t = static_cast<time_t>(*date);
  struct tm tm {};
  localtime_r(&t, &tm);
  if (form == 1)
    snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d", (tm.tm_mon + 1) % 100,
             tm.tm_mday % 100, (tm.tm_year + 1900) % 10000, tm.tm_hour % 100, tm.tm_min % 100);
  else
    snprintf(buffer, sizeof buffer, "%02d/%02d %02d:%02d", (tm.tm_mon + 1) % 100,
             tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100);
  return buffer;
}
