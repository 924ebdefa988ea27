// Zorq_negotiator as the main cluster of a multicluster: the messages of a local cluster's
// negotiator (reset 185, stop notice 186) are answered and acted on when they come from a
// central manager of the cluster they name, refused, unanswered, when they do not, and a
// reset naming no configured cluster is ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

// Sends number with the given texts from this process (host "localhost"); the integer
// answered, or -1 when the negotiator closed the connection instead.
int tell(int port, int number, const std::vector<std::string>& texts) {
  SocketConnection* c = zqtest::connectTcp(port);
  if (c == nullptr) return -2;
  ZqStream s(c);
  if (!zqtest::sendHeader(s, number, true)) return -1;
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
  // This process speaks for west, whose central manager is this host; north's is another.
  std::string admin = cluster.writeFile("admin",
                                        "east: type = cluster\n"
                                        "\tcentral_managers = localhost\n"
                                        "\tmain_scale_across_cluster = true\n"
                                        "west: type = cluster\n"
                                        "\tcentral_managers = localhost\n"
                                        "\tallow_scale_across_jobs = true\n"
                                        "north: type = cluster\n"
                                        "\tcentral_managers = 127.0.0.2\n"
                                        "\tallow_scale_across_jobs = true\n");
  std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = east\nNEGOTIATOR_STREAM_PORT = " +
      std::to_string(port) + "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
      "\nNEGOTIATOR_DEBUG = D_MUSTER\n");
  zqtest::DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                                   cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(zqtest::within(20, [&] { return zqtest::listening(port); }));

  EXPECT_EQ(tell(port, 185, {"west"}), 1);
  EXPECT_EQ(tell(port, 186, {"west", ""}), 1);
  EXPECT_TRUE(negotiator.waitOutput("SA: Starting thread to reset cluster west state.", 10));
  EXPECT_TRUE(negotiator.waitOutput("Cluster west is marked UP.", 10));
  EXPECT_TRUE(negotiator.waitOutput("Cluster west is marked DOWN.", 10));

  EXPECT_EQ(tell(port, 186, {"north", ""}), -1);
  EXPECT_EQ(tell(port, 185, {"nowhere"}), 1);
  EXPECT_TRUE(negotiator.waitOutput(
      "LocalCMShutdownCmd from localhost for cluster \"north\" refused: the machine is not a "
      "central manager of the cluster.",
      10));
  EXPECT_EQ(negotiator.output().find("Cluster north is marked"), std::string::npos);
  EXPECT_EQ(negotiator.output().find("cluster nowhere"), std::string::npos);
  EXPECT_EQ(negotiator.output().find("Cluster nowhere"), std::string::npos);

  // The orderly stop itself is the program test's; here it only ends the daemon in time.
  ASSERT_TRUE(negotiator.signal(SIGTERM));
  int status = negotiator.waitExit(30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
