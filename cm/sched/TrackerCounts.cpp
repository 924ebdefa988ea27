// The preemption resource tracker's counting: a step's requirements laid by preempt method,
// and their application to the real counts and to the window of virtual spaces.
#include <algorithm>
#include <climits>
#include <set>

#include "cm/grallix/cmGxStart.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StepResources.h"
#include "cm/sched/TrackerWalks.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

using T = PreemptResourcesTracker;
using Method = PreemptResourcesTracker::_backfill_preempt_method;

namespace {

using tracker::adapterPreemption;
using tracker::eachAssociation;
using tracker::stepsOf;

// False without a cluster, so the code then counts by machines.
bool scaleAcrossMain() {
  ZqCluster* c = Scheduler::cluster;
  return c != nullptr && c->isScaleAcrossMain();
}

// Tasks of the step on one machine association: the usage's count times the node's
// initiators, held at INT_MAX.
int tasksOn(Node* n, NodeMachineUsage* u) {
  // An association without a usage contributes no tasks.
  if (u == nullptr) return 0;
  // Multiplied in 64 bits, since the product of two ints can pass INT_MAX: 70000 times 40000 is
  // 2800000000 and is held at 2147483647.
  const int64_t t = int64_t(u->task_count) * int64_t(n->initiatorCount(0));
  return t < 0 ? 0 : t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

// Holds the sum at INT_MAX as well, so that many large associations cannot wrap the total to a
// negative number. There is no lower bound; the values that come from tasksOn are not negative.
int addTasks(int a, int b) {
  const int64_t s = int64_t(a) + int64_t(b);
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

// The step's task total: over its machines, or on the scale-across main cluster (where the
// step holds no machine of this cluster) the tasks its nodes ask for.
int totalTasks(cmStep* step) {
  int total = 0;
  // No machine usage exists to count on the main cluster, so the request stands in for it: a node
  // with 3 minInstances and 4 initiators adds 12 tasks.
  if (scaleAcrossMain()) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link))
      total = addTasks(total, static_cast<int>(std::min<int64_t>(
                                  INT_MAX, int64_t(n->minInstances) * int64_t(n->initiatorCount(0)))));
    return total;
  }
  eachAssociation(step, [&](Node* n, cmMachine*, NodeMachineUsage* u) { total = addTasks(total, tasksOn(n, u)); });
  return total;
}

