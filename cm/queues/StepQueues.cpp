/*
 * Keeps steps in ordered queues according to what they wait for or do, and keeps machine and owner
 * counts in step with them. Entering the global-wait, fastpath or system-preempted queue sets a
 * dirty bit, and update_queue_info later numbers the steps of the marked queues. Each machine has
 * a pending queue, a running queue and a step path: enqueue_pending and enqueue_running fill them,
 * and giveBack clears the paths before accounting_ returns the resources. Tree lookups add a
 * reference that has to be released, and the methods that return lists of steps pass such
 * references to the caller.
 */
#include "cm/queues/StepQueues.h"

#include <algorithm>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/sched/Scheduler.h"
#include "cm/model/UserRec.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/cmTimeDelayQueues.h"
#include "zqapi/log/Debug.h"

// A machine's queues: its pending and running steps (those whose first machine it is) and
// every pending or running step that uses it.
struct StepQueues::MachineSteps {
  BTreeManager<cmStep, cmStep> pending{step_compare};
  BTreeManager<cmStep, cmStep> running{step_compare};
  // A step on three machines is on three of these paths, but in the pending or running queue of
  // one machine.
  BTreeManager<cmStep, cmStep> steppath{step_compare};
};

// The comparator decides what a lookup must pass: userpreempted_ is ordered by step id and
// searched with an id string, while globalwait_, fastpath_ and systempreempted_ are searched with
// the step itself.
StepQueues::StepQueues()
    : hold_(step_compare),
      completed_(step_compare),
      minimum_(step_compare),
      globalwait_(step_prio_compare),
      fastpath_(step_prio_compare),
      systempreempted_(step_preempted_prio_compare),
      userpreempted_(step_id_compare),
      deferred_(step_compare) {}

int StepQueues::queue_to_schedd(cmMachine* m, OutboundTransAction* tx) {
  return cmModel::the().queue_to_schedd(m, tx);
}

// The step goes to the delay queues when these are set and to deferred_ otherwise.
// dequeue_deferred makes the same choice, so delay_queues_ must not be set or cleared while steps
// are deferred: they would be looked for in the wrong queue.
int StepQueues::enqueue_deferred(cmStep* s) {
  return delay_queues_ ? delay_queues_->deferred_queue.enqueue(s) : deferred_.enqueue(s, nullptr);
}

int StepQueues::dequeue_deferred(cmStep* s) {
  return delay_queues_ ? delay_queues_->deferred_queue.dequeue(s) : deferred_.dequeue(s);
}

int StepQueues::dequeue_assigned(cmStep* s) { return delay_queues_ ? delay_queues_->assigned_queue.dequeue(s) : 0; }

StepQueues::~StepQueues() {
  // The queues' references go with the steps' owners; the schedd paths' are ours.
  for (auto& [m, steps] : schedd_steps_)
    for (cmStep* s : steps) s->rel_ref(nullptr);
}

bool StepQueues::backfill() const { return cmModel::the().scheduler_type == Scheduler::BACKFILL; }

bool StepQueues::inNotQueued(cmStep* s) {
  return s->user_class_rec && s->user_class_rec->not_queued_queue.find(s) != nullptr && release(s);
}

// find returns a step with a reference added, which a plain membership test has no use for. This
// drops it and returns true, so it can stand behind && and run only when the step was found.
bool StepQueues::release(cmStep* s) {
  s->rel_ref(nullptr);
  return true;
}

StepQueues::MachineSteps& StepQueues::machineSteps(ZqMachine* m) {
  // The record is made on first use. It is held through a pointer, so a reference to it stays good
  // when records for other machines are added; enqueueOnMachines relies on this, as it may add
  // some while it holds one machine's queue.
  std::unique_ptr<MachineSteps>& slot = machines_[m];
  if (!slot) slot.reset(new MachineSteps);
  return *slot;
}

