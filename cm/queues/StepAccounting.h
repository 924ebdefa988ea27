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
// exclusive use, the class's initiators in use on its run class, which is what the machine's
// execute-node daemon counts as its starters in use). The step's consumable resource requests
// are charged in every state that holds machines (a preempted step too): to each machine's
// consumable resources for the instances there, and to the cluster's floating resources for a
// request no machine resource answers; the give-back returns them. What the hold-and-defer
// assignment took of a machine (assign: the step there, one class initiator, the consumable
// resources of one instance) stays the assignment's: the charge does not take it again, and
// it goes back with the machines (release_assignment).
// So are the processors of each machine's usage record, to its CPU, multi-chip-module and core
// managers, once the machine's execute-node daemon has reported; before that the step waits
// on the machine's unaccounted-recovery list and its processors are not charged. The
// user-space adapter windows of the usage records are marked in use on their adapters, except
// for a preempted step, whose windows its preemption gave back (unless the cluster's
// PREEMPTION_SUPPORT keeps them: keep_adapter_windows).
// Callers hold "Update Queues"; each machine is locked while it is charged or given back.
#include <cstdint>
#include <map>
#include <vector>

#include "lib/model/PCoreReq.h"
#include "lib/model/ZqCluster.h"
#include "lib/util/String.h"

class AuxClassRec;
class CpuUsage;
class ClassRec;
class GroupRec;
class Node;
class UserRec;
class ZqMachine;
class cmMachine;
class cmStep;

class StepAccounting {
 public:
  // The cluster whose floating resources steps use (the daemon's; by default one of its own,
  // without any).
  void setCluster(ZqCluster* cluster) { cluster_ = cluster ? cluster : &own_cluster_; }

  void increment_count(cmStep* step);
  void decrement_count(cmStep* step);
  // The give-back of a preemption, which leaves the step its machines (its first machine
  // stays, and it is marked released by preemption): the whole charge, but under
  // keep_adapter_windows the step's user-space windows stay in use until its next charge or
  // give-back.
  void preempt_release(cmStep* step);
  // 1 when the step holds a charge.
  int charged(cmStep* step) const { return charges_.count(step) ? 1 : 0; }
  // The charge in force was taken while the step held its machines: a preempted step's
  // charge leaves out its tasks and slots, which its resumption takes again.
  bool chargedOnMachines(cmStep* step) const {
    auto found = charges_.find(step);
    return found != charges_.end() && found->second.holding;
  }

  // Whether the step holds the window of the machine's adapter (a stanza name): under its
  // charge in force, or kept for it through its preemption.
  bool holdsWindow(cmStep* step, cmMachine* m, const string& adapter, int window) const;

  // What the hold-and-defer assignment of a step to a machine takes there until the step
  // gives its machines back: the step on the machine, one initiator of its class, and the
  // consumable resources of one instance of the node, the machine's and the floating ones.
  // The charge of the step (increment_count) leaves these to the assignment, and
  // release_assignment gives back every assignment of the step. Machine lock held for assign.
  void assign(cmStep* step, cmMachine* m, Node* node);
  void release_assignment(cmStep* step);
  static bool assignmentHolds(cmStep* step, cmMachine* m);

  // A step of the data-staging kind: either data-staging flag of its variables. The one test
  // both the charge and the preempted-initiator counts use.
  static bool isDataStaging(cmStep* step);
  // The initiators a node needs on one machine.
  static int initiatorsOn(cmStep* step, ZqMachine* machine);
  // The wall-clock ends from the dispatch time and limits, in 64 bits, held at the largest
  // value instead of wrapping; soft limit passed when now is at or past the soft end.
  static void rebuildEndTimes(cmStep* step, int64_t now);


 private:
  struct Charge;
  // A user-space adapter window marked in use: machine, adapter stanza name, window.
  struct Window {
    cmMachine* machine;
    string adapter;
    int window;
  };
  void chargeProcessors(cmStep* step, cmMachine* m, Charge& c);
  void releaseProcessors(cmStep* step, const Charge& c);
  void chargeWindows(cmStep* step, cmMachine* m, Charge& c);
  void releaseWindows(const std::vector<Window>& windows);
  void releaseKeptWindows(cmStep* step);
  struct OnMachine {
    cmMachine* machine;
    int initiators;
    bool dstg;
    bool exclusive;
    // The charge raised the machine's running steps and the class's initiators in use there
    // (a step the hold-and-defer assignment placed there holds them already, until its
    // machines are given back).
    bool running = false;
    bool runclass = false;
  };
  struct Charge {
    std::vector<OnMachine> machines;
    // Taken in a state that holds machines (the per-machine amounts above count).
    bool holding = false;
    // The step's job queue daemon machine, whose count of running steps of its jobs was raised.
    cmMachine* schedd = nullptr;
    ClassRec* class_rec = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    AuxClassRec* uclass = nullptr;
    int total_tasks = 0;
    std::vector<cmMachine*> consumed_on;  // machines whose resources the step uses
    // Processors charged to a machine's CPU, module and core managers (a copy of the usage, one
    // reference held), and the machines that could not be charged yet.
    std::vector<std::pair<cmMachine*, CpuUsage*>> cpus;
    std::vector<cmMachine*> unaccounted_on;
    // The step's core request at charge time: the cores it holds whole are given back by it.
    PCoreReq cores;
    // User-space adapter windows marked in use.
    std::vector<Window> windows;
  };
  std::map<cmStep*, Charge> charges_;
  // The windows preempted steps keep, given back with the step's next charge or give-back.
  std::map<cmStep*, std::vector<Window>> kept_windows_;
  ZqCluster own_cluster_;
  ZqCluster* cluster_ = &own_cluster_;
};
