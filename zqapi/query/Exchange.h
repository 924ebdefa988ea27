#pragma once
// One request of a tool to a daemon on a queue of its own, never tried again, with the whole
// exchange bounded in time: what the query and command objects share.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lib/trans/TransAction.h"

class CmdParms;
class InternetSocket;
class Machine;
class ZqStream;
struct ProvenIdentity;

// The daemon kinds a tool asks, as the query interface numbers them.
int daemon_port(int daemon);

// A tool's -X pass that names another cluster (ZQ_CLUSTER_LIST, its first name): the
// request is relayed through this machine's job queue daemon, never sent to that cluster's
// central manager (lib/query/RemoteRelay.h). 0 when the final answer says it was taken; else
// -1. text holds every answer's message in order, or why nothing came.
int relay_to_cluster(CmdParms& parms, const std::string& cluster, int issuedCommand,
                     std::string& text);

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

// A tool's listening port for what a daemon sends it back: waits for the next connection of
// transaction number on socket, proven to come from a daemon of this cluster on machine from
// (others are refused, logged and closed); self is this machine. The stream, left where the
// records begin (the sender's identity in *proven, when given); null once wake is readable
// (the listener stops).
std::unique_ptr<ZqStream> accept_daemon_transaction(InternetSocket* socket, int wake, int number,
                                                    Machine* self, Machine* from,
                                                    ProvenIdentity* proven = nullptr);
// The daemon's side: connects to such a tool on host and port and opens transaction number
// to it, the tool proving itself as user (or a daemon user). The stream, left where the
// records begin; null with why, reached telling whether the connection itself was made.
std::unique_ptr<ZqStream> connect_to_waiting_tool(const char* host, int port, int number,
                                                  uid_t user, bool& reached, string& why);
