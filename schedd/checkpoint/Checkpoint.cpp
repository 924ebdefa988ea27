// Checkpoint orders (94) and checkpoint updates (93) at the job queue daemon.
#include "schedd/checkpoint/Checkpoint.h"

#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddPeers.h"
#include "schedd/StepGuards.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace {

const char* const kOrderTag = "ScheddCkptOrder";
const char* const kUpdateTag = "ScheddCkptUpDate";

// A runtime step may have no runtime job; it then counts as not interactive.
bool interactive(ScheddStep* r) { return r->scheddJob() && r->scheddJob()->job()->interactive; }
bool drovane(Step* s) { return (s->stepVars().flags & StepVars::DROVANE) != 0; }
const char* programName(ZmDaemon& d) { return d.myName(); }

// Who waits for an order's result: the host the order came from, the port it named there
// and the user it proved to be. Nobody waits without a port.
struct Waiter {
  string host;
  int port = -1;
  int uid = -1;
};

// Copies the waiter out of the step. Where the marks are cleared as well, this has to come first,
// because clearMarks resets the same three fields.
Waiter waiterOf(Step* s) {
  Waiter w;
  w.host = s->ckptRequester;
  w.port = s->ckptWaitPort;
  w.uid = s->ckptRequesterUid;
  return w;
}

// Leaves vacateAfterCkpt and removeAfterCkpt alone: they say what follows the checkpoint, and
// afterCheckpoint reads them after the marks are gone. Nothing is stored here; a caller that wants
// the change kept calls storeStep.
void clearMarks(Step* s) {
  s->ckptInProgress = 0;
  s->ckptWaitPort = -1;
  s->ckptOrderType = 0;
  s->ckptRequester = "";
  s->ckptRequesterUid = -1;
}

// The uid is part of the shared queue's key, so two users who wait on the same host and port get
// separate queues, each proving itself towards its own user.
MachineQueue* waiterQueue(const Waiter& w) {
  return apinotify::waiterQueue(w.host, w.port, static_cast<uid_t>(w.uid),
                                CkptUpdateOutboundTransaction::RETRY_LIMIT);
}

// The update goes to the command that waits; 1 when queued.
int tellWaiter(const Waiter& w, CkptUpdateData* data, const char* what) {
  // A port outside 1 to 65535 ends here without a log line, the -1 of an absent waiter among them.
  if (w.port <= 0 || w.port > 65535) return 0;
  Machine* m = w.host.length() ? Machine::get_machine(w.host.data()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "%s Unable to send %s transaction to host %s, machine object not found.\n",
             data->stepId.data(), what, w.host.data());
    return 0;
  }
  auto* tx = new CkptUpdateOutboundTransaction(data, 8);
  if (!waiterQueue(w)->enQueue(tx, m)) {
    dprintfx(D_ALWAYS, "%s Unable to queue %s transaction to host %s port %d.\n", data->stepId.data(),
             what, w.host.data(), w.port);
    return 0;
  }
  dprintfx(D_CKPT, "%s Queued %s (%s) to the waiting command on %s port %d.\n", data->stepId.data(),
           what, data->eventName(), w.host.data(), w.port);
  return 1;
}

// The refusal text to the waiting command, as a start failure of the checkpoint.
void sendStartError(const string& stepId, const Waiter& w, const char* text) {
  if (w.port < 0) return;
  auto* u = new CkptUpdateData;
  // The transaction takes a reference of its own, so this one covers the call itself, including
  // the paths on which tellWaiter makes no transaction.
  u->get_ref("sendStartError");
  u->stepId = stepId;
  u->event = CkptUpdateData::START_FAILURE;
  u->returnCode = -1;
  u->message = text;
  tellWaiter(w, u, "checkpoint startup failure");
  u->rel_ref("sendStartError");
}

// The job id goes along with the report: an update of step "node1.12.0" is queued under
// "node1.12".
void tellCM(ZmDaemon& d, CkptUpdateData* data) {
  d.queueJobUpdateToNegotiator(new CkptUpdateOutboundTransaction(data, 3),
                                dispatch::jobOfStep(data->stepId));
}

// 1 when who may order a checkpoint of the step's job: 1 its owner, 2 an administrator.
int permission(ZmDaemon& d, ScheddStep* r, const ProvenIdentity& who) {
  Credential& c = r->scheddJob()->job()->credential();
  // The uid decides when the credential has one; the name is compared only for a negative uid. A
  // user of the same name but another uid is therefore not the owner.
  if (c.uid >= 0 ? static_cast<uid_t>(c.uid) == who.uid : c.userName == who.user) return 1;
  const DoorPolicy p = d.doorPolicy();
  for (int i = 0; i < p.administrators.size(); ++i)
    if (p.administrators[i] == who.user) return 2;
  return 0;
}

