/*
 * Carries a command from a user of this cluster to a job queue daemon of another cluster, and
 * brings the answers back. A 135 request is rewritten from what its caller proved and sent on as
 * 142; the target daemon checks it, acknowledges it and hands it to relayedcommands. Answers
 * travel as ReturnData in 136 to the daemon where the command came in, which passes them to the
 * waiting command. That last step depends on the waiter table, filled when the 135 is taken: an
 * answer for a host and port not noted there is dropped. Queued transactions hold references on
 * the records they send.
 */
#include "schedd/cluster/CommandRelay.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "lib/model/CmdParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/ZqCommand.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddPeers.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/ForwardJob.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/cluster/OwedAnswers.h"
#include "schedd/cluster/RelayedCommands.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace relay {

namespace {

// Also serves as the port of another cluster's daemons when their stanza names none.
int localScheddPort() {
  return ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->netprocessStreamPort() : 9605;
}

// The job queue daemons of other clusters are reached on a queue of their own per machine
// and port (lane 1), so that relayed traffic never waits behind this cluster's own.
MachineQueue* clusterQueue(Machine* m, int port) { return m->queueFor(SOCKET_STREAM, port, nullptr, 1); }

// Who waits at one host and port, and until when an answer may still be delivered there.
struct WaiterEntry {
  uid_t user;
  std::chrono::steady_clock::time_point until;
};
// Guards waiters and waiterOrder together. Both hold the same keys, each key once in the order
// list, so an insertion or removal must change both.
std::mutex waiters_m;
std::map<std::string, WaiterEntry> waiters;
std::deque<std::string> waiterOrder;
// When 1024 pairs are noted, a new one pushes out the pair first noted. Renewing a pair keeps its
// place in the order.
constexpr size_t MAX_WAITERS = 1024;
// Measured on the steady clock, so setting the system time neither shortens nor extends it.
constexpr auto WAITER_LIFE = std::chrono::hours(1);

// Noting and looking up must build the key the same way, hence the shared helper. Host nodea with
// port 4711 gives "nodea:4711" if adjustHostName leaves the name as it is; it works on a copy, so
// the caller's string stays unchanged.
std::string waiterKey(const string& host, int port) {
  string h(host);
  adjustHostName(h);
  return std::string(h.data()) + ":" + std::to_string(port);
}

// The user who waits on host:port; false when nobody noted waits there.
bool waiterOf(const string& host, int port, uid_t& user) {
  std::lock_guard<std::mutex> g(waiters_m);
  auto it = waiters.find(waiterKey(host, port));
  if (it == waiters.end() || it->second.until < std::chrono::steady_clock::now()) return false;
  user = it->second.user;
  return true;
}

// Kind 1 goes straight to the waiter table of this daemon, so this is for the daemon where the
// command came in, not for the target's side.
void logAndAnswer(const RemoteCmdParms& env, const char* op, const string& text) {
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", op, text.data());
  sendCmdReturnData(env, 1, 1, -9, -2, text);
}

}  // namespace

string thisCluster() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
}

string thisHost() { return string(localOfficialHostname()); }

// Returns 0 on success and 1 with why on failure, the reverse of clustersender::inboundSchedds.
// Success may still leave machines empty when the stanza lists none, which the caller must test.
int inboundSchedds(const string& cluster, SimpleVector<string>& machines, int& port, string& why) {
  ZqMCluster* c = ZqMCluster::find(cluster.data());
  if (c == nullptr) {
    why = string("RemoteCmd: Cluster ") + cluster + " is not a cluster of the multicluster.\n";
    return 1;
  }
  for (int i = 0; i < c->inbound_schedds.size(); ++i) machines.insert(c->inbound_schedds[i]);
  port = c->inbound_schedd_port > 0 ? c->inbound_schedd_port : localScheddPort();
  c->rel_ref("relay::inboundSchedds");
  return 0;
}

void noteWaiter(const string& host, int port, uid_t user) {
  // A pair that could not be connected to is not noted, so answers for it are dropped in
  // deliverToWaiter.
  if (port <= 0 || port > 65535 || host.length() == 0) return;
  const std::string key = waiterKey(host, port);
  std::lock_guard<std::mutex> g(waiters_m);
  if (waiters.find(key) == waiters.end()) {
    if (waiterOrder.size() >= MAX_WAITERS) {
      waiters.erase(waiterOrder.front());
      waiterOrder.pop_front();
    }
    waiterOrder.push_back(key);
  }
  // Noting a pair again replaces its user and restarts the hour, so a port reused by another
  // user's command belongs to the later one.
  waiters[key] = WaiterEntry{user, std::chrono::steady_clock::now() + WAITER_LIFE};
}

