// Whether a step whose machines are chosen fits on them and under every limit of its user,
// group, class and job queue daemon in every virtual space of the window, with what is laid
// as requirements counted as taken too. The preemption planner lays the candidates it keeps
// and asks; the scheduling of a step that holds its machines asks with nothing laid. The
// answer is a truth value; why not goes to the log. Nothing is changed by the test.
//
// Counts from a user's job are added in 64 bits and a consumable's tasks times its amount per
// task is computed without wrapping: no count near the largest int passes by wrapping.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TrackerWalks.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "lib/util/Saturating.h"

namespace {

using Wide = __int128;

// The tasks of an association: its instances times the node's initiators.
int64_t tasksOn(Node* n, NodeMachineUsage* u) {
  if (u == nullptr) return 0;
  return std::max<int64_t>(0, int64_t(u->task_count) * int64_t(n->initiatorCount(0)));
}

// virt + need + req within limit; a limit below 0 is none.
bool fits(ResourceAmount<int>& a, int64_t need, int limit) {
  return limit < 0 || int64_t(a.getVirtual()) + need + int64_t(a.getAmountRequirement()) <= limit;
}

// One of the step's running-step counts against its limit.
bool stepsFit(ResourceAmount<int>& a, int limit, const char* what) {
  if (fits(a, 1, limit)) return true;
  dprintfx(D_NEGOTIATE,
           "PMPT LOG: test_schedule_with_requirements() - %s overbooked (step needs 1 req=%d virt=%d max=%d)\n", what,
           a.getAmountRequirement(), a.getVirtual(), limit);
  return false;
}

bool tasksFit(ResourceAmount<int>& a, int64_t tasks, int limit, const char* what) {
  if (fits(a, tasks, limit)) return true;
  dprintfx(D_NEGOTIATE,
           "PMPT LOG: test_schedule_with_requirements() - %s overbooked (step needs %d req=%d virt=%d max=%d)\n", what,
           clampInt(tasks), a.getAmountRequirement(), a.getVirtual(), limit);
  return false;
}

// A consumable resource keeps what the step needs of it (once per step and per task, tasks
// times) beside what is used and laid in the window.
bool resourceFits(ZqResource* r, cmStep* step, int64_t tasks) {
  const uint64_t total = r->initial;
  const uint64_t used = r->amount.getVirtual();
  const Wide free = used <= total ? Wide(total - used) : Wide(0);
  const Wide left = free - Wide(r->amount.getAmountRequirement()) - Wide(r->amountUsedByStep(step)) -
                    Wide(tasks) * Wide(r->amountUsedByTask(step));
  return left >= 0;
}

bool testedUnder(ZqResource* r, BackfillPreemptMethod method) {
  return method != SUSPEND || (r->flags & ZqResource::RELEASED_ON_PREEMPT);
}

bool exclusiveStep(cmStep* step) { return step->machineSharing == 3 || step->machineSharing == 4; }

// The windows a usage takes of its adapter: a user-space task holds its instances' worth.
int64_t windowsOf(const ZqAdapterUsage* u) {
  return u->mode == ZqAdapterUsage::MODE_US ? std::max(1, u->instances) : 0;
}

// Every adapter the association uses keeps the windows of the usages on it beside what is in
// use and laid in the window.
bool adaptersFit(cmMachine* m, NodeMachineUsage* u) {
  if (u == nullptr) return true;
  std::vector<std::pair<ZqAdapter*, int64_t>> need;
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  for (ZqAdapterUsage* a = u->adapterUsages.list.next(c); a; a = u->adapterUsages.list.next(c)) {
    ZqAdapter* adapter = m->get_adapter(a->adapterName.data());
    if (adapter == nullptr) continue;
    auto at = std::find_if(need.begin(), need.end(), [adapter](auto& p) { return p.first == adapter; });
    if (at == need.end())
      need.push_back({adapter, windowsOf(a)});
    else
      at->second += windowsOf(a);
  }
  for (auto& [adapter, windows] : need) {
    if (windows == 0) continue;
    const int64_t taken = int64_t(adapter->windowUse.getVirtual()) + adapter->windowUse.getAmountRequirement();
    if (taken + windows > adapter->total_windows) return false;
  }
  return true;
}

}  // namespace