void runCkptOrder(void* arg, void*);

}  // namespace

namespace checkpoint {

// Returns 1 once a worker thread has the order and 0 otherwise; 0 also covers an order that was
// turned into a vacate. The checks under the write lock put their refusal into text, and the later
// ones run only while it is empty, so the first reason found is the one told. The marks are set
// under the same lock before the worker starts, so that the next order meets them.
int takeOrder(ZmDaemon& d, ScheddCkptParms* p, const ProvenIdentity& who, string* refusal) {
  static const char* const fn = "ScheddCkptOrderInboundTransaction::do_command()";
  const char* prog = programName(d);
  const bool abort = p->ckpt_type == CkptParms::CKPT_ABORT;
  char text[1024];
  // Who asks: the command types that skip the user's checks only from a daemon of the
  // cluster; a user's order acts for the user the transport proved.
  if (p->cmdType == CmdParms::CMD_SCHEDD || p->cmdType == CmdParms::CMD_DAEMON) {
    const char* why = nullptr;
    if (!is_daemon_sender(who, &why)) {
      dprintfx(D_ALWAYS, "Checkpoint order (%s) of command type %d for step %s from user %s on %s is "
               "refused: %s.\n", p->typeName(), p->cmdType, p->stepId.data(), who.user.data(),
               who.host.data(), why ? why : "not a daemon of the cluster");
      return 0;
    }
  } else if (p->cmdType != CmdParms::CMD_USER) {
    dprintfx(D_ALWAYS, "Checkpoint order (%s) for step %s from %s has the unknown command type %d; "
             "it is refused.\n", p->typeName(), p->stepId.data(), who.host.data(), p->cmdType);
    return 0;
  } else {
    // The proven name and uid replace what the order claimed, because later steps read them from
    // the order: recordRemover takes the name, and the worker takes the uid for its waiter.
    p->userName = who.user;
    p->uid = static_cast<int>(who.uid);
  }
  Waiter w;
  w.host = who.machine ? who.machine->name() : who.host;
  // An unusable port becomes -1, which means that nobody waits: 0 and 70000 both give -1, 5000
  // stays 5000.
  w.port = p->waitPort > 0 && p->waitPort <= 65535 ? p->waitPort : -1;
  w.uid = static_cast<int>(who.uid);
  // Written back into the order because the worker thread rebuilds its waiter from the order
  // alone.
  p->requesterHost = w.host;
  p->waitPort = w.port;

  // Declared outside the lock's block, so that the reference outlives the write lock and r stays
  // valid for the calls made after the unlock.
  StepRef ref(d.findStep(p->stepId, kOrderTag), kOrderTag);
  ScheddStep* r = ref.get();
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", p->typeName(), p->stepId.data());
    // An abort for an unknown step is only logged; the other order types also send the text to
    // whoever waits.
    if (!abort) {
      snprintf(text, sizeof text, "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
               prog, p->stepId.data());
      if (refusal) *refusal = text;
      sendStartError(p->stepId, w, text);
    }
    return 0;
  }
  Step* st = r->step();
  const string& id = r->id();
  bool ended = false;
  int handed = 0;
  {
    StepWriteLock lock(st, fn);
    // A flush that a daemon orders for such a step aims at its vacate. That is why it gets paths
    // of its own below when a checkpoint is already under way or the step is not running.
    const bool daemonFlush = p->ckpt_type == CkptParms::CKPT_FLUSH && p->cmdType == CmdParms::CMD_DAEMON && drovane(st);
    text[0] = '\0';
    // Who asks is checked before anything about the step is told: a stranger learns only that
    // the order is not the stranger's to give.
    if (p->cmdType == CmdParms::CMD_USER) {
      if (getpwnam(who.user.data()) == nullptr) {
        dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id.data(), who.user.data());
        if (abort) return 0;
        snprintf(text, sizeof text, "%s: User %s is not valid on host %s.\n", prog, who.user.data(),
                 localOfficialHostname());
      } else {
        // Orders of the daemon command types skip this whole block; their sender was checked
        // above.
        const int allowed = permission(d, r, who);
        if (allowed == 0) {
          dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                   id.data(), who.user.data());
          // An abort without the right is dropped, never sent on.
          if (abort) return 0;
          snprintf(text, sizeof text, "%s: User %s is not authorized to checkpoint the job.\n", prog,
                   who.user.data());
        } else {
          // permission tests ownership before the administrator list, so an administrator who
          // orders a checkpoint of their own job gets 1 and the order is not marked privileged.
          if (allowed == 2) p->privileged = 1;
          dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", id.data(), p->typeName(),
                   who.user.data());
        }
      }
    }
    // A scale-across step runs on machines of other clusters, whose execute-node daemons take
    // no checkpoint order from this cluster: the order is refused here, as the checkpoint tool
    // of the main scale-across cluster refuses it, before the step is marked.
    if (!text[0] && !abort && (st->stepVars().flags & StepVars::SCALE_ACROSS)) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, the step is a scale-across step.\n", id.data());
      snprintf(text, sizeof text, "%s: 2512-722 The request is ignored. The main scale-across cluster does not "
               "support this command.\n", prog);
    }
    // Either mark is enough: an order without a waiter leaves the port at -1 but still sets
    // ckptInProgress.
    if (!text[0] && !abort && (st->ckptWaitPort != -1 || st->ckptInProgress)) {
      if (daemonFlush && !st->vacateAfterCkpt && interactive(r)) {
        // The step is vacated once the running checkpoint ends.
        st->vacateAfterCkpt = 1;
        d.storeStep(st, "ScheddCkptOrder");
        return 0;
      }
      // Of the orders that meet a running checkpoint, one kind passes without a refusal: a
      // daemon's flush of a step that is not interactive and has vacateAfterCkpt still at 0. It
      // goes on to the checks below. Once the flag is set, a repeated flush is refused like any
      // other order.
      if (!(daemonFlush && !st->vacateAfterCkpt)) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                 "checkpointing = %d).\n", id.data(), st->ckptWaitPort, st->ckptInProgress);
        snprintf(text, sizeof text, "%s: Request to checkpoint job step %s is ignored, a checkpoint is "
                 "pending or already in progress.\n", prog, id.data());
      }
    }
    if (!text[0] && !abort && !st->stepVars().isCheckpointable()) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", id.data());
      snprintf(text, sizeof text, "%s: Request to checkpoint job step %s is ignored because checkpointing is "
               "not enabled for the job step.\n", prog, id.data());
    }
    if (!text[0] && p->ckpt_type == CkptParms::CKPT_HOLD && (st->stepVars().flags & StepVars::COSCHEDULED)) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a "
               "coschedule step.\n", id.data());
      snprintf(text, sizeof text, "%s: Request to checkpoint job step %s is ignored because the checkpoint "
               "and hold option is not allowed for a coschedule step.\n", prog, id.data());
    }
    // An abort is the reverse of the other orders: it needs a checkpoint in progress, and the
    // step's state does not matter to it. Failing that it is logged and dropped, with no text to
    // the sender.
    if (!text[0] && abort && !st->ckptInProgress) {
      dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", id.data());
      return 0;
    }
    if (!text[0] && !abort && st->state != Step::RUNNING) {
      if (daemonFlush) {
        // A flush of a step that is not running is its vacate.
        ended = d.vacateStep(r) > 0;
        // stepEnded is called without the step's write lock. release() also clears the guard's
        // pointer, so its destructor does not unlock a second time.
        lock.release();
        if (ended) d.stepEnded(r);
        return 0;
      }
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.data(),
               Step::stateName(st->state));
      snprintf(text, sizeof text, "%s: Request to checkpoint job step %s is ignored because the job step is "
               "not running, current state = %s.\n", prog, id.data(), Step::stateName(st->state));
    }
    // The refusals gathered above leave here, before any mark is set. The lock goes first, so that
    // the message is queued without holding up the step.
    if (text[0]) {
      lock.release();
      if (refusal) *refusal = text;
      sendStartError(id, w, text);
      return 0;
    }
    const int oldPort = st->ckptWaitPort;
    const int oldType = st->ckptOrderType;
    // An abort leaves the marks as they are: they belong to the checkpoint it is meant to stop,
    // whose requester still waits for a result.
    if (!abort) {
      // Who ends the step is kept with it for the completion mail.
      if (p->ckpt_type == CkptParms::CKPT_TERMINATE) d.recordRemover(r, p->userName);
      st->ckptRequester = w.host;
      st->ckptRequesterUid = w.uid;
      st->ckptInProgress = 1;
      st->ckptWaitPort = w.port;
      st->ckptOrderType = p->ckpt_type;
      if (daemonFlush) st->vacateAfterCkpt = 1;
    }
    // The thread's own reference, taken before the start because the thread may be done with the
    // order before startWorker returns, and the inbound transaction drops its reference soon
    // after. runCkptOrder gives it back at its end; if no thread starts, it is given back here.
    p->get_ref("ScheddCkptParms::runCkptOrder");
    if (ZmDaemon::startWorker(&runCkptOrder, p, &d, "ScheddCkptParms::runCkptOrder") < 0) {
      dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
      p->rel_ref("ScheddCkptParms::runCkptOrder");
      if (!abort) {
        st->ckptInProgress = 0;
        st->ckptWaitPort = oldPort;
        st->ckptOrderType = oldType;
      }
      return 0;
    }
    handed = 1;
  }
  return handed;
}

}  // namespace checkpoint

