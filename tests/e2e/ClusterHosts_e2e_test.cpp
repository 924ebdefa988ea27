// Three clusters of a scale-across multicluster in network namespaces, each with its own
// munged and cluster key pair: their negotiators (and the main cluster's job queue daemon,
// its inbound one) start and stop cleanly; a local cluster's negotiator is heard by the
// main one through the proof between clusters, and refused when its key is not authorised
// there or its machine is not the cluster's central manager.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { MAIN = 0, WEST = 1, NORTH = 2 };

class ClusterHosts : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west", "north"}, "zqch", "10.216"));
    for (const Cluster& c : clusters) admins.push_back(zqtest::readFile(c.admin));
  }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "SA:", "luster"});
  }
  // Each cluster's administration file as made.
  std::vector<std::string> admins;
};

TEST_F(ClusterHosts, EachClustersDaemonsStartAndStopOnKeysOfTheirOwn) {
  // Every cluster holds its own munge key and key pair, and trusts the others' public keys.
  for (const Cluster& c : clusters) {
    for (const Cluster& other : clusters)
      if (&other != &c) {
        EXPECT_NE(zqtest::readFile(c.munged->keyFile()), zqtest::readFile(other.munged->keyFile()));
        EXPECT_EQ(zqtest::readFile(c.auth + "/authorized_keys/" + other.name + ".pub"),
                  zqtest::readFile(other.auth + "/cluster_key.pub"));
      }
  }
  for (size_t k = 0; k < clusters.size(); ++k) ASSERT_NO_FATAL_FAILURE(startCluster(k));
  for (const Cluster& c : clusters)
    EXPECT_TRUE(waitLog(c.cm(), "NegotiatorLog", "listening on", 60)) << c.name;
  EXPECT_TRUE(waitLog(clusters[MAIN].cm(), "SchedLog", "listening on", 60));
  stopMasters(masters.data(), masters.size());
  for (const Cluster& c : clusters)
    EXPECT_EQ(log(c.cm(), "MasterLog").find("attempting to restart"), std::string::npos) << c.name;
}

// A local cluster's negotiator makes first contact (104, through the main cluster's inbound
// job queue daemon), then tells the main one that it started (185) and that it stops (186);
// the main cluster hears them all, proven by west's key, and resets, then marks down, west.
TEST_F(ClusterHosts, TheMainClusterHearsALocalClusterByItsKey) {
  const int east = clusters[MAIN].cm(), west = clusters[WEST].cm();
  ASSERT_NO_FATAL_FAILURE(startCluster(MAIN));
  ASSERT_TRUE(waitLog(east, "NegotiatorLog", "listening on", 60));
  ASSERT_NO_FATAL_FAILURE(startCluster(WEST));
  EXPECT_TRUE(waitLog(east, "SchedLog", "contact of cluster west from", 60));
  EXPECT_TRUE(waitLog(east, "NegotiatorLog", "SA: Starting thread to reset cluster west state.", 60));
  EXPECT_TRUE(waitLog(east, "NegotiatorLog", "Cluster west is marked UP.", 30));
  stopMasters(&masters[west], 1);
  EXPECT_TRUE(waitLog(east, "NegotiatorLog", "Cluster west is marked DOWN.", 30));
  EXPECT_EQ(log(east, "NegotiatorLog").find("\"west\" refused"), std::string::npos);
  EXPECT_EQ(log(east, "SchedLog").find("\"west\" refused"), std::string::npos);
  EXPECT_EQ(log(east, "NegotiatorLog").find("(claims host"), std::string::npos);
}

// The main cluster's view of west is changed for one case; west's negotiator, started and
// stopped, changes nothing at the main cluster and each of its messages leaves its refusal:
// its first contact at the main cluster's inbound job queue daemon (so no reset follows),
// its stop notice at the negotiator.
TEST_F(ClusterHosts, ALocalClusterThatCannotProveItselfIsRefused) {
  const int east = clusters[MAIN].cm(), west = clusters[WEST].cm();
  const std::string westAddr = addr(west);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string refusal, stopRefusal;
  } cases[] = {
      {"its key is not authorised", [&] { ASSERT_EQ(unlink((clusters[MAIN].auth + "/authorized_keys/west.pub").c_str()), 0); },
       "transaction 104 from " + westAddr + ":",
       "transaction 186 from " + westAddr + ":"},
      {"its machine is not the cluster's central manager",
       [&] {
         std::string text = zqtest::readFile(clusters[MAIN].admin);
         const std::string from = "west: type = cluster\n\tcentral_managers = " + westAddr;
         const size_t at = text.find(from);
         ASSERT_NE(at, std::string::npos);
         text.replace(at, from.size(), "west: type = cluster\n\tcentral_managers = " + addr(NORTH + 1));
         cluster.writeFile("Zorq_admin_" + clusters[MAIN].name, text);
       },
       "RemoteCMContact from " + westAddr +
           " for cluster \"west\" refused: the machine is not a central manager of the cluster.",
       "LocalCMShutdownCmd from " + westAddr +
           " for cluster \"west\" refused: the machine is not a central manager of the cluster."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh key pair set-up for each case: the hosts' logs and keys as made.
    ASSERT_NO_FATAL_FAILURE(authorize(clusters[MAIN], clusters[WEST]));
    ASSERT_NO_FATAL_FAILURE(c.change());
    ASSERT_NO_FATAL_FAILURE(startCluster(MAIN));
    ASSERT_TRUE(waitLog(east, "NegotiatorLog", "listening on", 60));
    ASSERT_NO_FATAL_FAILURE(startCluster(WEST));
    EXPECT_TRUE(waitLog(east, "SchedLog", c.refusal, 60));
    stopMasters(&masters[west], 1);
    // The stop notice is refused as well; nothing was heard from west.
    EXPECT_TRUE(waitLog(east, "NegotiatorLog", c.stopRefusal, 30));
    EXPECT_EQ(log(east, "NegotiatorLog").find("cluster west state"), std::string::npos);
    EXPECT_EQ(log(east, "NegotiatorLog").find("Cluster west is marked"), std::string::npos);
    stopMasters(masters.data(), masters.size());
    // The next case starts from the logs of its own.
    for (int h : {east, west}) zqtest::runQuiet("rm -f " + machineDir(h) + "/log/*");
    ASSERT_NO_FATAL_FAILURE(writeConfig(east, clusterConfig(east)));
    cluster.writeFile("Zorq_admin_" + clusters[MAIN].name, admins[MAIN]);
  }
}

}  // namespace
