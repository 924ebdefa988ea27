// Three clusters of a scale-across multicluster in network namespaces: the local clusters
// make first contact through the main cluster's inbound job queue daemon and are marked up;
// a local negotiator killed with -9 is marked down, and once its master restarted it the main
// cluster resets it (down, then up) and asks its job queue daemon to fetch the cluster's jobs
// again (116).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { MAIN = 0, WEST = 1, NORTH = 2 };

class ClusterMembershipHosts : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west", "north"}, "zqcm", "10.217")); }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"},
                     {"efused", "annot", "rror", "SA:", "luster", "VERIDO", "Transaction 10", "Transaction 18"});
  }
  // How often text is in host i's log named.
  int count(int i, const std::string& name, const std::string& text) {
    const std::string l = log(i, name);
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(ClusterMembershipHosts, AKilledLocalNegotiatorIsMarkedDownAndResetAfterItsRestart) {
  // Each cluster on keys of its own: the negotiators prove themselves to each other (and to
  // the inbound job queue daemons) with their cluster keys.
  ASSERT_NO_FATAL_FAILURE(startCluster(MAIN, "LOCAL_CM_POLLING_INTERVAL = 2\n"));
  ASSERT_NO_FATAL_FAILURE(startCluster(WEST));
  ASSERT_NO_FATAL_FAILURE(startCluster(NORTH));
  const int main = clusters[MAIN].cm(), west = clusters[WEST].cm();

  // First contact, then the reset that it is followed by: both locals are up.
  for (const char* name : {"west", "north"})
    ASSERT_TRUE(waitLog(main, "NegotiatorLog", std::string("Cluster ") + name + " is marked UP.", 90)) << name;
  EXPECT_TRUE(waitLog(west, "NegotiatorLog", "SA: the contact of cluster east is known.", 10));
  EXPECT_TRUE(waitLog(main, "SchedLog", "contact of cluster west", 10)) << "104 came through the inbound daemon";

  const pid_t negotiator = childRunning(masters[west], "/cm/Zorq_negotiator");
  ASSERT_GT(negotiator, 0);
  const int ups = count(main, "NegotiatorLog", "Cluster west is marked UP.");
  const int refetches = count(main, "NegotiatorLog", "Transaction 116 ");
  ASSERT_EQ(kill(negotiator, SIGKILL), 0);

  // Down (its poll fails or the reset after its restart finds it up), then up again once the
  // restarted negotiator made contact, with a refetch of its jobs.
  ASSERT_TRUE(waitLog(main, "NegotiatorLog", "Cluster west is marked DOWN.", 90));
  ASSERT_TRUE(zqtest::within(120, [&] { return count(main, "NegotiatorLog", "Cluster west is marked UP.") > ups; }));
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "SA: Starting thread to reset cluster west state.", 10));
  const std::string l = log(main, "NegotiatorLog");
  const size_t down = l.find("Cluster west is marked DOWN.");
  ASSERT_NE(down, std::string::npos);
  EXPECT_NE(l.find("Cluster west is marked UP.", down), std::string::npos) << "up after down";
  EXPECT_TRUE(zqtest::within(30, [&] { return count(main, "NegotiatorLog", "Transaction 116 ") > refetches; }))
      << "RefetchJobs to the main cluster's job queue daemon";
  EXPECT_GT(childRunning(masters[west], "/cm/Zorq_negotiator"), 0) << "the master restarted it";
  EXPECT_EQ(log(main, "NegotiatorLog").find("Cluster north is marked DOWN."), std::string::npos);
}

}  // namespace
