#pragma once
// What one machine reports about a step that runs on it: the per-machine state and how the
// step ended there.
#include "lib/model/RecordFields.h"

class Status : public ModelRecord {
 public:
  // Per-machine state codes (5-7 and 9 are not used).
  enum State {
    NONE = 0, PENDING = 1, READY = 2, SOME_RUNNING = 3, RUNNING = 4, REMOVE_QUEUED = 8,
    VACATE_QUEUED = 10, COMPLETED = 11, REJECTED = 12, REMOVED = 13, MACHINE_FAILED = 14,
    VACATED = 15, ENDED_EXECUTE_SIDE = 16, SKIPPED = 17, PREEMPTED = 18
  };
  ZQ_Type sub_type() const override { return KIND_Status; }
  const char* type_name() const override { return "Status"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(Status)

  // The name of a state code; "UNKNOWN" outside 0-18 and for the unused codes.
  static const char* stateName(int code);
  const char* stateName() const { return stateName(state_code); }
  // The step has ended on the machine, however it ended.
  int isTerminated() const;

  int state_code = NONE;
  int exitStatus = 0;
  int vacateEvents = 0;
  int64_t stateTime = 0;
  string machineName;
  string message;
};