namespace {

// The order thread: the step is checked again (it may have ended meanwhile), then the order
// goes to its first machine.
void runCkptOrder(void* arg, void* daemon) {
  static const char* const fn = "ScheddCkptParms::runCkptOrder";
  auto* p = static_cast<ScheddCkptParms*>(arg);
  ZmDaemon& d = *static_cast<ZmDaemon*>(daemon);
  const bool abort = p->ckpt_type == CkptParms::CKPT_ABORT;
  Waiter w;
  // Taken from the order and not from the step, whose marks may have been cleared or set anew
  // since takeOrder ran.
  w.host = p->requesterHost;
  w.port = p->waitPort;
  w.uid = p->uid;
  {
    StepRef ref(d.findStep(p->stepId, kOrderTag), kOrderTag);
    ScheddStep* r = ref.get();
    if (r != nullptr) {
      Step* st = r->step();
      // takeOrder holds this lock while it starts the thread, so the marks are complete by the
      // time it is granted here.
      StepWriteLock lock(st, fn);
      // An abort needs a checkpoint that is still marked, the other orders a step that still runs.
      const bool live = abort ? st->ckptInProgress != 0 : st->state == Step::RUNNING;
      if (!live) {
        // The step left its machines meanwhile: nothing is sent, and nothing stored (an ended
        // job is never written back).
        dprintfx(D_ALWAYS, "%s The checkpoint order (%s) is dropped: the step is %s now.\n", r->id().data(),
                 p->typeName(), Step::stateName(st->state));
        if (!abort) {
          // Compared before clearMarks wipes the port. If the order named port 5000 and stepLeaves
          // has already cleared the step, the step's port is -1: the waiter was told then, and no
          // second message goes out.
          const bool mine = st->ckptWaitPort == w.port;
          clearMarks(st);
          lock.release();
          if (mine && w.port >= 0) {
            char text[512];
            snprintf(text, sizeof text, "%s: Step %s terminated before checkpoint status could be determined.\n",
                     d.myName(), r->id().data());
            sendStartError(r->id(), w, text);
          }
        }
      } else if (r->machines.empty() || r->machines[0] == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines "
                 "assigned.\n", r->id().data());
        if (!abort) {
          st->ckptWaitPort = -1;
          st->ckptInProgress = 0;
          st->ckptOrderType = 0;
          d.storeStep(st, fn);
        }
      } else {
        ZqMachine* m = r->machines[0];
        p->cmdNumber = 94;
        // Kept in the order because the messages about a failed delivery name the node from here.
        p->targetNode = m->name();
        enCryptData(p, p->integrity);
        dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", r->id().data(),
                 m->name().data());
        if (!m->queueTransaction(new CkptOrderOutboundTransaction(p), SOCKET_STREAM, dispatch::startdPort()))
          dprintfx(D_ALWAYS, "%s The checkpoint order cannot be queued to machine %s.\n", r->id().data(),
                   m->name().data());
        // takeOrder set the marks in memory only; this is where they reach the store, for
        // dropRestoredMarks to find after a restart. An abort has set none, so it stores nothing.
        if (!abort && (st->ckptInProgress || st->ckptWaitPort >= 0)) d.storeStep(st, fn);
      }
    }
  }
  p->rel_ref("ScheddCkptParms::runCkptOrder");
}