bool StepQueues::inUserPreempted(cmStep* s) {
  string id = s->id();
  return userpreempted_.find(&id) != nullptr && release(s);
}
std::vector<cmStep*> StepQueues::queueSteps(BTreeManager<cmStep, cmStep>& queue) {
  std::vector<cmStep*> out;
  queue.scan(
      [](cmStep* s, void* v, void*) {
        // Each step in the result carries a reference, so it stays valid after leaving the queue.
        // The caller has to release every one of them.
        s->get_ref("queueSteps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

std::vector<cmStep*> StepQueues::runningSteps(ZqMachine* m) {
  // Searched with find instead of machineSteps, so that asking about an unknown machine gives an
  // empty list and creates no record for it.
  auto it = machines_.find(m);
  return it == machines_.end() ? std::vector<cmStep*>{} : queueSteps(it->second->running);
}

std::vector<cmStep*> StepQueues::pendingSteps(ZqMachine* m) {
  auto it = machines_.find(m);
  return it == machines_.end() ? std::vector<cmStep*>{} : queueSteps(it->second->pending);
}

bool StepQueues::inRunning(ZqMachine* m, cmStep* s) {
  return machineSteps(m).running.find(s) != nullptr && release(s);
}
bool StepQueues::inPending(ZqMachine* m, cmStep* s) {
  return machineSteps(m).pending.find(s) != nullptr && release(s);
}
bool StepQueues::onStepPath(ZqMachine* m, cmStep* s) {
  return machineSteps(m).steppath.find(s) != nullptr && release(s);
}
bool StepQueues::inScheddSteps(cmStep* s) {
  // The step is looked for under its present schedd_machine, which is right only as long as that
  // field is changed through change_schedd. Counting in the set adds no reference, so there is
  // none to release.
  auto it = schedd_steps_.find(s->schedd_machine);
  return it != schedd_steps_.end() && it->second.count(s);
}

void StepQueues::change_schedd(cmStep* s, cmMachine* to) {
  static const char* const fn = "void StepQueues::change_schedd(cmStep*, cmMachine*)";
  cmMachine* from = s->schedd_machine;
  if (from == to) return;
  auto it = schedd_steps_.find(from);
  // The entry moves to the new machine together with its reference to the step, so none is taken
  // or dropped here; the destructor still releases one for each entry.
  const bool listed = it != schedd_steps_.end() && it->second.erase(s) > 0;
  // A counted step takes its count along: with 3 running for the old machine and 1 for the new,
  // both end at 2. A step that is not in counted_running_ changes neither.
  const bool running = counted_running_.count(s) > 0;
  if (running && from) schedd_running_[from] -= 1;
  // The step owns a reference to its schedd_machine, so a change takes one on the new machine and
  // drops the one on the old. Either side may be null.
  if (to) to->get_ref(fn);
  if (from) from->rel_ref(fn);
  s->schedd_machine = to;
  if (listed) schedd_steps_[to].insert(s);
  if (running && to) schedd_running_[to] += 1;
}

int StepQueues::scheddRunning(cmMachine* m) const {
  auto it = schedd_running_.find(m);
  return it == schedd_running_.end() ? 0 : it->second;
}

void StepQueues::setDirty(int flag) {
  static const char* const fn = "void cm::setQueueDirty(int)";
  lock_write(queue_dirty_lock_, fn, "queue_dirty_flags");
  // Bits are added, so marks set earlier for other queues last until update_queue_info has dealt
  // with them.
  queue_dirty_flags_ |= flag;
  lock_release(queue_dirty_lock_, fn, "queue_dirty_flags");
}

// The queue kind and position are read by queries under "Update Queues", which is held here.
void StepQueues::clearQueueInfo(cmStep* s) {
  // Kind 0 means that the step is in no numbered queue, as the kinds in use are the dirty bits
  // themselves; positions start at 1.
  s->queue_kind = 0;
  s->queue_position = 0;
}

void StepQueues::enqueue_globalwait(cmStep* s) {
  static const char* const fn = "void cm::enqueue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", fn,
           static_cast<int>(globalwait_.count()));
  // A step can be in this queue only once. A refused insert means that the caller has lost track
  // of it, and it ends in ZQEXCEPT instead of passing unnoticed.
  if (!globalwait_.enqueue(s, nullptr)) ZQEXCEPT("Step %s already in global wait queue.", s->id().data());
  setDirty(GLOBAL_WAIT_DIRTY);
  dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", fn,
           static_cast<int>(globalwait_.count()));
}

void StepQueues::dequeue_globalwait(cmStep* s) {
  static const char* const fn = "void cm::dequeue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", fn,
           static_cast<int>(globalwait_.count()));
  if (!globalwait_.dequeue(s)) ZQEXCEPT("Step %s not in global wait queue.", s->id().data());
  clearQueueInfo(s);
  dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", fn,
           static_cast<int>(globalwait_.count()));
}

