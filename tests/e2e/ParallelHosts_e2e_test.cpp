// A parallel step over four hosts in network namespaces that the test makes, each an
// execute-node daemon under its master (the first also the central manager and the job queue
// daemon), joined through a fifth namespace that routes: the start order goes down the
// execute-node daemons' fan-out, every host reports, a task is spawned on one host from
// another through the hand-over to the step's starter, and once the step has ended every host
// has cleaned it away. With one host's execute-node daemon not answering, the root of the
// fan-out reports that host unreachable and what lies below it not reached, in one report,
// and the job queue daemon rejects the step once. The starter is the test double
// (zq_fake_starter): it reports ready and running, serves the hand-over, and completes when
// the test lets it. With the real starter, a parallel step's tasks are started on every host by
// a task manager of its master task, each under that host's starter, and the step completes;
// its starters serve what only the step may ask (the Grallix request, task ends on an MPICH
// step's master port) to the step's own processes and machines alone.
// Skipped when not root or where network namespaces cannot be made.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/History.h"

namespace {

using namespace zqtest;

constexpr int kHosts = 4;  // namespaces 1..4; 0 routes
constexpr int kCm = 1;

class ParallelHosts : public e2e::NamespacedHosts {
 protected:
  void SetUp() override {
    register_shared_records();
    ASSERT_NO_FATAL_FAILURE(setUpHosts(kHosts + 1, "zqph", "10.217"));
    if (IsSkipped()) return;
    users[0] = user;
    users[1] = "zqpho" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(e2e::makeTestUser(users[1]));
    go = dir + "/go";
    readyFile = dir + "/ready";
  }
  void TearDown() override {
    if (HasFailure())
      for (int i = 1; i <= kHosts; ++i)
        fprintf(stderr, "---- host %d output:\n%s\n", i, readFile(machineDir(i) + "/out").c_str());
    for (pid_t p : stopped) kill(p, SIGCONT);
    tearDownHosts({"MasterLog", "SchedLog", "StartLog"}, {"tep", "ierarch", "rror", "xit", "efused", "annot"}, [this] {
      if (!users[1].empty()) userDb("userdel", users[1]);
    });
  }

  // The host of a machine name (0 when it is none of them).
  int hostOf(const std::string& name) const {
    for (int i = 1; i <= kHosts; ++i)
      if (addr(i) == name) return i;
    return 0;
  }

