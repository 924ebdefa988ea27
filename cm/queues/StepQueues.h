#pragma once
// The negotiator's step queues and the one way a step moves between them.
//
// Every change of a step's state is bracketed by dequeue_step (under the old state) and
// enqueue_step (under the new one); together with the placement of each state behind
// enqueue_step and the admission limits (add_to_user and the release operations) they keep
// every queue, count and mark consistent: the hold, completed, global wait, fast-path and
// preempted queues, each machine's pending and running queues, the class-level queues of the
// class, user-within-class and group-within-class records, the queued, idle and running
// counts, and the step's charge to its machines (StepAccounting).
//
// Callers hold "Update Queues" for writing, the step's write lock and a reference on the
// step. Step locks of other steps are taken inside only where a move requires it (admission,
// rotation, dependents), machine locks one at a time, the queues' own locks innermost.
// Impossible internal states end the daemon through zqexcept.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cm/queues/StepAccounting.h"
#include "lib/object/BTreeManager.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class AuxClassRec;
class GroupRec;
class OutboundTransAction;
class UserRec;
class ZqMachine;
class cmMachine;
class cmStep;

class StepQueues {
 public:
  // Marks of the step flags set by the admission limits: held back by the user's, the
  // group's or the class limit.
  enum { USER_MAX = 0x20, GROUP_MAX = 0x40, CLASS_MAX = 0x80, LIMIT_MARKS = 0xE0 };
  // Marks of the user record's flags.
  enum { USER_ORDERED = 0x1, USER_AT_MAX = 0x2 };
  // Queue dirty flags and queue kinds.
  enum { SYSTEM_PREEMPTED_DIRTY = 1, GLOBAL_WAIT_DIRTY = 2, FASTPATH_DIRTY = 4 };

  // The scheduler kind is the model's (cmModel::scheduler_type), read where it matters.
  StepQueues();
  virtual ~StepQueues();
  StepQueues(const StepQueues&) = delete;
  StepQueues& operator=(const StepQueues&) = delete;

  // Placement by state.
  void enqueue_step(cmStep* step);
  void dequeue_step(cmStep* step);
  // The state whose queues hold the step (its own, else the one it was last queued in, logged
  // as repaired; -1 when neither): dequeue_step takes the step out of those.
  int placedState(cmStep* step);
  bool placedIn(cmStep* step, int state);
  void enqueue_step_idle(cmStep* step);
  int enqueue_step_running(cmStep* step);
  int enqueue_step_completed(cmStep* step, int fromDependent);
  void enqueue_step_terminated(cmStep* step);
  void enqueue_step_preempted(cmStep* step);
  void unqueue_step(cmStep* step);

  // A step on the not queued side (parked or held back) placed again, as a released hold or
  // a job queue daemon that returned wants it: out of its state's queues, off the not queued
  // side with its limit marks cleared, admitted anew and put on its state's queues.
  void readmit(cmStep* step);

  // Arriving steps: a new one enters its schedd's steps, the accounting and its queues; a
  // known one is reconciled with the state its job queue daemon reports.
  void add_step_queue(cmStep* step);
  void update_step_queue(cmStep* ours, cmStep* reported);

  // Admission limits.
  void add_to_user(cmStep* step);
  void addmax_step(cmStep* step);
  void check_maxqueued_user(UserRec* user);
  void check_maxqueued_group(GroupRec* group);
  void check_maxqueued(AuxClassRec* uclass);
  static bool userAtLimit(UserRec* u);
  static bool groupAtLimit(GroupRec* g);

  // Removing, vacating (modes 1-3, 2 and 3 with a user or system hold) and suspending on
  // behalf of requester; the terminate order (133) goes to the step's job queue daemon.
  void terminate(cmStep* step, const string& requester, int mode);
  void preempt_hold(cmStep* step);
  // The preemption by suspension: the preempt order (95, with the step's preemption origin)
  // to its job queue daemon, counted on the step; outside the backfill scheduler the step's
  // resources go back at once (the backfill scheduler takes them back when the daemon reports
  // the step preempted); then the step waits in Preempt Pending. The caller sets the origin
  // first (empty: a user's preemption, held until resumed) and asks for a cycle.
  void suspend(cmStep* step);
  // A step a user preempted may be resumed by the scheduler: off the user-preempted queue
  // onto the system-preempted one ("user-initiated-unpreempted"), its resumption recorded.
  // 0 when the step was not on the user-preempted queue (nothing changes).
  int preempt_unhold(cmStep* step);
  // The resumption of a Preempted step where it holds its machines: off the preempted queue,
  // to Resume Pending (charged to its machines again) and the resume order (96) to its job
  // queue daemon. The caller has checked that its machines have room and holds the step.
  void resume(cmStep* step);