void StepQueues::enqueue_fastpath(cmStep* s) {
  static const char* const fn = "void cm::enqueue_fastpath(cmStep*)";
  dprintfx(D_QUEUE, "%s: before enqueue, fastpath count is %d\n", fn,
           static_cast<int>(fastpath_.count()));
  if (!fastpath_.enqueue(s, nullptr)) ZQEXCEPT("Step %s already in fastpath queue.", s->id().data());
  setDirty(FASTPATH_DIRTY);
  dprintfx(D_QUEUE, "%s: after enqueue, fastpath count is %d\n", fn,
           static_cast<int>(fastpath_.count()));
}

void StepQueues::dequeue_fastpath(cmStep* s) {
  static const char* const fn = "void cm::dequeue_fastpath(cmStep*)";
  dprintfx(D_QUEUE, "%s: before dequeue, fastpath count is %d\n", fn,
           static_cast<int>(fastpath_.count()));
  // Here the step has to be present, unlike in the two preempted queues, whose dequeue methods
  // report a miss to their caller.
  if (!fastpath_.dequeue(s)) ZQEXCEPT("Step %s not in fastpath queue.", s->id().data());
  clearQueueInfo(s);
  dprintfx(D_QUEUE, "%s: after dequeue, fastpath count is %d\n", fn,
           static_cast<int>(fastpath_.count()));
}

void StepQueues::enqueue_systempreempted(cmStep* s) {
  dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
           static_cast<int>(systempreempted_.count()));
  if (!systempreempted_.enqueue(s, nullptr))
    ZQEXCEPT("Step %s already in system preempted queue.", s->id().data());
  setDirty(SYSTEM_PREEMPTED_DIRTY);
  dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
           static_cast<int>(systempreempted_.count()));
  // The owners' counters follow the queue, so they rise only after the insert has succeeded. A
  // step without a user or group record skips that side.
  if (s->user_rec) s->user_rec->sys_preempted_steps_queued += 1;
  if (s->group_rec) s->group_rec->sys_preempted_steps_queued += 1;
  dprintfx(D_FULLDEBUG,
           "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
           "sys_preempted_steps_queued=%d \n",
           s->user_rec ? s->user_rec->sys_preempted_steps_queued : 0,
           s->group_rec ? s->group_rec->sys_preempted_steps_queued : 0);
}

int StepQueues::dequeue_systempreempted(cmStep* s) {
  dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
           static_cast<int>(systempreempted_.count()));
  const int rc = systempreempted_.dequeue(s);
  dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", rc);
  // A miss is no error here, since dequeue_preempted tries this queue first and the user-preempted
  // one next. The counters fall only after a real removal, so a miss leaves them correct.
  if (rc) {
    if (s->user_rec) s->user_rec->sys_preempted_steps_queued -= 1;
    if (s->group_rec) s->group_rec->sys_preempted_steps_queued -= 1;
    dprintfx(D_FULLDEBUG,
             "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->sys_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->sys_preempted_steps_queued : 0);
    clearQueueInfo(s);
  }
  return rc;
}

