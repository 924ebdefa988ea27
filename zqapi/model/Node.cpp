#include "lib/model/Node.h"

#include <algorithm>
#include <vector>

const RecordField<Node> Node::fields[] = {
    {SPEC_NodeIndex, "Index", &Node::index},
    {SPEC_NodeMinInstances, "MinInstances", &Node::minInstances},
    {SPEC_NodeMaxInstances, "MaxInstances", &Node::maxInstances},
    {SPEC_NodeHostIndex, "HostIndex", &Node::hostIndex},
    {SPEC_NodeRequirements, "Requirements", &Node::requirements},
    {SPEC_NodePreferences, "Preferences", &Node::preferences},
    {SPEC_None, nullptr, &Node::index},
};
ZQ_RECORD_FIELDS_BODY(Node)

int Node::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         routeChild(stream, SPEC_NodeTasks, &tasks) &&
         routeChild(stream, SPEC_NodeMachines, &machines) &&
         routeChild(stream, SPEC_NodeResourceReqs, &resourceReqs);
}

int Node::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_NodeTasks) return decodeInPlace(stream, tasks);
  if (spec == SPEC_NodeMachines) return decodeInPlace(stream, machines);
  if (spec == SPEC_NodeResourceReqs) return decodeInPlace(stream, resourceReqs);
  return Context::decode(spec, stream);
}

int Node::initiatorCount(int) {
  // A parallel node's master task runs beside its tasks on the first machine and takes no
  // initiator of its own: only a node with nothing but its master task (a serial step)
  // counts the master's instances.
  int tasksCount = 0, masterCount = 0;
  bool hasTasks = false;
  ContextList<Task>::cursor_t cursor = nullptr;
  for (Task* task = tasks.list.next(cursor); task; task = tasks.list.next(cursor)) {
    if (task->type == Task::MASTER) {
      masterCount += task->instanceCount;
    } else {
      hasTasks = true;
      tasksCount += task->instanceCount;
    }
  }
  return hasTasks ? tasksCount : masterCount;
}

string& Node::format(string& out, const string& prefix) {
  out += prefix;
  out += "Node ";
  out += string(index);
  out += ": instances(min ";
  out += string(minInstances);
  out += ", max ";
  out += string(maxInstances);
  out += "), initiators ";
  out += string(initiatorCount(0));
  out += "\n";
  if (requirements.length()) {
    out += prefix;
    out += "\tRequirements: ";
    out += requirements;
    out += "\n";
  }
  if (preferences.length()) {
    out += prefix;
    out += "\tPreferences: ";
    out += preferences;
    out += "\n";
  }
  return out;
}

int Node::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && tasks.routeFastPath(stream) &&
         machines.routeFastPath(stream);
}

NodeMachineUsage* Node::machineUsage(ZqMachine* machine) {
  if (machine == nullptr) return nullptr;
  MachineList::cursor_t cursor = nullptr;
  return machines.find(*machine, cursor) ? cursor->elem->attribute : nullptr;
}

NodeMachineUsage* Node::addMachine(ZqMachine* machine) {
  if (machine == nullptr) return nullptr;
  NodeMachineUsage* usage = machineUsage(machine);
  if (usage == nullptr) {
    machines.associations.insert_last(new MachineList::AttributedAssociation(machine));
    usage = machines.associations.last->elem->attribute;
  }
  ++usage->task_count;
  return usage;
}

int Node::removeMachine(ZqMachine* machine) {
  if (machine == nullptr) return 0;
  MachineList::cursor_t cursor = nullptr;
  if (!machines.find(*machine, cursor)) return 0;
  MachineList::AttributedAssociation* association = cursor->elem;
  machines.associations.delete_next(cursor);
  delete association;
  return 1;
}

void Node::compactMachines() {
  // Gathered first and unlinked after: unlinking moves the cursor.
  std::vector<MachineList::AttributedAssociation*> gone;
  MachineList::cursor_t cursor = nullptr;
  while (MachineList::AttributedAssociation* a = machines.associations.next(cursor)) {
    MachineList::cursor_t before = nullptr;
    MachineList::AttributedAssociation* first = nullptr;
    while (MachineList::AttributedAssociation* b = machines.associations.next(before)) {
      if (b == a) break;
      if (b->object == a->object && std::find(gone.begin(), gone.end(), b) == gone.end()) {
        first = b;
        break;
      }
    }
    if (first) {
      first->attribute->task_count += a->attribute->task_count;
      gone.push_back(a);
    } else if (a->attribute->task_count <= 0) {
      gone.push_back(a);
    }
  }
  for (MachineList::AttributedAssociation* g : gone) {
    MachineList::cursor_t at = nullptr;
    while (MachineList::AttributedAssociation* a = machines.associations.next(at))
      if (a == g) {
        machines.associations.delete_next(at);
        delete a;
        break;
      }
  }
}
