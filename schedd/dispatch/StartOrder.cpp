// The start order of a step (3, or 110) from the central manager, its fan-out to the
// execute-node daemons of the step's machines, and what a failure of the fan-out does here.
#include "schedd/dispatch/StartOrder.h"

#include <cstring>
#include <memory>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Clock.h"
#include "lib/trans/TransAction.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/steps/APINotify.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/steps/StepAddresses.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StopSteps.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"

namespace dispatch {

namespace {
// The protocol level up to which an execute-node daemon cannot run MPICH steps.
enum { MPICH_VERSION = 139 };

void storeStep(ZmDaemon& d, ScheddStep* r, const char* fn) {
  if (d.jobQueue == nullptr) return;
  dprintfx(D_SPOOL, "(%s)Writing to job Q\n", fn);
  // The store routes the job's steps under their read locks: the caller's write lock is
  // given up for the write and taken again.
  Step::unlock(r->step(), fn, __LINE__);
  const int rc = d.jobQueue->update(*r->step());
  Step::writeLock(r->step(), fn, __LINE__);
  if (rc < 0)
    dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn, r->id().data());
}

// Whether the starters are to run the user's own prolog: only when this daemon names a user
// environment prolog or epilog. Read as the daemon's other dispatch settings are, without
// the configuration lock, which ranks before the step lock held here.
bool scheddHasUserPrologOrEpilog() {
  if (ZqConfig::local_machine == nullptr) return false;
  return ZqConfig::local_machine->get_text("JOB_USER_PROLOG", "").length() > 0 ||
         ZqConfig::local_machine->get_text("JOB_USER_EPILOG", "").length() > 0;
}
}  // namespace

void jobStartCommand(ZmDaemon& d, ZqStream& stream) {
  static const char* const fn = "void ZmDaemon::jobStartCommand(ZqStream&)";
  const int number = stream.transactionNumber();
  // What the central manager writes is read as its kinds write it.
  stream.setRouteFlag((stream.routeFlag() & 0xFFFFFF) | 0x32000000);
  stream.decode();
  string stepId;
  if (!stream.route(stepId)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
    return;
  }
  Vector<string> clusters;
  if (number == 110 && !stream.route(clusters)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", stepId.data());
    return;
  }
  dprintfx(D_ALWAYS | D_ENTRY, "@@@ JOB_START: Step id %s received from CM.\n", stepId.data());
  int result = -1;
  ScheddStep* r = d.findStep(stepId, "jobStartCommand->findStep");
  Step* s = r ? r->step() : nullptr;
  bool readStep = false;
  if (s) {
    Step::writeLock(s, fn, __LINE__);
    if (s->state != Step::IDLE) {
      dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n",
               stepId.data(), Step::stateName(s->state));
      dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
      d.resetCM();
    } else {
      readStep = true;
    }
  } else {
    dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", stepId.data());
    tellCMUnknownStep(d, stepId);
  }
  if (readStep) {
    // The central manager's copy brings the machines and the dispatch; the state is this
    // daemon's own (the central manager has already counted the step Pending), so the
    // change to Pending below is made, stored and counted here.
    // The count of starts and the machines' SMT states are this daemon's own too.
    const int ownState = s->state, ownStarts = s->startCount;
    // Whether the step restarts from a checkpoint is known here only (the checkpoint's end
    // set it): the central manager's copy does not carry it.
    const int ownCkpt = s->stepVars().flags & StepVars::RESTART_FROM_CKPT;
    // So is the checkpoint history: a restart goes from the checkpoint booked here.
    const int64_t ownGood = s->goodCkptTime, ownFail = s->failCkptTime;
    const int ownElapse = s->ckptElapseTime, ownAccum = s->ckptAccumTime;
    Vector<string> ownSmtMachines = s->dispatchPart.view().smtMachines;
    Vector<int> ownSmtStates = s->dispatchPart.view().smtStates;
    Element* e = s;
    const bool decoded = Element::route_decode(stream, e) && e == s;
    s->state = ownState;
    s->startCount = ownStarts;
    s->stepVars().flags = (s->stepVars().flags & ~StepVars::RESTART_FROM_CKPT) | ownCkpt;
    s->goodCkptTime = ownGood;
    s->failCkptTime = ownFail;
    s->ckptElapseTime = ownElapse;
    s->ckptAccumTime = ownAccum;
    if (ownSmtMachines.size() > 0 || ownSmtStates.size() > 0 || s->dispatchPart.find()) {
      s->dispatchPart.make().smtMachines = ownSmtMachines;
      s->dispatchPart.make().smtStates = ownSmtStates;
    }
    // A refused order is not sent again: the central manager gives the step back on its
    // rejection here, which names the dispatch it ends (as far as the record was read).
    if (!decoded) {
      // The half-read record is not stored: the step stays Idle here.
      dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", stepId.data());
      dispatch::tellCM(d, r, Step::REJECTED);
      s->removeDispatchData();
      result = -1;
    } else if (number == 110) {
      // Steps spread over clusters start once every cluster sent its machines.
      if (ZmStep::of(s) && (s->stepVars().flags & StepVars::SCALE_ACROSS)) {
        result = scaleacross::dispatchScaleAcross(d, stream, r, clusters);
      } else {
        dprintfx(D_ALWAYS, "JOB_START: Step %s is no scale-across step; refused.\n", stepId.data());
        stop::scheddRejectStep(d, r);
        result = -1;
      }
    } else {
      result = initiateStepStart(d, r);
    }
  }
  stream.skiprecord();
  stream.encode();
  if (!stream.route(result) || !stream.endofrecord(1))
    dprintfx(D_ALWAYS, "JOB_START: Cannot send reply for step %s to CM.\n", stepId.data());
  if (s) Step::unlock(s, fn, __LINE__);
  // A refused order may have ended the step (a step that cannot start again), and its job.
  if (r && result < 0) d.stepEnded(r);
  if (r) r->rel_stepRef("jobStartCommand->findStep");
}

