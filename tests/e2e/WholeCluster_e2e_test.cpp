// A one-machine cluster of real programs: Zorq_negotiator and Zorq_schedd with a private
// munged on loopback. A job submitted at the job queue daemon travels on to the negotiator,
// which files it and its steps; after the job queue daemon restarts on the same spool, the
// negotiator hears its reset again, asks it for all its jobs, reconciles the one it holds,
// and the job stays filed once. A negotiator that starts again refuses jobs until the job
// queue daemon reports; the refused job is sent again until it is filed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

class WholeCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // The daemons name themselves by this machine's name, which the cluster must list; the
    // test keeps to loopback, so it runs only where that name is a loopback name.
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    ZqMachine::register_model_kinds();
    const std::string spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = user\ndefault: type = group\ndefault: type = class\n"
        "batch: type = class\n");
    negotiatorPort = freePort();
    scheddPort = freePort();
    const int collector = freePort(), status = freePort();
    ASSERT_TRUE(negotiatorPort > 0 && scheddPort > 0 && collector > 0 && status > 0);
    // localhost too: the test's clients speak as localhost.
    settings =
        "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
        "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
        "\nADMIN_FILE = " + admin +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
        "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nNEGOTIATOR_INTERVAL = 0\n"
        "SPOOL = " + spool + "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
        "\nSCHEDD_STATUS_PORT = " + std::to_string(status) +
        "\nSCHEDD_DEBUG = D_SCHEDD\nZORQ_USERID = " + me() + "\n";
    configure(3600);
  }
  // The job queue daemon reports to the negotiator every schedd_interval seconds.
  void configure(int schedd_interval) {
    config = cluster.writeFile("Zorq_config", settings + "SCHEDD_INTERVAL = " +
                                                  std::to_string(schedd_interval) + "\n");
  }
  void TearDown() override {
    if (!HasFailure()) return;
    if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
    if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
  }

  // Each run of a daemon writes an output file of its own.
  void startNegotiator() {
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config,
                               "negotiator" + std::to_string(++negotiatorRuns) + ".out",
                               negotiatorPort));
  }
  // It listens once it has read its job queue, within seconds.
  void startSchedd(int seconds = 20) {
    schedd = std::make_unique<DaemonProcess>(
        "schedd/Zorq_schedd", config, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/schedd" + std::to_string(++scheddRuns) + ".out");
    ASSERT_TRUE(schedd->start());
    ASSERT_TRUE(schedd->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
    ASSERT_TRUE(within(seconds, [&] { return listening(scheddPort); }));
  }
  // A daemon stops on SIGTERM with the exit status 0 (a leak-checking build makes it 1 when
  // records are left behind).
  static void stop(DaemonProcess& d) {
    ASSERT_TRUE(d.signal(SIGTERM));
    const int status = d.waitExit(30);
    ASSERT_NE(status, -1) << "no exit after SIGTERM:\n" << d.output();
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Waits until the negotiator's log holds text at least n times.
  bool negotiatorLogged(const std::string& text, size_t n = 1, int seconds = 20) {
    return within(seconds, [&] { return count(negotiator->output(), text) >= n; });
  }
  // A job of a fresh number, submitted; its id.
  std::string submitJob(int steps) {
    auto [daemon_host, number] = getJobId(scheddPort);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = daemon_host;
    spec.number = number;
    spec.steps = steps;
    Job* job = makeJob(spec);
    Submit r = submit(scheddPort, job);
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 1);
    std::string id = job->name.data();
    job->rel_ref("test");
    return id;
  }

  TestCluster cluster;
  std::string settings, config, host;
  int negotiatorPort = 0, scheddPort = 0, negotiatorRuns = 0, scheddRuns = 0;
  // Stopped before the cluster's munged goes, the job queue daemon first.
  std::unique_ptr<DaemonProcess> negotiator, schedd;
};

TEST_F(WholeCluster, ASubmittedJobIsFiledByTheNegotiatorOnceAcrossAJobQueueDaemonRestart) {
  startNegotiator();
  startSchedd();
  // The job queue daemon's start: its reset, the resynchronisation it asks for, its report.
  ASSERT_TRUE(negotiatorLogged("Got ScheddReset command from " + host));
  ASSERT_TRUE(negotiatorLogged("Sent SEND_ALL_JOBS (25) to " + host));
  ASSERT_TRUE(negotiatorLogged("Schedd on machine " + host + " is up"));

  const std::string id = submitJob(2);
  EXPECT_TRUE(schedd->waitOutput("JOB_NEW: Job " + id + " queued to CM.", 20));
  ASSERT_TRUE(negotiatorLogged("Job " + id + " added to jobpath."));
  EXPECT_TRUE(negotiatorLogged("Step " + id + ".0 added to global_steppath."));
  EXPECT_TRUE(negotiatorLogged("Step " + id + ".1 added to global_steppath."));
  EXPECT_EQ(schedd->output().find("JOB_NEW: Error"), std::string::npos);
  EXPECT_EQ(schedd->output().find("JOB_NEW: Cannot receive acknowledgement"), std::string::npos);

  // The job queue daemon restarts on the same spool and resets to the negotiator again.
  stop(*schedd);
  startSchedd();
  EXPECT_TRUE(schedd->waitOutput("doScanQueueJob: Step " + id + ".1 is marked Idle.", 20));
  ASSERT_TRUE(negotiatorLogged("Got ScheddReset command from " + host, 2));
  ASSERT_TRUE(negotiatorLogged("Sent SEND_ALL_JOBS (25) to " + host, 2));
  // The job queue daemon answers with all its jobs: the negotiator reconciles the one it
  // holds, whose steps it had held back while the daemon was down, and queues them again.
  EXPECT_TRUE(schedd->waitOutput("SendAllJobs completed, sent 1 jobs.", 20));
  EXPECT_TRUE(negotiatorLogged("Moving step " + id + ".0 to queued queue."));
  EXPECT_TRUE(negotiatorLogged("Moving step " + id + ".1 to queued queue."));

  // A job submitted after the restart is filed too; by then the restart has been handled.
  const std::string later = submitJob(1);
  ASSERT_TRUE(negotiatorLogged("Step " + later + ".0 added to global_steppath."));
  const std::string out = negotiator->output();
  EXPECT_EQ(count(out, "Job " + id + " added to jobpath."), 1u) << "filed once";
  EXPECT_EQ(count(out, "Step " + id + ".0 added to global_steppath."), 1u);
  EXPECT_EQ(count(out, "Cannot receive Job from schedd"), 0u);
  EXPECT_EQ(count(out, "Resending SendAllJobs"), 0u);

  stop(*schedd);
  stop(*negotiator);
}

// A negotiator that starts again does not count the running job queue daemon up until it
// reports: a job announced before then is refused, sent again, and filed once.
TEST_F(WholeCluster, AJobRefusedByARestartedNegotiatorIsSentAgainUntilFiled) {
  configure(2);
  startNegotiator();
  startSchedd();
  ASSERT_TRUE(negotiatorLogged("Schedd on machine " + host + " is up"));
  stop(*negotiator);
  startNegotiator();

  const std::string id = submitJob(1);
  ASSERT_TRUE(negotiatorLogged("Step " + id + ".0 added to global_steppath.", 1, 30));
  EXPECT_EQ(count(negotiator->output(), "Job " + id + " added to jobpath."), 1u);
  stop(*schedd);
  stop(*negotiator);
}

// A job queue daemon's whole queue is one answer to SendAllJobs (25): the negotiator charges
// each job against its decode limit on its own, so a queue of 100,000 jobs, far above what one
// limit holds, reaches it when the job queue daemon comes back on its stored queue (as after
// a kill -9) and again after a kill -9 of the negotiator.
TEST_F(WholeCluster, AHundredThousandQueuedJobsReachTheNegotiatorAfterARestartOfEitherDaemon) {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build takes minutes per 100,000; a quarter of them is still many times what
  // one decode limit holds.
  const int kJobs = 25000;
#else
  const int kJobs = 100000;
#endif
  // The queue the job queue daemon left, each job with its executable.
  ASSERT_TRUE(storeQueue(cluster.dir() + "/spool", host, kJobs));
  // Quiet daemons: the test reads their logs while they fill.
  settings += "NEGOTIATOR_DEBUG =\nSCHEDD_DEBUG =\n";
  configure(2);
  const std::string reconciled =
      "SendAllJobs: " + std::to_string(kJobs) + " jobs of the schedd on " + host + " reconciled.";
  // Polls a growing log now and then, not at every turn.
  auto logged = [&](DaemonProcess& d, const std::string& text, int seconds) {
    int turn = 0;
    return within(seconds, [&] { return ++turn % 50 == 0 && count(d.output(), text) >= 1; });
  };
  ASSERT_NO_FATAL_FAILURE(startNegotiator());
  ASSERT_NO_FATAL_FAILURE(startSchedd(600));
  ASSERT_TRUE(logged(*negotiator, reconciled, 600)) << "after the job queue daemon's restart";

  // The negotiator is killed and comes back empty: the job queue daemon's next report finds
  // it unconnected, and the resynchronisation brings the whole queue to the new one.
  ASSERT_TRUE(negotiator->signal(SIGKILL));
  ASSERT_NE(negotiator->waitExit(30), -1);
  ASSERT_NO_FATAL_FAILURE(startNegotiator());
  ASSERT_TRUE(logged(*negotiator, reconciled, 600)) << "after the negotiator's restart";
  stop(*schedd);
  stop(*negotiator);
}

}  // namespace