  void startMaster(int i) {
    // The machines are ranked by a fixed priority, so that every dispatch lists them in one
    // order (the default ranks by the load average, which all of them share here).
    std::string prio = "0";
    for (int h = 1; h <= kHosts; ++h) prio += " + " + std::to_string(10 * h) + " * (Machine == \"" + addr(h) + "\")";
    writeConfig(i, hostConfig(i, starterProgram) + "MACHPRIO = " + prio +
                       "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_HIERARCHICAL\n"
                       "STARTD_DEBUG = D_FULLDEBUG D_STARTD\nSTARTER_DEBUG = D_STARTER\n"
                       "STARTD_RUNS_HERE = true\nCLASS = " + classes + "\nSCHEDD_RUNS_HERE = " +
                       std::string(i == kCm ? "true" : "false") + "\n" + settings);
    // The starters get the daemons' environment: ready once the test makes the file ready,
    // then running with the hand-over served, and complete once it makes the file go.
    const std::string script = "await:" + readyFile + ",2,4,pos,await:" + go + ",11,exit:0";
    ASSERT_NO_FATAL_FAILURE(NamespacedHosts::startMaster(i, {{"FAKE_STARTER_SCRIPT", script}}));
  }
  // A program of the build run as user (root when empty) on host i; its output, "" when it
  // did not end in time.
  std::string runOn(int i, const std::string& user, const std::string& program,
                    const std::vector<std::string>& args, const std::string& stepId = "") {
    const std::string out = dir + "/run." + std::to_string(++runs);
    const std::string conf = dir + "/Zorq_config" + std::to_string(i), tool = build + "/" + program, h = home;
    pid_t p = spawnInNamespace(nets->names[i], addr(i), out, [=] {
      if (chdir(h.c_str()) != 0) return 126;
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      if (!stepId.empty()) setenv("ZORQ_STEP_ID", stepId.c_str(), 1);
      std::vector<const char*> argv;
      if (!user.empty()) argv = {"runuser", "-u", user.c_str(), "--"};
      argv.push_back(tool.c_str());
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp(argv[0], const_cast<char* const*>(argv.data()));
      return 127;
    });
    if (!within(60, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      return "";
    }
    return readFile(out);
  }
  // zqsubmit of a parallel job of four nodes on the central manager (with further keyword
  // lines and its script); its step id.
  std::string submit(const std::string& name, const std::string& keywords = "",
                     const std::string& script = "true", const std::string& type = "parallel",
                     int nodes = kHosts) {
    const std::string file = home + "/" + name + ".cmd";
    std::ofstream(file) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ job_type = " << type
                        << "\n# @ node = " << nodes << "\n# @ class = No_Class\n# @ output = " << name
                        << ".out\n" << keywords << "# @ queue\n" << script << "\n";
    EXPECT_EQ(chown(file.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(file.c_str(), 0755), 0);
    const std::string text = runOn(kCm, users[0], "commands/zqsubmit", {file}), key = "The job \"";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size()) + ".0";
  }
  // The step's machines in the order of its start order (empty until it was sent).
  std::vector<std::string> destinations(const std::string& step) {
    std::vector<std::string> out;
    std::istringstream in(log(kCm, "SchedLog"));
    const std::string key = "Added destination machine ", tail = " for step " + step + ".";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(key);
      if (at == std::string::npos || line.size() < tail.size() ||
          line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      // Only the start order's list: an MPICH step's master port goes to the same machines.
      if (line.find("Instantiated") != std::string::npos || line.find("tryToSendMasterPort") != std::string::npos)
        continue;
      const std::string name = line.substr(at + key.size(), line.size() - tail.size() - at - key.size());
      if (out.size() == kHosts) out.clear();  // a later dispatch
      out.push_back(name);
    }
    return out;
  }
  // The starter log of step on host i (the double writes it beside the communication
  // directory).
  std::string starterLog(int i, const std::string& step) {
    return readFile(machineDir(i) + "/starter." + step + ".log");
  }
  // What the real starters of host i logged (their logs are named by their pids).
  std::string realStarterLogs(int i) {
    std::string all;
    if (DIR* d = opendir((machineDir(i) + "/log").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("StarterLog", 0) == 0) all += readFile(machineDir(i) + "/log/" + e->d_name);
      closedir(d);
    }
    return all;
  }
  // Names in host i's execute directory that belong to step.
  std::vector<std::string> leftOf(int i, const std::string& step) {
    std::vector<std::string> out;
    if (DIR* d = opendir((machineDir(i) + "/execute").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(step) != std::string::npos) out.push_back(e->d_name);
      closedir(d);
    }
    if (readFile(machineDir(i) + "/execute/startd.state").find("step " + step + " ") != std::string::npos)
      out.push_back("startd.state");
    return out;
  }
  // The execute-node daemon under host i's master (a child of any of its threads).
  pid_t startdOf(int i) {
    pid_t found = -1;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(Zorq_startd)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == masters[i]) found = p;
      }
      closedir(d);
    }
    return found;
  }
  // Ended (a zombie of a held parent counts): its sockets are closed.
  static bool processGone(pid_t p) {
    const std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  // The masters that ended already, with their exit status.
  std::string mastersGone() {
    std::string out;
    for (int i = 1; i <= kHosts; ++i) {
      int st = 0;
      if (masters[i] > 0 && waitpid(masters[i], &st, WNOHANG) == masters[i]) {
        out += "; the master of host " + std::to_string(i) + " ended with " + std::to_string(st);
        masters[i] = -1;
      }
    }
    return out;
  }
  bool clusterUp() {
    return within(90, [&] {
      const std::string cm = log(kCm, "NegotiatorLog");
      for (int i = 1; i <= kHosts; ++i)
        if (cm.find("STARTD update for \"" + addr(i) + "\"") == std::string::npos) return false;
      return cm.find("Schedd on machine " + addr(kCm) + " is up") != std::string::npos;
    });
  }

  // The step's end in the history of the job queue daemon: its state, -1 while none.
  int endOf(const std::string& step) {
    int state = -1;
    history::read_jobs((machineDir(kCm) + "/spool/history").c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (step == s->id().data()) state = s->state;
      job->rel_ref(nullptr);
      return 0;
    });
    return state;
  }

  std::string starterProgram = "tests/startd/zq_fake_starter";
  // Each host's run classes and further configuration lines.
  std::string classes = "No_Class(1)", settings;
  std::string go, readyFile;
  std::string users[2];
  std::vector<pid_t> stopped;
  int runs = 0;
};

