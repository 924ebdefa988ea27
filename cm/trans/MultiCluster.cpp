/*
 * Carries the messages between the negotiators of a multicluster and the orders to job queue
 * daemons. An outbound do_command writes one record, reads one integer back and leaves the outcome
 * in status; after a failure reInit answers 1 to try again or 0 to give up, and for some messages
 * giving up marks the target cluster down. Messages from another cluster's negotiator pass through
 * receiveFrom, senderCluster and provenOtherCluster before their content is acted on. Clusters
 * obtained from a lookup carry a reference that the taker must release, and transactions built on
 * a cluster release theirs in the destructor.
 */
#include "cm/trans/MultiCluster.h"

#include <cerrno>
#include <cstring>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/scale/Distribution.h"
#include "cm/trans/MetaTransaction.h"
#include "cm/trans/StartdTransactions.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

const char* targetName(TransAction* t) {
  return t->peerMachine() ? t->peerMachine()->name().data() : "an unknown machine";
}

// The order pattern: fields while the status is good, the end of the record, then one
// integer read back and the rest of its record skipped. Failures are logged with what.
// The answer read lands in *ack when asked.
template <class Fields>
void sendOrder(OutboundTransAction* t, int& status, const char* what, Fields fields,
               int* ack_out = nullptr) {
  ZqStream* s = t->transactionStream();
  s->encode();
  // The chain stops at the first field that fails, so the end of the record is written only after
  // all fields went out. On failure the function returns with *ack_out untouched.
  status = fields(*s) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send %s to %s\n", what, targetName(t));
    return;
  }
  s->decode();
  int ack = -1;
  // status says that an integer arrived, not what it was: an order answered with a refusing number
  // still counts as sent. Callers that care about the value pass ack_out and must look at status
  // first, since an answer that could not be read can leave -1 there.
  status = s->route(ack) && s->skiprecord();
  if (!status) dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", what, targetName(t));
  if (ack_out) *ack_out = ack;
}

// Frees a job map's bytes with a free pass of a stream over it, then the record.
void freeMap(datum* d) {
  if (d == nullptr) return;
  {
    // The stream is built on *d, so the inner block ends its life before the record is deleted.
    ZqStream pass(new MemoryConnection(*d));
    pass.setFreeMode();
    pass.route(d);
  }
  delete d;
}

// Does nothing without a cluster or before the process object exists, so callers need not test
// either.
void clusterDown(ZqMCluster* c) {
  if (c && NetProcess::theNetProcess) NetProcess::theNetProcess->startClusterDownThread(c);
}

}  // namespace

string localClusterName() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
}

int queueClusterCM(ZqMCluster* c, OutboundTransAction* tx) {
  Machine* cm = c && c->central_managers.size() > 0
                    ? Machine::get_machine(c->central_managers[0].data())
                    : nullptr;
  // The port is read from this cluster's own configuration, not from c, so the other negotiator
  // has to listen on the same port number.
  int port = ZqConfig::this_cluster
                 ? ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535)
                 : 9614;
  if (cm == nullptr) {
    dprintfx(D_ALWAYS | D_MUSTER, "Transaction %d not sent: cluster %s has no central manager.\n",
             tx->number(), c ? c->name.data() : "(none)");
    // Taking and dropping one reference lets go a transaction that was not queued. Callers must
    // not use tx after a 0; a stop notice dropped this way still releases its waiter through its
    // destructor.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  // The other cluster's negotiator knows this one by its cluster key only.
  tx->setPeerCluster(c->name);
  return cm->queueTransaction(tx, SOCKET_STREAM, port);
}

// ---- Orders to job queue daemons ----

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(const string& job_id,
                                                             const string& cluster, datum* job_map,
                                                             datum* cred_map)
    : OutboundTransAction(108, SOCKET_STREAM),
      job_map_(job_map),
      cred_map_(cred_map),
      job_id_(job_id),
      cluster_(cluster) {}