// The class and the step are asked separately, because layStep treats a step that merely runs in a
// data staging class differently from one that stages data itself.
bool dataStagingClass(cmStep* step) { return step->class_rec && step->class_rec->is_data_stage; }
bool dataStagingStep(cmStep* step) {
  return (step->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}
bool exclusive(cmStep* step) { return step->machineSharing == 3 || step->machineSharing == 4; }

// What one method counts.
struct Counting {
  // The three switches by method: TERMINATE sets all of them, SUSPEND sets steps alone,
  // ASSIGN_STEP sets full alone, and any other method sets none.
  bool steps;      // one step on the user's, group's and class's running steps and the schedd's
  bool full;       // every consumable resource, not only those given back on preemption
  bool terminate;  // adapters whatever the cluster's adapter preemption
  explicit Counting(Method m)
      : steps(m == SUSPEND || m == TERMINATE), full(m == TERMINATE || m == ASSIGN_STEP), terminate(m == TERMINATE) {}
};

// A usage that holds a user-space window.
bool holdsWindow(const ZqAdapterUsage* a) { return a->window >= 0; }

// Calls fn once for each usage whose adapter name the machine knows and skips the others. Two
// usages on one adapter give two calls, so callers that must touch an adapter once filter with
// Seen.
template <class Fn>
void eachAdapterUsage(cmMachine* m, NodeMachineUsage* u, Fn fn) {
  if (u == nullptr) return;
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  for (ZqAdapterUsage* a = u->adapterUsages.list.next(c); a; a = u->adapterUsages.list.next(c))
    if (ZqAdapter* adapter = m->get_adapter(a->adapterName.data())) fn(adapter, a);
}

template <class Fn>
void eachResource(ContextList<ZqResource>& list, Fn fn) {
  ContextList<ZqResource>::cursor_t c = nullptr;
  for (ZqResource* r = list.list.next(c); r; r = list.list.next(c)) fn(r);
}

ContextList<ZqResource>* floating() {
  ZqCluster* c = Scheduler::cluster;
  return c ? &c->resources : nullptr;
}

// The consumable requests of a node on a machine: the node's own once, each task's t times.
void layResources(cmStep* step, Node* n, cmMachine* m, int t, bool full, bool increase) {
  // Two walkers with different factors. With t at 4 the node's own requests are laid once on the
  // machine, and the requests of each task four times. Only the tasks' walker also looks at the
  // cluster's resources, and without a cluster it too stays with the machine.
  ZqCluster* cluster = Scheduler::cluster;
  StepResources own(full, StepResources::MACHINE_ONLY, m, cluster, 1, increase);
  own.walk(n->resourceReqs);
  StepResources each(full, cluster ? StepResources::MACHINE_THEN_CLUSTER : StepResources::MACHINE_ONLY, m,
                     cluster, t, increase);
  ContextList<Task>::cursor_t tc = nullptr;
  for (Task* task = n->tasks.list.next(tc); task; task = n->tasks.list.next(tc)) each.walk(task->resourceReqs);
  (void)step;
}

// fn on the machine's multi-chip-module, core and CPU managers, in that order (those it has).
template <class Fn>
void eachProcessorManager(cmMachineAffinity& aff, Fn fn) {
  // A machine may lack some or all of these managers, so each is tested. The callers pass generic
  // lambdas because the managers are of different types.
  if (aff.mcmManager()) fn(*aff.mcmManager());
  if (aff.pcoreManager()) fn(*aff.pcoreManager());
  if (aff.cpuManager()) fn(*aff.cpuManager());
}

// Each record once per call.
struct Seen {
  std::set<const void*> done;
  // True the first time a pointer is offered and false afterwards; null is never first, so callers
  // may offer an absent record.
  bool first(const void* p) { return p != nullptr && done.insert(p).second; }
};

void applyVirtual(ResourceAmount<int>& a, bool giving) {
  giving ? a.increaseVirtualResourcesByRequirements() : a.decreaseVirtualResourcesByRequirements();
}

// The window's apply of the laid requirements (giving: back; else taken).
void virtualApply(cmStep* step, int count, bool coscheduled, bool giving, Method method) {
  static const char* const enter[] = {"decreaseVirtualResourcesByRequirements: Entered\n",
                                      "increaseVirtualResourcesByRequirements: Entered\n"};
  static const char* const leave[] = {"decreaseVirtualResourcesByRequirements: Exiting\n",
                                      "increaseVirtualResourcesByRequirements: Exiting\n"};
  dprintfx(D_SCHED_CALLS, "%s", enter[giving]);
  // Decides whether adapter windows take part in this apply. A termination includes them even when
  // the cluster's adapter preemption is off.
  const bool adapters = adapterPreemption() || method == TERMINATE;
  const bool main = scaleAcrossMain();
  // Declared outside the step loop so that records shared between coscheduled steps are applied
  // once. Two steps of one user lay 1 + 1 = 2 on that user's running steps; a single apply moves
  // the 2, while one per step would move 4.
  Seen machines, adapterKeys, owners, uclasses, classes, schedds;
  for (cmStep* s : stepsOf(step, coscheduled)) {
    if (!main) {
      eachAssociation(s, [&](Node*, cmMachine* m, NodeMachineUsage* u) {
        if (machines.first(m)) {
          giving ? m->increaseVirtualResourcesByRequirements(CM_MACHINE_TASKS)
                 : m->decreaseVirtualResourcesByRequirements(CM_MACHINE_TASKS);
          // Moves once per machine and not once per step. The callers pass a count of 1 only when
          // the window starts at space 0, and otherwise 0, which leaves the number alone.
          m->virtually_preempted_steps += giving ? count : -count;
          eachResource(m->resources, [&](ZqResource* r) {
            giving ? r->amount.increaseVirtualResourcesByRequirements() : r->amount.decreaseVirtualResourcesByRequirements();
          });
          eachProcessorManager(m->affinity, [giving](auto& mgr) {
            giving ? mgr.increaseVirtualResourcesByRequirements() : mgr.decreaseVirtualResourcesByRequirements();
          });
        }
        if (!adapters) return;
        eachAdapterUsage(m, u, [&](ZqAdapter* adapter, ZqAdapterUsage*) {
          // The adapter's requirement already sums the windows of all usages laid on it, so one
          // apply covers them.
          if (adapterKeys.first(adapter)) applyVirtual(adapter->windowUse, giving);
        });
      });
    }
    if (s->user_rec && owners.first(s->user_rec)) {
      applyVirtual(s->user_rec->steps_running, giving);
      applyVirtual(s->user_rec->cur_total_tasks, giving);
    }
    if (s->group_rec && owners.first(s->group_rec)) {
      applyVirtual(s->group_rec->steps_running, giving);
      applyVirtual(s->group_rec->cur_total_tasks, giving);
    }
    if (s->user_class_rec && uclasses.first(s->user_class_rec)) {
      applyVirtual(s->user_class_rec->steps_running, giving);
      applyVirtual(s->user_class_rec->cur_total_tasks, giving);
    }
    if (s->class_rec && classes.first(s->class_rec)) {
      applyVirtual(s->class_rec->steps_running, giving);
      applyVirtual(s->class_rec->cur_total_tasks, giving);
      // The class's free initiators are moved only on the scale-across main cluster, matching
      // layOwners, which lays them only there.
      if (main) applyVirtual(s->class_rec->num_init_avail, giving);
    }
    if (s->schedd_machine && schedds.first(s->schedd_machine))
      giving ? s->schedd_machine->increaseVirtualResourcesByRequirements(CM_MACHINE_SCHEDD)
             : s->schedd_machine->decreaseVirtualResourcesByRequirements(CM_MACHINE_SCHEDD);
    if (s->top_dog) applyVirtual(s->top_dog->use_count, giving);
  }
  // Floating resources belong to the cluster and not to a step, so they are applied once after the
  // loop; by then their requirement holds the share of every step that was laid.
  if (ContextList<ZqResource>* f = floating())
    eachResource(*f, [&](ZqResource* r) {
      giving ? r->amount.increaseVirtualResourcesByRequirements() : r->amount.decreaseVirtualResourcesByRequirements();
    });
  dprintfx(D_SCHED_CALLS, "%s", leave[giving]);
}

// The format has to take two integers, the window's first and last space, and then two strings,
// the step's id and the method.
void traceStep(const char* fmt, cmStep* step, Method method) {
  const VirtualSpaceTable* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, fmt, vs->current, vs->last, step->id().data(), T::toString(method));
}

