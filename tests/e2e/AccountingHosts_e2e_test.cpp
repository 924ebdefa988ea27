// The administrator's accounting tools over a cluster whose steps really ran: hosts in network
// namespaces that the test makes, each under its master — the central manager (negotiator
// under the backfill scheduler with fair share on, a job queue daemon and an execute-node
// daemon) and a second host (a job queue daemon and an execute-node daemon) — and a third
// address where nothing listens. Two users' jobs go through both job queue daemons and run to
// their end. zqfs shows the usage those steps made, summed over both daemons, for everyone,
// for -u and -g, and saves, resets and restores it; zqacctmrg merges both daemons' histories
// of those steps (the third address fails the run), a tool killed mid-transfer loses no
// record, and -R merges the history of reservations made with zqmkres that have ended.
// Skipped when not root or where network namespaces cannot be made.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/store/History.h"

namespace {

using namespace zqtest;
using namespace e2e;

// Namespace 0 routes; the central manager, the second host and an address nobody serves.
enum { CM = 1, B = 2, NOBODY = 3 };

// One row of zqfs's table.
struct Row {
  std::string type;
  long allocated = -1, used = -1;
};

class AccountingHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, the master, the starter";
    if (!runQuiet("ip netns list")) GTEST_SKIP() << "no `ip netns` here";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    build = binaryDir();
    ASSERT_FALSE(build.empty()) << "the build's programs are not found: set ZQ_TEST_BINARY_DIR to the build directory";
    nets = std::make_unique<NetNamespaces>(4, "zqac", "10.223");
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    register_shared_records();
    dir = cluster.dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/munge").c_str(), 0755), 0);
    for (int i : {CM, B}) ASSERT_NO_FATAL_FAILURE(makeHostDirs(machineDir(i)));
    for (const char* d : {"/global", "/saved"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0700), 0);
    const std::string tag = "zqac" + std::to_string(getpid() % 100000);
    for (const char c : {'a', 'b'}) {
      Person p;
      p.name = tag + c;
      ASSERT_NO_FATAL_FAILURE(makeTestUser(p.name));
      people.push_back(p);
      Person& made = people.back();
      struct passwd* pw = getpwnam(made.name.c_str());
      ASSERT_NE(pw, nullptr);
      made.uid = pw->pw_uid;
      made.gid = pw->pw_gid;
      made.home = dir + "/home_" + c;
      ASSERT_EQ(mkdir(made.home.c_str(), 0755), 0);
      ASSERT_EQ(chown(made.home.c_str(), made.uid, made.gid), 0);
    }
    admin = cluster.writeFile(
        "Zorq_admin", "default: type = machine\ndefault: type = user\n\tmax_reservations = 4\n"
                      "default: type = group\ndefault: type = class\nNo_Class: type = class\n" +
                          people[0].name + ": type = user\n\tfair_shares = 30\nstaff: type = group\n"
                                           "\tfair_shares = 5\nlab: type = group\n");
  }
  void TearDown() override {
    if (HasFailure())
      for (int i : {CM, B})
        for (const char* l : {"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"})
          fprintf(stderr, "---- host %d %s (steps, shares and failures):\n%s\n", i, l,
                  linesHolding(log(i, l), {"tep", "FAIRSHARE", "GET_HISTORY", "RES:", "RESERVATION", "annot", "efused", "rror"})
                      .c_str());
    stopMasters(masters, 4);
    for (const Person& p : people) userDb("userdel", p.name);
    nets.reset();
  }

  std::string addr(int i) const { return nets->address(i); }
  std::string machineDir(int i) const { return dir + "/m" + std::to_string(i); }
  std::string log(int i, const std::string& name) const { return readFile(machineDir(i) + "/log/" + name); }
  std::string history(int i) const { return machineDir(i) + "/spool/history"; }
  std::string reservations(int i) const { return machineDir(i) + "/spool/reservation_history"; }
  std::string conf(int i) const { return dir + "/Zorq_config" + std::to_string(i); }

  // Both hosts read the cluster-wide part and their own: each runs a job queue daemon and an
  // execute-node daemon; the central manager's master also runs the negotiator. A share is
  // worth so little processor time that a short step's usage shows as many shares, and the
  // usage decays so slowly that it stays put while the test reads it.
  void writeConfig(int i) {
    const std::string m = machineDir(i);
    cluster.writeFile(
        "Zorq_config" + std::to_string(i),
        "MACHINE_LIST = " + addr(CM) + " " + addr(B) + "\nCENTRAL_MANAGER_LIST = " + addr(CM) +
            "\nADMIN_FILE = " + admin + "\nZORQ_ADMIN = root\nZORQ_USERID = root\nMUNGE_SOCKET = " +
            cluster.mungeSocket() + "\nCOMM = " + m + "/comm\nSPOOL = " + m + "/spool\nEXECUTE = " + m +
            "/execute\nLOG = " + m + "/log\nHISTORY = " + history(i) + "\nRESERVATION_HISTORY = " +
            reservations(i) + "\nGLOBAL_HISTORY = " + dir + "/global\nACCT = A_ON A_RES\nMAIL_FILE = " + m +
            "/log/mail\nBIN = " + build + "\nMASTER = " + build + "/master/Zorq_master\nNEGOTIATOR = " + build +
            "/cm/Zorq_negotiator\nSCHEDD = " + build + "/schedd/Zorq_schedd\nSTARTD = " + build +
            "/startd/Zorq_startd\nSTARTER = " + build + "/starter/Zorq_starter\nCHECKPRIV_PROGRAM = " + build +
            "/helpers/zqcheckpriv\nMASTER_LOG = " + m + "/log/MasterLog\nNEGOTIATOR_LOG = " + m +
            "/log/NegotiatorLog\nSCHEDD_LOG = " + m + "/log/SchedLog\nSTARTD_LOG = " + m +
            "/log/StartLog\nSTARTER_LOG = " + m + "/log/StarterLog\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_FAIRSHARE D_RESERVATION\n"
            "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_FAIRSHARE\nSTARTD_DEBUG = D_FULLDEBUG\n"
            "NEGOTIATOR_STREAM_PORT = 9614\nNEGOTIATOR_COLLECTOR_PORT = 9612\nSCHEDD_STREAM_PORT = 9605\n"
            "SCHEDD_STATUS_PORT = 9606\nSTARTD_STREAM_PORT = 9611\nMASTER_STREAM_PORT = 9616\n"
            "MASTER_DGRAM_PORT = 9617\nNEGOTIATOR_INTERVAL = 2\nSCHEDD_INTERVAL = 5\nPOLLING_FREQUENCY = 1\n"
            "POLLS_PER_UPDATE = 5\nKBDD_RUNS_HERE = false\nSCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = true\n"
            "CLASS = No_Class(2)\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 2000000000\n"
            "FAIR_SHARE_INTERVAL = 24\nRESERVATION_SETUP_TIME = 0\n");
  }
  void startCluster() {
    for (int i : {CM, B}) {
      writeConfig(i);
      const std::string c = conf(i), master = build + "/master/Zorq_master";
      masters[i] = spawnInNamespace(nets->names[i], addr(i), machineDir(i) + "/out", [=] {
        setenv("ZORQ_CONFIG", c.c_str(), 1);
        execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
        return 127;
      });
      ASSERT_GT(masters[i], 0);
    }
    ASSERT_TRUE(within(90, [&] {
      const std::string cm = log(CM, "NegotiatorLog");
      for (int i : {CM, B})
        if (cm.find("Schedd on machine " + addr(i) + " is up") == std::string::npos ||
            cm.find("STARTD update for \"" + addr(i) + "\"") == std::string::npos)
          return false;
      return true;
    })) << "the negotiator did not hear both hosts' daemons";
  }

  // A command line run on host i, as user (root when empty) in dir, with the host's
  // configuration; its exit status and output. Started only, its pid in started.
  Ran run(int i, const std::string& user, const std::string& cwd, std::vector<std::string> argv,
          int seconds = 90, pid_t* started = nullptr) {
    if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
    return runInNamespace(nets->names[i], addr(i), conf(i), cwd, argv, dir + "/run." + std::to_string(++runs),
                          seconds, started);
  }
  Ran tool(const std::string& name, std::vector<std::string> args, int seconds = 90, pid_t* started = nullptr) {
    args.insert(args.begin(), build + "/commands/" + name);
    return run(CM, "", dir, std::move(args), seconds, started);
  }

  // A job of person p submitted on host i whose step counts to loops (processor time) in
  // group; the job command file carries pad bytes of comment so that the history record is
  // as large as a test needs. The step's id.
  std::string submit(int i, int p, const std::string& name, const std::string& group, int loops, size_t pad = 0) {
    const Person& who = people[p];
    const std::string file = who.home + "/" + name + ".cmd";
    std::string comment;
    while (comment.size() < pad) comment += "# padding of the job command file, so that its record is large\n";
    std::ofstream(file) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ class = No_Class\n# @ group = " << group
                        << "\n# @ wall_clock_limit = 300\n# @ output = " << name << ".out\n# @ error = " << name
                        << ".err\n" << comment << "# @ queue\ni=0\nwhile [ $i -lt " << loops
                        << " ]; do i=$((i+1)); done\necho counted $i\n";
    EXPECT_EQ(chown(file.c_str(), who.uid, who.gid), 0);
    Ran r = run(i, who.name, who.home, {build + "/commands/zqsubmit", file});
    const std::string key = "The job \"";
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return "";
    return r.out.substr(at + key.size(), r.out.find('"', at + key.size()) - at - key.size()) + ".0";
  }
  // The steps host i's history holds, by id: their end state (the last record's) and how
  // many records each has.
  std::map<std::string, std::pair<int, int>> ended(const std::string& path) {
    std::map<std::string, std::pair<int, int>> out;
    history::read_jobs(path.c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        auto& e = out[s->id().data()];
        e.first = s->state;
        ++e.second;
      }
      job->rel_ref(nullptr);
      return 0;
    });
    return out;
  }
  // Runs the three jobs of the tests: one of the first person's on each host, and one of
  // the second person's on the second host; waits until each has ended Completed.
  void runSteps(size_t pad = 0) {
    steps[CM] = {submit(CM, 0, "a1", "staff", 300000, pad)};
    steps[B] = {submit(B, 0, "a2", "staff", 200000, pad), submit(B, 1, "b1", "lab", 50000, pad)};
    for (int i : {CM, B})
      for (const std::string& s : steps[i]) ASSERT_FALSE(s.empty());
    for (int i : {CM, B}) {
      ASSERT_TRUE(within(180, [&] {
        auto e = ended(history(i));
        for (const std::string& s : steps[i])
          if (!e.count(s)) return false;
        return true;
      })) << "the steps of host " << i << " did not all end";
      auto e = ended(history(i));
      for (const std::string& s : steps[i]) {
        EXPECT_EQ(e[s].first, Step::COMPLETED) << s;
        EXPECT_EQ(e[s].second, 1) << s;
      }
    }
  }

  // zqfs's table by name.
  static std::map<std::string, Row> table(const std::string& out) {
    std::map<std::string, Row> rows;
    const size_t rule = out.find("-------------------- ");
    if (rule == std::string::npos) return rows;
    std::istringstream in(out.substr(out.find('\n', rule) + 1));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      Row r;
      if (fields >> name >> r.type >> r.allocated >> r.used) rows[name] = r;
    }
    return rows;
  }
  // The processor seconds a share is worth, as the negotiator last logged it (0: not yet).
  double cpuPerShare() {
    const std::string text = log(CM, "NegotiatorLog"), key = "cpu_per_share has changed from ";
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return 0;
    const size_t to = text.find(" to ", at + key.size());
    return to == std::string::npos ? 0 : atof(text.c_str() + to + 4);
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

  struct Person {
    std::string name, home;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string build, dir, admin;
  std::vector<Person> people;
  std::map<int, std::vector<std::string>> steps;
  int runs = 0;
  pid_t masters[4] = {-1, -1, -1, -1};
};

TEST_F(AccountingHosts, ZqfsShowsTheUsageOfTheStepsBothDaemonsRanAndSavesResetsAndRestoresIt) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  ASSERT_NO_FATAL_FAILURE(runSteps());
  // What those steps used, by user and group, from the records both daemons keep of them.
  FairShareHashtable used("expected");
  used.writeLock("test");
  for (int i : {CM, B})
    history::read_jobs(history(i).c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (FairShareHashtable* t = s->getFairShareData("test", 0)) {
          used.do_add(t, "test");
          delete t;
        }
      job->rel_ref(nullptr);
      return 0;
    });
  auto cpuOf = [&](const std::string& name, int type) {
    FairShareData* r = used.do_find(FairShare::formKey(string(name.c_str()), type));
    return r ? r->cpu() : 0.0;
  };
  const std::string a = people[0].name, b = people[1].name;
  const std::map<std::string, double> cpu = {{a, cpuOf(a, FairShare::USER)},
                                             {b, cpuOf(b, FairShare::USER)},
                                             {"staff", cpuOf("staff", FairShare::GROUP)},
                                             {"lab", cpuOf("lab", FairShare::GROUP)}};
  used.releaseLock("test");
  for (const auto& [name, seconds] : cpu) ASSERT_GT(seconds, 0) << name << " used no processor time";

  // The negotiator has both daemons' reports once every name shows usage.
  std::map<std::string, Row> all;
  std::string out;
  ASSERT_TRUE(within(60, [&] {
    Ran r = tool("zqfs", {});
    out = r.out;
    all = table(r.out);
    for (const auto& [name, seconds] : cpu)
      if (!all.count(name) || all[name].used <= 0) return false;
    return r.status == 0;
  })) << out;
  EXPECT_EQ(out.find("Current Time: "), 0u) << out;
  EXPECT_NE(out.find("\nFAIR_SHARE_TOTAL_SHARES = 2000000000\nFAIR_SHARE_INTERVAL = 24 hours\n\n"
                     "Name                 Type  Allocated Shares Used Shares\n"),
            std::string::npos)
      << out;
  const double perShare = cpuPerShare();
  ASSERT_GT(perShare, 0);
  // Each name's shares are its steps' processor time over the worth of a share, summed over
  // both daemons (the first person ran on both); the usage decays by well under 1% meanwhile.
  for (const auto& [name, seconds] : cpu) {
    const double expected = seconds / perShare;
    EXPECT_NEAR(all[name].used, expected, 2 + expected * 0.01) << name << "\n" << out;
  }
  EXPECT_EQ(all[a].type, "user");
  EXPECT_EQ(all[a].allocated, 30);
  EXPECT_EQ(all["staff"].type, "group");
  EXPECT_EQ(all["staff"].allocated, 5);
  EXPECT_EQ(all[b].allocated, 0);
  EXPECT_GT(all[a].used, all[b].used);
  EXPECT_EQ(all[a].used, all["staff"].used) << "the first person's steps are the group's";

  // The lists choose their rows.
  auto names = [](const std::map<std::string, Row>& rows) {
    std::vector<std::string> n;
    for (const auto& r : rows) n.push_back(r.first);
    return n;
  };
  EXPECT_EQ(names(table(tool("zqfs", {"-u", a}).out)), std::vector<std::string>{a});
  EXPECT_EQ(names(table(tool("zqfs", {"-g", "staff"}).out)), std::vector<std::string>{"staff"});
  std::vector<std::string> both = {b, "staff"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(names(table(tool("zqfs", {"-u", b, "-g", "staff"}).out)), both);

  // Save, reset (every daemon that contributed hears it), restore from the saved file.
  Ran save = tool("zqfs", {"-s", dir + "/saved"});
  ASSERT_EQ(save.status, 0) << save.out;
  const std::vector<std::string> saved = filesIn(dir + "/saved", "fair_share_data.");
  ASSERT_EQ(saved.size(), 1u) << save.out;
  EXPECT_NE(save.out.find(saved[0]), std::string::npos) << save.out;
  struct stat st;
  ASSERT_EQ(stat(saved[0].c_str(), &st), 0);
  const std::map<std::string, Row> before = table(tool("zqfs", {}).out);

  Ran reset = tool("zqfs", {"-r"});
  EXPECT_EQ(reset.status, 0) << reset.out;
  EXPECT_EQ(reset.out, "zqfs: request has been sent to Zorqen.\n")
      << linesHolding(log(CM, "NegotiatorLog"), {"Schedd Machine", "is down", "is up"});
  for (int i : {CM, B})
    EXPECT_TRUE(within(30, [&] {
      return log(CM, "NegotiatorLog").find("RESET order received by Schedd " + addr(i)) != std::string::npos;
    })) << "host " << i;
  Ran empty = tool("zqfs", {});
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_TRUE(table(empty.out).empty()) << empty.out;

  // The negotiator refuses a file stamped in the current second.
  ASSERT_TRUE(within(3, [&] { return time(nullptr) > st.st_mtime; }));
  Ran restore = tool("zqfs", {"-r", saved[0]});
  EXPECT_EQ(restore.status, 0) << restore.out;
  // One daemon is given the saved table, the other one resets again.
  EXPECT_TRUE(within(30, [&] {
    const std::string cm = log(CM, "NegotiatorLog");
    for (int i : {CM, B})
      if (count(cm, "RESTORE order received by Schedd " + addr(i) + ".") == 1 &&
          count(cm, "RESET order received by Schedd " + addr(i == CM ? B : CM) + ".") == 2)
        return true;
    return false;
  }));
  std::map<std::string, Row> after;
  EXPECT_TRUE(within(30, [&] {
    after = table(tool("zqfs", {}).out);
    return names(after) == names(before);
  })) << tool("zqfs", {}).out;
  ASSERT_EQ(names(after), names(before));
  for (const auto& [name, row] : before) {
    EXPECT_EQ(after.at(name).allocated, row.allocated) << name;
    EXPECT_NEAR(after.at(name).used, row.used, 1 + row.used * 0.005) << name;
  }
}