// The maps are kept until here instead of being freed once sent, because a retry runs do_command
// again and routes the same buffers.
SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
  freeMap(job_map_);
  freeMap(cred_map_);
}

void SendJobMapOutboundTransaction::do_command() {
  static const char* const fn = "virtual void SendJobMapOutboundTransaction::do_command()";
  ZqStream* s = transactionStream();
  const char* to = targetName(this);
  const char* job = job_id_.data();
  // One step of the order: false, logged with what, when it could not be sent.
  auto sent = [&](int ok, const char* what) {
    // what is used as the format and must take exactly three strings: fn, to and job. The failure
    // of the cluster name needs a fourth and is therefore logged separately below.
    if (!ok) dprintfx(D_ALWAYS, what, fn, to, job);
    return ok != 0;
  };
  // A map's presence mark, then the map when there is one.
  auto map = [&](datum* d, const char* flag_fail, const char* map_fail) {
    // With a job map and no credential map the record holds the cluster, the job id, 1, the job
    // map, 0 and the end. The receiver needs the marks to know whether a buffer follows.
    int present = d != nullptr;
    return sent(s->route(present), flag_fail) && (!present || sent(s->route(d), map_fail));
  };
  s->encode();
  // Set to failed beforehand, so that each early return below counts as a failed send.
  status = 0;
  if (!s->route(cluster_)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", fn,
             cluster_.data(), to, job);
    return;
  }
  if (!sent(s->route(job_id_), "%s: SA: Failed to route job id to Schedd on %s for job %s.\n") ||
      !map(job_map_, "%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n",
           "%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n") ||
      !map(cred_map_, "%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n",
           "%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n") ||
      !sent(s->endofrecord(1), "%s: SA: Failed to route to Schedd on %s for job %s.\n"))
    return;
  s->decode();
  int ack = 0;  // not examined
  status = sent(s->route(ack) && s->skiprecord(),
                "%s: SA: Failed to receive ack from Schedd on %s for job %s.\n");
}

int SendJobMapOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int SendJobMapOutboundTransaction::reInit(int)";
  // The count is raised before the comparison: with a limit of 3, the first three calls return 1
  // and the fourth returns 0, which makes four sends in all. The other reInit methods with a retry
  // limit count the same way.
  if (++retry_count <= retry_limit) {
    dprintfx(D_ALWAYS,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. "
             "Retry count = %d.\n",
             fn, targetName(this), job_id_.data(), retry_count);
    return 1;
  }
  dprintfx(D_ALWAYS,
           "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving "
           "up.\n",
           fn, targetName(this), job_id_.data(), retry_limit);
  return 0;
}

OutboundTransAction* jobMapInPlaceOf(cmStep* step, OutboundTransAction* order) {
  static const char* const fn = "OutboundTransAction* jobMapInPlaceOf(cmStep*, OutboundTransAction*)";
  const int copy = StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
  cmJob* job = step ? step->cm_job : nullptr;
  // Both flags must be set: a step with just one of them keeps its ordinary order, as does one
  // without a job or at a cluster whose role is not 1.
  if (job == nullptr || (step->stepVars().flags & copy) != copy || scaleAcrossClusterRole() != 1) return order;
  // order may be null, in which case the map is still built. Otherwise order is let go here, and
  // the caller must go on with the returned transaction only.
  if (order) {
    order->get_ref(fn);
    order->rel_ref(fn);
  }
  auto* map = new SendJobMapOutboundTransaction(job->name, localClusterName(), job->prepareMap(cmJob::JOB_MAP), nullptr);
  // Done before the map is returned, because the caller queues it without knowing which cluster
  // has to be proven to that daemon.
  toOwningDaemon(map, step->schedd_machine);
  return map;
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id,
                                                       const string& reservation_id, int binding)
    : OutboundTransAction(126, SOCKET_STREAM),
      step_id_(step_id),
      reservation_id_(reservation_id),
      binding_(binding) {
  setQualifiers(3, 2);
}

