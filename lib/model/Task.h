#pragma once
// A task of a node: the program one group of processes runs (type 1 is the master task), with
// its instances.
#include <atomic>

#include "lib/model/TaskInstance.h"
#include "lib/model/TaskVars.h"
#include "lib/model/ZqResource.h"
#include "lib/object/ContextList.h"

// The program one task runs, as the task's own fields name it.
struct TaskProgram {
  string executable;
  string arguments;
  string environment;
  string initialDir;
};

class Task : public ModelRecord {
 public:
  enum Type { PARALLEL = 0, MASTER = 1 };
  Task();
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ZQ_Type sub_type() const override { return KIND_Task; }
  const char* type_name() const override { return "Task"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Task)

  Element* key() { return Element::allocate_int(index); }
  int matches(Element* k) {
    int i = 0;
    return k && k->type() == KIND_Integer && k->to_int(i) && i == index;
  }
  int enableRoute() { return 1; }

  // The program as the starter runs it (the task holds the record). Made when first asked
  // for or received with other than its defaults: a queued task has none.
  TaskVars& taskVars();
  // The record, or null when it was never made.
  TaskVars* findTaskVars() const { return vars_.load(std::memory_order_acquire); }

  // Appends an instance (the task takes a reference).
  void addInstance(TaskInstance* instance) {
    ContextList<TaskInstance>::cursor_t cursor = nullptr;
    instances.insert_last(instance, cursor);
  }
  // 1 when instance is one of this task's.
  int findInstance(const TaskInstance* instance) {
    ContextList<TaskInstance>::cursor_t cursor = nullptr;
    for (TaskInstance* i = instances.list.next(cursor); i; i = instances.list.next(cursor))
      if (i == instance) return 1;
    return 0;
  }
  // Calls fn for each instance until it answers 0; answers the last result (1 when none).
  template <class Fn>
  int traverseTaskInstances(Fn fn) {
    ContextList<TaskInstance>::cursor_t cursor = nullptr;
    for (TaskInstance* i = instances.list.next(cursor); i; i = instances.list.next(cursor))
      if (!fn(*i)) return 0;
    return 1;
  }

  // What each instance of the task asks of a consumable resource (per task).
  ZqResourceReq* addResourceReq(const char* name, uint64_t amount) {
    return resourceReqs.add(name, amount);
  }

  int index = 0;
  int type = PARALLEL;
  int instanceCount = 1;
  // A data-staging step's master task: where it stages, 1 on the application step's master
  // machine only, 2 on every machine of the application step (0: wherever it is placed).
  int dstgNode = 0;
  // The task's program as its own fields name it, made when first written or received with
  // other than its defaults: a queued task has none (its step's variables name the program).
  OnDemand<TaskProgram> program;
  ContextList<TaskInstance> instances;
  ResourceReqList resourceReqs;

 private:
  // Routes the task variables, the defaults for a task without them; on a decode a record
  // made for it that holds only defaults is dropped again.
  int routeTaskVars(ZqStream& stream, bool fastPath);
  std::atomic<TaskVars*> vars_{nullptr};
};
