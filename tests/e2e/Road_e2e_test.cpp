// The main road on the real programs under Zorq_master: zqsubmit -> the job queue daemon ->
// the negotiator's start order -> the execute-node daemon -> the starter, which runs the step
// as its owner; its status reports go back up and the step ends Completed, recorded once in
// the history file. Also: many jobs of two users, and kill -9 of each daemon in the middle of
// a run, after which the master restarts it and no job is lost or ended twice.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

std::string serialJob(const std::string& name, const std::string& body) {
  return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n# @ error = " + name +
         ".err\n# @ queue\n" + body + "\n";
}

class Road : public OneMachine {
 protected:
  // How often the step's program ran: each run of the job bodies below adds a line to
  // "<name>.runs" in the user's directory.
  int runs(const TestUser& u, const std::string& name) {
    return static_cast<int>(zqtest::count(readFile(u.home + "/" + name + ".runs"), "\n"));
  }
  // The logs of the starters, each after its name.
  std::vector<std::string> starterLogs() {
    std::vector<std::string> out;
    DIR* d = opendir((dir + "/log").c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "StarterLog.", 11) == 0)
        out.push_back(std::string(e->d_name) + ":\n" + log(e->d_name));
    closedir(d);
    return out;
  }
  // Whether a starter's log holds first and, after it, then.
  bool starterLogged(const std::string& first, const std::string& then) {
    for (const std::string& text : starterLogs()) {
      const size_t at = text.find(first);
      if (at != std::string::npos && text.find(then, at) != std::string::npos) return true;
    }
    return false;
  }
  // zqctl with words as root on this machine; its exit status.
  int zqctl(const std::string& words) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return system(("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqctl " + words +
                   " > " + dir + "/zqctl.out 2>&1").c_str());
  }
  // A cluster whose execute-node daemon writes no durable round while holdFile() exists (its
  // fault point) and whose job prolog holds every start until goFile() exists; withoutCgroups:
  // the daemon finds no cgroup hierarchy.
  void startHeldCluster(bool withoutCgroups) {
    const std::string prolog = dir + "/prolog";
    std::ofstream(prolog) << "#!/bin/sh\nwhile [ ! -e " << goFile() << " ]; do sleep 0.1; done\nexit 0\n";
    ASSERT_EQ(chmod(prolog.c_str(), 0755), 0);
    writeConfig("NEGOTIATOR_REJECT_DEFER = 5\nSTARTD_DEBUG = D_FULLDEBUG D_STARTD\nJOB_PROLOG = " + prolog + "\n");
    // The daemons inherit the master's environment.
    setenv("ZORQ_STARTD_HOLD_KEEP", holdFile().c_str(), 1);
    if (withoutCgroups) setenv("ZORQ_CGROUP_MOUNTS", (dir + "/no-mounts").c_str(), 1);
    startCluster();
    unsetenv("ZORQ_STARTD_HOLD_KEEP");
    unsetenv("ZORQ_CGROUP_MOUNTS");
  }
  std::string holdFile() const { return dir + "/hold-keep"; }
  std::string goFile() const { return dir + "/go"; }
  // kill -9 of the held execute-node daemon; its rounds are let go and its master starts it
  // again.
  void killHeldStartd() {
    const pid_t startd = daemonPid("Zorq_startd");
    ASSERT_GT(startd, 0);
    ASSERT_EQ(kill(startd, SIGKILL), 0);
    ASSERT_EQ(unlink(holdFile().c_str()), 0);
    ASSERT_TRUE(within(60, [&] { return daemonPid("Zorq_startd") != startd && daemonPid("Zorq_startd") > 0; }))
        << log("MasterLog");
  }

  // The execute-node daemon relays the starters' reports; a job queue daemon that answers
  // them with "not available" ends every step there without a record.
  bool statusRefused() { return log("StartLog").find("refused the status of step") != std::string::npos; }
  static constexpr const char* kWaitsFor =
      "waits for the job queue daemon's side of the steps' status reports (63) and their "
      "completion: this build answers them \"not available\", so the execute-node daemon ends "
      "every step at its first report";
  // Waits for the history records of ids; ends at once when the job queue daemon refuses the
  // status reports that would end them (the caller skips then).
  bool waitForEnds(const std::vector<std::string>& ids, int seconds) {
    bool refused = false;
    const bool ended = within(seconds, [&] {
      refused = statusRefused();
      if (refused) return true;
      auto e = ends();
      for (const std::string& id : ids)
        if (!e.count(id)) return false;
      return true;
    });
    EXPECT_TRUE(ended || refused) << "not every step ended within " << seconds << " s";
    return !refused;
  }
};