TEST_F(AccountingHosts, ZqacctmrgMergesBothDaemonsHistoriesOfTheStepsTheyRan) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // Large records, so that a slowed link makes a transfer last many seconds.
  ASSERT_NO_FATAL_FAILURE(runSteps(100000));
  const std::string ha = readFile(history(CM)), hb = readFile(history(B));
  ASSERT_GT(hb.size(), 200000u);

  // A tool killed while the second host's file travels (what reaches the tool's host is
  // slowed down) has acknowledged nothing: the daemon keeps every record.
  const std::string veth = "zqaca" + std::to_string(getpid() % 100000) + "x" + std::to_string(CM);
  ASSERT_TRUE(runQuiet("ip netns exec " + nets->names[0] + " tc qdisc add dev " + veth +
                       " root tbf rate 64kbit burst 4kb latency 300ms"));
  pid_t p = -1;
  tool("zqacctmrg", {"-h", addr(B)}, 0, &p);
  ASSERT_GT(p, 0);
  std::string partial;
  const bool travelling = within(60, [&] {
    const std::vector<std::string> made = filesIn(dir + "/global", "globalhist.");
    struct stat st;
    return made.size() == 1 && stat(made[0].c_str(), &st) == 0 && st.st_size > 0 && (partial = made[0], true);
  });
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  runQuiet("ip netns exec " + nets->names[0] + " tc qdisc del dev " + veth + " root");
  ASSERT_TRUE(travelling) << "no transfer began";
  struct stat st;
  ASSERT_EQ(stat(partial.c_str(), &st), 0);
  EXPECT_LT(st.st_size, static_cast<off_t>(hb.size())) << "the transfer ended before the kill";
  ASSERT_TRUE(within(60, [&] { return log(B, "SchedLog").find("GET_HISTORY: trunc = 0") != std::string::npos; }))
      << "the daemon did not see the transfer end";
  EXPECT_TRUE(readFile(history(B)) == hb) << "the daemon's file changed";

  // Both daemons' files merge in -h order; the address nobody serves fails the run.
  const std::string into = dir + "/merged";
  ASSERT_EQ(mkdir(into.c_str(), 0700), 0);
  Ran r = tool("zqacctmrg", {"-h", addr(CM), addr(B), addr(NOBODY), "-d", into});
  EXPECT_EQ(r.status, 1) << r.out;
  for (int i : {CM, B})
    EXPECT_NE(r.out.find("zqacctmrg: History transferred successfully from " + addr(i) + " (" +
                         std::to_string((i == CM ? ha : hb).size()) + " bytes)\n"),
              std::string::npos)
        << r.out;
  EXPECT_NE(r.out.find("zqacctmrg: 2512-021 Cannot connect to Zorq_schedd on host " + addr(NOBODY) + ".\n"),
            std::string::npos)
      << r.out;
  const std::vector<std::string> made = filesIn(into, "globalhist.");
  ASSERT_EQ(made.size(), 1u) << r.out;
  EXPECT_TRUE(readFile(made[0]) == ha + hb) << readFile(made[0]).size() << " bytes, not " << (ha + hb).size();
  // The merged file holds each step that ran once, as it ended.
  std::vector<std::string> ran, got;
  for (int i : {CM, B}) ran.insert(ran.end(), steps[i].begin(), steps[i].end());
  for (const auto& [id, end] : ended(made[0])) {
    got.push_back(id);
    EXPECT_EQ(end.first, Step::COMPLETED) << id;
    EXPECT_EQ(end.second, 1) << id;
  }
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(got, ran);
  // Each daemon empties its file once the merge has it.
  EXPECT_TRUE(within(10, [&] { return readFile(history(CM)).empty() && readFile(history(B)).empty(); }));
}

