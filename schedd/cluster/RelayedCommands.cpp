#include "schedd/cluster/RelayedCommands.h"

#include <atomic>

#include "lib/model/CkptParms.h"
#include "lib/model/CmdParms.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/object/RoutedArray.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/util/SimpleVector.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/RelayedQueries.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/RemoteUserMap.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ProcId.h"

using remotesubmit::catalogued;

namespace {

const char* const kOp = "ScheddRemoteCmdInbound";

void answerNow(const RemoteCmdParms& env, int rc, const string& text) {
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "virtual void ScheddRemoteCmdInboundTransaction::do_command()", text.data());
  relay::sendCmdReturnData(env, 0, 1, 135, rc, text);
}

string sentToCM(const RemoteCmdParms& env) {
  return catalogued(54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                    env.targetCluster.data());
}

// This cluster's negotiator gets tx; 0 (tx let go) when there is none. Each relayed command
// takes the next of lanes of their own: one retrying against a negotiator that is down holds
// up neither this cluster's reports nor the other relays, and each starts with the queue's
// shortest delays.
int toCentralManager(OutboundTransAction* tx) {
  enum { FIRST_LANE = 16, LANES = 8 };
  static std::atomic<unsigned> next{0};
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  Machine* cm = d ? d->centralManager() : nullptr;
  if (cm == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: no central manager is known for transaction %d.\n", kOp, tx->number());
    delete tx;
    return 0;
  }
  const int port = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535)
                       : 9614;
  const int lane = FIRST_LANE + static_cast<int>(next++ % LANES);
  return cm->queueFor(SOCKET_STREAM, port, nullptr, lane)->enQueue(tx, cm);
}

// 1 when host is a machine of this cluster.
int machineOfThisCluster(const string& host) {
  SimpleVector<string> machines(0, 5);
  ZqConfig::machine_list(machines);
  string want(host);
  adjustHostName(want);
  for (int i = 0; i < machines.size(); ++i) {
    string m(machines[i]);
    adjustHostName(m);
    if (m == want) return 1;
  }
  return 0;
}

// The ids of a relayed cancel or hold with their hosts in this cluster's form: the issuing
// cluster sends them as its user typed them, and only this cluster knows its short names.
// An entry that is no id stays as it came (it selects nothing).
void adjustIdHosts(Vector<string>& ids) {
  for (int i = 0; i < ids.size(); ++i) {
    const PROC_ID* id = ConvertToProcId(ids[i].data());
    if (id == nullptr) continue;
    string text = string(id->host) + "." + string(id->job_number);
    if (id->step_number >= 0) text += "." + string(id->step_number);
    ids[i] = text;
  }
}

// 2539-849, logged for op.
string notSentToCM(const RemoteCmdParms& env, const char* op) {
  const string text = catalogued(56, 24,
                                 "%s2539-849 The Schedd failed to send the remote command to the central manager "
                                 "in cluster %s.\n",
                                 "RemoteCmd: ", env.targetCluster.data());
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", op, text.data());
  return text;
}

// Sends parms, reads the integer acknowledgement; false (logged with the texts) when either
// failed.
bool sendAndAck(ZqStream& s, CmdParms* parms, int& ack, const char* cannotSend, const char* noEnd,
                const char* noAck) {
  s.encode();
  Element* e = parms;
  if (!Element::route_element(s, e)) {
    dprintfx(D_ALWAYS, "%s", cannotSend);
    return false;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s", noEnd);
    return false;
  }
  s.decode();
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "%s", noAck);
    return false;
  }
  return true;
}

