/*
 * Holds, releases and removes job steps for a user or, for a move hold, on a job queue daemon's
 * order. Each do_command decodes the request, takes the proven user, copies the selection lists
 * into the command and starts select_and_process. check_step is the test of one step, under its
 * read lock, and process_step the change to it, under its write lock. The two share the command's
 * fields, such as type, origin_ and permitted_, so these must be set before the selection starts.
 */
#include "cm/trans/HoldRelease.h"

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/StepCmdParms.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

namespace {

// Used only for a log message: a hold on such a step is still accepted, but does not stop it now.
bool active(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::VACATE_PENDING;
}

// A mask for testing only: any one of these bits makes a step count as system-held, so a step that
// is being moved cannot be given a system hold as well.
constexpr int kAnySystemHold = Step::SYSTEM_HOLD | Step::MOVING | 0x8000;

// Copies the request's selection lists into the command.
void takeLists(UserCommand& c, StepSelectParms& p) {
  c.user_list = p.users;
  c.host_list = p.hosts;
  c.step_list = p.steps;
  c.job_list = p.jobs;
}

}  // namespace

void HoldCommand::do_command() {
  static const char* const fn = "HoldCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got Hold command\n");
  dprintfx(D_ENTRY, "@@@ Hold\n");
  ZqHoldParms parms;
  // The user is taken only from a request that decoded, since the call also needs the decoded
  // parameters.
  if (!decode_request(parms) || !take_proven_user("Hold", parms)) {
    dprintfx(D_ALWAYS, "Error found processing Hold command\n");
    status = 0;
    return;
  }
  // Keeps values outside the range away from the switch in process_step.
  if (parms.holdType < ZqHoldParms::HOLD_USER || parms.holdType > ZqHoldParms::HOLD_RELEASE_MOVE) {
    dprintfx(D_ALWAYS, "Unknown hold command type\n");
    status = 0;
    return;
  }
  // The release of a move hold is the job queue daemons' own order: a request claiming that
  // origin counts only from a daemon of the cluster, and never for a user's relayed request.
  origin_ = parms.origin == CmdParms::CMD_SCHEDD && is_daemon_sender(identity()) && parms.remote() == nullptr
                ? CmdParms::CMD_SCHEDD
                : CmdParms::CMD_USER;
  if (parms.holdType == ZqHoldParms::HOLD_RELEASE_MOVE && origin_ != CmdParms::CMD_SCHEDD) {
    dprintfx(D_ALWAYS, "User %s cannot release steps from the move hold\n", userName().data());
    reply(-1);
    return;
  }
  if (parms.holdType == ZqHoldParms::HOLD_SYSTEM && !isAdministrator()) {
    dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", userName().data());
    reply(-1);
    return;
  }
  takeLists(*this, parms);
  type = parms.holdType;
  select_and_process(fn, "Unknown hold command type\n", permitted_);
}

// Answers 1 when the step may be processed and 0 when it is to be left alone. The rules depend on
// type, and a refusal by state or flags is only logged.
int HoldCommand::check_step(cmStep* step) {
  static const char* const fn = "int HoldCommand::check_step(cmStep*)";
  if (!passes_host_filter(step)) return 0;
  // Set before the permission test, so a step the user may not touch still counts as found.
  examined = 1;
  // A daemon's own order is not tied to the owner of the step, so it skips this test.
  if (origin_ != CmdParms::CMD_SCHEDD && !check_permission(step)) {
    dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", userName().data(),
             step->id().data());
    // One forbidden step marks the whole command, and nothing in this method sets the mark back.
    permitted_ = 0;
    return 0;
  }
  Step::readLock(step, fn, __LINE__);
  int ok = 1;
  const int flags = step->flags;
  if (completed_or_removed(step->state)) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
    ok = 0;
  } else if (type == ZqHoldParms::HOLD_USER || type == ZqHoldParms::HOLD_SYSTEM) {
    if (active(step->state))
      dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", step->id().data());
    // The two holds are independent: a step on user hold can still get a system hold, and the
    // reverse. Only a repeat of the same kind is refused.
    if (type == ZqHoldParms::HOLD_SYSTEM && (flags & kAnySystemHold)) {
      dprintfx(D_ALWAYS, "Step %s already on system hold\n", step->id().data());
      ok = 0;
    } else if (type == ZqHoldParms::HOLD_USER && (flags & Step::USER_HOLD)) {
      dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().data());
      ok = 0;
    }
  } else if (type == ZqHoldParms::HOLD_RELEASE_MOVE) {
    ok = (flags & Step::MOVING) != 0;
    if (!ok) dprintfx(D_ALWAYS, "Step %s not on hold\n", step->id().data());
  } else if (!(flags & (Step::USER_HOLD | kAnySystemHold))) {
    dprintfx(D_ALWAYS, "Step %s not on hold\n", step->id().data());
    // A user who is no administrator needs a user hold to release. A step with both holds passes
    // the test below, and process_step then removes only its user hold.
    ok = 0;
  } else if (!(flags & Step::USER_HOLD) && !isAdministrator()) {
    dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", userName().data(),
             step->id().data());
    ok = 0;
  }
  Step::unlock(step, fn, __LINE__);
  return ok;
}