void StepQueues::enqueue_userpreempted(cmStep* s) {
  dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  userpreemptedpath count is %d.\n",
           static_cast<int>(userpreempted_.count()));
  // The key is the step's id, and lookup and removal pass an id string as well. No dirty bit is
  // set, because update_queue_info does not number this queue.
  string id = s->id();
  if (!userpreempted_.enqueue(s, &id))
    ZQEXCEPT("Step %s already in user preempted queue.", s->id().data());
  dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
           static_cast<int>(userpreempted_.count()));
  if (s->user_rec) s->user_rec->user_preempted_steps_queued += 1;
  if (s->group_rec) s->group_rec->user_preempted_steps_queued += 1;
  dprintfx(D_FULLDEBUG,
           "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
           "user_preempted_steps_queued=%d \n",
           s->user_rec ? s->user_rec->user_preempted_steps_queued : 0,
           s->group_rec ? s->group_rec->user_preempted_steps_queued : 0);
}

int StepQueues::dequeue_userpreempted(cmStep* s) {
  dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
           static_cast<int>(userpreempted_.count()));
  string id = s->id();
  const int rc = userpreempted_.dequeue(&id);
  dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", rc);
  if (rc) {
    if (s->user_rec) s->user_rec->user_preempted_steps_queued -= 1;
    if (s->group_rec) s->group_rec->user_preempted_steps_queued -= 1;
    dprintfx(D_FULLDEBUG,
             "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->user_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->user_preempted_steps_queued : 0);
  }
  return rc;
}

// Adds the step's initiators to each of its machines for sign 1 and takes them off for -1: a
// machine at 10 on which the step has 4 goes to 14 or to 6. The data-staging flags choose the
// counter, so they must be the same at both calls, or the amount would be taken from a counter
// that never received it.
void StepQueues::preemptedInitiators(cmStep* s, int sign) {
  const char* fn = sign > 0 ? "void cm::enqueue_step_preempted(cmStep*)" : "void cm::dequeue_preempted(cmStep*)";
  const char* op = sign > 0 ? "enqueue_step_preempted" : "dequeue_preempted";
  const char* done = sign > 0 ? "incremented" : "decremented";
  const bool dstg = StepAccounting::isDataStaging(s);
  Step::MachineList::cursor_t link = nullptr;
  for (ZqMachine* m = s->getFirstMachine(link); m;) {
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (c == nullptr) ZQEXCEPT("Machine %s of step %s is no negotiator machine.", m->name().data(), s->id().data());
    c->writeLock(fn);
    int& count = dstg ? c->dstg_preempted_initiators : c->preempted_initiators;
    count += sign * StepAccounting::initiatorsOn(s, m);
    dprintfx(D_FULLDEBUG, "%s: %s %s to %d on machine %s\n", op,
             dstg ? "dstg_preempted_initiators" : "preempted_initiators", done, count, m->name().data());
    c->unlock(fn);
    Step::MachineList::AttributedAssociation* a = s->machines.associations.next(link);
    m = a ? a->object : nullptr;
  }
}

void StepQueues::dequeue_preempted(cmStep* s) {
  // The machine counts come down before the queues are searched. The step is expected in one of
  // the two; if neither has it, the call ends in ZQEXCEPT.
  preemptedInitiators(s, -1);
  if (dequeue_systempreempted(s)) return;
  dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
  if (dequeue_userpreempted(s)) return;
  dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
  ZQEXCEPT("Step %s not found in systempreempted or userpreempted queues.", s->id().data());
}

