// Removing, vacating and rejecting a dispatched step, the reject limit and its hold order,
// and the rejection by a machine that a start, a machine's report or a forced change calls.
#include "schedd/steps/StopSteps.h"

#include "schedd/steps/APINotify.h"

#include <strings.h>
#include <unistd.h>

#include "lib/model/CmdParms.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/StepVars.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "schedd/steps/FairShareUsage.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"

namespace {

// The hold order (40) to the central manager: the hold parameters, one int back.
class ScheddHoldOutboundTransaction : public OutboundTransAction {
 public:
  explicit ScheddHoldOutboundTransaction(ZqHoldParms* p)
      : OutboundTransAction(40, SOCKET_STREAM), parms_(p) {
    parms_->get_ref("ScheddHoldOutboundTransaction");
    setQualifiers(2, 3);
  }
  ~ScheddHoldOutboundTransaction() override { parms_->rel_ref("ScheddHoldOutboundTransaction"); }
  void do_command() override {
    status = 0;
    ZqStream* s = transactionStream();
    if (s == nullptr) return;
    const char* id = parms_->steps.size() > 0 ? parms_->steps[0].data() : "";
    s->encode();
    Element* e = parms_;
    if (!Element::route_element(*s, e)) {
      dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", id);
      return;
    }
    if (!s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", id);
      return;
    }
    s->decode();
    int ack = 0;
    if (!s->route(ack) || !s->skiprecord()) {
      dprintfx(D_ALWAYS,
               "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. "
               "Will retry.\n",
               id);
      return;
    }
    status = 1;
  }
  // The step's Vacated or Rejected report follows the hold on the same lane, which keeps
  // their order: the negotiator holds the running step first and then takes it off its
  // machines straight into Hold, one change, never through Idle, where it could be started
  // again. A hold given up on its own would let the report arrive alone, so it is tried as
  // long as the lane tries any transaction.
  int reInit(int) override {
    if (++retries_ == 5)
      dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Will go on trying.\n",
               parms_->steps.size() > 0 ? parms_->steps[0].data() : "", retries_);
    return 1;
  }

 private:
  ZqHoldParms* parms_;
  int retries_ = 0;
};

bool interactive(ScheddStep* r) { return r->scheddJob() && r->scheddJob()->job()->interactive; }

// Stores the step (the caller's write lock is given up meanwhile): 0, or -1.
int store(ZmDaemon& d, ScheddStep* r, const char* fn) {
  return d.storeStep(r->step(), fn) < 0 ? -1 : 0;
}

// The names of the step's machines, for the nodes' file clean-up (17).
Vector<string> nodeNames(ScheddStep* r) {
  Vector<string> names(0, 5);
  for (ZqMachine* m : r->machines)
    if (m) names.insert(m->name());
  return names;
}

// Job command 17 to the step's machines: they drop their files of the step.
void dropNodeFiles(ZmDaemon& d, ScheddStep* r, Vector<string>& names, int64_t dispatchTime) {
  if (names.size() > 0) dispatch::sendHierJobCmd(d, r->id(), 17, names, nullptr, dispatchTime);
}

// The step returns to Idle for a later dispatch: its dispatch data goes, the state changes
// through the requeue path.
void backToIdle(ZmDaemon& d, ScheddStep* r) {
  r->step()->removeDispatchData();
  dispatch::requeueStep(d, r, Step::IDLE);
}

// The reject limit: 1 when the step was cancelled (ended), 0 when it goes on.
int rejectLimit(ZmDaemon& d, ScheddStep* r, int& rc) {
  const stop::RejectPolicy p = stop::RejectPolicy::configured();
  if (p.limit < 0 || r->rejectCount < p.limit) return 0;
  if (p.action == stop::RejectPolicy::CANCEL) {
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
             r->id().data(), r->rejectCount);
    rc = stop::endNotRestartable(d, r, "The job step was canceled because it was rejected too many times.\n");
    return 1;
  }
  stop::holdStep(d, r, p.action == stop::RejectPolicy::SYSTEM_HOLD ? 1 : 0);
  dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
           r->id().data(), r->rejectCount);
  r->rejectCount = 0;
  return 0;
}

}  // namespace