// The master runs the cluster's daemons: it starts the negotiator and the job queue daemon,
// a submitted job is filed, the job queue daemon that ends is started again by the master
// and resynchronises, and SIGTERM to the master stops both.
TEST_F(WholeCluster, UnderTheMasterAJobIsFiledAndAJobQueueDaemonThatEndsComesBack) {
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string dir = cluster.dir();
  const int masterPort = freePort(), masterDgram = freePort(), startdPort = freePort();
  ASSERT_TRUE(masterPort > 0 && masterDgram > 0 && startdPort > 0);
  config = cluster.writeFile(
      "Zorq_config",
      settings + "SCHEDD_INTERVAL = 3600\nZORQ_ADMIN = root\nMAIL_FILE = " + dir +
          "/mail\nMASTER = " + bin + "/master/Zorq_master\nMASTER_LOG = " + dir +
          "/MasterLog\nMASTER_STREAM_PORT = " + std::to_string(masterPort) +
          "\nMASTER_DGRAM_PORT = " + std::to_string(masterDgram) +
          "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\nNEGOTIATOR = " + bin +
          "/cm/Zorq_negotiator\nNEGOTIATOR_LOG = " + dir + "/NegotiatorLog\nSCHEDD = " + bin +
          "/schedd/Zorq_schedd\nSCHEDD_LOG = " + dir +
          "/SchedLog\nSTARTD_RUNS_HERE = false\nKBDD_RUNS_HERE = false\n");
  DaemonProcess master("master/Zorq_master", config, {"-f"}, dir + "/master.out");
  ASSERT_TRUE(master.start());
  const std::string cmLog = dir + "/NegotiatorLog", scheddLog = dir + "/SchedLog";
  auto logged = [&](const std::string& path, const std::string& text, size_t n = 1) {
    return within(30, [&] { return count(readFile(path), text) >= n; });
  };
  ASSERT_TRUE(logged(cmLog, "Schedd on machine " + host + " is up")) << readFile(dir + "/MasterLog");

  const std::string id = submitJob(1);
  ASSERT_TRUE(logged(cmLog, "Step " + id + ".0 added to global_steppath."));

  // The job queue daemon's pid from the master's log; it ends and the master brings it back.
  const std::string key = "Zorq_schedd started, pid = ";
  std::string mlog = readFile(dir + "/MasterLog");
  ASSERT_NE(mlog.find(key), std::string::npos);
  const pid_t schedd = atoi(mlog.c_str() + mlog.find(key) + key.size());
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGTERM), 0);
  ASSERT_TRUE(logged(dir + "/MasterLog", key, 2));
  EXPECT_TRUE(logged(scheddLog, "doScanQueueJob: Step " + id + ".0 is marked Idle."));
  EXPECT_TRUE(logged(cmLog, "Got ScheddReset command from " + host, 2));
  EXPECT_TRUE(logged(dir + "/mail", "Zorq_schedd (configured as"));

  ASSERT_TRUE(master.signal(SIGTERM));
  const int status = master.waitExit(60);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(logged(cmLog, "Killed by SIGTERM"));
  EXPECT_EQ(count(readFile(cmLog), "Job " + id + " added to jobpath."), 1u);
}