TEST_F(AccountingHosts, ZqacctmrgWithRMergesTheHistoryOfReservationsThatEnded) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // A one-minute reservation of each host's own machine, made through its job queue daemon,
  // starting at the next minute (the one after when this one is nearly over).
  time_t start = (time(nullptr) / 60 + 1) * 60;
  if (start - time(nullptr) < 15) start += 60;
  struct tm parts {};
  localtime_r(&start, &parts);
  char hhmm[8];
  strftime(hhmm, sizeof hhmm, "%H:%M", &parts);
  std::map<int, std::string> ids;
  for (int i : {CM, B}) {
    Ran r = run(i, "", dir, {build + "/commands/zqmkres", "-t", hhmm, "-d", "1", "-h", addr(i), "-g", "staff"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string key = "The reservation ";
    const size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    ids[i] = r.out.substr(at + key.size(), r.out.find(' ', at + key.size()) - at - key.size());
    EXPECT_NE(r.out.find(" has been successfully made.\n"), std::string::npos) << r.out;
  }
  // Each daemon records its reservation once the negotiator has it removed after its end.
  const int wait = static_cast<int>(start + 60 - time(nullptr)) + 60;
  for (int i : {CM, B})
    ASSERT_TRUE(within(wait, [&] { return readFile(reservations(i)).find(ids[i]) != std::string::npos; }))
        << "no history of " << ids[i];
  const std::string ra = readFile(reservations(CM)), rb = readFile(reservations(B));

  Ran r = tool("zqacctmrg", {"-R", "-h", addr(CM), addr(B)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> made = filesIn(dir + "/global", "reservation_globalhist.");
  ASSERT_EQ(made.size(), 1u) << r.out;
  EXPECT_EQ(readFile(made[0]), ra + rb);
  for (int i : {CM, B}) EXPECT_EQ(count(readFile(made[0]), ids[i] + "!"), 1u) << ids[i] << "\n" << readFile(made[0]);
  EXPECT_TRUE(within(10, [&] { return readFile(reservations(CM)).empty() && readFile(reservations(B)).empty(); }));
  // Job history is another file: none was asked for.
  EXPECT_TRUE(filesIn(dir + "/global", "globalhist.").empty());
}

}  // namespace
