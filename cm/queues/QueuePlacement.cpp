// Placement of a step by its state: what enqueue_step and dequeue_step do for each state,
// the arriving steps, and the state changes made on behalf of commands.
#include <sys/time.h>

#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/sched/Scheduler.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/StepOrders.h"
#include "cm/trans/StepTransactions.h"
#include "cm/model/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {
// Only a step without a reservation, or bound softly to one, uses the fastpath or globalwait
// queue. enqueue_step_idle, placedIn and dequeue_step all ask this, so the answer must not change
// while the step sits in one of those queues.
bool unbound(cmStep* s) {
  return (s->reservationId.length() == 0) || s->reservationBinding == Step::BIND_SOFT;
}

// The daemon's inactive-job queue, which forgets a job some time after its last active step
// ended (none without a daemon object).
InactiveQueue* inactiveQueue() {
  return cm::thecm ? &cm::thecm->time_delay_queues.inactive_queue : nullptr;
}

// A step of the job stopped being active: a job with no active step left waits to be forgotten.
// The job's active steps left.
int stepInactive(cmJob* job) {
  if (job == nullptr) return 0;
  const int active = job->job_completed();
  if (active == 0)
    if (InactiveQueue* q = inactiveQueue()) q->jobInactive(job);
  return active;
}
// The states a known step that holds machines may be moved to on its daemon's word.
bool followable(int state) {
  // PENDING and REMOVE_PENDING are left out because update_step_queue rewrites them to STARTING
  // and REMOVED before it asks.
  switch (state) {
    case Step::STARTING:
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
    case Step::TERMINATED:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING: return true;
    default: return false;
  }
}
}  // namespace

void StepQueues::changeState(cmStep* s, int to) { s->changeState(to, cmModel::now()); }

// A serial form has no machine.
bool StepQueues::hasMachines(cmStep* s) {
  // The callback keeps the walk going while nodes are empty, so the walk is cut short at the first
  // node with a machine and the negated result becomes true.
  return !s->lookAtNodes([](Node& n) { return n.machines.associations.count == 0; });
}

// Returning false from the callback ends the walk after the first node. With no node at all the
// result stays false.
bool StepQueues::firstNodeHasMachines(cmStep* s) {
  bool has = false;
  s->lookAtNodes([&](Node& n) {
    has = n.machines.associations.count > 0;
    return false;
  });
  return has;
}

// The set makes this safe to repeat: a second call for the same step finds it in the set and
// leaves the counters alone, so a count that went from 0 to 1 stays 1. The step's daemon and its
// user, group and class records must stay the same until uncountRunning, which lowers the counters
// it finds through the same pointers.
void StepQueues::countRunning(cmStep* s) {
  if (!counted_running_.insert(s).second) return;
  if (s->schedd_machine) schedd_running_[s->schedd_machine] += 1;
  if (s->user_rec) s->user_rec->steps_running.increaseReal(1);
  if (s->group_rec) s->group_rec->steps_running.increaseReal(1);
  if (s->class_rec) s->class_rec->steps_running.increaseReal(1);
  if (s->user_class_rec) s->user_class_rec->steps_running.increaseReal(1);
}

// Does nothing for a step that is not in the set. That is why dequeue_step and the completion
// handlers can call it without asking first, even one after the other.
void StepQueues::uncountRunning(cmStep* s) {
  if (!counted_running_.erase(s)) return;
  if (s->schedd_machine) schedd_running_[s->schedd_machine] -= 1;
  if (s->user_rec) s->user_rec->steps_running.decreaseReal(1);
  if (s->group_rec) s->group_rec->steps_running.decreaseReal(1);
  if (s->class_rec) s->class_rec->steps_running.decreaseReal(1);
  if (s->user_class_rec) s->user_class_rec->steps_running.decreaseReal(1);
}