namespace {
// Puts the step into the given queue of its first machine and then on the step path of each
// machine it uses. The result says only whether that queue took the step; being on a path already
// does not change it.
int enqueueOnMachines(ZqMachine* first, cmStep* s, bool running,
                      BTreeManager<cmStep, cmStep>& queue,
                      const std::function<BTreeManager<cmStep, cmStep>&(ZqMachine*)>& pathOf) {
  const char* fn = running ? "int cmMachine::enqueue_running(cmStep*)"
                           : "int cmMachine::enqueue_pending(cmStep*)";
  const char* where = running ? "cmMachine::enqueue_running" : "cmMachine::enqueue_pending";
  cmMachine* c = dynamic_cast<cmMachine*>(first);
  // This lock covers the queue insert alone. It is let go before the loop, which locks each
  // machine in turn for its path, the first one included.
  if (c) c->writeLock(fn);
  const int inserted = queue.enqueue(s, nullptr);
  if (c) c->unlock(fn);
  int i = 0;
  Step::MachineList::cursor_t link = nullptr;
  for (ZqMachine* m = s->getFirstMachine(link); m; ++i) {
    // The machine's step path and step list change under its lock, as its traces say.
    cmMachine* held = dynamic_cast<cmMachine*>(m);
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine[%d] for machine %s in %s\n", i,
             m->name().data(), where);
    if (held) held->writeLock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", i,
             m->name().data(), where);
    // append_step runs only for a step that is new on the path, so its id does not appear twice in
    // the machine's step list.
    if (pathOf(m).enqueue(s, nullptr)) m->append_step(s->id());
    if (held) held->unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n", i,
             m->name().data(), where);
    Step::MachineList::AttributedAssociation* a = s->machines.associations.next(link);
    m = a ? a->object : nullptr;
  }
  return inserted;
}
}  // namespace

int StepQueues::enqueue_running(ZqMachine* m, cmStep* s) {
  return enqueueOnMachines(m, s, true, machineSteps(m).running,
                           [this](ZqMachine* x) -> BTreeManager<cmStep, cmStep>& {
                             return machineSteps(x).steppath;
                           });
}

int StepQueues::enqueue_pending(ZqMachine* m, cmStep* s) {
  return enqueueOnMachines(m, s, false, machineSteps(m).pending,
                           [this](ZqMachine* x) -> BTreeManager<cmStep, cmStep>& {
                             return machineSteps(x).steppath;
                           });
}

void StepQueues::giveBack(cmStep* s) {
  static const char* const fn = "void cmStep::decrement_count()";
  Step::MachineList::cursor_t link = nullptr;
  for (ZqMachine* m = s->getFirstMachine(link); m;) {
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (c) c->writeLock(fn);
    MachineSteps& ms = machineSteps(m);
    // The step list is emptied and filled again from the path, so that the two agree after the
    // removal. A machine whose path did not have the step keeps its list as it is.
    if (ms.steppath.dequeue(s)) {
      m->set_step_list(nullptr);
      ms.steppath.scan([](cmStep* on, void* mm, void*) { static_cast<ZqMachine*>(mm)->append_step(on->id()); },
                       m, nullptr);
    }
    if (c) c->unlock(fn);
    Step::MachineList::AttributedAssociation* a = s->machines.associations.next(link);
    m = a ? a->object : nullptr;
  }
  // The charge has to go back before the assignment: while the assignment's entries are still
  // listed, decrement_count leaves the floating resources to release_assignment, which then clears
  // the entries.
  accounting_.decrement_count(s);
  // What the hold-and-defer assignment took of each machine goes back with the machines.
  accounting_.release_assignment(s);
  // The machines assigned to it are gone with the give-back: a later assignment counts anew.
  std::fill(s->run_mach.begin(), s->run_mach.end(), nullptr);
  s->assigned_count = 0;
}

