#pragma once
// One request of a tool to a daemon on a queue of its own, never tried again, with the whole
// exchange bounded in time: what the query and command objects share.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/trans/TransAction.h"

class Machine;

// The daemon kinds a tool asks, as the query interface numbers them.
int daemon_port(int daemon);

// The central manager of the cluster ZQ_CLUSTER_LIST names (its first name), when that is
// another cluster of the multicluster: the tools' -X passes ask or send there. *named is set
// when the variable names a cluster at all; the result is null for the local cluster, and for
// one that is not in the multicluster or has no central manager.
Machine* cluster_central_manager(bool* named);

// Tells the waiting tool when the queue's delivery thread has let the transaction go.
struct ExchangeDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

class ExchangeTransaction : public OutboundTransAction {
 public:
  ExchangeTransaction(int number, std::shared_ptr<ExchangeDone> done)
      : OutboundTransAction(number, SOCKET_STREAM), done_(std::move(done)) {}
  int reInit(int) override { return 0; }
  void dequeued() override;

 private:
  std::shared_ptr<ExchangeDone> done_;
};

// Runs tx (which holds done) to target on port (or on the local socket at local_path, when
// given); true when it ran to its end within connect_s + answer_s (+5) seconds, else it is
// purged. tx keeps the caller's reference.
bool run_exchange(ExchangeTransaction* tx, ExchangeDone& done, Machine* target, int port,
                  int connect_s, int answer_s, const char* local_path = nullptr);
