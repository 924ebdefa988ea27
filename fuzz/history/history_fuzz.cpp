// Feeds arbitrary bytes to the job history reader as the accounting tools use it (a history
// file is whatever a crash, a full disk or a merge of files left): every record handed out is
// a job, the summary over them prints, and nothing reads outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/accounting/Summary.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "zqapi/store/History.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (register_shared_records(), true);
  (void)registered;
  accounting::Summary summary(31, 2047, accounting::Filter{});
  std::string report;
  const int n = history::scan_jobs(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz",
                                   [&](Job* job) {
                                     summary.add(*job);
                                     (void)format_text(*job, 3);
                                     job->rel_ref("spool");
                                     return 0;
                                   },
                                   &report);
  if (n < 0) abort();
  (void)summary.print();
  return 0;
}
