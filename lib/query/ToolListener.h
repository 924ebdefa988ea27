#pragma once
// A tool's listening port for what a daemon of this cluster sends back while the tool waits
// (the answers of a relayed request, of a job's journey to another cluster, the reports of a
// spool move): an ephemeral port, one thread that takes the proven connections one at a time,
// and a wake pipe that stops it.
#include <functional>
#include <string>
#include <thread>

class InternetSocket;
class Machine;
class ZqStream;
struct ProvenIdentity;

class ToolListener {
 public:
  // One connection, proven to come from a daemon of this cluster on the expected machine,
  // with its stream left where the records begin; called on the listener's thread.
  using Take = std::function<void(ZqStream&, const ProvenIdentity&)>;

  ToolListener() = default;
  ~ToolListener();
  ToolListener(const ToolListener&) = delete;
  ToolListener& operator=(const ToolListener&) = delete;

  // Listens on an ephemeral port for transaction number from a daemon on machine from; self
  // is this machine as the proofs name it. false with why when it cannot.
  bool start(int number, Machine* self, Machine* from, Take take, std::string& why);
  int port() const;
  // Ends the thread (take is not called after it returns) and closes the port; again is
  // harmless. An owner whose take uses its own members stops before they go.
  void stop();

 private:
  InternetSocket* socket_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};
