/*
 * Locks and marks the machines that steps are placed on, and writes the scheduler's accounting to
 * the log. Locking gathers the machines of the steps, reduces them to a distinct list in index
 * order and takes them in that order; a table carried from call to call records which are already
 * held. The reports read shared state under its locks, taking the lock of a collection before that
 * of a machine or step inside it. One report recomputes the machine counters from the steps and
 * returns whether they agree.
 */
#include "cm/sched/PreemptResourcesTracker.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxMachine.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TrackerWalks.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/Node.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Semaphore.h"
#include "zqapi/log/Debug.h"

namespace {

using tracker::adapterPreemption;
using tracker::eachAssociation;

// The machine's own lock traces its taking and release under "cm_machine".
void lockOne(cmMachine* m, const char* fn) { m->writeLock(fn); }
void unlockOne(cmMachine* m, const char* fn) { m->unlock(fn); }

// Distinct machines by index number.
std::vector<cmMachine*> inIndexOrder(std::vector<cmMachine*> machines) {
  // std::unique drops neighbours only, so the sort must come first, and it relies on different
  // machines having different index numbers. Machines 7, 2, 7 become 2, 7. The comparison reads
  // through the pointers, so no entry may be null.
  std::sort(machines.begin(), machines.end(),
            [](cmMachine* a, cmMachine* b) { return a->machine_index < b->machine_index; });
  machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
  return machines;
}

// The adapters the analysis recounts.
const char* const kCounted[] = {"kvss", "kvs0", "en0"};
// The result also indexes Computed::adapters and the kLine and kError texts in printAnalysis, so
// all of them must keep the order of kCounted and its length of 3. Other adapters give -1.
int countedIndex(const string& name) {
  for (int i = 0; i < 3; ++i)
    if (name == kCounted[i]) return i;
  return -1;
}

template <class Rec>
void eachRecord(BTreeManager<Rec, char>& path, void (*fn)(Rec*)) {
  // The scan hands its callback plain void pointers, and a function pointer does not portably
  // convert to one, so its address is passed and read back. That address is of a parameter, so the
  // scan must be finished when this returns.
  path.scan([](Rec* r, void* f, void*) { (*static_cast<void (**)(Rec*)>(f))(r); }, &fn, nullptr);
}

// "Update Queues" read for the life of a report, when there is a daemon.
class QueuesRead {
 public:
  // The daemon pointer is kept, so the destructor releases the lock that was taken here even if
  // cm::thecm has changed meanwhile.
  explicit QueuesRead(const char* fn) : fn_(fn), d_(cm::thecm) {
    if (d_) lock_read(d_->update_queues_lock, fn_, "Update Queues");
  }
  ~QueuesRead() {
    if (d_) lock_release(d_->update_queues_lock, fn_, "Update Queues");
  }
  // A copy would release the same lock a second time.
  QueuesRead(const QueuesRead&) = delete;
  QueuesRead& operator=(const QueuesRead&) = delete;

 private:
  const char* fn_;
  cm* d_;
};

void ownerLines(const char* kind, const char* name, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
  dprintfx(D_ALWAYS, "BF PR: inventory, %s ::name                      = [%s]\n", kind, name);
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
           PreemptResourcesTracker::resourceAmountToString(running, 1).data());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
           PreemptResourcesTracker::resourceAmountToString(tasks, 1).data());
}

// The window ids set in a space's used windows, as " n" each.
string windowIds(const Vector<int>& ids) {
  // Ids 3 and 5 give " 3 5"; the leading blank follows the equals sign of the caller's text. No
  // ids give an empty string.
  string out;
  for (int i = 0; i < ids.size(); ++i) {
    out += " ";
    out += string(ids[i]);
  }
  return out;
}