// Clears and lays the step, or every coscheduled step of its job (all cleared before any is
// laid, so a record two of them share keeps both).
void clearAndLay(cmStep* step, Method method, bool coscheduled) {
  const std::vector<cmStep*> steps = stepsOf(step, coscheduled);
  for (cmStep* s : steps) T::initializeRequirementsOnResources(s, method);
  for (cmStep* s : steps) T::increaseRequirementsOnResourcesBy(s, method);
}

// The step's records: steps on the user's, group's and class's running steps, uclassSteps on
// its in-class record's, tasks on every task total (and on the class's free initiators on the
// scale-across main cluster). Negative values take away.
void layOwners(cmStep* step, int steps, int uclassSteps, int tasks, bool main) {
  // The sign chooses the direction: 5 raises the requirement by 5, and -5 lowers it by 5. This
  // lets layStep use one function for adding and taking away.
  auto lay = [](ResourceAmount<int>& a, int v) { v >= 0 ? a.increaseRequirement(v) : a.decreaseRequirement(-v); };
  if (UserRec* u = step->user_rec) {
    lay(u->steps_running, steps);
    lay(u->cur_total_tasks, tasks);
  }
  if (GroupRec* g = step->group_rec) {
    lay(g->steps_running, steps);
    lay(g->cur_total_tasks, tasks);
  }
  if (AuxClassRec* a = step->user_class_rec) {
    lay(a->steps_running, uclassSteps);
    lay(a->cur_total_tasks, tasks);
  }
  if (ClassRec* c = step->class_rec) {
    lay(c->steps_running, steps);
    lay(c->cur_total_tasks, tasks);
    if (main) lay(c->num_init_avail, tasks);
  }
}

