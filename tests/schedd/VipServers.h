#pragma once
// Our virtual address servers (platform/vipserver) for a test, one per network on loopback,
// each with its own pool; the client of each by network name, and its free count.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/vip/VantrelVipClient.h"
#include "schedd/steps/VipFile.h"
#include "tests/support/DaemonTest.h"

namespace viptest {

class VipServers {
 public:
  explicit VipServers(zqtest::TestCluster& cluster) : cluster_(cluster) {}
  // The server of network with count addresses from first; false when none came up.
  bool serve(const std::string& network, const std::string& first, int count) {
    for (int tries = 0; tries < 5; ++tries) {
      const int port = zqtest::freePort();
      auto p = std::make_unique<zqtest::DaemonProcess>(
          "platform/vipserver/zq_vipserver", cluster_.writeConfig(""),
          std::vector<std::string>{"-p", std::to_string(port), "-a", first, "-c", std::to_string(count), "-m",
                                   "255.255.255.0"},
          cluster_.dir() + "/" + network + ".out");
      if (p->start() && p->waitOutput("listening on", 10)) {
        ports[network] = port;
        servers_.push_back(std::move(p));
        return true;
      }
    }
    return false;
  }
  // The servers by network name; a network without one has none.
  vipfile::FindServer find() {
    return [this](const std::string& n) -> std::unique_ptr<VantrelVipClient> {
      auto it = ports.find(n);
      if (it == ports.end()) return nullptr;
      return std::make_unique<VantrelVipClient>(n, "127.0.0.1", it->second);
    };
  }
  int freeOn(const std::string& network) {
    int f = -1;
    find()(network)->status(0, 0, &f);
    return f;
  }

  std::map<std::string, int> ports;

 private:
  zqtest::TestCluster& cluster_;
  std::vector<std::unique_ptr<zqtest::DaemonProcess>> servers_;
};

}  // namespace viptest