// The step must be in both queues, otherwise the daemon stops with an exception. The queued counts
// and the COUNTED_QUEUED flag are not touched here; callers go on with add_to_user or
// unqueue_step.
void StepQueues::offClassQueues(cmStep* s) {
  if (!s->user_class_rec->queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in user class queue.", s->id().data());
  if (!s->group_class_rec->queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in group class queue.", s->id().data());
}

// Counterpart of offClassQueues for a step that is not counted as queued. LIMIT_MARKS stay set
// here, so callers clear them before add_to_user looks at the step again.
void StepQueues::offNotQueued(cmStep* s) {
  if (!s->user_class_rec->not_queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in user class not queued queue.", s->id().data());
  if (!s->group_class_rec->not_queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in group class not queued queue.", s->id().data());
}

// A step that claims to hold machines but has none at all leaves the negotiator.
void StepQueues::discard(cmStep* s) {
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n",
           s->id().data());
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>>\n");
  changeState(s, Step::TERMINATED);
  enqueue_step_terminated(s);
}

// A counted step is always taken off its queues and handed to add_to_user anew. An uncounted one
// is redone only when parkedToo is set or it carries a limit mark; otherwise it stays where it is.
// The idle path passes false, the completion path true.
void StepQueues::placeAgain(cmStep* s, bool parkedToo) {
  if (s->step_flags & cmStep::COUNTED_QUEUED) {
    offClassQueues(s);
    add_to_user(s);
  } else if (parkedToo || (s->flags & LIMIT_MARKS)) {
    offNotQueued(s);
    s->flags &= ~LIMIT_MARKS;
    add_to_user(s);
  }
}

// Callers that move a step call dequeue_step first, then change the state, then come here, so that
// the old queues are left while the step can still be found in them.
void StepQueues::enqueue_step(cmStep* s) {
  dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", s->id().data());
  if (on_enqueue) on_enqueue(s);
  switch (s->state) {
    case Step::IDLE: enqueue_step_idle(s); break;
    case Step::PENDING:
    case Step::STARTING:
      // Pending and starting steps stay in idle_count next to the idle ones, and dequeue_step
      // lowers the count for the same states. RESUME_PENDING joins below this line and is not
      // counted.
      s->user_class_rec->idle_count += 1;
      dprintfx(D_QUEUE, "class-user %s-%s steps_idle incremented to %d.\n", s->class_rec->name,
               s->user_rec->name, s->user_class_rec->idle_count);
      [[fallthrough]];
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
      // A nonzero result means the step was discarded, so the entry time and queued_state below
      // must not be written.
      if (enqueue_step_running(s)) return;
      break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      if (enqueue_step_completed(s, 0)) return;
      break;
    case Step::TERMINATED: enqueue_step_terminated(s); return;
    case Step::HOLD: ZQEXCEPT("Step %s cannot be enqueued hold.", s->id().data());
    case Step::DEFERRED: ZQEXCEPT("Step %s cannot be enqueued deferred.", s->id().data());
    case Step::NOT_QUEUED:
      // The state says not queued, but the step must still be in the queued queues at this point,
      // or offClassQueues raises an exception.
      offClassQueues(s);
      add_to_user(s);
      if (!s->class_rec->not_queued_queue.enqueue(s, nullptr))
        ZQEXCEPT("Step %s already in class not queued queue.", s->id().data());
      break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING: enqueue_step_preempted(s); break;
    default:
      ZQEXCEPT("Step %s has been enqueued in unrecognizable state %d.", s->id().data(), s->state);
  }
  // The entry time moves only when the step enters another state than the one it was last queued
  // in; being queued again in the same state keeps its time. A clock value of 1234567 ms is stored
  // as 1234 s and 567000 us.
  if (s->state != s->queued_state) {
    struct timeval now;
    const int64_t ms = Clock::current()->wall_ms();
    now.tv_sec = ms / 1000;
    now.tv_usec = (ms % 1000) * 1000;
    s->queue_entry_time = now;
  }
  // This is the state after the handler ran, not the one the step came with: an idle step may have
  // become HOLD, DEFERRED or NOT_QUEUED. placedState falls back on this value when the step's
  // state and its queues disagree.
  s->queued_state = s->state;
}

void StepQueues::enqueue_step_idle(cmStep* s) {
  const int64_t now = cmModel::now();
  // Holds are tested before the start date, so a held step with a future start date goes to the
  // hold queue. The date is looked at only when the step comes back here as idle without hold
  // flags.
  if (s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD)) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", s->id().data());
    changeState(s, Step::HOLD);
    if (!enqueue_hold(s)) ZQEXCEPT("Step %s already in hold queue.", s->id().data());
  } else if (s->stepVars().startDate > now) {
    s->deferred_until = s->stepVars().startDate;
    dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %lld\n", s->id().data(),
             static_cast<long long>(s->deferred_until));
    changeState(s, Step::DEFERRED);
    if (!enqueue_deferred(s)) ZQEXCEPT("Step %s already in deferred queue.", s->id().data());
  } else {
    s->deferred_until = 0;
    // The waiting queue takes only steps that are counted as queued and whose job queue daemon is
    // up. The others go to the class's not-queued queue; if still counted, they first pass through
    // add_to_user again.
    if ((s->step_flags & cmStep::COUNTED_QUEUED) && !(s->flags & Step::SCHEDD_DOWN)) {
      // The mark is also set by dequeue_step when a step leaves the not-queued state. It gives the
      // step a new change stamp and asks for a scan of its class; an idle step queued again
      // without a change gets neither.
      if (s->state != s->queued_state) s->step_flags |= cmStep::QUEUE_CHANGED;
      if (s->step_flags & cmStep::QUEUE_CHANGED) {
        s->change_stamp = cmModel::the().microStamp();
        s->class_rec->class_flags |= ClassRec::NEEDS_SCAN;
      }
      s->user_class_rec->idle_count += 1;
      dprintfx(D_QUEUE, "class-user %s-%s steps_idle incremented to %d.\n", s->class_rec->name,
               s->user_rec->name, s->user_class_rec->idle_count);
      if (unbound(s)) {
        if (s->fastpath) {
          dprintfx(D_FULLDEBUG, "Step %s enqueued to fastpath\n", s->id().data());
          enqueue_fastpath(s);
        } else {
          dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", s->id().data());
          enqueue_globalwait(s);
        }
      }
      if (!s->class_rec->waiting_queue.enqueue(s, nullptr))
        ZQEXCEPT("Step %s already in class queue.", s->id().data());
    } else {
      if (s->step_flags & cmStep::COUNTED_QUEUED) {
        offClassQueues(s);
        add_to_user(s);
      }
      if (!s->class_rec->not_queued_queue.enqueue(s, nullptr))
        ZQEXCEPT("Step %s already in class not queued queue.", s->id().data());
      dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", s->id().data());
    }
  }
  // A step back in the idle states gives its machines back.
  if (!hasMachines(s)) {
    s->completionCode = 0;
    s->completionDate = 0;
  } else if (!s->in_start_collection && !s->hasTopDogData()) {
    giveBack(s);
    if (s->vacated) {
      s->transformStep();
      s->vacated = 0;
    }
    s->removeMachines();
    s->refreshMachineList();
  }
  s->preempt_released = 0;
  check_maxrunning(s);
  if (s->state == Step::IDLE) {
    // Keeps the pairing that dequeue_step insists on: IDLE goes with COUNTED_QUEUED on, NOT_QUEUED
    // with it off. Either mismatch raises an exception there.
    if (!(s->step_flags & cmStep::COUNTED_QUEUED)) changeState(s, Step::NOT_QUEUED);
    return;
  }
  // Reached by a step that was just held or deferred: its place in the user and group queues is
  // worked out again under its new state.
  placeAgain(s, false);
}

