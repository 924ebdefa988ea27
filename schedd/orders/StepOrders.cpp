/*
 * Carries out the central manager's orders on a step: hold flags, priority, removal, not runnable
 * and termination, plus the order that unblocks the queues towards the manager. A step order's
 * do_command hands its stream to a ZmDaemon method, which reads the fields in sending order, looks
 * the step up, changes it under its write lock and answers with one int. Changes reach the job
 * queue through storeStep, directly or by way of changeStepState, and a refused store puts the old
 * values back. Removal and completion report a negative number for failure, 0 for nothing ended
 * and a positive number for an ended step; only the last leads to stepEnded, which runs after the
 * write lock is released.
 */
#include "schedd/orders/StepOrders.h"

#include "schedd/steps/APINotify.h"
#include "schedd/checkpoint/Checkpoint.h"

#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/StepAddresses.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StopSteps.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/model/StepVars.h"
#include "lib/thread/Clock.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/StepGuards.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/TextUtil.h"

namespace {

// States in which a step is gone or going: orders other than removal leave it alone.
bool removedOrCompleted(int state) {
  // COMPLETE_PENDING is not among these, so a step still finishing on its machines takes new flags
  // and a new priority.
  return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED;
}

// Replies one int and ends the record; false when it could not be sent.
bool ack(ZqStream& s, int value) {
  // The stream is still set to receive from reading the order, so it has to be turned round before
  // the answer is routed.
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

}  // namespace

// ---- 4 --------------------------------------------------------------------------------------

void JobFlagsInboundTransaction::do_command() {
  status = ZmDaemon::theZmDaemon->jobFlagsCommand(stream(), remoteVersion());
}

// Reads the step id, the flags and, depending on the sender's protocol version, up to three hold
// times. An order cut short returns 0 without an answer and leaves the step unchanged. Otherwise
// the answer is 1, also for an unknown or ended step, or -1 when the new flags could not be
// stored.
int ZmDaemon::jobFlagsCommand(ZqStream& s, int version) {
  static const char* const fn = "jobFlagsCommand->findStep";
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
    return 0;
  }
  dprintfx(D_ENTRY, "@@@ JobFlags stepid %s\n", id.data());
  int flags = 0;
  if (!s.route(flags)) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.data());
    return 0;
  }
  dprintfx(D_SCHEDD, "JOB_FLAGS: Step %s new flags %d.\n", id.data(), flags);
  // Declared before the write lock further down, so on every return, the early ones included, the
  // lock is released first and the reference after it.
  StepRef ref(findStep(id, fn), fn);
  ScheddStep* r = ref.get();
  int rc = 1;
  if (r == nullptr) {
    // The hold times the sender still has on the stream are not wanted.
    dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.data());
    sendStepRemoved(id);
  } else {
    Step* st = r->step();
    StepWriteLock lock(st, fn);
    if (removedOrCompleted(st->state)) {
      dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.data());
      tellCM(r, Step::REMOVED);
    } else {
      // The old values serve twice: they are what a refused store goes back to, and they stand in
      // for hold times that an older sender does not transmit.
      const int oldFlags = st->flags;
      const int64_t oldTotal = st->userHoldTotal, oldUser = st->userHoldTime,
                    oldSystem = st->systemHoldTime;
      int64_t total = oldTotal, user = oldUser, system = oldSystem;
      int t = 0;
      // The times travel as int and are widened to 64 bits here. A sender at version 159 transmits
      // none and all three keep their old values; one at 160 sends the total and the user hold
      // time, and the system hold time stays; one at 161 sends all three. Reading more than the
      // sender wrote would fail the order.
      if (version >= 160) {
        if (!s.route(t)) {
          dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n",
                   id.data());
          return 0;
        }
        total = t;
        if (!s.route(t)) {
          dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n",
                   id.data());
          return 0;
        }
        user = t;
      }
      if (version >= 161) {
        if (!s.route(t)) {
          dprintfx(D_ALWAYS,
                   "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n",
                   id.data());
          return 0;
        }
        system = t;
      }
      requeueStepFlags(r, flags, total, user, system);
      if (storeStep(st, "jobFlagsCommand") < 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n",
                 id.data(), err, strerror(err));
        requeueStepFlags(r, oldFlags, oldTotal, oldUser, oldSystem);
        // The central manager must not take a change the store does not hold.
        rc = 0;
      }
    }
  }
  // rc is 0 only after a refused store, so 0 becomes -1 on the wire and anything else becomes 1.
  if (!ack(s, rc ? 1 : -1)) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.data());
    return 0;
  }
  return 1;
}