// The order did not reach the step's starter.
void ckptOrderFailure(ScheddCkptParms* p) {
  // Reached in two ways: the node answered something other than 1, or reInit ran out of attempts.
  // The step is looked up again by its id, since it may be gone by then.
  static const char* const fn = "ScheddCkptParms::ckptOrderFailure";
  ZmDaemon* dp = ZmDaemon::theZmDaemon;
  if (dp == nullptr) return;
  ZmDaemon& d = *dp;
  StepRef ref(d.findStep(p->stepId, kOrderTag), kOrderTag);
  ScheddStep* r = ref.get();
  if (r == nullptr) return;
  Step* st = r->step();
  bool ended = false;
  Waiter w;
  {
    StepWriteLock lock(st, fn);
    // This flush was to end in a vacate anyway, so the step is vacated without its checkpoint.
    if (p->ckpt_type == CkptParms::CKPT_FLUSH && p->cmdType == CmdParms::CMD_DAEMON && drovane(st)) {
      ended = d.vacateStep(r) > 0;
    } else if (p->ckpt_type == CkptParms::CKPT_ABORT) {
      // A removal that waited for the abort goes on without it.
      if (st->removeAfterCkpt) {
        st->removeAfterCkpt = 0;
        ended = d.doJobRemoveCommand(r) > 0;
      }
    } else {
      // The waiter is copied before the marks go. In the two branches above w keeps its port of
      // -1, so no message is sent for them.
      w = waiterOf(st);
      clearMarks(st);
      d.storeStep(st, fn);
    }
  }
  // Like the message below, this waits until the write lock's scope is closed; ref still holds the
  // record.
  if (ended) d.stepEnded(r);
  if (w.port >= 0) {
    char text[1024];
    snprintf(text, sizeof text, "%s: Request to checkpoint job step %s failed because the checkpoint order "
             "cannot be sent to the %s on node %s.\n", d.myName(), r->id().data(), "Startd",
             p->targetNode.data());
    sendStartError(r->id(), w, text);
  }
}

}  // namespace