int StepQueues::enqueue_step_running(cmStep* s) {
  const bool running = s->state == Step::RUNNING || s->state == Step::VACATE_PENDING;
  dprintfx(D_FULLDEBUG, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n",
           s->id().data());
  // An empty first node is tolerated if another node has machines. If no node has one, the step is
  // discarded when its own machine list is empty too, and an exception is raised when that list is
  // not.
  if (!firstNodeHasMachines(s)) {
    if (s->machines.associations.count == 0) {
      discard(s);
      return 1;
    }
    if (!hasMachines(s)) ZQEXCEPT("No machines assigned to pending or running step %s.", s->id().data());
  }
  // A resumed step's preempted charge left its tasks and slots out: it is charged anew.
  if (!accounting_.chargedOnMachines(s)) {
    accounting_.increment_count(s);
    s->completionCode = 0;
    s->completionDate = 0;
  }
  countRunning(s);
  s->preempt_released = 0;
  ZqMachine* first = s->first_machine;
  if (running) {
    if (!enqueue_running(first, s)) ZQEXCEPT("Step %s already in running queue.", s->id().data());
    // dequeue_step lowers both counts for RUNNING and VACATE_PENDING, the same two states that set
    // running above.
    s->user_rec->running_count += 1;
    s->group_rec->running_count += 1;
    if (s->cm_job) {
      // The job learns where each named step runs: a step named s1 whose first machine is m7 adds
      // the attribute machine.s1 with the value m7.
      const string attr = string("machine.") + s->name;
      s->cm_job->addAttribute(attr.data(), Element::allocate_string(first->name()));
      dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.data(), first->name().data());
    }
  } else if (!enqueue_pending(first, s)) {
    ZQEXCEPT("Step %s already in pending queue.", s->id().data());
  }
  return 0;
}