// Reads the machine's counters, lists and adapters without locking, so the caller must hold the
// machine's lock, as printInventory does.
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
    // Virtual use may be above the number of windows, since planned use counts too; the output
    // stops at 0. With 16 windows and a virtual use of 18 it prints 0, not -2.
    const int virt_free = a->total_windows - a->windowUse.getVirtual();
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n", a->freeWindows(),
             virt_free > 0 ? virt_free : 0);
    dprintfx(D_ALWAYS, "BF PR: inventory, (R)  %s\n",
             (string("usedWindowsReal = ") + windowIds(a->windowsInUse)).data());
  }
  for (TopDog* dog : m->top_dogs)
    dprintfx(D_ALWAYS, "BF PR: inventory, TopDog=%s VS=V%d start=%lld end=%lld\n", dog->step->id().data(),
             dog->virtual_space, static_cast<long long>(dog->getStartTime()),
             static_cast<long long>(dog->expectedEndTime()));
  // An allocation is named by its window, else by its step, else left blank. One without a window
  // has no start of its own and is shown as starting now.
  for (SchedWindowAllocation* a : m->sched_window_allocations)
    dprintfx(D_ALWAYS, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%lld end=%lld\n",
             a->window ? a->window->name.data() : (a->step ? a->step->id().data() : ""), a->virtual_space,
             static_cast<long long>(a->hasWindow() ? a->windowStart() : cmModel::now()),
             static_cast<long long>(a->expectedEndTime()));
}

}  // namespace

// Takes an int and not the enum, so a value outside the known methods can be passed and prints as
// UNDEFINED.
const char* PreemptResourcesTracker::toString(int method) {
  switch (method) {
    case SUSPEND: return "SUSPEND";
    case TERMINATE: return "TERMINATE";
    case ASSIGN_STEP: return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
  }
}

// The mark is a flag and not a count. Marking a machine twice changes nothing, but one unmark
// clears it for all steps on it, so steps that share machines must not have their marks in use at
// the same time.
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

// The distinct machines of all the steps in index order, which is what the locking below depends
// on. Pairs without a machine are left out here, because the sort cannot take a null.
std::vector<cmMachine*> PreemptResourcesTracker::machinesOf(const std::vector<cmStep*>& steps) {
  std::vector<cmMachine*> out;
  for (cmStep* s : steps)
    eachAssociation(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
      if (m) out.push_back(m);
    });
  return inIndexOrder(out);
}

// With a table, several calls build up one set of locks, released together through the table. A
// null table with coscheduled set returns with nothing locked, so the caller has nothing to
// release then.
void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled) {
  static const char* const fn =
      "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, cmMachine*>*, bool)";
  // Across the steps of a job each machine must be locked once: that needs the table.
  if (table == nullptr && coscheduled) return;
  // Each machine once, in index order: a machine of two nodes (or of two steps) is not taken
  // twice, and two threads that share machines take them in the same order.
  for (cmMachine* m : machinesOf(tracker::stepsOf(step, coscheduled))) {
    if (table) {
      // A machine found in the table is taken as already locked by the caller. If the first step
      // is on machines 2 and 5 and the next on 5 and 8, the second call locks just 8.
      if (table->find(m->name()) != table->end()) continue;
      lockOne(m, fn);
      // Entered after the lock is held, so the table lists what has to be released and nothing
      // else.
      table->insert(m->name(), m);
    } else {
      // Without a table nothing records what was locked; the caller releases through the overload
      // that takes the step.
      lockOne(m, fn);
    }
  }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
  static const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
  // The set is worked out again from the step's placement, so that placement must not change
  // between lock and unlock. Partners of a coscheduled step are not included; their locks go
  // through the table.
  std::vector<cmMachine*> machines = machinesOf({step});
  for (auto m = machines.rbegin(); m != machines.rend(); ++m) unlockOne(*m, fn);
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const fn = "static void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>&)";
  // Works on a sorted copy without duplicates, so the caller may pass machines in any order or
  // more than once and its own list stays as it was.
  for (cmMachine* m : inIndexOrder(machines)) lockOne(m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const fn =
      "static void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>&)";
  // The same reduction as when locking: the same list gives the same machines, each released once,
  // last taken first.
  std::vector<cmMachine*> ordered = inIndexOrder(machines);
  for (auto m = ordered.rbegin(); m != ordered.rend(); ++m) unlockOne(*m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineTable* table) {
  static const char* const fn =
      "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>*)";
  if (table == nullptr) return;
  // Release follows the order of the table and not the index, which is harmless because letting go
  // never waits. The entries stay in, so the table must not be used to lock again: its machines
  // would be passed over as held.
  for (auto it = table->begin(); it != table->end(); ++it) unlockOne(it->value, fn);
}

// The real amount first, then one number per virtual space. A real 3 with 1 and 0 in two spaces
// gives " 3,  1,  0" with width 1 and "3,1,0" with any other width. The length follows the current
// number of spaces, whatever the "v0,v1" in the headings says.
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
  // Printed as signed: where long has 64 bits, an amount that was taken 5 below zero shows as -5
  // and not as 18446744073709551611.
  snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(amount.getReal()));
  string out(buf);
  const int spaces = virtual_spaces()->count;
  for (int k = 0; k < spaces; ++k) {
    snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(amount.getVirtual(k)));
    out += buf;
  }
  return out;
}

