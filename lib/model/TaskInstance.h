#pragma once
// One running copy of a task on a machine.
#include <vector>

#include "lib/model/RecordFields.h"

class TaskInstance : public ModelRecord {
 public:
  enum State { NOT_STARTED = 0, READY = 1, RUNNING = 2, COMPLETED = 3, REJECTED = 4, REMOVED = 5,
               VACATED = 6 };
  ZQ_Type sub_type() const override { return KIND_TaskInstance; }
  const char* type_name() const override { return "TaskInstance"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(TaskInstance)

  // List membership: instances are keyed by task id.
  Element* key() { return Element::allocate_int(taskId); }
  int matches(Element* k) {
    int id = 0;
    return k && k->type() == KIND_Integer && k->to_int(id) && id == taskId;
  }
  int enableRoute() { return 1; }
  // The log name of a state ("UNKNOWN" outside 0-6).
  static const char* stateName(int state);

  int taskId = -1;
  int state_code = NOT_STARTED;
  int groupFlag = 0;
  int pid = 0;
  string machineName;
  string cpuUsage;  // the processors it is bound to, as text
  // The CPU numbers of cpuUsage in its order, ranges a-b spelled out; the CPUs(...) part
  // when the text has one. Empty when it names none or is no CPU list.
  std::vector<int> getProcIds() const;
};
