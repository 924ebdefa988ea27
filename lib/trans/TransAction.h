#pragma once
// Transactions: a reference-counted unit of work whose do_command() reads and writes a record
// stream. Received ones derive from InboundTransAction (made and driven by
// CommandDriver<T>::run), sent ones from OutboundTransAction (handed to a MachineQueue).
//
// The virtual operations are declared in the order the class library fixes for them; a
// subclass adds its own after these.
#include <atomic>
#include <cstdlib>

#include "lib/stream/ZqStream.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/Identity.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Element;
class Machine;
class MachineQueue;

// How a transaction travels: 1 on a stream connection, 2 as one datagram.
enum SocketType { SOCKET_NONE = 0, SOCKET_STREAM = 1, SOCKET_DGRAM = 2 };

class TransAction {
 public:
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  virtual ~TransAction() {}
  // Whether an element is routed on this transaction's stream.
  virtual int enableRoute(Element*) { return 1; }
  // The peer's protocol version: the stream's while there is one, else the peer machine's
  // last known version, else this build's.
  virtual int remoteVersion();
  // Run as the transaction starts: takes the process-wide execution lock, unless the command
  // table entry that dispatched it says the transaction runs without it.
  virtual void set_thread_control();
  // The field numbers to route; null: all.
  virtual SimpleVector<int>* specificationVector() { return nullptr; }
  // The label is not used and nothing is logged. rel_ref deletes the transaction at 0 and
  // aborts the process below 0.
  // Out of line: inlined into a caller that knows the concrete type, GCC guesses the last
  // release's virtual destructor and warns of that guess's size.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  // Read without the lock.
  virtual int display_ref() { return ref_count_.load(std::memory_order_relaxed); }
  virtual RouteFlag_t routeFlag() = 0;
  virtual void do_command() = 0;
  virtual void log_trans_start();
  virtual void log_trans_end();

  // The driver: the first call logs the start (with the "Configuration" lock held shared
  // from here to the end when a daemon object exists) and sets the thread control; each call
  // runs do_command once. Answers 1 when the transaction is done (do_command did not ask to
  // run again), which logs the end; 0 when it must be called again.
  int reExecute();
  // Called by do_command: run it once more (the driver's answer becomes 0 for this run).
  void requestReExecute() { driver_done_ = 0; }

  // 1 while every stream operation went well, 0 once one failed.
  int getStatus() const { return status; }
  void setStatus(int s) { status = s; }
  // The machine at the other end: the sender of an inbound transaction, the target of an
  // outbound one (null when unknown).
  Machine* peerMachine() const { return peer_machine_; }
  // The stream the transaction runs on (inbound: always; outbound: while it executes).
  ZqStream* transactionStream() const { return trans_stream_; }
  // Calls of do_command so far.
  int runCount() const { return driver_runs_; }

  // Set by the frame around a dispatch: 0 when the command table entry runs its transaction
  // without the execution lock. The setting belongs to the calling thread.
  static void setDispatchControl(int keeps);
  static int dispatchControl();

 protected:
  TransAction() = default;

  Semaphore ref_lock_{1, 0, 0};
  std::atomic<int> ref_count_{0};
  int driver_done_ = 1;
  int driver_runs_ = 0;
  // Every do_command stores the result of its last stream operation here.
  int status = 1;
  Machine* peer_machine_ = nullptr;
  ZqStream* trans_stream_ = nullptr;
};

// A transaction that arrived on a stream from a peer machine.
class InboundTransAction : public TransAction {
 public:
  InboundTransAction(ZqStream& stream, Machine* peer) {
    trans_stream_ = &stream;
    peer_machine_ = peer;
  }

  int remoteVersion() override { return trans_stream_->remoteVersion(); }
  RouteFlag_t routeFlag() override { return trans_stream_->routeFlag(); }
  // Nonzero refuses the transaction before do_command runs.
  virtual int commandFilter() { return 0; }
  virtual int validateFailure() {
    status = 1;
    return 1;
  }