void checkpoint(CkptParms& parms, RemoteCmdParms& env) {
  dprintfx(D_MUSTER,
           "(VERIDO) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
           "checkpoint request.\n");
  string host = env.targetHost;
  adjustHostName(host);
  // Only a job queue daemon of this cluster: the request names the host.
  Machine* m = host.length() && machineOfThisCluster(host) ? Machine::get_machine(host.data()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
    dprintfx(D_ALWAYS,
             "(VERIDO)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to "
             "the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             env.origHost.data(), env.socketPort, env.origCluster.data());
    answerNow(env, -9,
              catalogued(56, 21, "%s2539-846 A host name is missing from the remote checkpoint request in "
                                 "cluster %s.\n",
                         "RemoteCmd: ", env.targetCluster.data()));
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
  // Nobody of this cluster waits for the outcome: the answer is that the order was sent.
  parms.wait = 0;
  parms.waitPort = -1;
  parms.requesterHost = "";
  parms.cmdNumber = 94;
  enCryptData(&parms, parms.integrity);
  const int port = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
                                          : 9605;
  auto* tx = new CkptCmdOutboundTransaction(&parms, m->name());
  m->queueFor(SOCKET_STREAM, port, nullptr)->enQueue(tx, m);
}

}  // namespace

namespace relayedcommands {

void carryOut(CmdParms& parms) {
  RemoteCmdParms& env = *parms.remote();
  env.inboundSchedd = relay::thisHost();
  // A user's request, whatever its record claims: the types that skip the user's checks are
  // for this cluster's daemons' own requests.
  parms.cmdType = CmdParms::CMD_USER;
  if (auto* hold = dynamic_cast<ZqHoldParms*>(&parms)) hold->origin = CmdParms::CMD_USER;
  const string path = remoteusermap::mapperPath();
  const remoteusermap::Mapper mapper = remoteusermap::configuredMapper();
  string text;
  if (remoteusermap::mapUser(parms, env, path, mapper, text) != 0) {
    relay::sendCmdReturnData(env, 0, 1, 135, -9, text);
    return;
  }
  auto adjustHosts = [&] {
    if (Vector<string>* hosts = parms.hostList())
      for (int i = 0; i < hosts->size(); ++i) adjustHostName((*hosts)[i]);
  };
  auto adjustIds = [&] {
    auto& select = static_cast<StepSelectParms&>(parms);
    adjustIdHosts(select.steps);
    adjustIdHosts(select.jobs);
  };
  auto mapList = [&] {
    if (remoteusermap::mapUserList(parms, env, path, mapper, text) == 0) return true;
    relay::sendCmdReturnData(env, 0, 1, 135, -9, text);
    return false;
  };
  auto toCM = [&](int number, const char* what) {
    dprintfx(D_MUSTER,
             "(VERIDO) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for %s "
             "request.\n",
             what);
    parms.cmdNumber = number;
    enCryptData(&parms, parms.integrity);
    // A transaction not queued is let go at once: its destructor answers.
    toCentralManager(new UserCmdOutboundTransaction(number, &parms));
  };
  switch (parms.sub_type()) {
    case KIND_ZqCancelParms:
      adjustHosts();
      adjustIds();
      if (mapList()) toCM(39, "cancel");
      return;
    case KIND_ZqHoldParms:
      adjustHosts();
      adjustIds();
      if (mapList()) toCM(40, "hold");
      return;
    case KIND_ZqPrioParms:
      // The steps and jobs are named as the user gave them: no host or list to adjust.
      toCM(38, "prio");
      return;
    case KIND_ZqModifyParms: {
      dprintfx(D_MUSTER,
               "(VERIDO) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for "
               "modify request.\n");
      toCentralManager(new ModifyCmdOutboundTransaction(&parms));
      return;
    }
    case KIND_CkptParms:
      checkpoint(static_cast<CkptParms&>(parms), env);
      return;
    case KIND_QueryParms: {
      auto& query = static_cast<QueryParms&>(parms);
      // The envelope's issued command is the one the relay goes by; the record says the same.
      query.issuedCommand = env.issuedCommand;
      adjustHosts();
      if (env.issuedCommand == 31 && !mapList()) return;
      relayedqueries::carryOut(query, env);
      return;
    }
    default:
      break;
  }
  dprintfx(D_ALWAYS, "(VERIDO)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n",
           static_cast<int>(parms.sub_type()));
  // The waiting process hears that nothing was done, instead of waiting for nothing.
  answerNow(env, -9,
            catalogued(56, 26, "%s2539-851 An error occurred processing the remote command in this cluster.\n",
                       "RemoteCmd: "));
}

}  // namespace relayedcommands

// ---- the relays ----------------------------------------------------------------------------

RelayedCommandOutboundTransaction::RelayedCommandOutboundTransaction(int number, CmdParms* parms)
    : OutboundTransAction(number, SOCKET_STREAM), parms_(parms) {
  parms_->get_ref("RelayedCommandOutboundTransaction");
}

RelayedCommandOutboundTransaction::~RelayedCommandOutboundTransaction() {
  parms_->rel_ref("RelayedCommandOutboundTransaction");
}

void RelayedCommandOutboundTransaction::answer(int rc, const string& text) {
  if (!claim()) return;
  relay::sendCmdReturnData(*parms_->remote(), 0, 1, 135, rc, text);
}

int RelayedCommandOutboundTransaction::enqueued(MachineQueue* queue) {
  owedanswers::owe(this, this);
  return OutboundTransAction::enqueued(queue);
}

void RelayedCommandOutboundTransaction::dequeued() {
  owedanswers::paid(this);
  OutboundTransAction::dequeued();
}

void RelayedCommandOutboundTransaction::answerAtEnd() {
  if (!answered_) giveUp();
}

int RelayedCommandOutboundTransaction::reInit(int) {
  if (answered_) return 0;
  if (++tries_ <= ATTEMPT_LIMIT) return 1;
  giveUp();
  return 0;
}

void RelayedCommandOutboundTransaction::cancel() {
  if (!answered_) giveUp();
}

UserCmdOutboundTransaction::~UserCmdOutboundTransaction() {
  if (!answered()) giveUp();
}

ModifyCmdOutboundTransaction::~ModifyCmdOutboundTransaction() {
  if (!answered()) giveUp();
}

CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction() {
  if (!answered()) giveUp();
}

void UserCmdOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  int ack = 0;
  if (!sendAndAck(s, parms_, ack, "(VERIDO)UserCmdOutbound: Cannot send parameters to CM.\n",
                  "(VERIDO)UserCmdOutbound: Error sending endofrecord.\n",
                  "(VERIDO)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n")) {
    status = 0;
    return;
  }
  s.skiprecord();
  status = 1;
  // The negotiator's own outcome of the command is not relayed: it took the command.
  answer(1, sentToCM(*parms_->remote()));
}