// ---- 94 out ---------------------------------------------------------------------------------

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(ScheddCkptParms* parms)
    : OutboundTransAction(94, SOCKET_STREAM), parms_(parms) {
  setQualifiers(2, 4);
  // Sending and repeating happen after the creator has dropped its own reference, so the
  // transaction keeps the order alive until its destructor.
  parms_->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  parms_->rel_ref("CkptOrderOutboundTransaction");
}

// Sends the order and waits for one integer. status says whether that exchange was completed, not
// whether the order was accepted: it stays 0 when the stream fails before the answer is read, and
// is 1 even for a refusal, which ckptOrderFailure deals with.
void CkptOrderOutboundTransaction::do_command() {
  status = 0;
  ZqStream* s = transactionStream();
  if (s == nullptr) return;
  s->encode();
  Element* e = parms_;
  if (!Element::route_element(*s, e) || !s->endofrecord(1)) return;
  s->decode();
  int answer = 0;
  if (!s->route(answer)) return;
  s->skiprecord();
  status = 1;
  if (answer != 1) {
    dprintfx(D_ALWAYS, "%s The checkpoint order (%s) did not reach the step on %s (answer %d).\n",
             parms_->stepId.data(), parms_->typeName(), parms_->targetNode.data(), answer);
    ckptOrderFailure(parms_);
  }
}

// An attempt count equal to RETRY_LIMIT still goes on; the next one gives up. The failure call
// matters there: without it the marks would stay on the step, and later orders would be refused as
// already in progress.
int CkptOrderOutboundTransaction::reInit(int attempts) {
  if (attempts <= RETRY_LIMIT) return 1;
  dprintfx(D_ALWAYS, "%s Tried to send the checkpoint order to the Startd on %s %d times. Giving up.\n",
           parms_->stepId.data(), parms_->targetNode.data(), attempts);
  ckptOrderFailure(parms_);
  return 0;
}

// ---- 93 out ---------------------------------------------------------------------------------

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data, int receiverKind)
    : OutboundTransAction(93, SOCKET_STREAM), data_(data) {
  setQualifiers(2, receiverKind);
  // One update may travel in two transactions, to the waiting command and to the central manager,
  // so each holds its own reference on the shared data.
  data_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  data_->rel_ref("CkptUpdateOutboundTransaction");
}

// No answer is read, unlike for an order: status is 1 when the data and the end of the record went
// out.
void CkptUpdateOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  s->encode();
  Element* e = data_;
  status = Element::route_element(*s, e) && s->endofrecord(1);
}

// ---- 93 in ----------------------------------------------------------------------------------