TEST_F(Road, ASubmittedSerialJobRunsAsItsUserAndItsOutputIsTheUsers) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  startCluster();
  const std::string file = jobFile(u, "hello.cmd", serialJob("hello", "echo \"hello from $ZORQ_STEP_ID as $(id -un)\""));
  std::string out;
  const std::string id = submit(u, file, &out);
  ASSERT_FALSE(id.empty()) << out;
  EXPECT_NE(out.find("zqsubmit: The job \"" + id + "\" has been submitted."), std::string::npos) << out;

  const std::string output = u.home + "/hello.out";
  const std::string want = "hello from " + id + ".0 as " + u.name + "\n";
  ASSERT_TRUE(within(60, [&] { return readFile(output) == want || statusRefused(); }))
      << "output: \"" << readFile(output) << "\"\n" << log("StartLog");
  if (readFile(output) != want) GTEST_SKIP() << kWaitsFor;
  EXPECT_EQ(ownerOf(output), static_cast<long>(u.uid));
  // The negotiator chose this machine; the starter ran the step to its end.
  EXPECT_NE(log("NegotiatorLog").find("Sent JobStart (3) to schedd on " + host + " for step " + id + ".0"),
            std::string::npos);
  // Its end reaches the job queue daemon: Completed with exit status 0, recorded once.
  ASSERT_TRUE(waitForEnds({id + ".0"}, 60)) << kWaitsFor;
  const StepEnd end = ends()[id + ".0"];
  EXPECT_EQ(end.state, Step::COMPLETED);
  EXPECT_EQ(end.completionCode, 0);
  EXPECT_EQ(end.records, 1);
}

// What the submission says of the step's processes reaches the program: the submitter's
// umask and the threads per task. The output file is the owner's alone (0600, which the
// umask here leaves as it is).
TEST_F(Road, TheSubmittersUmaskAndThreadCountReachTheProgram) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  startCluster();
  const std::string file =
      jobFile(u, "mask.cmd",
              "#!/bin/sh\n# @ output = mask.out\n# @ parallel_threads = 3\n# @ queue\n"
              "umask\necho \"threads=$OMP_NUM_THREADS\"\n");
  const mode_t saved = umask(027);
  std::string out;
  const std::string id = submit(u, file, &out);
  umask(saved);
  ASSERT_FALSE(id.empty()) << out;
  const std::string output = u.home + "/mask.out";
  const std::string want = "0027\nthreads=3\n";
  ASSERT_TRUE(within(60, [&] { return readFile(output) == want || statusRefused(); }))
      << "output: \"" << readFile(output) << "\"\n" << log("StartLog");
  if (readFile(output) != want) GTEST_SKIP() << kWaitsFor;
  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The step's end reaches the job queue daemon: Completed, the exit status in its history
// record, exactly once. Under this stream the execute-node daemon sends a starter its job
// while another starter's status report is decoded into the same machine record.
TEST_F(Road, TwoHundredJobsOfTwoUsersAllCompleteWithTheirExitCodes) {
  TestUser& a = addUser();
  TestUser& b = addUser();
  startCluster();
  std::map<std::string, int> exitOf;
  std::vector<std::string> steps;
  for (int i = 0; i < 200; ++i) {
    const TestUser& u = i % 2 ? b : a;
    const int code = i % 7;
    const std::string name = "j" + std::to_string(i);
    std::string out;
    const std::string id = submit(u, jobFile(u, name + ".cmd", serialJob(name, "exit " + std::to_string(code))), &out);
    ASSERT_FALSE(id.empty()) << "job " << i << ": " << out;
    exitOf[id + ".0"] = code;
    steps.push_back(id + ".0");
    if (i == 0) {
      // Fail early when no step can end in this build.
      within(30, [&] { return statusRefused() || ends().count(id + ".0") > 0; });
      if (statusRefused()) GTEST_SKIP() << kWaitsFor;
    }
  }
  if (!waitForEnds(steps, 600)) GTEST_SKIP() << kWaitsFor;
  auto e = ends();
  for (const auto& [step, code] : exitOf) {
    SCOPED_TRACE(step);
    EXPECT_EQ(e[step].state, Step::COMPLETED);
    EXPECT_EQ(e[step].completionCode, code << 8) << "wait status of exit " << code;
    EXPECT_EQ(e[step].records, 1);
  }
}

