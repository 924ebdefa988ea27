// The execute-node daemon's inbound command table and its door: per transaction number its
// name, its handler and who may send it. Every handler runs without the process-wide
// execution lock; the daemon's own lock guards its step table. Numbers not listed have no
// handler.
#include <unistd.h>

#include <climits>
#include <thread>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/AdminParms.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/PerfData.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/util/SimpleVector.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/LogFile.h"
#include "zqapi/log/Printer.h"

namespace {

Startd& daemon() { return *Startd::theStartd; }

// A handler body: reads its request, acts, answers; the transaction's status.
template <int (*Body)(InboundTransAction&)>
class Handler : public InboundTransAction {
 public:
  Handler(ZqStream& s, Machine* p) : InboundTransAction(s, p) {}
  void set_thread_control() override {}
  void do_command() override { status = Body(*this); }
};

int answer(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

const char* who(InboundTransAction& t) {
  return t.identity().host.length() ? t.identity().host.data() : "an unknown sender";
}

// The job queue daemon of a known step, or the machine of a step's order that is new here.
// A step that another cluster's daemon started takes its orders only with that cluster's
// proof; every other step only with this cluster's.
bool fromStepSchedd(InboundTransAction& t, const string& step, const char* what) {
  const ProvenIdentity& id = t.identity();
  const string cluster = id.method == ProvenIdentity::CLUSTER ? id.cluster : string();
  if (daemon().isStepSchedd(step, id.machine) &&
      strcmp(daemon().stepScheddCluster(step).data(), cluster.data()) == 0)
    return true;
  dprintfx(D_ALWAYS, "Zorq_startd: %s for step %s from %s refused: not the step's job queue daemon.\n",
           what, step.data(), who(t));
  return false;
}

// ---- the fan-out ------------------------------------------------------------------------------

class StartdJobStartOrder : public JobStartOrder {
 public:
  int deliver(HierarchicalCommunique&) override {
    string why;
    Step* step = job() ? job()->findStep(stepId.data()) : nullptr;
    dispatchTime = step ? step->dispatchTime : 0;
    int code = daemon().acceptStart(job(), stepId, scheddCluster, why);
    if (code)
      dprintfx(D_ALWAYS, "Zorq_startd: the start order of step %s is refused: %s.\n", stepId.data(),
               why.data());
    accepted = code == 0;
    return code;
  }
  // Whether the sender heard the answer decides whether the accepted start goes on.
  void answered(bool delivered) {
    if (accepted) daemon().startAnswered(stepId, dispatchTime, delivered);
  }
  // The cluster the order's sender proved ("" for this one).
  string scheddCluster;

 private:
  bool accepted = false;
  int64_t dispatchTime = 0;
};

class StartdJobCmd : public HierJobCmd {
 public:
  int deliver(HierarchicalCommunique&) override {
    int code = daemon().jobCommand(stepId, command, dispatchTime);
    dprintfx(D_STARTD, "Zorq_startd: job command %d for step %s: %s.\n", command, stepId.data(),
             code ? "not applied" : "applied");
    return code;
  }
};

class StartdMasterPort : public HierMasterPort {
 public:
  int deliver(HierarchicalCommunique&) override {
    pid_t pid = daemon().starterPidOf(stepId);
    if (pid <= 0) return HIC_NOT_APPLICABLE;
    int p = port;
    string host = masterMachine;
    return send_to_starter(pid, startd_link::SEND_MASTER_PORT,
                           [p, host](ZqStream& s) mutable { return s.route(p) && s.route(host); })
               ? 0
               : HIC_LOCAL_ERROR;
  }
};

HierarchicalData* allocateStartdData(int subType) {
  switch (subType) {
    case JobStartOrder::SUB_TYPE:
      return new StartdJobStartOrder;
    case HierJobCmd::SUB_TYPE:
      return new StartdJobCmd;
    case HierMasterPort::SUB_TYPE:
      return new StartdMasterPort;
  }
  return nullptr;
}

// The step a job command or a master port is about ("" for a start order).
string communiqueStep(const HierarchicalCommunique& c) {
  auto* cmd = dynamic_cast<HierJobCmd*>(c.data.get());
  auto* port = dynamic_cast<HierMasterPort*>(c.data.get());
  return cmd ? cmd->stepId : port ? port->stepId : string();
}

// A job queue daemon of another cluster of the multicluster, proven by that cluster's key,
// sends only its own communiques (it is their originator, named in its cluster's stanza),
// and only about a scale-across step that it owns: the start order of such a step, or a
// command for a step that it started here.
bool otherClusterSenderOk(const ProvenIdentity& id, HierarchicalCommunique& c, string& why) {
  if (strcmp(id.cluster.data(), this_cluster_keys().cluster.data()) == 0) {
    why = "the cluster proven is this one";
    return false;
  }
  ZqMCluster* cluster = ZqMCluster::find(id.cluster.data());
  if (cluster == nullptr) {
    why = string("cluster ") + id.cluster + " is not in the multicluster";
    return false;
  }
  const int daemonOf = cluster->provenSender(id, ClusterMachines::JOB_QUEUE_DAEMONS, why);
  cluster->rel_ref("otherClusterSenderOk");
  if (!daemonOf) return false;
  if (id.machine == nullptr || !id.machine->hasName(c.originator.data())) {
    why = "the sender is not the communique's originator";
    return false;
  }
  if (auto* o = dynamic_cast<JobStartOrder*>(c.data.get())) {
    Step* step = o->job() ? o->job()->findStep(o->stepId.data()) : nullptr;
    if (step == nullptr || (step->stepVars().flags & StepVars::SCALE_ACROSS) == 0) {
      why = "the start order is not of a scale-across step";
      return false;
    }
    return true;
  }
  const string step = communiqueStep(c);
  if (!daemon().stepKnown(step) || strcmp(daemon().stepScheddCluster(step).data(), id.cluster.data()) != 0 ||
      !daemon().isStepSchedd(step, id.machine)) {
    why = string("step ") + step + " was not started here by the sender";
    return false;
  }
  return true;
}

// The sender of a communique must be its originator's machine or a machine of its
// destinations (a node above this one); a start order's originator must be the job's job
// queue daemon, and a command's the step's.
bool communiqueSenderOk(InboundTransAction& t, HierarchicalCommunique& c, string& why) {
  if (!c.fromTree(t.identity().machine)) {
    why = "the sender is neither the originator nor a node of the fan-out";
    return false;
  }
  if (!c.addressedTo(daemon().myMachineName().data())) {
    why = "the communique is not addressed to this machine";
    return false;
  }
  const bool otherCluster = t.identity().method == ProvenIdentity::CLUSTER;
  if (otherCluster && !otherClusterSenderOk(t.identity(), c, why)) return false;
  if (auto* o = dynamic_cast<JobStartOrder*>(c.data.get())) {
    Job* j = o->job();
    const string& schedd = j ? (j->scheddHost.length() ? j->scheddHost : j->submitHost) : string();
    if (j == nullptr || Machine::nameCompare(schedd.data(), c.originator.data()) != 0) {
      why = "the start order does not come from the job's job queue daemon";
      return false;
    }
  } else {
    const string step = communiqueStep(c);
    Machine* origin = Machine::find_machine(c.originator.data());
    if (daemon().stepKnown(step) && !daemon().isStepSchedd(step, origin)) {
      why = "the record does not come from the step's job queue daemon";
      return false;
    }
  }
  return true;
}

// A step of the start order's id that runs here already is ended by its new dispatch. Where
// another cluster's daemon is involved, as the order's sender (cluster, "" for this one) or as
// the daemon that started the step here, only the daemon that started it may send one.
bool newDispatchOk(const HierarchicalCommunique& c, const string& cluster, string& why) {
  auto* o = dynamic_cast<JobStartOrder*>(c.data.get());
  if (o == nullptr || !daemon().stepKnown(o->stepId)) return true;
  const string known = daemon().stepScheddCluster(o->stepId);
  if (known.length() == 0 && cluster.length() == 0) return true;
  if (strcmp(known.data(), cluster.data()) == 0 &&
      daemon().isStepSchedd(o->stepId, Machine::find_machine(c.originator.data())))
    return true;
  why = string("step ") + o->stepId + " runs here for another job queue daemon";
  return false;
}

int onHierarchicalMessage(InboundTransAction& t) {
  ZqStream& s = t.stream();
  s.decode();
  HierarchicalCommunique c;
  if (!c.route(s) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "Zorq_startd: a hierarchical message from %s cannot be read; it is dropped.\n",
             who(t));
    return 0;
  }
  string why;
  const bool start = c.data->sub_type() == JobStartOrder::SUB_TYPE;
  const bool otherCluster = t.identity().method == ProvenIdentity::CLUSTER;
  bool ok = communiqueSenderOk(t, c, why);
  // The cluster of the daemon that sent the communique ("" for this one). The first node of
  // this cluster proves it and names it in a start order for the nodes below, which hear the
  // order from that node; there a command's is the step's.
  string origin = otherCluster ? t.identity().cluster : string();
  auto* order = ok && start ? dynamic_cast<StartdJobStartOrder*>(c.data.get()) : nullptr;
  if (order) {
    if (otherCluster)
      order->clusterName = origin;
    else if (strcmp(order->clusterName.data(), this_cluster_keys().cluster.data()) != 0)
      origin = order->clusterName;
    ok = newDispatchOk(c, origin, why);
  } else if (ok && !otherCluster) {
    origin = daemon().stepScheddCluster(communiqueStep(c));
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "Zorq_startd: a hierarchical %s from %s is refused: %s.\n",
             c.data->type_name(), who(t), why.data());
    answer(s, -1);
    return 1;
  }
  // A start order is taken, and kept in the state file, before its sender hears that it
  // arrived: a daemon killed in between leaves the sender a failure to reject the step on,
  // never a step it waits for that nobody holds. Everything else is delivered after the answer.
  if (order) order->scheddCluster = origin;
  int own = start ? c.data->deliver(c) : 0;
  const bool answered = answer(s, 1);
  if (order) order->answered(answered);
  if (!answered) return 0;
  // The sender is free now; delivery and forwarding go on here.
  if (!start) own = c.data->deliver(c);
  auto failures = hierarchical::forward(c, own, daemon().startdPort(), 30);
  if (failures.empty()) return 1;
  // What goes up, as one line: the administrator sees which part of the tree was lost.
  string list;
  char code[16];
  for (auto& [machine, failure] : failures) {
    snprintf(code, sizeof code, " 0x%x", failure);
    if (list.length()) list += ", ";
    list += machine;
    list += code;
  }
  dprintfx(D_ALWAYS, "Zorq_startd: the failures of a hierarchical %s for %s: %s.\n", c.data->type_name(),
           c.originator.data(), list.data());
  // The nodes below were reached with this cluster's credentials; the originator of another
  // cluster hears of their failures with the proof of this cluster.
  c.peerCluster = origin;
  if (!hierarchical::reportToOriginator(c, failures, daemon().scheddPort(), 30))
    dprintfx(D_ALWAYS, "Zorq_startd: the failures of a hierarchical %s could not be reported to %s.\n",
             c.data->type_name(), c.originator.data());
  return 1;
}