// Dumps the amounts of classes, groups, users, machines, cluster, spaces and allocations. The
// locks nest as "Update Queues", then MachineSync, then one machine at a time; code called from
// here must keep to that order.
void PreemptResourcesTracker::printInventory() {
  static const char* const fn = "static void PreemptResourcesTracker::printInventory()";
  cmModel& model = cmModel::the();
  // The virtual spaces and the allocations are the cycle's: read under "Update Queues".
  QueuesRead queues(fn);
  dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
  // The callbacks capture nothing, as eachRecord takes a plain function pointer.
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
  // Holds the machine tree still during the walk. The machines are locked one by one inside it, so
  // each is printed consistently, but they are not frozen together.
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) {
    m->readLock(fn);
    machineInventory(m);
    m->unlock(fn);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  if (ZqCluster* c = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = c->resources.list.next(rc); r; r = c->resources.list.next(rc))
      dprintfx(D_ALWAYS, "BF PR: inventory, ZqCluster::ZQR->used (r,v0,v1), name = %s [%s]\n",
               resourceAmountToString(r->amount).data(), r->name.data());
  }
  VirtualSpaceTable* vs = virtual_spaces();
  // The index k is the number of the space; slots gives the place it is mapped to, and the two may
  // differ.
  for (int k = 0; k < vs->count; ++k)
    dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %lld vsMap[%d] = %d\n", k,
             static_cast<long long>(vs->timeOf(k)), k, vs->slots[k]);
  if (cm* d = cm::thecm) {
    const std::vector<ResourceAllocation*>& list = d->resource_allocation_list;
    // Allocations that are neither top dogs nor reservations print nothing but still use up an
    // index, so a list of top dog, other, reservation shows [0] and [2].
    for (size_t i = 0; i < list.size(); ++i) {
      ResourceAllocation* a = list[i];
      const long long start = a->getStartTime(), end = a->expectedEndTime();
      if (auto* dog = dynamic_cast<TopDog*>(a))
        dprintfx(D_ALWAYS,
                 "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d start=%lld end=%lld\n",
                 static_cast<int>(i), dog->step->id().data(), resourceAmountToString(dog->use_count, 0).data(),
                 a->virtual_space, start, end);
      else if (auto* r = dynamic_cast<ReservationAllocation*>(a))
        dprintfx(D_ALWAYS,
                 "BF PR: inventory, ReservationAllocation in resource_allocation_list[%d]=%s VS=V%d start=%lld "
                 "end=%lld\n",
                 static_cast<int>(i), r->reservation->id.data(), a->virtual_space, start, end);
    }
  }
  dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs->current, vs->last);
}