// Also serves as its own undo: callers pass the saved values to go back. It changes memory only,
// so storing the step is left to the caller, who holds the step's write lock.
void ZmDaemon::requeueStepFlags(ScheddStep* step, int flags, int64_t userHoldTotal,
                                int64_t userHoldTime, int64_t systemHoldTime) {
  // The step leaves its queue before the fields change and goes back in afterwards, so that it is
  // queued according to the new values and not left in a place chosen by the old ones.
  dequeueStep(step);
  Step* st = step->step();
  st->flags = flags;
  st->userHoldTotal = userHoldTotal;
  st->userHoldTime = userHoldTime;
  st->systemHoldTime = systemHoldTime;
  enqueueStep(step);
}

// ---- 5 --------------------------------------------------------------------------------------

void JobPrioInboundTransaction::do_command() {
  status = ZmDaemon::theZmDaemon->jobPrioCommand(stream());
}

// Follows the same course as the flags order: no answer to an order cut short, 1 for a step that
// is unknown or has ended, -1 for a refused store.
int ZmDaemon::jobPrioCommand(ZqStream& s) {
  static const char* const fn = "jobPrioCommand->findStep";
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
    return 0;
  }
  dprintfx(D_ENTRY, "@@@ JobPrio %s\n", id.data());
  int prio = 0;
  if (!s.route(prio)) {
    dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.data());
    return 0;
  }
  dprintfx(D_SCHEDD, "PRIO: Step %s new priority %d.\n", id.data(), prio);
  StepRef ref(findStep(id, fn), fn);
  ScheddStep* r = ref.get();
  int rc = 1;
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
             id.data());
    sendStepRemoved(id);
  } else {
    Step* st = r->step();
    StepWriteLock lock(st, fn);
    if (removedOrCompleted(st->state)) {
      dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.data());
      tellCM(r, Step::REMOVED);
    } else {
      // Kept so that a refused store leaves the daemon with the priority the job queue still
      // holds; otherwise memory and store would differ until the next change.
      const int old = st->stepVars().userPriority;
      st->stepVars().userPriority = prio;
      if (storeStep(st, "jobPrioCommand") < 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n",
                 id.data(), prio, err, strerror(err));
        st->stepVars().userPriority = old;
        rc = 0;
      }
    }
  }
  if (!ack(s, rc ? 1 : -1)) {
    dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.data());
    return 0;
  }
  return 1;
}

// ---- 6 --------------------------------------------------------------------------------------

namespace {
// A step without a ScheddJob counts as not interactive.
bool interactiveStep(ScheddStep* r) { return r->scheddJob() && r->scheddJob()->job()->interactive; }
}  // namespace

// Adds who ended the step to its messages. An interactive step gets a full sentence with the time,
// even for an empty user name; any other step gets the bare name, or nothing and a false return
// when the name is empty. The message is only in memory until a later store of the step.
bool ZmDaemon::recordRemover(ScheddStep* r, const string& user) {
  Step* st = r->step();
  if (interactiveStep(r)) {
    char when[64] = "";
    // ctime_r needs at least 26 bytes and ends its text with a newline, so the message built from
    // it ends its own line. The buffer starts out empty in case the conversion fails.
    const time_t now = static_cast<time_t>(Clock::current()->wall_s());
    ctime_r(&now, when);
    char text[512];
    snprintf(text, sizeof text, "The job step was cancelled by %s at: %s", user.data(), when);
    st->addMessage(text);
    return true;
  }
  if (user.length() == 0) return false;
  st->addMessage(user.data());
  return true;
}

void JobRemoveInboundTransaction::do_command() {
  status = ZmDaemon::theZmDaemon->jobRemoveCommand(stream());
}