int initiateStepStart(ZmDaemon& d, ScheddStep* r) {
  Step* s = r->step();
  const char* id = r->id().data();
  int n = 0;
  {
    Step::MachineList::cursor_t link = nullptr;
    while (s->machines.associations.next(link)) ++n;
  }
  dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id, n);
  if (s->dispatchTime == 0)
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id, "UNKNOWN");
  else
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %lld.\n", id,
             static_cast<long long>(s->dispatchTime));
  // As in jobStartCommand, a refusal is a rejection of the dispatch (which drops its data).
  if (n == 0) {
    // Nothing to start it on (an order the central manager no longer stands behind).
    dprintfx(D_ALWAYS, "JOB_START: Step %s has no machines; the order is refused.\n", id);
    stop::scheddRejectStep(d, r);
    return -1;
  }
  if (d.ScheddState != ZmDaemon::AVAIL) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id);
    dprintfx(D_SCHEDD, "JOB_START: Removing dispatch data for Step %s.\n", id);
    s->addMessage("Schedd flushed or drained.");
    stop::scheddRejectStep(d, r);
    return -1;
  }
  // The lowest protocol level of the step's machines: the central manager's, lowered by
  // what the machines told this daemon themselves.
  {
    Step::MachineList::cursor_t link = nullptr;
    while (auto* a = s->machines.associations.next(link)) {
      const int v = a->object ? a->object->getLastKnownVersion() : Machine::VERSION_UNKNOWN;
      if (v != Machine::VERSION_UNKNOWN && v < s->oldestZqVersion) s->oldestZqVersion = v;
    }
  }
  // A level of 0 or below is none known (a machine not heard from, or a step stored before
  // the level was kept), not an old machine.
  if (s->oldestZqVersion > 0 && s->oldestZqVersion <= MPICH_VERSION &&
      (s->stepVars().flags & StepVars::MPICH)) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. All nodes assigned are not running Zorq 3.4 or higher to run MPICH jobs.\n", id);
    // The rejection names the dispatch it ends (so that the central manager takes it); the
    // dispatch data go with it.
    dprintfx(D_ALWAYS, "JOB_START: Removing dispatch data for Step %s.\n", id);
    s->addMessage("This MPICH Job is not run, Because all the nodes allocated to Job are not running Zorqen version 3.4 or higher.\n");
    stop::scheddRejectStep(d, r);
    return -1;
  }
  createMachineList(r);
  s->buildSwitchTable();
  s->displaySwitchTable();
  if (scheddHasUserPrologOrEpilog()) s->flags |= Step::SCHEDD_UE_PROLOG;
  // A step checkpointed through the product runs on virtual addresses, which the nodes find
  // in the step record they are sent.
  if (stepvip::atStart(r, stepvip::configuredServers()) != 0) {
    stop::scheddRejectStep(d, r);
    return -1;
  }
  const int result = markStepPending(d, r);
  // A start refused here keeps none of them.
  if (result < 0) stepvip::giveBack(r, stepvip::configuredServers());
  if (result >= 0) sendStartOrders(d, r);
  return result;
}

