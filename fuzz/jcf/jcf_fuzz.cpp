// Feeds arbitrary bytes to the job command file parser and verifies what it accepts. Neither
// may crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Printer::setDefPrinter(nullptr), register_shared_records(), true);
  (void)quiet;
  Job* job = nullptr;
  ZqError* error = nullptr;
  if (zq_parse_jcf_text(reinterpret_cast<const char*>(data), size, "fuzz_jcf", &job, 1, "host",
                        &error, "/sub", "/sub/job.cmd") == 0) {
    delete error;
    error = nullptr;
    zqparseV(job, nullptr, &error, 0);
    job->rel_ref("zqparseM");
  }
  delete error;
  return 0;
}