// ---- orders of the job queue daemon for one machine -----------------------------------------

int readStepId(InboundTransAction& t, string& step, const char* what) {
  t.stream().decode();
  if (t.stream().route(step)) return 1;
  dprintfx(D_ALWAYS, "Zorq_startd: %s from %s: the step id cannot be read.\n", what, who(t));
  return 0;
}

int onVacate(InboundTransAction& t) {  // 56
  string step;
  if (!readStepId(t, step, "Vacate") || !t.stream().skiprecord()) return 0;
  if (!fromStepSchedd(t, step, "Vacate")) return answer(t.stream(), -1);
  return answer(t.stream(), daemon().jobCommand(step, 56, 0) == 0 ? 1 : -1);
}

int onInitiateExec(InboundTransAction& t) {  // 64
  string step;
  if (!readStepId(t, step, "InitiateExec") || !t.stream().skiprecord()) return 0;
  if (!fromStepSchedd(t, step, "InitiateExec")) return answer(t.stream(), -1);
  pid_t pid = daemon().starterPidOf(step);
  int ok = pid > 0 && send_to_starter(pid, 64, [](ZqStream&) { return 1; });
  return answer(t.stream(), ok ? 0 : -1);
}

int onCompleteJob(InboundTransAction& t) {  // 89
  string step;
  if (!readStepId(t, step, "CompleteJob") || !t.stream().skiprecord()) return 0;
  if (!fromStepSchedd(t, step, "CompleteJob")) return answer(t.stream(), 0);
  return answer(t.stream(), daemon().jobCommand(step, 89, 0) == 0 ? 1 : 0);
}