// Builds the answer from the envelope: kind 1 is delivered from here, any other kind goes to the
// daemon and cluster the envelope names as origin.
void sendCmdReturnData(const RemoteCmdParms& env, int kind, int data, int command, int rc,
                       const string& text, const string& jobId) {
  auto* r = new ReturnData;
  // This reference covers the record until delivery has been arranged. A queued transaction takes
  // its own, so the release at the end does not take the record from it.
  r->get_ref("relay::sendCmdReturnData");
  r->rc = rc;
  r->desthostname = env.origHost;
  r->socketport = env.socketPort;
  r->type = kind;
  r->cmd = command;
  r->flags = data == 1 ? 1 : 0;
  r->messages = text;
  r->jobId = jobId;
  if (kind == 1)
    deliverToWaiter(r);
  else
    sendReturnData(r, env.origCluster, env.origSchedd);
  r->rel_ref("relay::sendCmdReturnData");
}

// Host and port come from the record, so they are used only if noteWaiter noted that pair and its
// hour has not run out. Returns 0 when the answer is dropped, otherwise what enQueue returns.
int deliverToWaiter(ReturnData* r) {
  uid_t user = 0;
  Machine* m = Machine::find_machine(r->desthostname.data());
  if (m == nullptr || !waiterOf(r->desthostname, r->socketport, user)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Could not obtain machine object for host %s.\n",
             "relay::deliverToWaiter", r->desthostname.data());
    return 0;
  }
  auto* tx = new RemoteReturnDataOutboundTransaction(r);
  MachineQueue* q = apinotify::waiterQueue(m->name(), r->socketport, user,
                                           RemoteReturnDataOutboundTransaction::RETRY_LIMIT);
  return q->enQueue(tx, m);
}

void sendReturnData(ReturnData* r, const string& cluster, const string& host) {
  ZqMCluster* c = ZqMCluster::find(cluster.data());
  // An unknown cluster leaves daemonOfIt false, so the answer is dropped below whatever port was
  // set here.
  int port = localScheddPort();
  bool daemonOfIt = false;
  if (c) {
    if (c->inbound_schedd_port > 0) port = c->inbound_schedd_port;
    daemonOfIt = c->isInboundSchedd(host.data()) || c->isOutboundSchedd(host.data());
    c->rel_ref("relay::sendReturnData");
  }
  // Only to a job queue daemon of a configured cluster: the envelope names the host.
  if (!daemonOfIt) {
    dprintfx(D_ALWAYS, "(VERIDO) The answer for %s:%d is dropped: %s is no job queue daemon of cluster %s.\n",
             r->desthostname.data(), r->socketport, host.data(), cluster.data());
    return;
  }
  Machine* m = Machine::get_machine(host.data());
  if (m == nullptr) return;
  auto* tx = new RemoteReturnDataOutboundTransaction(r);
  if (!isThisMyLocalCluster(cluster.data())) tx->setPeerCluster(cluster);
  clusterQueue(m, port)->enQueue(tx, m);
}

}  // namespace relay

// ---- 135 at this cluster's job queue daemon -----------------------------------------------------

