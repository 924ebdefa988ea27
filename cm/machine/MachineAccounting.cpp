/*
 * Moves a machine's step, task and reservation counts by their stored requirements, in the real
 * state or in the current window of virtual spaces. For the task role, the free initiators are
 * recorded before and after the move. Both lists go to the run classes through the runclassShare
 * callback, and they also decide whether the machine enters or leaves the idle count.
 * shareRunclassCounts turns such a pair of lists into changes of a class's available initiators
 * and nodes. Requirements are lowered separately, by decreaseRequirementsOnResources, which moves
 * no real or virtual amount.
 */
#include "cm/machine/MachineAccounting.h"

#include <algorithm>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmStep.h"

namespace {

// Free initiators (limit minus tasks) in the real state (entry 0) and every space (entry i+1).
std::vector<int> freeEverywhere(ResourceAmount<int>& tasks, int limit) {
  const int last = virtual_spaces()->count - 1;
  std::vector<int> v{limit - tasks.getReal()};
  for (int i = 0; i <= last; ++i) v.push_back(limit - tasks.getVirtual(i));
  return v;
}

// Free initiators in the window's spaces.
std::vector<int> freeInWindow(ResourceAmount<int>& tasks, int limit) {
  const VirtualSpaceTable* vs = virtual_spaces();
  std::vector<int> v;
  // Entry 0 is the space vs->current, not space 0, so readers of this vector must add the window's
  // start to an index.
  for (int k = vs->current; k <= vs->last; ++k) v.push_back(limit - tasks.getVirtual(k));
  return v;
}

void shareWithRunclasses(MachineCounts& m, RunClassVerb verb, const std::vector<int>& before,
                         const std::vector<int>& after, const std::vector<int>& dstgBefore,
                         const std::vector<int>& dstgAfter) {
  if (!m.runclassShare) return;
  for (RunClassRec* rc : m.runclasses) {
    // Data stage run classes draw on the machine's separate data stage initiators, so they are
    // given that pair of lists.
    const bool dstg = rc->class_rec && rc->class_rec->is_data_stage;
    m.runclassShare(*rc, verb, dstg ? dstgBefore : before, dstg ? dstgAfter : after);
  }
}

// The window's verbs on role 0; taking says which way.
void windowVerb(MachineCounts& m, bool taking) {
  if (taking) {
    m.steps_running.decreaseVirtualResourcesByRequirements();
    m.exclusive_use.decreaseVirtualResourcesByRequirements();
  } else {
    m.steps_running.increaseVirtualResourcesByRequirements();
    m.exclusive_use.increaseVirtualResourcesByRequirements();
  }
  // Both lists must be taken before the task counts move, since their difference from the later
  // pair is all that the run classes and the idle count go by.
  const std::vector<int> before = freeInWindow(m.tasks_running, m.max_starters);
  const std::vector<int> dstgBefore = freeInWindow(m.dstg_tasks_run, m.dstg_max_starters);
  if (taking) {
    m.tasks_running.decreaseVirtualResourcesByRequirements();
    m.dstg_tasks_run.decreaseVirtualResourcesByRequirements();
  } else {
    m.tasks_running.increaseVirtualResourcesByRequirements();
    m.dstg_tasks_run.increaseVirtualResourcesByRequirements();
  }
  const std::vector<int> after = freeInWindow(m.tasks_running, m.max_starters);
  const std::vector<int> dstgAfter = freeInWindow(m.dstg_tasks_run, m.dstg_max_starters);
  shareWithRunclasses(m, taking ? RunClassVerb::DecreaseVirtual : RunClassVerb::IncreaseVirtual,
                      before, after, dstgBefore, dstgAfter);
  if (m.idle_machines == nullptr) return;
  const int first = virtual_spaces()->current;
  // A machine is idle in a space while all its max_starters are free there. With a limit of 4,
  // taking 2 tasks goes from 4 to 2 and removes it from the idle count; taking 2 more changes
  // nothing; giving back counts it again only when 4 is reached.
  for (size_t k = 0; k < before.size(); ++k) {
    const int space = first + static_cast<int>(k);
    if (taking && before[k] == m.max_starters && after[k] < before[k])
      m.idle_machines->decreaseVirtual(1, space, space);
    if (!taking && before[k] < m.max_starters && after[k] == m.max_starters)
      m.idle_machines->increaseVirtual(1, space, space);
  }
}

}  // namespace