int onExtendWallClock(InboundTransAction& t) {  // 35
  string step;
  int64_t seconds = 0;
  int hard = 0, soft = 0;
  if (!readStepId(t, step, "ExtendWallClockLimits")) return 0;
  ZqStream& s = t.stream();
  if (!(s.route(seconds) && s.route(hard) && s.route(soft) && s.skiprecord())) return 0;
  if (!fromStepSchedd(t, step, "ExtendWallClockLimits")) return 1;
  daemon().extendWallClock(step, seconds, hard, soft);
  return 1;
}

int onCkptOrder(InboundTransAction& t) {  // 94
  ZqStream& s = t.stream();
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !s.skiprecord()) {
    Element::free_elem(e);
    dprintfx(D_ALWAYS, "Zorq_startd: a checkpoint order from %s cannot be read.\n", who(t));
    return 0;
  }
  auto* parms = dynamic_cast<CkptParms*>(e);
  if (parms == nullptr) {
    Element::free_elem(e);
    dprintfx(D_ALWAYS, "Zorq_startd: a checkpoint order from %s holds no checkpoint order.\n", who(t));
    return answer(s, 0);
  }
  int done = 0;
  // The record must be as its job queue daemon made it: a changed field, or an order made
  // for another transaction, is refused.
  if (!verifyIntegrity(*parms) || parms->cmdNumber != startd_link::CKPT_ORDER)
    dprintfx(D_ALWAYS, "Zorq_startd: the checkpoint order of step %s from %s fails its integrity "
             "check; it is refused.\n", parms->stepId.data(), who(t));
  else if (fromStepSchedd(t, parms->stepId, "CkptOrder"))
    done = daemon().checkpointOrder(parms->stepId, parms);
  Element::free_elem(e);
  return answer(s, done ? 1 : 0);
}

