/*
 * Queues of records that each fall due at a given time: finished jobs to forget, pairs of a step
 * and a machine that rejected it, deferred steps, assigned steps and steps with a wall clock
 * limit. Each queue is sorted by a compare function whose first key is the due time, so a timer
 * firing takes records from the front until one is not yet due. IntervalAction gives up lock_
 * around process(), which may wait for "Update Queues", so a record can leave its queue meanwhile
 * and process() learns that from its own dequeue. The lock order is "Update Queues", then the
 * step's lock. State queues are changed through the model's dequeue_step and enqueue_step hooks,
 * which are skipped when not set.
 */
#include "cm/queues/cmTimeDelayQueues.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "cm/model/ClassRec.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/Compare.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"

namespace {

// The void pointer goes through Context first because the queues hand out Context pointers; a
// direct cast would give a wrong address if Context were not at the start of the object.
cmStep* S(void* p) { return static_cast<cmStep*>(static_cast<Context*>(p)); }
cmJob* J(void* p) { return static_cast<cmJob*>(static_cast<Context*>(p)); }
RejectedStepMach* R(void* p) { return static_cast<RejectedStepMach*>(static_cast<Context*>(p)); }

// Compares instead of subtracting: a 64-bit difference cut down to int can lose its sign or
// vanish, as 4294967296 seconds would become 0.
int byTime(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The inactive-until times of the queued jobs, read by job_date_compare.
std::mutex inactive_m;
// Keyed by address, so an entry must be gone before its job can be freed: dequeueJob erases it
// ahead of giving back the queue's reference. While the job is queued the entry must stay, because
// the queue's order depends on it.
std::map<Context*, int64_t> inactive_until;

// A job without an entry gets 0, which sorts ahead of any stamped job and counts as due at once.
int64_t inactiveUntilOf(Context* job) {
  std::lock_guard<std::mutex> g(inactive_m);
  auto it = inactive_until.find(job);
  return it == inactive_until.end() ? 0 : it->second;
}

// The caller holds the step's write lock and takes care of the queues. Setting the state the step
// already has changes nothing, so previousState keeps the last state that really differed and
// stateChangeTime stays the time of the real change.
void changeState(cmStep* s, int to) {
  if (s->state == to) return;
  dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id().data(),
           Step::stateName(s->previousState), Step::stateName(s->state), Step::stateName(to));
  // The order matters: the log line above still prints the former previousState, and state must be
  // saved here before it is overwritten.
  s->previousState = s->state;
  s->state = to;
  s->stateChangeTime = cmModel::now();
  s->lastStateSet = to;
}

// The rescan marks of a step given a machine back: its class is scanned again and the step is
// stamped changed.
void markRescan(cmStep* s) {
  // Or-ed in so that the other class flags survive; a step without a class record only gets its
  // stamp.
  if (s->class_rec) s->class_rec->class_flags |= ClassRec::NEEDS_SCAN;
  s->change_stamp = cmModel::the().microStamp();
}

}  // namespace

// --- orders

int job_date_compare(void* a, void* b) {
  // Jobs due in the same second are told apart by job_compare, so equal times alone do not make
  // two jobs the same record.
  int c =
      byTime(inactiveUntilOf(static_cast<Context*>(a)), inactiveUntilOf(static_cast<Context*>(b)));
  return c ? c : job_compare(J(a), J(b));
}

// One step may be rejected by several machines within the same second; those records differ only
// in the machine name, which is why it is the last key. The microseconds of the record take no
// part.
int step_rejected_date_compare(void* a, void* b) {
  RejectedStepMach* x = R(a);
  RejectedStepMach* y = R(b);
  int c = byTime(x->seconds, y->seconds);
  if (c) return c;
  c = step_compare(x->step(), y->step());
  if (c) return c;
  return strcmpx(x->machine()->name().data(), y->machine()->name().data());
}