// Returns 1 when any compared counter differs on any machine, else 0. Differences are logged and
// not corrected. The first pass adds up the steps, the second reads the machines, so step locks
// and machine locks are not held together.
int PreemptResourcesTracker::printAnalysis() {
  static const char* const fn = "static int PreemptResourcesTracker::printAnalysis()";
  // The steps come held, so they stay valid without a lock on the path; release_held below must be
  // reached to let them go.
  std::vector<cmStep*> steps = UserCommand::held_steps();
  const bool adapter_preemption = adapterPreemption();
  // What the steps add up to on each machine, read under each step's lock; then each machine
  // under its own (step locks come before machine locks).
  struct Computed {
    // The zeros matter: a machine that no step is on is compared against them, so a counter left
    // over there shows up as a mismatch.
    int steps = 0, tasks = 0, dstg = 0;
    int adapters[3] = {0, 0, 0};
  };
  std::map<cmMachine*, Computed> computed;
  for (cmStep* s : steps) {
    Step::readLock(s, fn, __LINE__);
    const int st = s->state;
    // The first test is a range over the enum, so it depends on the order of the Step states: a
    // state inserted between PENDING and VACATE_PENDING would count as holding resources.
    const bool holds = ((st >= Step::PENDING && st <= Step::VACATE_PENDING) || st == Step::PREEMPT_PENDING ||
                        st == Step::RESUME_PENDING);
    // A step whose resources were released by preemption no longer counts for steps or tasks, even
    // though its state may still be in the range.
    const bool counts = holds && !s->preempt_released;
    // A preempted step keeps its windows when the cluster does not give them back.
    const bool windows_kept = s->preempt_released && !adapter_preemption;
    const bool dstg = StepAccounting::isDataStaging(s);
    eachAssociation(s, [&](Node* n, cmMachine* on, NodeMachineUsage* u) {
      if (on == nullptr) return;
      // Called for each node and machine pair, so a step with two nodes on one machine adds 2 to
      // steps there. The figure counts placements, not distinct steps.
      Computed& c = computed[on];
      if (counts) {
        c.steps += 1;
        // 2 initiators with a task_count of 3 make 6 tasks. A pair without usage adds none but has
        // still been counted as a step. Data staging tasks go to their own sum, as the machine
        // keeps them in a separate counter.
        const int tasks = n->initiatorCount(0) * (u ? u->task_count : 0);
        (dstg ? c.dstg : c.tasks) += tasks;
      }
      // Windows have a wider condition than steps and tasks: a preempted step that kept its
      // windows still adds to the adapters here.
      if ((counts || windows_kept) && u) {
        ContextList<ZqAdapterUsage>::cursor_t at = nullptr;
        for (ZqAdapterUsage* a = u->adapterUsages.list.next(at); a; a = u->adapterUsages.list.next(at)) {
          const int i = countedIndex(a->adapterName);
          // A negative window means that no window was assigned, so such a use is not counted.
          if (i >= 0 && a->window >= 0) c.adapters[i] += 1;
        }
      }
    });
    Step::unlock(s, fn, __LINE__);
  }
  // The sums no longer need the steps, so they are let go before any machine lock is taken.
  UserCommand::release_held(steps);
  int mismatch = 0;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) {
    // Looked up with count first so that the map does not grow. The keys are compared as pointers
    // and not followed, so one whose machine is no longer in the tree is simply not reached.
    const Computed c = computed.count(m) ? computed[m] : Computed();
    m->readLock(fn);
    dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().data());
    const int real_steps = m->steps_running.getReal(), real_tasks = m->tasks_running.getReal(),
              real_dstg = m->dstg_tasks_run.getReal();
    dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", c.steps, real_steps);
    if (c.steps != real_steps) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
      mismatch = 1;
    }
    dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", c.tasks, real_tasks);
    if (c.tasks != real_tasks) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
      mismatch = 1;
    }
    dprintfx(D_ALWAYS, "BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n", c.dstg, real_dstg);
    if (c.dstg != real_dstg) {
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
      // Adapters outside kCounted were not added up in the first pass, so comparing them would
      // report a false mismatch.
      if (i < 0) continue;
      const int real = a->windowUse.getReal();
      dprintfx(D_ALWAYS, kLine[i], c.adapters[i], real);
      if (c.adapters[i] != real) {
        dprintfx(D_ALWAYS, "%s", kError[i]);
        mismatch = 1;
      }
    }
    // For information: nothing is recomputed for this count, so it does not affect the result.
    dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtually_preempted_steps);
    m->unlock(fn);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath() {
  static const char* const fn = "static void PreemptResourcesTracker::printGlobalStepPath()";
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  // Taken before the collection's lock, and released after it, so that the path is not needed
  // while that lock is held.
  std::vector<cmStep*> steps = UserCommand::held_steps();
  // The places in the collection are read under its lock, taken after "global_steppath"
  // is let go (the lock order puts the path first).
  lock_read(c->lock, fn, "JobStartPreemptCollection");
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  for (cmStep* s : steps) {
    // The starting list is asked first, so a step in both lists shows as "s". "r" is what is left
    // over: the step is in neither list, whatever its state, which is printed beside it.
    const char* place = c->findStartingStep(s) != c->startingEnd()             ? "s"
                        : c->findPreemptPendingStep(s) != c->preemptPendingEnd() ? "p"
                                                                                 : "r";
    Step::readLock(s, fn, __LINE__);
    dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().data(), place, Step::stateName(s->state));
    // Called under the step's read lock, which keeps its nodes and usages steady while they are
    // walked.
    printMachineList(s);
    Step::unlock(s, fn, __LINE__);
  }
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
  lock_release(c->lock, fn, "JobStartPreemptCollection");
  UserCommand::release_held(steps);
}