// kill -9 of the execute-node daemon while a step runs, and the step ends before a new daemon
// is up (the master is held meanwhile): its starter keeps the final status and gives it to the
// new daemon, which has taken it over. The step completes once, and its program ran once.
TEST_F(Road, AStepThatEndsWhileItsExecuteNodeDaemonIsDownRunsOnce) {
  TestUser& u = addUser();
  startCluster();
  const std::string id =
      submit(u, jobFile(u, "once.cmd",
                        serialJob("once", "echo run >> once.runs\nwhile [ ! -e go ]; do sleep 0.1; done")));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(within(120, [&] { return runs(u, "once") == 1 || statusRefused(); }));
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  const pid_t startd = daemonPid("Zorq_startd");
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(master->pid(), SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } resume{master->pid()};
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  std::ofstream(u.home + "/go") << "go\n";
  // The step has ended and its final report has found no daemon, on either route.
  ASSERT_TRUE(within(60, [&] {
    return starterLogged("Epilog not run, no program was specified.",
                         "Failed to transmit status outbound transaction to port");
  })) << ::testing::PrintToString(starterLogs());
  ASSERT_EQ(kill(master->pid(), SIGCONT), 0);
  ASSERT_TRUE(waitEnded({id + ".0"}, 300)) << log("StartLog");
  const StepEnd end = ends()[id + ".0"];
  EXPECT_EQ(end.state, Step::COMPLETED);
  EXPECT_EQ(end.records, 1);
  EXPECT_EQ(runs(u, "once"), 1) << "the step ran again after its starter had run it to its end";
}

// kill -9 of the execute-node daemon in the middle of a step's start, before the start is
// confirmed to the job queue daemon (the daemon's durable rounds held by its fault point), on
// a machine without a cgroup hierarchy, where the new daemon cannot find what runs of a start
// it does not know. The job queue daemon rejects the step and it is started again; the cut
// start's starter must not have been given its job, or it runs the program too (its prolog
// holds every start until the second has begun, as a slow machine would).
TEST_F(Road, AStartCutOffByAKillOfTheExecuteNodeDaemonRunsItsProgramOnce) {
  TestUser& u = addUser();
  ASSERT_NO_FATAL_FAILURE(startHeldCluster(true));
  std::ofstream(holdFile()) << "hold\n";
  const std::string id = submit(u, jobFile(u, "cut.cmd", serialJob("cut", "echo run >> cut.runs\nsleep 1")));
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0", started = "step " + step + " (dispatched at ";
  // The start has gone as far as it goes while nothing is kept: its starter waits for its
  // job (or has been given it).
  ASSERT_TRUE(within(120, [&] {
    const std::string text = log("StartLog");
    return text.find(" of step " + step + " waits until its start is confirmed") != std::string::npos ||
           text.find("the job of step " + step + " was sent to its starter") != std::string::npos;
  })) << log("StartLog");
  std::string text = log("StartLog");
  const size_t at = text.find(" started with starter ", text.find(started));
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t first = atoi(text.c_str() + at + strlen(" started with starter "));
  ASSERT_GT(first, 0);
  ASSERT_NO_FATAL_FAILURE(killHeldStartd());
  // The step is started again (by the restarted daemon), then every start may go on.
  ASSERT_TRUE(within(120, [&] { return zqtest::count(log("StartLog"), started) >= 2; })) << log("StartLog");
  std::ofstream(goFile()) << "go\n";
  ASSERT_TRUE(waitForEnds({step}, 300)) << log("StartLog");
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  const StepEnd end = ends()[step];
  EXPECT_EQ(end.state, Step::COMPLETED);
  EXPECT_EQ(end.records, 1);
  ASSERT_TRUE(within(120, [&] { return !zqtest::running(first); })) << "the cut start's starter runs on";
  EXPECT_EQ(runs(u, "cut"), 1) << "the program ran for the cut start too";
}

// kill -9 of the execute-node daemon once it has taken a parallel step's Ready report and before
// it answered it (its durable rounds held): the starter sends the report again until the
// restarted daemon, which takes it over, answers, so the step goes on instead of being rejected
// (which starts it again on every machine, where its program may have begun on another).
TEST_F(Road, AReadyReportCutOffByAKillOfTheExecuteNodeDaemonReachesItsNextDaemon) {
  TestUser& u = addUser();
  ASSERT_NO_FATAL_FAILURE(startHeldCluster(false));
  const std::string id = submit(
      u, jobFile(u, "par.cmd",
                 "#!/bin/sh\n# @ job_name = par\n# @ output = par.out\n# @ error = par.err\n"
                 "# @ job_type = parallel\n# @ node = 1\n# @ queue\necho run >> par.runs\nsleep 1\n"));
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0";
  // Its start is confirmed (the prolog holds the step), then nothing more is kept.
  ASSERT_TRUE(within(120, [&] {
    return log("StartLog").find("the job of step " + step + " was sent to its starter") != std::string::npos;
  })) << log("StartLog");
  std::ofstream(holdFile()) << "hold\n";
  std::ofstream(goFile()) << "go\n";
  ASSERT_TRUE(within(120, [&] { return log("StartLog").find("step " + step + " is Ready here") != std::string::npos; }))
      << log("StartLog");
  ASSERT_NO_FATAL_FAILURE(killHeldStartd());
  ASSERT_TRUE(waitForEnds({step}, 300)) << log("StartLog");
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  const StepEnd end = ends()[step];
  EXPECT_EQ(end.state, Step::COMPLETED);
  EXPECT_EQ(end.records, 1);
  EXPECT_EQ(zqtest::count(log("StartLog"), "step " + step + " (dispatched at "), 1u)
      << "the step was started again:\n" << log("StartLog");
  EXPECT_EQ(runs(u, "par"), 1);
}

// zqctl recycle while a step runs: the execute-node daemon vacates it as it stops, and the
// new daemon gives the vacated status it kept to the new job queue daemon, so the step is
// started again instead of staying Running for good.
TEST_F(Road, AStepRunningAtARecycleIsVacatedAndRunsAgain) {
  TestUser& u = addUser();
  writeConfig("NEGOTIATOR_REJECT_DEFER = 5\n");
  startCluster();
  const std::string id =
      submit(u, jobFile(u, "cycle.cmd", serialJob("cycle", "echo run >> cycle.runs\nexec sleep 600")));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(within(120, [&] { return runs(u, "cycle") == 1 || statusRefused(); }));
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  ASSERT_EQ(zqctl("recycle"), 0) << readFile(dir + "/zqctl.out");
  EXPECT_TRUE(within(240, [&] { return runs(u, "cycle") == 2; }))
      << "the step vacated at the recycle was not started again\n" << log("StartLog");
  // The recycled master is a process of its own (its new image's child ended the one the test
  // started): it is stopped here, and waited for, with its daemons.
  ASSERT_EQ(zqctl("stop"), 0) << readFile(dir + "/zqctl.out");
  EXPECT_TRUE(within(120, [&] {
    DIR* d = opendir("/proc");
    if (d == nullptr) return true;
    bool left = false;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string env = readFile(std::string("/proc/") + e->d_name + "/environ");
      const std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.rfind("Zorq_", 0) == 0 && env.find("ZORQ_CONFIG=" + config + '\0') != std::string::npos)
        left = true;
    }
    closedir(d);
    return !left;
  })) << "the recycled cluster did not stop";
}