// The key is read from the step itself, so deferred_until must not change while the step is
// queued, or the step would stand in the wrong place. The same holds for the assigned stamp and
// the wall clock end times below.
int step_date_compare(void* a, void* b) {
  int c = byTime(S(a)->deferred_until, S(b)->deferred_until);
  return c ? c : step_compare(S(a), S(b));
}

int step_assigned_date_compare(void* a, void* b) {
  int c = byTime(S(a)->assigned_stamp, S(b)->assigned_stamp);
  return c ? c : step_compare(S(a), S(b));
}

namespace {
// Shared by the hard and the soft order, which differ only in the times passed in. A step without
// a job compares as if its job had an empty name.
int wallclockCompare(cmStep* a, cmStep* b, int64_t ta, int64_t tb) {
  int c = byTime(ta, tb);
  if (c) return c;
  c = step_compare(a, b);
  if (c) return c;
  const char* ja = a->job ? a->job->name.data() : "";
  const char* jb = b->job ? b->job->name.data() : "";
  return strcmpx(ja, jb);
}
}  // namespace

int step_wallclock_hard_date_compare(void* a, void* b) {
  return wallclockCompare(S(a), S(b), S(a)->hard_end_time, S(b)->hard_end_time);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
  return wallclockCompare(S(a), S(b), S(a)->soft_end_time, S(b)->soft_end_time);
}