template <int Number>
int onPreemptOrder(InboundTransAction& t) {  // 95 preempt, 96 resume (to one machine)
  string step;
  const char* what = Number == 95 ? "StartdPreempt" : "StartdResume";
  if (!readStepId(t, step, what) || !t.stream().skiprecord()) return 0;
  if (!fromStepSchedd(t, step, what)) return 1;
  // Nothing is answered.
  if (Number == 95)
    daemon().preemptStep(step, 0);
  else
    daemon().resumeStep(step, 0);
  return 1;
}

int onMoveSpoolJobs(InboundTransAction& t) {  // 156
  string step, host;
  if (!readStepId(t, step, "MoveSpoolJobs")) return 0;
  ZqStream& s = t.stream();
  int dispatch = 0;
  const bool withDispatch = t.remoteVersion() > 159;
  if (!s.route(host) || (withDispatch && !s.route(dispatch)) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "Zorq_startd: a spool move from %s cannot be read.\n", who(t));
    return 0;
  }
  // The job queue daemon that took the job over names itself: only it may claim the step, and
  // only a machine of the cluster can.
  Machine* named = Machine::find_machine(host.data());
  Machine* from = t.identity().machine;
  if (named == nullptr || from == nullptr || !from->hasName(host.data())) {
    dprintfx(D_ALWAYS, "Zorq_startd: the spool move of step %s to %s from %s is refused: %s.\n",
             step.data(), host.data(), who(t),
             named == nullptr ? "the host is not a machine of the cluster" : "the sender is not that host");
    return answer(s, -3);
  }
  pid_t starter = -1;
  const int code = daemon().moveSpool(step, named->name(), dispatch, withDispatch, starter);
  const int ok = answer(s, code);
  if (code == 1) daemon().tellStarterOfMove(starter, step, named->name());
  return ok;
}

// ---- the negotiator ---------------------------------------------------------------------------

// Bare requests: the header says it all (whatever record follows is not read).
int onVerifyJobs(InboundTransAction&) {  // 50
  daemon().resendStatuses();
  daemon().sendReport();
  return 1;
}