// Returns 1 only for a step that was already queued as completed. fromDependent is 1 when the walk
// over dependent steps at the end calls this method again; it keeps that inner call from starting
// a walk of its own.
int StepQueues::enqueue_step_completed(cmStep* s, int fromDependent) {
  static const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
  const char* id = s->id().data();
  // The steps that never ran to their end carry the negotiator's completion code.
  const char* label = s->state == Step::REMOVE_PENDING ? "REMOVE_PENDING"
                      : s->state == Step::REMOVED      ? "REMOVED"
                      : s->state == Step::CANCELED     ? "CANCELED"
                      : s->state == Step::NOT_RUN      ? "NOTRUN"
                                                       : nullptr;
  if (label) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued %s\n", id, label);
    s->completionCode =
        s->state == Step::NOT_RUN ? Step::COMPLETION_NOT_RUN : Step::COMPLETION_REMOVED;
  } else {
    dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", id, s->completionCode);
    if (s->queued_state == Step::COMPLETED) {
      dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", id);
      // Taken off the completed queue by its dequeue: it stays a member there.
      enqueue_completed(s);
      return 1;
    }
  }
  // Read before anything below takes the machines away. counted applies to a Remove Pending step:
  // it goes on counting as running only under backfill, while it holds machines, and not if it was
  // preempted before or its preemption released them.
  const bool held = hasMachines(s);
  const bool counted = backfill() && s->first_machine && held &&
                       s->previousState != Step::PREEMPTED && !s->preempt_released;
  auto queuedTreatment = [&] {
    if (!enqueue_completed(s)) ZQEXCEPT("Step %s already in completed queue.", id);
    placeAgain(s, true);
  };
  if (s->state == Step::REMOVE_PENDING) {
    queuedTreatment();
    // It keeps its machines until removed.
    if (counted) countRunning(s);
    return 0;
  }
  // The running counts and the charge are undone before the step is placed again and before
  // check_maxrunning, so both work with figures that no longer include this step.
  if (s->first_machine && held) {
    uncountRunning(s);
    giveBack(s);
    s->removeMachines();
    s->refreshMachineList();
  }
  queuedTreatment();
  check_maxrunning(s);
  // A completion date that is already set is kept.
  if (s->completionDate == 0) s->completionDate = cmModel::now();
  // The flag lets each step be counted out of its job once. enqueue_step_terminated tests it as
  // well, so a step that completes and later terminates does not lower the job's active count
  // twice.
  if (!(s->step_flags & cmStep::ACTIVE_IN_JOB)) ZQEXCEPT("Step %s not active in job.", id);
  s->step_flags &= ~cmStep::ACTIVE_IN_JOB;
  const int active = stepInactive(s->cm_job);
  // In ASCII this passes names that start with a letter and stops those that start with a digit or
  // with @: A is 0x41, 0 is 0x30. Such steps leave no result attribute, and no dependent step is
  // examined for them.
  if (static_cast<unsigned char>(s->name.data()[0]) <= 0x40 || s->cm_job == nullptr) return 0;
  int rc = s->completionCode;
  // With the low seven bits clear, a wait status means a normal exit and carries the exit code in
  // the next byte: 0x0300 gives 3. An end by signal, such as 0x0009, is passed on as it is, and so
  // are the negotiator's own two codes.
  if (rc != Step::COMPLETION_REMOVED && rc != Step::COMPLETION_NOT_RUN && (rc & 0x7f) == 0)
    rc = (rc >> 8) & 0xff;
  s->cm_job->addAttribute(s->name.data(), Element::allocate_int(rc));
  dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
           id, s->name.data(), s->completionCode, rc);
  if (fromDependent || active == 0) return 0;
  // Later steps of the job that wait on a dependency are examined again.
  std::vector<cmStep*> later;
  // Only steps listed after this one are collected. The walk over the job's list is finished
  // before any of them is moved, so moving them cannot disturb it.
  bool found = false;
  UiLink<Step>* link = nullptr;
  for (Step* o = s->cm_job->getFirstJobStep(link); o; o = s->cm_job->getNextJobStep(link)) {
    if (o == s) {
      found = true;
      continue;
    }
    if (found)
      if (cmStep* c = dynamic_cast<cmStep*>(o)) later.push_back(c);
  }
  if (!found) ZQEXCEPT("Sustaining step %s cannot be found.", id);
  for (cmStep* d : later) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", d->id().data());
    // The reference is taken before the lock and dropped after the unlock, so the step cannot go
    // away in between even if it ends during the move.
    d->get_ref(fn);
    Step::writeLock(d, fn, __LINE__);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", d->id().data());
    if (d->state == Step::IDLE && (d->flags & Step::UNRESOLVED_DEPENDENCY))
      ZQEXCEPT("Dependent step %s is IDLE and should be NOTQUEUED.", d->id().data());
    if (d->state == Step::NOT_QUEUED) {
      // dequeue_step turns the parked step into an idle one, and add_to_user then judges it
      // afresh. The state has to be read again afterwards, because a completion state may have
      // been set while the step was being placed; such a step goes straight to the completion
      // path.
      dequeue_step(d);
      offNotQueued(d);
      d->flags &= ~LIMIT_MARKS;
      add_to_user(d);
      if (d->state == Step::REMOVE_PENDING || d->state == Step::COMPLETED ||
          d->state == Step::REMOVED || d->state == Step::NOT_RUN)
        enqueue_step_completed(d, 1);
      else
        enqueue_step(d);
    }
    Step::unlock(d, fn, __LINE__);
    d->rel_ref(fn);
  }
  return 0;
}