// Scan callback that gathers records so that the queue can be changed after the scan rather than
// during it. Each record gets a reference that whoever empties the vector gives back. The third
// argument has no use here and must be null.
int insert_context(Context* rec, void* vector, void* third) {
  if (!rec || !vector || third)
    ZQEXCEPT("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(rec), vector, third);
  rec->get_ref(nullptr);
  static_cast<std::vector<Context*>*>(vector)->push_back(rec);
  return 1;
}

// --- common

DelayQueueEnv daemonDelayQueueEnv(cm* daemon) {
  // The two lambdas read the interval and the cluster's role at each call, so later changes are
  // seen. They and the two addresses point into the daemon, which must outlive the environment.
  // The step_queues and queue_to_startd members are not set here; the code using them has a
  // fallback for each.
  DelayQueueEnv env;
  env.update_queues = &daemon->update_queues_lock;
  env.dispatch_event = &daemon->dispatch_event;
  env.negotiator_interval = [daemon] { return daemon->max_cycle_delay.load(); };
  env.scale_across_main = [daemon] { return daemon->cluster().isScaleAcrossMain(); };
  return env;
}

// The label only serves the log. This lock is taken before any step lock, and each call needs a
// matching unlockQueues on every way out.
void cmTimeDelayQueue::lockQueues(const char* label) {
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
  env_->update_queues->p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
}

void cmTimeDelayQueue::unlockQueues(const char* label) {
  env_->update_queues->v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", label);
}

// Wakes the dispatcher only where there is an event and a positive interval; otherwise the request
// is just logged.
void cmTimeDelayQueue::requestCycle(const char* who) {
  dprintfx(D_NEGOTIATE, "%s requests NEGOTIATOR CYCLE\n", who);
  if (!env_->dispatch_event || !env_->negotiator_interval || env_->negotiator_interval() <= 0)
    return;
  Event& e = *env_->dispatch_event;
  e.lock.p();
  // Tested under the event's lock, so that requests arriving before the event is consumed merge
  // into one post.
  if (!e.posted) e.do_post(1);
  e.lock.v();
}

// Entered and left with lock_ held for writing. Example: at time 100 with records due at 98, 100
// and 103, the first two fire; if handling them takes until 104, the third fires in the same run.
// A record that process() leaves at the front ends the loop through the done set instead of being
// taken again and again.
void cmTimeDelayQueue::IntervalAction() {
  static const char* const fn = "virtual void TimeDelayQueue::IntervalAction()";
  int64_t now = Clock::current()->wall_s();
  // Held until the firing ends, so that no other record can take a processed one's address.
  std::set<Context*> done;
  // The time is read again after each process(), which may have waited for "Update Queues":
  // what came due meanwhile fires now, and the re-arm counts from now.
  for (Context* rec = first_record(); rec && get_timestamp(rec) <= now && !done.count(rec);
       rec = first_record(), now = Clock::current()->wall_s()) {
    done.insert(rec);
    // Taken while lock_ is still held: once it is released, another thread may dequeue the record
    // and drop what may be its last other reference.
    rec->get_ref(fn);
    lock_release(lock_, fn, "interval timer");
    process(rec);
    lock_write(lock_, fn, "interval timer");
  }
  rearm(now);
  for (Context* rec : done) rec->rel_ref(fn);
}

// Whole seconds: with a delay of 86400, a record stamped at 1000 is due at 87400.
int64_t cmTimeDelayQueue::stamp() const { return Clock::current()->wall_s() + delay_; }

// The results are ignored on purpose: after its soft limit has fired, for instance, a step may be
// left in the hard queue only.
void cmTimeDelayQueues::leave_wallclock_queues(cmStep* step) {
  wallclock_hard_queue.dequeue(step);
  wallclock_soft_queue.dequeue(step);
}

void cmTimeDelayQueues::stop() {
  inactive_queue.stop();
  reject_queue.stop();
  deferred_queue.stop();
  assigned_queue.stop();
  wallclock_hard_queue.stop();
  wallclock_soft_queue.stop();
}

// --- inactive

InactiveQueue::InactiveQueue(DelayQueueEnv* env) : cmTimeDelayQueue(job_date_compare, env) {
  // Until a reading of the configuration sets the remove-completed interval, a finished job is
  // kept (a day at most) rather than forgotten while its steps may still be arriving.
  set_delay(86400);
}

// The timer is stopped first so that no firing runs into the teardown. Two references go for each
// job: the queue's inside dequeueJob, then the one the scan took.
InactiveQueue::~InactiveQueue() {
  stop();
  std::vector<Context*> left;
  scan(insert_context, &left, nullptr);
  for (Context* rec : left) {
    dequeueJob(J(rec));
    rec->rel_ref(nullptr);
  }
}

void InactiveQueue::set_timestamp(Context* rec) {
  std::lock_guard<std::mutex> g(inactive_m);
  inactive_until[rec] = stamp();
}

int64_t InactiveQueue::get_timestamp(Context* rec) { return inactiveUntilOf(rec); }

int64_t InactiveQueue::inactiveUntil(cmJob* job) { return inactiveUntilOf(job); }

// The reference is taken before the job becomes visible in the queue, since a timer firing could
// otherwise dequeue it and release a reference not yet taken. A refused job gives it straight back
// and 0 is returned.
int InactiveQueue::enqueueJob(cmJob* job) {
  job->get_ref("int InactiveQueue::enqueueJob(cmJob*)");
  if (enqueue(job)) return 1;
  job->rel_ref("int InactiveQueue::enqueueJob(cmJob*)");
  return 0;
}

// Only the caller whose dequeue succeeds erases the time and gives up the queue's reference, so
// two threads removing the same job cannot release it twice. The caller needs its own reference to
// use the job afterwards.
int InactiveQueue::dequeueJob(cmJob* job) {
  if (!dequeue(job)) return 0;
  {
    std::lock_guard<std::mutex> g(inactive_m);
    inactive_until.erase(job);
  }
  job->rel_ref("int InactiveQueue::dequeueJob(cmJob*)");
  return 1;
}

// Taking the job out first makes the waiting time start anew. The caller must hold the job,
// because the queue's reference may be the last one in between.
void InactiveQueue::jobInactive(cmJob* job) {
  dequeueJob(job);
  enqueueJob(job);
}

// A job that still counts as inactive keeps its place and its due time.
void InactiveQueue::stepLeft(cmJob* job) {
  if (!cmModel::the().isInactive(job)) dequeueJob(job);
}

// Unlike the common version, this one takes "Update Queues" itself, at the first due job, and
// keeps it for the whole firing; process() below relies on that and does not lock it. A firing
// with nothing due never touches that lock.
void InactiveQueue::IntervalAction() {
  static const char* const fn = "virtual void InactiveQueue::IntervalAction()";
  static const char* const label = "InactiveQueue::IntervalAction";
  Thread::loseControl();
  int64_t now = Clock::current()->wall_s();
  bool locked = false;
  // A record that process() left in the queue is not taken again in this firing. The time is
  // read again after each one: the wait for the queues lets it move on.
  std::set<Context*> done;
  for (Context* rec = first_record(); rec && get_timestamp(rec) <= now && !done.count(rec);
       rec = first_record(), now = Clock::current()->wall_s()) {
    done.insert(rec);
    // The job may leave the queue, and the negotiator, while this thread waits for the queues:
    // held until the firing ends, so that no other record can take its address meanwhile.
    rec->get_ref(fn);
    // lock_ has to go before the wait for "Update Queues": further down it is taken again with
    // that lock held, and waiting in the opposite order could deadlock.
    lock_release(lock_, fn, "interval timer");
    if (!locked) {
      lockQueues(label);
      locked = true;
    }
    process(rec);
    lock_write(lock_, fn, "interval timer");
  }
  if (locked) unlockQueues(label);
  rearm(now);
  for (Context* rec : done) rec->rel_ref(fn);
}

// Runs with "Update Queues" held and returns 0 on every path. The job leaves the queue even when
// it turns out to be active again.
int InactiveQueue::process(Context* rec) {
  static const char* const lk = "int InactiveQueue::process(Context*)";
  cmJob* job = J(rec);
  // The queue's reference keeps the job while its steps go.
  job->get_ref(lk);
  // A job that got a new step since it was queued is active again: it is not forgotten.
  if (!dequeueJob(job) || !cmModel::the().isInactive(job)) {
    job->rel_ref(lk);
    return 0;
  }
  dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->name.data());
  // The ids are copied before any step is touched, so the loop that ends the steps does not depend
  // on the job's step list, which may change as they go.
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    ids.push_back(s->id());
  if (ids.empty()) {
    dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n",
             job->name.data());
    job->rel_ref(lk);
    return 0;
  }
  cmModel& model = cmModel::the();
  for (string& id : ids) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n",
             "InactiveQueue::process");
    // The step found comes with a reference, given back at the end of this round. A step that is
    // not found is logged and the others are still ended.
    cmStep* step = model.global_steppath.find(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n",
             "InactiveQueue::process");
    if (!step) {
      dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
               id.data());
      continue;
    }
    Step::writeLock(step, lk, __LINE__);
    // The hooks place a step by its state, so the removal must see the old state and the insertion
    // the new one.
    if (model.dequeue_step) model.dequeue_step(step);
    changeState(step, Step::TERMINATED);
    if (model.enqueue_step) model.enqueue_step(step);
    Step::unlock(step, lk, __LINE__);
    step->rel_ref(nullptr);
  }
  job->rel_ref(lk);
  return 0;
}