// Unlike the flags and priority orders, this one answers -1 even when the order itself could not
// be read. The return value tells whether the answer was sent, not whether the removal worked.
int ZmDaemon::jobRemoveCommand(ZqStream& s) {
  static const char* const fn = "jobRemoveCommand->findStep";
  s.decode();
  string id, user;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
    return ack(s, -1);
  }
  dprintfx(D_ENTRY, "@@@ JobRemove stepid %s\n", id.data());
  if (!s.route(user)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
    return ack(s, -1);
  }
  if (id.length() == 0) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    return ack(s, -1);
  }
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", id.data());
  StepRef ref(findStep(id, fn), fn);
  ScheddStep* r = ref.get();
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.data());
    dprintfx(D_ALWAYS, "REMOVE_STEP: Assuming step %s already removed.\n", id.data());
    // The order is answered first on this stream, and the separate notice that the step is gone
    // follows. The result of the answer is kept because it is what the transaction reports.
    const int sent = ack(s, 1);
    sendStepRemoved(id);
    return sent;
  }
  // The inner block ends the write lock before stepEnded, which waits for another thread to finish
  // the job. The reference taken above lasts to the end of the method and keeps the step usable
  // until then.
  int rc = 1;
  {
    StepWriteLock lock(r->step(), fn);
    if (!recordRemover(r, user))
      dprintfx(D_ALWAYS, "REMOVE_STEP: No user name stored for cancelled step %s.\n", id.data());
    rc = doJobRemoveCommand(r);
  }
  // The job's history is written before the order is answered.
  if (rc > 0) stepEnded(r);
  // A removal already under way gives 0 and is answered with 1, so a repeated order counts as a
  // success; only a negative result is reported as a failure.
  return ack(s, rc < 0 ? -1 : 1);
}

// Called with the step's write lock held, by the remove order and by a terminate order of type 0.
// Returns 0 when the step is already ending or has ended, otherwise what removeStep reports.
int ZmDaemon::doJobRemoveCommand(ScheddStep* r) {
  Step* st = r->step();
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", st->id().data());
  switch (st->state) {
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::NOT_RUN:
      dprintfx(D_ALWAYS, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
               st->id().data());
      return 0;
    default: break;
  }
  // A step the API process runs itself (no machine allocation) is handed back to it first.
  if (st->flags & dispatch::NO_ALLOCATE) apinotify::tellISS(r);
  // Covers every state but RUNNING that gets past the switch, so a step that is STARTING is marked
  // too, not just an idle one. The mark is set before removeStep so that it is in place while the
  // removal runs.
  if (st->state != Step::RUNNING) r->flags |= ScheddStep::REMOVED_IDLE;
  return removeStep(r);
}

int ZmDaemon::removeStep(ScheddStep* r) { return stop::removeStep(*this, r); }

// ---- 65 -------------------------------------------------------------------------------------

void JobNotrunInboundTransaction::do_command() {
  status = ZmDaemon::theZmDaemon->jobNotrunCommand(stream());
}

// Ends a step that the central manager found it cannot run, keeping the manager's reasons as a
// message of the step.
int ZmDaemon::jobNotrunCommand(ZqStream& s) {
  static const char* const fn = "int ZmDaemon::jobNotrunCommand(ZqStream&)";
  s.decode();
  string id, messages;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
    return ack(s, -1);
  }
  dprintfx(D_ENTRY, "@@@ JobNotRun stepid %s\n", id.data());
  if (!s.route(messages)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
    return ack(s, -1);
  }
  dprintfx(D_SCHEDD, "NOT_RUN: Received messages: %s", messages.data());
  dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", id.data());
  StepRef ref(findStep(id, fn), fn);
  ScheddStep* r = ref.get();
  // An unknown step is simply acknowledged here; no removal notice goes out, unlike in the other
  // step orders.
  if (r == nullptr) return ack(s, 1);
  int rc = 0;
  {
    Step* st = r->step();
    StepWriteLock lock(st, fn);
    if (st->state == Step::NOT_RUN || st->state == Step::REMOVED ||
        st->state == Step::COMPLETED) {
      // Ended already: a second end would record it twice.
      dprintfx(D_ALWAYS, "NOT_RUN: Step %s has ended already (%s).\n", id.data(),
               Step::stateName(st->state));
    } else {
      // The code, the message and the flag are set before completeStep, so that they are already
      // on the step when its end is processed.
      st->completionCode = Step::COMPLETION_NOT_RUN;
      st->addMessage(messages.data());
      r->flags |= ScheddStep::CM_NOT_TOLD;
      ScheddJob* j = r->scheddJob();
      if (j && j->job()->interactive) {
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        st->dispatchTime = 0;
      }
      rc = completeStep(r, Step::NOT_RUN);
      // The API is told only of an end that went through, and while the write lock is still held,
      // ahead of stepEnded, which may take the job out of the queue.
      if (rc > 0) apinotify::tellAPI(r);
    }
  }
  if (rc > 0) stepEnded(r);
  return ack(s, rc < 0 ? -1 : 1);
}

