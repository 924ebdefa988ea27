#pragma once
// A machine's share of the resource verbs: how the requirement a step puts on a machine is
// taken from and given back to the machine's step, task, data-staging, exclusive-use, job
// queue daemon and reservation counts, its run classes and the scheduler's count of idle
// machines (those whose initiators are all free).
//
// The machine record hands its counts over as a MachineCounts; callers hold the machine's
// lock or run on the negotiator thread during the dispatching cycle.
#include <functional>
#include <vector>

#include "lib/model/ResourceAmount.h"

class RunClassRec;
class cmStep;

// The role in which a machine is charged.
enum _cm_machine_type {
  CM_MACHINE_TASKS = 0,        // the machine runs the step's tasks
  CM_MACHINE_SCHEDD = 1,       // the machine's job queue daemon started the step
  CM_MACHINE_RESERVATION = 2,  // the machine is held by an advance reservation
};

// A run class's own share of a verb, given the machine's free initiators of the class's kind
// (data-staging or not) before and after the machine's counts moved: for the real verb entry
// 0 is the real state and entry i+1 space i; for the virtual verbs entry k is window space
// Vi+k.
enum class RunClassVerb { DecreaseReal, DecreaseVirtual, IncreaseVirtual, IncreaseReal };
using RunClassShare = std::function<void(RunClassRec&, RunClassVerb, const std::vector<int>& before,
                                         const std::vector<int>& after)>;

struct MachineCounts {
  ResourceAmount<int>& steps_running;
  ResourceAmount<int>& tasks_running;
  ResourceAmount<int>& dstg_tasks_run;
  ResourceAmount<int>& exclusive_use;
  ResourceAmount<int>& steps_scheduled;
  ResourceAmount<int>& reservation_count;
  int max_starters;
  int dstg_max_starters;
  std::vector<RunClassRec*> runclasses;  // in the run-class tree's order
  ResourceAmount<int>* idle_machines = nullptr;  // the scheduler's count, when there is one
  RunClassShare runclassShare;                   // empty: run classes have no share
};

// The run class's own share: its class's steps apply the verb; with the smaller of the
// machine's and the run class's free initiators in each state, before and after, the class's
// available initiators move by the change of that minimum and its available machines by 1
// where the minimum leaves or reaches 0.
void shareRunclassCounts(RunClassRec& rc, RunClassVerb verb, const std::vector<int>& before,
                         const std::vector<int>& after);

// Lowers the requirements a step put on the machine. Role 0: one step, its tasks and
// data-staging tasks, an exclusive use (never below 0), and when step and other are of the
// same class, the class's run class on the machine (by the data-staging tasks when both the
// run class's class and the step's class stage data). Role 1: one step scheduled. Role 2:
// one reservation, never below 0.
void decreaseRequirementsOnResources(MachineCounts& m, int role, cmStep* step, int tasks,
                                     int exclusive, cmStep* other, int dstgTasks,
                                     RunClassRec* runclass);
// The requirement taken in the real state and every space (role 0 also lowers the idle count
// where the machine stops being idle), or in the window's spaces, or given back there. The
// real give-back is the mirror of the real take (the idle count rises where the machine
// becomes idle again).
void decreaseRealResourcesByRequirements(MachineCounts& m, int role);
void increaseRealResourcesByRequirements(MachineCounts& m, int role);
void decreaseVirtualResourcesByRequirements(MachineCounts& m, int role);
void increaseVirtualResourcesByRequirements(MachineCounts& m, int role);
