// The step life cycle: the transition table of step state by machine status code, the
// step-level transitions it makes, and the daemon's actions behind it.
#include "schedd/steps/StepLifeCycle.h"

#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/APINotify.h"

#include <cstring>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/steps/Notification.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace lifecycle {

namespace {

// machine := code for the reporting machine.
void machineTo(ScheddStep* r, int index, int code) { dispatch::requeueIndex(r, index, code); }

int machineCount(ScheddStep* r) { return static_cast<int>(r->machines.size()); }

enum Stop { REJECT, VACATE };

void stop(Actions& a, ScheddStep* r, int index, Stop how) {
  if (how == REJECT)
    a.rejectStep(r, index);
  else
    a.vacateStep(r);
}

// The machine's part ended: the step is removed there.
void removedThere(Actions& a, ScheddStep* r, int index) {
  machineTo(r, index, Status::REMOVED);
  a.removeStep(r);
}

// The machine rejected, vacated or finished the step early: an interactive job's step is
// removed with the machine's messages, a batch step is stopped (rejected or vacated) there.
void endedThere(Actions& a, ScheddStep* r, int index, Stop how) {
  if (interactive(r)) {
    a.setStepMessages(r, index);
    removedThere(a, r, index);
  } else {
    machineTo(r, index, Status::NONE);
    stop(a, r, index, how);
  }
}

// The machine failed: an interactive job's step is removed, a batch step stopped.
void failedThere(Actions& a, ScheddStep* r, int index, Stop how) {
  if (interactive(r)) {
    a.setStepMessages(r, index);
    a.removeStep(r);
  } else {
    stop(a, r, index, how);
  }
}

// The common end rule of the states that have it: codes 11 to 16. True when code is one.
bool endRule(Actions& a, ScheddStep* r, int code, int index) {
  switch (code) {
    case Status::COMPLETED:
      machineTo(r, index, Status::COMPLETED);
      a.handleCompletion(r);
      return true;
    case Status::REJECTED:
      if (interactive(r)) {
        endedThere(a, r, index, REJECT);
      } else {
        machineTo(r, index, Status::NONE);
        a.requeueStep(r, Step::REJECT_PENDING);
        a.rejectStep(r, index);
      }
      return true;
    case Status::REMOVED:
      if (interactive(r)) a.setStepMessages(r, index);
      removedThere(a, r, index);
      return true;
    case Status::MACHINE_FAILED: failedThere(a, r, index, VACATE); return true;
    case Status::VACATED: endedThere(a, r, index, VACATE); return true;
    case Status::ENDED_EXECUTE_SIDE: removedThere(a, r, index); return true;
    default: return false;
  }
}

bool runningCode(int code) { return code == Status::SOME_RUNNING || code == Status::RUNNING; }
bool busyCode(int code) { return code >= Status::PENDING && code <= Status::RUNNING; }

void handleIdle(Actions& a, ScheddStep* r, int code, int) {
  if (code == Status::REMOVED ||
      (interactive(r) && (code == Status::REJECTED || code == Status::VACATED)))
    a.removeStep(r);
}

void handleStarting(Actions& a, ScheddStep* r, int code, int index) {
  if (runningCode(code)) {
    machineTo(r, index, Status::RUNNING);
    markStepRunning(a, r);
    return;
  }
  endRule(a, r, code, index);
}

void handlePending(Actions& a, ScheddStep* r, int code, int index) {
  if (code == Status::READY) {
    machineTo(r, index, Status::READY);
    if (interactive(r))
      markStepRunning(a, r);
    else
      a.tryToEnqueue(r);
    return;
  }
  if (runningCode(code)) {
    switchToStarting(a, r, code, index);
    return;
  }
  endRule(a, r, code, index);
}

void handleRunning(Actions& a, ScheddStep* r, int code, int index) {
  if (code == Status::ENDED_EXECUTE_SIDE) {
    // The execute side ended the step on its own: the system's name marks the message.
    Step* s = r->step();
    string text = s->getMessages();
    text += "Zorqen";
    s->setMessages(text.data());
    removedThere(a, r, index);
    return;
  }
  endRule(a, r, code, index);
}

void handleCompletePending(Actions& a, ScheddStep* r, int code, int index) {
  if (busyCode(code) || code == Status::PREEMPTED) {
    a.handleCompletion(r);
    return;
  }
  endRule(a, r, code, index);
}

void handleRejectPending(Actions& a, ScheddStep* r, int code, int index) {
  if (busyCode(code) || code == Status::PREEMPTED) {
    a.rejectStep(r, index);
  } else if (code == Status::COMPLETED) {
    machineTo(r, index, Status::NONE);
    a.rejectStep(r, index);
  } else if (code == Status::REJECTED || code == Status::VACATED) {
    endedThere(a, r, index, REJECT);
  } else if (code == Status::REMOVED || code == Status::ENDED_EXECUTE_SIDE) {
    removedThere(a, r, index);
  } else if (code == Status::MACHINE_FAILED) {
    failedThere(a, r, index, REJECT);
  }
}

void handleRemovePending(Actions& a, ScheddStep* r, int code, int index) {
  if (busyCode(code) || code == Status::MACHINE_FAILED || code == Status::PREEMPTED) {
    a.removeStep(r);
  } else if (code == Status::COMPLETED || code == Status::REJECTED || code == Status::REMOVED ||
             code == Status::VACATED || code == Status::ENDED_EXECUTE_SIDE) {
    removedThere(a, r, index);
  }
}

void handleVacatePending(Actions& a, ScheddStep* r, int code, int index) {
  if (busyCode(code) || code == Status::PREEMPTED) {
    a.vacateStep(r);
  } else if (code == Status::COMPLETED || code == Status::REJECTED || code == Status::VACATED) {
    endedThere(a, r, index, VACATE);
  } else if (code == Status::REMOVED || code == Status::ENDED_EXECUTE_SIDE) {
    removedThere(a, r, index);
  } else if (code == Status::MACHINE_FAILED) {
    failedThere(a, r, index, VACATE);
  }
}

void handlePreempted(Actions& a, ScheddStep* r, int code, int index) {
  if (code == Status::PENDING || code == Status::READY) {
    machineTo(r, index, code);
    a.requeueStep(r, Step::RESUME_PENDING);
  } else if (runningCode(code)) {
    machineTo(r, index, Status::RUNNING);
    a.requeueStep(r, Step::RESUME_PENDING);
    resumeStep(a, r);
  } else {
    endRule(a, r, code, index);
  }
}

void handlePreemptPending(Actions& a, ScheddStep* r, int code, int index) {
  if (code == Status::READY) {
    if (!interactive(r)) {
      machineTo(r, index, Status::READY);
      a.tryToEnqueue(r);
    }
  } else if (code == Status::PREEMPTED) {
    machineTo(r, index, Status::PREEMPTED);
    switchToPreempted(a, r);
  } else {
    endRule(a, r, code, index);
  }
}

void handleResumePending(Actions& a, ScheddStep* r, int code, int index) {
  if (code == Status::PENDING || code == Status::READY) {
    machineTo(r, index, code);
    resumeStep(a, r);
  } else if (runningCode(code)) {
    machineTo(r, index, Status::RUNNING);
    resumeStep(a, r);
  } else {
    endRule(a, r, code, index);
  }
}

}  // namespace