// ---- 133 ------------------------------------------------------------------------------------

void JobTerminateInboundTransaction::do_command() {
  status = ZmDaemon::theZmDaemon->jobTerminateCommand(stream());
}

// Reads the step id, the user and a type: 0 removes, 1 vacates, 2 vacates with a user hold, 3
// vacates with a system hold. The type is read even when the id is empty, since the id is checked
// only after all three fields have arrived.
int ZmDaemon::jobTerminateCommand(ZqStream& s) {
  static const char* const fn = "int ZmDaemon::jobTerminateCommand(ZqStream&)";
  static const char* const kTypes[] = {"REMOVE", "VACATE", "VACATE_AND_USER_HOLD",
                                       "VACATE_AND_SYSTEM_HOLD"};
  s.decode();
  string id, user;
  // Starts outside the range 0 to 3, so it can never pass for a real type before the order has
  // supplied one.
  int type = -1;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
    return ack(s, -1);
  }
  dprintfx(D_ENTRY, "@@@ TERMINATE_JOB from CM stepid %s\n", id.data());
  if (!s.route(user)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
    return ack(s, -1);
  }
  if (!s.route(type)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
    return ack(s, -1);
  }
  if (id.length() == 0) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    return ack(s, -1);
  }
  dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(),
           type >= 0 && type <= 3 ? kTypes[type] : "UNKNOWN");
  StepRef ref(findStep(id, fn), fn);
  ScheddStep* r = ref.get();
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.data());
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Assuming step %s already removed.\n", id.data());
    const int sent = ack(s, 1);
    sendStepRemoved(id);
    return sent;
  }
  int rc = 0;
  {
    Step* st = r->step();
    StepWriteLock lock(st, fn);
    if (!recordRemover(r, user))
      dprintfx(D_ALWAYS, "TERMINATE_STEP: No user name stored for terminated step %s.\n",
               id.data());
    // An interactive step is removed whatever non-zero type was sent: type 2, for instance,
    // becomes 0 here and sets no hold. This has to come before the switch, which acts on the
    // changed type.
    if (interactiveStep(r) && type != 0) {
      dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
               id.data());
      type = 0;
    }
    const int64_t now = Clock::current()->wall_s();
    switch (type) {
      // When the abort is under way, rc stays 0: the order is answered with 1 and stepEnded is not
      // called, because the step has not ended yet. If the abort returns anything but 0, the
      // removal goes ahead at once.
      case 0:
        // A checkpoint of an interactive step under the checkpoint product is aborted first:
        // the removal follows at its reported end.
        if (interactiveStep(r) && (st->stepVars().flags & StepVars::DROVANE) && st->ckptInProgress &&
            checkpoint::abortForRemoval(*this, r) == 0)
          break;
        rc = doJobRemoveCommand(r);
        break;
      case 2:
      case 3: {
        // The hold goes on before the vacate, so that whatever vacateStep stores already includes
        // it. Type 2 at time 5000 sets USER_HOLD and a user hold time of 5000 and leaves the
        // system hold time alone; type 3 does the reverse.
        const int oldFlags = st->flags;
        const int64_t oldUser = st->userHoldTime, oldSystem = st->systemHoldTime;
        if (type == 2)
          requeueStepFlags(r, st->flags | Step::USER_HOLD, st->userHoldTotal, now,
                           st->systemHoldTime);
        else
          requeueStepFlags(r, st->flags | Step::SYSTEM_HOLD, st->userHoldTotal, st->userHoldTime,
                           now);
        rc = vacateStep(r);
        // Takes the hold off again when the vacate fails, since the manager is told -1. The hold
        // total was never changed, so its current value is passed back.
        if (rc < 0) requeueStepFlags(r, oldFlags, st->userHoldTotal, oldUser, oldSystem);
        break;
      }
      case 1: rc = vacateStep(r); break;
      default:
        // Only the message text changed; it is kept with the step.
        rc = storeStep(st, "jobTerminateCommand") < 0 ? -1 : 0;
        break;
    }
  }
  if (rc > 0) stepEnded(r);
  return ack(s, rc < 0 ? -1 : 1);
}