void RemoteCmdInboundTransaction::do_command() {
  // Takes a command's request on the caller's own cluster. The caller gets two replies: an
  // acknowledgement on this connection that the parameters were read, and later a ReturnData on
  // its port.
  static const char* const op = "RemoteCmd";
  const ProvenIdentity& id = identity();
  ZqStream& s = stream();
  s.decode();
  Element* e = nullptr;
  CmdParms* parms = nullptr;
  if (Element::route_decode(s, e) && e != nullptr) parms = dynamic_cast<CmdParms*>(e);
  if (parms == nullptr || parms->remote() == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO)RemoteCmdInbound: Cannot receive command parameters.\n");
    // What was decoded may be another type of element, or parameters without an envelope. No
    // reference was taken on it yet, so it is freed rather than released.
    Element::free_elem(e);
    s.encode();
    int answer = -1;
    status = s.route(answer) && s.endofrecord(1);
    return;
  }
  parms->get_ref("RemoteCmdInboundTransaction");
  s.skiprecord();
  s.encode();
  // Sent before the target is even looked at: 0 says only that the parameters arrived. Whatever
  // fails from here on is reported through logAndAnswer.
  int taken = 0;
  if (!s.route(taken) || !s.endofrecord(1))
    dprintfx(D_ALWAYS, "(VERIDO)RemoteCmdInbound: Error sending ack to command process.\n");
  RemoteCmdParms& env = *parms->remote();
  // The request acts for the proven caller only: the record's own claim of a user, a host or
  // an origin would let anyone act, or be answered, as anyone. The integrity words are made
  // over what the caller proved.
  parms->userName = id.user;
  parms->uid = static_cast<int>(id.uid);
  env.origHost = id.machine ? id.machine->name() : id.host;
  env.origCluster = relay::thisCluster();
  env.origSchedd = relay::thisHost();
  // Must follow the setting of origHost, so that the proven host is noted, and precede the first
  // logAndAnswer, whose text would otherwise find no waiter.
  relay::noteWaiter(env.origHost, env.socketPort, id.uid);
  dprintfx(D_MUSTER, "(VERIDO) %s: user %s on %s asks cluster %s (answers to port %d).\n", op,
           parms->userName.data(), env.origHost.data(), env.targetCluster.data(), env.socketPort);
  SimpleVector<string> machines(0, 5);
  int port = -1;
  string why;
  // An empty target counts as this cluster and is refused too, because relaying is only for other
  // clusters.
  if (env.targetCluster.length() == 0 || isThisMyLocalCluster(env.targetCluster.data())) {
    why = string("RemoteCmd: Cluster ") + env.targetCluster + " is this cluster.\n";
    relay::logAndAnswer(env, op, why);
  } else if (relay::inboundSchedds(env.targetCluster, machines, port, why) != 0) {
    relay::logAndAnswer(env, op, why);
  } else if (machines.size() == 0) {
    string text;
    dprintfToBuf(text, 0x82, 1, 134,
                 "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                 op, env.targetCluster.data());
    relay::logAndAnswer(env, op, text);
  } else {
    // The receiving daemon accepts no number but 142. The integrity words come last, after the
    // final change to the record.
    parms->cmdNumber = 142;
    enCryptData(parms, parms->integrity);
    // Starts with the first machine of the list. A failure here means that nothing was queued;
    // failed connections are dealt with later in reInit.
    if (!RemoteCmdOutboundTransaction::queue(parms, machines, 0, port)) {
      string text;
      dprintfToBuf(text, 0x82, 56, 27,
                   "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in "
                   "cluster %s.\n",
                   "RemoteCmd: ", env.targetCluster.data());
      relay::logAndAnswer(env, op, text);
    }
  }
  parms->rel_ref("RemoteCmdInboundTransaction");
}

// ---- 142 to the target cluster ---------------------------------------------------------------

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms,
                                                           const SimpleVector<string>& machines,
                                                           int index, int port)
    : OutboundTransAction(142, SOCKET_STREAM), parms_(parms), machines_(0, 5), index_(index),
      port_(port) {
  // The parameters are shared by reference among the transactions that try one daemon after
  // another. The machine list is copied, because the caller's own is a local that is gone before
  // the sending ends.
  parms_->get_ref("RemoteCmdOutboundTransaction");
  for (int i = 0; i < machines.size(); ++i) machines_.insert(machines[i]);
  setPeerCluster(parms_->remote()->targetCluster);
}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() {
  parms_->rel_ref("RemoteCmdOutboundTransaction");
}

// An index past the end returns 0, which ends the chain: with machines a and b, index 0 tries a, 1
// tries b, and 2 queues nothing.
int RemoteCmdOutboundTransaction::queue(CmdParms* parms, const SimpleVector<string>& machines,
                                        int index, int port) {
  if (index >= machines.size()) return 0;
  Machine* m = Machine::get_machine(machines[index].data());
  if (m == nullptr) return 0;
  auto* tx = new RemoteCmdOutboundTransaction(parms, machines, index, port);
  return relay::clusterQueue(m, port)->enQueue(tx, m);
}

// Sends the parameters and waits for one integer. A failure before that integer is read leaves
// answered_ false, which lets reInit try again.
void RemoteCmdOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = parms_;
  if (!Element::route_element(s, e)) {
    dprintfx(D_ALWAYS, "(VERIDO)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
    status = 0;
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VERIDO)RemoteCmdOutbound: Error sending endofrecord.\n");
    status = 0;
    return;
  }
  s.decode();
  int ack = -1;
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "(VERIDO)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
    status = 0;
    return;
  }
  s.skiprecord();
  status = 1;
  // Set as soon as an acknowledgement is read, whatever its value: sending again could carry out
  // an accepted command twice.
  answered_ = true;
  if (ack == 0) return;
  // Any other answer is final: the target's refusal is not tried elsewhere.
  dprintfx(D_ALWAYS,
           "(VERIDO) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound "
           "Schedd.\n",
           ack);
  string text;
  // The target answers 2 when it is not an inbound daemon or does not accept the sender, and gets
  // a text of its own; other values, such as -1 for a damaged request, share the general one.
  if (ack == 2) {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    dprintfToBuf(text, 0x82, 1, 133,
                 "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this "
                 "cluster.\n",
                 "RemoteCmd", d ? d->myName() : "Zorq_schedd");
  } else {
    dprintfToBuf(text, 0x82, 56, 26,
                 "%s2539-851 An error occurred processing the remote command in this cluster.\n",
                 "RemoteCmd: ");
  }
  relay::logAndAnswer(*parms_->remote(), "RemoteCmdOutbound", text);
}

