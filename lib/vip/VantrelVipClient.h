#pragma once
// The client of a network's virtual address server (platform/vipserver, docs/vipserver.md):
// one request per connection, one answer line back, each bounded in time. The addresses a
// step holds are handed out (get), reserved again after a restart (use) and given back
// (release) under the step's id. Every failure throws a ZqError* (the caller deletes it).
#include <string>
#include <vector>

class VantrelVipClient {
 public:
  // The server of network on host:port.
  VantrelVipClient(std::string network, std::string host, int port);

  const std::string& network() const { return network_; }
  // Free and total addresses of the pool (the arguments are the product's and unused).
  void status(int, int, int* free = nullptr, int* total = nullptr);
  void getVipserverNetmask(std::string& netmask);
  // count addresses for the step, in the pool's order; none are held when it fails.
  void get(int count, std::vector<std::string>& addresses, const std::string& stepId);
  // The addresses again for the step: refused (nothing changed) when another step holds one.
  void use(const std::vector<std::string>& addresses, const std::string& stepId);
  // Gives back those of the addresses that the step holds; how many.
  int release(const std::vector<std::string>& addresses, const std::string& stepId);

  // How long one request may take, in all.
  static constexpr int TIMEOUT_MS = 10000;

 private:
  // The answer's words after "OK"; throws on anything else.
  std::vector<std::string> ask(const std::string& request);
  std::string network_, host_;
  int port_;
};

// The server of a network as the configuration names it: DROVANE_VIPSERVER_PORT, and
// DROVANE_VIPSERVER_HOSTS, blank-separated "network:host" pairs. Null (and nothing made) when
// the network has none or the port is not above 0; the caller deletes it.
VantrelVipClient* findVipserver(const std::string& network);
