/*
 * Changes where steps stand in the queues: by a step's user priority, by a favour flag on single
 * steps, or by a favour flag on a user that affects all of that user's steps. The common pattern
 * is to take a step out of the queues, change what it is ordered by, and put it back, all under
 * the queue lock. Priority and step favour go through one shared routine that also sends an order
 * to the step's job queue daemon. User favour works on a whole set instead: every step is
 * dequeued, the user's flag flips once, and every step is enqueued again.
 */
#include "cm/trans/PrioOrder.h"

#include <functional>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/StepCmdParms.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/Debug.h"

namespace {

// Lets callers skip the costly queue dumps when they would not be printed; no default printer
// counts as tracing off.
bool queueTrace() {
  Printer* p = Printer::defPrinter();
  return p && p->enabled(D_QUEUE);
}

// A step taken out of the queues, changed and put back, so that every ordering sees the
// change; then the order that tells its job queue daemon (made after the step's lock is let
// go). The caller holds "Update Queues".
void requeue(cmStep* step, const char* fn, const char* title, const char* before, const char* after,
             const std::function<void(cmStep*)>& change,
             const std::function<OutboundTransAction*(cmStep*)>& order) {
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  Step::writeLock(step, fn, __LINE__);
  // Read once, so that a step's dumps before and after the change are either both printed or both
  // left out.
  const bool trace = queueTrace();
  if (trace) {
    dprintfx(D_QUEUE, "%s %s\n", title, step->id().data());
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s\n", before);
    queues.show_queues(step);
  }
  daemon.dequeue_step(step);
  leave_admission(step);
  // The change runs with the step locked and out of the queues, so it may alter values the queues
  // sort by. Altering them while the step is queued would leave it at a place that no longer fits.
  change(step);
  queues.add_to_user(step);
  daemon.enqueue_step(step);
  daemon.cycle_requested = 1;
  if (trace) {
    dprintfx(D_QUEUE, "%s\n", after);
    queues.show_queues(step);
  }
  if (step->cm_job == nullptr) ZQEXCEPT("cm_job != __null");
  cmJob* job = step->cm_job;
  // The job reference is held until the order is queued, because order still reads the step after
  // its lock is released. The schedd pointer is copied while the lock is held; a step without one
  // is changed but no order is sent.
  job->get_ref(fn);
  cmMachine* schedd = step->schedd_machine;
  Step::unlock(step, fn, __LINE__);
  if (schedd) queues.queue_to_schedd(schedd, order(step));
  job->rel_ref(fn);
}

// Copies the job and step lists of a request (the commands that take only these).
void takeJobsAndSteps(UserCommand& c, StepSelectParms& p) {
  c.step_list = p.steps;
  c.job_list = p.jobs;
}

}  // namespace

// --- 38

int PrioCommand::calc_new_prio(int old) const {
  // The sum is made in 64 bits so that a large adjustment cannot overflow int before it is clamped
  // to 0 through 100. An old priority of 90 adjusted by 20 gives 110 and so 100; 10 adjusted by
  // -30 gives -20 and so 0. An absolute value ignores old but is clamped alike.
  const int64_t wanted = type == ZqPrioParms::PRIO_ADJUST ? static_cast<int64_t>(old) + value : value;
  if (wanted < 0) return 0;
  if (wanted > 100) return 100;
  return static_cast<int>(wanted);
}

void PrioCommand::do_command() {
  static const char* const fn = "PrioCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got Prio command\n");
  dprintfx(D_ENTRY, "@@@ Prio\n");
  ZqPrioParms parms;
  if (!decode_request(parms) || !take_proven_user("Prio", parms)) {
    dprintfx(D_ALWAYS, "Error found processing Prio command\n");
    status = 0;
    return;
  }
  if (parms.prioType != ZqPrioParms::PRIO_ABSOLUTE && parms.prioType != ZqPrioParms::PRIO_ADJUST) {
    dprintfx(D_ALWAYS, "Unknown priority command type\n");
    reply(-1);
    return;
  }
  type = parms.prioType;
  value = parms.value;
  takeJobsAndSteps(*this, parms);
  Vector<cmStep*> selection(0, 5);
  if (!select_steps(&selection)) {
    dprintfx(D_ALWAYS, "No steps or jobs named by Prio command\n");
    reply(-1);
    return;
  }
  // Nothing matched, or another's step was named: nothing changes.
  if (!any_examined_ || !permitted_) {
    // The steps chosen so far still carry references from the selection, and process_step_list is
    // not going to run for them.
    release_refs(&selection);
    reply(-1);
    return;
  }
  cm::thecm->lockQueues(fn);
  process_step_list(&selection);
  cm::thecm->unlockQueues(fn);
  reply(0);
}

// any_examined_ tells do_command that at least one step matched, and permitted_ carries the
// verdict on permission. Both are judged after the whole selection, before any priority changes,
// so the request succeeds or fails as one.
int PrioCommand::check_step(cmStep* step) {
  static const char* const fn = "int PrioCommand::check_step(cmStep*)";
  examined = 1;
  any_examined_ = 1;
  return check_permitted_and_live(step, "change priority of", permitted_, fn);
}