// Called with the write lock held. An idle step given a user hold, for example, takes the default
// branch: its state stays IDLE, the new flag is stored, and the 0 returned means that no end
// follows.
int ZmDaemon::vacateStep(ScheddStep* r) {
  Step* st = r->step();
  switch (st->state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: case Step::VACATE_PENDING: case Step::PREEMPTED:
    case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
      // A step out on execute machines is vacated there first.
      return stop::vacateStep(*this, r);
    default:
      // One on none stays where it is, with what the order changed stored.
      return storeStep(st, "vacateStep") < 0 ? -1 : 0;
  }
}

// ---- 118, 182 -------------------------------------------------------------------------------

void EnableNegotiatorQueueInboundTransaction::do_command() {
  static const char* const fn = "virtual void EnableNegotiatorQueueInboundTransaction::do_command()";
  ZqStream& s = stream();
  dprintfx(D_ENTRY, "@@@ EnableNegotiatorQueue\n");
  if (!ack(s, 1))
    dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn,
             peerMachine() ? peerMachine()->name().data() : "an unknown machine");
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  // Both transaction numbers are acknowledged alike, but 182 stops here and leaves the queues to
  // the central manager as they are.
  if (s.transactionNumber() == 182) {
    // This daemon keeps no queues towards other clusters: it takes none of their jobs.
    status = 1;
    return;
  }
  Machine* cm = d->centralManager();
  if (cm != nullptr) {
    // The negotiator queue may not exist, while the stream lanes are visited one by one; each is
    // unblocked for the current central manager only.
    if (d->negotiatorQueue()) d->negotiatorQueue()->unBlockQueue(cm);
    d->eachCMLane([cm](CMStreamQueue* q) { q->unBlockQueue(cm); });
  }
  status = 1;
}

// ---- the steps' end ---------------------------------------------------------------------

int ZmDaemon::storeStep(Step* step, const char* caller) {
  // The caller must hold the step's write lock and holds it again on return, but not throughout.
  // Returns 0, or -1 with errno set; without an open job queue that is EBADF.
  if (jobQueue == nullptr) {
    errno = EBADF;
    return -1;
  }
  dprintfx(D_SPOOL, "(%s)Writing to job Q\n", step->id().data());
  const int64_t data0 = jobQueue->dataSize(), file0 = jobQueue->fileSize();
  // Encoding the job takes the read lock of each of its steps: the caller's write lock is
  // given up meanwhile. The execution lock keeps other transactions off the step.
  Step::unlock(step, caller, __LINE__);
  const int rc = jobQueue->update(*step);
  // Taking the lock again may overwrite errno, so the store's value is saved around it for the
  // callers that log it.
  const int err = errno;
  Step::writeLock(step, caller, __LINE__);
  errno = err;
  // The sizes are fetched again only when this trace is on. Data growing from 1000 to 1200 in an
  // unchanged file of 4096 is shown as +200(1200) and +0(4096).
  if (rc >= 0 && dprintf_flag_is_set(D_SPOOL)) {
    const int64_t d = jobQueue->dataSize(), f = jobQueue->fileSize();
    dprintfx(D_SPOOL,
             "%s: %s updated in Job Queue -- Data size changed by %+lld(%lld), File size "
             "changed by %+lld(%lld)\n",
             caller, step->id().data(), static_cast<long long>(d - data0),
             static_cast<long long>(d), static_cast<long long>(f - file0),
             static_cast<long long>(f));
  }
  // Makes sure a failure carries an error number, so that callers do not log a refused store as
  // errno 0.
  if (rc < 0 && errno == 0) errno = EIO;
  return rc < 0 ? -1 : 0;
}

