// Checkpoints and the spool move. A checkpoint order (94) of the step's job queue daemon goes
// to the step's starter, or for a step under the checkpoint product to the local master, which
// runs the product's helper as the job's owner. The starter asks before it checkpoints (93
// event 0): refused while the machine is suspended, while the step is preempted, while a
// checkpoint of it runs, and while the machine is flushing once the flush's own checkpoint was
// granted. The checkpoint's events (1 start, 2 failed, 3 end, 4 could not start) go on to the
// job queue daemon; from its start to its end the checkpoint's time limits are watched.
//
// A spool move (156) names the job queue daemon that holds the step's job from now on: kept
// in the state file before it is answered, so that every later report goes there, also after
// this daemon's own restart.
#include <cstring>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

Step* stepOf(const StartdStep& s) {
  UiLink<Step>* link = nullptr;
  return s.job ? s.job->getFirstJobStep(link) : nullptr;
}

bool underProduct(const StartdStep& s) {
  Step* step = stepOf(s);
  return step && (step->stepVars().flags & StepVars::DROVANE);
}

}  // namespace

int Startd::checkpointOrder(const string& stepId, CkptParms* parms) {
  KeptBeforeAnswer kept{*this};
  pid_t pid = -1;
  DrovaneCkptParms* toMaster = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it == steps_.end()) return 0;
    StartdStep& s = it->second;
    if (s.starterPid <= 0 || s.terminated || s.killedQuietly) return 0;
    // The order's own time limits, when it has them, bound this checkpoint.
    if (parms->ckpt_type != CkptParms::CKPT_ABORT) {
      s.ckptSoft = parms->limit.soft;
      s.ckptHard = parms->limit.hard;
      persistLocked();
    }
    if (underProduct(s)) {
      toMaster = productOrderLocked(s, parms->ckpt_type, parms->limit.soft, parms->limit.hard);
      if (toMaster->ckpt_type != CkptParms::CKPT_ABORT) ++s.ckptToMaster;
    } else {
      pid = s.starterPid;
    }
  }
  if (toMaster) return queueToMaster(toMaster) ? 1 : 0;
  dprintfx(D_ALWAYS, "%s: the %s checkpoint order of step %s goes to its starter %d.\n", myName(),
           parms->typeName(), stepId.data(), static_cast<int>(pid));
  return send_to_starter(pid, startd_link::CKPT_ORDER, [parms](ZqStream& s) {
    Element* e = parms;
    return Element::route_element(s, e);
  });
}

DrovaneCkptParms* Startd::productOrderLocked(StartdStep& s, int type, int64_t soft, int64_t hard) {
  Step* step = stepOf(s);
  auto* d = new DrovaneCkptParms(CmdParms::CMD_DAEMON);
  d->get_ref("Startd::productOrder");
  d->cmdNumber = 94;
  d->stepId = s.id;
  d->requesterHost = myMachineName();
  d->ckpt_type = type;
  d->limit.soft = soft;
  d->limit.hard = hard;
  d->drovaneJobId = step->drovaneJobId;
  d->ckptDir = step->stepVars().productCkptDir().c_str();
  d->setCredential(&s.job->credential());
  enCryptData(d, d->integrity);
  return d;
}

bool Startd::queueToMaster(DrovaneCkptParms* order) {
  // The master of this machine runs the product's helper "on behalf of the execute-node
  // daemon"; its answers come back as 93.
  Machine* me = localMachine();
  const int port = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("MASTER_STREAM_PORT", 9616, 1, 65535)
                                          : 9616;
  const bool queued =
      me && me->queueTransaction(new DrovaneCkptOrderOutboundTransaction(order), SOCKET_STREAM, port);
  dprintfx(D_ALWAYS, "%s: the %s checkpoint order%s of step %s (under the checkpoint product) %s the local master.\n",
           myName(), CkptParms::typeName(order->ckpt_type), order->limitAbort ? " for its time limit" : "",
           order->stepId.data(), queued ? "goes to" : "cannot be queued to");
  order->rel_ref("Startd::productOrder");
  return queued;
}

bool Startd::abortProductCheckpoint(const std::string& stepId) {
  DrovaneCkptParms* order = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return false;
    StartdStep& s = it->second;
    // Only a checkpoint the master runs for this step: the starter's own are the starter's.
    if (!underProduct(s) || s.ckptToMaster <= s.ckptEndsFromMaster) return false;
    int64_t cpu[2], wall[2], ckpt[2];
    stepLimitsLocked(s, cpu, wall, ckpt);
    order = productOrderLocked(s, CkptParms::CKPT_ABORT, ckpt[0], ckpt[1]);
    order->limitAbort = 1;
  }
  queueToMaster(order);
  return true;
}