void HoldCommand::process_step(cmStep* step) {
  static const char* const fn = "void HoldCommand::process_step(cmStep*)";
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  // Held until the daemon's notice is queued, so no reader sees the step between its queues or
  // with half of its flags changed.
  Step::writeLock(step, fn, __LINE__);
  dprintfx(D_QUEUE, "Holding step %s\n", step->id().data());
  dprintfx(D_QUEUE, "\n");
  dprintfx(D_QUEUE, "Queues before hold\n");
  queues.show_queues(step);
  // The flags and the priority are changed only while the step is out of the queues; enqueue_step
  // below then places it according to the new values.
  daemon.dequeue_step(step);
  const int64_t now = cmModel::now();
  bool userRelease = false;
  switch (type) {
    case ZqHoldParms::HOLD_SYSTEM:
      step->flags |= Step::SYSTEM_HOLD;
      step->system_hold_time = step->systemHoldTime = now;
      break;
    case ZqHoldParms::HOLD_USER:
      step->flags |= Step::USER_HOLD;
      step->userHoldTime = now;
      break;
    case ZqHoldParms::HOLD_RELEASE:
      // One release removes one kind of hold. For a step with both, an administrator's first
      // release ends the system hold and a second one the user hold.
      if (isAdministrator() && (step->flags & kAnySystemHold)) {
        // An administrator's release takes the system hold first; a user hold stays.
        step->flags &= ~(Step::MOVING | Step::SYSTEM_HOLD);
        step->system_hold_time = step->systemHoldTime = 0;
      } else {
        step->flags &= ~Step::USER_HOLD;
        // Adds the time of this hold to the total: held at 1000 and released at 1600 adds 600. A
        // start of 0 or a clock that was set back adds nothing.
        if (step->userHoldTime > 0 && now > step->userHoldTime)
          step->userHoldTotal += now - step->userHoldTime;
        step->user_hold_total = step->userHoldTotal;
        step->userHoldTime = 0;
        userRelease = true;
      }
      break;
    case ZqHoldParms::HOLD_RELEASE_MOVE:
      if (origin_ == CmdParms::CMD_SCHEDD) step->flags &= ~Step::MOVING;
      break;
  }
  // Runs only when no hold of any kind is left: a step that lost its system hold but keeps a user
  // hold is just put back in its queue.
  if (!(step->flags & (Step::USER_HOLD | kAnySystemHold)) && step->state == Step::IDLE) {
    // A step that waits on the not queued side (held back by a queue limit, or parked there
    // while it was held) is admitted anew now that it may run.
    if ((step->flags & StepQueues::LIMIT_MARKS) || !(step->step_flags & cmStep::COUNTED_QUEUED)) {
      // The old admission is given up before the new one is made, so that the step is not counted
      // twice.
      leave_admission(step);
      queues.add_to_user(step);
    }
    // The priority is worked out again only after a user hold ends, since that changed the step's
    // hold times, and is set only if it differs.
    if (userRelease) {
      const int p = step->calculate_sysprio();
      if (p != step->sysPrio) {
        step->setSysprio(p);
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().data(), p);
      }
    }
  }
  daemon.enqueue_step(step);
  // Asks for a scheduling cycle, because the change may have made a step eligible or taken one
  // away.
  daemon.cycle_requested = 1;
  dprintfx(D_QUEUE, "\n");
  dprintfx(D_QUEUE, "Queues after hold\n");
  queues.show_queues(step);
  dprintfx(D_QUEUE, "\n");
  // The notice is made after all changes, so it is built from the new flags; a step without a job
  // queue machine gets none.
  if (step->schedd_machine) queues.queue_to_schedd(step->schedd_machine, new JobFlagsCommand(step));
  Step::unlock(step, fn, __LINE__);
}

void RemoveCommand::do_command() {
  static const char* const fn = "RemoveCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got Remove command.\n");
  dprintfx(D_ENTRY, "@@@ Remove\n");
  ZqCancelParms parms;
  if (!decode_request(parms) || !take_proven_user("Remove", parms)) {
    dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
    status = 0;
    return;
  }
  takeLists(*this, parms);
  examined = 0;
  select_and_process(fn, "Unknown remove command type.\n", permitted_);
}

// Uses the same host filter and examined mark as the hold, but leaves permission and state to
// check_permitted_and_live, which is also given permitted_.
int RemoveCommand::check_step(cmStep* step) {
  static const char* const fn = "int RemoveCommand::check_step(cmStep*)";
  if (!passes_host_filter(step)) return 0;
  examined = 1;
  return check_permitted_and_live(step, "remove", permitted_, fn);
}

void RemoveCommand::process_step(cmStep* step) {
  static const char* const fn = "void RemoveCommand::process_step(cmStep*)";
  // Taken here around terminate, which is called with the step already locked for writing.
  Step::writeLock(step, fn, __LINE__);
  cm::thecm->stepQueues().terminate(step, userName(), 0);
  Step::unlock(step, fn, __LINE__);
  dprintfx(D_FULLDEBUG, "Removed step %s, by user %s from machine %s\n", step->id().data(),
           userName().data(), identity().host.data());
}