bool interactive(ScheddStep* r) {
  ScheddJob* j = r->scheddJob();
  return j && j->job()->interactive;
}

int updateJobStatus(Actions& a, ScheddStep* r, int code, int index) {
  Step* s = r->step();
  if (dprintf_flag_is_set(D_SCHEDD)) {
    Status* st = index >= 0 && index < machineCount(r) ? dispatch::statusOf(r, r->machines[index]) : nullptr;
    char number[16];
    snprintf(number, sizeof number, "%d", code);
    dprintfx(D_SCHEDD,
             "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new "
             "state (%s).\n",
             r->id().data(), Step::stateName(s->state),
             index >= 0 && index < machineCount(r) ? r->machines[index]->name().data() : "unknown",
             st ? Status::stateName(code) : number);
  }
  const int state = s->state;
  switch (state) {
    case Step::IDLE:
    case Step::IDLE2: handleIdle(a, r, code, index); break;
    case Step::PENDING: handlePending(a, r, code, index); break;
    case Step::STARTING: handleStarting(a, r, code, index); break;
    case Step::RUNNING: handleRunning(a, r, code, index); break;
    case Step::COMPLETE_PENDING: handleCompletePending(a, r, code, index); break;
    case Step::REJECT_PENDING: handleRejectPending(a, r, code, index); break;
    case Step::REMOVE_PENDING: handleRemovePending(a, r, code, index); break;
    case Step::VACATE_PENDING: handleVacatePending(a, r, code, index); break;
    case Step::PREEMPTED: handlePreempted(a, r, code, index); break;
    case Step::PREEMPT_PENDING: handlePreemptPending(a, r, code, index); break;
    case Step::RESUME_PENDING: handleResumePending(a, r, code, index); break;
    default: break;  // ended, held and the other states take reports without a change
  }
  const bool activeState = state <= Step::RUNNING || state == Step::PREEMPTED ||
                           state == Step::PREEMPT_PENDING || state == Step::RESUME_PENDING;
  if ((s->stepVars().flags & StepVars::COSCHEDULED) && activeState) {
    if (code == Status::REJECTED || code == Status::VACATED)
      a.terminateCoscheduleSteps(r, Status::VACATED);
    else if (code == Status::REMOVED)
      a.terminateCoscheduleSteps(r, Status::REMOVED);
  }
  a.drainedCheck();
  return 1;
}