int markStepPending(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ZmDaemon::markStepPending(ScheddStep*)";
  Step* s = r->step();
  if (s->state != Step::IDLE && s->state != Step::IDLE2 && s->state != Step::SUBMISSION_ERROR) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", r->id().data());
    d.verifyJobStatus(r);
    return -1;
  }
  if (s->startCount >= 1 && !(s->stepVars().flags & StepVars::RESTARTABLE)) {
    // It ran before and must not run twice: it ends here, and the order is refused.
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", r->id().data());
    s->completionDate = Clock::current()->wall_s();
    stop::endNotRestartable(d, r, "The job step has run before and is not restartable.\n");
    return -1;
  }
  Step::MachineList::cursor_t link = nullptr;
  while (auto* a = s->machines.associations.next(link))
    if (a->object && a->attribute) requeueMachine(r, a->object, a->attribute, Status::PENDING);
  requeueStep(d, r, Step::PENDING);
  storeStep(d, r, fn);
  return 1;
}

void sendStartOrders(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "void ZmDaemon::hierarchicalJobStart(ScheddStep*, ZmStep*, Vector<string>&, Boolean, ZqMCluster*)";
  const char* id = r->id().data();
  if (r->step()->flags & NO_ALLOCATE) {
    // The API process runs the step itself: it gets the step with its machines; the nodes
    // get nothing.
    dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", id);
    apinotify::tellISS(r);
    return;
  }
  if (r->machines.empty()) return;
  auto* c = new HierarchicalCommunique(2, 4, 1);
  dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
  for (ZqMachine* m : r->machines) {
    c->destinations.push_back(m->name());
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
             m->name().data(), id);
  }
  dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, id);
  auto order = std::make_shared<ScheddJobStartOrder>(1);
  order->setJob(r->step()->job);
  order->stepId = r->id();
  dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n", fn, id);
  c->data = order;
  Machine* self = d.localMachine();
  c->originator = self ? self->name() : string();
  dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn,
           c->originator.data(), id);
  startRootSend(c);
}

}  // namespace dispatch

// ---- failure reports -------------------------------------------------------------------------

void JobStartInboundTransaction::do_command() {
  dispatch::jobStartCommand(*ZmDaemon::theZmDaemon, stream());
}

namespace {
// The step a fan-out record is about ("" for a record of no step).
string failedStepId(const HierarchicalData* data) {
  if (auto* o = dynamic_cast<const JobStartOrder*>(data)) return o->stepId;
  if (auto* c = dynamic_cast<const HierJobCmd*>(data)) return c->stepId;
  if (auto* p = dynamic_cast<const HierMasterPort*>(data)) return p->stepId;
  return string();
}

// A failure of a step's fan-out comes up the tree from one of the step's own machines.
bool fromStepMachine(const string& id, Machine* sender, const ProvenIdentity& who) {
  static const char* const fn = "bool fromStepMachine(const string&, Machine*)";
  if (sender == nullptr || id.length() == 0) return false;
  ScheddStep* r = ZmDaemon::theZmDaemon->findStep(id, fn);
  if (r == nullptr) return true;  // nothing of it here to change; reportFailure logs it
  Step* st = r->step();
  Step::readLock(st, fn, __LINE__);
  bool found = false;
  for (ZqMachine* m : r->machines) found = found || m == sender;
  found = found && scaleacross::otherClusterSenderOk(st, who, id, "H_FAILURE");
  Step::unlock(st, fn, __LINE__);
  r->rel_stepRef(fn);
  return found;
}
}  // namespace

