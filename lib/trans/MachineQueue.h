#pragma once
// Machine queues: the way out of every outbound transaction. enQueue(tx, machine) hands the
// transaction to the queue (which takes a reference); the queue's one delivery thread
// connects to the machine (the queue's port, or its local socket path), writes the
// transaction header, runs the transaction and lets it go. After a failed attempt it asks the
// transaction's reInit whether to try again; retries wait with a growing delay (1, 2, 4 ...
// up to the policy's longest, 60 s by default) on the library's clock, and a transaction is
// given up after the policy's number of attempts (10 by default; 0 = no limit).
//
// The delivery thread runs its transactions without the process-wide execution lock (the
// default set_thread_control gives it up there); a transaction that needs it takes it in
// its own set_thread_control.
//
// One transaction per connection. Transactions leave in the order they were queued; a
// transaction that must be retried stays at the head. A machine may keep several queues
// (lanes) to one destination, so that transactions whose order does not matter to one
// another go side by side: whoever needs an order keeps those transactions on one lane.
//
// shutdown() never waits for the delivery thread: it stops taking work, lets the waiting
// transactions go, and breaks off a delivery in progress by shutting its socket down.
// shutdownAll() does the same for every queue and then waits for their threads.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class Machine;
class ZqStream;

class MachineQueue {
 public:
  struct RetryPolicy {
    int max_attempts = 10;   // 0: no limit
    int first_delay_s = 1;
    int max_delay_s = 60;
  };

  // path names a local socket (family AF_UNIX) when given, else the queue connects to port
  // on its machines (family AF_INET). The queue starts with one reference.
  MachineQueue(const char* path, int port, SocketType type);
  virtual ~MachineQueue();
  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // Traced (D_LOCKING) "%s: Machine Queue %s reference count incremented to %d\n" and the
  // decremented form; 0 deletes the queue, below 0 aborts.
  int get_ref(const char* label);
  int rel_ref(const char* label);

  // Aims the queue at a service's port (path cleared) with a socket type.
  void setQueueParameters(const char* service, int port, SocketType type);
  // Starts the delivery thread when it is not running (enQueue does it on first use).
  virtual void initQueue();

  // Queues tx for delivery to machine; the queue takes a reference and calls enqueued().
  // 1 when queued; 0 (nothing taken) after shutdown, without a machine or a destination.
  int enQueue(OutboundTransAction* tx, Machine* machine);
  // Every waiting transaction will be delivered to machine instead.
  void reAim(Machine* machine);
  // A blocked queue keeps its transactions and sends nothing until unblocked.
  void block();
  void unBlockQueue(Machine* machine = nullptr);
  int isBlocked();
  // Tries the waiting transactions now (without the retry delay) and returns when each has
  // been delivered, or one has failed an attempt (its destination takes none now: the rest
  // wait, and a failed one is tried again after its delay), or the queue stopped. The
  // failure is logged as not delivered at the drain, not as a delay: a drain comes before a
  // stop, which ends the queue before any retry.
  void drain();
  // Cancels every waiting transaction (cancel(), then it is let go unsent); their count.
  int cancelTransactions();
  // Takes tx off the queue when it waits there (let go unsent); 1 when it did.
  int remove(OutboundTransAction* tx);
  // Stops the queue for good (see above). Further enQueue calls are refused.
  void shutdown();
  // 1 once the delivery thread has ended (or never ran).
  int stopped();
  // Waits on the library's clock until the delivery thread has ended; 1 when it has.
  int waitStopped(int64_t timeout_ms);

  void setRetryPolicy(const RetryPolicy& policy);
  RetryPolicy retryPolicy();
  // Seconds a connection may take to open, and a read or write to wait for the peer.
  void setTimeouts(int connect_s, int io_s);

  // "port N" or "path P", as the traces print the queue.
  string identity();
  const string& service() const { return service_; }
  int port() const { return port_; }
  SocketType socketType() const { return type_; }
  // Which of the machine's queues to this destination it is (0 for the first).
  int lane() const { return lane_; }
  void setLane(int lane) { lane_ = lane; }
  int queuedCount();

  // Stops every queue that exists (the frame's shutdown) and waits, bounded, until their
  // delivery threads have ended (but for the calling thread's own queue).
  static void shutdownAll();

 protected:
  // One attempt to deliver tx to machine; 1 when it went through. The stream queue connects
  // and runs the transaction with its header; subclasses deliver otherwise.
  virtual int deliver(OutboundTransAction* tx, Machine* machine);
  // Connects to the destination on machine; null (with why) when it cannot.
  ZqStream* connect(Machine* machine, string& why);
  // Opens tx on a connected stream: its header and the proof of both ends; 1 on success.
  virtual int sendHeader(ZqStream& stream, OutboundTransAction* tx, string& why);
  // Registers the descriptor of a delivery in progress, so shutdown can break it off; -1
  // clears it.
  void setActiveFd(int fd);
  int ioTimeout();
  int connectTimeout();
  bool stopping();
  // The local socket path; empty for a queue to a port.
  string localPath();

 private:
  struct Entry {
    OutboundTransAction* tx;
    Machine* machine;
    int attempts;
  };
  static void threadMain(void* self);
  void run();
  // dequeued(), then the queue's reference goes.
  void letGo(OutboundTransAction* tx);
  int64_t delayFor(int failures) const;

  string path_;
  string service_;
  int port_;
  SocketType type_;
  int family_;
  int lane_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Entry> waiting_;
  OutboundTransAction* in_flight_ = nullptr;
  bool blocked_ = false;
  bool stopping_ = false;
  bool thread_started_ = false;
  bool thread_ended_ = true;
  int64_t next_try_ms_ = 0;
  int failures_ = 0;          // consecutive failed attempts of the queue
  uint64_t rounds_ = 0;       // attempts finished, for drain()
  bool draining_ = false;
  uint64_t drain_failures_ = 0;  // attempts that failed while draining, for drain()
  int active_fd_ = -1;
  int wake_fd_ = -1;  // readable once the queue stops: breaks off a connect in progress
  RetryPolicy policy_;
  int connect_timeout_s_ = 30;
  int io_timeout_s_ = -1;     // -1: the stream's default
  EOTCmd* eot_;

  std::mutex ref_m_;
  int refs_ = 0;
};

class MachineStreamQueue : public MachineQueue {
 public:
  MachineStreamQueue(const char* path, int port) : MachineQueue(path, port, SOCKET_STREAM) {}
};

// The job queue daemon's queue to its central manager (aimed by setQueueParameters).
class CMStreamQueue : public MachineStreamQueue {
 public:
  CMStreamQueue(const char* path, int port) : MachineStreamQueue(path, port) {}
};

// Sends each transaction as one datagram (header record and body records); nothing is read
// back, so a datagram that was sent counts as delivered.
class MachineDgramQueue : public MachineQueue {
 public:
  MachineDgramQueue(const char* path, int port) : MachineQueue(path, port, SOCKET_DGRAM) {}

 protected:
  int deliver(OutboundTransAction* tx, Machine* machine) override;
};

// Runs its transactions one at a time on its own thread without a stream (work the program
// does for a machine in order, such as applying a received report).
class MachineLocalQueue : public MachineQueue {
 public:
  MachineLocalQueue() : MachineQueue(nullptr, 0, SOCKET_NONE) {}

 protected:
  int deliver(OutboundTransAction* tx, Machine* machine) override;
};