void switchToStarting(Actions& a, ScheddStep* r, int code, int index) {
  for (int i = 0; i < machineCount(r); ++i)
    if (dispatch::codeAt(r, i) == Status::PENDING) machineTo(r, i, Status::READY);
  handleStarting(a, r, code, index);
}

void markStepRunning(Actions& a, ScheddStep* r) {
  Step* s = r->step();
  if (s->state == Step::RUNNING) return;
  if (interactive(r)) {
    for (int i = 0; i < machineCount(r); ++i)
      if (dispatch::codeAt(r, i) != Status::READY) return;
  } else if (dispatch::codeAt(r, 0) != Status::RUNNING) {
    return;
  }
  ++s->dispatchCounter;
  ++s->startCount;
  a.requeueStep(r, Step::RUNNING);
  if (interactive(r)) a.tellAPI(r);
  a.tellCM(r, Step::RUNNING);
  a.notifyUser(r, notification::MAIL_STARTED, Step::RUNNING);
  a.store(r);
}

void switchToPreempted(Actions& a, ScheddStep* r) {
  Step* s = r->step();
  const int n = machineCount(r);
  int preempted = 0;
  for (int i = 0; i < n; ++i) preempted += dispatch::codeAt(r, i) == Status::PREEMPTED;
  if (preempted == n) {
    a.requeueStep(r, Step::PREEMPTED);
    a.tellCM(r, Step::PREEMPTED);
    a.store(r);
    return;
  }
  // A parallel batch step waits for machine 0 last: it gets the preempt order once every
  // other machine has been preempted.
  if (s->jobType == Step::JOB_PARALLEL && !interactive(r) && n > 1 && n - preempted == 1)
    a.sendPreemptOrder(r);
}

void resumeStep(Actions& a, ScheddStep* r) {
  bool pendingOrReady = true, readyOrRunning = true;
  for (int i = 0; i < machineCount(r) && (pendingOrReady || readyOrRunning); ++i) {
    const int c = dispatch::codeAt(r, i);
    if (c != Status::PENDING && c != Status::READY) pendingOrReady = false;
    if (c != Status::READY && c != Status::RUNNING) readyOrRunning = false;
  }
  if (!pendingOrReady && !readyOrRunning) return;
  if (pendingOrReady) {
    a.requeueStep(r, Step::PENDING);
    a.tellCM(r, Step::PENDING);
    if (interactive(r))
      markStepRunning(a, r);
    else
      a.tryToEnqueue(r);
  } else {
    a.requeueStep(r, Step::RUNNING);
    a.tellCM(r, Step::RUNNING);  // reported as resumed: the previous state is Resume Pending
  }
  a.store(r);
}

void updateStatus(Status& stored, const Status& got) {
  stored.state_code = got.state_code;
  stored.exitStatus = got.exitStatus;
  stored.vacateEvents = got.vacateEvents;
  stored.stateTime = got.stateTime;
  stored.message = got.message;
  stored.messageLevel = got.messageLevel;
  stored.startTime = got.startTime;
  stored.smtState = got.smtState;
}