// Undoes what add_step_queue set up and ends by dropping the schedd path's reference, which may be
// the last one. A caller that touches the step afterwards needs a reference of its own. The step
// must already be out of its state queue, since only the lasting paths and the user and group
// queues are left here.
void StepQueues::enqueue_step_terminated(cmStep* s) {
  static const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
  const char* id = s->id().data();
  dprintfx(D_FULLDEBUG | D_JOB, "Step %s enqueued TERMINATED\n", id);
  dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id);
  dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", fn);
  string key = s->id();
  if (!cmModel::the().global_steppath.dequeue(&key))
    ZQEXCEPT("Step %s not in global_steppath.", id);
  dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", fn);
  // A thread waiting on one of the step's scale-across exchanges stops waiting.
  s->scaleAcrossRemoved();
  // Either sign is enough to clean up. A step sent by discard normally has neither and skips this.
  if (accounting_.charged(s) || hasMachines(s)) {
    uncountRunning(s);
    giveBack(s);
    s->removeMachines();
    s->refreshMachineList();
  }
  if (s->step_flags & cmStep::ACTIVE_IN_JOB) {
    s->step_flags &= ~cmStep::ACTIVE_IN_JOB;
    stepInactive(s->cm_job);
  }
  dprintfx(D_JOB, "enqueue_step_terminated(%s): purging step transactions.\n", id);
  s->purgeTransActions();
  // The wall-clock queues hold no reference: a step that ends here without a report that took
  // it off them (one lost by its job queue daemon) must not stay there once it is freed.
  if (cm::thecm) cm::thecm->time_delay_queues.leave_wallclock_queues(s);
  // Only a counted step goes through unqueue_step, which lowers the queued counts; a parked step
  // was not in them. The total counts below include both kinds.
  if (s->step_flags & cmStep::COUNTED_QUEUED) {
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id);
    offClassQueues(s);
    unqueue_step(s);
  } else {
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n", id);
    offNotQueued(s);
    s->flags &= ~LIMIT_MARKS;
  }
  s->user_rec->total_count -= 1;
  s->group_rec->total_count -= 1;
  dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id);
  auto it = schedd_steps_.find(s->schedd_machine);
  if (it == schedd_steps_.end() || !it->second.erase(s)) ZQEXCEPT("Step %s not in schedd queue.", id);
  // Being absent from the orphanpath is normal, unlike the paths above, where a missing step
  // raises an exception.
  if (cmModel::the().orphanpath.dequeue(s))
    dprintfx(0x100000000ULL,
             "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed "
             "from the orphanpath.\n",
             id, s->reservationId.data());
  if (cmJob* job = s->cm_job) {
    // The job path's reference may go with its last step.
    job->get_ref(fn);
    job->job_terminated();
    if (InactiveQueue* q = inactiveQueue()) q->stepLeft(job);
    job->rel_ref(fn);
  }
  s->rel_ref(fn);  // the schedd path's
}

void StepQueues::enqueue_step_preempted(cmStep* s) {
  if (!firstNodeHasMachines(s)) {
    if (s->machines.associations.count != 0)
      ZQEXCEPT("No machines assigned to pending or running step %s.", s->id().data());
    discard(s);
    return;
  }
  bool gotHere = false;
  // A step that arrives preempted without a charge is charged here. gotHere then keeps it out of
  // the running counts below, while one that was already charged goes on counting under backfill.
  if (!accounting_.charged(s)) {
    accounting_.increment_count(s);
    s->completionCode = 0;
    s->completionDate = 0;
    gotHere = true;
  }
  preemptedInitiators(s, 1);
  // A preempted step still counts against the running limits.
  if (backfill() && !gotHere) countRunning(s);
  // A preemption with an origin belongs to the system queue, one without to the user queue.
  // preempt_unhold keeps to this rule by setting an origin when it moves a step across.
  if (s->preemptOrigin.length()) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", s->id().data());
    enqueue_systempreempted(s);
  } else {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", s->id().data());
    enqueue_userpreempted(s);
  }
}

// Whether the queues that place a step of the state hold s (where membership cannot be read
// cheaply, the state is taken at its word).
bool StepQueues::placedIn(cmStep* s, int state) {
  // True is also the answer for states whose queues are not looked at, such as DEFERRED and
  // NOT_QUEUED, and for an idle step bound to a reservation. If that turns out wrong, dequeue_step
  // raises the exception when it fails to find the step.
  switch (state) {
    case Step::IDLE:
      if (!unbound(s)) return true;
      return s->fastpath ? inFastpath(s) : inGlobalWait(s);
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING: return s->first_machine && inPending(s->first_machine, s);
    case Step::RUNNING:
    case Step::VACATE_PENDING: return s->first_machine && inRunning(s->first_machine, s);
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN: return inCompleted(s);
    case Step::HOLD: return inHold(s);
    case Step::PREEMPT_PENDING:
    case Step::PREEMPTED: return inSystemPreempted(s) || inUserPreempted(s);
    default: return true;
  }
}