void JobBindOutboundTransaction::do_command() {
  sendOrder(this, status, "JobBind", [&](ZqStream& s) {
    return s.route(step_id_) && s.route(reservation_id_) && s.route(binding_);
  });
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
  sendOrder(this, status, "RemoveDuplicateRemoteJob",
            [&](ZqStream& s) { return s.route(job_id_); });
}

void DistributeJobOutboundTransaction::do_command() {
  int ack = 0;
  sendOrder(
      this, status, "DistributeJob",
      [&](ZqStream& s) { return s.route(job_id_) && s.route(names_); }, &ack);
  // An answer of 0 means the order was taken; an answer of 2, say, gives the clusters back. status
  // is tested first because a lost answer can leave -1 in ack, and that case belongs to reInit,
  // not to the refusal.
  if (status && ack != 0) distributeOrderRefused(job_id_, names_, ack);
}

int DistributeJobOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int DistributeJobOutboundTransaction::reInit(int)";
  if (++retry_count <= retry_limit) return 1;
  // The clusters stay SENT: the step timer times them out.
  dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n", fn,
           job_id_.data(), targetName(this));
  return 0;
}

void ClusterDownOutboundTx::do_command() {
  static const char* const fn = "virtual void ClusterDownOutboundTx::do_command()";
  ZqStream* s = transactionStream();
  s->encode();
  status = s->route(cluster_) && s->route(names_) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Cannot send ClusterDown command to schedd on %s\n", fn,
             targetName(this));
    return;
  }
  dprintfx(D_MUSTER, "%s: Sent ClusterDown transaction for %s to %s.\n", fn, cluster_.data(),
           targetName(this));
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error receiving ClusterDown ack from %s\n", fn, targetName(this));
    return;
  }
  // The answer is only logged: whatever integer arrives, the notice counts as delivered.
  dprintfx(D_FULLDEBUG, "%s: Received ack=%d from MachineDown for cluster %s\n", fn, ack,
           cluster_.data());
}

// ---- Negotiator to negotiator ----

MetaOutboundTransaction::MetaOutboundTransaction(const string& cluster)
    : OutboundTransAction(172, SOCKET_STREAM), semaphore(new Semaphore(1, 0)), cluster_(cluster) {}

MetaOutboundTransaction::~MetaOutboundTransaction() { delete semaphore; }

void MetaOutboundTransaction::do_command() {
  string from = localClusterName();
  // Read-held for the whole send: the list is not changed while it goes out.
  semaphore->pr();
  int ack = 0;
  sendOrder(
      this, status, "MetaOutboundTransaction",
      [&](ZqStream& s) { return s.route(from) && sendMetaList(s, messages); }, &ack);
  // status is tested too because -1 is also what sendOrder can leave when no answer was read;
  // without the test a lost answer would be logged as a refusal. With flag at 0, an answer of -1
  // leaves the send successful.
  if (status && flag && ack == -1) {
    // Only the step-arrival answer counts a refusal as a failed send: it is tried again, and
    // in the end the receiver counts as down, instead of the main cluster waiting for ever.
    dprintfx(D_ALWAYS, "SA: Receiving cluster was unable to accept the transaction.\n");
    status = 0;
  }
  if (!status) {
    dprintfx(D_ALWAYS, "SA: Could not send the MetaOutboundTransaction\n");
  } else {
    ContextList<MetaData>::cursor_t at = nullptr;
    for (MetaData* m = messages.list.next(at); m; m = messages.list.next(at))
      dprintfx(D_FULLDEBUG, "SA: MetaOutboundTransaction: sent %s for %s%s\n", m->type_name(),
               m->_step_id.length() ? "step " : "[dispatch cycle]", m->_step_id.data());
  }
  // Every path comes through here, failed sends included. A return added above would leave the
  // semaphore read-held and block whoever wants to change the list.
  semaphore->v();
}

int MetaOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int MetaOutboundTransaction::reInit(int)";
  if (++retry_count <= retry_limit) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", fn,
           targetName(this));
  // The target is kept by name and looked up at this point, so a cluster that is no longer in the
  // multicluster is passed over. The lookup's reference is released after use.
  if (ZqMCluster* c = ZqMCluster::find(cluster_.data())) {
    clusterDown(c);
    c->rel_ref(fn);
  }
  return 0;
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
  // The constructor took over the caller's reference without adding one, so this is its single
  // release.
  if (cluster_) cluster_->rel_ref(nullptr);
}

void PollingLocalCMOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  int answer = -1;
  // The poll has no fields: an empty record is the whole request, and the proof made when the
  // connection opens tells who is asking.
  status = s->endofrecord(1);
  if (status) {
    s->decode();
    status = s->route(answer) && s->skiprecord();
  }
  const char* name = cluster_ ? cluster_->name.data() : "(none)";
  if (!status) {
    dprintfx(D_ALWAYS, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n",
             name, errno);
    clusterDown(cluster_);
    return;
  }
  dprintfx(D_FULLDEBUG,
           "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across "
           "jobs.\n",
           name, answer == 1 ? "allows" : "does not allow");
  // A cluster already up is left alone, so repeated polls do not start it again. An answer other
  // than 1 changes nothing: the cluster was reached and is not taken down, but it is not brought
  // up either.
  if (answer == 1 && cluster_ && !cluster_->hasFlag(ZqMCluster::UP) && NetProcess::theNetProcess)
    NetProcess::theNetProcess->startClusterUpThread(cluster_);
}

int PollingLocalCMOutboundTransaction::reInit(int) {
  // Not sent again (the next interval polls again); a cluster marked up that cannot be
  // reached is down.
  clusterDown(cluster_);
  return 0;
}

void LocalCMResetOutboundTransaction::do_command() {
  string from = localClusterName();
  sendOrder(this, status, "LocalCMReset", [&](ZqStream& s) { return s.route(from); });
}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
  // Delivered or given up: the stopping negotiator waits no longer.
  if (waiter_) waiter_->v();
}

void LocalCMShutdownOutboundTransaction::do_command() {
  string from = localClusterName();
  sendOrder(this, status, "LocalCMShutdown",
            [&](ZqStream& s) { return s.route(from) && s.route(cluster_); });
}

RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() {
  if (cluster_) cluster_->rel_ref(nullptr);
}

void RemoteCMContactOutboundTransaction::do_command() {
  string from = localClusterName();
  ZqStream* s = transactionStream();
  s->encode();
  status = s->route(from) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send RemoteCMContact to %s\n", targetName(this));
    return;
  }
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "Error receiving RemoteCMContact ack from %s\n", targetName(this));
    return;
  }
  // An answer other than 1 leaves status good, so it leads neither to a retry nor to
  // transactionFailed. The flag then stays as it was, and FirstRemoteCMContactOutboundTransaction
  // goes by that flag when it is destroyed.
  if (ack == 1 && cluster_ && cluster_->changeFlag(ZqMCluster::CONTACT_KNOWN, 1))
    dprintfx(D_MUSTER, "SA: the contact of cluster %s is known.\n", cluster_->name.data());
}

// Called by reInit in the header when the retries are used up: with a limit of 6, on its seventh
// call.
void RemoteCMContactOutboundTransaction::transactionFailed() {
  dprintfx(D_ALWAYS | D_MUSTER, "The central manager of cluster %s cannot be contacted.\n",
           cluster_ ? cluster_->name.data() : "(none)");
  clusterDown(cluster_);
}

FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
  // This destructor runs before that of the base class, which releases cluster_, so the cluster is
  // still held here. CONTACT_KNOWN is what an answer of 1 sets in do_command; a contact that
  // failed without it sends no reset.
  if (cluster_ && cluster_->hasFlag(ZqMCluster::MAIN_CLUSTER) &&
      cluster_->hasFlag(ZqMCluster::CONTACT_KNOWN))
    queueClusterCM(cluster_, new LocalCMResetOutboundTransaction);
}

