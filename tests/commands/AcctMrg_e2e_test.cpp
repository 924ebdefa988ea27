// zqacctmrg against real job queue daemons on hosts in network namespaces that the test makes:
// the history of two daemons (an unreachable third is reported and fails the run) is merged
// into one new global file in -h order, and each daemon's file is emptied once the merge has
// it; -R merges the reservation history. A tool killed during a transfer, and a transfer that
// finds no room for the file, leave the daemon's records where they are, so that a later
// merge takes them whole. Skipped when not root or where namespaces cannot be made.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/store/History.h"

namespace {

using namespace zqtest;

// Namespace 0 routes; 1 and 2 run a job queue daemon each; 3 has none; 4 runs the tool (one
// address, so that the daemons find the tool's host behind every connection).
enum { A = 1, B = 2, NOBODY = 3, TOOL = 4 };

class AcctMrg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces";
    if (!runQuiet("ip netns list")) GTEST_SKIP() << "no `ip netns` here";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    nets = std::make_unique<NetNamespaces>(5, "zqam", "10.219");
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    register_shared_records();
    dir = cluster.dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (int i : {A, B}) ASSERT_NO_FATAL_FAILURE(e2e::makeHostDirs(machineDir(i)));
    global = dir + "/global";
    ASSERT_EQ(mkdir(global.c_str(), 0755), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = machine\ndefault: type = user\ndefault: type = group\n"
                              "default: type = class\n");
    scheddPort = freePort();
    settings = "MACHINE_LIST = " + nets->address(A) + " " + nets->address(B) +
               "\nCENTRAL_MANAGER_LIST = " + nets->address(TOOL) + "\nADMIN_FILE = " + admin +
               "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nZORQ_USERID = root\n" +
               "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
               "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
               "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(freePort()) +
               "\nSCHEDD_INTERVAL = 3600\nSCHEDD_DEBUG = D_SCHEDD\nACCT = A_ON A_RES\n";
  }
  void TearDown() override {
    if (HasFailure())
      for (int i : {A, B}) fprintf(stderr, "---- schedd %d:\n%s", i, readFile(machineDir(i) + "/out").c_str());
    for (pid_t& p : schedds) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      if (!within(30, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      p = -1;
    }
    nets.reset();
  }
  std::string machineDir(int i) const { return dir + "/m" + std::to_string(i); }
  std::string history(int i) const { return machineDir(i) + "/spool/history"; }
  std::string reservations(int i) const { return machineDir(i) + "/spool/reservation_history"; }
  std::string hostConfig(int i) {
    return cluster.writeFile("Zorq_config" + std::to_string(i),
                             settings + "ZORQ_ADMIN = root\nSPOOL = " + machineDir(i) + "/spool\nHISTORY = " +
                                 history(i) + "\nRESERVATION_HISTORY = " + reservations(i) + "\nCOMM = " +
                                 machineDir(i) + "/comm\n");
  }
  // The job queue daemon of host i, listening.
  void startSchedd(int i) {
    const std::string conf = hostConfig(i);
    const std::string program = std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/schedd/Zorq_schedd";
    const std::string comm = machineDir(i) + "/comm";
    schedds[i] = spawnInNamespace(nets->names[i], nets->address(i), machineDir(i) + "/out", [=] {
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      execl(program.c_str(), "Zorq_schedd", "-f", "-c", comm.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(schedds[i], 0);
    ASSERT_TRUE(within(30, [&] { return scheddListens(i); })) << readFile(machineDir(i) + "/out");
  }
  bool scheddListens(int i) {
    return runQuiet("ip netns exec " + nets->names[i] + " ss -ltn | grep -q ':" + std::to_string(scheddPort) + " '");
  }
  // n history records of finished steps of the jobs <host>.<k>, each job command file of
  // pad bytes so that the file is as large as a test needs.
  std::string fillHistory(int i, int n, size_t pad = 0) {
    const int fd = history::open_file(history(i).c_str(), history::kDefaultMode);
    EXPECT_GE(fd, 0);
    for (int k = 0; k < n; ++k) {
      Job* job = new Job;
      job->get_ref("test");
      job->name = (nets->address(i) + "." + std::to_string(k)).c_str();
      job->submitHost = nets->address(i).c_str();
      job->queueDate = 1700000000 + k;
      job->credential().userName = "ann";
      job->jcfText = std::string(pad, '#').c_str();
      Step* step = new JobStep;
      step->stepId = string(job->name) + ".0";
      step->state = Step::COMPLETED;
      step->completionDate = 1700000100 + k;
      job->addStep(step);
      EXPECT_EQ(history::append_job(fd, *job, *step), 0);
      job->rel_ref("test");
    }
    close(fd);
    return readFile(history(i));
  }
  // zqacctmrg in the tool's namespace, with the tool's configuration (administrators admins).
  Ran tool(std::vector<std::string> args, const std::string& admins = "root", int seconds = 90,
           pid_t* started = nullptr) {
    const std::string conf = cluster.writeFile("Zorq_tool", settings + "ZORQ_ADMIN = " + admins +
                                                                "\nGLOBAL_HISTORY = " + global + "\nCOMM = " +
                                                                dir + "/comm\n");
    std::vector<std::string> argv{std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/commands/zqacctmrg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runInNamespace(nets->names[TOOL], nets->address(TOOL), conf, dir, argv,
                          dir + "/tool" + std::to_string(++runs) + ".out", seconds, started);
  }
  // The files in directory d whose names begin with prefix.
  static std::vector<std::string> filesIn(const std::string& d, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* h = opendir(d.c_str())) {
      while (dirent* e = readdir(h))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(d + "/" + e->d_name);
      closedir(h);
    }
    return out;
  }

  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string dir, global, admin, settings;
  int scheddPort = 0, runs = 0;
  pid_t schedds[5] = {-1, -1, -1, -1, -1};
};

TEST_F(AcctMrg, TwoDaemonsHistoriesMergeInOrderAndAnUnreachableOneFailsTheRun) {
  const std::string a = fillHistory(A, 3), b = fillHistory(B, 2);
  ASSERT_NO_FATAL_FAILURE(startSchedd(A));
  ASSERT_NO_FATAL_FAILURE(startSchedd(B));
  Ran r = tool({"-h", nets->address(A), nets->address(B), nets->address(NOBODY)});
  EXPECT_EQ(r.status, 1) << r.out;
  for (int i : {A, B}) {
    const std::string bytes = std::to_string((i == A ? a : b).size());
    EXPECT_NE(r.out.find("zqacctmrg: History transferred successfully from " + nets->address(i) + " (" + bytes +
                         " bytes)\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("zqacctmrg: 2512-021 Cannot connect to Zorq_schedd on host " + nets->address(NOBODY) + ".\n"),
            std::string::npos)
      << r.out;
  const std::vector<std::string> made = filesIn(global, "globalhist.");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), global.size() + strlen("/globalhist.YYYYMMDDHHmm"));
  EXPECT_TRUE(readFile(made[0]) == a + b) << readFile(made[0]).size() << " bytes, not " << (a + b).size();
  struct stat st;
  ASSERT_EQ(stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Each daemon empties its file once it has the merge's answer.
  EXPECT_TRUE(within(10, [&] { return readFile(history(A)).empty() && readFile(history(B)).empty(); }));
  int records = 0;
  std::string report;
  history::scan_file(made[0].c_str(), [&](Job* j) {
    ++records;
    j->rel_ref("spool");
    return 0;
  }, &report);
  EXPECT_EQ(records, 5);
  EXPECT_EQ(report, "");

  // Now there is nothing to merge: no failure, and no empty file is left.
  Ran again = tool({"-h", nets->address(A), "-d", dir});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "zqacctmrg: History file has a length of 0 on host " + nets->address(A) + ".\n");
  EXPECT_TRUE(filesIn(dir, "globalhist.").empty());
}

TEST_F(AcctMrg, ReservationHistoryMergesWithR) {
  std::ofstream(reservations(A)) << "a.1!ann!staff!h!1!2!3!4!0!Completed!!!!\n";
  std::ofstream(reservations(B)) << "b.1!bob!staff!h!1!2!3!4!0!Completed!!!!\n";
  ASSERT_NO_FATAL_FAILURE(startSchedd(A));
  ASSERT_NO_FATAL_FAILURE(startSchedd(B));
  // Job accounting has nothing for them: that is no failure either.
  Ran r = tool({"-R", "-h", nets->address(A), nets->address(B)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> made = filesIn(global, "reservation_globalhist.");
  ASSERT_EQ(made.size(), 1u) << r.out;
  EXPECT_EQ(readFile(made[0]), "a.1!ann!staff!h!1!2!3!4!0!Completed!!!!\nb.1!bob!staff!h!1!2!3!4!0!Completed!!!!\n");
  EXPECT_TRUE(within(10, [&] { return readFile(reservations(A)).empty() && readFile(reservations(B)).empty(); }));
  EXPECT_TRUE(filesIn(global, "globalhist.").empty());
}

// A tool killed while the file travels (the link is slowed down for it) has sent no answer:
// the daemon keeps every record, and the next merge takes them whole.
TEST_F(AcctMrg, AToolKilledDuringATransferLosesNoRecord) {
  const std::string a = fillHistory(A, 60, 20000);
  ASSERT_GT(a.size(), 1000000u);
  ASSERT_NO_FATAL_FAILURE(startSchedd(A));
  const std::string veth = "zqamb" + std::to_string(getpid() % 100000) + "x" + std::to_string(A);
  ASSERT_TRUE(runQuiet("ip netns exec " + nets->names[A] + " tc qdisc add dev " + veth +
                       " root tbf rate 2mbit burst 16kb latency 2s"));
  pid_t p = -1;
  tool({"-h", nets->address(A)}, "root", 0, &p);
  ASSERT_GT(p, 0);
  std::string partial;
  ASSERT_TRUE(within(30, [&] {
    const std::vector<std::string> made = filesIn(global, "globalhist.");
    if (made.empty()) return false;
    struct stat st;
    return stat(made[0].c_str(), &st) == 0 && st.st_size > 0 && (partial = made[0], true);
  }));
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  struct stat st;
  ASSERT_EQ(stat(partial.c_str(), &st), 0);
  EXPECT_LT(st.st_size, static_cast<off_t>(a.size())) << "the transfer ended before the kill";
  ASSERT_TRUE(within(60, [&] { return readFile(machineDir(A) + "/out").find("GET_HISTORY: trunc = 0") != std::string::npos; }))
      << "the daemon did not see the transfer end";
  EXPECT_TRUE(readFile(history(A)) == a) << "the daemon's file changed";

  ASSERT_TRUE(runQuiet("ip netns exec " + nets->names[A] + " tc qdisc del dev " + veth + " root"));
  Ran r = tool({"-h", nets->address(A), "-d", dir});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> made = filesIn(dir, "globalhist.");
  ASSERT_EQ(made.size(), 1u) << r.out;
  EXPECT_TRUE(readFile(made[0]) == a) << readFile(made[0]).size() << " bytes, not " << a.size();
  EXPECT_TRUE(within(10, [&] { return readFile(history(A)).empty(); }));
}

// A global file system without room for the second daemon's file: what it wrote of it is
// cut off again, so the file holds the first daemon's records whole and nothing after them,
// and the second daemon is answered 0 and keeps its records.
TEST_F(AcctMrg, NoRoomForAFileKeepsThatDaemonsRecordsAndCutsTheMergeBack) {
  const std::string a = fillHistory(A, 2), b = fillHistory(B, 20, 8000);
  ASSERT_GT(b.size(), 100000u);
  const std::string small = dir + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  ASSERT_NO_FATAL_FAILURE(startSchedd(A));
  ASSERT_NO_FATAL_FAILURE(startSchedd(B));
  Ran r = tool({"-d", small, "-h", nets->address(A), nets->address(B)});
  const std::vector<std::string> made = filesIn(small, "globalhist.");
  const std::string merged = made.size() == 1 ? readFile(made[0]) : "";
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqacctmrg: 2512-150 Not enough available filesystem space for " + small +
                       "/globalhist."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(". Transfer from " + nets->address(B) + " aborted.\n"), std::string::npos) << r.out;
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(merged == a) << merged.size() << " bytes, not " << a.size();
  ASSERT_TRUE(within(30, [&] { return readFile(machineDir(B) + "/out").find("GET_HISTORY: trunc = 0") != std::string::npos; }));
  EXPECT_TRUE(readFile(history(B)) == b) << "the daemon's file changed";
  EXPECT_TRUE(within(10, [&] { return readFile(history(A)).empty(); }));
}

// The global file is always a new one: a file of the same minute is not added to, and a
// link planted under the name is not written through.
TEST_F(AcctMrg, AMergeOfTheSameMinuteOrALinkIsNeverWrittenThrough) {
  const std::string a = fillHistory(A, 2);
  ASSERT_NO_FATAL_FAILURE(startSchedd(A));
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep";
  // The names of this minute and the next: the run starts in one of them.
  for (int later : {0, 60}) {
    const time_t t = time(nullptr) + later;
    struct tm parts {};
    localtime_r(&t, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &parts);
    const std::string name = global + "/globalhist." + stamp;
    if (later == 0)
      ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    else
      std::ofstream(name) << "earlier";
  }
  Ran r = tool({"-h", nets->address(A)});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqacctmrg: 2512-005 Open failed for file " + global + "/globalhist."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", errno = 17\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(victim), "keep");
  for (const std::string& f : filesIn(global, "globalhist."))
    if (readFile(f) != "keep") { EXPECT_EQ(readFile(f), "earlier") << f; }
  EXPECT_TRUE(readFile(history(A)) == a) << "nothing was asked of the daemon";
}

TEST_F(AcctMrg, UsageAndSetUpErrorsEndBeforeAnyTransfer) {
  const std::string usage = "zqacctmrg: Usage: zqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
  struct Case {
    std::vector<std::string> args;
    std::string admins;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-?"}, "root", 0, usage},
      {{"stray"}, "root", 1, usage},
      {{"-h", "a", "-x"}, "root", 1, usage},
      {{"-d"}, "root", 1, usage},
      {{"-h", "a"}, "someoneelse", 1,
       "zqacctmrg: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n"},
      {{"-h", "a"}, "", 1,
       "zqacctmrg: 2512-007 ZORQ_ADMIN not specified in configuration file!\nNo administrator commands are "
       "permitted.\n"},
  };
  for (const Case& c : cases) {
    Ran r = tool(c.args, c.admins);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // No GLOBAL_HISTORY and no -d.
  const std::string saved = global;
  global = "";
  Ran none = tool({"-h", "a"});
  global = saved;
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "zqacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify "
            "output directory.\n");
  EXPECT_TRUE(filesIn(global, "").size() == 2u) << "only . and ..";
}

}  // namespace