int onStepLimit(InboundTransAction& t) {  // 90
  string step;
  int kind = 0;
  if (!readStepId(t, step, "StepLimit")) return 0;
  if (!t.stream().route(kind) || !t.stream().skiprecord()) return 0;
  int ok = answer(t.stream(), 1);
  daemon().stepLimit(step, kind);
  return ok;
}

// ---- the local master ---------------------------------------------------------------------------

template <int State>
int onMachineState(InboundTransAction&) {  // 45 drain, 46 resume, 47 flush, 48 suspend
  daemon().setState(State);
  return 1;
}

template <int Number>
int onClassOrder(InboundTransAction& t) {  // 85 drain classes, 86 resume classes
  ZqStream& s = t.stream();
  s.decode();
  auto* parms = new CtlParms;
  parms->get_ref("onClassOrder");
  Element* e = parms;
  const bool read = Element::route_decode(s, e) && e == parms && s.skiprecord();
  std::vector<std::string> names;
  for (int i = 0; read && i < parms->words.size(); ++i) names.push_back(parms->words[i].data());
  parms->rel_ref("onClassOrder");
  if (!read) {
    dprintfx(D_ALWAYS, "Zorq_startd: a class order from %s cannot be read.\n", who(t));
    return 0;
  }
  daemon().drainClasses(names, Number == 85);
  return 1;
}

int onProtocolReset(InboundTransAction& t) {  // 36
  ZqStream& s = t.stream();
  s.decode();
  string host;
  int version = 0;
  if (!s.route(host) || !s.route(version) || !s.skiprecord()) return 0;
  if (Machine* m = Machine::find_machine(host.data())) m->setLastKnownVersion(version);
  return 1;
}

int onCMnotify(InboundTransAction& t) {  // 67
  ZqStream& s = t.stream();
  s.decode();
  string host;
  if (!s.route(host) || !s.skiprecord()) return 0;
  Machine* cm = Machine::find_machine(host.data());
  if (cm == nullptr) {
    dprintfx(D_ALWAYS, "Zorq_startd: CMnotify names %s, which is not a machine of the cluster.\n",
             host.data());
    return 1;
  }
  dprintfx(D_ALWAYS, "Zorq_startd: the central manager is now %s.\n", host.data());
  daemon().reset_cm_queues(cm);
  daemon().sendAdapters();
  daemon().sendReport();
  return 1;
}

template <int Number>
int onLogSwitch(InboundTransAction& t) {  // 111 logging, 112 save logs
  ZqStream& s = t.stream();
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !s.skiprecord()) return 0;
  int on = 0;
  if (e) e->to_int(on);
  Element::free_elem(e);
  if (Printer* p = Printer::acquireDefPrinter()) {
    if (Number == 111) p->enablePrint(on);
    p->rel_ref();
  }
  return answer(s, 1);
}

int onAcctEvent(InboundTransAction& t) {  // 61, the master's "capture <event>"
  ZqStream& s = t.stream();
  s.decode();
  auto* request = new CtlParms;
  request->get_ref("onAcctEvent");
  Element* e = request;
  const bool read = Element::route_decode(s, e) && e == request && s.skiprecord();
  const string name = read && request->words.size() > 0 ? request->words[0] : string();
  request->rel_ref("onAcctEvent");
  if (!read) return 0;
  if (name.length() == 0) {
    dprintfx(D_ALWAYS, "Zorq_startd: an accounting event without a name is ignored.\n");
    return 1;
  }
  const int steps = daemon().captureEvent(name);
  dprintfx(D_ALWAYS, "Zorq_startd: accounting event %s captured for %d steps.\n", name.data(), steps);
  return 1;
}

int onDumplogs(InboundTransAction&) {  // 170
  dump_log_buffer("Zorq_startd");
  return 1;
}

int onPing(InboundTransAction& t) {  // 75
  return answer(t.stream(), 1);
}

// ---- the starters ---------------------------------------------------------------------------------

pid_t askingPid(InboundTransAction& t) {
  return t.identity().method == ProvenIdentity::LOCAL_PEER ? t.identity().pid : -1;
}

int onAvailableStarter(InboundTransAction& t) {  // 129
  ZqStream& s = t.stream();
  s.decode();
  int pid = 0;
  if (!s.route(pid) || !s.skiprecord()) return 0;
  // Nothing is answered: the starter reads nothing back. Only a prestarted starter of this
  // daemon that names its own pid is given a step later.
  daemon().starterAvailable(pid, askingPid(t));
  return 1;
}