  ZqStream& stream() const { return *trans_stream_; }
  Machine* peer() const { return peer_machine_; }
  void* context() const { return context_; }
  void setContext(void* c) { context_ = c; }
  // Who sent this transaction, as the transport proved it (unproven for a stream without a
  // socket). The one place a handler learns the asking user and machine.
  const ProvenIdentity& identity() const;

 private:
  void* context_ = nullptr;
};

// A transaction sent to another program through a machine queue. Its route flag word is
// composed from the two routing qualifiers and the transaction number.
class OutboundTransAction : public TransAction {
 public:
  OutboundTransAction(int number, SocketType socketType);

  RouteFlag_t routeFlag() override {
    return (static_cast<RouteFlag_t>(qualifier1_) << 28) |
           ((static_cast<RouteFlag_t>(qualifier2_) & 0xF) << 24) |
           (static_cast<RouteFlag_t>(number_) & 0xFFFFFF);
  }
  // Runs the transaction on a connected stream: sets the stream's route flag word and runs
  // the driver until done; the status.
  virtual int executeCommand(ZqStream* stream);
  // The queue accepted / let go of the transaction.
  virtual int enqueued(MachineQueue* queue);
  virtual void dequeued();
  // The queue keeps it for another attempt.
  virtual void requeue() {}
  // A delivery attempt begins.
  virtual void start() {}
  // Ends the wait: a transaction still queued is taken off its queue and let go without
  // being sent; one being delivered is not tried again.
  virtual void purge();
  // The queue cancels the transaction (it will not be sent).
  virtual void cancel() {}
  // Asked after a failed delivery, with the count of failed attempts so far: nonzero tries
  // again, 0 gives the transaction up.
  virtual int reInit(int attempts) {
    (void)attempts;
    return 1;
  }

  int number() const { return number_; }
  SocketType socketType() const { return socket_type_; }
  void setQualifiers(int q1, int q2) {
    qualifier1_ = q1;
    qualifier2_ = q2;
  }
  int qualifier1() const { return qualifier1_; }
  int qualifier2() const { return qualifier2_; }
  MachineQueue* queue() const { return queue_; }
  int purged() const { return purged_; }
  // Ends the record on the transaction's stream with a flush and keeps the result as the
  // status (0 without a stream): the whole body of a transaction that carries no field.
  void endTransactionRecord();
  // The machine the queue delivers to (set when queued).
  void setTarget(Machine* m) { peer_machine_ = m; }
  // The other cluster of the multicluster that the receiver belongs to: the connection opens
  // with the proof between clusters (that cluster's key checked, this cluster's used) in
  // place of this cluster's credentials. Empty within the cluster.
  void setPeerCluster(const string& cluster) { peer_cluster_ = cluster; }
  const string& peerCluster() const { return peer_cluster_; }

 private:
  string peer_cluster_;
  int number_;
  int qualifier1_ = 0;
  int qualifier2_ = 0;
  SocketType socket_type_;
  MachineQueue* queue_ = nullptr;
  std::atomic<int> purged_{0};
};

// Base of the commands that user programs send: its text member holds the asking user's
// name once initialize_for_usercommand has taken it from the proven identity.
class ZqUserCommand : public InboundTransAction {
 public:
  ZqUserCommand(ZqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~ZqUserCommand() override {}

  // Takes the user name from the proven identity; 0 when the sender proved none.
  int initialize_for_usercommand();
  const string& userName() const { return user_name_; }

 protected:
  string user_name_;
};

// Base of the checkpoint-update transactions; every daemon supplies its do_command.
class CkptUpdateInboundTransaction : public InboundTransAction {
 public:
  CkptUpdateInboundTransaction(ZqStream& stream, Machine* peer)
      : InboundTransAction(stream, peer) {}
  ~CkptUpdateInboundTransaction() override {}
};

// End of transmission (number 0): ends the record on the stream and, on an SSL stream, shuts
// the secure layer down; runs without the execution lock. Every machine queue keeps one.
class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
  ~EOTCmd() override {}
  void set_thread_control() override;
  void do_command() override;
};

// The machine of the transaction the calling thread runs (the sender of an inbound one, the
// target of an outbound one); null when it runs none or the peer is unknown.
Machine* current_transaction_peer();
// The transaction the calling thread runs, or null.
TransAction* current_transaction();
