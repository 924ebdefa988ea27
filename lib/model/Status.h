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
  // The fields, then a presence mark and the dispatch usage, then the later fields.
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Status)
  // Fields added after the wire form was fixed: they travel after everything else.
  static const RecordField<Status> laterFields[];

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
  // The code before a machine-failure report changed it, to undo that report.
  int savedState = NONE;
  // When the step started on the machine (seconds; 0 unknown).
  int startTime = 0;
  // The machine's simultaneous-multithreading state (0 off, 1 on, 2 not supported).
  int smtState = 0;
  // 1 while a stored change still has to go through the step's life cycle: after a restart
  // the change is applied again.
  int pendingUpdate = 0;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;

 private:
  DispatchUsage* usage = nullptr;
};