int onSendJobStep(InboundTransAction& t) {  // 88
  string step;
  if (!readStepId(t, step, "SendJobStep") || !t.stream().skiprecord()) return 0;
  Job* job = daemon().jobFor(step, askingPid(t));
  ZqStream& s = t.stream();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "Zorq_startd: a starter (pid %d) asked for step %s, which is not its own.\n",
             static_cast<int>(askingPid(t)), step.data());
    return answer(s, 0);
  }
  s.encode();
  int ack = 1;
  int ok = s.route(ack) && s.endofrecord(1);
  if (ok) {
    s.setRouteFlag(startd_link::route(startd_link::STARTD, startd_link::STARTER, 88));
    Element* e = job;
    ok = Element::route_element(s, e) && s.endofrecord(1);
  }
  job->rel_ref("onSendJobStep");
  if (!ok) return 0;
  s.decode();
  int got = 0;
  ok = s.route(got) && s.skiprecord();
  dprintfx(D_STARTD, "Zorq_startd: the job of step %s was sent to its starter.\n", step.data());
  return ok;
}

int onStarterStatus(InboundTransAction& t) {  // 63
  string step;
  if (!readStepId(t, step, "StarterStatus")) return 0;
  ZqStream& s = t.stream();
  datum d{nullptr, 0};
  if (!s.route(&d) || !s.skiprecord()) {
    delete[] d.dptr;
    return 0;
  }
  // The whole step as the starter holds it, taken before the answer: the starter sends its
  // next report once this one is answered, and that one, served on another thread, must not
  // be taken first.
  {
    ZqStream in(new MemoryConnection(d));
    in.decode();
    in.skiprecord();
    in.setRouteFlag(startd_link::route(startd_link::STARTER, startd_link::STARTD, 63));
    Element* e = nullptr;
    if (Element::route_decode(in, e) && dynamic_cast<Step*>(e)) {
      Step* st = static_cast<Step*>(e);
      st->get_ref("onStarterStatus");
      daemon().starterStatus(step, st, askingPid(t));
      st->rel_ref("onStarterStatus");
    } else {
      Element::free_elem(e);
      dprintfx(D_ALWAYS, "Zorq_startd: the status report of step %s does not decode; it is dropped.\n",
               step.data());
    }
  }
  delete[] d.dptr;
  return answer(s, 1);
}

int onUserTasksTerminated(InboundTransAction& t) {  // 117
  string step;
  if (!readStepId(t, step, "UserTasksTerminated") || !t.stream().skiprecord()) return 0;
  daemon().userTasksTerminated(step, askingPid(t));
  return answer(t.stream(), 1);
}

int onSwitchTableFailure(InboundTransAction& t) {  // 92
  ZqStream& s = t.stream();
  s.decode();
  string adapter;
  Vector<int> windows(0, 5);
  if (!s.route(adapter) || !s.route(windows) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "Zorq_startd: a switch table failure from %s cannot be read.\n", who(t));
    return 0;
  }
  std::vector<int> ids;
  for (int i = 0; i < windows.size(); ++i) ids.push_back(windows[i]);
  const int ok = answer(s, 1);
  daemon().switchTableFailure(adapter, ids);
  return ok;
}

// 93: a checkpoint event from a starter (for its own step) or from the local master (route
// kind 9, for a step under the checkpoint product). A request (event 0) is answered.
int onCkptUpdate(InboundTransAction& t) {
  ZqStream& s = t.stream();
  s.decode();
  auto* data = new CkptUpdateData;
  data->get_ref("onCkptUpdate");
  Element* e = data;
  const bool read = Element::route_decode(s, e) && e == data && s.skiprecord();
  if (!read) {
    dprintfx(D_ALWAYS, "Zorq_startd: a checkpoint update from %s cannot be read.\n", who(t));
    data->rel_ref("onCkptUpdate");
    return 0;
  }
  const bool fromMaster = (t.routeFlag() >> 28) == startd_link::MASTER;
  const pid_t starter = fromMaster ? -1 : askingPid(t);
  const int rc = daemon().checkpointUpdate(data, starter > 0 ? starter : -1, fromMaster);
  int ok = 1;
  if (data->event == CkptUpdateData::REQUEST) ok = answer(s, rc > 0 ? rc : 0);
  data->rel_ref("onCkptUpdate");
  return ok;
}