// --- reject

RejectedStepMach::RejectedStepMach(cmStep* step, cmMachine* machine)
    : step_(step), machine_(machine) {
  // The record keeps its step and machine alive, so both pointers stay valid for as long as the
  // record exists; the destructor gives both back.
  step_->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
  machine_->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
}

RejectedStepMach::~RejectedStepMach() {
  machine_->rel_ref("RejectedStepMach::~RejectedStepMach()");
  step_->rel_ref("RejectedStepMach::~RejectedStepMach()");
}

RejectQueue::RejectQueue(DelayQueueEnv* env) : cmTimeDelayQueue(step_rejected_date_compare, env) {}

namespace {
// Takes every occurrence of the record off its step's reject_list; how many there were.
int offRejectList(RejectedStepMach* r) {
  // The list holds the record by plain pointer, so every occurrence must be gone before the
  // record's last reference is.
  UiList<RejectedStepMach>& list = r->step()->dispatch_part.make().reject_list;
  int n = 0;
  UiList<RejectedStepMach>::cursor_t c = nullptr;
  for (RejectedStepMach* e = list.next(c); e; e = list.next(c))
    if (e == r) {
      list.delete_next(c);
      ++n;
    }
  return n;
}
}  // namespace

RejectQueue::~RejectQueue() {
  stop();
  std::vector<Context*> left;
  scan(insert_context, &left, nullptr);
  for (Context* rec : left) {
    dequeue(rec);
    offRejectList(R(rec));
    rec->rel_ref(nullptr);  // the scan's, the last
  }
}