void UserCmdOutboundTransaction::giveUp() {
  dprintfx(D_ALWAYS, "(VERIDO)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
           tries_.load());
  answer(-9, notSentToCM(*parms_->remote(), "UserCmdOutbound"));
}

void ModifyCmdOutboundTransaction::do_command() {
  dprintfx(D_MUSTER, "(VERIDO)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
  ZqStream& s = *transactionStream();
  int ack = 0;
  status = 0;
  if (!sendAndAck(s, parms_, ack, "(VERIDO)ModifyCmdOutbound: Cannot send parameters to CM.\n",
                  "(VERIDO)ModifyCmdOutbound: Error sending endofrecord.\n",
                  "(VERIDO)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n"))
    return;
  s.skiprecord();
  auto* r = new ModifyReturnData;
  r->get_ref("ModifyCmdOutbound");
  if (ack != 0) {
    // The refusal: the codes, the step entries and (from a negotiator that sends them) texts.
    Vector<int> codes(0, 5);
    Vector<string> entries(0, 5), texts(0, 5);
    if (!read_routed_array(s, codes) || !read_routed_array(s, entries)) {
      r->rel_ref("ModifyCmdOutbound");
      return;
    }
    read_routed_array(s, texts);
    s.skiprecord();
    dprintfx(D_MUSTER,
             "(VERIDO)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
             "transaction_rc = %d\n",
             -2);
    r->rc = -2;
    r->codes = codes;
    r->texts = entries;
    r->moreTexts = texts;
  } else {
    dprintfx(D_MUSTER, "(VERIDO)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
    r->rc = 0;
    r->messages = sentToCM(*parms_->remote());
  }
  status = 1;
  const RemoteCmdParms& env = *parms_->remote();
  r->desthostname = env.origHost;
  r->socketport = env.socketPort;
  r->type = 0;
  r->cmd = 135;
  r->flags = 1;
  if (claim()) relay::sendReturnData(r, env.origCluster, env.origSchedd);
  r->rel_ref("ModifyCmdOutbound");
}

void ModifyCmdOutboundTransaction::giveUp() {
  dprintfx(D_ALWAYS, "(VERIDO)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
           tries_.load());
  answer(-1, notSentToCM(*parms_->remote(), "ModifyCmdOutbound"));
}

void CkptCmdOutboundTransaction::do_command() {
  auto* p = static_cast<CkptParms*>(parms_);
  dprintfx(D_MUSTER, "(VERIDO)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
           p->stepId.data(), p->typeName());
  ZqStream& s = *transactionStream();
  int ack = 0;
  const string cannot = string("(VERIDO)CkptCmdOutbound: ") + p->stepId +
                        " Could not send ckpt parms for checkpoint order.\n";
  const string noAck = string("(VERIDO)CkptCmdOutbound: ") + p->stepId +
                       " Could not receive ack after sending checkpoint order.\n";
  if (!sendAndAck(s, parms_, ack, cannot.data(), cannot.data(), noAck.data())) {
    status = 0;
    return;
  }
  // A refusal's reason follows it (nothing to read from a daemon that sends none).
  string reason;
  if (ack != 1 && (!s.route(reason) || reason.length() > MAX_REASON)) reason = string();
  s.skiprecord();
  status = 1;
  dprintfx(D_MUSTER, "(VERIDO) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
  if (ack == 1) {
    answer(0, catalogued(54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
                         parms_->remote()->targetCluster.data()));
    return;
  }
  // The job queue daemon did not take the order (no such step, not the user's): its reason.
  if (reason.length() > 0) {
    answer(-1, reason);
    return;
  }
  answer(-1, string("CkptCmd: The job queue daemon on ") + node_ +
                 " did not take the checkpoint order for job step " + p->stepId + ".\n");
}

void CkptCmdOutboundTransaction::giveUp() {
  auto* p = static_cast<CkptParms*>(parms_);
  dprintfx(D_ALWAYS,
           "(VERIDO)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. "
           "Giving up.\n",
           p->stepId.data(), tries_.load());
  answer(-9, catalogued(6, 14,
                        "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order "
                        "cannot be sent to the %3$s on node %4$s.\n",
                        "CkptCmd", p->stepId.data(), "Schedd", node_.data()));
}