// Lays the step's needs counted by the method (adding), or takes them away. Taking away
// lowers every running-step count by one whatever the method, takes the adapters for
// ASSIGN_STEP too, and leaves the top dog's use count.
void layStep(cmStep* step, Method method, bool adding) {
  // Changes requirements only; no real or virtual count moves until one of the apply functions
  // runs. Adding and taking away walk the same associations, so one step's share can be subtracted
  // from what others have laid.
  const Counting by(method);
  const bool main = scaleAcrossMain();
  const int total = totalTasks(step);
  if (main) {
    // Only the cluster's resources count: the step holds no machine here.
    UiLink<Node>* link = nullptr;
    Node* n = step->getFirstNode(link);
    if (n && total > 0 && Scheduler::cluster) {
      StepResources each(by.full, StepResources::CLUSTER_ONLY, nullptr, Scheduler::cluster, total, adding);
      ContextList<Task>::cursor_t tc = nullptr;
      for (Task* task = n->tasks.list.next(tc); task; task = n->tasks.list.next(tc)) each.walk(task->resourceReqs);
    }
  } else {
    // For a step of 8 tasks in a data staging class, the machine's dstg_tasks_run gets the 8 and
    // tasks_running gets none. The run class gets the 8 only if the step itself stages data in or
    // out, and otherwise 0.
    const bool dstgClass = dataStagingClass(step), dstgStep = dataStagingStep(step), excl = exclusive(step);
    const bool adapters = adapterPreemption() || by.terminate || (!adding && method == ASSIGN_STEP);
    const auto lay = [adding](ResourceAmount<int>& a, int v) {
      adding ? a.increaseRequirement(v) : a.decreaseRequirement(v);
    };
    eachAssociation(step, [&](Node* n, cmMachine* m, NodeMachineUsage* u) {
      const int t = tasksOn(n, u);
      if (adding) {
        m->steps_running.increaseRequirement(1);
        (dstgClass ? m->dstg_tasks_run : m->tasks_running).increaseRequirement(t);
        // Several exclusive steps on one machine count one.
        if (excl && m->exclusive_use.getAmountRequirement() < 1) m->exclusive_use.increaseRequirement(1);
      } else {
        // The machine's own decrease takes the step, its tasks and its exclusive use.
        m->decreaseRequirementsOnResources(CM_MACHINE_TASKS, step, dstgClass ? 0 : t, excl, nullptr,
                                           dstgClass ? t : 0);
      }
      // The run class loses exactly what the increase gave it.
      if (step->class_rec) lay(m->get_runclass(step->class_rec)->steps, dstgClass && !dstgStep ? 0 : t);
      if (adapters)
        eachAdapterUsage(m, u, [&](ZqAdapter* adapter, ZqAdapterUsage* a) {
          // Counts one window per usage. A usage with a negative window number holds none and adds
          // nothing.
          if (holdsWindow(a)) lay(adapter->windowUse, 1);
        });
      // The processor managers work from the CPUs recorded in the usage, so an association without
      // a cpu_usage leaves them untouched.
      if (u && u->cpu_usage) {
        cmMachineAffinity& aff = m->affinity;
        // The core manager also needs the step's core request; the other two managers need only
        // the usage.
        const PCoreReq cores = step->coreRequest();
        if (aff.mcmManager())
          adding ? aff.mcmManager()->increaseRequirementsOnResources(u->cpu_usage)
                 : aff.mcmManager()->decreaseRequirementsOnResources(u->cpu_usage);
        if (aff.pcoreManager())
          adding ? aff.pcoreManager()->increaseRequirementsOnResources(u->cpu_usage, cores)
                 : aff.pcoreManager()->decreaseRequirementsOnResources(u->cpu_usage, cores);
        if (aff.cpuManager())
          adding ? aff.cpuManager()->increaseRequirementsOnResources(u->cpu_usage)
                 : aff.cpuManager()->decreaseRequirementsOnResources(u->cpu_usage);
      }
      layResources(step, n, m, t, by.full, adding);
    });
  }
  if (adding) {
    // The in-class record gets its running step whatever the method, while the user, group and
    // class get theirs only for SUSPEND and TERMINATE. An ASSIGN_STEP thus lays 0 on those three
    // and 1 on the in-class record, with the task total on all four.
    layOwners(step, by.steps ? 1 : 0, 1, total, main);
    if (by.steps && step->schedd_machine) step->schedd_machine->steps_scheduled.increaseRequirement(1);
    if (step->top_dog) step->top_dog->use_count.increaseRequirement(1);
  } else {
    layOwners(step, -1, -1, -total, main);
    if (step->schedd_machine)
      step->schedd_machine->decreaseRequirementsOnResources(CM_MACHINE_SCHEDD, step, 0, 0, nullptr, 0);
  }
}

// A window that holds no space: nothing to apply.
bool emptyWindow() { return virtual_spaces()->last < virtual_spaces()->current; }

