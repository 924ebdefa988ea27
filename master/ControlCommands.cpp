/*
 * Carries the master's control traffic: requests that come in over a transaction stream, and the
 * orders and notices the master sends out. An inbound command decodes its data or builds its
 * answer, then acts through Master::theMaster where the master itself must do something. An
 * outbound one encodes its fields in the order its reader expects and closes them with
 * endofrecord. They all report through status, where 0 means failure, and the reInit methods
 * decide whether an outbound order gets another attempt. A request record is shared by reference
 * count, so each path that takes a reference has to give it back.
 */
#include "master/ControlCommands.h"

#include "lib/model/ZqCluster.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/util/SimpleVector.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// The administrators are the proven user's business: the name a request carries is the
// sender's claim.
bool isAdministrator(const string& user) {
  // Without a user name or a loaded cluster configuration nobody is an administrator. The caller
  // holds the configuration lock for reading, because this_cluster and its list are read here.
  if (user.length() == 0 || ZqConfig::this_cluster == nullptr) return false;
  SimpleVector<string> admins;
  const int n = ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  for (int i = 0; i < n; ++i)
    if (strcmpx(admins[i].data(), user.data()) == 0) return true;
  return false;
}

// A reread waits for daemons to end and takes the configuration for writing: it runs on a
// thread of its own, never on the transaction's.
void reconfigMain(void* p) { static_cast<Master*>(p)->reconfigCmd(); }

}  // namespace

// Decodes the request, checks the sender's proven identity against the administrator list,
// replies, and only then maps the code to a call on the Master. A request that cannot be decoded
// gets no reply at all.
void ControlCommand::do_command() {
  auto* request = new CtlParms;
  request->get_ref("ControlCommand");
  dprintfx(D_ENTRY, "@@@ Control\n");
  stream().decode();
  Element* e = request;
  // Decoding goes through the pointer e, so a stream that yields another element than the record
  // allocated here is refused as well as one that fails.
  if (!(Element::route_decode(stream(), e) && e == request)) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    request->rel_ref("ControlCommand");
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Received Control command \n");
  const ProvenIdentity& id = identity();
  config_read(ZqConfig::configLock(), "virtual void ControlCommand::do_command()");
  const bool allowed = id.proven() && isAdministrator(id.user);
  config_release(ZqConfig::configLock(), "virtual void ControlCommand::do_command()");
  if (!allowed)
    dprintfx(D_ALWAYS, "Only the Zorqen administrator is permitted to issue control commands.\n");
  int reply = allowed ? 0 : -1;
  stream().encode();
  // status tells whether the reply went out, not whether the request was allowed: a refusal that
  // is delivered ends with 1. The verb below does not depend on it either, so an administrator's
  // command runs even if the reply could not be sent.
  status = stream().route(reply) && stream().endofrecord(1) ? 1 : 0;
  Master* m = Master::theMaster;
  if (!allowed || m == nullptr) {
    request->rel_ref("ControlCommand");
    return;
  }
  const char* verb = CtlParms::verbName(request->code);
  // peer() can be null, in which case the host of the proven identity names the sender in the log.
  const char* from = peer() ? peer()->name().data() : id.host.data();
  if (strcmpx(verb, "UNKNOWN") == 0)
    dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
             id.user.data(), static_cast<int>(id.uid), from);
  else
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", verb,
             id.user.data(), static_cast<int>(id.uid), from);
  // The number given to the drain and resume calls selects the daemons: 1 the job queue daemon, 2
  // the execute-node daemon, 3 both. An unknown code has been answered with 0 and logged by now,
  // and falls through to default without any effect.
  switch (request->code) {
    case CtlParms::CTL_STOP:
      m->shutdownCmd();
      break;
    case CtlParms::CTL_RECYCLE:
      m->restart_master();
      break;
    case CtlParms::CTL_RECONFIG:
      if (Thread::start(Thread::default_attrs, &reconfigMain, m, 1, "reconfig") < 0)
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread.\n");
      break;
    case CtlParms::CTL_DRAIN:
      m->sendDrainCommand(3);
      break;
    case CtlParms::CTL_DRAIN_STARTD:
      m->sendDrainCommand(2);
      break;
    case CtlParms::CTL_DRAIN_SCHEDD:
      m->sendDrainCommand(1);
      break;
    case CtlParms::CTL_DRAIN_CLASS:
      m->sendDrainClassCommand(2, request);
      break;
    case CtlParms::CTL_FLUSH:
      m->sendFlushCommand();
      break;
    case CtlParms::CTL_SUSPEND:
      m->sendSuspendCommand();
      break;
    case CtlParms::CTL_RESUME:
      m->sendResumeCommand(3);
      break;
    case CtlParms::CTL_RESUME_STARTD:
      m->sendResumeCommand(2);
      break;
    case CtlParms::CTL_RESUME_SCHEDD:
      m->sendResumeCommand(1);
      break;
    case CtlParms::CTL_RESUME_CLASS:
      m->sendResumeClassCommand(2, request);
      break;
    case CtlParms::CTL_CAPTURE:
      m->sendAcctEventCommand(request);
      break;
    case CtlParms::CTL_DUMPLOGS:
      m->sendDumplogsCommand();
      break;
    default:
      break;
  }
  // Ends this method's own hold on the record. An order built from it, such as a class drain,
  // keeps the record through the reference that MasterOrder takes.
  request->rel_ref("ControlCommand");
}