// What a class can start on this machine is the smaller of the machine's free initiators and the
// run class's own. If the machine goes from 5 to 3 and the run class from 2 to 0, the smaller
// value falls from 2 to 0, so the class loses 2 initiators and 1 node.
void shareRunclassCounts(RunClassRec& rc, RunClassVerb verb, const std::vector<int>& before,
                         const std::vector<int>& after) {
  const bool real = verb == RunClassVerb::DecreaseReal || verb == RunClassVerb::IncreaseReal;
  const int first = real ? 0 : virtual_spaces()->current;
  // The run class's free initiators in entry k: the real state or a space.
  auto freeAt = [&](size_t k) {
    if (real && k == 0) return rc.max_count - rc.steps.getReal();
    const int space = real ? static_cast<int>(k) - 1 : first + static_cast<int>(k);
    return rc.max_count - rc.steps.getVirtual(space);
  };
  const size_t n = std::min(before.size(), after.size());
  std::vector<int> rcBefore;
  // Read before the verb runs, because freeAt looks at rc.steps as it stands and is called again
  // afterwards for the new value.
  for (size_t k = 0; k < n; ++k) rcBefore.push_back(freeAt(k));
  switch (verb) {
    case RunClassVerb::DecreaseReal: rc.steps.decreaseRealResourcesByRequirements(); break;
    case RunClassVerb::DecreaseVirtual: rc.steps.decreaseVirtualResourcesByRequirements(); break;
    case RunClassVerb::IncreaseVirtual: rc.steps.increaseVirtualResourcesByRequirements(); break;
    case RunClassVerb::IncreaseReal: rc.steps.increaseRealResourcesByRequirements(); break;
  }
  // The run class's own count has moved by now; without a class record there are no totals to
  // adjust.
  if (rc.class_rec == nullptr) return;
  ResourceAmount<int>& inits = rc.class_rec->num_init_avail;
  ResourceAmount<int>& nodes = rc.class_rec->num_node_avail;
  for (size_t k = 0; k < n; ++k) {
    const int was = std::min(before[k], rcBefore[k]);
    const int now = std::min(after[k], freeAt(k));
    const int space = real ? static_cast<int>(k) - 1 : first + static_cast<int>(k);
    // Entry 0 of the real verb is the real state alone; every other entry one space.
    auto move = [&](ResourceAmount<int>& a, int by) {
      if (by == 0) return;
      if (real && k == 0)
        by > 0 ? a.increaseReal(by, -1) : a.decreaseReal(-by, -1);
      else
        by > 0 ? a.increaseVirtual(by, space, space) : a.decreaseVirtual(-by, space, space);
    };
    move(inits, now - was);
    // A node counts for the class while at least one initiator is usable, so it moves only when
    // the value crosses zero. Free amounts drop below zero when tasks exceed the limit, hence the
    // tests with <= 0.
    if (was > 0 && now <= 0) move(nodes, -1);
    if (was <= 0 && now > 0) move(nodes, 1);
  }
}

void decreaseRequirementsOnResources(MachineCounts& m, int role, cmStep* step, int tasks,
                                     int exclusive, cmStep* other, int dstgTasks,
                                     RunClassRec* runclass) {
  switch (role) {
    case CM_MACHINE_TASKS: {
      m.steps_running.decreaseRequirement(1);
      m.tasks_running.decreaseRequirement(tasks);
      m.dstg_tasks_run.decreaseRequirement(dstgTasks);
      // The requirement is kept from dropping below zero here, as it is for the reservation count;
      // the step and task requirements are lowered without such a test.
      if (exclusive && m.exclusive_use.getAmountRequirement() > 0)
        m.exclusive_use.decreaseRequirement(1);
      // The run class's requirement is lowered only when both steps are given and share the same
      // class record. It goes down by the data stage tasks if both the run class's class and the
      // step's are data stage, otherwise by the ordinary tasks.
      if (step && other && runclass && step->class_rec && step->class_rec == other->class_rec) {
        const bool dstg = runclass->class_rec && runclass->class_rec->is_data_stage &&
                          step->class_rec->is_data_stage;
        runclass->steps.decreaseRequirement(dstg ? dstgTasks : tasks);
      }
      break;
    }
    case CM_MACHINE_SCHEDD: m.steps_scheduled.decreaseRequirement(1); break;
    case CM_MACHINE_RESERVATION:
      if (m.reservation_count.getAmountRequirement() > 0) m.reservation_count.decreaseRequirement(1);
      break;
    default: break;
  }
}

