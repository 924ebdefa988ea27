#pragma once
// What one machine reports about a step that runs on it: the per-machine state, how the
// step ended there, and the resource usage of the dispatch there.
#include "lib/model/DispatchUsage.h"

class Status : public ModelRecord {
 public:
  // Per-machine state codes (5-7 and 9 are not used).
  enum State {
    NONE = 0, PENDING = 1, READY = 2, SOME_RUNNING = 3, RUNNING = 4, REMOVE_QUEUED = 8,
    VACATE_QUEUED = 10, COMPLETED = 11, REJECTED = 12, REMOVED = 13, MACHINE_FAILED = 14,
    VACATED = 15, ENDED_EXECUTE_SIDE = 16, SKIPPED = 17, PREEMPTED = 18
  };
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status() override;
  ZQ_Type sub_type() const override { return KIND_Status; }
  const char* type_name() const override { return "Status"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  // The fields, then a presence mark and the dispatch usage.
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Status)

  // Counts one more vacate of the step on the machine, at now (seconds; by default the
  // installed clock's time).
  void addVacateEvent(int64_t now);
  void addVacateEvent();
  // The usage of the step's present dispatch on the machine; null until one is set.
  DispatchUsage* dispatchUsage() const { return usage; }
  // Holds the usage (a reference is taken; null drops the one held).
  void dispatchUsage(DispatchUsage* dispatch);

  // The name of a state code; "UNKNOWN" outside 0-18 and for the unused codes.
  static const char* stateName(int code);
  const char* stateName() const { return stateName(state_code); }
  // The step has ended on the machine, however it ended.
  int isTerminated() const;
  // Adds a message line (level 1 information, 2 error); an empty text adds no line but
  // still counts its level. The highest level given is kept in messageLevel (not routed).
  void setMessage(const char* text, int level);

  int state_code = NONE;
  int exitStatus = 0;
  int vacateEvents = 0;
  int64_t stateTime = 0;
  string machineName;
  string message;
  int messageLevel = 0;

 private:
  DispatchUsage* usage = nullptr;
};