void DisableSavelogCommandIn::do_command() {
  static const char* const fn = "virtual void DisableSavelogCommandIn::do_command()";
  dprintfx(D_ENTRY, "@@@ DisableSavelog\n");
  status = 1;
  Master* m = Master::theMaster;
  // Once disarmed, further notices end here with status 1, so a daemon that keeps failing to save
  // logs does not cause a mail each time.
  if (m == nullptr || !m->savelogMailArmed()) return;
  string subject, text;
  dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
  dprintfToBuf(text, 0x82, 20, 56,
               "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. "
               "Saving log files is disabled.\n",
               m->myName());
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", fn);
  m->mail_to_admin(subject.data(), text.data(), 0);
  m->disarmSavelogMail();
}

MasterOrder::MasterOrder(int number, CtlParms* request)
    : OutboundTransAction(number, SOCKET_STREAM), request_(request) {
  if (request_) request_->get_ref("MasterOrder");
}

MasterOrder::~MasterOrder() {
  if (request_) request_->rel_ref("MasterOrder");
}

void MasterOrder::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  // With a request, the record goes out before the end of record; without one, the transaction
  // number alone is the order and the record is empty. A failed routing returns before
  // endofrecord.
  if (request_) {
    Element* e = request_;
    status = Element::route_element(*s, e);
    if (!status) return;
  }
  status = s->endofrecord(1) ? 1 : 0;
}

// 0 gives the order up and 1 lets it be tried again; only dump logs (170) is given up.
int MasterOrder::reInit(int) { return number() == 170 ? 0 : 1; }

BinaryControlCommand::BinaryControlCommand(int number, int value, int retries)
    : OutboundTransAction(number, SOCKET_STREAM), value_(value), retries_(retries) {}

void BinaryControlCommand::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Turning %d %s.\n", number(), value_ == 1 ? "on" : "off");
  s->encode();
  // Only 1 means on: a value_ of 2, for example, is sent as 0.
  Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
  if (!Element::route_element(*s, e))
    dprintfx(D_ALWAYS, "Error sending control value for %d command\n", number());
  Element::free_elem(e);
  status = s->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord for %d command\n", number());
    return;
  }
  s->decode();
  // The answer's value is not used, but it must arrive: if it or the rest of its record cannot be
  // read, status becomes 0 although the switch was sent.
  int answer = -1;
  status = s->route(answer) ? 1 : 0;
  if (status) status = s->skiprecord() ? 1 : 0;
}

// Counts down as it answers: with retries_ at 3 it returns 1 three times and then 0, which makes
// four attempts with the first one.
int BinaryControlCommand::reInit(int) { return retries_-- > 0 ? 1 : 0; }

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  // The two flags travel as bare integers with nothing to tell them apart, so their order is the
  // protocol: execute-node daemon first, job queue daemon second.
  status = s->route(startd_) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
    return;
  }
  status = s->route(schedd_) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
    return;
  }
  status = s->endofrecord(1) ? 1 : 0;
}

void RequestSchedTypeInboundTransaction::do_command() {
  static const char* const fn = "virtual void RequestSchedTypeInboundTransaction::do_command()";
  dprintfx(D_ENTRY, "@@@ RequestSchedType\n");
  ZqCluster cluster;
  cluster.init(ZqConfig::this_cluster);
  int type = cluster.scheduler_type;
  // Preemption also decides which number an old requester sees: at version 89 backfill goes out as
  // 101, unless preemption is full, when it keeps its own number. A requester at version 90 gets
  // the configured type unchanged.
  const int preemption = cluster.preemption_support;
  // Requesters before protocol 90 know backfill by its old number.
  if (remoteVersion() < 90 && type == ZqCluster::SCHED_BACKFILL && preemption != ZqCluster::PREEMPT_FULL) type = 101;
  ZqStream& s = stream();
  s.encode();
  const struct {
    int spec;
    int value;
    const char* name;
  } items[] = {{17038, type, "ClusterSchedulerType"}, {17080, preemption, "ClusterPreemptionSupport"}};
  status = 1;
  // Each item is sent as its specification number followed by the value, and 4001 in place of a
  // specification number closes the list.
  for (const auto& item : items) {
    int spec = item.spec;
    Element* e = Element::allocate_int(item.value);
    const bool ok = s.route(spec) && Element::route_element(s, e);
    // Freed before ok is tested, so that the failing path does not leak the element.
    Element::free_elem(e);
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", fn, item.name);
      status = 0;
      return;
    }
  }
  int end = 4001;
  if (!(s.route(end) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s: Unable to send data.\n", fn);
    status = 0;
  }
}

void MasterProtocolResetCommand::do_command() {
  dprintfx(D_ENTRY, "@@@ ProtocolReset\n");
  ZqStream& s = stream();
  s.decode();
  string host;
  int version = 0;
  status = s.route(host) && s.route(version) ? 1 : 0;
  // An empty host name is treated like a failed read, since there would be no machine to apply the
  // version to.
  if (!status || host.length() == 0) {
    dprintfx(D_ALWAYS, "Cannot receive the protocol reset from %s.\n",
             peer() ? peer()->name().data() : "an unknown machine");
    status = 0;
    return;
  }
  // A machine without a record here is no error: the reset is still handed to the Master to be
  // passed on.
  if (Machine* m = Machine::find_machine(host.data())) m->setLastKnownVersion(version);
  if (Master::theMaster) Master::theMaster->reset_protocol(host, version);
}

void OutProtocolResetCommand::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  // Host first, then version, the order in which MasterProtocolResetCommand reads them.
  status = s->route(host_) && s->route(version_) && s->endofrecord(1) ? 1 : 0;
}
