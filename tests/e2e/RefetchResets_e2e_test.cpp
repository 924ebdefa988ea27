// Refetch resets across a scale-across multicluster in network namespaces: the main cluster's
// negotiator asks its job queue daemon to have other clusters' negotiators fetch its jobs
// again (116); that daemon resets at the local cluster's negotiator (180, proven as the main
// cluster there), which takes the reset from that daemon and fetches its jobs (181).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;
using zqtest::count;

enum { MAIN = 0, LOCAL = 1 };

class RefetchResets : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqrr", "10.243")); }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"},
                     {"efused", "annot", "rror", "luster", "VERIDO", "Reset", "reset", "SendAll", "116", "180", "181"});
  }
  int a() const { return clusters[MAIN].cm(); }
  int b() const { return clusters[LOCAL].cm(); }
};

// Mode 1 as the main cluster's negotiator sends it once beta is marked up (beta listed), then
// mode 0 (every scale-across cluster that is up and whose contact is known) from a sender at
// the central manager's machine, since this negotiator sends only lists: each 116 is answered
// 1, and each reset is taken at beta's negotiator from alpha's daemon and followed by the
// fetch of that daemon's jobs.
TEST_F(RefetchResets, EachRefetchModesResetIsTakenByTheOtherClustersNegotiator) {
  ASSERT_NO_FATAL_FAILURE(startCluster(MAIN, "LOCAL_CM_POLLING_INTERVAL = 2\n"));
  ASSERT_NO_FATAL_FAILURE(startCluster(LOCAL));
  const std::string taken = "Got ScheddReset command from " + addr(a()) + "\n";
  const std::string fetched = "SendAllJobs: 0 jobs of the schedd on " + addr(a()) + " reconciled.";
  const std::string queued = "RefetchJobsInboundTx::do_command: Queuing reset to cluster beta.";
  ASSERT_TRUE(waitLog(a(), "NegotiatorLog", "Cluster beta is marked UP.", 90));
  EXPECT_TRUE(zqtest::within(60, [&] { return count(log(b(), "NegotiatorLog"), fetched) >= 1; }))
      << log(b(), "NegotiatorLog");
  EXPECT_NE(log(a(), "NegotiatorLog").find("Transaction 116 with " + addr(a()) + " ended, status 1"), std::string::npos);
  const std::string bl = log(b(), "NegotiatorLog");
  EXPECT_NE(bl.find("transaction 180 (RemoteScheddReset) from " + addr(a()) + ", user cluster alpha"), std::string::npos)
      << bl;
  EXPECT_EQ(count(bl, taken), 1u) << bl;

  // Mode 0 at alpha's job queue daemon, from alpha's central manager's machine.
  const std::string munge = clusters[MAIN].munged->socket(), to = addr(a()), out = dir + "/refetch0.out";
  const pid_t p = zqtest::spawnInNamespace(nets->names[a()], addr(a()), out, [&] {
    setenv("ZORQ_MUNGE_SOCKET", munge.c_str(), 1);
    std::unique_ptr<ZqStream> s = openAsDaemon(116, to);
    if (!s) return 2;
    int mode = 0, ack = 0;
    if (!s->route(mode) || !s->endofrecord(1)) return 3;
    s->decode();
    if (!s->route(ack) || ack != 1) return 4;
    return 0;
  });
  ASSERT_GT(p, 0);
  ASSERT_NO_FATAL_FAILURE(awaitPeer(p, out));
  EXPECT_TRUE(zqtest::within(60, [&] { return count(log(b(), "NegotiatorLog"), fetched) >= 2; }))
      << log(b(), "NegotiatorLog");
  EXPECT_EQ(count(log(b(), "NegotiatorLog"), taken), 2u);
  // The first reset asked for beta's contact (newly up), the second went as its contact was known.
  EXPECT_EQ(count(log(a(), "SchedLog"), "Requesting contact with the central manager of cluster beta."), 1u);
  EXPECT_EQ(count(log(a(), "SchedLog"), queued), 1u) << log(a(), "SchedLog");
  // Nothing was refused at beta's door (only connections before a daemon listened).
  const std::string l = log(b(), "NegotiatorLog");
  EXPECT_EQ(count(l, "refused"), count(l, "Connection refused")) << l;
}

}  // namespace