// The state whose queues hold the step: its own, or else the one it was last queued in. A
// state changed without the step being moved (reports of its job queue daemon arrive in any
// order, users order what they like) is repaired here, never an end of the daemon: the step
// is taken out where it is. -1 when neither holds it.
int StepQueues::placedState(cmStep* s) {
  // The step's own state is tried first, so the usual case logs nothing. If a step queued as
  // STARTING was set to RUNNING without being moved, it is not in the running queue but is in the
  // pending queue, so STARTING is returned and the pending queue is left.
  if (placedIn(s, s->state)) return s->state;
  const int queued = s->queued_state;
  if (queued >= 0 && queued != s->state && placedIn(s, queued)) {
    dprintfx(D_ALWAYS, "Step %s is %s but is queued as %s: it is taken out of the queues of %s.\n", s->id().data(),
             Step::stateName(s->state), Step::stateName(queued), Step::stateName(queued));
    return queued;
  }
  dprintfx(D_ALWAYS, "Step %s is %s but is not in the queues of that state: it is placed by its state.\n",
           s->id().data(), Step::stateName(s->state));
  // No case in dequeue_step matches -1, so nothing is dequeued and the following enqueue_step
  // places the step by its state.
  return -1;
}

void StepQueues::dequeue_step(cmStep* s) {
  const char* id = s->id().data();
  dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", id);
  if (on_dequeue) on_dequeue(s);
  const int placed = placedState(s);
  // A state that was not the step's queue state leaves the step as it is: only the queues
  // of the state it was queued in are left.
  const bool own = placed == s->state;
  switch (placed) {
    case Step::IDLE:
      if (!(s->step_flags & cmStep::COUNTED_QUEUED))
        ZQEXCEPT("Step %s IDLE and QUEUED_STEP flag is not on.", id);
      // A parallel step that collects machines waits in the assigned servers queue, or with
      // its minimum in the minimum servers queue; leaving Idle it leaves them and gives its
      // machines back, else a negotiation would start it in whatever state it went to. The
      // negotiation takes a step it starts off these queues first.
      if (dequeue_assigned(s) || dequeue_minimum(s)) give_back_machines(s);
      if (unbound(s)) {
        if (s->fastpath) {
          dprintfx(D_FULLDEBUG, "Dequeue %s from fastpath\n", id);
          dequeue_fastpath(s);
        } else {
          dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", id);
          dequeue_globalwait(s);
        }
      }
      if (!s->class_rec->waiting_queue.dequeue(s)) ZQEXCEPT("Step %s not in class queue.", id);
      // Matches the increment in enqueue_step_idle, which is made only for a step that enters the
      // waiting queue.
      s->user_class_rec->idle_count -= 1;
      dprintfx(D_QUEUE, "class-user %s-%s steps_idle decremented to %d.\n", s->class_rec->name,
               s->user_rec->name, s->user_class_rec->idle_count);
      break;
    case Step::PENDING:
    case Step::STARTING:
      s->user_class_rec->idle_count -= 1;
      dprintfx(D_QUEUE, "class-user %s-%s steps_idle decremented to %d.\n", s->class_rec->name,
               s->user_rec->name, s->user_class_rec->idle_count);
      [[fallthrough]];
    case Step::RESUME_PENDING:
      // The pending queue is kept per first machine, so without one there is no queue to search.
      if (!s->first_machine) ZQEXCEPT("No processors assigned to pending step %s", id);
      uncountRunning(s);
      if (!dequeue_pending(s->first_machine, s)) ZQEXCEPT("Step %s not in pending queue.", id);
      break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
      if (!s->first_machine) ZQEXCEPT("No processors assigned to running step %s", id);
      uncountRunning(s);
      s->user_rec->running_count -= 1;
      s->group_rec->running_count -= 1;
      if (!dequeue_running(s->first_machine, s)) ZQEXCEPT("Step %s not in running queue.", id);
      break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      // A Remove Pending step counted as running stops counting while it is moved.
      uncountRunning(s);
      if (!dequeue_completed(s)) ZQEXCEPT("Step %s not in completed queue.", id);
      break;
    case Step::TERMINATED: ZQEXCEPT("Step %s already terminated.", id);
    case Step::HOLD:
      if (!dequeue_hold(s)) ZQEXCEPT("Step %s not in hold queue.", id);
      // Back to IDLE, so that the next enqueue_step weighs the hold flags and the start date
      // again. If the step was only found through queued_state, its newer state is kept. DEFERRED
      // and NOT_QUEUED below work alike.
      if (own) changeState(s, Step::IDLE);
      break;
    case Step::DEFERRED:
      if (!dequeue_deferred(s)) ZQEXCEPT("Step %s not in deferred queue.", id);
      if (own) changeState(s, Step::IDLE);
      break;
    case Step::NOT_QUEUED:
      if (s->step_flags & cmStep::COUNTED_QUEUED)
        ZQEXCEPT("Step %s NOTQUEUED with QUEUED_STEP flag on.", id);
      if (!s->class_rec->not_queued_queue.dequeue(s))
        ZQEXCEPT("Step %s not in class not queued queue.", id);
      // Makes enqueue_step_idle stamp the step and ask for a class scan once it reaches the
      // waiting queue.
      s->step_flags |= cmStep::QUEUE_CHANGED;
      if (own) changeState(s, Step::IDLE);
      break;
    case Step::PREEMPT_PENDING:
    case Step::PREEMPTED:
      uncountRunning(s);
      dequeue_preempted(s);
      break;
    default: break;
  }
}