namespace {

// The real verbs on the machine's counts: taking, or giving back.
void realVerb(MachineCounts& m, int role, bool taking) {
  auto apply = [taking](ResourceAmount<int>& a) {
    taking ? a.decreaseRealResourcesByRequirements() : a.increaseRealResourcesByRequirements();
  };
  if (role == CM_MACHINE_SCHEDD) {
    apply(m.steps_scheduled);
    return;
  }
  if (role == CM_MACHINE_RESERVATION) {
    apply(m.reservation_count);
    return;
  }
  if (role != CM_MACHINE_TASKS) return;
  apply(m.steps_running);
  apply(m.exclusive_use);
  // These lists cover the real state and all spaces, not just the window, so a change the real
  // verb makes in any space is passed on as well.
  const std::vector<int> before = freeEverywhere(m.tasks_running, m.max_starters);
  const std::vector<int> dstgBefore = freeEverywhere(m.dstg_tasks_run, m.dstg_max_starters);
  apply(m.tasks_running);
  apply(m.dstg_tasks_run);
  const std::vector<int> after = freeEverywhere(m.tasks_running, m.max_starters);
  const std::vector<int> dstgAfter = freeEverywhere(m.dstg_tasks_run, m.dstg_max_starters);
  shareWithRunclasses(m, taking ? RunClassVerb::DecreaseReal : RunClassVerb::IncreaseReal, before, after,
                      dstgBefore, dstgAfter);
  if (m.idle_machines == nullptr) return;
  // Each state on its own: the real one, then every space.
  for (size_t i = 0; i < before.size(); ++i) {
    const bool leaves = taking && before[i] == m.max_starters && after[i] < before[i];
    const bool returns = !taking && before[i] < m.max_starters && after[i] == m.max_starters;
    if (!leaves && !returns) continue;
    // Entry 0 is the real state, so entry i stands for space i - 1.
    const int space = static_cast<int>(i) - 1;
    if (i == 0)
      leaves ? m.idle_machines->decreaseReal(1, -1) : m.idle_machines->increaseReal(1, -1);
    else
      leaves ? m.idle_machines->decreaseVirtual(1, space, space) : m.idle_machines->increaseVirtual(1, space, space);
  }
}

}  // namespace

void decreaseRealResourcesByRequirements(MachineCounts& m, int role) { realVerb(m, role, true); }
void increaseRealResourcesByRequirements(MachineCounts& m, int role) { realVerb(m, role, false); }

// Acts on the window's spaces. The scheduling and reservation roles move a single count; the task
// role goes through windowVerb so that run classes and the idle count follow. Another role changes
// nothing.
void decreaseVirtualResourcesByRequirements(MachineCounts& m, int role) {
  if (role == CM_MACHINE_SCHEDD)
    m.steps_scheduled.decreaseVirtualResourcesByRequirements();
  else if (role == CM_MACHINE_RESERVATION)
    m.reservation_count.decreaseVirtualResourcesByRequirements();
  else if (role == CM_MACHINE_TASKS)
    windowVerb(m, true);
}

void increaseVirtualResourcesByRequirements(MachineCounts& m, int role) {
  if (role == CM_MACHINE_SCHEDD)
    m.steps_scheduled.increaseVirtualResourcesByRequirements();
  else if (role == CM_MACHINE_RESERVATION)
    m.reservation_count.increaseVirtualResourcesByRequirements();
  else if (role == CM_MACHINE_TASKS)
    windowVerb(m, false);
}
