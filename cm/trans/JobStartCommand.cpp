#include "cm/trans/JobStartCommand.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/UserCommand.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/ZqMCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/object/Registry.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"

namespace {
const char* machineName(Machine* m) { return m ? m->name().data() : "an unknown machine"; }

// The step's machines (each once, in a fixed order), read under the step's lock.
std::vector<cmMachine*> machinesOf(cmStep* s) {
  std::vector<cmMachine*> out;
  Step::MachineList::cursor_t link = nullptr;
  for (ZqMachine* m = s->getFirstMachine(link); m;) {
    if (auto* c = dynamic_cast<cmMachine*>(m)) out.push_back(c);
    Step::MachineList::AttributedAssociation* a = s->machines.associations.next(link);
    m = a ? a->object : nullptr;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
}  // namespace

JobStartCommand::JobStartCommand(int number, cmStep* step)
    : OutboundStepTransAction(number, SOCKET_STREAM, step),
      name_(transaction_name(number)),
      dispatched_(step->dispatchTime) {
  // The main cluster's start names the clusters the step runs on.
  if (number == 110)
    if (ScaleAcrossStepData* sa = step->findScaleAcross()) {
      run_clusters_ = new Vector<string>(0, 5);
      lock_read(step->scale_across_lock, "JobStartCommand::JobStartCommand", "_scale_across_lock");
      for (const string& c : sa->run_clusters) run_clusters_->insert(c);
      lock_release(step->scale_across_lock, "JobStartCommand::JobStartCommand", "_scale_across_lock");
    }
}

JobStartCommand::~JobStartCommand() { delete run_clusters_; }

int JobStartCommand::queueFor(cmStep* step) {
  const bool scaleAcross = (step->stepVars().flags & StepVars::SCALE_ACROSS) != 0;
  int number = 3;
  if (scaleAcross) number = cm::thecm && cm::thecm->cluster().isScaleAcrossMain() ? 110 : 109;
  cmMachine* schedd = step->schedd_machine;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, "Step %s has no job queue daemon machine; %s is not sent.\n",
             step->id().data(), transaction_name(number));
    return 0;
  }
  auto* order = new JobStartCommand(number, step);
  order->setQualifiers(3, 2);
  if (number == 109) toOwningDaemon(order, schedd);
  // A queue that refuses the order frees it.
  if (schedd->scheddQueue(step)->enQueue(order, schedd)) return 1;
  dprintfx(D_ALWAYS, "Cannot queue %s for step %s to schedd on %s.\n", transaction_name(number),
           step->id().data(), schedd->name().data());
  return 0;
}

void JobStartCommand::do_command() {
  static const char* const fn = "virtual void JobStartCommand::do_command()";
  cmStep* s = step();
  const char* machine = machineName(peerMachine());
  ZqStream* st = transactionStream();
  st->encode();

  // The step is encoded under its lock and sent after it: no order holds the step while its
  // bytes go over the socket. Its machines' records go with it, and those change under their
  // own locks (the cycle files steps under them, their execute-node daemons report): they are
  // read-locked for the encoding too. "Update Queues" is taken first, as the cycle holds it
  // while it locks steps and machines in either order.
  static const char* const queues_fn = "JobStartCommand::do_command";
  if (cm::thecm) cm::thecm->lockQueues(queues_fn);
  Step::writeLock(s, fn, __LINE__);
  const std::vector<cmMachine*> machines = machinesOf(s);
  for (cmMachine* m : machines) m->readLock(fn);
  s->dispatch_part.make().job_key_text = string(static_cast<long long>(s->job_key));
  s->drovaneAddTavekPmdAdapterInfo();
  string id = s->id();
  const int64_t dispatched = s->dispatchTime;
  // Encoded into memory under the step's lock and sent after it.
  std::vector<char> encoded;
  if (!st->encodeApart([s](ZqStream& out) { return s->route(out); },
                       START_ROUTE + static_cast<RouteFlag_t>(number()), encoded))
    status = 0;
  for (auto m = machines.rbegin(); m != machines.rend(); ++m) (*m)->unlock(fn);
  Step::unlock(s, fn, __LINE__);
  if (cm::thecm) cm::thecm->unlockQueues(queues_fn);

  if (status) status = st->route(id);
  if (status && number() == 109) {
    string cluster;
    ZqMCluster* mc = cm::thecm ? cm::thecm->cluster().getMCluster() : nullptr;
    if (mc) {
      cluster = mc->name;
      mc->rel_ref(fn);
    } else {
      dprintfx(D_ALWAYS,
               "%s: Unable to find local cluster information to send with transaction %s for "
               "step %s to schedd at %s.\n",
               fn, name_.data(), id.data(), machine);
    }
    // In the peer's width: an older peer reads 32 bits.
    int64_t when = dispatched;
    status = st->route(cluster) && st->routeTime(when);
  }
  if (status && number() == 110) {
    if (run_clusters_ == nullptr) run_clusters_ = new Vector<string>(0, 5);
    status = st->route(*run_clusters_);
  }
  if (status) status = st->putApart(encoded);

  if (status) status = st->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", name_.data(),
             machine, id.data());
    return;
  }
  char buf[NLS_TIME_BUF];
  dprintfx(D_FULLDEBUG, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n",
           name_.data(), number(), machine, id.data(),
           dispatched ? NLS_Time_r(buf, dispatched) : "UNKNOWN");

  st->decode();
  int ack = -1;
  status = st->route(ack) && st->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", name_.data(), machine);
    return;
  }
  dprintfx(D_FULLDEBUG, "Received ack=%d from %s for %s\n", ack, name_.data(), id.data());
  if (ack != 1) {
    // The order reached the daemon, which answered: it is not sent again, whatever the
    // answer. A second delivery of one order is refused as a start already taken, and giving
    // the step back on a refusal would dispatch it a second time. The step stays Pending
    // until the daemon's reports move it (its rejection, or its view after a reset).
    dprintfx(D_ALWAYS, "The schedd on %s refused %s for step %s (ack=%d).\n", machine,
             name_.data(), id.data(), ack);
    return;
  }
  if (number() != 3) return;
  Step::writeLock(s, fn, __LINE__);
  if (s->state == Step::PENDING) s->changeState(Step::STARTING, cmModel::now());
  Step::unlock(s, fn, __LINE__);
}