// A place has come free, so each record marked as being at its maximum is checked again, after the
// counts went down. With a maximum of 5 reached, the user's check runs with 4 queued.
void StepQueues::unqueue_step(cmStep* s) {
  s->step_flags &= ~cmStep::COUNTED_QUEUED;
  s->user_rec->queued_count -= 1;
  s->group_rec->queued_count -= 1;
  if (s->user_rec->flags & USER_AT_MAX) check_maxqueued_user(s->user_rec);
  if (s->group_rec->group_flags & GroupRec::AT_MAX) check_maxqueued_group(s->group_rec);
  if (s->user_class_rec->at_max) check_maxqueued(s->user_class_rec);
}

// Meant for a step in the not-queued state: dequeue_step makes it idle, release_deferred has its
// limits judged again, and enqueue_step places it by the outcome. A step missing from the
// not-queued queues raises an exception.
void StepQueues::readmit(cmStep* s) {
  dequeue_step(s);
  release_deferred(s);
  enqueue_step(s);
}

// Works on the user and group not-queued queues; the queue of deferred start dates is not
// involved.
void StepQueues::release_deferred(cmStep* s) {
  offNotQueued(s);
  s->flags &= ~LIMIT_MARKS;
  add_to_user(s);
}

void StepQueues::give_back_machines(cmStep* s) {
  giveBack(s);
  s->removeMachines();
  s->refreshMachineList();
}

// Two references are taken. The first covers this call, since enqueue_step may discard the step at
// once and drop the other; the second lasts until enqueue_step_terminated.
void StepQueues::add_step_queue(cmStep* s) {
  static const char* const fn = "void cm::add_step_queue(cmStep*)";
  s->get_ref(fn);
  if (!schedd_steps_[s->schedd_machine].insert(s).second)
    ZQEXCEPT("Step %s already in schedd queue.", s->id().data());
  s->get_ref(fn);  // the schedd path's
  dprintfx(D_QUEUE, "Adding new step %s to system\n", s->id().data());
  dprintfx(D_QUEUE, "Queues before adding new step\n");
  Step::writeLock(s, fn, __LINE__);
  show_queues(s);
  // Must come before enqueue_step, whose handlers expect the step to be in either the queued or
  // the not-queued queues of its user and group.
  add_to_user(s);
  enqueue_step(s);
  dprintfx(D_QUEUE, "Queues after adding new step\n");
  show_queues(s);
  Step::unlock(s, fn, __LINE__);
  s->rel_ref(fn);
}

// Compares our step with the daemon's report of it. The state in the report is rewritten in place
// to one of ours before the comparison; our step moves only when the report is ahead of it.
void StepQueues::update_step_queue(cmStep* ours, cmStep* reported) {
  static const char* const fn = "void cm::update_step_queue(cmStep*, cmStep*)";
  ours->get_ref(fn);
  Step::writeLock(ours, fn, __LINE__);
  if (ours->flags & Step::SCHEDD_DOWN) {
    if (ours->state == Step::IDLE) ZQEXCEPT("Step %s schedd is down but step is IDLE.", ours->id().data());
    if (ours->state == Step::NOT_QUEUED) {
      dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", ours->id().data());
      // Cleared before readmit, because enqueue_step_idle keeps a step out of the waiting queue
      // while this flag is set.
      ours->flags &= ~Step::SCHEDD_DOWN;
      readmit(ours);
      if (request_cycle) request_cycle();
    } else {
      ours->flags &= ~Step::SCHEDD_DOWN;
    }
  }
  ours->step_flags &= ~cmStep::VERIFY_REQUESTED;
  auto done = [&] {
    Step::unlock(ours, fn, __LINE__);
    ours->rel_ref(fn);
  };
  // A removal already under way here is not overridden by a report.
  if (ours->state == Step::REMOVE_PENDING) return done();
  switch (reported->state) {
    case Step::IDLE2: changeState(reported, Step::IDLE); break;
    case Step::REMOVE_PENDING: changeState(reported, Step::REMOVED); break;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: changeState(reported, Step::RUNNING); break;
    case Step::PENDING: changeState(reported, Step::STARTING); break;
    default: break;
  }
  const int theirs = reported->state;
  // The second test relies on the numeric order of the states: one numbered above NOT_QUEUED is
  // left alone whatever the report says.
  if (theirs == ours->state || ours->state > Step::NOT_QUEUED) return done();
  enum { NOTHING, DISAGREE, FOLLOW } act = NOTHING;
  // A report that lags behind is logged, not obeyed: ours RUNNING and theirs STARTING is a
  // disagreement, while ours STARTING and theirs RUNNING is followed. An idle report for a
  // pending, held, deferred or parked step is expected and passes silently.
  switch (ours->state) {
    case Step::IDLE:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN: act = DISAGREE; break;
    case Step::PENDING: act = theirs == Step::IDLE ? NOTHING : FOLLOW; break;
    case Step::STARTING: act = theirs == Step::IDLE ? DISAGREE : FOLLOW; break;
    case Step::RUNNING:
      act = theirs == Step::IDLE || theirs == Step::STARTING ? DISAGREE : FOLLOW;
      break;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED: act = theirs == Step::IDLE ? NOTHING : DISAGREE; break;
    default: break;
  }
  // Only a state the placement can hold a step in from here is followed; any other report
  // (Hold, Deferred, Not Queued, Rejected, an unknown number) stays a disagreement.
  if (act == FOLLOW && !followable(theirs)) act = DISAGREE;
  if (act == DISAGREE)
    dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n",
             ours->state, ours->id().data(), theirs);
  if (act == FOLLOW) {
    // Copied before the move, because enqueue_step_completed derives the job's result attribute
    // from it.
    if (theirs == Step::COMPLETED) ours->completionCode = reported->completionCode;
    dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", ours->id().data(),
             ours->state, theirs);
    dequeue_step(ours);
    changeState(ours, theirs);
    enqueue_step(ours);
    if (request_cycle) request_cycle();
  }
  done();
}