// ---- the spawn hand-over --------------------------------------------------------------------------

// 167 from a task spawner, 76 and 130 from a parallel task manager: [step id]. The answer is
// one int record (-8 no such step here, -9 the step has ended, -3 refused, -2 the hand-over
// failed), or nothing: the connection goes to the step's starter, which answers from then on.
template <int Number>
int onSpawnTask(InboundTransAction& t) {
  string step;
  if (!readStepId(t, step, "SpawnTask") || !t.stream().skiprecord()) return 0;
  pid_t starter = -1;
  string why;
  const ProvenIdentity& id = t.identity();
  int code = daemon().spawnTarget(step, id.uid, id.machine, starter, why);
  if (code == -3)
    dprintfx(D_ALWAYS, "Zorq_startd: a task of step %s for user %s on %s is refused: %s.\n",
             step.data(), id.user.data(), who(t), why.data());
  if (code == 0) {
    if (handOverToStarter(daemon().commDirectory(), starter, Number, t.stream().get_fd(), why) == 0) {
      dprintfx(D_STARTD, "Zorq_startd: a task of step %s for %s was handed to its starter %d.\n",
               step.data(), id.user.data(), static_cast<int>(starter));
      // This daemon's copy goes with the transaction; the starter holds its own.
      return 1;
    }
    dprintfx(D_ALWAYS, "Zorq_startd: a task of step %s cannot be handed to its starter %d: %s.\n",
             step.data(), static_cast<int>(starter), why.data());
    code = SPAWN_COMMUNICATION_ERROR;
  }
  return answer(t.stream(), code);
}

// ---- the statistics query of the tools ------------------------------------------------------------

// 31: the workload statistics of one step (the first step id asked for). The answer is the
// step's KdxStat record, then an integer: 0 (the figures are the step's), 2 (the step does not
// run here; the record is empty) or 3 (this machine does not enforce consumable resources).
// A request without a step id gets the integer 0 alone: nothing matched.
int onQueryKdxStat(InboundTransAction& t) {
  ZqStream& s = t.stream();
  s.decode();
  auto* parms = new QueryParms;
  parms->get_ref("onQueryKdxStat");
  Element* e = parms;
  const bool read = Element::route_decode(s, e) && e == parms && s.skiprecord();
  string step;
  if (read && (parms->flags & QueryParms::QUERY_STEPID) && parms->steps.size() > 0)
    step = parms->steps[0];
  parms->rel_ref("onQueryKdxStat");
  if (!read) {
    dprintfx(D_ALWAYS, "Zorq_startd: a statistics query from %s cannot be read.\n", who(t));
    return 0;
  }
  s.encode();
  int code = 0;
  if (step.length() > 0) {
    WorkloadFigures f;
    code = daemon().workloadStats(step, f);
    auto* rec = new KdxStat;
    rec->get_ref("onQueryKdxStat");
    if (code == 0) {
      rec->cpuTotal = f.cpuTotal;
      rec->cpuSnapshot = f.cpuSnapshot;
      rec->realMemSnapshot = f.realMemSnapshot;
      rec->realMemHighWater = f.realMemHighWater;
      rec->virtMemSnapshot = f.virtMemSnapshot;
      rec->virtMemHighWater = f.virtMemHighWater;
      rec->largePageSnapshot = f.largePageSnapshot;
    }
    Element* out = rec;
    const int sent = Element::route_element(s, out);
    rec->rel_ref("onQueryKdxStat");
    if (!sent) return 0;
    dprintfx(D_STARTD, "Zorq_startd: statistics of step %s for %s: code %d.\n", step.data(), who(t),
             code);
  }
  Element* end = Element::allocate_int(code);
  const int ok = Element::route_element(s, end) && s.endofrecord(1);
  Element::free_elem(end);
  return ok;
}

// ---- the keyboard daemon ---------------------------------------------------------------------------

int onKeyboardEvent(InboundTransAction&) {  // 28
  daemon().keyboardActivity();
  return 1;
}

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  StartdSender sender;
};

#define H(F) CommandDriver<Handler<&F>>::run

