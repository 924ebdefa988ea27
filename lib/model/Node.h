#pragma once
// A node of a step: how many machines of one kind the step asks for (minimum and maximum
// instances), what they must and should offer, and the tasks to run on each.
#include "lib/model/Task.h"

class Node : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_Node; }
  const char* type_name() const override { return "Node"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Node)

  Element* key() { return Element::allocate_int(index); }
  int matches(Element* k) {
    int i = 0;
    return k && k->type() == KIND_Integer && k->to_int(i) && i == index;
  }
  int enableRoute() { return 1; }

  void addTask(Task* task) {
    ContextList<Task>::cursor_t cursor = nullptr;
    tasks.insert_last(task, cursor);
  }
  // The number of initiators (task instances) the node needs on each machine; with 0, the
  // tasks' instance counts summed.
  int initiatorCount(int);

  int index = 0;
  int minInstances = 1;
  int maxInstances = 1;
  int hostIndex = -1;
  string requirements;
  string preferences;
  ContextList<Task> tasks;
};