namespace checkpoint {

// Applies an update to its step under the write lock, but only when it comes from one of the
// step's machines, as it can change the step's record and even lead to its removal.
void takeUpdate(ZmDaemon& d, ScheddCkptUpdateData* data, const ProvenIdentity& who) {
  static const char* const fn = "ScheddCkptUpdateData::runProcessData";
  StepRef ref(d.findStep(data->stepId, kUpdateTag), kUpdateTag);
  ScheddStep* r = ref.get();
  if (r == nullptr) return;  // a step this daemon does not hold: dropped
  Step* st = r->step();
  {
    StepWriteLock lock(st, fn);
    bool ours = false;
    // The same machine record or the same name will do. Null entries are passed over, and a step
    // without machines accepts no update.
    for (ZqMachine* m : r->machines)
      if (m != nullptr && (m == who.machine || m->name() == who.host)) ours = true;
    if (!ours) {
      dprintfx(D_ALWAYS, "CkptUpdate: a checkpoint %s of step %s from %s, which is not one of the step's "
               "machines, is refused.\n", data->eventName(), r->id().data(), who.host.data());
      return;
    }
    if (data->event == CkptUpdateData::REQUEST) {
      dprintfx(D_ALWAYS, "CkptUpdate: a checkpoint request of step %s is answered by its execute node, not "
               "here; it is dropped.\n", r->id().data());
      return;
    }
    // The text comes from the peer and may be added to the step's messages, so its length is
    // bounded before the reactions see it.
    if (data->message.length() > static_cast<int>(MAX_UPDATE_MESSAGE))
      data->message = string(std::string(data->message.data(), MAX_UPDATE_MESSAGE).c_str());
    // The reactions further down read both fields, so they are set before processData. runtime is
    // a plain pointer, valid here because ref holds the record.
    data->daemon = &d;
    data->runtime = r;
    if (data->processData(st) < 0)
      dprintfx(D_ALWAYS, "CkptUpdate: the checkpoint update of step %s with event %d is dropped.\n",
               r->id().data(), data->event);
  }
  // afterCheckpoint sets this flag while the write lock is held; it is acted on here, after the
  // unlock.
  if (data->stepEnded) d.stepEnded(r);
}

namespace {

// Clears the step's checkpoint marks; a command that waits for the result is told why it
// comes no more: the step ended (ended), or this daemon restarted while the checkpoint ran and
// the step may well run on.
void dropMarks(ZmDaemon& d, ScheddStep* r, bool ended) {
  Step* s = r->step();
  const Waiter w = waiterOf(s);
  clearMarks(s);
  // What was to follow the checkpoint is dropped as well, which clearMarks does not do.
  // dropRestoredMarks, which still needs the removal, puts that flag back itself.
  s->vacateAfterCkpt = 0;
  s->removeAfterCkpt = 0;
  if (w.port < 0) return;
  char text[512];
  if (ended)
    // tellCkptAPI: the step ended before its checkpoint's result came.
    snprintf(text, sizeof text, "%s: Step %s terminated before checkpoint status could be determined.\n",
             d.myName(), r->id().data());
  else
    snprintf(text, sizeof text, "%s: The status of the checkpoint of job step %s is unknown: the job queue "
             "daemon was restarted while the checkpoint ran.\n", d.myName(), r->id().data());
  sendStartError(r->id(), w, text);
}

}  // namespace

// Acts when the new state is one of those listed, in which the step no longer runs, and does
// nothing for the others. A step with no mark and no follow-up pending is left untouched. Nothing
// is stored here.
void stepLeaves(ZmDaemon& d, ScheddStep* r, int newState) {
  Step* s = r->step();
  switch (newState) {
    case Step::IDLE: case Step::IDLE2: case Step::COMPLETED: case Step::REJECTED: case Step::REMOVED:
    case Step::VACATED: case Step::CANCELED: case Step::NOT_RUN: case Step::TERMINATED:
      break;
    default:
      return;
  }
  if (s->ckptWaitPort < 0 && !s->ckptInProgress && !s->ckptOrderType && !s->vacateAfterCkpt &&
      !s->removeAfterCkpt)
    return;
  dropMarks(d, r, true);
}

// Puts the removal of a step off until its checkpoint has been aborted. Returns 0 when the removal
// now waits, and -1 when there is no first machine, the order cannot be queued or the step cannot
// be stored. The removal goes on in afterCheckpoint, or in ckptOrderFailure when the abort does
// not get through.
int abortForRemoval(ZmDaemon& d, ScheddStep* r) {
  Step* st = r->step();
  if (r->machines.empty() || r->machines[0] == nullptr) return -1;
  ZqMachine* m = r->machines[0];
  auto* p = new ScheddCkptParms(CmdParms::CMD_SCHEDD);
  p->get_ref("abortForRemoval");
  p->cmdNumber = 94;
  p->stepId = r->id();
  p->ckpt_type = CkptParms::CKPT_ABORT;
  p->requesterHost = localOfficialHostname();
  p->targetNode = m->name();
  enCryptData(p, p->integrity);
  dprintfx(D_ALWAYS, "%s Queuing checkpoint abort order to Startd on machine %s.\n", r->id().data(),
           m->name().data());
  const int queued = m->queueTransaction(new CkptOrderOutboundTransaction(p), SOCKET_STREAM, dispatch::startdPort());
  p->rel_ref("abortForRemoval");
  if (!queued) return -1;
  // Set only after the order was queued: a removal must not wait for an abort that is not on its
  // way.
  st->removeAfterCkpt = 1;
  return d.storeStep(st, "abortForRemoval") < 0 ? -1 : 0;
}

bool dropRestoredMarks(ZmDaemon& d, ScheddStep* r) {
  Step* s = r->step();
  // Read first, because dropMarks clears the flag. The return value tells whether a removal is
  // still owed, also when there are no marks to drop; removeRestored is what carries such removals
  // out.
  const bool removal = s->removeAfterCkpt != 0;
  if (s->ckptWaitPort < 0 && !s->ckptInProgress && !s->ckptOrderType) return removal;
  dprintfx(D_ALWAYS, "%s The checkpoint marks stored before the restart are cleared (port = %d, "
           "checkpointing = %d).\n", r->id().data(), s->ckptWaitPort, s->ckptInProgress);
  dropMarks(d, r, false);
  // A removal that waited for the checkpoint's end is kept: the step still has to go.
  s->removeAfterCkpt = removal;
  return removal;
}

// Works from ids and looks each step up afresh, so one that has gone meanwhile is skipped. The
// flag is tested again under the lock, so an id listed twice does not start a second removal; the
// guards let go of lock and reference on that continue too.
void removeRestored(ZmDaemon& d, const std::vector<string>& ids) {
  static const char* const fn = "void checkpoint::removeRestored(ZmDaemon&, const std::vector<string>&)";
  for (const string& id : ids) {
    StepRef ref(d.findStep(id, fn), fn);
    ScheddStep* r = ref.get();
    if (r == nullptr) continue;
    bool ended = false;
    {
      StepWriteLock lock(r->step(), fn);
      Step* st = r->step();
      if (!st->removeAfterCkpt) continue;
      // The checkpoint's end was owed to marks the restart dropped: waiting for it would keep
      // the step for good.
      dprintfx(D_ALWAYS, "%s The removal that waited for a checkpoint before the restart goes on.\n", id.data());
      st->removeAfterCkpt = 0;
      st->vacateAfterCkpt = 0;
      ended = d.doJobRemoveCommand(r) > 0;
    }
    if (ended) d.stepEnded(r);
  }
}

}  // namespace checkpoint