// The real take (taking) or its give-back of the laid requirements.
void realApply(cmStep* step, Method method, bool taking) {
  dprintfx(D_SCHED_CALLS, taking ? "decreaseRealResourcesByRequirements: Entered\n"
                                 : "increaseRealResourcesByRequirements: Entered\n");
  const bool main = scaleAcrossMain();
  const char* id = step->id().data();
  Seen machines, adapterKeys;
  // A take decides this from the method and the step's present mark. A give-back reads what the
  // take noted in real_take_adapters, because the mark has changed by then and the decision could
  // not be repeated.
  const bool adapterTake = taking ? (method != SUSPEND || !step->resources_taken) : step->real_take_adapters != 0;
  eachAssociation(step, [&](Node*, cmMachine* m, NodeMachineUsage* u) {
    if (taking && method == ASSIGN_STEP) m->setFlag(cmMachine::STEP_ASSIGNED);
    // On the main cluster only the flag above is set for a machine; the owners, the class's free
    // initiators and the floating resources are handled after the walk.
    if (main) return;
    // The machine's requirement holds every association of the step with it: applied once.
    const bool firstTime = machines.first(m);
    if (firstTime)
      taking ? m->decreaseRealResourcesByRequirements(CM_MACHINE_TASKS)
             : m->increaseRealResourcesByRequirements(CM_MACHINE_TASKS);
    // Runs for repeated associations with a machine too, because each brings its own usages with
    // their own window numbers. The once-per-machine test for the rest therefore comes after this
    // walk and not before it.
    eachAdapterUsage(m, u, [&](ZqAdapter* adapter, ZqAdapterUsage* a) {
      // A suspension taken again with the resources still marked taken leaves the adapters;
      // the give-back returns what its take took.
      if (!adapterTake) return;
      // The window's number is marked (or freed) with every usage that holds it; the count
      // moves once by the adapter's whole requirement.
      if (holdsWindow(a)) {
        // Several usages may name the same window, so it is looked up before it is inserted.
        if (taking && !adapter->windowsInUse.find(a->window)) adapter->windowsInUse.insert(a->window);
        if (!taking) adapter->releaseWindow(a->window);
      }
      if (!adapterKeys.first(adapter)) return;
      taking ? adapter->windowUse.decreaseRealResourcesByRequirements()
             : adapter->windowUse.increaseRealResourcesByRequirements();
      // Keeps the adapter's plain window count equal to the real amount just changed.
      adapter->used_windows = adapter->windowUse.getReal();
    });
    // The machine's resources and processors carry the sum of all associations, so they are
    // applied with the first one only.
    if (!firstTime) return;
    eachResource(m->resources, [&](ZqResource* r) {
      // A resource the step does not need is left alone, so no usage with an amount of zero is
      // entered under the step's id.
      const uint64_t need = r->amount.getBoundedAmountRequirement();
      if (need == 0) return;
      if (!taking) {
        r->deleteUsage(id);
      } else if (!r->consume(need, id)) {
        // A refused amount is logged and the take goes on with the next resource; the step is
        // still marked as counted at the end.
        dprintfx(D_ALWAYS, "CONS: resource %s of machine %s has not %llu left for step %s.\n", r->name.data(),
                 m->name().data(), static_cast<unsigned long long>(need), id);
      }
    });
    if (taking && !m->hasFlag(cmMachine::STARTD_UPDATED)) {
      // The daemon's first report says what its processors run; they are charged then.
      dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", id);
      // The list holds its own reference to the step, which is released when a give-back takes the
      // step off the list.
      step->get_ref("unaccounted_recovery_steps_list");
      m->unaccounted_recovery_steps.push_back(step);
      return;
    }
    if (!taking) {
      auto& list = m->unaccounted_recovery_steps;
      // A step still on this list has not had its processors charged by this function. It is only
      // taken off the list, and the return skips the processor managers, which would otherwise get
      // back what they had not given.
      auto at = std::find(list.begin(), list.end(), step);
      if (at != list.end()) {
        dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", id);
        list.erase(at);
        step->rel_ref("unaccounted_recovery_steps_list");
        return;
      }
    }
    eachProcessorManager(m->affinity, [taking](auto& mgr) {
      taking ? mgr.decreaseRealResourcesByRequirements() : mgr.increaseRealResourcesByRequirements();
    });
  });
  auto apply = [taking](ResourceAmount<int>& a) {
    taking ? a.decreaseRealResourcesByRequirements() : a.increaseRealResourcesByRequirements();
  };
  if (UserRec* u = step->user_rec) {
    apply(u->steps_running);
    apply(u->cur_total_tasks);
  }
  if (GroupRec* g = step->group_rec) {
    apply(g->steps_running);
    apply(g->cur_total_tasks);
  }
  if (AuxClassRec* a = step->user_class_rec) {
    apply(a->steps_running);
    apply(a->cur_total_tasks);
  }
  if (ClassRec* c = step->class_rec) {
    apply(c->steps_running);
    apply(c->cur_total_tasks);
    if (main) apply(c->num_init_avail);
  }
  // The two assign methods leave the schedd's real counts alone, in the take and in the give-back
  // alike.
  if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP && step->schedd_machine)
    taking ? step->schedd_machine->decreaseRealResourcesByRequirements(CM_MACHINE_SCHEDD)
           : step->schedd_machine->increaseRealResourcesByRequirements(CM_MACHINE_SCHEDD);
  if (ContextList<ZqResource>* f = floating())
    eachResource(*f, [&](ZqResource* r) {
      const uint64_t need = r->amount.getBoundedAmountRequirement();
      if (need == 0) return;
      if (!taking)
        r->deleteUsage(id);
      else if (!r->consume(need, id))
        dprintfx(D_ALWAYS, "CONS: floating resource %s has not %llu left for step %s.\n", r->name.data(),
                 static_cast<unsigned long long>(need), id);
    });
  // These marks are the memory of the take. increaseRealResourcesBy needs the flag and the method
  // to lay the same requirements again, and the adapter mark tells the give-back whether windows
  // were taken.
  if (taking) {
    step->resources_taken = 1;
    step->step_flags |= cmStep::REAL_COUNTED;
    step->real_take_method = method;
    step->real_take_adapters = adapterTake ? 1 : 0;
  } else {
    step->resources_taken = 0;
    step->step_flags &= ~cmStep::REAL_COUNTED;
    // A negative method means that no real take is outstanding, which together with the cleared
    // flag makes a second give-back do nothing.
    step->real_take_method = -1;
    step->real_take_adapters = 0;
  }
  dprintfx(D_SCHED_CALLS, taking ? "decreaseRealResourcesByRequirements: Exiting\n"
                                 : "increaseRealResourcesByRequirements: Exiting\n");
}