void PrioCommand::process_step(cmStep* step) {
  static const char* const fn = "void PrioCommand::process_step(cmStep*)";
  int changed = 0;
  requeue(
      step, fn, "Changing prioity of step", "Queues before changing priority", "Queues after changing priority",
      [&](cmStep* s) {
        // An adjustment starts from the priority the step has now, under its write lock, not from
        // the one it had when selected. The result is kept in changed for the log line after
        // requeue returns.
        changed = calc_new_prio(s->stepVars().userPriority);
        s->stepVars().userPriority = changed;
      },
      [](cmStep* s) -> OutboundTransAction* { return new JobPrioCommand(s); });
  dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", step->id().data(), changed);
}

// --- 42

void OrderJobCommand::do_command() {
  static const char* const fn = "OrderJobCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
  dprintfx(D_ENTRY, "@@@ OrderJob\n");
  ZqFavorjobParms parms;
  if (!decode_request(parms) || !take_proven_user("OrderJob")) {
    dprintfx(D_ALWAYS, "Error found processing OrderJob command\n");
    status = 0;
    return;
  }
  // Only administrators get past this point, which is why check_step looks at the step's state and
  // flag but not at its owner.
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "Zorqen administrator must issue ORDER_JOB command\n");
    reply(-1);
    return;
  }
  if (parms.favorType != ZqFavorjobParms::FAVOR && parms.favorType != ZqFavorjobParms::UNFAVOR) {
    dprintfx(D_ALWAYS, "Unknown order step command flag\n");
    reply(-1);
    return;
  }
  type = parms.favorType;
  takeJobsAndSteps(*this, parms);
  Vector<cmStep*> selection(0, 5);
  if (!select_steps(&selection)) {
    dprintfx(D_ALWAYS, "No steps or jobs named by OrderJob command\n");
    reply(-1);
    return;
  }
  cm::thecm->lockQueues(fn);
  process_step_list(&selection);
  cm::thecm->unlockQueues(fn);
  reply(0);
}

// Drops steps that are finished or already have the wanted flag, so that they are not requeued and
// no order goes out for them. The state and flag are copied together under the read lock.
int OrderJobCommand::check_step(cmStep* step) {
  static const char* const fn = "int OrderJobCommand::check_step(cmStep*)";
  examined = 1;
  Step::readLock(step, fn, __LINE__);
  const int state = step->state;
  const bool favoured = (step->flags & Step::FAVORED) != 0;
  Step::unlock(step, fn, __LINE__);
  if (completed_or_removed(state)) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
    return 0;
  }
  if (type == ZqFavorjobParms::FAVOR && favoured) {
    dprintfx(D_ALWAYS, "Step %s already ordered\n", step->id().data());
    return 0;
  }
  if (type == ZqFavorjobParms::UNFAVOR && !favoured) {
    dprintfx(D_ALWAYS, "Step %s not ordered\n", step->id().data());
    return 0;
  }
  return 1;
}

void OrderJobCommand::process_step(cmStep* step) {
  static const char* const fn = "void OrderJobCommand::process_step(cmStep*)";
  requeue(
      step, fn, "Ordering step", "Queues before order step", "Queues after order step",
      [&](cmStep* s) {
        // do_command has let only FAVOR and UNFAVOR through, so the else branch means FAVOR.
        if (type == ZqFavorjobParms::UNFAVOR) {
          s->flags &= ~Step::FAVORED;
          dprintfx(D_FULLDEBUG, "Unordered step %s\n", s->id().data());
        } else {
          s->flags |= Step::FAVORED;
          dprintfx(D_FULLDEBUG, "Ordered step %s\n", s->id().data());
        }
      },
      [](cmStep* s) -> OutboundTransAction* { return new JobFlagsCommand(s); });
}

// --- 41

namespace {

// The states whose steps wait in the negotiator's queues in an order the favour changes.
bool waitsInOrder(int state) {
  return state == Step::IDLE || state == Step::NOT_QUEUED || state == Step::PREEMPTED ||
         state == Step::PREEMPT_PENDING;
}

}  // namespace

void OrderUserCommand::do_command() {
  static const char* const fn = "OrderUserCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
  dprintfx(D_ENTRY, "@@@ OrderUser\n");
  ZqFavoruserParms parms;
  if (!decode_request(parms) || !take_proven_user("OrderUser")) {
    dprintfx(D_ALWAYS, "Error found processing OrderUser command\n");
    status = 0;
    return;
  }
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "Zorqen administrator must issue ORDER_USER command\n");
    reply(-1);
    return;
  }
  if (parms.favorType != ZqFavorjobParms::FAVOR && parms.favorType != ZqFavorjobParms::UNFAVOR) {
    dprintfx(D_ALWAYS, "Unknown order user command flag\n");
    reply(-1);
    return;
  }
  if (parms.users.size() == 0) {
    dprintfx(D_ALWAYS, "No users in the userlist\n");
    reply(-1);
    return;
  }
  type = parms.favorType;
  user_list = parms.users;
  cm::thecm->lockQueues(fn);
  // The queue lock is held across all the users of the list. A name without a user record is
  // logged and skipped; the others are still handled and the answer remains 0.
  for (int i = 0; i < user_list.size(); ++i) {
    UserRec* u = cmModel::the().do_get_user(user_list[i].data());
    if (u == nullptr) {
      dprintfx(D_ALWAYS, "User %s has neither a stanza nor a default one\n", user_list[i].data());
      continue;
    }
    orderUser(u, user_list[i]);
  }
  cm::thecm->unlockQueues(fn);
  reply(0);
}