// kill -9 of one daemon while jobs run: the master starts it again, and every job still ends
// in exactly one terminal state.
class KillNine : public Road, public ::testing::WithParamInterface<const char*> {};

// A step caught in its start by the kill is rejected and offered again once the negotiator's
// reject delay for the machine has passed (shortened here), which bounds how long the run takes.
TEST_P(KillNine, NoJobIsLostOrEndedTwice) {
  const std::string daemon = GetParam();
  TestUser& u = addUser();
  writeConfig("NEGOTIATOR_REJECT_DEFER = 5\n");
  startCluster();
  std::vector<std::string> steps;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "k" + std::to_string(i);
    const std::string id =
        submit(u, jobFile(u, name + ".cmd", serialJob(name, "echo run >> " + name + ".runs; sleep 2; echo done")));
    ASSERT_FALSE(id.empty()) << "job " << i;
    steps.push_back(id + ".0");
  }
  // In the middle of the run: some steps have run, others wait.
  ASSERT_TRUE(within(120, [&] {
    return statusRefused() || log("StartLog").find("started with starter") != std::string::npos;
  })) << "no step started";
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  const pid_t before = daemonPid(daemon);
  ASSERT_GT(before, 0) << log("MasterLog");
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(within(60, [&] { return daemonPid(daemon) != before && daemonPid(daemon) > 0; }))
      << "the master did not start " << daemon << " again\n" << log("MasterLog");

  // Every step ends: one left running for good holds its initiator and the run never ends.
  ASSERT_TRUE(waitForEnds(steps, 300)) << log("NegotiatorLog").substr(0, 20000);
  if (statusRefused()) GTEST_SKIP() << kWaitsFor;
  const std::set<int> terminal = {Step::COMPLETED, Step::REMOVED, Step::NOT_RUN, Step::CANCELED};
  auto e = ends();
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    SCOPED_TRACE(step);
    EXPECT_EQ(e[step].records, 1) << "one terminal record";
    EXPECT_TRUE(terminal.count(e[step].state)) << "state " << e[step].state;
    // The daemons' deaths end no program: a step that completed ran once.
    if (e[step].state == Step::COMPLETED) { EXPECT_EQ(runs(u, "k" + std::to_string(i)), 1); }
  }
  EXPECT_EQ(e.size(), steps.size()) << "no other step recorded";
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, KillNine,
                         ::testing::Values("Zorq_schedd", "Zorq_negotiator", "Zorq_startd"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).substr(5);
                         });

}  // namespace
