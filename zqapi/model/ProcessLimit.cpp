#include "lib/model/ProcessLimit.h"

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

void ZqLimit::setLabels() {
  hardLabel = string(resourceName(kind)) + "_hard_limit";
  softLabel = string(resourceName(kind)) + "_soft_limit";
}