void OrderUserCommand::orderUser(UserRec* u, const string& name) {
  const bool favour = type == ZqFavorjobParms::FAVOR;
  const bool favoured = (u->flags & StepQueues::USER_ORDERED) != 0;
  // Nothing is dequeued if the flag already stands as wanted. A name listed twice is thus handled
  // once and reported as already ordered, or not ordered, the second time.
  if (favour == favoured) {
    dprintfx(D_ALWAYS, favour ? "User %s already ordered\n" : "User %s not ordered\n", name.data());
    return;
  }
  // Points into the caller's string and is used for the trace lines of the two passes below, so
  // name has to outlive them.
  user_ = name.data();
  Vector<cmStep*> steps(0, 5);
  cm::thecm->scan_steps(&steps, u, this);
  // All steps leave the queues before the flag flips and return after it. Flipping it with some
  // still queued would mix steps placed by the old order with steps placed by the new one.
  order_user_dequeue(&steps);
  if (favour)
    u->flags |= StepQueues::USER_ORDERED;
  else
    u->flags &= ~StepQueues::USER_ORDERED;
  order_user_enqueue(&steps);
  steps.clear();
  dprintfx(D_FULLDEBUG, favour ? "Ordered user %s\n" : "Unordered user %s\n", name.data());
}

int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps) {
  static const char* const fn = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
  cm& daemon = *cm::thecm;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* s = (*steps)[i];
    Step::writeLock(s, fn, __LINE__);
    const bool trace = queueTrace();
    if (trace) {
      dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", user_, s->id().data());
      dprintfx(D_QUEUE, "\n");
      dprintfx(D_QUEUE, "Queues before dequeue step\n");
      daemon.stepQueues().show_queues(s);
    }
    // The state is tested before dequeue_step, which may change it. Steps in other states stay
    // where they are in the daemon's queues, but their place in the group class queue is renewed
    // below all the same.
    if (waitsInOrder(s->state)) daemon.dequeue_step(s);
    // Each step has to be in exactly the group class queue that its COUNTED_QUEUED flag names. A
    // missing record or a failed dequeue means that the bookkeeping is broken, and an exception is
    // raised.
    if (s->step_flags & cmStep::COUNTED_QUEUED) {
      if (!s->group_class_rec || !s->group_class_rec->queued_queue.dequeue(s))
        ZQEXCEPT("Step %s not in group class queue.", s->id().data());
    } else if (!s->group_class_rec || !s->group_class_rec->not_queued_queue.dequeue(s)) {
      ZQEXCEPT("Step %s not in group class not queued queue.", s->id().data());
    }
    if (trace) {
      dprintfx(D_QUEUE, "Queues after dequeue step\n");
      daemon.stepQueues().show_queues(s);
    }
    Step::unlock(s, fn, __LINE__);
  }
  return 0;
}

int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps) {
  static const char* const fn = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
  cm& daemon = *cm::thecm;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* s = (*steps)[i];
    Step::writeLock(s, fn, __LINE__);
    const bool trace = queueTrace();
    if (trace) {
      dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", user_, s->id().data());
      dprintfx(D_QUEUE, "Queues before enqueue step\n");
      daemon.stepQueues().show_queues(s);
    }
    // group_class_rec is not tested for null here, since order_user_dequeue has raised an
    // exception for any step without one. So this must run only on steps that went through that
    // pass.
    if (s->step_flags & cmStep::COUNTED_QUEUED) {
      if (!s->group_class_rec->queued_queue.enqueue(s, nullptr))
        ZQEXCEPT("Step %s already in group class queue.", s->id().data());
    } else if (!s->group_class_rec->not_queued_queue.enqueue(s, nullptr)) {
      ZQEXCEPT("Step %s already in group class not queued queue.", s->id().data());
    }
    // The dequeue turned a step that was not queued into an Idle one: it goes back by state.
    if (waitsInOrder(s->state)) daemon.enqueue_step(s);
    // Set per step, so favouring a user who has no steps does not request a cycle from here.
    daemon.cycle_requested = 1;
    if (trace) {
      dprintfx(D_QUEUE, "Queues after enqueue step\n");
      daemon.stepQueues().show_queues(s);
    }
    Step::unlock(s, fn, __LINE__);
    // Gives back the reference the scan took, as the last use of the step and after its unlock.
    // The pointers left in the list must not be used after this; orderUser clears the list next.
    s->rel_ref("ScanSteps::update_step_list");
  }
  return 0;
}