// Takes no lock itself; the caller must hold the step's.
void PreemptResourcesTracker::printMachineList(cmStep* step) {
  // Saves the walk and the building of strings when the flag is off. The step line of
  // printGlobalStepPath uses D_ALWAYS and so can appear without these details.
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
          // -1 stands for no window. Windows 4, -1 and 7 print as "4 7", because the blank is
          // added only once the text holds something.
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
  // The same nesting as in printInventory: the tree first, then each machine for its own line.
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) {
    m->readLock(fn);
    dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().data(),
             m->virtually_preempted_steps);
    m->unlock(fn);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
}

void PreemptResourcesTracker::printGrallixInventory() {
  // Both the daemon and its machine may be missing; either way an error is logged and no lock is
  // touched.
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "GX: inventory ERROR: cm::thecm->gxMachine() is NULL!\n");
    return;
  }
  static const char* const fn = "static void PreemptResourcesTracker::printGrallixInventory()";
  // Returns a temporary string, so the data() pointer taken from it lasts until the end of the
  // dprintfx call it stands in and must not be stored.
  auto text = [](GxAmount& a) { return static_cast<string>(a); };
  // This one lock is held over the whole dump, so base partitions, node cards, switches and wires
  // are printed from the same state.
  lock_read(m->machineLock(), fn, "gx_machine.lock");
  for (cmGxBP* bp : m->bpList()) {
    dprintfx(D_NEGOTIATE, "GX: BP %s state=%d drained=%d exclusive(%s) steps_running(%s) reserved(%s) reservedSmall(%s)\n",
             bp->id().data(), bp->state, bp->drained ? 1 : 0, text(bp->exclusive).data(), text(bp->steps_running).data(),
             text(bp->reserved).data(), text(bp->reservedSmall).data());
    for (auto it = bp->nodeCardTable.begin(); it != bp->nodeCardTable.end(); ++it) {
      cmGxNodeCard* nc = it->value;
      dprintfx(D_NEGOTIATE, "GX:   NC %s state=%d exclusive(%s) steps_running(%s) reserved(%s)\n", nc->id.data(),
               nc->state, text(nc->exclusive).data(), text(nc->steps_running).data(), text(nc->reserved).data());
      // Slots of ioNodes may be null and are passed over.
      for (cmGxIONode* io : nc->ioNodes)
        if (io) dprintfx(D_NEGOTIATE, "GX:     IONode %s exclusive(%s) reserved(%s)\n", io->id.data(),
                         text(io->exclusive).data(), text(io->reserved).data());
    }
  }
  for (auto it = m->switchTable.begin(); it != m->switchTable.end(); ++it)
    dprintfx(D_NEGOTIATE, "GX: Switch %s state=%d\n", it->value->id().data(), it->value->state);
  for (cmGxWire* w : m->wireList())
    dprintfx(D_NEGOTIATE, "GX: Wire %s state=%d exclusive(%s) reserved(%s)\n", w->id().data(), w->state,
             text(w->exclusive).data(), text(w->reserved).data());
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}

void PreemptResourcesTracker::printGrallixPartitionInventory() {}
