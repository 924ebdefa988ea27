// Two clusters in network namespaces, each on keys of its own: a tool's command for the other
// cluster goes through the job queue daemon of its machine, which relays it to the other
// cluster's inbound job queue daemon (proven with the cluster's key); the answer comes back
// the same way to the waiting tool. A daemon that is not an inbound one of its cluster refuses
// the relay, and the tool hears 2512-258.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { A = 0, B = 1 };

class CommandRelayHosts : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqrl", "10.231")); }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "VERIDO", "RemoteCmd"});
  }
  // zqcancel -X cluster on host i: its exit status and output.
  zqtest::Ran cancelAt(int i, const std::string& cluster) {
    return zqtest::runInNamespace(nets->names[i], addr(i), configFile(i), dir,
                                  {build + "/commands/zqcancel", "-X", cluster, addr(i) + ".1"},
                                  machineDir(i) + "/zqcancel.out", 120);
  }
  // Starts both clusters and waits until each job queue daemon listens.
  void startBoth() {
    for (size_t k = 0; k < clusters.size(); ++k) ASSERT_NO_FATAL_FAILURE(startCluster(k));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
};

// The round trip through both job queue daemons, each proven to the other by its cluster's
// key: beta's inbound daemon takes the request from alpha's and answers it; alpha's daemon
// hands the answer to the tool. No tool spoke to beta.
TEST_F(CommandRelayHosts, ACommandForAnotherClusterTravelsThroughBothJobQueueDaemons) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const zqtest::Ran r = cancelAt(a, "beta");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("RemoteCmd: The remote command is not carried out in cluster beta"), std::string::npos)
      << r.out << log(a, "SchedLog");
  EXPECT_NE(log(a, "SchedLog").find("asks cluster beta"), std::string::npos);
  EXPECT_NE(log(b, "SchedLog").find("ScheddRemoteCmdInbound: RemoteCmd: The remote command is not carried out"),
            std::string::npos)
      << log(b, "SchedLog");
  EXPECT_EQ(log(b, "SchedLog").find("refused"), std::string::npos) << log(b, "SchedLog");
  EXPECT_EQ(log(a, "SchedLog").find("refused"), std::string::npos) << log(a, "SchedLog");
  EXPECT_EQ(log(b, "NegotiatorLog").find("Got Remove"), std::string::npos) << "beta's central manager heard nothing";
}

// beta's own stanza no longer names its daemon an inbound one: it refuses alpha's relay (2),
// which ends at once with 2512-258 and no second try.
TEST_F(CommandRelayHosts, ADaemonThatIsNoInboundOneRefusesTheRelay) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  std::string text = zqtest::readFile(clusters[B].admin);
  const std::string from = "beta: type = cluster\n\tlocal = true\n\tcentral_managers = " + addr(b) +
                           "\n\tinbound_schedds = " + addr(b);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), "beta: type = cluster\n\tlocal = true\n\tcentral_managers = " + addr(b) +
                                    "\n\tinbound_schedds = " + addr(a));
  cluster.writeFile("Zorq_admin_beta", text);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const zqtest::Ran r = cancelAt(a, "beta");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("RemoteCmd: 2512-258 Remote Schedd Zorq_schedd is not configured as an inbound_hosts for "
                       "this cluster."),
            std::string::npos)
      << r.out << log(a, "SchedLog");
  EXPECT_NE(log(b, "SchedLog").find("is not configured to receive remote command from cluster alpha"),
            std::string::npos)
      << log(b, "SchedLog");
  EXPECT_EQ(log(a, "SchedLog").find("failed."), std::string::npos) << "no attempt failed";
}

}  // namespace