bool Hard::do_test_schedule_with_requirements(cmStep* step, BackfillPreemptMethod method) {
  if (checkStartClass(step, true) != 0) return false;

  if (cmMachine* schedd = step->schedd_machine)
    if (!stepsFit(schedd->steps_scheduled, schedd->max_jobs_scheduled, "cmMachine::steps_scheduled")) return false;
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  AuxClassRec* uclass = step->user_class_rec;
  ClassRec* cls = step->class_rec;
  if (user && !stepsFit(user->steps_running, user->maxjobs, "UserRec::steps_running")) return false;
  if (group && !stepsFit(group->steps_running, group->maxjobs, "GroupRec::steps_running")) return false;
  if (uclass && !stepsFit(uclass->steps_running, uclass->maxjobs, "AuxClassRec::steps_running (user)")) return false;
  if (cls && !stepsFit(cls->steps_running, cls->maxjobs, "ClassRec::steps_running")) return false;

  const char* id = step->id().data();
  int64_t total = 0;
  tracker::eachAssociation(step, [&](Node* n, cmMachine* m, NodeMachineUsage* u) {
    const int64_t t = tasksOn(n, u);
    dprintfx(D_FULLDEBUG, "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n", id,
             clampInt(t), m->name().data());
    total += t;
  });
  dprintfx(D_FULLDEBUG, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n", id,
           clampInt(total));

  if (user && !tasksFit(user->cur_total_tasks, total, user->max_total_tasks, "UserRec::cur_total_steps")) return false;
  if (group && !tasksFit(group->cur_total_tasks, total, group->max_total_tasks, "GroupRec::cur_total_steps"))
    return false;
  if (uclass &&
      !tasksFit(uclass->cur_total_tasks, total, uclass->max_total_tasks, "AuxClassRec::cur_total_tasks (user)"))
    return false;
  if (cls && !tasksFit(cls->cur_total_tasks, total, cls->max_total_tasks, "ClassRec::cur_total_steps")) return false;
  if (cls) {
    const int64_t avail = cls->num_init_avail.getVirtual();
    const int64_t req = cls->num_init_avail.getAmountRequirement();
    if (avail >= 0 && req + total > avail) {
      dprintfx(D_NEGOTIATE,
               "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d req=%d "
               "max=%d)\n",
               clampInt(total), clampInt(req), clampInt(avail));
      return false;
    }
  }

  const bool excl = exclusiveStep(step);
  bool ok = true;
  tracker::eachAssociation(step, [&](Node* n, cmMachine* m, NodeMachineUsage* u) {
    if (!ok) return;
    const char* name = m->name().data();
    const int64_t t = tasksOn(n, u);
    if (!m->onServerpath()) {
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n", name);
      ok = false;
      return;
    }
    if (m->enforcement.resources && max_steps_running_per_machine >= 0 &&
        !fits(m->steps_running, 1, max_steps_running_per_machine)) {
      dprintfx(D_NEGOTIATE,
               "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s step needs 1 "
               "req=%d virt=%d max=%d)\n",
               name, m->steps_running.getAmountRequirement(), m->steps_running.getVirtual(),
               max_steps_running_per_machine);
      ok = false;
      return;
    }
    const int exclReq = m->exclusive_use.getAmountRequirement(), exclVirt = m->exclusive_use.getVirtual();
    const int64_t stepsTaken = int64_t(m->steps_running.getVirtual()) + m->steps_running.getAmountRequirement();
    if (exclReq > 0 || (excl && stepsTaken > 0) || exclVirt > 0) {
      dprintfx(D_NEGOTIATE,
               "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs "
               "exclusive=%s req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
               name, excl ? "TRUE" : "FALSE", exclReq, exclVirt, m->steps_running.getAmountRequirement(),
               m->steps_running.getVirtual());
      ok = false;
      return;
    }
    if (m->max_starters >= 0 && !fits(m->tasks_running, t, m->max_starters)) {
      dprintfx(D_NEGOTIATE,
               "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step needs %d "
               "req=%d virt=%d max=%d)\n",
               name, clampInt(t), m->tasks_running.getAmountRequirement(), m->tasks_running.getVirtual(),
               m->max_starters);
      ok = false;
      return;
    }
    if (cls) {
      RunClassRec* rc = m->get_runclass(cls);
      if (rc->max_count >= 0 && !fits(rc->steps, t, rc->max_count)) {
        dprintfx(D_NEGOTIATE,
                 "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s step needs "
                 "%d req=%d virt=%d max=%d)\n",
                 name, cls->name, clampInt(t), rc->steps.getAmountRequirement(), rc->steps.getVirtual(), rc->max_count);
        ok = false;
        return;
      }
    }
    int space = -1;
    if (!m->reservation_count.testVirtual(1, 1, space)) {
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - overlap with %s\n",
               m->getOverlapReservationID(space).data());
      ok = false;
      return;
    }
    if (!step->resources_taken && !adaptersFit(m, u)) {
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
      ok = false;
      return;
    }
    if (u && u->cpu_usage && m->affinity.cpuManager() &&
        !m->affinity.cpuManager()->test_schedule_with_requirements(u->cpu_usage)) {
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
      ok = false;
      return;
    }
    ContextList<ZqResource>::cursor_t c = nullptr;
    for (ZqResource* r = m->resources.list.next(c); r; r = m->resources.list.next(c)) {
      if (!testedUnder(r, method) || resourceFits(r, step, t)) continue;
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - mach->zqres overbooked\n");
      ok = false;
      return;
    }
  });
  if (!ok) return false;

  if (ZqCluster* cluster = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t c = nullptr;
    for (ZqResource* r = cluster->resources.list.next(c); r; r = cluster->resources.list.next(c)) {
      if (!testedUnder(r, method) || resourceFits(r, step, total)) continue;
      dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - zqres overbooked\n");
      return false;
    }
  }
  dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", id);
  return true;
}

bool Hard::test_schedule_with_requirements(cmStep* step, BackfillPreemptMethod method) {
  if (!step->isCoscheduled() || step->job == nullptr) return do_test_schedule_with_requirements(step, method);
  std::vector<cmStep*> steps;
  UiLink<Step>* link = nullptr;
  for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link))
    if (auto* c = dynamic_cast<cmStep*>(s)) steps.push_back(c);
  // The ones that end first are tested first; each passed one counts for the next.
  const int64_t at = virtual_spaces()->timeOf(virtual_spaces()->current);
  std::stable_sort(steps.begin(), steps.end(),
                   [at](cmStep* a, cmStep* b) { return a->expectedEndTime(at) < b->expectedEndTime(at); });
  for (cmStep* s : steps) {
    if (!do_test_schedule_with_requirements(s, method)) return false;
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
  }
  return true;
}