// Mode 0 removes the step; other modes vacate it, with 2 adding a user hold and 3 a system hold.
// The hold flags do not act now: they send the step to the hold queue when it is next enqueued as
// idle.
void StepQueues::terminate(cmStep* s, const string& requester, int mode) {
  if (mode == 0) {
    dprintfx(D_QUEUE, "Removing step %s\n", s->id().data());
    dprintfx(D_QUEUE, "Queues before remove\n");
    show_queues(s);
  }
  dequeue_step(s);
  changeState(s, mode == 0 ? Step::REMOVE_PENDING : Step::VACATE_PENDING);
  if (mode == 2) {
    s->flags |= Step::USER_HOLD;
    s->userHoldTime = cmModel::now();
  } else if (mode == 3) {
    s->flags |= Step::SYSTEM_HOLD;
  }
  enqueue_step(s);
  if (mode == 0) {
    if (request_cycle) request_cycle();
    dprintfx(D_QUEUE, "Queues after remove\n");
    show_queues(s);
    s->purgeTransActions();
  }
  queue_to_schedd(s->schedd_machine, new JobTerminateCommand(s, requester, mode));
}

void StepQueues::preempt_hold(cmStep* s) {
  const int before = s->state;
  dequeue_step(s);
  changeState(s, Step::PREEMPT_PENDING);
  enqueue_step(s);
  // enqueue_step has just recorded PREEMPT_PENDING; the earlier state is put back over it. For a
  // step that was running, queued_state reads RUNNING while the step sits in a preempted queue.
  s->queued_state = before;
}

// preemptOrigin must be set before the call: it travels in the transaction and decides, through
// preempt_hold, which preempted queue the step enters.
void StepQueues::suspend(cmStep* s) {
  queue_to_schedd(s->schedd_machine, new PreemptJobOutboundTransaction(s->id(), s->preemptOrigin));
  if (!backfill()) s->preempt_used_resources();
  s->preempt_count += 1;
  s->preemptTime = cmModel::now();
  s->mplID(-1);
  preempt_hold(s);
}

void StepQueues::resume(cmStep* s) {
  dequeue_step(s);
  // Cleared only after the step has left its preempted queue. A later preemption without a new
  // origin then counts as one by the user.
  s->preemptOrigin = "";
  dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id().data(),
           Step::stateName(s->previousState), Step::stateName(s->state), Step::stateName(Step::RESUME_PENDING));
  changeState(s, Step::RESUME_PENDING);
  enqueue_step(s);
  queue_to_schedd(s->schedd_machine, new ResumeJobOutboundTransaction(s->id()));
}

// Moves the step from the user to the system preempted queue directly, without dequeue_step and
// enqueue_step, so its state, its charge and its running counts stay as they are. Returns 0, with
// nothing changed, if the step was not in the user queue.
int StepQueues::preempt_unhold(cmStep* s) {
  if (!dequeue_userpreempted(s)) {
    dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", s->id().data());
    return 0;
  }
  cmStepPreemptLog& entry = s->preempt_log.make();
  entry.preempting_steps = "user";
  entry.preempt_log_time = cmModel::now();
  entry.resume_log_time = -1;
  entry.preempt_log_source = 1;
  entry.preempt_log_kind = 1;
  s->generatePreemptionLog();
  s->preemptOrigin = "user-initiated-unpreempted";
  dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", s->id().data());
  enqueue_systempreempted(s);
  if (request_cycle) request_cycle();
  return 1;
}