TEST_F(ParallelHosts, AStepOverFourHostsRunsEndsAndIsCleanedAndALostHostRejectsItOnce) {
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();

  // ---- a step over all four
  { std::ofstream(readyFile) << "ready\n"; }
  const std::string step = submit("wide");
  ASSERT_FALSE(step.empty());
  std::vector<std::string> order;
  ASSERT_TRUE(within(90, [&] {
    order = destinations(step);
    return order.size() == kHosts;
  })) << "no start order of four machines";
  int hosts[kHosts];
  for (int k = 0; k < kHosts; ++k) ASSERT_NE(hosts[k] = hostOf(order[k]), 0) << order[k];
  // Every host was reached through the tree and its starter serves the hand-over.
  for (int k = 0; k < kHosts; ++k)
    ASSERT_TRUE(within(60, [&] { return starterLog(hosts[k], step).find("pos socket open") != std::string::npos; }))
        << "host " << order[k] << ":\n" << starterLog(hosts[k], step);
  for (int k = 0; k < kHosts; ++k)
    EXPECT_NE(starterLog(hosts[k], step).find("reported 4\n"), std::string::npos) << order[k];

  // A task spawned from the last machine on the second goes to the second's starter; another
  // user's spawn is refused there, with a line in its log.
  const int from = hosts[3], to = hosts[1];
  std::string out = runOn(from, users[0], "helpers/zqspawn", {addr(to), "hostname", "now"}, step);
  EXPECT_EQ(out, "spawned hostname now \n") << out;
  EXPECT_NE(starterLog(to, step).find("handover 167 with a descriptor"), std::string::npos) << starterLog(to, step);
  out = runOn(from, users[1], "helpers/zqspawn", {addr(to), "hostname", "now"}, step);
  EXPECT_EQ(out.find("spawned"), std::string::npos) << out;
  EXPECT_TRUE(within(10, [&] {
    return log(to, "StartLog").find("a task of step " + step + " for user " + users[1]) != std::string::npos;
  })) << "the refused spawn left no line";
  EXPECT_EQ(count(starterLog(to, step), "handover 167"), 1u);

  // Complete: every host reports, and then every host forgets the step and its files (17).
  { std::ofstream(go) << "go\n"; }
  for (int k = 0; k < kHosts; ++k) {
    EXPECT_TRUE(within(60, [&] { return leftOf(hosts[k], step).empty(); }))
        << "host " << order[k] << " keeps " << (leftOf(hosts[k], step).empty() ? "" : leftOf(hosts[k], step)[0]);
    EXPECT_NE(starterLog(hosts[k], step).find("reported 11\n"), std::string::npos) << order[k];
    // The line follows the last file's removal.
    EXPECT_TRUE(within(10, [&] {
      return log(hosts[k], "StartLog").find("the files of step " + step + " are removed.") != std::string::npos;
    })) << order[k] << ":\n" << e2e::linesHolding(log(hosts[k], "StartLog"), {step});
  }

  // ---- the second machine of the tree is down: it is unreachable (0x4), the one below it
  // (the fourth) not reached (0x20), in one report from the root of the tree. Its daemon is
  // killed while its master is held, so that nothing starts it again meanwhile and the
  // negotiator, which was not told, offers the machine all the same.
  // The starters of the machines reached are still setting up when the report comes.
  ASSERT_EQ(unlink(go.c_str()), 0);
  ASSERT_EQ(unlink(readyFile.c_str()), 0);
  const int lost = hosts[1], below = hosts[3];
  // Its machine report after the step's end has reached the negotiator, which offers it again.
  const std::string update = "STARTD update for \"" + addr(lost) + "\"";
  const size_t updates = count(log(kCm, "NegotiatorLog"), update);
  ASSERT_TRUE(within(30, [&] { return count(log(kCm, "NegotiatorLog"), update) > updates; }));
  const pid_t down = startdOf(lost);
  ASSERT_GT(down, 0);
  ASSERT_EQ(kill(masters[lost], SIGSTOP), 0);
  stopped.push_back(masters[lost]);
  ASSERT_EQ(kill(down, SIGKILL), 0);
  ASSERT_TRUE(within(10, [&] { return processGone(down); }));
  const std::string second = submit("lost");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(within(90, [&] { return destinations(second).size() == kHosts; }));
  ASSERT_EQ(destinations(second), order) << "the machines came in another order: the lost host is elsewhere in the tree";
  const int root = hosts[0];
  const std::string reported = "the failures of a hierarchical JobStartOrder for " + addr(kCm) + ": " + addr(lost) +
                               " 0x4, " + addr(below) + " 0x20.";
  ASSERT_TRUE(within(90, [&] { return log(root, "StartLog").find(reported) != std::string::npos; }))
      << "no report of the lost part of the tree";
  // Rejected once per dispatch (the negotiator may dispatch it again meanwhile), for the lost
  // host alone, on one report per dispatch.
  const std::string rejected = "The Step (" + second + ") is being rejected";
  const std::string dispatched = "Added destination machine " + order[0] + " for step " + second + ".";
  const std::string failures = "the failures of a hierarchical JobStartOrder for ";
  std::string sched;
  size_t dispatches = 0;
  EXPECT_TRUE(within(30, [&] {
    sched = log(kCm, "SchedLog");
    dispatches = count(sched, dispatched);
    return count(sched, rejected) == dispatches && count(log(root, "StartLog"), failures) == dispatches;
  })) << dispatches << " dispatches, " << count(sched, rejected) << " rejections, "
      << count(log(root, "StartLog"), failures) << " failure reports";
  EXPECT_NE(sched.find(rejected + " due to error"), std::string::npos);
  EXPECT_NE(sched.find("on node (" + addr(lost) + ")"), std::string::npos);
  EXPECT_EQ(sched.find("on node (" + addr(below) + ")"), std::string::npos);
  kill(masters[lost], SIGCONT);
  stopped.clear();
}

