#include "lib/model/ProcessLimit.h"

#include <string>
#include <vector>

const RecordField<ZqLimit> ZqLimit::fields[] = {
    {SPEC_LimitKind, "Resource", &ZqLimit::kind},
    {SPEC_LimitHard, "HardLimit", &ZqLimit::hard},
    {SPEC_LimitSoft, "SoftLimit", &ZqLimit::soft},
    {SPEC_None, nullptr, &ZqLimit::kind},
};
ZQ_RECORD_FIELDS_BODY(ZqLimit)

const char* ZqLimit::resourceName(int kind) {
  static const char* const process[] = {"cpu",     "file",    "data",     "stack", "core",
                                        "rss",     "nproc",   "nofile",   "memlock", "as",
                                        "locks",   "job_cpu", "task_cpu", "job_processes"};
  if (kind >= LIMIT_CPU && kind <= LIMIT_JOB_PROCESSES) return process[kind];
  switch (kind) {
    case LIMIT_WALL_CLOCK: return "wall_clock";
    case LIMIT_CKPT_TIME: return "ckpt_time";
    case LIMIT_JOB_WALL_CLOCK: return "job_wall_clock";
    default: return "UNKNOWN";
  }
}

const char* ZqLimit::label(int kind, bool hard) {
  constexpr int kKinds = LIMIT_JOB_WALL_CLOCK + 2;  // the last one for every unknown kind
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> made;
    for (int k = 0; k < kKinds; ++k)
      for (const char* end : {"_soft_limit", "_hard_limit"})
        made.push_back(std::string(resourceName(k < kKinds - 1 ? k : -1)) + end);
    return made;
  }();
  const int k = kind >= 0 && kind < kKinds - 1 ? kind : kKinds - 1;
  return labels[size_t(2 * k + (hard ? 1 : 0))].c_str();
}