bool updateStatus(Step* step, Status& stored, const Status& got) {
  const std::string before = stored.message.data() ? stored.message.data() : "";
  const std::string now = got.message.data() ? got.message.data() : "";
  bool kept = false;
  if (step && !got.isTerminated() && !now.empty() && now != before) {
    // A status message grows line by line: only what is new is the step's.
    std::string added = now;
    if (!before.empty() && now.compare(0, before.size(), before) == 0) {
      added = now.substr(before.size());
      while (!added.empty() && added[0] == '\n') added.erase(0, 1);
    }
    if (!added.empty()) {
      step->addMessage((added + "\n").c_str());
      kept = true;
    }
  }
  updateStatus(stored, got);
  return kept;
}

namespace {

void jobStatusThread(void* step, void* machine) {
  static const char* const fn = "void ZmDaemon::startJobStatusCommand(ScheddStep*, ZqMachine*)";
  auto* r = static_cast<ScheddStep*>(step);
  auto* m = static_cast<ZqMachine*>(machine);
  Step::writeLock(r->step(), fn, __LINE__);
  jobStatusCommand(m, r);
  Step::unlock(r->step(), fn, __LINE__);
  // The change may have ended the step, and with it its job.
  ZmDaemon::theZmDaemon->stepEnded(r);
  r->rel_stepRef("startJobStatusCommand");
}

}  // namespace

int startJobStatusCommand(ScheddStep* r, ZqMachine* m) {
  r->get_stepRef("startJobStatusCommand");
  const int rc = Thread::start(Thread::default_attrs, &jobStatusThread, r, m, 0, "startJobStatusCommand");
  if (rc < 0) r->rel_stepRef("startJobStatusCommand");
  return rc;
}

// ---- the daemon's actions ------------------------------------------------------------------

namespace {

class DaemonActions : public Actions {
 public:
  ZmDaemon& d() { return *ZmDaemon::theZmDaemon; }
  void requeueStep(ScheddStep* r, int state) override { dispatch::requeueStep(d(), r, state); }
  void setStepMessages(ScheddStep* r, int index) override { completion::setStepMessages(r, index); }
  void rejectStep(ScheddStep* r, int index) override {
    string machine, why;
    if (index >= 0 && index < machineCount(r)) {
      machine = r->machines[static_cast<size_t>(index)]->name();
      if (Status* st = dispatch::statusOf(r, r->machines[static_cast<size_t>(index)]))
        why = st->message;
    }
    dispatch::rejectStep(d(), r, machine, why);
  }
  void removeStep(ScheddStep* r) override { d().removeStep(r); }
  void vacateStep(ScheddStep* r) override { d().vacateStep(r); }
  void handleCompletion(ScheddStep* r) override { completion::handleCompletion(d(), r); }
  void tryToEnqueue(ScheddStep* r) override { lifecycle::tryToEnqueue(d(), r); }
  void tellCM(ScheddStep* r, int state) override { dispatch::tellCM(d(), r, state); }
  void notifyUser(ScheddStep* r, int mailId, int state) override {
    notification::notifyUser(d().myName(), r, mailId, state);
  }
  void tellAPI(ScheddStep* r) override { apinotify::tellAPI(r); }
  void store(ScheddStep* r) override {
    if (d().storeStep(r->step(), "lifecycle::store") < 0)
      dprintfx(D_ALWAYS, "JOB_STATUS: Step %s could not be written to the job queue.\n",
               r->id().data());
  }
  void sendPreemptOrder(ScheddStep* r) override {
    if (!forced::queueSingleMachineOrder(r, 95, 0))
      dprintfx(D_ALWAYS, "PREEMPT_JOB: Step %s cannot queue the preempt order to machine 0.\n",
               r->id().data());
  }
  void terminateCoscheduleSteps(ScheddStep* r, int code) override {
    forced::terminateCoscheduleSteps(d(), r, code);
  }
  void drainedCheck() override {
    ZmDaemon& z = d();
    if (z.ScheddState != ZmDaemon::DRAINING) return;
    bool idle;
    {
      ScheddLockGuard g(z.count_lock, "ZmDaemon::updateJobStatus", "count_lock",
                        ScheddLockGuard::COUNTER);
      idle = z.stepCounts[ZmDaemon::RUNNING_STEPS] == 0 &&
             z.stepCounts[ZmDaemon::STARTING_STEPS] == 0 &&
             z.stepCounts[ZmDaemon::PENDING_STEPS] == 0 &&
             z.stepCounts[ZmDaemon::REMOVE_PENDING_STEPS] == 0;
    }
    if (idle) z.ScheddState = ZmDaemon::DRAINED;
  }
};

}  // namespace