const Row kTable[] = {
    {28, "XEventCommand", H(onKeyboardEvent), StartdSender::KBDD},
    {31, "QueryKdxStat", H(onQueryKdxStat), StartdSender::ANY_PROVEN},
    {35, "ExtendWallClockLimits", H(onExtendWallClock), StartdSender::DAEMON_OR_OTHER_CLUSTER},
    {36, "ProtocolReset", H(onProtocolReset), StartdSender::LOCAL_MASTER},
    {45, "Drain", H(onMachineState<Startd::DRAIN>), StartdSender::LOCAL_MASTER},
    {46, "Resume", H(onMachineState<Startd::IDLE_STATE>), StartdSender::LOCAL_MASTER},
    {47, "Flush", H(onMachineState<Startd::FLUSH>), StartdSender::LOCAL_MASTER},
    {48, "Suspend", H(onMachineState<Startd::SUSPEND>), StartdSender::LOCAL_MASTER},
    {50, "VerifyJobs", H(onVerifyJobs), StartdSender::CENTRAL_MANAGER},
    {56, "Vacate", H(onVacate), StartdSender::DAEMON_OR_OTHER_CLUSTER},
    {61, "AcctEvent", H(onAcctEvent), StartdSender::LOCAL_MASTER},
    {63, "StarterStatus", H(onStarterStatus), StartdSender::STARTER},
    {64, "InitiateExec", H(onInitiateExec), StartdSender::DAEMON_OR_OTHER_CLUSTER},
    {67, "CMnotify", H(onCMnotify), StartdSender::LOCAL_MASTER},
    {75, "Ping", H(onPing), StartdSender::ANY_PROVEN},
    {76, "PassOpenSocket", H(onSpawnTask<76>), StartdSender::ANY_PROVEN},
    {85, "DrainClass", H(onClassOrder<85>), StartdSender::LOCAL_MASTER},
    {86, "ResumeClass", H(onClassOrder<86>), StartdSender::LOCAL_MASTER},
    {88, "SendJobStep", H(onSendJobStep), StartdSender::STARTER},
    {89, "CompleteJob", H(onCompleteJob), StartdSender::DAEMON_OR_OTHER_CLUSTER},
    {90, "StepLimit", H(onStepLimit), StartdSender::CENTRAL_MANAGER},
    {92, "SwitchTableFailure", H(onSwitchTableFailure), StartdSender::STARTER},
    {93, "CkptUpdate", H(onCkptUpdate), StartdSender::STARTER},
    {94, "CkptOrder", H(onCkptOrder), StartdSender::DAEMON},
    {95, "StartdPreempt", H(onPreemptOrder<95>), StartdSender::DAEMON},
    {96, "StartdResume", H(onPreemptOrder<96>), StartdSender::DAEMON},
    {103, "HierarchicalMessage", H(onHierarchicalMessage), StartdSender::DAEMON_OR_OTHER_CLUSTER},
    {111, "ControlLogging", H(onLogSwitch<111>), StartdSender::LOCAL_MASTER},
    {112, "ControlSavelog", H(onLogSwitch<112>), StartdSender::LOCAL_MASTER},
    {117, "UserTasksTerminated", H(onUserTasksTerminated), StartdSender::STARTER},
    {129, "AvailableStarter", H(onAvailableStarter), StartdSender::STARTER},
    {130, "SpawnParallelTaskManager", H(onSpawnTask<130>), StartdSender::ANY_PROVEN},
    {156, "MoveSpoolJobs", H(onMoveSpoolJobs), StartdSender::DAEMON},
    {167, "SpawnMpichTask", H(onSpawnTask<167>), StartdSender::ANY_PROVEN},
    {170, "Dumplogs", H(onDumplogs), StartdSender::LOCAL_MASTER},
};
#undef H

}  // namespace

void startd_command_table(Startd* d) {
  HierarchicalData::setAllocator(JobStartOrder::SUB_TYPE, &allocateStartdData);
  HierarchicalData::setAllocator(HierJobCmd::SUB_TYPE, &allocateStartdData);
  HierarchicalData::setAllocator(HierMasterPort::SUB_TYPE, &allocateStartdData);
  for (const Row& r : kTable) d->registerStartdCommand(r.number, r.name, r.handler, r.sender);
}
