/*
 * Works out how the daemon reaches its peers: the execute nodes' port, the job id inside a step
 * id, and queues to programs that users run themselves. waiterQueue returns the queue held for a
 * host, port, user and retry count, or makes one through userQueue and remembers it. The map and
 * the order deque are guarded by waiters_m and change together, so that they hold the same keys.
 */
#include "schedd/ScheddPeers.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"

namespace {

enum { STARTD_STREAM_PORT_DEFAULT = 9611 };

// The API process runs as the job's owner, not as a daemon of the cluster: it proves itself
// as one or the other before it is sent anything.
class ApiQueue : public MachineStreamQueue {
 public:
  ApiQueue(int port, uid_t owner) : MachineStreamQueue(nullptr, port), owner_(owner) {}

 protected:
  int sendHeader(ZqStream& s, OutboundTransAction* tx, string& why) override {
    Machine* m = tx->peerMachine();
    return open_transaction_to_user(s, tx->routeFlag(), m ? m->name().data() : "", port(),
                                    owner_, why);
  }

 private:
  uid_t owner_;
};

}  // namespace

namespace dispatch {

int startdPort() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("STARTD_STREAM_PORT", STARTD_STREAM_PORT_DEFAULT, 1, 65535)
             : STARTD_STREAM_PORT_DEFAULT;
}

string jobOfStep(const string& stepId) {
  const char* id = stepId.data();
  // Cuts at the last dot, since the host part may hold dots itself: "node1.site.12.0" gives
  // "node1.site.12".
  const char* dot = strrchr(id, '.');
  return dot ? string(id, static_cast<size_t>(dot - id)) : stepId;
}

}  // namespace dispatch

namespace apinotify {

MachineQueue* userQueue(int port, uid_t user, int retries) {
  MachineQueue* q = new ApiQueue(port, user);
  q->setQueueParameters("API", port, SOCKET_STREAM);
  // The transaction's own limit decides; the queue's waits are 1 s and 2 s.
  MachineQueue::RetryPolicy p = q->retryPolicy();
  // The first try counts as an attempt, so retries = 3 allows 4.
  p.max_attempts = retries + 1;
  q->setRetryPolicy(p);
  return q;
}

namespace {
std::mutex waiters_m;
std::map<std::string, MachineQueue*> waiterQueues;
std::deque<std::string> waiterOrder;
constexpr size_t MAX_WAITER_QUEUES = 64;
}  // namespace

MachineQueue* waiterQueue(const string& host, int port, uid_t user, int retries) {
  const std::string key = std::string(host.data() ? host.data() : "") + ":" + std::to_string(port) +
                          ":" + std::to_string(static_cast<long>(user)) + ":" + std::to_string(retries);
  MachineQueue* old = nullptr;
  MachineQueue* q = nullptr;
  {
    std::lock_guard<std::mutex> g(waiters_m);
    auto it = waiterQueues.find(key);
    if (it != waiterQueues.end()) return it->second;
    // Age decides, not use: a hit above does not move its key, and the 65th key pushes out the
    // first.
    if (waiterOrder.size() >= MAX_WAITER_QUEUES) {
      old = waiterQueues[waiterOrder.front()];
      waiterQueues.erase(waiterOrder.front());
      waiterOrder.pop_front();
    }
    q = userQueue(port, user, retries);
    waiterQueues[key] = q;
    waiterOrder.push_back(key);
  }
  // Done after the guard's scope, so that waiters_m is not held during the shutdown.
  if (old) {
    old->shutdown();
    old->rel_ref("apinotify::waiterQueue");
  }
  return q;
}

}  // namespace apinotify