// The real starter on every host: the master task (on the first machine of the step) reads
// the machine file and has a task started on each host listed there through that host's
// execute-node daemon; each task runs under its own host's starter (the machine file it is
// given is that host's), writes its line back on its connection, and the step completes
// with every host cleaned.
TEST_F(ParallelHosts, ARealStepOfFourTasksOnFourHostsRunsEachTaskUnderItsHostsStarterAndCompletes) {
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string taskmgr = build + "/tests/e2e/zq_test_taskmgr";
  const std::string step =
      submit("real", "# @ environment = ZORQ_CONFIG=" + dir + "/Zorq_config1\n# @ error = real.err\n",
             "cat \"$ZORQ_HOSTFILE\"\nfor h in $(cat \"$ZORQ_HOSTFILE\"); do " + taskmgr +
                 " $h -1 'echo task of $ZORQ_STEP_TYPE with $ZORQ_HOSTFILE' & done\nwait\necho master done");
  ASSERT_FALSE(step.empty());
  EXPECT_TRUE(within(180, [&] { return endOf(step) >= 0; })) << "the step did not end";
  EXPECT_EQ(endOf(step), Step::COMPLETED);
  std::vector<std::string> order = destinations(step);
  ASSERT_EQ(order.size(), static_cast<size_t>(kHosts));
  const std::string out = readFile(home + "/real.out");
  EXPECT_NE(out.find("master done\n"), std::string::npos) << out << readFile(home + "/real.err");
  std::string listed;
  for (const std::string& m : order) listed += m + "\n";
  EXPECT_EQ(out.substr(0, listed.size()), listed) << "the machine file, one task per host in the step's order";
  // One task on each host, each with its own host's machine file, of four lines in the
  // order of the step's machines.
  for (int k = 0; k < kHosts; ++k) {
    const int h = hostOf(order[k]);
    const std::string file = machineDir(h) + "/execute/" + step + ".machinefile";
    EXPECT_EQ(count(out, "task of PARALLEL with " + file + "\n"), 1u) << out;
    EXPECT_TRUE(within(60, [&] { return leftOf(h, step).empty(); })) << "host " << order[k] << " keeps files";
  }
  EXPECT_EQ(count(out, "task of "), static_cast<size_t>(kHosts)) << out;
}

