// Zorq_negotiator and an execute-node daemon: the real program, started from a test
// configuration with a private munged, driven by the fake daemon over loopback. The adapter
// list is answered by the daemon's version, machine reports mark the daemon available, a
// shutdown notice marks it down, and a report for another machine is refused. A report
// carrying a run policy gives the machine its run classes and initiators and puts it on the
// server path at its MACHPRIO.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "lib/model/ZqCluster.h"
#include "tests/cm/FakeStartd.h"
#include "tests/support/DaemonTest.h"

namespace {

using zqtest::FakeStartd;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StartdExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    stream_port = zqtest::freePort();
    collector_port = zqtest::freePort();
    std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = class\nsmall: type = class\ndefault: type = user\n"
                      "default: type = group\n");
    std::string conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
        "\nSCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = full\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_ENTRY D_MACHINE\n");
    daemon = new zqtest::DaemonProcess("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                                       cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(zqtest::within(20, [&] {
      return zqtest::listening(stream_port) && zqtest::listening(collector_port);
    })) << daemon->output();
  }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", daemon->output().c_str());
    delete daemon;
  }

  zqtest::TestCluster cluster;
  FakeStartd startd;
  zqtest::DaemonProcess* daemon = nullptr;
  int stream_port = 0, collector_port = 0;
};

TEST_F(StartdExchange, ReportsShutdownAndAdapterListByVersion) {
  FakeStartd::Report report;

  // Before version 91 the adapter list is taken without an answer; from 91 on the answer
  // carries the cluster's scheduler type and preemption support and the list's end.
  FakeStartd::Settings old = startd.sendAllAdapters(collector_port, report, 90);
  EXPECT_FALSE(old.answered);
  FakeStartd::Settings now = startd.sendAllAdapters(collector_port, report, 91);
  ASSERT_TRUE(now.answered);
  EXPECT_EQ(now.scheduler_type, 1) << "BACKFILL";
  EXPECT_EQ(now.preemption_support, ZqCluster::PREEMPT_FULL) << "full";
  EXPECT_TRUE(now.ended);
  ASSERT_TRUE(daemon->waitOutput("@@@ SendAllAdapters machine localhost", 10));

  // A machine report makes the daemon available, a shutdown notice takes that back, and the
  // next report makes it available again.
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
  ASSERT_TRUE(daemon->waitOutput("Marking startd available in machine object for localhost", 10));
  ASSERT_TRUE(startd.sendShutdown(stream_port));
  ASSERT_TRUE(daemon->waitOutput("@@@ StartdShutdown machine localhost", 10));
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
  ASSERT_TRUE(zqtest::within(10, [&] {
    return count(daemon->output(), "Marking startd available in machine object for localhost") ==
           2;
  }));

  // A report naming another machine is not taken into this machine's record.
  FakeStartd::Report other = report;
  other.name = "elsewhere";
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, other));
  ASSERT_TRUE(daemon->waitOutput(
      "StartdInfo from localhost refused: the report is for machine \"elsewhere\".", 10));
  EXPECT_EQ(count(daemon->output(), "STARTD update for \"localhost\""), 2u);

  ASSERT_TRUE(daemon->signal(SIGTERM));
  int status = daemon->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StartdExchange, ReportedRunPolicyPutsTheMachineOnTheServerPath) {
  FakeStartd::Report report;
  report.load = 0.5;
  report.configtime = 1000;
  report.runpolicy = true;
  report.max_tasks = 4;
  report.classes = {{"small", 2, 0, 0}};
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
  ASSERT_TRUE(daemon->waitOutput("machine localhost,  class small, count = 2, inuse = 0, draining = 0",
                                 10));
  ASSERT_TRUE(daemon->waitOutput("Max starters is 2", 10));
  ASSERT_TRUE(daemon->waitOutput("All initiators accounted for; machine localhost", 10));
  // MACHPRIO = 0 - (LoadAvg).
  ASSERT_TRUE(daemon->waitOutput("Adding machine localhost to server list with priority -0.500000",
                                 10));

  // A busier machine moves: the path is ordered again at its new MACHPRIO.
  report.load = 3.0;
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
  ASSERT_TRUE(daemon->waitOutput("Deleting machine localhost from server list", 10));
  ASSERT_TRUE(daemon->waitOutput("Adding machine localhost to server list with priority -3.000000",
                                 10));
  // The same configuration time: the initiators are not rebuilt.
  EXPECT_EQ(count(daemon->output(), "Updating initiators for localhost"), 1u);

  ASSERT_TRUE(daemon->signal(SIGTERM));
  int status = daemon->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