namespace stop {

int endNotRestartable(ZmDaemon& d, ScheddStep* r, const char* why) {
  Step* s = r->step();
  s->addMessage(why);
  if (s->completionCode == 0) s->completionCode = Step::COMPLETION_REMOVED;
  return d.completeStep(r, Step::REMOVED) < 0 ? -1 : 1;
}

RejectPolicy RejectPolicy::configured() {
  RejectPolicy p;
  if (ZqConfig::this_cluster == nullptr) return p;
  p.limit = ZqConfig::this_cluster->get_int("MAX_JOB_REJECT", -1, -1, 1 << 30);
  string a = ZqConfig::this_cluster->get_text("ACTION_ON_MAX_REJECT", "SYSTEM_HOLD");
  const char* t = a.data() ? a.data() : "";
  if (strcasecmp(t, "CANCEL") == 0)
    p.action = CANCEL;
  else if (strcasecmp(t, "USER_HOLD") == 0)
    p.action = USER_HOLD;
  else
    p.action = SYSTEM_HOLD;
  return p;
}

int holdStep(ZmDaemon& d, ScheddStep* r, int type) {
  auto* parms = new ZqHoldParms(CmdParms::CMD_SCHEDD);
  parms->get_ref("holdStep");
  parms->steps.insert(r->id());
  // The central manager takes the order as this daemon's (the command number of the hold).
  parms->cmdNumber = 58;
  parms->holdType = type;
  // This daemon's own order: the central manager releases a move's hold only so.
  parms->origin = CmdParms::CMD_SCHEDD;
  parms->uid = static_cast<int>(getuid());
  parms->userName = user_name_of(getuid());
  parms->requestTime = Clock::current()->wall_s();
  enCryptData(parms, parms->integrity);
  const int queued = d.queueJobUpdateToNegotiator(new ScheddHoldOutboundTransaction(parms),
                                                  dispatch::jobOfStep(r->id()));
  parms->rel_ref("holdStep");
  return queued;
}

int removeStep(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ZmDaemon::removeStep(ScheddStep*)";
  Step* s = r->step();
  switch (s->state) {
    case Step::REMOVED:
      return 0;
    case Step::NOT_RUN:
      dispatch::requeueStep(d, r, Step::REMOVED);
      return store(d, r, fn);
    case Step::REMOVE_PENDING:
      break;
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
      dispatch::requeueStep(d, r, Step::REMOVE_PENDING);
      break;
    default:
      dispatch::requeueStep(d, r, Step::REMOVE_PENDING);
      // A remove reached from within the purge below stops here.
      if (r->flags & ScheddStep::PURGING) return 0;
      dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n", r->id().data());
      break;
  }
  if (dispatch::sendCommands(d, r, 53) != 1) return store(d, r, fn);
  if (s->completionCode == 0) s->completionCode = Step::COMPLETION_REMOVED;
  return d.completeStep(r, Step::REMOVED) < 0 ? -1 : 1;
}

int vacateStep(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ZmDaemon::vacateStep(ScheddStep*)";
  Step* s = r->step();
  dispatch::requeueStep(d, r, Step::VACATE_PENDING);
  if (dispatch::sendCommands(d, r, 56) != 1) return store(d, r, fn);
  if (!(s->stepVars().flags & StepVars::RESTARTABLE))
    return endNotRestartable(d, r, "The job step was vacated and is not restartable.\n");
  // The last dispatch of a step that ran counts towards fair share here.
  if (r->startTime > 0 && s->jobType == 4) fairshare::recordUsage(d, r, "vacateStep", true, false);
  Vector<string> names = nodeNames(r);
  const int64_t dispatched = s->dispatchTime;
  if (s->flags & Step::USER_HOLD) holdStep(d, r, 0);
  // The report carries the dispatch it ends: the central manager drops one whose time is not
  // its step's, and going Idle clears the time.
  dispatch::tellCM(d, r, Step::VACATED);
  backToIdle(d, r);
  const int rc = store(d, r, fn);
  dropNodeFiles(d, r, names, dispatched);
  return rc;
}

int rejectStep(ZmDaemon& d, ScheddStep* r, int index) {
  static const char* const fn = "void ZmDaemon::rejectStep(ScheddStep*, int)";
  Step* s = r->step();
  if (index >= 0) {
    string m = s->getMessages();
    if (m.length() > 0)
      dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: \t%s\n",
               r->id().data(), r->rejectCount, m.data());
  }
  if (r->rejectIndex < 0) r->rejectIndex = index;
  if (dispatch::sendCommands(d, r, 56) != 1) return store(d, r, fn);
  int rc = 0;
  if (rejectLimit(d, r, rc)) return rc;
  Vector<string> names = nodeNames(r);
  const int64_t dispatched = s->dispatchTime;
  const int at = r->rejectIndex;
  string machine = at >= 0 && at < static_cast<int>(r->machines.size()) && r->machines[static_cast<size_t>(at)]
                       ? r->machines[static_cast<size_t>(at)]->name()
                       : string();
  dispatch::tellCM(d, r, Step::REJECTED, machine);
  backToIdle(d, r);
  rc = store(d, r, fn);
  dropNodeFiles(d, r, names, dispatched);
  return rc;
}