  // Rescans and queue positions.
  void check_maxrunning(cmStep* step);
  // The step's class is scanned again at the next negotiation, the step's change stamped.
  void markRescan(cmStep* s);
  void update_queue_info();

  // Single queues.
  int enqueue_hold(cmStep* s) { return hold_.enqueue(s, nullptr); }
  int dequeue_hold(cmStep* s) { return hold_.dequeue(s); }
  int enqueue_completed(cmStep* s) { return completed_.enqueue(s, nullptr); }
  int dequeue_completed(cmStep* s) { return completed_.dequeue(s); }
  int enqueue_minimum(cmStep* s) { return minimum_.enqueue(s, nullptr); }
  int dequeue_minimum(cmStep* s) { return minimum_.dequeue(s); }
  // The steps of the minimum servers queue in its order, each with a reference for the caller.
  std::vector<cmStep*> minimumSteps();
  void enqueue_globalwait(cmStep* s);
  void dequeue_globalwait(cmStep* s);
  void enqueue_fastpath(cmStep* s);
  void dequeue_fastpath(cmStep* s);
  void enqueue_systempreempted(cmStep* s);
  int dequeue_systempreempted(cmStep* s);
  void enqueue_userpreempted(cmStep* s);
  int dequeue_userpreempted(cmStep* s);
  void dequeue_preempted(cmStep* s);
  // A machine's pending and running queues (the step's first machine) and the step paths of
  // all its machines; 1 when newly added to (removed from) the first machine's queue.
  int enqueue_running(ZqMachine* m, cmStep* s);
  int enqueue_pending(ZqMachine* m, cmStep* s);
  int dequeue_running(ZqMachine* m, cmStep* s);
  int dequeue_pending(ZqMachine* m, cmStep* s);
  static void swap_key(cmStep* a, cmStep* b);

  // The class-level queues of one step's user, group and class; of every user and group.
  void show_queues(cmStep* s);
  void show_queues_usergroup();

  // What tests and queries read.
  int64_t holdCount() const { return hold_.count(); }
  int64_t completedCount() const { return completed_.count(); }
  int64_t globalWaitCount() const { return globalwait_.count(); }
  int64_t fastpathCount() const { return fastpath_.count(); }
  int64_t systemPreemptedCount() const { return systempreempted_.count(); }
  int64_t userPreemptedCount() const { return userpreempted_.count(); }
  bool inHold(cmStep* s) { return hold_.find(s) != nullptr && release(s); }
  bool inCompleted(cmStep* s) { return completed_.find(s) != nullptr && release(s); }
  bool inGlobalWait(cmStep* s) { return globalwait_.find(s) != nullptr && release(s); }
  bool inFastpath(cmStep* s) { return fastpath_.find(s) != nullptr && release(s); }
  // The list that stands in for the deferred queue when none is plugged in.
  bool inDeferred(cmStep* s) { return deferred_.find(s) != nullptr && release(s); }
  bool inSystemPreempted(cmStep* s) { return systempreempted_.find(s) != nullptr && release(s); }
  // The step waits on its user class's not queued side.
  bool inNotQueued(cmStep* s);
  // The waiting and preempted queues themselves, for the backfill scheduler's walks.
  BTreeManager<cmStep, cmStep>& globalWaitQueue() { return globalwait_; }
  BTreeManager<cmStep, cmStep>& fastpathQueue() { return fastpath_; }
  BTreeManager<cmStep, cmStep>& systemPreemptedQueue() { return systempreempted_; }
  BTreeManager<cmStep, string>& userPreemptedQueue() { return userpreempted_; }
  bool inUserPreempted(cmStep* s);
  // The steps of a queue in its order, each with a reference for the caller ("queueSteps"): a
  // machine's running and pending queues (none for a machine that never had a step), the
  // hold and completed queues.
  std::vector<cmStep*> runningSteps(ZqMachine* m);
  std::vector<cmStep*> pendingSteps(ZqMachine* m);
  std::vector<cmStep*> holdSteps() { return queueSteps(hold_); }
  std::vector<cmStep*> completedSteps() { return queueSteps(completed_); }
  bool inRunning(ZqMachine* m, cmStep* s);
  bool inPending(ZqMachine* m, cmStep* s);
  bool onStepPath(ZqMachine* m, cmStep* s);
  int queueDirtyFlags() const { return queue_dirty_flags_; }
  StepAccounting& accounting() { return accounting_; }
  // Running steps of a job queue daemon's jobs, and their limit (-1: none).
  int scheddRunning(cmMachine* m) const;
  // Files the step under another job queue daemon (its jobs moved to that daemon's spool): its
  // place among the daemons' steps, its running count and the step's reference on the daemon's
  // machine follow it. Queues lock held.
  void change_schedd(cmStep* step, cmMachine* to);
  bool inScheddSteps(cmStep* s);
  void setScheddRunningLimit(cmMachine* m, int limit) { schedd_limit_[m] = limit; }