Actions& daemonActions() {
  static DaemonActions actions;
  return actions;
}

int updateJobStatus(ScheddStep* r, int code, int index) {
  return updateJobStatus(daemonActions(), r, code, index);
}

void jobStatusCommand(ZqMachine* m, ScheddStep* r) {
  Status* st = dispatch::statusOf(r, m);
  if (st == nullptr) return;
  st->pendingUpdate = 0;
  if (r->startTime == 0 && st->startTime > 0) r->startTime = st->startTime;
  if (r->startTime == 0 && st->stateTime > 0 &&
      (st->state_code == Status::SOME_RUNNING || st->state_code == Status::RUNNING))
    r->startTime = st->stateTime;
  for (int i = 0; i < machineCount(r); ++i)
    if (r->machines[static_cast<size_t>(i)] == m) {
      updateJobStatus(r, st->state_code, i);
      return;
    }
  dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
           r->id().data(), m->name().data());
}

// ---- the order to run the tasks ----------------------------------------------------------

namespace {

// 64 to the execute-node daemon of machine 0: the step id; one int back, negative when the
// node cannot start the tasks, which vacates the step. Given up, it rejects the step there.
class InitiateExecOutboundTransaction : public OutboundTransAction {
 public:
  InitiateExecOutboundTransaction(ScheddStep* r, ZqMachine* m)
      : OutboundTransAction(64, SOCKET_STREAM), step_(r), machine_(m) {
    setQualifiers(2, 4);
    step_->get_stepRef("InitiateExecOutboundTransaction");
  }
  ~InitiateExecOutboundTransaction() override {
    step_->rel_stepRef("InitiateExecOutboundTransaction");
  }
  void do_command() override {
    static const char* const fn = "virtual void InitiateExecOutboundTransaction::do_command()";
    status = 0;
    ZqStream* s = transactionStream();
    if (s == nullptr) return;
    dprintfx(D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", step_->id().data());
    s->encode();
    string id = step_->id();
    if (!s->route(id) || !s->endofrecord(1)) return;
    s->decode();
    int answer = 0;
    if (!s->route(answer)) return;
    s->skiprecord();
    status = 1;
    if (answer >= 0) return;
    dprintfx(D_ALWAYS,
             "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
             step_->id().data(), machine_->name().data());
    Step::writeLock(step_->step(), fn, __LINE__);
    ZmDaemon::theZmDaemon->vacateStep(step_);
    Step::unlock(step_->step(), fn, __LINE__);
  }
  int reInit(int attempts) override {
    if (attempts < 3) return 1;
    static const char* const fn = "virtual int InitiateExecOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", step_->id().data());
    Step::writeLock(step_->step(), fn, __LINE__);
    dispatch::rejectStep(*ZmDaemon::theZmDaemon, step_, machine_->name(),
                         string("The order to run the tasks of ") + step_->id() +
                             " could not be delivered to " + machine_->name() + ".");
    Step::unlock(step_->step(), fn, __LINE__);
    return 0;
  }

 private:
  ScheddStep* step_;
  ZqMachine* machine_;
};

}  // namespace

void tryToEnqueue(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "void ZmDaemon::tryToEnqueue(ScheddStep*)";
  for (int i = 0; i < machineCount(r); ++i)
    if (dispatch::codeAt(r, i) != Status::READY) return;
  Step* s = r->step();
  if (s->state != Step::PREEMPT_PENDING) dispatch::requeueStep(d, r, Step::STARTING);
  if (s->jobType == Step::JOB_PARALLEL || s->jobType == 2) {
    if (r->machines.empty()) {
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
               r->id().data(), "(no machine)");
      return;
    }
    ZqMachine* m = r->machines[0];
    MachineQueue* q = m->queueFor(SOCKET_STREAM, dispatch::startdPort());
    auto* tx = new InitiateExecOutboundTransaction(r, m);
    scaleacross::toMachineCluster(tx, m->name());
    if (q == nullptr || !q->enQueue(tx, m)) {
      // Not taken: the transaction goes with its step reference.
      tx->get_ref(fn);
      tx->rel_ref(fn);
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
               r->id().data(), m->name().data());
    } else {
      dprintfx(D_SCHEDD, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
               r->id().data(), m->name().data());
    }
  }
  if (d.storeStep(s, fn) < 0)
    dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn, r->id().data());
}

}  // namespace lifecycle