int scheddRejectStep(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "void ZmDaemon::scheddRejectStep(ScheddStep*)";
  Step* s = r->step();
  if (interactive(r)) {
    // An interactive step cannot wait to be scheduled again: it does not run. It ends through
    // the same requeue path as every other change (its counts follow), with its history.
    if (s->state == Step::NOT_RUN) return 0;
    s->removeDispatchData();
    if (d.changeStepState(r, Step::NOT_RUN, true) < 0) return -1;
    apinotify::tellAPI(r);
    dispatch::tellCM(d, r, Step::REMOVED);
    return 1;
  }
  ++r->rejectCount;
  int rc = 0;
  if (rejectLimit(d, r, rc)) return rc;
  dispatch::tellCM(d, r, Step::REJECTED);
  backToIdle(d, r);
  return store(d, r, fn);
}

int resume(ZmDaemon& d, ScheddStep* r) {
  switch (r->step()->state) {
    case Step::REMOVE_PENDING: return removeStep(d, r);
    case Step::VACATE_PENDING: return vacateStep(d, r);
    case Step::REJECT_PENDING: return rejectStep(d, r, -1);
    default: return 0;
  }
}

}  // namespace stop

namespace dispatch {

// The rejection of a step by one of its machines (or, with none named, by this daemon).
int rejectStep(ZmDaemon& d, ScheddStep* r, const string& machine, const string& why) {
  Step* s = r->step();
  dprintfx(D_ALWAYS, "REJECT: Step %s rejected on %s: %s\n", r->id().data(),
           machine.length() ? machine.data() : "(schedd)", why.data());
  if (why.length()) s->addMessage(why.data());
  // The refusing machine has nothing of the step; the others are told to vacate it.
  int index = -1;
  for (size_t i = 0; i < r->machines.size(); ++i)
    if (r->machines[i]->name() == machine) {
      if (index < 0) index = static_cast<int>(i);
      // Its refusal is not kept as a code: the machine leaves the step's queues with none.
      if (Status* st = statusOf(r, r->machines[i])) dequeueMachine(r, r->machines[i], st);
    }
  if (s->state != Step::REJECT_PENDING) requeueStep(d, r, Step::REJECT_PENDING);
  return stop::rejectStep(d, r, index);
}

}  // namespace dispatch
