// Three clusters of a scale-across multicluster in network namespaces, each with its own
// munged and cluster key pair: their negotiators (and the main cluster's job queue daemon,
// its inbound one) start and stop cleanly.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { MAIN = 0, WEST = 1, NORTH = 2 };

class ClusterHosts : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west", "north"}, "zqch", "10.216")); }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "SA:", "luster"});
  }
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

}  // namespace
