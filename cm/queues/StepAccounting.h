#pragma once
// The charge of a step to what it occupies while it holds machines, and its give-back.
//
// increment_count charges the step's tasks, its running step and its exclusive use to each of
// its machines, its initiators to the class's initiators on each machine, and its tasks to
// the total-task amounts of its user, group, class and user-within-class; it also rebuilds the
// step's wall-clock ends from its dispatch time. decrement_count gives back exactly what the
// charge in force took, to the records it was taken from, whatever changed on the step since
// (its class, its data-staging flags, the scheduler), so a charge and its give-back always
// cancel out. A second give-back finds no charge and does nothing.
//
// The per-machine amounts are the machine record's (steps, tasks, data-staging tasks,
// exclusive use, the class's initiators in use on its run class). Callers hold "Update
// Queues"; each machine is locked while it is charged or given back.
#include <cstdint>
#include <map>
#include <vector>

class AuxClassRec;
class ClassRec;
class GroupRec;
class UserRec;
class ZqMachine;
class cmMachine;
class cmStep;

class StepAccounting {
 public:
  void increment_count(cmStep* step);
  void decrement_count(cmStep* step);
  // 1 when the step holds a charge.
  int charged(cmStep* step) const { return charges_.count(step) ? 1 : 0; }

  // A step of the data-staging kind: either data-staging flag of its variables. The one test
  // both the charge and the preempted-initiator counts use.
  static bool isDataStaging(cmStep* step);
  // The initiators a node needs on one machine.
  static int initiatorsOn(cmStep* step, ZqMachine* machine);
  // The wall-clock ends from the dispatch time and limits, in 64 bits, held at the largest
  // value instead of wrapping; soft limit passed when now is at or past the soft end.
  static void rebuildEndTimes(cmStep* step, int64_t now);


 private:
  struct OnMachine {
    cmMachine* machine;
    int initiators;
    bool dstg;
    bool exclusive;
  };
  struct Charge {
    std::vector<OnMachine> machines;
    ClassRec* class_rec = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    AuxClassRec* uclass = nullptr;
    int total_tasks = 0;
  };
  std::map<cmStep*, Charge> charges_;
};