void HierarchicalFailureIn::do_command() {
  ZqStream& s = stream();
  s.decode();
  HierarchicalCommunique c;
  const char* from = peer() ? peer()->name().data() : "?";
  if (!c.routeFailure(s) || !c.data) {
    dprintfx(D_ALWAYS, "H_FAILURE: Cannot receive the failure report from %s.\n", from);
    status = 0;
    return;
  }
  s.skiprecord();
  const string id = failedStepId(c.data.get());
  const bool allowed = fromStepMachine(id, peer(), identity());
  if (!allowed)
    dprintfx(D_ALWAYS, "H_FAILURE: The failure report for step %s from %s is refused: %s is not "
             "a machine of the step.\n", id.data(), from, from);
  s.encode();
  int ack = allowed ? 1 : -1;
  s.route(ack);
  s.endofrecord(1);
  if (allowed) c.data->reportFailure();
}

namespace {
HierarchicalData* allocateScheddData(int subType) {
  switch (subType) {
    case JobStartOrder::SUB_TYPE: return new ScheddJobStartOrder(1);
    case HierJobCmd::SUB_TYPE: return new ScheddJobCmd;
    case HierMasterPort::SUB_TYPE: return new ScheddMasterPort;
    default: return nullptr;
  }
}

// The step of a failure report, with one reference ("label"); null (logged) when unknown.
ScheddStep* failedStep(const string& id, const char* label, const char* prefix) {
  ScheddStep* r = ZmDaemon::theZmDaemon->findStep(id, label);
  if (r == nullptr) dprintfx(D_ALWAYS, "%sThe schedd Step is not found for the step (%s).\n", prefix, id.data());
  return r;
}
}  // namespace

void registerScheddHierarchicalData() {
  HierarchicalData::setAllocator(JobStartOrder::SUB_TYPE, &allocateScheddData);
  HierarchicalData::setAllocator(HierJobCmd::SUB_TYPE, &allocateScheddData);
  HierarchicalData::setAllocator(HierMasterPort::SUB_TYPE, &allocateScheddData);
}

void ScheddJobStartOrder::reportFailure() {
  static const char* const fn = "virtual void ScheddJobStartOrder::reportFailure()";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = failedStep(stepId, "HierarchicalJobStartFailed", "");
  if (r == nullptr) return;
  Step* s = r->step();
  Step::writeLock(s, fn, __LINE__);
  // A report for a dispatch the step has left (it was rejected or moved on) changes nothing.
  const bool current = s->state == Step::PENDING;
  if (current) {
    for (auto& [name, code] : errors) {
      ZqMachine* m = dynamic_cast<ZqMachine*>(Machine::find_machine(name.data()));
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
        continue;
      }
      Status* st = dispatch::statusOf(r, m);
      if ((code & HIC_COLLATERAL) && st) dispatch::requeueMachine(r, m, st, Status::NONE);
    }
  }
  Step::unlock(s, fn, __LINE__);
  // The first machine that failed on its own rejects the step there, as its own report
  // would, on a thread of its own.
  for (auto& [name, code] : errors) {
    if (!current) break;
    ZqMachine* m = dynamic_cast<ZqMachine*>(Machine::find_machine(name.data()));
    if (m == nullptr || (code & HIC_COLLATERAL)) continue;
    string text;
    HierarchicalData::hicErrorString(code, text);
    dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
             stepId.data(), text.data(), name.data());
    forced::forceReject(d, r, m, string("Hierarchical Job Start error (") + text + ") for Job (" +
                                     stepId + ") on (" + name + ").\n");
    break;
  }
  r->rel_stepRef("HierarchicalJobStartFailed");
}

void ScheddMasterPort::reportFailure() {
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = failedStep(stepId, "MasterPortFailed", "");
  if (r == nullptr) return;
  for (auto& [name, code] : errors) {
    if (Machine::find_machine(name.data()) == nullptr) {
      dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
      continue;
    }
    if (code & HIC_COLLATERAL) continue;
    string text;
    HierarchicalData::hicErrorString(code, text);
    dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
             stepId.data(), text.data(), name.data());
    Step::writeLock(r->step(), "virtual void ScheddMasterPort::reportFailure()", __LINE__);
    const int rc = dispatch::rejectStep(d, r, name,
                                        string("Sending Master Port Hierarchically for Job (") +
                                            stepId + ") is failed due to error (" + text +
                                            ") on (" + name + ").\n");
    Step::unlock(r->step(), "virtual void ScheddMasterPort::reportFailure()", __LINE__);
    if (rc > 0) d.stepEnded(r);
    break;
  }
  r->rel_stepRef("MasterPortFailed");
}