// The starting step's extra claim in the window.
void extraApply(StartingCMStepContainer* c, Method method, bool giving) {
  // Works out what the starting step needs beyond what the steps it waits for will free, and
  // applies that difference to the window.
  cmStep* step = c->step;
  const VirtualSpaceTable* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, giving ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n", vs->current,
           vs->last, step->id().data(), T::toString(method));
  if (emptyWindow()) return;
  // Lays the step's whole coscheduled group first, and the loop then subtracts the waited-for
  // steps. If the group needs 8 tasks on a machine and a waited-for step there frees 6, a
  // requirement of 2 remains. The other order would not work, because clearing resets the
  // requirements.
  clearAndLay(step, method, true);
  for (PreemptPendingPos p : c->direct) {
    PreemptPendingCMStepContainer* pp = *p;
    // Each waited-for step is taken away by its own preempt method, which may differ from the
    // method of the starting step. Entries that no longer have a step are passed over.
    if (pp->step) T::decreaseRequirementsOnResourcesBy(pp->step, static_cast<Method>(pp->getPreemptMethod()));
  }
  // The count of 0 leaves the machines' virtually_preempted_steps as they are. The last argument
  // has to match the coscheduled group laid above, or some of its records would be laid but not
  // applied.
  giving ? T::increaseVirtualResourcesByRequirements(step, method, 0, true)
         : T::decreaseVirtualResourcesByRequirements(step, method, 0, true);
}

// The locking form of a starting step's extra claim.
void extraWithLocking(StartingCMStepContainer* c, Method method, cmStep* held, bool giving) {
  static const char* const fn[] = {
      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "PreemptResourcesTracker::_backfill_preempt_method, cmStep*)",
      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "PreemptResourcesTracker::_backfill_preempt_method, cmStep*)"};
  cmStep* step = c->step;
  // The held step is one the caller has already locked. It is neither locked here nor unlocked
  // below, and it is passed on so that the locking of the waited-for steps knows of it too.
  if (step != held) Step::writeLock(step, fn[giving], __LINE__);
  c->lock_p_steps(held);
  // Every step whose requirements move here: the starting step's group and the steps it waits
  // for, whose counters are changed under their machines' locks too.
  std::vector<cmStep*> all = stepsOf(step, true);
  for (PreemptPendingPos p : c->direct)
    if ((*p)->step) all.push_back((*p)->step);
  // The machines are gathered in one list once the steps are locked, so that a machine shared by
  // several of them is dealt with in a single locking call. The locks are released in the opposite
  // order: machines, waited-for steps, starting step.
  const std::vector<cmMachine*> machines = T::machinesOf(all);
  T::lockMachinesOf(machines);
  extraApply(c, method, giving);
  T::unlockMachinesOf(machines);
  c->unlock_p_steps(held);
  if (step != held) Step::unlock(step, fn[giving], __LINE__);
}

