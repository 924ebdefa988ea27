#pragma once
// A node of a step: how many machines of one kind the step asks for (minimum and maximum
// instances), what they must and should offer, and the tasks to run on each.
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/AttributedList.h"

class Step;

class Node : public ModelRecord {
 public:
  typedef AttributedList<ZqMachine, NodeMachineUsage> MachineList;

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
  // One more instance of the node on the machine: the usage record of the machine's
  // association (made with a count of 0 when the machine is new to the node), its task count
  // raised by one.
  NodeMachineUsage* addMachine(ZqMachine* machine);
  // Drops the machine's association with its usage record; 1 when the node had the machine.
  int removeMachine(ZqMachine* machine);
  // The usage record of the machine on this node, null when the node does not use it.
  NodeMachineUsage* machineUsage(ZqMachine* machine);
  // One association per machine, in first-seen order: a machine listed again (a merged
  // decode) adds its tasks to the first, and machines left with no task leave the list.
  void compactMachines();

  // The number of initiators the node needs on each machine: the tasks each instance runs,
  // the instance counts of its tasks other than the master task summed; a node of its master
  // task alone (a serial step) needs the master's instances.
  int initiatorCount(int);
  // Appends the node's text, each line after prefix: its index, instances and initiators,
  // then its requirements and preferences when it has them.
  string& format(string& out, const string& prefix);

  int index = 0;
  int minInstances = 1;
  int maxInstances = 1;
  int hostIndex = -1;
  string requirements;
  string preferences;
  ContextList<Task> tasks;
  MachineList machines;
  // What each machine of the node must offer of consumable resources (per node).
  ResourceReqList resourceReqs;
  Step* step = nullptr;  // the step that holds the node, not counted
};