std::vector<cmStep*> StepQueues::minimumSteps() {
  std::vector<cmStep*> out;
  // As in queueSteps, each step returned holds a reference that the caller has to release.
  minimum_.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("std::vector<cmStep*> StepQueues::minimumSteps()");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

// Takes the step out of this one queue only. It stays on the step paths of its machines until
// giveBack.
int StepQueues::dequeue_running(ZqMachine* m, cmStep* s) { return machineSteps(m).running.dequeue(s); }
int StepQueues::dequeue_pending(ZqMachine* m, cmStep* s) { return machineSteps(m).pending.dequeue(s); }

void StepQueues::swap_key(cmStep* a, cmStep* b) {
  // A fixed priority on either step blocks the whole exchange, order date and arrival sequence
  // included.
  if ((a->flags & Step::SYSPRIO_FIXED) || (b->flags & Step::SYSPRIO_FIXED)) return;
  if (a->queueSysPrio != b->queueSysPrio) {
    const int pa = a->queueSysPrio, pb = b->queueSysPrio;
    // With 50 and 20 the steps end at 20 and 50, and each keeps its former value in
    // prevQueueSysPrio. Equal priorities skip this, so an earlier prevQueueSysPrio is not
    // overwritten.
    a->prevQueueSysPrio = pa;
    b->prevQueueSysPrio = pb;
    a->queueSysPrio = pb;
    b->queueSysPrio = pa;
  }
  // Exchanged even when the priorities are equal. No queue is reordered here, so steps held in a
  // tree that is ordered by these fields have to be taken out before the call and put back after
  // it.
  std::swap(a->order_date, b->order_date);
  std::swap(a->arrival_seq, b->arrival_seq);
}

void StepQueues::markRescan(cmStep* s) {
  dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", s->id().data());
  // The flag is set for the whole class, while the stamp is the step's own; a step without a class
  // record still gets a new stamp.
  if (s->class_rec) s->class_rec->class_flags |= ClassRec::NEEDS_SCAN;
  s->change_stamp = cmModel::the().microStamp();
}

void StepQueues::check_maxrunning(cmStep* step) {
  static const char* const fn = "void cm::check_maxrunning(cmStep*)";
  // The test uses the state the step was queued under, not its present one. For a state outside
  // these four no other step is marked.
  const int last = step->queued_state;
  if (last != Step::PENDING && last != Step::STARTING && last != Step::RUNNING &&
      last != Step::VACATE_PENDING)
    return;
  // Only idle steps are marked, and the state is read under the step's own write lock. The step
  // passed in is skipped, since it is the one giving up its place.
  auto markIdle = [&](cmStep* other) {
    if (other == step) return;
    Step::writeLock(other, fn, __LINE__);
    if (other->state == Step::IDLE) markRescan(other);
    Step::unlock(other, fn, __LINE__);
  };
  if (cmMachine* m = step->schedd_machine) {
    auto lim = schedd_limit_.find(m);
    // The test holds when one more running step would reach the limit exactly. With a limit of 5
    // and 4 running, the others may have been held up until now; with 3 running there was already
    // room, and nothing is marked. A machine without an entry in schedd_limit_ has no limit to
    // test.
    if (lim != schedd_limit_.end() && scheddRunning(m) + 1 == lim->second)
      for (cmStep* other : std::vector<cmStep*>(schedd_steps_[m].begin(), schedd_steps_[m].end()))
        markIdle(other);
  }
  auto owner = [&](OwnerRec* o) {
    // The same test for a user or group: with maxjobs at 10 it passes when 9 are running. An
    // absent record marks nothing.
    if (!o || o->steps_running.getReal() + 1 != o->maxjobs) return;
    // The steps of all the owner's classes are collected first and marked when the scans are over,
    // so no step is locked inside a scan. No references are taken, so the steps must not be freed
    // before the marking loop ends.
    std::vector<cmStep*> steps;
    o->class_records.scan(
        [](AuxClassRec* a, void* out, void*) {
          a->queued_queue.scan(
              [](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); },
              out, nullptr);
        },
        &steps, nullptr);
    for (cmStep* other : steps) markIdle(other);
  };
  owner(step->user_rec);
  owner(step->group_rec);
}