void withLocking(cmStep* step, Method method, bool giving) {
  static const char* const fn[] = {
      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)",
      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)"};
  // A read lock is enough here, since the step is only read while the counts of its records
  // change. It is taken before the machines are gathered so that the list fits the assignment
  // being applied.
  Step::readLock(step, fn[giving], __LINE__);
  const std::vector<cmMachine*> machines = T::machinesOf({step});
  T::lockMachinesOf(machines);
  // Only this step's machines are locked, so the call has to leave out the coscheduled group;
  // passing true would change counts on machines that are not locked here.
  giving ? T::increaseVirtualResourcesBy(step, method, false) : T::decreaseVirtualResourcesBy(step, method, false);
  T::unlockMachinesOf(machines);
  Step::unlock(step, fn[giving], __LINE__);
}

}  // namespace

// --- Requirements by method ---

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
  // Requirements live on shared records, so whatever another step laid there would be added to
  // this one's. The reset goes to zero whatever the method, which is why that parameter has no
  // name.
  dprintfx(D_SCHED_CALLS, "initializeRequirementsOnResources: Entered\n");
  gxTrackStep(step, GxTrack::Initialize);
  if (UserRec* u = step->user_rec) {
    u->steps_running.resetRequirement();
    u->cur_total_tasks.resetRequirement();
  }
  if (GroupRec* g = step->group_rec) {
    g->steps_running.resetRequirement();
    g->cur_total_tasks.resetRequirement();
  }
  if (AuxClassRec* a = step->user_class_rec) {
    a->steps_running.resetRequirement();
    a->cur_total_tasks.resetRequirement();
  }
  if (ClassRec* c = step->class_rec) {
    c->steps_running.resetRequirement();
    c->num_init_avail.resetRequirement();
    c->num_node_avail.resetRequirement();
    c->cur_total_tasks.resetRequirement();
  }
  if (step->schedd_machine) step->schedd_machine->steps_scheduled.resetRequirement();
  if (!scaleAcrossMain()) {
    Seen adapters;
    eachAssociation(step, [&](Node*, cmMachine* m, NodeMachineUsage* u) {
      m->steps_running.resetRequirement();
      m->tasks_running.resetRequirement();
      m->dstg_tasks_run.resetRequirement();
      m->exclusive_use.resetRequirement();
      // All run classes of the machine are cleared, not just the step's own, since an earlier step
      // of another class may have left a requirement there.
      for (RunClassRec* rc : m->runclassList()) rc->steps.resetRequirement();
      eachAdapterUsage(m, u, [&](ZqAdapter* adapter, ZqAdapterUsage*) {
        // Reaches only the adapters named in the step's usages, and each of them once.
        if (adapters.first(adapter)) adapter->clearRequirements();
      });
      eachResource(m->resources, [](ZqResource* r) { r->amount.resetRequirement(); });
      cmMachineAffinity& aff = m->affinity;
      if (aff.cpuManager()) aff.cpuManager()->initializeRequirementsOnResources();
      if (aff.mcmManager()) aff.mcmManager()->initializeRequirementsOnResources();
      if (aff.pcoreManager()) aff.pcoreManager()->initializeRequirementsOnResources();
    });
  }
  // All floating resources are cleared, whether or not the step asks for them, because the apply
  // functions later walk the whole list.
  if (ContextList<ZqResource>* f = floating()) eachResource(*f, [](ZqResource* r) { r->amount.resetRequirement(); });
  if (step->top_dog) step->top_dog->use_count.resetRequirement();
  dprintfx(D_SCHED_CALLS, "initializeRequirementsOnResources: Exiting\n");
}

// Adds to what is already laid and does not clear first. Several steps can be summed this way, but
// the caller must clear once before the first of them.
void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_SCHED_CALLS, "increaseRequirementsOnResourcesBy: Entered\n");
  layStep(step, method, true);
  gxTrackStep(step, GxTrack::Increase);
  dprintfx(D_SCHED_CALLS, "increaseRequirementsOnResourcesBy: Exiting\n");
}

