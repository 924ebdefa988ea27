// 104 at an inbound job queue daemon: passed on to this cluster's negotiator only when a
// central manager of the cluster it names sends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/frame/NetProcess.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "schedd/cluster/RemoteCMContact.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"

namespace {

// Records what would go to the negotiator.
class Relay : public ZqNetProcess {
 public:
  Relay() : ZqNetProcess(1) {}
  // Nothing is sent from here; only the transaction's number is kept. The reference taken and
  // dropped at once frees a transaction that nobody else holds, so the test does not leak it.
  int queueNegotiator(OutboundTransAction* tx) override {
    numbers.push_back(tx->number());
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 1;
  }
  std::vector<int> numbers;
};

TEST(RemoteCMContact, OnlyACentralManagerOfTheNamedClusterIsPassedOn) {
  zqtest::TestCluster tc;
  ASSERT_TRUE(tc.ready()) << tc.error();
  std::string admin = tc.writeFile("admin",
                                   "east: type = cluster\n\tcentral_managers = localhost\n"
                                   "\tmain_scale_across_cluster = true\n"
                                   "west: type = cluster\n\tcentral_managers = 127.0.0.2\n"
                                   "\tallow_scale_across_jobs = true\n");
  std::string conf = tc.writeConfig("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = east\n");
  ZqConfigSources src;
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test_schedd_remote_cm_contact", &src), 0);
  ZqMCluster::load();
  Relay daemon;
  Machine* westcm = Machine::get_machine("127.0.0.2");
  Machine* other = Machine::get_machine("127.0.0.3");
  struct Case {
    const char* what;
    ProvenIdentity id;
    const char* cluster;
    // The answers tell two refusals apart: -1 for a sender that may not speak for the cluster, 0
    // for a cluster name that is not configured. Neither may reach the negotiator, so relayed is
    // checked beside the answer.
    int answered;
    size_t relayed;
  } cases[] = {
      {"the named cluster's central manager", zqtest::provenCluster(westcm, "west"), "west", 1, 1},
      {"a machine that is not its central manager", zqtest::provenCluster(other, "west"), "west", -1,
       0},
      {"another cluster proven", zqtest::provenCluster(westcm, "east"), "west", -1, 0},
      {"this cluster's daemon credentials", zqtest::provenSender(westcm), "west", -1, 0},
      {"an unproven sender", ProvenIdentity{}, "west", -1, 0},
      {"a name that is no configured cluster", zqtest::provenCluster(westcm, "west"), "nowhere", 0,
       0},
  };
  for (const Case& c : cases) {
    // One relay serves each case, so the numbers of the case before must go, or a later count of 0
    // would fail.
    daemon.numbers.clear();
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string n(c.cluster);
      s.route(n);
    });
    std::vector<char> out =
        zqtest::runInbound<RemoteCMContactInboundTransaction>(104, in, c.id, c.id.machine);
    EXPECT_EQ(zqtest::answerOf(out), c.answered) << c.what;
    EXPECT_EQ(daemon.numbers.size(), c.relayed) << c.what;
  }
  // The known clusters are not owned by this test's objects; cleared here, they do not reach a
  // later test of the process.
  ZqMCluster::clear_known();
}

}  // namespace