// ---- Messages from other clusters' negotiators ----

ZqMCluster* provenOtherCluster(const ProvenIdentity& id, const string& name, ClusterMachines which,
                               string& why) {
  static const char* const fn = "ZqMCluster* provenOtherCluster()";
  // Only the cluster the sender proved counts; a name in the message must agree with it.
  ZqMCluster* c = nullptr;
  // The order of the tests matters: id.cluster means something only once the method is known to be
  // CLUSTER, and the lookup comes after the cheaper comparisons. A sender that proved "east" but
  // writes "west" is refused at the second test. A message without a name skips that test and is
  // judged by the proof alone.
  if (id.method != ProvenIdentity::CLUSTER) {
    why = "the sender did not prove a cluster";
  } else if (name.length() && strcmp(name.data(), id.cluster.data()) != 0) {
    why = string("the sender proved cluster ") + id.cluster;
  } else if (strcmp(id.cluster.data(), localClusterName().data()) == 0) {
    why = "the cluster proven is this one";
  } else if ((c = ZqMCluster::find(id.cluster.data())) == nullptr) {
    why = "the cluster is not in the multicluster";
  } else if (c->provenSender(id, which, why)) {
    return c;
  }
  // c is set here only when the lookup succeeded but provenSender refused the machine. On success
  // the function has already returned and the reference went to the caller.
  if (c) c->rel_ref(fn);
  return nullptr;
}

// Changes nothing about tx but its peer cluster; queuing it stays with the caller. Each early
// return leaves tx as it was: for a null argument, a role other than 1, a machine of this cluster
// or a missing main cluster.
void toOwningDaemon(OutboundTransAction* tx, Machine* schedd) {
  static const char* const fn = "void toOwningDaemon(OutboundTransAction*, Machine*)";
  if (tx == nullptr || schedd == nullptr || scaleAcrossClusterRole() != 1) return;
  // The configuration's snapshot, read without "Configuration": orders are queued under
  // the cycle's locks, which come after it.
  SimpleVector<string> names;
  const int n = ZqConfig::machine_list(names);
  for (int i = 0; i < n; ++i)
    if (schedd->hasName(names[i].data())) return;
  ZqMCluster* main = ZqCluster::getMainCluster();
  if (main == nullptr) return;
  tx->setPeerCluster(main->name);
  main->rel_ref(fn);
}

ZqMCluster* ClusterCMInboundTransaction::senderCluster(const string& name, const char* what,
                                                       ClusterMachines which) {
  const ProvenIdentity& id = identity();
  string why;
  if (ZqMCluster* c = provenOtherCluster(id, name, which, why)) return c;
  // Picks the name for the log: the one in the message if there is one, else the proven one. A
  // nameless request from a sender that proved "east" is logged under "east".
  const string& cluster = name.length() || id.method != ProvenIdentity::CLUSTER ? name : id.cluster;
  dprintfx(D_ALWAYS, "%s from %s for cluster \"%s\" refused: %s.\n", what,
           id.host.length() ? id.host.data() : "an unknown host", cluster.data(), why.data());
  return nullptr;
}

ZqMCluster* ClusterCMInboundTransaction::senderMainCluster(const char* what) {
  static const char* const fn = "ZqMCluster* ClusterCMInboundTransaction::senderMainCluster()";
  ZqMCluster* main = ZqCluster::getMainCluster();
  // The name is copied so that the reference on main can be released before the check. The cluster
  // returned in the end carries a reference of its own, taken by senderCluster.
  string name = main ? main->name : string();
  if (main) main->rel_ref(fn);
  // An empty name must stop here: senderCluster takes it as no name given and would then accept
  // any other proven cluster as the main one.
  if (name.length() == 0) {
    const ProvenIdentity& id = identity();
    dprintfx(D_ALWAYS, "%s from %s refused: no main cluster is configured.\n", what,
             id.host.length() ? id.host.data() : "an unknown host");
    return nullptr;
  }
  return senderCluster(name, what);
}