// ---- the update's reactions -----------------------------------------------------------------

int ScheddCkptUpdateData::processCkptStart(Step* step) {
  const int changed = CkptUpdateData::processCkptStart(step);
  // The central manager hears of the start even when the base class reports no change; the step is
  // stored only for a change.
  tellCM(*daemon, this);
  if (changed > 0) daemon->storeStep(step, "ScheddCkptUpdateData::processCkptStart");
  return changed;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
  CkptUpdateData::processCkptEnd(step);
  // Read before clearMarks sets it to 0: the hold test and afterCheckpoint both need the type.
  const int type = step->ckptOrderType;
  const bool good = event == END && returnCode == 0;
  const int64_t now = Clock::current()->wall_s();
  if (good) {
    step->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
    // An update without an end time is dated with the current time: endTime = 0 gives now.
    step->goodCkptTime = endTime > 0 ? endTime : now;
  } else {
    step->failCkptTime = endTime > 0 ? endTime : now;
  }
  // A checkpoint within one second took 0 seconds: the restart looks for its image between
  // its start and its end.
  if (endTime >= startTime && startTime > 0) {
    // A start of 100 and an end of 160 set 60 and add 60 to the total, for a failed checkpoint as
    // well. An update without a start time changes neither.
    step->ckptElapseTime = static_cast<int>(endTime - startTime);
    step->ckptAccumTime += step->ckptElapseTime;
  }
  if (message.length()) step->addMessage(message.data());
  // USER_HOLD is added to the flags the step has, so those already set stay.
  if (type == CkptParms::CKPT_HOLD)
    daemon->requeueStepFlags(runtime, step->flags | Step::USER_HOLD, step->userHoldTotal, now,
                             step->systemHoldTime);
  // The order of the steps down to the end matters. The waiter is read before its marks are
  // cleared, and the marks are cleared before the step is stored, so that a restart does not find
  // a checkpoint that is over. afterCheckpoint comes last because it may remove or vacate the
  // step.
  const Waiter w = waiterOf(step);
  if (w.port >= 0) tellWaiter(w, this, "CkptUpdate");
  clearMarks(step);
  tellCM(*daemon, this);
  daemon->storeStep(step, "ScheddCkptUpdateData::processCkptEnd");
  afterCheckpoint(step, !good, type);
  return 1;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
  if (message.length()) step->addMessage(message.data());
  const Waiter w = waiterOf(step);
  if (w.port >= 0) tellWaiter(w, this, "CkptUpdate");
  const int type = step->ckptOrderType;
  clearMarks(step);
  // The central manager is told only if ckptTime was set; resetting it keeps a repeated failure
  // from being reported again.
  if (step->ckptTime != 0) {
    tellCM(*daemon, this);
    step->ckptTime = 0;
  }
  daemon->storeStep(step, "ScheddCkptUpdateData::processCkptStartFail");
  // A start failure counts as a failed checkpoint, so a pending vacate is not held back by the
  // order's type.
  afterCheckpoint(step, true, type);
  return 1;
}

