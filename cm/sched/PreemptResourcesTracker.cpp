#include "cm/sched/PreemptResourcesTracker.h"

#include <cstdio>
#include <map>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/Node.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Semaphore.h"
#include "zqapi/log/Debug.h"

namespace {

// Calls fn(node, machine, usage) for every machine association of every node of the step,
// in node and list order.
template <class Fn>
void eachAssociation(cmStep* step, Fn fn) {
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) fn(n, dynamic_cast<cmMachine*>(a->object), a->attribute);
  }
}

// The machine's own lock traces its taking and release under "cm_machine".
void lockOne(cmMachine* m, const char* fn) { m->writeLock(fn); }
void unlockOne(cmMachine* m, const char* fn) { m->unlock(fn); }

// The coscheduled steps of the step's job in the job's order, or the step alone.
std::vector<cmStep*> walkOf(cmStep* step, bool coscheduled) {
  std::vector<cmStep*> steps;
  if (coscheduled && step->isCoscheduled() && step->job != nullptr) {
    UiLink<Step>* link = nullptr;
    for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link))
      if (auto* c = dynamic_cast<cmStep*>(s)) steps.push_back(c);
  } else {
    steps.push_back(step);
  }
  return steps;
}

// Adapter preemption: the windows of a preempted step go back (the cluster does not keep them).
bool adapterPreemption() {
  ZqCluster* c = Scheduler::cluster;
  return c == nullptr || c->preemption_support != ZqCluster::PREEMPT_KEEP_WINDOWS;
}

// The adapters the analysis recounts.
const char* const kCounted[] = {"kvss", "kvs0", "en0"};
int countedIndex(const string& name) {
  for (int i = 0; i < 3; ++i)
    if (name == kCounted[i]) return i;
  return -1;
}

template <class Rec>
void eachRecord(BTreeManager<Rec, char>& path, void (*fn)(Rec*)) {
  path.scan([](Rec* r, void* f, void*) { (*static_cast<void (**)(Rec*)>(f))(r); }, &fn, nullptr);
}

void ownerLines(const char* kind, const char* name, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
  dprintfx(D_ALWAYS, "BF PR: inventory, %s ::name                      = [%s]\n", kind, name);
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
           PreemptResourcesTracker::resourceAmountToString(running, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
           PreemptResourcesTracker::resourceAmountToString(tasks, 1).data());
}

// The window ids set in a space's used windows, as " n" each.
string windowIds(const Vector<int>& ids) {
  string out;
  for (int i = 0; i < ids.size(); ++i) {
    out += " ";
    out += string(ids[i]);
  }
  return out;
}

void machineInventory(cmMachine* m) {
  using T = PreemptResourcesTracker;
  dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n",
           T::resourceAmountToString(m->steps_scheduled, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
           T::resourceAmountToString(m->steps_running, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n",
           T::resourceAmountToString(m->tasks_running, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n",
           T::resourceAmountToString(m->dstg_tasks_run, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n",
           T::resourceAmountToString(m->exclusive_use, 1).data());
  for (RunClassRec* rc : m->runclassList())
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
             T::resourceAmountToString(rc->steps, 1).data(), rc->class_rec ? rc->class_rec->getName() : "");
  ContextList<ZqResource>::cursor_t rc = nullptr;
  for (ZqResource* r = m->resources.list.next(rc); r; r = m->resources.list.next(rc))
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::ZQR->used (r,v0,v1), name = %s [%s]\n",
             T::resourceAmountToString(r->amount).data(), r->name.data());
  ContextList<ZqAdapter>::cursor_t ac = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(ac); a; a = m->adapters.list.next(ac)) {
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n", a->name.data(),
             a->network_type.data(), a->ready);
    // The adapter counts its use in windows, real and per space.
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n",
             T::resourceAmountToString(a->windowUse, 1).data());
    if (!a->isType(KIND_ZqSwitchAdapter)) continue;
    const int virt_free = a->total_windows - a->windowUse.getVirtual();
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n", a->freeWindows(),
             virt_free > 0 ? virt_free : 0);
    dprintfx(D_ALWAYS, "BF PR: inventory, (R)  %s\n",
             (string("usedWindowsReal = ") + windowIds(a->windowsInUse)).data());
  }
}

}  // namespace