// Overwrites status with whether the answer went out. A caller that wants the request to count as
// failed must set status to 0 afterwards, as MetaInboundTransaction does after its -1.
void ClusterCMInboundTransaction::answer(int value) {
  stream().encode();
  status = stream().route(value) && stream().endofrecord(1);
}

ZqMCluster* ClusterCMInboundTransaction::receiveFrom(const char* what, string* more) {
  string from;
  stream().decode();
  // more is read before the sender is checked, so it may be filled although null is returned;
  // callers may use it only with a cluster in hand. What follows in the record stays unread for
  // them, such as the message list of MetaInboundTransaction.
  if (!stream().route(from) || (more && !stream().route(*more))) {
    const ProvenIdentity& id = identity();
    dprintfx(D_ALWAYS, "%s: cannot read the request from %s.\n", what,
             id.host.length() ? id.host.data() : "an unknown host");
    status = 0;
    return nullptr;
  }
  ZqMCluster* c = senderCluster(from, what);
  if (c == nullptr) status = 0;
  return c;
}

void MetaInboundTransaction::do_command() {
  static const char* const fn = "virtual void MetaInboundTransaction::do_command()";
  dprintfx(D_ENTRY, "@@@ MetaCmd\n");
  ZqMCluster* c = receiveFrom("MetaCmd");
  if (c == nullptr) return;
  // A list that cannot be read whole gets no answer, so the sender sees a failed send and can try
  // again.
  if (!receiveMetaList(stream(), messages, fn)) {
    status = 0;
  } else if (scaleAcrossClusterRole() == 0) {
    // Refused with -1: the list was read whole, so the sender learns of the refusal instead
    // of trying again and counting this cluster down.
    dprintfx(D_ALWAYS,
             "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
             "MetaTransactions.\n");
    answer(-1);
    status = 0;
  } else {
    dprintfx(D_MUSTER, "SA: %d scale-across messages from cluster %s.\n", messages.list.count,
             c->name.data());
    // The 1 confirms that the list arrived, not that it was acted on. Handling waits until this
    // answer has gone out: a sender left without one may send the same list again, and its
    // messages would then be handled twice.
    answer(1);
    if (!status) {
      dprintfx(D_ALWAYS, "%s: unable to send the ack for the MetaInboundTransaction\n", fn);
    } else {
      // Any message from a cluster is a sign of life.
      if (!c->hasFlag(ZqMCluster::UP) && NetProcess::theNetProcess)
        NetProcess::theNetProcess->startClusterUpThread(c);
      handleMetaMessages(c, messages);
    }
  }
  // The one release of the reference from receiveFrom, for the refused, failed and handled cases
  // alike; the early return above holds none.
  c->rel_ref(fn);
}

void DistributeFailInboundTransaction::do_command() {
  static const char* const fn = "virtual void DistributeFailInboundTransaction::do_command()";
  string step_id, cluster;
  int reason = 0;
  stream().decode();
  // The fields are read one at a time so that the log names the one that is missing. Each failure
  // ends the request before distributeFailed is called, so that function gets all three or is not
  // reached.
  if (!stream().route(step_id)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive step id\n", fn);
    status = 0;
    return;
  }
  dprintfx(D_ENTRY, "@@@ DistributeFailCmd stepid %s\n", step_id.data());
  if (!stream().route(reason)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive failed reason\n", fn);
    status = 0;
    return;
  }
  if (!stream().route(cluster)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive cluster name\n", fn);
    status = 0;
    return;
  }
  stream().encode();
  int one = 1;
  status = stream().route(one) && stream().endofrecord(1);
  dprintfx(D_FULLDEBUG, "SA: %s:receive step %s from cluster %s\n", fn, step_id.data(),
           cluster.data());
  // Called even when the answer could not be sent, unlike the handling in MetaInboundTransaction.
  // The sender's machine is passed along because this method has not checked the sender itself.
  distributeFailed(step_id, reason, cluster, identity().machine);
}