// Returns 1 to try the same daemon again and 0 to end this transaction. If ATTEMPTS_EACH were 3,
// the first two failures would return 1 and the third would move on to the next machine.
int RemoteCmdOutboundTransaction::reInit(int) {
  if (answered_) return 0;
  const char* host = machines_[index_].data();
  dprintfx(D_MUSTER, "(VERIDO)RemoteCmdOutbound: attempt %d to the remote inbound Schedd %s failed.\n",
           tries_ + 1, host);
  if (++tries_ < ATTEMPTS_EACH) return 1;
  dprintfx(D_ALWAYS,
           "(VERIDO)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d "
           "times. Giving up.\n",
           tries_);
  // The next inbound daemon gets a transaction of its own: this one leaves its queue.
  if (queue(parms_, machines_, index_ + 1, port_)) return 0;
  // Only the last transaction of the chain gets here, so the waiting command receives one failure
  // text and not one for each daemon tried.
  string text;
  dprintfToBuf(text, 0x82, 56, 27,
               "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in "
               "cluster %s.\n",
               "RemoteCmd: ", parms_->remote()->targetCluster.data());
  relay::logAndAnswer(*parms_->remote(), "RemoteCmdOutbound", text);
  return 0;
}

// ---- 142 at the target cluster -----------------------------------------------------------------

void ScheddRemoteCmdInboundTransaction::do_command() {
  // Checks a relayed request and settles on one answer: 0 accepted, 2 not for this daemon or not
  // from an accepted sender, -1 unreadable or not intact. The command is carried out after the
  // answer is written, so 0 means accepted, not done.
  static const char* const op = "ScheddRemoteCmdInbound";
  const ProvenIdentity& id = identity();
  ZqStream& s = stream();
  s.decode();
  Element* e = nullptr;
  CmdParms* parms = nullptr;
  if (Element::route_decode(s, e) && e != nullptr) parms = dynamic_cast<CmdParms*>(e);
  int answer = 0;
  string why;
  if (parms == nullptr || parms->remote() == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot receive command parameters.\n", op);
    Element::free_elem(e);
    // parms may point to the element just freed; clearing it makes the end of the method skip the
    // release and the command.
    parms = nullptr;
    answer = -1;
  } else {
    parms->get_ref(op);
    s.skiprecord();
    RemoteCmdParms& env = *parms->remote();
    const string me = relay::thisHost();
    // If this cluster's own stanza is not found, inbound stays false and the request is answered
    // with 2.
    ZqMCluster* here = ZqMCluster::find(relay::thisCluster().data());
    const bool inbound = here != nullptr && here->isInboundSchedd(me.data());
    if (here) here->rel_ref(op);
    // Must run before origCluster is corrected below, because the sender made the integrity words
    // over the record as it was sent.
    const bool intact = verifyIntegrity(*parms) && parms->cmdNumber == 142;
    // The request speaks for the cluster whose key proved it, whatever its envelope names; a
    // cluster not configured here is one this daemon takes no commands from.
    const bool fromCluster = clustersender::isDaemonOfCluster(id, nullptr, why) != 0;
    if (fromCluster && env.origCluster != id.cluster) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: the request names cluster %s; it comes from cluster %s.\n", op,
               env.origCluster.data(), id.cluster.data());
      env.origCluster = id.cluster;
    }
    dprintfx(D_MUSTER,
             "(VERIDO) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's "
             "cluster %s.\n",
             fromCluster ? id.cluster.data() : env.origCluster.data());
    if (!fromCluster || !inbound) {
      if (!fromCluster)
        dprintfx(D_ALWAYS, "(VERIDO) %s: request for cluster %s refused: %s.\n", op, env.origCluster.data(),
                 why.data());
      dprintfx(D_ALWAYS,
               "(VERIDO) ScheddRemoteCmdInbound: This machine %s is not configured to receive "
               "remote command from cluster %s\n",
               me.data(), fromCluster ? id.cluster.data() : env.origCluster.data());
      answer = 2;
    } else if (!intact) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: the request from cluster %s did not arrive intact.\n", op,
               env.origCluster.data());
      answer = -1;
    }
  }
  s.encode();
  status = s.route(answer) && s.endofrecord(1);
  if (parms == nullptr) return;
  if (answer == 0) relayedcommands::carryOut(*parms);
  parms->rel_ref(op);
}

