// The virtual address client against our server program (platform/vipserver), one pool of
// 8 addresses: addresses are handed out in order, a request the pool cannot meet reserves
// nothing, a step cannot take addresses another step holds, a release gives back exactly what
// the step holds, and the configuration names each network's server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/vip/VantrelVipClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"

using namespace zqtest;

namespace {

class VipClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    for (int tries = 0; tries < 5; ++tries) {
      port = freePort();
      server = std::make_unique<DaemonProcess>(
          "platform/vipserver/zq_vipserver", cluster.writeConfig(""),
          std::vector<std::string>{"-p", std::to_string(port), "-a", "10.9.0.1", "-c", "8", "-m", "255.255.0.0"},
          cluster.dir() + "/vip.out");
      if (server->start() && server->waitOutput("listening on", 10)) break;
    }
    ASSERT_TRUE(listening(port));
  }
  // The text of what the call threw, "" when it did not.
  template <class Fn>
  static std::string thrown(Fn fn) {
    try {
      fn();
    } catch (ZqError* e) {
      std::string t = e->text().data();
      delete e;
      return t;
    }
    return "";
  }
  int freeNow(VantrelVipClient& c) {
    int f = -1, total = -1;
    c.status(0, 0, &f, &total);
    EXPECT_EQ(total, 8);
    return f;
  }
  TestCluster cluster;
  std::unique_ptr<DaemonProcess> server;
  int port = 0;
};

TEST_F(VipClient, AddressesAreHandedOutReservedAgainAndGivenBack) {
  VantrelVipClient c("net0", "127.0.0.1", port);
  std::string mask;
  c.getVipserverNetmask(mask);
  EXPECT_EQ(mask, "255.255.0.0");
  std::vector<std::string> a, b;
  c.get(5, a, "h.1.0");
  EXPECT_EQ(a, (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5"}));
  EXPECT_EQ(freeNow(c), 3);
  // More than is free: nothing is held.
  EXPECT_NE(thrown([&] { c.get(4, b, "h.2.0"); }).find("only 3 addresses are free"), std::string::npos);
  EXPECT_EQ(freeNow(c), 3);
  // Another step cannot take what this one holds, and gets none of the rest either.
  EXPECT_NE(thrown([&] { c.use({"10.9.0.6", "10.9.0.2"}, "h.2.0"); }).find("10.9.0.2 is held by h.1.0"),
            std::string::npos);
  EXPECT_EQ(freeNow(c), 3);
  // Nor anything outside the pool.
  EXPECT_NE(thrown([&] { c.use({"10.9.0.99"}, "h.2.0"); }), "");
  // A release gives back only what the step holds.
  EXPECT_EQ(c.release({"10.9.0.1", "10.9.0.2"}, "h.2.0"), 0);
  EXPECT_EQ(c.release(a, "h.1.0"), 5);
  EXPECT_EQ(freeNow(c), 8);
  // After a restart the same addresses are reserved again for the step, which holds them.
  c.use(a, "h.1.0");
  EXPECT_EQ(freeNow(c), 3);
  EXPECT_NE(thrown([&] { c.use({a[0]}, "h.2.0"); }), "");
  EXPECT_EQ(c.release(a, "h.1.0"), 5);
}

TEST_F(VipClient, AServerThatDoesNotAnswerIsAnError) {
  server.reset();
  VantrelVipClient c("net0", "127.0.0.1", port);
  std::vector<std::string> a;
  EXPECT_NE(thrown([&] { c.get(1, a, "h.1.0"); }).find("net0"), std::string::npos);
  EXPECT_TRUE(a.empty());
}

TEST_F(VipClient, TheConfigurationNamesEachNetworksServer) {
  struct Case {
    const char* config;
    const char* network;
    bool found;
  } cases[] = {
      {"DROVANE_VIPSERVER_PORT = 9700\nDROVANE_VIPSERVER_HOSTS = net0:127.0.0.1 net1:127.0.0.2\n", "net1", true},
      {"DROVANE_VIPSERVER_PORT = 9700\nDROVANE_VIPSERVER_HOSTS = net0:127.0.0.1\n", "net1", false},
      {"DROVANE_VIPSERVER_HOSTS = net0:127.0.0.1\n", "net0", false},  // no port
      {"DROVANE_VIPSERVER_PORT = 9700\nDROVANE_VIPSERVER_HOSTS = net0: :x net0x:h\n", "net0", false},
  };
  for (const Case& c : cases) {
    ZqConfigSources src;
    const std::string conf = cluster.writeConfig(c.config);
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    std::unique_ptr<VantrelVipClient> v(findVipserver(c.network));
    EXPECT_EQ(v != nullptr, c.found) << c.config;
    if (v) {
      EXPECT_EQ(v->network(), c.network);
    }
  }
}

}  // namespace
