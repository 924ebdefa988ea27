#pragma once
// A hard and a soft limit on one resource of a step (-1: unlimited).
#include "lib/model/RecordFields.h"

class ZqLimit : public ModelRecord {
 public:
  // Resource kinds: the process limits 0-13, then the step-wide limits.
  enum resource {
    LIMIT_CPU = 0, LIMIT_FSIZE = 1, LIMIT_DATA = 2, LIMIT_STACK = 3, LIMIT_CORE = 4,
    LIMIT_RSS = 5, LIMIT_NPROC = 6, LIMIT_NOFILE = 7, LIMIT_MEMLOCK = 8, LIMIT_AS = 9,
    LIMIT_LOCKS = 10, LIMIT_JOB_CPU = 11, LIMIT_TASK_CPU = 12, LIMIT_JOB_PROCESSES = 13,
    LIMIT_WALL_CLOCK = 17, LIMIT_CKPT_TIME = 18, LIMIT_JOB_WALL_CLOCK = 19
  };
  explicit ZqLimit(int kind = LIMIT_CPU) : kind(kind) {}
  ZQ_Type sub_type() const override { return KIND_ProcessLimit; }
  const char* type_name() const override { return "ZqLimit"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(ZqLimit)

  // The name of a resource kind ("cpu", "wall_clock" ...); "UNKNOWN" for others.
  static const char* resourceName(int kind);
  // The labels of the kind the limit holds now ("<name>_hard_limit", "<name>_soft_limit"):
  // made once per kind, not per limit, since every decoded step makes its limits afresh.
  const char* hardLabel() const { return label(kind, true); }
  const char* softLabel() const { return label(kind, false); }
  static const char* label(int kind, bool hard);

  int kind;
  int64_t hard = -1;
  int64_t soft = -1;
};

class ProcessLimit : public ZqLimit {
 public:
  explicit ProcessLimit(int kind = LIMIT_CPU) : ZqLimit(kind) {}
  const char* type_name() const override { return "ProcessLimit"; }
  int hardSet = 0;  // the user gave the limit (not routed)
  int softSet = 0;
};
