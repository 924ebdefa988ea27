// Zorq_negotiator as the main cluster of a multicluster: the messages of a local cluster's
// negotiator (reset 185, stop notice 186) open with the proof between clusters and are
// answered and acted on when the cluster proven is the one they name and they come from one of its
// central managers; refused, unanswered, otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/net/Socket.h"

namespace {

// Sends number with the given texts from this process (host "localhost"), proven with keys
// as that cluster to east; the integer answered, or -1 when the negotiator closed the
// connection instead.
int tell(int port, const ClusterKeys& keys, int number, const std::vector<std::string>& texts) {
  SocketConnection* c = zqtest::connectTcp(port);
  if (c == nullptr) return -2;
  ZqStream s(c);
  s.decode();
  s.skiprecord();
  s.encode();
  string why;
  if (!open_cluster_transaction_as(s, static_cast<RouteFlag_t>(number), "localhost", port, keys,
                                   string("east"), why, "localhost"))
    return -1;
  for (const std::string& t : texts) {
    string text(t.c_str());
    if (!s.route(text)) return -1;
  }
  if (!s.endofrecord(1)) return -1;
  s.decode();
  int answer = 0;
  return s.route(answer) ? answer : -1;
}

TEST(MultiClusterProgram, LocalClustersAreHeardFromTheirCentralManagersOnly) {
  zqtest::TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  const int port = zqtest::freePort(), collector = zqtest::freePort();
  // The negotiator is east's, on east's keys; it trusts west and north, not south. This
  // process holds all three clusters' keys: west's central manager is this host, north's
  // another.
  std::vector<std::string> dirs;
  for (const char* name : {"east", "west", "north", "south"}) {
    const std::string d = cluster.dir() + "/" + name + "_auth";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(zqtest::makeClusterKeys(d)) << name;
    dirs.push_back(d);
  }
  ASSERT_TRUE(zqtest::authorizeCluster(dirs[0], "west", dirs[1]));
  ASSERT_TRUE(zqtest::authorizeCluster(dirs[0], "north", dirs[2]));
  for (size_t i = 1; i < dirs.size(); ++i) ASSERT_TRUE(zqtest::authorizeCluster(dirs[i], "east", dirs[0]));
  const ClusterKeys west{string("west"), string(dirs[1].c_str())};
  const ClusterKeys north{string("north"), string(dirs[2].c_str())};
  const ClusterKeys south{string("south"), string(dirs[3].c_str())};
  // west claimed with north's key.
  const ClusterKeys forged{string("west"), string(dirs[2].c_str())};
  std::string admin = cluster.writeFile("admin",
                                        "east: type = cluster\n"
                                        "\tcentral_managers = localhost\n"
                                        "\tmain_scale_across_cluster = true\n"
                                        "west: type = cluster\n"
                                        "\tcentral_managers = localhost\n"
                                        "\tallow_scale_across_jobs = true\n"
                                        "north: type = cluster\n"
                                        "\tcentral_managers = 127.0.0.2\n"
                                        "\tallow_scale_across_jobs = true\n"
                                        "south: type = cluster\n"
                                        "\tcentral_managers = localhost\n"
                                        "\tallow_scale_across_jobs = true\n");
  std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = east\nCLUSTER_AUTH_DIR = " + dirs[0] +
      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) + "\nNEGOTIATOR_DEBUG = D_MUSTER\n");
  zqtest::DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                                   cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(zqtest::within(20, [&] { return zqtest::listening(port); }));

  EXPECT_EQ(tell(port, west, 185, {"west"}), 1);
  EXPECT_TRUE(negotiator.waitOutput("SA: Starting thread to reset cluster west state.", 10));
  // The reset's thread has to have acted before the stop notice comes: a notice that finds
  // the reset still queued takes its place, and the cluster, down, is left as it is.
  EXPECT_TRUE(negotiator.waitOutput("Cluster west is marked UP.", 10));
  EXPECT_EQ(tell(port, west, 186, {"west", ""}), 1);
  EXPECT_TRUE(negotiator.waitOutput("Cluster west is marked DOWN.", 10));

  EXPECT_EQ(tell(port, north, 186, {"north", ""}), -1);
  EXPECT_EQ(tell(port, west, 185, {"north"}), -1);
  EXPECT_EQ(tell(port, south, 185, {"south"}), -1);
  EXPECT_EQ(tell(port, forged, 186, {"west", ""}), -1);
  EXPECT_TRUE(negotiator.waitOutput(
      "LocalCMShutdownCmd from localhost for cluster \"north\" refused: the machine is not a "
      "central manager of the cluster.",
      10));
  EXPECT_TRUE(negotiator.waitOutput(
      "LocalCMResetCmd from localhost for cluster \"north\" refused: the sender proved cluster west.", 10));
  EXPECT_TRUE(negotiator.waitOutput("refused: the key of cluster south is not authorised here.", 10));
  EXPECT_TRUE(negotiator.waitOutput(
      "refused: the signature is not cluster west's over this connection's challenge.", 10));
  EXPECT_EQ(negotiator.output().find("Cluster north is marked"), std::string::npos);
  EXPECT_EQ(negotiator.output().find("Cluster south is marked"), std::string::npos);
  // Once, for the one notice that was proven.
  const std::string out = negotiator.output();
  EXPECT_EQ(out.find("Cluster west is marked DOWN."), out.rfind("Cluster west is marked DOWN."));

  // The orderly stop itself is the program test's; here it only ends the daemon in time.
  ASSERT_TRUE(negotiator.signal(SIGTERM));
  int status = negotiator.waitExit(30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