void StepQueues::update_queue_info() {
  static const char* const fn = "void cm::update_queue_info()";
  // A quick look under the read lock, which spares the write lock when nothing is marked. The lock
  // is given up in between, so the bits are tested again below; if another thread has done the
  // numbering by then, no branch is taken.
  lock_read(queue_dirty_lock_, fn, "queue_dirty_flags");
  const int any = queue_dirty_flags_;
  lock_release(queue_dirty_lock_, fn, "queue_dirty_flags");
  if (!any) return;
  lock_write(queue_dirty_lock_, fn, "queue_dirty_flags");
  struct Numbering {
    int kind;
    int counter;
  };
  // Steps get positions in the order of the tree: three steps in a queue become 1, 2 and 3. Each
  // queue starts its own counter.
  auto number = [](cmStep* s, void* p, void*) {
    Numbering* n = static_cast<Numbering*>(p);
    s->queue_kind = n->kind;
    s->queue_position = n->counter++;
  };
  if (queue_dirty_flags_ & SYSTEM_PREEMPTED_DIRTY) {
    Numbering n{SYSTEM_PREEMPTED_DIRTY, 1};
    systempreempted_.scan(number, &n, nullptr);
  }
  if (queue_dirty_flags_ & GLOBAL_WAIT_DIRTY) {
    Numbering n{GLOBAL_WAIT_DIRTY, 1};
    globalwait_.scan(number, &n, nullptr);
  }
  if (queue_dirty_flags_ & FASTPATH_DIRTY) {
    Numbering n{FASTPATH_DIRTY, 1};
    fastpath_.scan(number, &n, nullptr);
  }
  // Cleared under the same write lock as the numbering. A setDirty from another thread waits for
  // the release, so its mark is not lost and leads to a new numbering at the next call.
  queue_dirty_flags_ = 0;
  lock_release(queue_dirty_lock_, fn, "queue_dirty_flags");
}

namespace {
void showMembers(BTreeManager<cmStep, cmStep>& q) {
  q.scan([](cmStep* s, void*, void*) { dprintfx(D_QUEUE, "\t\t\tFound step %s\n", s->id().data()); },
         nullptr, nullptr);
}
void showOwner(OwnerRec* o, const char* kind) {
  // The scan callback captures nothing, so the owner and its label reach it through this struct,
  // which lives until the scan has returned.
  struct Ctx {
    OwnerRec* o;
    const char* kind;
  } ctx{o, kind};
  o->class_records.scan(
      [](AuxClassRec* a, void* p, void*) {
        Ctx* c = static_cast<Ctx*>(p);
        dprintfx(D_QUEUE, "\t\t%s %s class %s queued queue\n", c->kind, c->o->name, a->class_rec->name);
        showMembers(a->queued_queue);
        dprintfx(D_QUEUE, "\t\t%s %s class %s not queued queue\n", c->kind, c->o->name, a->class_rec->name);
        showMembers(a->not_queued_queue);
      },
      &ctx, nullptr);
}
}  // namespace

void StepQueues::show_queues(cmStep* s) {
  // Without this test every queue would be walked although nothing is printed.
  if (!dprintf_flag_is_set(D_QUEUE)) return;
  // The step's class, user and group records and its two class records within them are used
  // untested from here on, so all of them must be set when D_QUEUE is on.
  const char* cls = s->class_rec->name;
  dprintfx(D_QUEUE, "\t\tUser %s class %s queued queue\n", s->user_rec->name, cls);
  showMembers(s->user_class_rec->queued_queue);
  dprintfx(D_QUEUE, "\t\tUser %s class %s not queued queue\n", s->user_rec->name, cls);
  showMembers(s->user_class_rec->not_queued_queue);
  dprintfx(D_QUEUE, "\t\tGroup %s class %s queued queue\n", s->group_rec->name, cls);
  showMembers(s->group_class_rec->queued_queue);
  dprintfx(D_QUEUE, "\t\tGroup %s class %s not queued queue\n", s->group_rec->name, cls);
  showMembers(s->group_class_rec->not_queued_queue);
  dprintfx(D_QUEUE, "\t\tClass %s waiting queue\n", cls);
  showMembers(s->class_rec->waiting_queue);
  dprintfx(D_QUEUE, "\t\tClass %s not queued queue\n", cls);
  showMembers(s->class_rec->not_queued_queue);
}

void StepQueues::show_queues_usergroup() {
  if (!dprintf_flag_is_set(D_QUEUE)) return;
  cmModel& model = cmModel::the();
  // This starts from the model's users and groups instead of from one step, so owners whose queues
  // are empty are listed too, with a heading for each queue and no steps under it.
  model.userpath.scan([](UserRec* u, void*, void*) { showOwner(u, "User"); }, nullptr, nullptr);
  model.grouppath.scan([](GroupRec* g, void*, void*) { showOwner(g, "Group"); }, nullptr, nullptr);
}