const char* PreemptResourcesTracker::toString(int method) {
  switch (method) {
    case SUSPEND: return "SUSPEND";
    case TERMINATE: return "TERMINATE";
    case ASSIGN_STEP: return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
  }
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
  eachAssociation(step, [](Node*, cmMachine* m, NodeMachineUsage*) {
    if (m) m->preempt_mark = 1;
  });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
  eachAssociation(step, [](Node*, cmMachine* m, NodeMachineUsage*) {
    if (m) m->preempt_mark = 0;
  });
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled) {
  static const char* const fn =
      "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, cmMachine*>*, bool)";
  // Across the steps of a job each machine must be locked once: that needs the table.
  if (table == nullptr && coscheduled) return;
  for (cmStep* s : walkOf(step, coscheduled)) {
    eachAssociation(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
      if (m == nullptr) return;
      if (table) {
        if (table->find(m->name()) != table->end()) return;
        lockOne(m, fn);
        table->insert(m->name(), m);
      } else {
        lockOne(m, fn);
      }
    });
  }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
  static const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
  eachAssociation(step, [](Node*, cmMachine* m, NodeMachineUsage*) {
    if (m) unlockOne(m, fn);
  });
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const fn = "static void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>&)";
  for (cmMachine* m : machines) lockOne(m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const fn =
      "static void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>&)";
  for (cmMachine* m : machines) unlockOne(m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineTable* table) {
  static const char* const fn =
      "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>*)";
  if (table == nullptr) return;
  for (auto it = table->begin(); it != table->end(); ++it) unlockOne(it->value, fn);
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int width) {
  char buf[32];
  snprintf(buf, sizeof buf, width == 1 ? "%2d" : "%d", amount.getReal());
  string out(buf);
  const int spaces = virtual_spaces()->count;
  for (int k = 0; k < spaces; ++k) {
    snprintf(buf, sizeof buf, width == 1 ? ", %2d" : ",%d", amount.getVirtual(k));
    out += buf;
  }
  return out;
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long>& amount) {
  char buf[48];
  snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(amount.getReal()));
  string out(buf);
  const int spaces = virtual_spaces()->count;
  for (int k = 0; k < spaces; ++k) {
    snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(amount.getVirtual(k)));
    out += buf;
  }
  return out;
}

void PreemptResourcesTracker::printInventory() {
  static const char* const fn = "static void PreemptResourcesTracker::printInventory()";
  cmModel& model = cmModel::the();
  dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
  eachRecord<ClassRec>(model.classpath, [](ClassRec* c) {
    dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->getName());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
             resourceAmountToString(c->steps_running, 1).data());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n",
             resourceAmountToString(c->num_node_avail, 1).data());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n",
             resourceAmountToString(c->num_init_avail, 1).data());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
             resourceAmountToString(c->cur_total_tasks, 1).data());
  });
  eachRecord<GroupRec>(model.grouppath,
                       [](GroupRec* g) { ownerLines("GroupRec", g->getName(), g->steps_running, g->cur_total_tasks); });
  eachRecord<UserRec>(model.userpath,
                      [](UserRec* u) { ownerLines("UserRec ", u->getName(), u->steps_running, u->cur_total_tasks); });
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) machineInventory(m);
  lock_release(Machine::MachineSync, fn, "MachineSync");
  if (ZqCluster* c = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = c->resources.list.next(rc); r; r = c->resources.list.next(rc))
      dprintfx(D_ALWAYS, "BF PR: inventory, ZqCluster::ZQR->used (r,v0,v1), name = %s [%s]\n",
               resourceAmountToString(r->amount).data(), r->name.data());
  }
  VirtualSpaceTable* vs = virtual_spaces();
  for (int k = 0; k < vs->count; ++k)
    dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", k, static_cast<int>(vs->timeOf(k)), k,
             vs->slots[k]);
  dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs->current, vs->last);
}