int JobStartCommand::reInit(int) {
  static const char* const fn = "virtual int JobStartCommand::reInit(int)";
  cmStep* s = step();
  cmMachine* schedd = s->schedd_machine;
  const char* machine = machineName(schedd);
  const char* id = s->id().data();
  // A distributed scale-across step is retried whatever its job queue daemon's mark.
  if (!(s->stepVars().flags & StepVars::DISTRIBUTING_COPY)) {
    int up = 0;
    if (schedd) {
      dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, machine);
      schedd->readLock(fn);
      dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, machine);
      up = schedd->hasFlag(cmMachine::SCHEDD_UP);
      schedd->unlock(fn);
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, machine);
    }
    if (!up) {
      dprintfx(D_ALWAYS,
               "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will "
               "not be retried.\n",
               name_.data(), id, machine);
      giveUp();
      return 0;
    }
  }
  // A step that left this dispatch meanwhile (its rejection came back, or it was dispatched
  // anew) must not get this order again: a job queue daemon that restarted would take it for
  // a step the negotiator no longer counts as started.
  Step::readLock(s, fn, __LINE__);
  const int state = s->state;
  const bool sameDispatch = s->dispatchTime == dispatched_;
  Step::unlock(s, fn, __LINE__);
  if (state != Step::PENDING) {
    giveUp();
    return 0;
  }
  if (!sameDispatch) {
    dprintfx(D_ALWAYS, "%s: Step %s was dispatched again; %s of the earlier dispatch is not retried.\n",
             fn, id, name_.data());
    return 0;
  }
  // Bounded even while the daemon is up: a daemon that cannot be reached must not hold the
  // step Pending for ever.
  if (++retry_count_ <= retry_limit_) {
    dprintfx(D_MUSTER,
             "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry "
             "count = %d.\n",
             fn, name_.data(), machine, id, retry_count_);
    return 1;
  }
  dprintfx(D_MUSTER,
           "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n",
           fn, name_.data(), machine, id, retry_count_);
  giveUp();
  return 0;
}

void JobStartCommand::giveUp() {
  static const char* const fn = "JobStartCommand::reInit";
  cm* daemon = cm::thecm;
  cmStep* s = step();
  if (daemon == nullptr) return;
  daemon->lockQueues(fn);
  Step::writeLock(s, fn, __LINE__);
  if (s->state == Step::PENDING) {
    daemon->dequeue_step(s);
    leave_admission(s);
    s->changeState(Step::IDLE, cmModel::now());
    daemon->stepQueues().add_to_user(s);
    if (daemon->scheduler) daemon->scheduler->manage_wallclockqueue(s);
    daemon->enqueue_step(s);
    s->dispatched(0);
    if (daemon->max_cycle_delay > 0) {
      dprintfx(D_NEGOTIATE, "%s: requests NEGOTIATOR CYCLE\n", fn);
      Event& e = daemon->dispatch_event;
      e.lock.p();
      if (!e.posted) e.do_post(1);
      e.lock.v();
    }
  } else {
    dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", s->id().data(),
             name_.data());
  }
  Step::unlock(s, fn, __LINE__);
  daemon->unlockQueues(fn);
}

int cmStep::drovaneAddTavekPmdAdapterInfo() {
  StepVars& v = stepVars();
  if (v.checkpoint == 2 || jobType != JOB_PARALLEL || !(v.flags & StepVars::DROVANE)) return 0;

  ZqMachine* home = nullptr;
  string host;
  if (job && job->interactive) {
    host = job->submitHost;
    home = dynamic_cast<ZqMachine*>(Machine::find_machine(host.data()));
    if (home == nullptr) {
      dprintfx(D_ALWAYS, "Cannot find machine %s.\n", host.data());
      return -1;
    }
  } else {
    UiLink<Node>* link = nullptr;
    Node* first = getFirstNode(link);
    if (first == nullptr) return -1;
    Node::MachineList::cursor_t cursor = nullptr;
    auto* association = first->machines.associations.next(cursor);
    if (association == nullptr || association->object == nullptr) return -1;
    home = association->object;
    host = home->name();
  }
  string address, netmask;
  if (getPrimaryAdapterInfo(home, address, netmask) != 0) return -1;
  StepNetwork& net = this->network.make();
  net.homeHost = host;
  net.masterAddress = address;
  net.virtualNetmask = netmask;
  // This cluster keeps no physnet setting of its own: without both texts it stays empty.
  string network;
  if (address.length() && netmask.length()) EvaluateAdapterPhysnet(address, netmask, network);
  net.physnet = network;

  UiLink<Node>* link = nullptr;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    Node::MachineList::cursor_t cursor = nullptr;
    for (auto* a = n->machines.associations.next(cursor); a;
         a = n->machines.associations.next(cursor)) {
      if (a->object == nullptr || a->attribute == nullptr) return -1;
      string machineAddress, machineNetmask;
      if (getPrimaryAdapterInfo(a->object, machineAddress, machineNetmask) != 0) return -1;
      a->attribute->address = machineAddress;
      a->attribute->netmask = machineNetmask;
    }
  }
  return 0;
}