// The task manager names each task by its id (76: [task id, command] sent at once, before
// any answer): the execute-node daemon takes only its own record from the connection, so the
// starter it hands the connection to reads the id and the command, and each host runs its
// task under its own starter.
TEST_F(ParallelHosts, TasksStartedByTheirIdsRunUnderTheRealStarters) {
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string taskmgr = build + "/tests/e2e/zq_test_taskmgr";
  const std::string step =
      submit("byid", "# @ environment = ZORQ_CONFIG=" + dir + "/Zorq_config1\n# @ error = byid.err\n",
             "i=0\nfor h in $(cat \"$ZORQ_HOSTFILE\"); do " + taskmgr +
                 " $h $i \"echo task $i on $h\" || echo \"task $i refused\"; i=$((i+1)); done\necho master done");
  ASSERT_FALSE(step.empty());
  EXPECT_TRUE(within(180, [&] { return endOf(step) >= 0; })) << "the step did not end";
  EXPECT_EQ(endOf(step), Step::COMPLETED);
  const std::vector<std::string> order = destinations(step);
  ASSERT_EQ(order.size(), static_cast<size_t>(kHosts));
  const std::string out = readFile(home + "/byid.out");
  EXPECT_NE(out.find("master done\n"), std::string::npos) << out << readFile(home + "/byid.err");
  EXPECT_EQ(out.find("refused"), std::string::npos) << out << readFile(home + "/byid.err");
  for (int k = 0; k < kHosts; ++k)
    EXPECT_EQ(count(out, "task " + std::to_string(k) + " on " + order[k] + "\n"), 1u) << out;
  for (int k = 0; k < kHosts; ++k) {
    const std::string logs = realStarterLogs(hostOf(order[k]));
    EXPECT_EQ(logs.find("Cannot receive task id"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Parallel task started, task id = " + std::to_string(k)), std::string::npos) << logs;
  }
}

// Three nodes of two tasks each, on hosts that give two initiators: a machine runs its node's
// two tasks and, on the first machine, the master task beside them, which takes no initiator
// of its own. The step starts on three machines, the machine file lists each of them twice,
// each machine's tasks start there and the step completes.
TEST_F(ParallelHosts, ThreeNodesOfTwoTasksRunOnThreeMachinesOfTwoInitiators) {
  starterProgram = "starter/Zorq_starter";
  classes = "No_Class(2)";
  settings = "SCHEDULER_TYPE = BACKFILL\n";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string taskmgr = build + "/tests/e2e/zq_test_taskmgr";
  const std::string step = submit(
      "pairs", "# @ tasks_per_node = 2\n# @ wall_clock_limit = 600\n# @ environment = ZORQ_CONFIG=" + dir + "/Zorq_config1\n# @ error = pairs.err\n",
      "cat \"$ZORQ_HOSTFILE\"\nfor h in $(uniq \"$ZORQ_HOSTFILE\"); do " + taskmgr +
          " $h -1 'echo tasks of $ZORQ_STEP_TYPE on' $h; done\necho master done",
      "parallel", 3);
  ASSERT_FALSE(step.empty());
  EXPECT_TRUE(within(180, [&] { return endOf(step) >= 0; })) << "the step did not end";
  EXPECT_EQ(endOf(step), Step::COMPLETED) << e2e::linesHolding(log(kCm, "NegotiatorLog"), {step});
  const std::vector<std::string> order = destinations(step);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 3u) << "three machines, one node each";
  const std::string out = readFile(home + "/pairs.out");
  EXPECT_NE(out.find("master done\n"), std::string::npos) << out << readFile(home + "/pairs.err");
  std::string listed;
  for (const std::string& m : order) listed += m + "\n" + m + "\n";
  EXPECT_EQ(out.substr(0, listed.size()), listed) << "the machine file, two tasks per machine in the step's order";
  // The tasks of each machine, started there by one process.
  for (const std::string& m : order) EXPECT_EQ(count(out, "tasks of PARALLEL on " + m + "\n"), 1u) << out;
}

// The real starter, with one host whose set-up fails: its machine file cannot be made (a
// directory stands where it goes). That host's starter rejects the step, and the job queue
// daemon rejects it once for each time it was dispatched, with that host's reason.
TEST_F(ParallelHosts, AHostWhoseSetUpFailsRejectsTheStepOnce) {
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  // The first job of the job queue daemon: its step's name is known before it is submitted.
  const std::string expected = addr(kCm) + ".1.0";
  const int failing = 3;
  const std::string blocker = machineDir(failing) + "/execute/" + expected + ".machinefile";
  ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
  const std::string step = submit("setup", "", "echo master ran");
  ASSERT_EQ(step, expected);
  // Once per dispatch (the negotiator may dispatch it again meanwhile; every dispatch lists
  // the four machines): one rejection told to the central manager, one count of it.
  std::string sched;
  size_t rejections = 0, dispatches = 0;
  auto rejectedOnce = [&] {
    sched = log(kCm, "SchedLog");
    rejections = 0;
    std::istringstream in(sched);
    for (std::string line; std::getline(in, line);)
      if (line.find("doTellCM: Step " + step + " ") != std::string::npos &&
          line.find("reports status (Rejected)") != std::string::npos)
        ++rejections;
    dispatches = destinations(step).size() / kHosts;
    return rejections >= 1 && rejections == dispatches &&
           sched.find("Step " + step + " reject_count=" + std::to_string(dispatches + 1)) == std::string::npos;
  };
  EXPECT_TRUE(within(120, rejectedOnce)) << rejections << " rejections, " << dispatches << " dispatches";
  EXPECT_NE(sched.find("Step " + step + " reject_count=1 rejected for this reason: \tZorq_starter: 2512-940 "
                       "Could not open machine file: " + blocker),
            std::string::npos)
      << e2e::linesHolding(sched, {step});
  // The master task never ran: no host's setup reached it.
  EXPECT_EQ(readFile(home + "/setup.out").find("master ran"), std::string::npos);
}

// An MPICH step of three tasks on three hosts with the real starter: its master task is the
// MPICH launcher with zqspawn as its remote shell and the machine file as its host list. The
// token goes round the three ranks and each prints its line into the step's output; the ranks
// of every host, the master node's included, were started through the spawner as tasks of the
// step under their hosts' starters, and the step completes.
TEST_F(ParallelHosts, AnMpiProgramPassesATokenRoundThreeHostsThroughTheSpawner) {
  const std::string ring = build + "/tests/e2e/zq_test_ring";
  if (access(ring.c_str(), X_OK) != 0) GTEST_SKIP() << "no MPICH compiler here";
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string step = submit(
      "ring", "# @ environment = ZORQ_CONFIG=" + dir + "/Zorq_config1\n# @ error = ring.err\n",
      "mpiexec -launcher rsh -launcher-exec " + build + "/helpers/zqspawn -f \"$ZORQ_HOSTFILE\" -n $ZORQ_TOTAL_TASKS " +
          ring + "\necho master done",
      "mpich", 3);
  ASSERT_FALSE(step.empty());
  EXPECT_TRUE(within(180, [&] { return endOf(step) >= 0; })) << "the step did not end";
  EXPECT_EQ(endOf(step), Step::COMPLETED);
  const std::string out = readFile(home + "/ring.out");
  EXPECT_NE(out.find("master done\n"), std::string::npos) << out << readFile(home + "/ring.err");
  for (int r = 0; r < 3; ++r)
    EXPECT_NE(out.find("rank " + std::to_string(r) + " of 3 "), std::string::npos) << out << readFile(home + "/ring.err");
  EXPECT_NE(out.find("rank 0 of 3 pid"), std::string::npos);
  EXPECT_NE(out.find(" token 3 on "), std::string::npos) << out;
  const std::vector<std::string> order = destinations(step);
  ASSERT_EQ(order.size(), 3u) << out << "\n" << e2e::linesHolding(log(kCm, "SchedLog"), {"destination"});
  // Every host's starter, the master node's too, started one task through the spawner: the
  // launcher forks no proxy of its own host beside the starter.
  const std::string master = realStarterLogs(hostOf(order[0]));
  for (size_t k = 0; k < order.size(); ++k) {
    const int h = hostOf(order[k]);
    EXPECT_EQ(count(realStarterLogs(h), "Mpich  parallel task started"), 1u) << order[k] << ":\n" << realStarterLogs(h);
  }
  // Whether the master node counts those ends is not seen here: the launcher's own end often
  // comes first and ends the step before they arrive (the counting is MpichMgrTest's).
  for (const std::string& m : order)
    EXPECT_TRUE(within(60, [&] { return leftOf(hostOf(m), step).empty(); })) << "host " << m << " keeps files";
  EXPECT_NE(master.find("Mpich Master Port is "), std::string::npos) << master;
}

// A Grallix launcher's request for its job's partition and name (151) is answered to the
// step's own processes on the master node, one double-forked away into a session of its own
// too; the job's owner and root, from outside the step on that host, are refused.
TEST_F(ParallelHosts, TheStarterAnswersTheGrallixRequestOnlyToTheStepsOwnProcesses) {
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string gx = build + "/tests/starter/zq_test_gxrequest", hold = home + "/gx.go";
  const std::string step =
      submit("gx", "# @ error = gx.err\n",
             gx + " 151 && echo asked\n(setsid sh -c '" + gx + " 151 > gx.detached 2>&1' < /dev/null &)\n" +
                 "while [ ! -e " + hold + " ]; do sleep 0.1; done\necho master done",
             "parallel", 2);
  ASSERT_FALSE(step.empty());
  EXPECT_TRUE(within(120, [&] {
    return readFile(home + "/gx.out").find("asked\n") != std::string::npos &&
           readFile(home + "/gx.detached").find("partition") != std::string::npos;
  })) << readFile(home + "/gx.out") << readFile(home + "/gx.err") << readFile(home + "/gx.detached");
  EXPECT_NE(readFile(home + "/gx.out").find("partition  name " + step + "\n"), std::string::npos)
      << readFile(home + "/gx.out");
  EXPECT_EQ(readFile(home + "/gx.detached"), "partition  name " + step + "\n");
  const std::vector<std::string> order = destinations(step);
  ASSERT_EQ(order.size(), 2u);
  const int master = hostOf(order[0]);
  const std::string comm = machineDir(master) + "/comm";
  for (const std::string& who : {users[0], std::string()}) {
    SCOPED_TRACE(who.empty() ? "root" : who);
    const std::string said = runOn(master, who, "tests/starter/zq_test_gxrequest", {"151", comm}, step);
    EXPECT_EQ(said.find("partition"), std::string::npos) << said;
  }
  EXPECT_EQ(count(realStarterLogs(master), "transaction 151 from pid"), 2u) << realStarterLogs(master);
  std::ofstream(hold) << "go\n";
  EXPECT_TRUE(within(120, [&] { return endOf(step) >= 0; })) << "the step did not end";
  EXPECT_EQ(endOf(step), Step::COMPLETED);
}

// The master port of an MPICH step takes task ends from the starters of the step's machines:
// root on the fourth host, which the step does not use, is refused and counts nothing, while
// root on a machine of the step is heard.
TEST_F(ParallelHosts, TheMasterPortRefusesATaskEndFromAMachineOutsideTheStep) {
  starterProgram = "starter/Zorq_starter";
  for (int i = 1; i <= kHosts; ++i) startMaster(i);
  ASSERT_TRUE(clusterUp()) << "the negotiator did not hear every host" << mastersGone();
  const std::string hold = home + "/ends.go";
  const std::string step = submit("ends", "# @ error = ends.err\n",
                                  "while [ ! -e " + hold + " ]; do sleep 0.1; done\necho master done", "mpich", 3);
  ASSERT_FALSE(step.empty());
  std::vector<std::string> order;
  int master = 0, port = 0;
  const std::string key = "Mpich Master Port is ";
  EXPECT_TRUE(within(120, [&] {
    order = destinations(step);
    if (order.size() != 3u) return false;
    master = hostOf(order[0]);
    const std::string text = realStarterLogs(master);
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    port = atoi(text.c_str() + at + key.size());
    return port > 0;
  })) << "no master port";
  ASSERT_GT(port, 0);
  int outside = 0;
  for (int i = 1; i <= kHosts; ++i)
    if (std::find(order.begin(), order.end(), addr(i)) == order.end()) outside = i;
  ASSERT_GT(outside, 0);
  // Root's task end (task 1, exit 0) proven by MUNGE from host i to the master port.
  const std::string munge = cluster.mungeSocket(), to = addr(master);
  auto reportFrom = [&](int i) {
    const std::string from = addr(i);
    const pid_t p = spawnInNamespace(nets->names[i], from, dir + "/end." + std::to_string(i), [=] {
      set_munge_socket_path(munge.c_str());
      string why;
      SocketConnection* c = connect_tcp(to.c_str(), port, 10, -1, why);
      if (c == nullptr) return 3;
      ZqStream s(c);
      s.setTimeout(10);
      if (!sendHeader(s, 168, true, ZqStream::CURRENT_VERSION, from, to)) return 4;
      s.encode();
      int id = 1, status = 0, soft = 0;
      return s.route(id) && s.route(status) && s.route(soft) && s.endofrecord(1) ? 0 : 5;
    });
    int st = -1;
    if (!within(30, [&] { return waitpid(p, &st, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    return st;
  };
  EXPECT_EQ(reportFrom(outside), 0);
  const std::string refused = "Transaction 168 from " + addr(outside) + " (uid 0) on the master port refused";
  EXPECT_TRUE(within(30, [&] { return realStarterLogs(master).find(refused) != std::string::npos; }))
      << e2e::linesHolding(realStarterLogs(master), {"168", "Task (", "master port"});
  EXPECT_EQ(realStarterLogs(master).find("Task (1) exited on"), std::string::npos) << "the outsider's end counted";
  // The same from a machine of the step is a starter's report.
  const int inside = hostOf(order[1]);
  EXPECT_EQ(reportFrom(inside), 0);
  EXPECT_TRUE(within(30, [&] { return realStarterLogs(master).find("Task (1) exited on") != std::string::npos; }))
      << e2e::linesHolding(realStarterLogs(master), {"168", "Task (", "master port"});
  EXPECT_EQ(realStarterLogs(master).find("Transaction 168 from " + addr(inside)), std::string::npos);
  std::ofstream(hold) << "go\n";
  EXPECT_TRUE(within(120, [&] { return endOf(step) >= 0; })) << "the step did not end";
}

}  // namespace