  // What the deferred queue's release and the assigned queue's give-back leave to the step
  // queues: a released deferred step (now Idle) off the not queued side and admitted anew;
  // a step's machines given back (its charge, then the machines themselves).
  virtual void release_deferred(cmStep* step);
  virtual void give_back_machines(cmStep* step);

  // The deferred and assigned time-delay queues, 1 when the step was queued (removed). The
  // daemon hands over its own; without them deferred steps wait on a list here and no step is
  // ever found assigned.
  void useDelayQueues(struct cmTimeDelayQueues* queues) { delay_queues_ = queues; }
  int enqueue_deferred(cmStep* s);
  int dequeue_deferred(cmStep* s);
  int dequeue_assigned(cmStep* s);
  // Hook: a dispatching cycle is wanted (the daemon's flag and thread, above the queues).
  std::function<void()> request_cycle;
  // Hooks: every step queued (after its state is set, before it goes on its state's queue)
  // and every step dequeued, for its reservation's paths.
  std::function<void(cmStep*)> on_enqueue, on_dequeue;
  // Hook: false when a step about to be admitted waits for its data-staging steps (it is then
  // parked on the not queued side until they release it).
  std::function<bool(cmStep*)> staging_ready;
  // An order leaves for a job queue daemon's machine, as the model sends them; 1 when queued.
  int queue_to_schedd(cmMachine* m, OutboundTransAction* tx);
  // The program's name in the messages of the steps.
  string program_name = "Zorq_negotiator";

 private:
  struct MachineSteps;
  MachineSteps& machineSteps(ZqMachine* m);
  static std::vector<cmStep*> queueSteps(BTreeManager<cmStep, cmStep>& queue);
  bool release(cmStep* s);
  // The four running amounts a running step counts in (schedd, user, group, class), counted
  // once per step.
  void countRunning(cmStep* s);
  void uncountRunning(cmStep* s);
  void changeState(cmStep* s, int to);
  void setDirty(int flag);
  void clearQueueInfo(cmStep* s);
  // Takes the step off its user-class and group-class queued (or not queued) queues; fatal
  // when absent.
  void offClassQueues(cmStep* s);
  void offNotQueued(cmStep* s);
  // A step whose state changed placed again by admission from the side it is on: an admitted
  // step, a held-back one, and with parkedToo a parked one as well.
  void placeAgain(cmStep* s, bool parkedToo);
  void dependency(cmStep* s, bool& parked);
  void notRun(cmStep* s);
  void rotate(cmStep* s);
  void putBack(cmStep* cur);
  bool hasMachines(cmStep* s);
  void discard(cmStep* s);
  // Adds (sign 1) or takes back (-1) a preempted step's initiators on its machines.
  void preemptedInitiators(cmStep* s, int sign);
  // Gives the step's charge back and takes it off the step paths of its machines.
  void giveBack(cmStep* s);
  bool firstNodeHasMachines(cmStep* s);

  bool backfill() const;
  BTreeManager<cmStep, cmStep> hold_;
  BTreeManager<cmStep, cmStep> completed_;
  BTreeManager<cmStep, cmStep> minimum_;
  BTreeManager<cmStep, cmStep> globalwait_;
  BTreeManager<cmStep, cmStep> fastpath_;
  BTreeManager<cmStep, cmStep> systempreempted_;
  BTreeManager<cmStep, string> userpreempted_;
  BTreeManager<cmStep, cmStep> deferred_;
  struct cmTimeDelayQueues* delay_queues_ = nullptr;
  std::map<ZqMachine*, std::unique_ptr<MachineSteps>> machines_;
  std::set<cmStep*> counted_running_;
  std::map<cmMachine*, std::set<cmStep*>> schedd_steps_;  // each with a reference
  std::map<cmMachine*, int> schedd_running_;
  std::map<cmMachine*, int> schedd_limit_;
  StepAccounting accounting_;
  int queue_dirty_flags_ = 0;
  Semaphore queue_dirty_lock_{1, 0, 0};  // "queue_dirty_flags"
};