// At most one record stands for a pair. A repeated rejection returns 0 and does not extend the
// wait: with a delay of 60, a pair rejected at 100 and again at 130 is still due at 160. The list
// is changed by process() under the step's write lock, so the caller needs that lock too.
int RejectQueue::reject(cmStep* step, cmMachine* machine) {
  if (isRejected(step, machine)) return 0;
  auto* r = new RejectedStepMach(step, machine);
  enqueue(r);
  step->dispatch_part.make().reject_list.insert_first(r);
  return 1;
}

bool RejectQueue::isRejected(cmStep* step, cmMachine* machine) {
  // Looks the dispatch part up without creating it: a step that has none was never rejected.
  cmStepDispatch* d = step->dispatch_part.find();
  if (d == nullptr) return false;
  UiList<RejectedStepMach>::cursor_t c = nullptr;
  for (RejectedStepMach* e = d->reject_list.next(c); e; e = d->reject_list.next(c))
    if (e->machine() == machine) return true;
  return false;
}

// Lists each machine once, the latest rejection first, as reject() inserts at the head. The
// pointers carry no reference of their own and are good only while the records last.
std::vector<cmMachine*> RejectQueue::rejectedMachines(cmStep* step) {
  std::vector<cmMachine*> out;
  cmStepDispatch* d = step->dispatch_part.find();
  if (d == nullptr) return out;
  UiList<RejectedStepMach>::cursor_t c = nullptr;
  for (RejectedStepMach* e = d->reject_list.next(c); e; e = d->reject_list.next(c))
    if (std::find(out.begin(), out.end(), e->machine()) == out.end()) out.push_back(e->machine());
  return out;
}

void RejectQueue::set_timestamp(Context* rec) {
  // One clock reading feeds both fields so that they fit together: 5250 ms with a delay of 30
  // gives 35 seconds and 250000 microseconds. Only the seconds decide when the record is due.
  const int64_t ms = Clock::current()->wall_ms();
  R(rec)->seconds = ms / 1000 + delay_;
  R(rec)->microseconds = (ms % 1000) * 1000;
}

int64_t RejectQueue::get_timestamp(Context* rec) { return R(rec)->seconds; }

int RejectQueue::process(Context* rec) {
  static const char* const lk = "int RejectQueue::process(Context*)";
  static const char* const label = "RejectQueue::process";
  RejectedStepMach* r = R(rec);
  lockQueues(label);
  // The only reference: the record goes with it.
  r->get_ref(nullptr);
  // Records leave this queue only here and in the destructor, so a missing one is an impossible
  // state and ends the daemon.
  if (!dequeue(rec))
    ZQEXCEPT("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
             r->step()->id().data(), r->machine()->name().data());
  cmStep* step = r->step();
  Step::writeLock(step, lk, __LINE__);
  dprintfx(D_FULLDEBUG,
           "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
           step->id().data(), r->machine()->name().data());
  offRejectList(r);
  // The machine may now be considered again, which matters only to a step that is Idle; in any
  // other state the record simply goes, with no rescan and no cycle.
  if (step->state == Step::IDLE) {
    markRescan(step);
    requestCycle("RejectQueue::process");
  }
  Step::unlock(step, lk, __LINE__);
  r->rel_ref(nullptr);
  unlockQueues(label);
  return 0;
}