int PreemptResourcesTracker::printAnalysis() {
  static const char* const fn = "static int PreemptResourcesTracker::printAnalysis()";
  std::vector<cmStep*> steps = UserCommand::held_steps();
  const bool adapter_preemption = adapterPreemption();
  int mismatch = 0;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) {
    int computed_steps = 0, computed_tasks = 0, computed_dstg = 0;
    int adapter_uses[3] = {0, 0, 0};
    for (cmStep* s : steps) {
      const int st = s->state;
      const bool holds = ((st >= Step::PENDING && st <= Step::VACATE_PENDING) || st == Step::PREEMPT_PENDING ||
                          st == Step::RESUME_PENDING);
      const bool counts = holds && !s->preempt_released;
      // A preempted step keeps its windows when the cluster does not give them back.
      const bool windows_kept = s->preempt_released && !adapter_preemption;
      const bool dstg = StepAccounting::isDataStaging(s);
      eachAssociation(s, [&](Node* n, cmMachine* on, NodeMachineUsage* u) {
        if (on != m) return;
        if (counts) {
          computed_steps += 1;
          const int tasks = n->initiatorCount(0) * (u ? u->task_count : 0);
          (dstg ? computed_dstg : computed_tasks) += tasks;
        }
        if ((counts || windows_kept) && u) {
          ContextList<ZqAdapterUsage>::cursor_t at = nullptr;
          for (ZqAdapterUsage* a = u->adapterUsages.list.next(at); a; a = u->adapterUsages.list.next(at)) {
            const int i = countedIndex(a->adapterName);
            if (i >= 0 && a->window >= 0) adapter_uses[i] += 1;
          }
        }
      });
    }
    dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().data());
    const int real_steps = m->steps_running.getReal(), real_tasks = m->tasks_running.getReal(),
              real_dstg = m->dstg_tasks_run.getReal();
    dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", computed_steps, real_steps);
    if (computed_steps != real_steps) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
      mismatch = 1;
    }
    dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", computed_tasks, real_tasks);
    if (computed_tasks != real_tasks) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
      mismatch = 1;
    }
    dprintfx(D_ALWAYS, "BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n", computed_dstg, real_dstg);
    if (computed_dstg != real_dstg) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! dstg_tasks_running mismatch!\n");
      mismatch = 1;
    }
    static const char* const kLine[] = {"BF PR:   kvss use_count (computed, real) = (%d, %d)\n",
                                        "BF PR:   kvs0 use_count (computed, real) = (%d, %d)\n",
                                        "BF PR:   en0  use_count (computed, real) = (%d, %d)\n"};
    static const char* const kError[] = {"BF PR: ERROR!!! kvss_use_count mismatch!\n",
                                         "BF PR: ERROR!!! kvs0_use_count mismatch!\n",
                                         "BF PR: ERROR!!! en0_use_count mismatch!\n"};
    ContextList<ZqAdapter>::cursor_t ac = nullptr;
    for (ZqAdapter* a = m->adapters.list.next(ac); a; a = m->adapters.list.next(ac)) {
      const int i = countedIndex(a->name);
      if (i < 0) continue;
      const int real = a->windowUse.getReal();
      dprintfx(D_ALWAYS, kLine[i], adapter_uses[i], real);
      if (adapter_uses[i] != real) {
        dprintfx(D_ALWAYS, "%s", kError[i]);
        mismatch = 1;
      }
    }
    dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtually_preempted_steps);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  UserCommand::release_held(steps);
  return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath() {
  static const char* const fn = "static void PreemptResourcesTracker::printGlobalStepPath()";
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  std::vector<cmStep*> steps = UserCommand::held_steps();
  // The places in the collection are read under its lock, taken after "global_steppath"
  // is let go (the lock order puts the path first).
  lock_read(c->lock, fn, "JobStartPreemptCollection");
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  for (cmStep* s : steps) {
    const char* place = c->findStartingStep(s) != c->startingEnd()             ? "s"
                        : c->findPreemptPendingStep(s) != c->preemptPendingEnd() ? "p"
                                                                                 : "r";
    dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().data(), place, Step::stateName(s->state));
    printMachineList(s);
  }
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
  lock_release(c->lock, fn, "JobStartPreemptCollection");
  UserCommand::release_held(steps);
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().data());
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      NodeMachineUsage* u = a->attribute;
      string windows;
      if (u) {
        ContextList<ZqAdapterUsage>::cursor_t at = nullptr;
        for (ZqAdapterUsage* au = u->adapterUsages.list.next(at); au; au = u->adapterUsages.list.next(at)) {
          if (au->window == -1) continue;
          if (windows.length() > 0) windows += " ";
          windows += string(au->window);
        }
      }
      dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", a->object ? a->object->name().data() : "",
               u ? u->task_count : 0, windows.data());
    }
  }
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
  static const char* const fn = "static void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()";
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree())
    dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().data(),
             m->virtually_preempted_steps);
  lock_release(Machine::MachineSync, fn, "MachineSync");
}

void PreemptResourcesTracker::printGrallixInventory() {
  dprintfx(D_ALWAYS, "GX: inventory ERROR: cm::thecm->gxMachine() is NULL!\n");
}

void PreemptResourcesTracker::printGrallixPartitionInventory() {}