// ---- 136 ---------------------------------------------------------------------------------------

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* record)
    : OutboundTransAction(136, SOCKET_STREAM), record_(record) {
  // Keeps the record for as long as the transaction exists, across retries; the destructor gives
  // it back.
  record_->get_ref("RemoteReturnDataOutboundTransaction");
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
  record_->rel_ref("RemoteReturnDataOutboundTransaction");
}

// Tells owedanswers of the answer as it enters a queue; dequeued reports its departure. The two
// calls must stay paired, or owedanswers would go on expecting an answer that has left, or miss
// one still queued.
int RemoteReturnDataOutboundTransaction::enqueued(MachineQueue* queue) {
  owedanswers::answerQueued();
  return OutboundTransAction::enqueued(queue);
}

void RemoteReturnDataOutboundTransaction::dequeued() {
  owedanswers::answerGone();
  OutboundTransAction::dequeued();
}

// The answer counts as delivered only when the peer replies 1. Another reply, such as the 0 that
// RemoteReturnInboundTransaction sends for a record it cannot decode, is a failure like a broken
// connection.
void RemoteReturnDataOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = record_;
  status = Element::route_element(s, e) && s.endofrecord(1);
  int ack = 0;
  if (status) {
    s.decode();
    status = s.route(ack) && ack == 1;
    s.skiprecord();
  }
  if (!status)
    dprintfx(D_ALWAYS, "(VERIDO) RemoteReturnDataOutbound: Cannot send the answer for %s:%d.\n",
             record_->desthostname.data(), record_->socketport);
}

// The count includes the first attempt: a limit of 3 would allow two retries. deliverToWaiter
// gives the same limit to the waiter's queue.
int RemoteReturnDataOutboundTransaction::reInit(int) { return ++tries_ < RETRY_LIMIT ? 1 : 0; }

void RemoteReturnInboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  const char* me = d ? d->myName() : "Zorq_schedd";
  dprintfx(D_MUSTER, "(VERIDO) %s: Received RemoteReturnCmd.\n", me);
  const ProvenIdentity& id = identity();
  ZqStream& s = stream();
  // A daemon of this cluster passed the door; another cluster's sender must be one of the
  // job queue daemons of a configured cluster.
  string why;
  // Checked before anything is decoded, so the record of a refused sender is not read at all.
  if (id.method == ProvenIdentity::CLUSTER && !clustersender::isClusterDaemonSender(id, why)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: RemoteReturnCmd from %s refused: %s.\n", me, id.host.data(),
             why.data());
    s.encode();
    int refused = DOOR_REFUSED;
    status = s.route(refused) && s.endofrecord(1);
    return;
  }
  s.decode();
  Element* e = nullptr;
  ReturnData* r = nullptr;
  if (Element::route_decode(s, e) && e != nullptr) r = dynamic_cast<ReturnData*>(e);
  s.encode();
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot returnData object.\n", me);
    Element::free_elem(e);
    int zero = 0;
    status = s.route(zero) && s.endofrecord(1);
    return;
  }
  r->get_ref("RemoteReturnInboundTransaction");
  // A text of a job this daemon handed to an outbound daemon, for the tool that submitted it;
  // passed on before the answer, so that the texts reach the tool in the order they came.
  if (forwardjob::relayText(*r, id)) {
    // relayText has already dealt with the record, so it must not go to deliverToWaiter as well.
    int taken = 1;
    status = s.route(taken) && s.endofrecord(1);
    r->rel_ref("RemoteReturnInboundTransaction");
    return;
  }
  // Acknowledged before delivery: the sender learns that this daemon has taken the record, and
  // passing it to the command is then this daemon's task, with its own queue and retries.
  int one = 1;
  if (!s.route(one) || !s.endofrecord(1)) dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack %d.\n", me, one);
  dprintfx(D_MUSTER, "(VERIDO) %s\n", r->membersText().data());
  relay::deliverToWaiter(r);
  if (r->cmd == 143 && r->flags == 1) {
    // The answering cluster is taken from the sender's proof, not from the record; a sender not
    // proven by a cluster key counts as this cluster.
    const string answering = id.method == ProvenIdentity::CLUSTER ? id.cluster : relay::thisCluster();
    jobmove::moveAnswered(*r, answering);
  }
  r->rel_ref("RemoteReturnInboundTransaction");
}
