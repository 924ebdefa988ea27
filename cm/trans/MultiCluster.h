#pragma once
// The messages between the negotiators of a multicluster, and the negotiator's orders to job
// queue daemons about jobs and reservations that concern several clusters.
//
// Negotiator to negotiator: a scale-across main cluster polls each local cluster (184) and
// exchanges scheduling messages with it (172); a local cluster contacts its main cluster
// (104), tells it that it became a local cluster again (185) or that it stops (186), and
// reports a distributed job it could not take (183). Polls, resets and stop notices are sent
// once; a stop notice releases the waiter of the stopping negotiator when it is destroyed,
// whether it was delivered or not. Each cluster's credentials are its own: these messages
// open with the proof between clusters (zqapi/identity/ClusterProof.h), and are taken only
// from a central manager of the cluster proven, as the configuration lists it; every message
// but the poll names the sending cluster, which must be the one proven; a poll is taken only
// from a central manager of the main cluster.
//
// To job queue daemons (their schedd queue, the frame's retries): job maps (108), reservation
// removal (125), step binding (126), duplicate remote job removal (148), job distribution
// (173), a cluster that went down (187).
//
// Every order ends its record and reads one integer back; a handler that takes a message
// answers 1, one that refuses it closes the connection without an answer. A job queue
// daemon's notice of a distributed copy it could not place (183) comes from a daemon of
// this cluster.
#include "lib/model/MetaData.h"
#include "lib/object/ContextList.h"
#include "lib/stream/NetStream.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/Identity.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Reservation;
class ZqMCluster;
class cmStep;

// Queues tx to the negotiator of cluster c (its first central manager, on the negotiator
// stream port); 1 when queued. tx is let go when it cannot be queued.
int queueClusterCM(ZqMCluster* c, OutboundTransAction* tx);
// This cluster's name in its multicluster ("" when it has none).
string localClusterName();
// The cluster of the multicluster whose key id proved, with a reference, when it is not this
// cluster, name (when given) names it and the sending machine is one of its machines of the
// kind which; else null with why. The one check of a sender from another cluster.
ZqMCluster* provenOtherCluster(const ProvenIdentity& id, const string& name, ClusterMachines which,
                               string& why);
// A scale-across local cluster's order to the job queue daemon on schedd that owns a
// distributed copy: that daemon is the main cluster's, which knows this cluster by its key
// only, so tx is to prove this cluster there. A daemon on a machine of this cluster is
// reached as ever.
void toOwningDaemon(OutboundTransAction* tx, Machine* schedd);

// ---- Orders to job queue daemons ----

// A local cluster's maps of a distributed copy (cmJob::prepareMap) to the job's job queue
// daemon, which keeps them with the step's entry for this cluster: this cluster's name, the
// job id, then each map as a presence mark (1 or 0) and, when present, its buffer.
class SendJobMapOutboundTransaction : public OutboundTransAction {
 public:
  // Takes the two buffers over (either may be null).
  SendJobMapOutboundTransaction(const string& job_id, const string& cluster, datum* job_map,
                                datum* cred_map);
  ~SendJobMapOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override;

  int retry_count = 0;
  int retry_limit = 3;

 private:
  datum* job_map_;
  datum* cred_map_;
  string job_id_;
  string cluster_;
};

// At a scale-across local cluster a distributed copy's job queue daemon keeps the job for the
// main cluster: a change a command made to such a step goes to it as the job's map (108,
// without a credential map; with none when the map cannot be built) in place of order,
// which is let go. For any other step, order itself. Called without the step's lock.
OutboundTransAction* jobMapInPlaceOf(cmStep* step, OutboundTransAction* order);

class JobBindOutboundTransaction : public OutboundTransAction {
 public:
  JobBindOutboundTransaction(const string& step_id, const string& reservation_id, int binding);
  void do_command() override;

 private:
  string step_id_;
  string reservation_id_;
  int binding_;
};

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id)
      : OutboundTransAction(148, SOCKET_STREAM), job_id_(job_id) {}
  void do_command() override;

 private:
  string job_id_;
};

// The job's id and the clusters to send it to; a non-zero answer gives the clusters back
// to the next distribution (cm/scale/Distribution.h).
class DistributeJobOutboundTransaction : public OutboundTransAction {
 public:
  DistributeJobOutboundTransaction(const string& job_id, const Vector<string>& names)
      : OutboundTransAction(173, SOCKET_STREAM), job_id_(job_id), names_(names) {}
  void do_command() override;
  int reInit(int) override;

  int retry_count = 0;
  int retry_limit = 3;

 private:
  string job_id_;
  Vector<string> names_;
};

class ClusterDownOutboundTx : public OutboundTransAction {
 public:
  ClusterDownOutboundTx(const string& cluster, const Vector<string>& names)
      : OutboundTransAction(187, SOCKET_STREAM), cluster_(cluster), names_(names) {}
  void do_command() override;