void ScheddCkptUpdateData::afterCheckpoint(Step* step, bool failed, int orderType) {
  // The terminate order's removal waited for the checkpoint's end: the step goes now, however
  // the checkpoint ended.
  if (step->removeAfterCkpt) {
    // A removal takes precedence over a vacate: both flags are cleared and the method returns, so
    // the step is not vacated as well.
    step->removeAfterCkpt = 0;
    step->vacateAfterCkpt = 0;
    stepEnded = daemon->doJobRemoveCommand(runtime) > 0;
    return;
  }
  if (!step->vacateAfterCkpt || !interactive(runtime) || !drovane(step)) return;
  // A failed checkpoint leads to the vacate whatever the order was, a good one only after
  // CKPT_CONTINUE. In the remaining cases the flag stays set.
  if (!failed && orderType != CkptParms::CKPT_CONTINUE) return;
  step->vacateAfterCkpt = 0;
  stepEnded = daemon->vacateStep(runtime) > 0;
}

// ---- the inbound transactions ---------------------------------------------------------------

void ScheddCkptOrderInboundTransaction::do_command() {
  static const char* const fn = "ScheddCkptOrderInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  auto* p = new ScheddCkptParms;
  p->get_ref(fn);
  s.decode();
  Element* e = p;
  // route_decode takes the pointer by reference and may leave it on another element. The data
  // counts as read only if it went into p; an element of any other origin is freed below.
  const bool read = Element::route_decode(s, e) && e == p;
  dprintfx(D_ENTRY, "@@@ CkptOrder\n");
  if (!read) {
    dprintfx(D_ALWAYS, "Checkpoint order from %s cannot be read.\n", identity().host.data());
    if (e != p) Element::free_elem(e);
    p->rel_ref(fn);
    return;
  }
  s.skiprecord();
  // An order relayed from another cluster by this cluster's inbound job queue daemon acts for
  // the local user that daemon mapped its requester to.
  ProvenIdentity who = identity();
  // The last condition is what lets the name in the order stand in for the proven one: the sender
  // must be a daemon of the cluster. The host stays that of the relaying daemon; only name and uid
  // are exchanged, so takeOrder checks the mapped user's rights.
  const bool relayed = p->remote() != nullptr && p->cmdType == CmdParms::CMD_USER && p->userName.length() > 0 &&
                       is_daemon_sender(who);
  if (relayed) {
    who.user = p->userName;
    who.uid = static_cast<uid_t>(p->uid);
  }
  string refusal;
  // An answer of 1 means that a worker has the order, not that the checkpoint has begun. The
  // worker's own reference keeps p alive past the release below.
  int answer = checkpoint::takeOrder(*ZmDaemon::theZmDaemon, p, who, &refusal);
  p->rel_ref(fn);
  s.encode();
  status = s.route(answer);
  // Nobody of this cluster waits for a relayed order's refusal: its text follows the answer,
  // for the relay to carry back to the requester.
  if (status && relayed && answer != 1 && refusal.length() > 0) status = s.route(refusal);
  status = status && s.endofrecord(1);
}

void ScheddCkptUpdateInboundTransaction::do_command() {
  static const char* const fn = "ScheddCkptUpdateInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  dprintfx(D_ENTRY, "@@@ CkptUpdate\n");
  auto* data = new ScheddCkptUpdateData;
  data->get_ref(fn);
  s.decode();
  Element* e = data;
  if (!Element::route_decode(s, e) || e != data) {
    dprintfx(D_ALWAYS, "CkptUpdate: cannot receive the checkpoint update from %s.\n", identity().host.data());
    if (e != data) Element::free_elem(e);
    data->rel_ref(fn);
    return;
  }
  s.skiprecord();
  dprintfx(D_MUSTER, "(VERIDO) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call "
           "runProcessData.\n");
  checkpoint::takeUpdate(*ZmDaemon::theZmDaemon, data, identity());
  data->rel_ref(fn);
  // Says that the update was read, not that it was applied: takeUpdate returns nothing, and a
  // refused update ends here too.
  status = 1;
}