// --- deferred

DeferredQueue::DeferredQueue(DelayQueueEnv* env) : cmTimeDelayQueue(step_date_compare, env) {}

// The due time is the step's own absolute time; the queue's delay plays no part in it.
int64_t DeferredQueue::get_timestamp(Context* rec) { return S(rec)->deferred_until; }

int DeferredQueue::process(Context* rec) {
  static const char* const lk = "int DeferredQueue::process(Context*)";
  cmStep* step = S(rec);
  lockQueues("DeferredQueue::process");
  Step::writeLock(step, lk, __LINE__);
  // When the step has already left the queue its state stays as it is, though a cycle is still
  // requested below.
  if (dequeue(rec)) {
    dprintfx(D_FULLDEBUG, "Released step %s\n", step->id().data());
    changeState(step, Step::IDLE);
    // Needs the step to be Idle already. It takes the step off the not queued side and admits it
    // anew, after which enqueue_step puts it on the queues of its new state.
    if (env_->step_queues) env_->step_queues->release_deferred(step);
    if (cmModel::the().enqueue_step) cmModel::the().enqueue_step(step);
  }
  Step::unlock(step, lk, __LINE__);
  requestCycle("DeferredQueue:process");
  unlockQueues("DeferredQueue:process");
  return 0;
}

// --- assigned

AssignedQueue::AssignedQueue(DelayQueueEnv* env)
    : cmTimeDelayQueue(step_assigned_date_compare, env) {}

void AssignedQueue::set_timestamp(Context* rec) { S(rec)->assigned_stamp = stamp(); }

int64_t AssignedQueue::get_timestamp(Context* rec) { return S(rec)->assigned_stamp; }

// The step waited too long with its machines: they are given back and the step is placed again.
// Its state is not changed here, so dequeue_step and enqueue_step both work under the same state.
int AssignedQueue::process(Context* rec) {
  static const char* const lk = "int AssignedQueue::process(Context*)";
  cmStep* step = S(rec);
  cmModel& model = cmModel::the();
  lockQueues("AssignedQueue::process");
  Step::writeLock(step, lk, __LINE__);
  if (dequeue(rec)) {
    // With step queues present the step's charge is given back along with its machines; without
    // them there is only the machine list to clear.
    if (env_->step_queues)
      env_->step_queues->give_back_machines(step);
    else
      step->removeMachines();
    if (model.dequeue_step) model.dequeue_step(step);
    dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", step->id().data());
    if (model.enqueue_step) model.enqueue_step(step);
  }
  Step::unlock(step, lk, __LINE__);
  requestCycle("AssignedQueue::process");
  unlockQueues("AssignedQueue:process");
  return 0;
}

namespace {
// Steps are gathered first and moved afterwards, because moving one takes it out of the very queue
// being scanned and needs its write lock, while the scan holds just a read lock.
struct AssignedScan {
  ZqMachine* machine;
  std::vector<cmStep*> steps;
};

// Collects, with a reference each, the steps that have the machine among their machines.
int check_machine_assigned(Context* rec, void* scan, void*) {
  static const char* const lk = "int cm::check_machine_assigned(Context*, void*, void*)";
  AssignedScan* a = static_cast<AssignedScan*>(scan);
  cmStep* step = S(rec);
  Step::readLock(step, lk, __LINE__);
  if (step->usesMachine(a->machine)) {
    step->get_ref(nullptr);
    a->steps.push_back(step);
  }
  Step::unlock(step, lk, __LINE__);
  return 1;
}
}  // namespace