// Meant to follow an increase: it subtracts this step from requirements that are already laid, as
// the extra claim does for the steps it waits for.
void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_SCHED_CALLS, "decreaseRequirementsOnResourcesBy: Entered\n");
  layStep(step, method, false);
  gxTrackStep(step, GxTrack::Decrease);
  dprintfx(D_SCHED_CALLS, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// --- Applying ---

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method) {
  realApply(step, method, true);
  gxTrackStep(step, GxTrack::DecreaseReal);
}

void PreemptResourcesTracker::increaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method) {
  realApply(step, method, false);
  gxTrackStep(step, GxTrack::IncreaseReal);
}

// Applies whatever is laid at the moment. The coscheduled argument must be the one used for
// laying, and count is the number added to or taken from each machine's virtually preempted steps.
void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count, bool coscheduled) {
  virtualApply(step, count, coscheduled, false, method);
  gxTrackStep(step, GxTrack::DecreaseVirtual);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count, bool coscheduled) {
  virtualApply(step, count, coscheduled, true, method);
  gxTrackStep(step, GxTrack::IncreaseVirtual);
}

// Clear, lay and apply have to follow each other in this order, since the apply reads only the
// requirements. Applying also marks the step with the method, for the later give-back.
void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_NEGOTIATE, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces()->last, step->id().data(), toString(method));
  initializeRequirementsOnResources(step, method);
  increaseRequirementsOnResourcesBy(step, method);
  decreaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::increaseRealResourcesBy(cmStep* step) {
  // Does nothing unless a real take is still marked on the step, so calling it twice gives the
  // resources back once.
  if (!(step->step_flags & cmStep::REAL_COUNTED) || step->real_take_method < 0) return;
  // The recorded method is used rather than one from the caller. A take by TERMINATE returned as
  // SUSPEND would leave out the resources that a suspension does not give back.
  const auto method = static_cast<_backfill_preempt_method>(step->real_take_method);
  dprintfx(D_NEGOTIATE, "BF PR: VR +R..V%d(%s by %s)\n", virtual_spaces()->last, step->id().data(), toString(method));
  initializeRequirementsOnResources(step, method);
  increaseRequirementsOnResourcesBy(step, method);
  increaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
  traceStep("BF PR: VR -V%d..%d(%s by %s)\n", step, method);
  // A window of 3 to 2 holds no space, so the call ends before any requirement is cleared or laid.
  if (emptyWindow()) return;
  clearAndLay(step, method, coscheduled);
  // Space 0 is the present, so the machines' virtually preempted steps change only when the window
  // starts there: a window of 0 to 4 passes 1, and one of 2 to 4 passes 0.
  decreaseVirtualResourcesByRequirements(step, method, virtual_spaces()->current == 0 ? 1 : 0, coscheduled);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
  traceStep("BF PR: VR +V%d..%d(%s by %s)\n", step, method);
  if (emptyWindow()) return;
  clearAndLay(step, method, coscheduled);
  // The opposite of the decrease over the same window: with the same step, method and window the
  // two cancel out, including the change to virtually_preempted_steps.
  increaseVirtualResourcesByRequirements(step, method, virtual_spaces()->current == 0 ? 1 : 0, coscheduled);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
  extraApply(c, method, false);
}

// Uses the method stored in the container; the overload above lets the caller choose another.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  extraApply(c, static_cast<Method>(c->method), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
  extraApply(c, method, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  extraApply(c, static_cast<Method>(c->method), true);
}

// Takes the step's read lock and its machines' locks itself. A caller that already holds the
// machine locks uses decreaseVirtualResourcesBy instead, as removeTopDogConsumer does with the
// increase.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  withLocking(step, method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  withLocking(step, method, true);
}

// The held step is one the caller has locked already, and it stays locked on return. If it is not
// the starting step, the starting step is write-locked for the length of the call.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  extraWithLocking(c, method, held, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
  extraWithLocking(c, static_cast<Method>(c->method), held, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  extraWithLocking(c, method, held, true);
}

// Gives back by the container's stored method. To undo an earlier extra take, the method, the
// window and the list of waited-for steps must be the same as they were then, because the claim is
// worked out afresh and not remembered.
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
  extraWithLocking(c, static_cast<Method>(c->method), held, true);
}
