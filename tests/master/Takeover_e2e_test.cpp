// Two central managers, each a master in a network namespace of its own (made by the test,
// joined by a veth pair, its host name an address of that pair), with the real negotiator:
// the alternate takes over when the primary's heartbeats stop, whether the primary's master
// was killed or shut itself down after its negotiator died past the restart limit; the
// primary coming back makes the alternate retire, so two negotiators run only until the
// returning one's announcement arrives; a job queue daemon on the alternate's machine follows
// the takeover, and its queued job reaches the new negotiator. A third entry of the
// central-manager list is a peer that accepts nothing and reads nothing: the masters'
// heartbeats and notices to it never hold them up. Everything runs with a private munged and ends with the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <functional>

#include "tests/master/MasterFixture.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/util/CmRecord.h"

namespace {

using namespace zqtest;

class Takeover : public ::testing::Test {
 protected:
  enum { PRIMARY = 0, ALTERNATE = 1, STALLED = 2 };

  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    if (!runQuiet("ip netns list")) GTEST_SKIP() << "no network namespaces here";
    nets = std::make_unique<NetNamespaces>(3, "zqcm", "10.213");
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    build = getenv("ZQ_TEST_BINARY_DIR");
    dir = cluster.dir();
    for (int i : {PRIMARY, ALTERNATE}) {
      const std::string m = machineDir(i);
      ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
      for (const char* sub : {"/comm", "/log", "/spool", "/execute"})
        ASSERT_EQ(mkdir((m + sub).c_str(), 0777), 0);
      ASSERT_EQ(chmod((m + "/comm").c_str(), 0777), 0);
    }
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\ndefault: type = class\n"
                              "batch: type = class\n");
    stalledPid = spawnInNamespace(nets->names[STALLED], nets->address(STALLED), dir + "/stalled.out",
                         [] { return stalledPeer(); });
    ASSERT_GT(stalledPid, 0);
  }

  void TearDown() override {
    if (HasFailure())
      for (int i : {PRIMARY, ALTERNATE}) {
        fprintf(stderr, "master %d log:\n%s\n", i, readFile(masterLog(i)).c_str());
        fprintf(stderr, "master %d output:\n%s\n", i, readFile(machineDir(i) + "/out").c_str());
        fprintf(stderr, "negotiator %d log:\n%s\n", i,
                readFile(machineDir(i) + "/NegotiatorLog").c_str());
      }
    for (int i : {PRIMARY, ALTERNATE}) stopMaster(i);
    for (pid_t pid : negotiatorsEver())
      if (alive(pid)) kill(pid, SIGKILL);
    if (stalledPid > 0) {
      kill(stalledPid, SIGKILL);
      waitpid(stalledPid, nullptr, 0);
    }
    nets.reset();
  }

  // Listens on the master's ports of its address and never accepts nor reads.
  static int stalledPeer() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int d = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMasterPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 0) != 0) return 1;
    a.sin_port = htons(kMasterDgramPort);
    if (bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    for (;;) pause();
  }

  std::string machineDir(int i) { return dir + "/m" + std::to_string(i); }
  std::string masterLog(int i) { return machineDir(i) + "/log/MasterLog"; }
  std::string log(int i) { return readFile(masterLog(i)); }
  bool logged(int i, const std::string& text, size_t n = 1, int seconds = 30) {
    return within(seconds, [&] { return count(log(i), text) >= n; });
  }
  std::string record(int i) {
    string name;
    return read_cm_rec((machineDir(i) + "/log").c_str(), name) == 0 ? name.data() : "(none)";
  }

  std::string settings(int i, const std::string& extra) {
    const std::string m = machineDir(i);
    auto port = [](int p) { return std::to_string(p); };
    return "MACHINE_LIST = " + nets->address(PRIMARY) + " " + nets->address(ALTERNATE) +
           "\nCENTRAL_MANAGER_LIST = " + nets->address(PRIMARY) + " " +
           nets->address(ALTERNATE) + " " + nets->address(STALLED) +
           "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + m + "/comm" +
           "\nADMIN_FILE = " + admin + "\nZORQ_ADMIN = root\nZORQ_USERID = root\n" +
           "MAIL_FILE = " + m + "/mail\nSPOOL = " + m + "/spool\nEXECUTE = " + m + "/execute" +
           "\nLOG = " + m + "/log" + "\nNEGOTIATOR_STREAM_PORT = " + port(kNegotiatorPort) +
           "\nNEGOTIATOR_COLLECTOR_PORT = " + port(kNegotiatorPort + 1) +
           "\nSCHEDD_STREAM_PORT = " + port(kNegotiatorPort + 2) +
           "\nSCHEDD_STATUS_PORT = " + port(kNegotiatorPort + 3) +
           "\nSTARTD_STREAM_PORT = " + port(kNegotiatorPort + 4) +
           "\nMASTER_STREAM_PORT = " + port(kMasterPort) +
           "\nMASTER_DGRAM_PORT = " + port(kMasterDgramPort) + "\nMASTER = " + build +
           "/master/Zorq_master\nMASTER_LOG = " + m + "/log/MasterLog" +
           "\nMASTER_DEBUG = D_FULLDEBUG\n"
           "NEGOTIATOR = " + build + "/cm/Zorq_negotiator\nNEGOTIATOR_LOG = " + m +
           "/NegotiatorLog\nSCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = false\n"
           "KBDD_RUNS_HERE = false\nNEGOTIATOR_INTERVAL = 0\n"
           "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 3\n" + extra;
  }

  void startMaster(int i, const std::string& extra = "") {
    const std::string config =
        cluster.writeFile("Zorq_config" + std::to_string(i), settings(i, extra));
    const std::string master = build + "/master/Zorq_master";
    masters[i] = spawnInNamespace(nets->names[i], nets->address(i), machineDir(i) + "/out", [=] {
      setenv("ZORQ_CONFIG", config.c_str(), 1);
      execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(masters[i], 0);
  }
  void stopMaster(int i, int sig = SIGTERM) {
    if (masters[i] <= 0) return;
    kill(masters[i], sig);
    bool ended = within(30, [&] { return waitpid(masters[i], nullptr, WNOHANG) == masters[i]; });
    if (!ended) {
      kill(masters[i], SIGKILL);
      waitpid(masters[i], nullptr, 0);
    }
    masters[i] = -1;
  }

  // Process ids of every negotiator a master's log names as started (the last one first).
  std::vector<pid_t> negotiators(int i) {
    std::vector<pid_t> out;
    const std::string text = log(i), key = "Zorq_negotiator started, pid = ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      out.insert(out.begin(), atoi(text.c_str() + at + key.size()));
    return out;
  }
  std::vector<pid_t> negotiatorsEver() {
    std::vector<pid_t> all = negotiators(PRIMARY), b = negotiators(ALTERNATE);
    all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  int runningNegotiators(int i) {
    int n = 0;
    for (pid_t pid : negotiators(i))
      if (alive(pid) && cmdlineNow(pid).size() > 0 && cmdlineNow(pid)[0] == "Zorq_negotiator") ++n;
    return n;
  }

  static constexpr int kNegotiatorPort = 19614;
  static constexpr int kMasterPort = 19616;
  static constexpr int kMasterDgramPort = 19617;
  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string build, dir, admin;
  pid_t masters[2] = {-1, -1};
  pid_t stalledPid = -1;
};

// The primary runs the negotiator and heartbeats; the alternate stands by, takes the primary
// as central manager from its announcement, takes over when the heartbeats stop, and gives the
// role back when the primary returns.
TEST_F(Takeover, TheAlternateTakesOverWhenThePrimaryFallsSilentAndRetiresWhenItReturns) {
  const std::string a = nets->address(PRIMARY), b = nets->address(ALTERNATE);
  struct Case {
    const char* how;
    std::string extra;  // the primary's configuration
  } cases[] = {
      {"the primary's master is killed", ""},
      {"the primary's negotiator dies past the restart limit", "RESTARTS_PER_HOUR = 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    startMaster(PRIMARY, c.extra);
    ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
    startMaster(ALTERNATE);
    ASSERT_TRUE(logged(ALTERNATE, "In stand-by state"));
    // The primary's heartbeats reach the alternate, which starts no negotiator.
    ASSERT_TRUE(logged(ALTERNATE, "Received heartbeat from machine = " + a, 3));
    EXPECT_TRUE(logged(ALTERNATE, "Checking for heartbeat."));
    EXPECT_EQ(runningNegotiators(ALTERNATE), 0);
    // The primary's negotiator announced itself; its master told the alternate.
    EXPECT_TRUE(within(10, [&] { return record(ALTERNATE) == a; })) << record(ALTERNATE);
    EXPECT_EQ(record(PRIMARY), "(none)") << "the primary keeps no record";
    // A stalled later entry holds nothing up: the heartbeats to it are queued on and on.
    EXPECT_TRUE(logged(PRIMARY, "Sending heartbeat to " + nets->address(STALLED) + ".", 3));

    const pid_t first = negotiators(PRIMARY).front();
    if (c.extra.empty()) {
      // The machine goes: its master and then its negotiator.
      stopMaster(PRIMARY, SIGKILL);
      kill(first, SIGKILL);
    } else {
      kill(first, SIGKILL);
      ASSERT_TRUE(within(30, [&] { return waitpid(masters[PRIMARY], nullptr, WNOHANG) == masters[PRIMARY]; }));
      masters[PRIMARY] = -1;
    }
    ASSERT_TRUE(logged(ALTERNATE, "NOT receiving heartbeat from central manager " + a, 1, 40));
    ASSERT_TRUE(logged(ALTERNATE, "Alternate central manager " + b +
                                      " will become an active central manager"));
    ASSERT_TRUE(logged(ALTERNATE, "Zorq_negotiator started, pid = "));
    ASSERT_TRUE(within(20, [&] { return runningNegotiators(ALTERNATE) == 1; }));
    EXPECT_TRUE(within(10, [&] { return record(ALTERNATE) == b; })) << record(ALTERNATE);
    EXPECT_TRUE(within(10, [&] {
      return readFile(machineDir(ALTERNATE) + "/mail").find("Central manager recovery took place") !=
             std::string::npos;
    }));
    // The acting alternate heartbeats the entries after it only.
    EXPECT_TRUE(logged(ALTERNATE, "Sending heartbeat to " + nets->address(STALLED) + ".", 2));
    EXPECT_EQ(count(log(ALTERNATE), "Sending heartbeat to " + a + "."), 0u);

    // The primary returns: its negotiator's announcement makes the alternate retire.
    const size_t retired = count(log(ALTERNATE), "will return to stand-by state");
    startMaster(PRIMARY, c.extra);
    ASSERT_TRUE(logged(ALTERNATE, "Alternate central manager " + b + " will return to stand-by state",
                       retired + 1));
    ASSERT_TRUE(within(20, [&] { return runningNegotiators(ALTERNATE) == 0; }));
    EXPECT_EQ(runningNegotiators(PRIMARY), 1);
    EXPECT_TRUE(within(10, [&] { return record(ALTERNATE) == a; })) << record(ALTERNATE);
    EXPECT_TRUE(logged(PRIMARY, "Received CM_retiring from machine = " + b));
    EXPECT_TRUE(within(10, [&] {
      return readFile(machineDir(ALTERNATE) + "/mail")
                 .find("Alternate central manager returned to stand-by state") != std::string::npos;
    }));
    // Stand-by again: the alternate does not take over while the primary heartbeats.
    const size_t heard = count(log(ALTERNATE), "Received heartbeat from machine = " + a);
    ASSERT_TRUE(logged(ALTERNATE, "Received heartbeat from machine = " + a, heard + 8));
    EXPECT_EQ(runningNegotiators(ALTERNATE), 0);
    EXPECT_EQ(runningNegotiators(PRIMARY), 1);

    stopMaster(ALTERNATE);
    stopMaster(PRIMARY);
    for (int i : {PRIMARY, ALTERNATE}) {
      unlink(masterLog(i).c_str());
      unlink((machineDir(i) + "/mail").c_str());
    }
  }
}

// A job queue daemon on the alternate's machine follows the central manager that took over:
// its master names the alternate (67), and the job queued before the takeover reaches the
// alternate's negotiator, which fetches the daemon's jobs.
TEST_F(Takeover, AJobQueuedBeforeTheTakeoverReachesTheNewCentralManager) {
  const std::string b = nets->address(ALTERNATE);
  // The shared settings give the job queue daemon the master's port (none ran so far).
  const std::string schedd = "SCHEDD_STREAM_PORT = " + std::to_string(kMasterPort + 10) +
                             "\nSCHEDD_STATUS_PORT = " + std::to_string(kMasterPort + 11) +
                             "\nSCHEDD_RUNS_HERE = true\nSCHEDD = " + build +
                             "/schedd/Zorq_schedd\nSCHEDD_LOG = " + machineDir(ALTERNATE) +
                             "/ScheddLog\nSCHEDD_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n";
  startMaster(PRIMARY, "NEGOTIATOR_DEBUG = D_FULLDEBUG\n");
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
  startMaster(ALTERNATE, schedd);
  ASSERT_TRUE(logged(ALTERNATE, "In stand-by state"));
  ASSERT_TRUE(within(30, [&] {
    return readFile(machineDir(ALTERNATE) + "/ScheddLog").find("ZORQ_SCHEDD STARTING UP") !=
           std::string::npos;
  })) << readFile(machineDir(ALTERNATE) + "/ScheddLog");

  // zqsubmit on the alternate's machine: the job is queued there and announced to the primary.
  const std::string jcf = cluster.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  const std::string config = dir + "/Zorq_config" + std::to_string(ALTERNATE);
  const std::string tool = build + "/commands/zqsubmit";
  const pid_t submit = spawnInNamespace(nets->names[ALTERNATE], b, dir + "/submit.out", [=] {
    setenv("ZORQ_CONFIG", config.c_str(), 1);
    execl(tool.c_str(), "zqsubmit", jcf.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(submit, 0);
  int status = -1;
  ASSERT_TRUE(within(30, [&] { return waitpid(submit, &status, WNOHANG) == submit; }));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir + "/submit.out");
  const std::string said = readFile(dir + "/submit.out");
  const size_t at = said.find("The job \"");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string job = said.substr(at + 9, said.find('"', at + 9) - at - 9);
  ASSERT_TRUE(within(20, [&] {
    return readFile(machineDir(PRIMARY) + "/NegotiatorLog").find(job) != std::string::npos;
  })) << "the primary's negotiator hears of " << job;

  // The primary's machine goes; the alternate takes over.
  const pid_t first = negotiators(PRIMARY).front();
  stopMaster(PRIMARY, SIGKILL);
  kill(first, SIGKILL);
  ASSERT_TRUE(logged(ALTERNATE, "Alternate central manager " + b +
                                    " will become an active central manager", 1, 60));
  ASSERT_TRUE(within(20, [&] { return runningNegotiators(ALTERNATE) == 1; }));
  EXPECT_TRUE(within(30, [&] {
    return readFile(machineDir(ALTERNATE) + "/ScheddLog")
               .find("CM_NOTIFY: the central manager is now " + b) != std::string::npos;
  })) << readFile(machineDir(ALTERNATE) + "/ScheddLog");
  EXPECT_TRUE(within(30, [&] {
    return readFile(machineDir(ALTERNATE) + "/NegotiatorLog").find(job) != std::string::npos;
  })) << "the queued job reaches the new negotiator\n"
      << readFile(machineDir(ALTERNATE) + "/NegotiatorLog");
}

}  // namespace
