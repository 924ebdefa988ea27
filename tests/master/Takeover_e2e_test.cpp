// Two central managers, each a master in a network namespace of its own (made by the test,
// joined by a veth pair, its host name an address of that pair), with the real negotiator:
// the alternate takes over when the primary's heartbeats stop, whether the primary's master
// was killed or shut itself down after its negotiator died past the restart limit; the
// primary coming back makes the alternate retire, so two negotiators run only until the
// returning one's announcement arrives; a job queue daemon on the alternate's machine follows
// the takeover, and its queued job reaches the new negotiator. A third entry of the
// central-manager list is a peer that accepts nothing and reads nothing: the masters'
// heartbeats and notices to it never hold them up. An alternate behind a silent entry moves
// forward one check at a time; a retiring notice recycles only after one interval; a local
// daemon's time-out is answered by the acting master; a primary restarted with its wall clock
// stepped back is still heard. Everything runs with a private munged and ends with the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <functional>

#include "tests/master/MasterFixture.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"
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
           "\nCENTRAL_MANAGER_LIST = " + nets->address(order[0]) + " " +
           nets->address(order[1]) + " " + nets->address(order[2]) +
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
           "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = " + std::to_string(heartbeat) +
           "\nCENTRAL_MANAGER_TIMEOUT = 3\n" + extra;
  }

  // wallBackS: the master (and what it starts) runs with its wall clock that many seconds
  // behind the machine's (tests/support/WallClockShim.c).
  void startMaster(int i, const std::string& extra = "", long wallBackS = 0) {
    const std::string config =
        cluster.writeFile("Zorq_config" + std::to_string(i), settings(i, extra));
    const std::string master = build + "/master/Zorq_master";
    const std::string shim = build + "/tests/support/libzq_wall_clock_shim.so";
    masters[i] = spawnInNamespace(nets->names[i], nets->address(i), machineDir(i) + "/out", [=] {
      setenv("ZORQ_CONFIG", config.c_str(), 1);
      if (wallBackS != 0) {
        const char* asan = getenv("ASAN_OPTIONS");
        // The sanitizers' run-time otherwise insists on being loaded first.
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", shim.c_str(), 1);
        setenv("ZQ_SHIM_WALL_BACK_S", std::to_string(wallBackS).c_str(), 1);
      }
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
    for (pid_t pid : negotiators(i)) {
      // Read once: a negotiator that ends between two reads leaves the second one empty.
      const Args args = alive(pid) ? cmdlineNow(pid) : Args{};
      if (!args.empty() && args[0] == "Zorq_negotiator") ++n;
    }
    return n;
  }

  // Sends number, with name as its body unless it is null, from namespace from to the master
  // of namespace to, as a master or daemon of that machine would; 0 once it went.
  int sendFrom(int from, int to, int number, const char* name = nullptr) {
    const std::string dest = nets->address(to), body = name ? name : "";
    const bool withName = name != nullptr;
    const pid_t pid = spawnInNamespace(nets->names[from], nets->address(from), dir + "/send.out", [=] {
      string why;
      SocketConnection* c = connect_tcp(dest.c_str(), kMasterPort, 5, -1, why);
      if (c == nullptr) {
        fprintf(stderr, "cannot connect: %s\n", why.data());
        return 2;
      }
      ZqStream s(c);
      // A fresh stream has no record to skip, but the decoder must be positioned first.
      s.decode();
      s.skiprecord();
      s.encode();
      if (!open_transaction(s, number, dest.c_str(), kMasterPort, false, why)) {
        fprintf(stderr, "cannot open %d: %s\n", number, why.data());
        return 3;
      }
      s.encode();
      string text(body.c_str());
      if (withName && !s.route(text)) return 4;
      return s.endofrecord(1) ? 0 : 5;
    });
    int status = -1;
    if (pid <= 0 || !within(20, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static constexpr int kNegotiatorPort = 19614;
  static constexpr int kMasterPort = 19616;
  static constexpr int kMasterDgramPort = 19617;
  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string build, dir, admin;
  pid_t masters[2] = {-1, -1};
  // The central-manager list, by namespace, and the heartbeat interval in seconds.
  int order[3] = {PRIMARY, ALTERNATE, STALLED};
  int heartbeat = 1;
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

// The primary's master is started again with its wall clock an hour behind: the sequence of
// its heartbeat datagrams is kept with its state, not read off that clock, so it goes on above
// every one it sent before and the alternate takes each of them.
TEST_F(Takeover, APrimaryRestartedWithItsClockSetBackIsStillHeard) {
  if (access((build + "/tests/support/libzq_wall_clock_shim.so").c_str(), R_OK) != 0)
    GTEST_SKIP() << "the wall clock shim is not built";
  heartbeat = 2;
  const std::string a = nets->address(PRIMARY);
  startMaster(PRIMARY);
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
  startMaster(ALTERNATE);
  ASSERT_TRUE(logged(ALTERNATE, "Received heartbeat from machine = " + a, 2));
  stopMaster(PRIMARY);
  const size_t heard = count(log(ALTERNATE), "Received heartbeat from machine = " + a);
  startMaster(PRIMARY, "", 3600);
  EXPECT_TRUE(logged(ALTERNATE, "Received heartbeat from machine = " + a, heard + 3, 40));
  EXPECT_EQ(count(log(ALTERNATE), "not above the last one seen"), 0u);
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

// An alternate at index 2 (behind a silent entry at index 1) moves forward one entry per
// check and takes over only at the check after the primary was found silent; the primary's
// return, with a negotiator that announces nothing, makes it retire on the first heartbeat.
TEST_F(Takeover, AnAlternateBehindASilentEntryMovesForwardOneCheckAtATime) {
  order[1] = STALLED;
  order[2] = ALTERNATE;
  const std::string a = nets->address(PRIMARY), b = nets->address(ALTERNATE),
                    silent = nets->address(STALLED);
  startMaster(PRIMARY);
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
  startMaster(ALTERNATE);
  ASSERT_TRUE(logged(ALTERNATE, "Received heartbeat from machine = " + a, 3));
  // The silent entry at index 1 is dead, but the primary it follows is heard.
  ASSERT_TRUE(logged(ALTERNATE, "Checking for heartbeat.", 2));
  EXPECT_EQ(count(log(ALTERNATE), "NOT receiving heartbeat"), 0u);

  const pid_t first = negotiators(PRIMARY).front();
  stopMaster(PRIMARY, SIGKILL);
  kill(first, SIGKILL);
  ASSERT_TRUE(logged(ALTERNATE, "Alternate central manager " + b + " will become an active central manager",
                     1, 60));
  const std::string text = log(ALTERNATE);
  const size_t lostPrimary = text.find("NOT receiving heartbeat from central manager " + a);
  const size_t lostNext = text.find("NOT receiving heartbeat from central manager " + silent);
  const size_t took = text.find("will become an active central manager");
  ASSERT_NE(lostPrimary, std::string::npos);
  ASSERT_NE(lostNext, std::string::npos);
  EXPECT_LT(lostPrimary, lostNext);
  EXPECT_LT(lostNext, took);
  // One check moved forward, a later one took over.
  EXPECT_EQ(count(text.substr(lostPrimary, lostNext - lostPrimary), "Checking for heartbeat."), 1u);
  EXPECT_EQ(count(text.substr(0, took), "NOT receiving heartbeat from central manager " + a), 1u);
  ASSERT_TRUE(within(20, [&] { return runningNegotiators(ALTERNATE) == 1; }));
  // The last entry heartbeats nobody.
  EXPECT_EQ(count(log(ALTERNATE), "Sending heartbeat to "), 0u);

  // The primary comes back with a negotiator that never announces itself: its heartbeat alone
  // makes the alternate retire towards it.
  const size_t notified = count(log(ALTERNATE), "Received CMnotify from machine = " + a);
  startMaster(PRIMARY, "NEGOTIATOR = " + build + "/tests/master/zq_daemon_standin\n");
  ASSERT_TRUE(logged(ALTERNATE, "Alternate central manager " + b + " will return to stand-by state", 1, 30));
  ASSERT_TRUE(within(20, [&] { return runningNegotiators(ALTERNATE) == 0; }));
  EXPECT_TRUE(within(10, [&] { return record(ALTERNATE) == a; })) << record(ALTERNATE);
  EXPECT_EQ(count(log(ALTERNATE), "Received CMnotify from machine = " + a), notified);
  const std::string after = log(ALTERNATE);
  EXPECT_LT(after.find("Received heartbeat from machine = " + a, took),
            after.find("will return to stand-by state"));
  EXPECT_TRUE(logged(PRIMARY, "Received CM_retiring from machine = " + b));
}

// A retiring notice restarts the acting central manager's negotiator only once it has acted
// for more than one heartbeat interval; one from a host off the list changes nothing.
TEST_F(Takeover, ARetiringNoticeRecyclesTheNegotiatorOnlyAfterOneInterval) {
  heartbeat = 3;
  const std::string a = nets->address(PRIMARY), b = nets->address(ALTERNATE);
  startMaster(PRIMARY);
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
  ASSERT_EQ(sendFrom(ALTERNATE, PRIMARY, 70), 0) << readFile(dir + "/send.out");
  ASSERT_TRUE(logged(PRIMARY, "Received CM_retiring from machine = " + b));
  // Two ticks of heartbeats: more than one interval has passed since the configuration.
  ASSERT_TRUE(logged(PRIMARY, "Queuing heartbeats.", 2, 30));
  EXPECT_EQ(count(log(PRIMARY), "Recycling "), 0u);
  EXPECT_EQ(negotiators(PRIMARY).size(), 1u);

  ASSERT_EQ(sendFrom(ALTERNATE, PRIMARY, 70), 0) << readFile(dir + "/send.out");
  ASSERT_TRUE(logged(PRIMARY, "Recycling " + build + "/cm/Zorq_negotiator due to retiring alternate "
                     "central manager " + b));
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = ", 2));
  EXPECT_TRUE(within(20, [&] { return runningNegotiators(PRIMARY) == 1; }));
  EXPECT_FALSE(alive(negotiators(PRIMARY).back())) << "the first negotiator ended";
}

// A local daemon's time-out (66): on a stand-by alternate it makes the master ask every entry
// of the list (69), and the acting master answers with its name (67); a time-out naming
// another host only re-tells the local daemons; on the acting master with its negotiator the
// administrators are mailed.
TEST_F(Takeover, ATimedOutDaemonIsAnsweredByTheActingMaster) {
  const std::string a = nets->address(PRIMARY), b = nets->address(ALTERNATE),
                    silent = nets->address(STALLED);
  startMaster(PRIMARY);
  ASSERT_TRUE(logged(PRIMARY, "Zorq_negotiator started, pid = "));
  startMaster(ALTERNATE);
  ASSERT_TRUE(logged(ALTERNATE, "In stand-by state"));
  ASSERT_TRUE(within(10, [&] { return record(ALTERNATE) == a; })) << record(ALTERNATE);
  const size_t notices = count(log(ALTERNATE), "CM_NOTIFY: Received new central manager: " + a);

  // Another name than the master's central manager: no requests.
  ASSERT_EQ(sendFrom(ALTERNATE, ALTERNATE, 66, silent.c_str()), 0) << readFile(dir + "/send.out");
  ASSERT_TRUE(logged(ALTERNATE, "A daemon's central manager \"" + silent + "\" does not match master's \"" + a));
  EXPECT_EQ(count(log(ALTERNATE), "Sending central manager request to"), 0u);

  // Its own central manager: every entry is asked, the acting one answers.
  ASSERT_EQ(sendFrom(ALTERNATE, ALTERNATE, 66, a.c_str()), 0) << readFile(dir + "/send.out");
  ASSERT_TRUE(logged(ALTERNATE, "Sending CM_REQUEST to 3 potential central managers"));
  for (const std::string& host : {a, b, silent})
    EXPECT_TRUE(logged(ALTERNATE, "Sending central manager request to " + host)) << host;
  EXPECT_TRUE(logged(PRIMARY, "Received CM_request from machine = " + b));
  EXPECT_TRUE(logged(ALTERNATE, "CM_NOTIFY: Received new central manager: " + a, notices + 1));
  EXPECT_TRUE(within(10, [&] { return record(ALTERNATE) == a; })) << record(ALTERNATE);
  // The stand-by alternate asked itself too.
  EXPECT_TRUE(logged(ALTERNATE, "Received CM_request from machine = " + b));

  // A time-out reported on another machine is refused.
  ASSERT_EQ(sendFrom(PRIMARY, ALTERNATE, 66, a.c_str()), 0) << readFile(dir + "/send.out");
  EXPECT_TRUE(logged(ALTERNATE, "CM_TIMEOUT: refused from machine " + a));

  // On the acting master itself: mail, no requests.
  ASSERT_EQ(sendFrom(PRIMARY, PRIMARY, 66, a.c_str()), 0) << readFile(dir + "/send.out");
  EXPECT_TRUE(within(20, [&] {
    return readFile(machineDir(PRIMARY) + "/mail")
               .find("A local Zorqen daemon was unable to connect to the central manager on " + a) !=
           std::string::npos;
  }));
  EXPECT_EQ(count(log(PRIMARY), "Sending CM_REQUEST"), 0u);
  // Meanwhile the stand-by alternate left its own request unanswered.
  EXPECT_EQ(count(log(ALTERNATE), "Received CMnotify from machine = " + b), 0u);
}

}  // namespace