// Moves a step to a new state and stores it, with the write lock held by the caller. ending marks
// a final state, which also gets a completion date and a history record. Returns 0, or -1 after
// putting the old state and times back.
int ZmDaemon::changeStepState(ScheddStep* r, int state, bool ending) {
  Step* st = r->step();
  const int oldState = st->state, oldPrevious = st->previousState, oldLast = st->lastStateSet;
  const int64_t oldTime = st->stateChangeTime, oldDate = st->completionDate;
  // The step is out of its queue while its state changes; both the success and the failure path
  // put it back, so it is not lost from the queues when the store refuses.
  dequeueStep(r);
  const int64_t now = Clock::current()->wall_s();
  st->changeState(state, now);
  if (ending) {
    // Must be set before recordStep, which hands the step to the history file.
    st->completionDate = now;
    // The history record goes first: a step stored as ended has its record. One written
    // for a step whose end is not stored is found in the file at the next start-up.
    recordStep(r);
  }
  // Off its machines, the step's checkpoint ends with it.
  checkpoint::stepLeaves(*this, r, state);
  if (storeStep(st, "changeStepState") < 0) {
    const int err = errno;
    dprintfx(D_ALWAYS, "Step %s cannot store its state %s. errno = %d (%s)\n", st->id().data(),
             Step::stateName(state), err, strerror(err));
    // Put back before the step is queued again, so that it is queued by its old state. The
    // completion date goes back too, since a step that has not ended must not carry a new one.
    st->state = oldState;
    st->previousState = oldPrevious;
    st->lastStateSet = oldLast;
    st->stateChangeTime = oldTime;
    st->completionDate = oldDate;
    enqueueStep(r);
    return -1;
  }
  // Stored off its machines: its virtual addresses go back.
  stepvip::stepLeaves(r, oldState, state, stepvip::configuredServers());
  enqueueStep(r);
  return 0;
}

int ZmDaemon::completeStep(ScheddStep* r, int state) { return completion::completeStep(*this, r, state); }

// Writes the job history record, unless the step is already recorded, has no job, or job
// accounting or its file is absent. Nothing is returned: a failed write does not stop the step
// from ending.
void ZmDaemon::recordStep(ScheddStep* r) {
  Step* st = r->step();
  ScheddJob* j = r->scheddJob();
  if (st->recorded || j == nullptr || !(accountingFlags() & JOB_ACCOUNTING) ||
      jobHistoryFile == nullptr)
    return;
  const int err = jobHistoryFile->append(*j->job(), *st);
  if (err == 0) return;
  // A file that cannot be written stops job accounting until reconfiguration or the
  // control transaction; the administrators hear of it.
  setAccounting(JOB_ACCOUNTING, false);
  dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n",
           j->job()->name.data(), j->job()->name.data(), err);
  mailHistoryFailure(j->job()->name, err);
}

// Works like recordStep but with its own flag and file, so a failure here leaves job accounting
// running.
void ZmDaemon::recordReservation(Reservation& res) {
  if (!(accountingFlags() & RESERVATION_ACCOUNTING) || reservationHistoryFile == nullptr) return;
  const int err = reservationHistoryFile->append(res);
  if (err == 0) return;
  setAccounting(RESERVATION_ACCOUNTING, false);
  dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
           res.id.data(), err);
  mailReservationHistoryFailure(res.id, err);
}

void ZmDaemon::tellCM(ScheddStep* r, int state) { dispatch::tellCM(*this, r, state); }

void ZmDaemon::sendStepRemoved(const string& id) { dispatch::tellCMUnknownStep(*this, id); }

// To be called only for a positive result and without the step's write lock, as the remove,
// not-run and terminate orders do, while the caller's reference still holds the step.
void ZmDaemon::stepEnded(ScheddStep* r) {
  // Every step of its job counted as ended: the job leaves the queue with its history records
  // and its spool files (on the termination's thread, waited for here).
  completion::finishJob(*this, r->scheddJob());
}