void AssignedQueue::release_assigned(ZqMachine* machine) {
  static const char* const lk = "void cm::release_assigned(ZqMachine*)";
  static const char* const label = "cm::release_assigned";
  cmModel& model = cmModel::the();
  // Held over both the scan and the loop, so the timer's process() cannot handle a gathered step
  // in between.
  lockQueues(label);
  AssignedScan scanned{machine, {}};
  scan(check_machine_assigned, &scanned, nullptr);
  for (cmStep* step : scanned.steps) {
    Step::writeLock(step, lk, __LINE__);
    // The assigned queue's part of dequeue_step: the step waits no more.
    dequeue(step);
    if (model.dequeue_step) model.dequeue_step(step);
    if (model.enqueue_step) model.enqueue_step(step);
    markRescan(step);
    Step::unlock(step, lk, __LINE__);
    step->rel_ref(nullptr);
  }
  unlockQueues(label);
}

// --- wall clock

WallClockQueue::WallClockQueue(int hard, DelayQueueEnv* env)
    : cmTimeDelayQueue(hard ? step_wallclock_hard_date_compare : step_wallclock_soft_date_compare,
                       env),
      hard_(hard) {}

// Must read the same field the compare function chosen in the constructor sorts by; otherwise the
// first record would not be the next one due.
int64_t WallClockQueue::get_timestamp(Context* rec) {
  return hard_ ? S(rec)->hard_end_time : S(rec)->soft_end_time;
}

int WallClockQueue::process(Context* rec) {
  static const char* const lk = "int WallClockQueue::process(Context*)";
  cmStep* step = S(rec);
  const char* const label = hard_ ? "WallClockHardQueue::process" : "WallClockSoftQueue::process";
  dprintfx(D_ALWAYS,
           hard_ ? "Step %s exceeded the hard wallclock limit\n"
                 : "Step %s has reached soft wallclock limit\n",
           step->id().data());
  lockQueues(label);
  Step::writeLock(step, lk, __LINE__);
  // The step is still used after it has left the queue, so it is held until its lock has been
  // released on either way out.
  step->get_ref(nullptr);
  if (!dequeue(rec)) {
    // It left supervision while this waited for the queues (it ended, or was taken off): no
    // limit is due any more.
    Step::unlock(step, lk, __LINE__);
    step->rel_ref(nullptr);
    unlockQueues(label);
    return 0;
  }
  dprintfx(D_FULLDEBUG, "%s: Step %s removed from the queue\n", label, step->id().data());
  if (!hard_) step->soft_limit_reached = 1;
  const bool scale_across = (step->stepVars().flags & StepVars::SCALE_ACROSS) != 0;
  // The main cluster of a scale-across setup sends no order for a scale-across step. Without the
  // hook the cluster counts as not being the main one, and the order is sent.
  if (!(scale_across && env_->scale_across_main && env_->scale_across_main())) {
    // Null both when the step has no first machine and when that machine is not a cmMachine;
    // either way the limit is only logged.
    cmMachine* first = dynamic_cast<cmMachine*>(step->first_machine);
    if (!first) {
      // A step past its limit with no machine to tell: nothing runs it here to be stopped.
      dprintfx(D_ALWAYS, "%s: Step %s has no machine to send the limit order to\n", label,
               step->id().data());
    } else {
      auto* order =
          new StepLimitOutboundTransaction(hard_ ? StepLimitOutboundTransaction::HARD_LIMIT
                                                 : StepLimitOutboundTransaction::SOFT_LIMIT,
                                           step->id());
      // The order is handed over to the hook or, without one, to the machine's own queue; it is
      // not used here again.
      if (env_->queue_to_startd)
        env_->queue_to_startd(first, order);
      else
        first->queueStartd(order);
      dprintfx(D_FULLDEBUG,
               "%s: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", label,
               step->id().data(), first->name().data());
    }
  }
  Step::unlock(step, lk, __LINE__);
  step->rel_ref(nullptr);
  unlockQueues(label);
  return 0;
}