int Startd::checkpointUpdate(CkptUpdateData* data, pid_t fromStarter, bool fromMaster) {
  KeptBeforeAnswer kept{*this};
  const char* event = CkptUpdateData::eventName(data->event);
  std::unique_lock<std::mutex> lk(m_);
  auto it = steps_.find(data->stepId.data());
  if (it == steps_.end() || it->second.killedQuietly) {
    dprintfx(D_ALWAYS, "%s: a checkpoint %s of step %s, which is not here, is dropped.\n", myName(),
             event, data->stepId.data());
    return -1;
  }
  StartdStep& s = it->second;
  // A starter reports only its own step's checkpoints; the master only those of steps under
  // the checkpoint product, which it runs for this daemon.
  if ((fromStarter > 0 && s.starterPid != fromStarter) || (fromMaster && !underProduct(s))) {
    dprintfx(D_ALWAYS, "%s: a checkpoint %s of step %s from %s %d is not for a step it runs; it "
             "is dropped.\n", myName(), event, data->stepId.data(), fromMaster ? "the master" : "process",
             static_cast<int>(fromStarter));
    return -1;
  }
  const int64_t now = Clock::current()->now_ms();
  switch (data->event) {
    case CkptUpdateData::REQUEST: {
      const char* no = nullptr;
      if (state_ == SUSPEND)
        no = "the machine is suspended";
      else if (s.preempted || s.frozen)
        no = "the step is preempted";
      else if (s.checkpointing)
        no = "a checkpoint of the step runs";
      else if (s.terminated)
        no = "the step has ended";
      else if (state_ == FLUSH && s.flushCheckpoint)
        no = "the machine is flushing";
      data->answer = no ? 0 : 1;
      if (no == nullptr) {
        // Granted: no second checkpoint of the step may start before this one has ended.
        s.checkpointing = 1;
        if (state_ == FLUSH) s.flushCheckpoint = 1;
        persistLocked();
      }
      dprintfx(D_ALWAYS, "%s: the checkpoint of step %s is %s%s.\n", myName(), s.id.data(),
               no ? "refused: " : "granted", no ? no : "");
      return data->answer;
    }
    case CkptUpdateData::START:
      // The master's notices come on connections of their own: a start when every order sent
      // to it has ended is late (its end overtook it), and would leave the step checkpointing
      // for good.
      if (fromMaster && s.ckptToMaster > 0 && s.ckptEndsFromMaster >= s.ckptToMaster) {
        dprintfx(D_ALWAYS, "%s: the checkpoint START of step %s comes after its end; it is dropped.\n",
                 myName(), s.id.data());
        return -1;
      }
      s.checkpointing = 1;
      s.ckptStartWall = data->startTime > 0 ? data->startTime : Clock::current()->wall_s();
      s.ckptStartMs = now;
      // Each checkpoint has its own time limits.
      s.limitsSent &= ~((1 << LimitWatch::HARD_CKPT) | (1 << LimitWatch::SOFT_CKPT));
      break;
    case CkptUpdateData::FAILED:
    case CkptUpdateData::END:
    case CkptUpdateData::START_FAILURE:
      s.checkpointing = 0;
      s.ckptStartWall = 0;
      if (fromMaster) ++s.ckptEndsFromMaster;
      s.ckptStartMs = LimitWatch::NONE;
      s.ckptSoft = s.ckptHard = -1;
      break;
    default:
      dprintfx(D_ALWAYS, "%s: a checkpoint update of step %s with event %d is dropped.\n", myName(),
               s.id.data(), data->event);
      return -1;
  }
  persistLocked();
  Machine* schedd = Machine::get_machine(s.scheddHost.data());
  dprintfx(D_ALWAYS, "%s: checkpoint %s of step %s is relayed to %s.\n", myName(), event,
           data->stepId.data(), schedd ? schedd->name().data() : "no job queue daemon");
  // Queued (not sent) under the lock: the job queue daemon hears a step's events in the order
  // they were taken here.
  if (schedd == nullptr ||
      !schedd->queueTransaction(new CkptUpdateOutboundTransaction(data), SOCKET_STREAM, scheddPort()))
    dprintfx(D_ALWAYS, "%s: the checkpoint %s of step %s cannot be queued to its job queue daemon.\n",
             myName(), event, data->stepId.data());
  lk.unlock();
  wakeLimits();
  return 1;
}

int Startd::moveSpool(const string& stepId, const string& newSchedd, int64_t dispatchTime,
                      bool withDispatch, pid_t& starter) {
  KeptBeforeAnswer kept{*this};
  starter = -1;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it == steps_.end() || it->second.killedQuietly ||
        (withDispatch && dispatchTime != 0 && it->second.dispatchTime != 0 &&
         dispatchTime != it->second.dispatchTime))
      return 2;
    StartdStep& s = it->second;
    if (s.terminated) return 3;
    dprintfx(D_ALWAYS, "%s: the job of step %s is held by the job queue daemon on %s from now on "
             "(was %s).\n", myName(), stepId.data(), newSchedd.data(), s.scheddHost.data());
    s.scheddHost = newSchedd;
    s.moveUntold = 1;
    // Kept before the answer: a restart right after it still reports to the new host.
    persistLocked();
    // The new job queue daemon hears where the step stands.
    queueStatus(s, 0);
    starter = s.starterPid;
  }
  return 1;
}

void Startd::tellStarterOfMove(pid_t starter, const string& stepId, const string& newSchedd) {
  if (starter <= 0) return;
  // The starter keeps the host too (its status file), for its own requests to the daemon.
  int one = 0;
  if (!send_to_starter(starter, startd_link::MOVE_SPOOL_JOBS,
                       [host = string(newSchedd)](ZqStream& s) mutable { return s.route(host); },
                       [&one](ZqStream& s) { return s.route(one) && s.skiprecord(); }) ||
      one != 1)
    return;
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  // A later move owes the starter its own host.
  if (it == steps_.end() || !it->second.moveUntold || it->second.starterPid != starter ||
      strcmp(it->second.scheddHost.data(), newSchedd.data()) != 0)
    return;
  it->second.moveUntold = 0;
  persistLocked();
}