 private:
  string cluster_;
  Vector<string> names_;
};

// ---- Negotiator to negotiator ----

// The messages of both scale-across transactions. The list holds a reference on each message
// (a decoded one included) and releases it when cleared or destroyed.
class MetaTransaction {
 public:
  MetaTransaction() {
    messages.ownsElements = 0;
    messages.holdsReferences = 1;
  }
  ContextList<MetaData> messages;
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
 public:
  // cluster names the target, for the give-up.
  explicit MetaOutboundTransaction(const string& cluster = string());
  ~MetaOutboundTransaction() override;
  void do_command() override;
  // Tries again up to the retry limit; then the target cluster counts as down.
  int reInit(int) override;
  // A local cluster's messages to its main cluster (the first cluster marked main); 1 when
  // queued. Without a main cluster nothing is queued and tx is let go.
  static int queueMainCM(MetaOutboundTransaction* tx);

  Semaphore* semaphore;
  int retry_count = 0;
  int retry_limit = 3;
  // Nonzero: an answer of -1 (the receiver refused the list) counts as a failed send.
  int flag = 0;

 private:
  string cluster_;
};

class PollingLocalCMOutboundTransaction : public OutboundTransAction {
 public:
  // Takes over the reference on the cluster that the caller took.
  explicit PollingLocalCMOutboundTransaction(ZqMCluster* local)
      : OutboundTransAction(184, SOCKET_STREAM), cluster_(local) {}
  ~PollingLocalCMOutboundTransaction() override;
  // Answer 1 brings a cluster that is not up up; a cluster that is up and cannot be polled
  // is marked down.
  void do_command() override;
  int reInit(int) override;

 private:
  ZqMCluster* cluster_;
};

class LocalCMResetOutboundTransaction : public OutboundTransAction {
 public:
  LocalCMResetOutboundTransaction() : OutboundTransAction(185, SOCKET_STREAM) {}
  void do_command() override;
  int reInit(int) override { return 0; }
};

class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
 public:
  // waiter (not owned, may be null) is released once when the transaction goes.
  LocalCMShutdownOutboundTransaction(const string& cluster, Semaphore* waiter)
      : OutboundTransAction(186, SOCKET_STREAM), cluster_(cluster), waiter_(waiter) {}
  ~LocalCMShutdownOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 0; }

 private:
  string cluster_;
  Semaphore* waiter_;
};

// 104: a local cluster's contact with its main cluster. When the contact cannot be made the
// main cluster counts as down.
class RemoteCMContactOutboundTransaction : public OutboundTransAction {
 public:
  // Takes over the reference on the cluster that the caller took.
  explicit RemoteCMContactOutboundTransaction(ZqMCluster* cluster)
      : OutboundTransAction(104, SOCKET_STREAM), cluster_(cluster) {}
  ~RemoteCMContactOutboundTransaction() override;
  // An answer 1 makes the cluster's contact known.
  void do_command() override;
  int reInit(int) override {
    if (++retry_count <= retry_limit) return 1;
    transactionFailed();
    return 0;
  }
  virtual void transactionFailed();

  int retry_count = 0;
  int retry_limit = 6;

 protected:
  ZqMCluster* cluster_;
};

// The first contact: once it is done with and the main cluster's contact is known, the main
// cluster is told this cluster reset.
class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
 public:
  using RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction;
  ~FirstRemoteCMContactOutboundTransaction() override;
};

// The base of the messages from other clusters' negotiators.
class ClusterCMInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

 protected:
  // The cluster the sender proved with its key (zqapi/identity/ClusterProof.h), with a
  // reference, when it is in the multicluster, the sending machine is one of its central
  // managers (or, asked so, its job queue daemons) and name, when given, names it; else
  // null, logged with what.
  ZqMCluster* senderCluster(const string& name, const char* what,
                            ClusterMachines which = ClusterMachines::CENTRAL_MANAGERS);
  ZqMCluster* senderMainCluster(const char* what);
  // Reads the sending cluster's name (and the text more, when given) and checks the
  // sender; the proven cluster with a reference, or null with the status failed (a name
  // that is not the proven cluster's is refused).
  ZqMCluster* receiveFrom(const char* what, string* more = nullptr);
  // Answers one integer and ends the record.
  void answer(int value);
};

class MetaInboundTransaction : public ClusterCMInboundTransaction, public MetaTransaction {
 public:
  using ClusterCMInboundTransaction::ClusterCMInboundTransaction;
  void do_command() override;
};

// 183, from this cluster's job queue daemon: the step id, a reason and the cluster whose
// copy could not be placed (cm/scale/Distribution.h decides what it may change).
class DistributeFailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

