// A step stays inside its own processes and its owner's files, on the real programs under
// Zorq_master with users the test makes: what a job leaves behind in another session, forked
// away from its parent or deaf to SIGTERM is gone once the step has ended (at a cancel, at
// its wall-clock limit and at its own end), with the step's cgroup and without one; a
// starter killed with SIGKILL mid-step has its step's processes ended before the step is
// reported Vacated and run again; and the run directory, which the owner may change while it
// is removed, is removed without following a link the owner swaps in.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "lib/thread/Cgroup.h"
#include "lib/util/RemoveTree.h"
#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

// A process of uid that ended: a zombie nobody reaped counts as ended, and so does a process
// of another user that took the pid since (the test's users are its own).
bool gone(pid_t pid, uid_t uid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string text = readFile(dir + "/stat");
  const size_t close = text.rfind(')');
  if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z'))
    return true;
  struct stat st;
  return stat(dir.c_str(), &st) != 0 || st.st_uid != uid;
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> out;
  std::istringstream in(readFile(path));
  for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

// The job's body: a child in a session of its own, a daemon forked away from its parent, one
// that ignores SIGTERM and one in a session of its own that ignores SIGTERM (only SIGKILL
// through the step's cgroup or the owner's processes reaches it), their pids in
// <step id>.pids; then the job waits, or (end) ends.
std::string leaver(const std::string& name, const std::string& keywords, bool waits) {
  return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n# @ error = " + name +
         ".err\n" + keywords + "# @ queue\n"
         "setsid sleep 1000 & echo $! > $ZORQ_STEP_ID.tmp\n"
         "(sleep 1000 & echo $! >> $ZORQ_STEP_ID.tmp)\n"
         "sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! >> $ZORQ_STEP_ID.tmp\n"
         "setsid sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! >> $ZORQ_STEP_ID.tmp\n"
         // Their cgroups as they run: a step that ends by itself may be gone before the test looks.
         "for p in $(cat $ZORQ_STEP_ID.tmp); do cat /proc/$p/cgroup; done > $ZORQ_STEP_ID.cgroups\n"
         "mv $ZORQ_STEP_ID.tmp $ZORQ_STEP_ID.pids\n" +
         (waits ? "wait\n" : "exit 0\n");
}

// The administrator's epilog runs once the step's program has ended: it writes which of the
// step's pids still run then into <step id>.epilog, and its own cgroup into
// <step id>.epilog-cgroup (the starter's helpers are the step's too).
const char* const kEpilog =
    "#!/bin/sh\ncd \"$ZORQ_STEP_INITDIR\" || exit 0\n[ -f $ZORQ_STEP_ID.pids ] || exit 0\n"
    "cat /proc/self/cgroup > $ZORQ_STEP_ID.epilog-cgroup\n"
    "for p in $(cat $ZORQ_STEP_ID.pids); do\n"
    "  st=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\n"
    "  who=$(stat -c %U /proc/$p 2>/dev/null)\n"
    "  if [ -n \"$st\" ] && [ \"$st\" != Z ] && [ \"$who\" = \"$ZORQ_STEP_OWNER\" ]; then echo $p; fi\n"
    "done > $ZORQ_STEP_ID.epilog\n";

class StepProcesses : public OneMachine {
 protected:
  void TearDown() override {
    unsetenv("ZORQ_CGROUP_MOUNTS");
    // What a failed run left is no other test's to meet; a pid that another user's process
    // took since is not ours.
    for (const auto& [p, uid] : left)
      if (!gone(p, uid)) kill(p, SIGKILL);
    OneMachine::TearDown();
  }
  // The step's pids once the job wrote them into file (in the user's directory).
  std::vector<pid_t> waitPids(const TestUser& u, const std::string& name, size_t count = 3, int seconds = 90) {
    const std::string file = u.home + "/" + name;
    within(seconds, [&] { return pidsIn(file).size() == count; });
    std::vector<pid_t> p = pidsIn(file);
    for (pid_t pid : p) left.emplace_back(pid, u.uid);
    return p;
  }
  int cancel(const TestUser& u, const std::string& id) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    const std::string cmd = "runuser -u " + u.name + " -- env ZORQ_CONFIG=" + config + " " + bin +
                            "/commands/zqcancel " + id + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }

  // Three jobs leave their processes: one is cancelled, one reaches its wall-clock limit, one
  // ends by itself. Once each step has its history record, nothing it left runs.
  void leftProcessesEndWithTheirSteps(bool withCgroup) {
    TestUser& u = addUser();
    ASSERT_NE(u.uid, 0u);
    const std::string epilog = cluster.writeFile("epilog", kEpilog);
    ASSERT_EQ(chmod(epilog.c_str(), 0755), 0);
    writeConfig("JOB_EPILOG = " + epilog + "\n");
    startCluster();
    struct Case {
      std::string name, keywords;
      bool waits;
      int state;
      std::string id;
      std::vector<pid_t> pids;
    } cases[] = {
        {"cancelled", "", true, Step::REMOVED, "", {}},
        {"limited", "# @ wall_clock_limit = 8\n", true, Step::REMOVED, "", {}},
        {"ended", "", false, Step::COMPLETED, "", {}},
    };
    for (Case& c : cases) {
      std::string out;
      c.id = submit(u, jobFile(u, c.name + ".cmd", leaver(c.name, c.keywords, c.waits)), &out);
      ASSERT_FALSE(c.id.empty()) << out;
    }
    for (Case& c : cases) {
      c.pids = waitPids(u, c.id + ".0.pids", 4);
      ASSERT_EQ(c.pids.size(), 4u) << c.name << "\n" << log("StartLog");
      if (withCgroup) {
        // The job's processes are in the step's cgroup, whatever their session.
        const std::string cg = readFile(u.home + "/" + c.id + ".0.cgroups");
        EXPECT_EQ(zqtest::count(cg, "/" + c.id + ".0@"), 4u) << c.name << ": " << cg;
      }
    }
    ASSERT_EQ(cancel(u, cases[0].id), 0);
    for (Case& c : cases) {
      ASSERT_TRUE(waitEnded({c.id + ".0"}, 120)) << c.name << "\n" << log("StartLog");
      EXPECT_EQ(ends()[c.id + ".0"].state, c.state) << c.name;
      // Nothing ran on once the program had ended, nor at the history record.
      const std::string atEpilog = u.home + "/" + c.id + ".0.epilog";
      EXPECT_TRUE(within(10, [&] { return ownerOf(atEpilog) >= 0; })) << c.name << ": the epilog did not run";
      EXPECT_EQ(readFile(atEpilog), "") << c.name << ": left running when the step's end went on";
      for (pid_t p : c.pids) EXPECT_TRUE(gone(p, u.uid)) << c.name << ": process " << p << " runs on";
      if (withCgroup) {
        EXPECT_NE(readFile(u.home + "/" + c.id + ".0.epilog-cgroup").find("/" + c.id + ".0@"), std::string::npos)
            << c.name << ": the epilog ran outside the step's cgroup";
      }
    }
    if (withCgroup) {
      EXPECT_EQ(log("StartLog").find("no writable cgroup v2 hierarchy"), std::string::npos);
    } else {
      EXPECT_EQ(zqtest::count(log("StartLog"), "no writable cgroup v2 hierarchy is mounted"), 1u);
    }
  }
  void lostStarter(bool withCgroup);
  std::vector<std::pair<pid_t, uid_t>> left;
};

TEST_F(StepProcesses, WhatAStepLeftIsGoneAtCancelAtItsLimitAndAtItsEnd) {
  Cgroup::Mount m;
  if (!Cgroup::findHierarchy(m)) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  leftProcessesEndWithTheirSteps(true);
}

// The same where no cgroup hierarchy is found (the finder pointed at a missing mount table).
TEST_F(StepProcesses, WithoutACgroupHierarchyWhatAStepLeftIsGoneAllTheSame) {
  setenv("ZORQ_CGROUP_MOUNTS", "/nonexistent/mountinfo", 1);
  leftProcessesEndWithTheirSteps(false);
}

// kill -9 of the starter while its step runs: the step's processes end before the step is
// reported, it is reported Vacated (it ran), and the job queue daemon runs it again, which
// must not meet anything of the first run.
void StepProcesses::lostStarter(bool withCgroup) {
  TestUser& u = addUser();
  startCluster();
  // Without a cgroup the daemon ends what is left of the lost starter's session: a process
  // that made a session of its own is out of its reach.
  const std::string body =
      "#!/bin/sh\n# @ job_name = lost\n# @ output = lost.out\n# @ error = lost.err\n# @ queue\n"
      "if [ -f lost.pids ]; then\n"
      "  for p in $(cat lost.pids); do\n"
      "    st=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\n"
      "    if [ -n \"$st\" ] && [ \"$st\" != Z ] && [ -O /proc/$p ]; then echo $p >> lost.overlap; fi\n"
      "  done\n"
      "  echo second > lost.second\n"
      "  exit 0\n"
      "fi\n"
      "echo $ZORQ_PID > lost.starter\n" +
      std::string(withCgroup ? "setsid sleep 1000 & echo $! > lost.tmp\n" : "sleep 1000 & echo $! > lost.tmp\n") +
      "(sleep 1000 & echo $! >> lost.tmp)\n"
      "sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! >> lost.tmp\n"
      "mv lost.tmp lost.pids\n"
      "wait\n";
  std::string out;
  const std::string id = submit(u, jobFile(u, "lost.cmd", body), &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::vector<pid_t> first = waitPids(u, "lost.pids");
  ASSERT_EQ(first.size(), 3u) << log("StartLog");
  const std::vector<pid_t> starter = pidsIn(u.home + "/lost.starter");
  ASSERT_EQ(starter.size(), 1u);
  ASSERT_EQ(kill(starter[0], SIGKILL), 0);
  ASSERT_TRUE(waitEnded({id + ".0"}, 180)) << log("StartLog") << log("SchedLog");
  EXPECT_EQ(readFile(u.home + "/lost.second"), "second\n") << "the step ran again";
  EXPECT_EQ(readFile(u.home + "/lost.overlap"), "") << "the second run met the first one's processes";
  for (pid_t p : first) EXPECT_TRUE(gone(p, u.uid)) << p;
  EXPECT_EQ(ends()[id + ".0"].state, Step::COMPLETED);
  const std::string startLog = log("StartLog");
  EXPECT_NE(startLog.find("step " + id + ".0 is Vacated here"), std::string::npos) << startLog;
  EXPECT_EQ(startLog.find("step " + id + ".0 is Rejected here"), std::string::npos) << startLog;
}

TEST_F(StepProcesses, ALostStartersStepEndsBeforeItIsReportedVacatedAndRunsAgain) {
  Cgroup::Mount m;
  if (!Cgroup::findHierarchy(m)) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  lostStarter(true);
}

TEST_F(StepProcesses, WithoutACgroupHierarchyALostStartersSessionEndsBeforeItsStepIsReported) {
  setenv("ZORQ_CGROUP_MOUNTS", "/nonexistent/mountinfo", 1);
  lostStarter(false);
}

// kill -9 of a step's program from outside its starter, as the execute-node daemon ends a
// step's processes: the program did not end by itself, so the step is not Completed; it is
// vacated and runs again.
TEST_F(StepProcesses, AProgramKilledFromOutsideItsStarterIsVacatedAndRunsAgain) {
  TestUser& u = addUser();
  startCluster();
  const std::string body =
      "#!/bin/sh\n# @ job_name = cut\n# @ output = cut.out\n# @ error = cut.err\n# @ queue\n"
      "echo run >> cut.runs\n"
      "if [ -f cut.pids ]; then exit 0; fi\n"
      "echo $$ > cut.tmp\nmv cut.tmp cut.pids\n"
      "sleep 1000\n";
  std::string out;
  const std::string id = submit(u, jobFile(u, "cut.cmd", body), &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::vector<pid_t> program = waitPids(u, "cut.pids", 1);
  ASSERT_EQ(program.size(), 1u) << log("StartLog");
  ASSERT_EQ(kill(program[0], SIGKILL), 0);
  ASSERT_TRUE(waitEnded({id + ".0"}, 180)) << log("StartLog") << log("SchedLog");
  EXPECT_EQ(readFile(u.home + "/cut.runs"), "run\nrun\n") << "the step ran again";
  EXPECT_EQ(ends()[id + ".0"].state, Step::COMPLETED);
  const std::string startLog = log("StartLog");
  EXPECT_NE(startLog.find("step " + id + ".0 is Vacated here"), std::string::npos) << startLog;
}

// kill -9 of the execute-node daemon while a step runs; the master starts it again and it
// takes the step's starter over. Then the cluster stops: the daemon vacates the step and
// ends by itself within its bound, though the job queue daemon, stopping too, takes none of
// its reports, and no cgroup of its execute directory is left.
TEST_F(StepProcesses, ADaemonRestartedAfterAKillStopsWithinItsBoundAndLeavesNoCgroup) {
  Cgroup::Mount m;
  if (!Cgroup::findHierarchy(m)) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  TestUser& u = addUser();
  startCluster();
  const std::string body =
      "#!/bin/sh\n# @ job_name = kept\n# @ output = kept.out\n# @ error = kept.err\n# @ queue\n"
      "sleep 1000 & echo $! > kept.tmp\n(sleep 1000 & echo $! >> kept.tmp)\n"
      "sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! >> kept.tmp\nmv kept.tmp kept.pids\nwait\n";
  std::string out;
  const std::string id = submit(u, jobFile(u, "kept.cmd", body), &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::vector<pid_t> pids = waitPids(u, "kept.pids");
  ASSERT_EQ(pids.size(), 3u) << log("StartLog");
  // The daemon names the cgroup below which its steps' cgroups lie.
  const std::string key = "the processes of each step are held in a cgroup below ";
  std::string text = log("StartLog");
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string base = text.substr(at + key.size(), text.find(".\n", at) - at - key.size());
  struct stat st;
  ASSERT_EQ(lstat(base.c_str(), &st), 0) << base;

  const pid_t startd = daemonPid("Zorq_startd");
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  ASSERT_TRUE(within(60, [&] {
    return log("StartLog").find("of step " + id + ".0 is running; it is taken over.") != std::string::npos;
  })) << log("StartLog");
  const size_t restarted = log("StartLog").find("of step " + id + ".0 is running; it is taken over.");

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(master->signal(SIGTERM));
  ASSERT_NE(master->waitExit(90), -1) << "the master did not end after SIGTERM";
  const auto took = std::chrono::steady_clock::now() - t0;
  master.reset();
  text = log("StartLog").substr(restarted);
  EXPECT_NE(text.find("Shutdown completed. Exiting now."), std::string::npos) << text;
  EXPECT_EQ(log("MasterLog").find("sending SIGKILL"), std::string::npos) << log("MasterLog");
  EXPECT_LT(took, std::chrono::seconds(20)) << "the stop took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << text;
  EXPECT_NE(lstat(base.c_str(), &st), 0) << base << " is left";
  for (pid_t p : pids) EXPECT_TRUE(gone(p, u.uid)) << "process " << p << " runs on";
}

// The owner swaps a directory of the run directory for a link to a directory of root's the
// moment the execute-node daemon begins to remove it (after the step's end); over many
// runs, not one of root's files goes, and the run directory and the starter's status file go.
TEST_F(StepProcesses, TheRunDirectoryGoesWithoutFollowingALinkItsOwnerSwapsIn) {
  constexpr int kFiles = 3000;
  constexpr int kRuns = 6;
  TestUser& u = addUser();
  const std::string victim = dir + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) std::ofstream(victim + "/f" + std::to_string(i)) << "root's";
  startCluster();
  // The job fills <run directory>/d, the directory its staged program runs from.
  const std::string body =
      "#!/bin/sh\n# @ job_name = fill\n# @ output = fill.out\n# @ error = fill.err\n# @ queue\n"
      "d=$(dirname \"$0\")/d\nmkdir $d\ni=0\n"
      "while [ $i -lt " + std::to_string(kFiles) + " ]; do : > $d/f$i; i=$((i+1)); done\n"
      ": > $d/done\n";
  const std::string file = jobFile(u, "fill.cmd", body);
  int swapped = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string out;
    const std::string id = submit(u, file, &out);
    ASSERT_FALSE(id.empty()) << out;
    const std::string runDir = dir + "/execute/" + id + ".0";
    // The owner, outside the step, waits for the removal to begin and swaps d for a link.
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(2);
      const std::string d = runDir + "/d";
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
      struct stat st{}, now{};
      while (stat((d + "/done").c_str(), &st) != 0 || stat(d.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > end) _exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (std::chrono::steady_clock::now() < end) {
        if (stat(d.c_str(), &now) != 0) _exit(4);
        if (now.st_ctim.tv_sec != st.st_ctim.tv_sec || now.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
          _exit(rename(d.c_str(), (runDir + "/moved").c_str()) == 0 && symlink(victim.c_str(), d.c_str()) == 0 ? 0 : 5);
        }
      }
      _exit(6);
    }
    int st = -1;
    ASSERT_EQ(waitpid(owner, &st, 0), owner);
    swapped += WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ASSERT_TRUE(waitEnded({id + ".0"}, 120)) << log("StartLog");
    EXPECT_TRUE(within(30, [&] {
      struct stat s;
      return lstat(runDir.c_str(), &s) != 0 && lstat((runDir + ".status").c_str(), &s) != 0;
    })) << "run " << run << ": the run directory or the status file of " << id << " is left (owner "
        << st << ")\n" << log("StartLog").substr(log("StartLog").size() > 4000 ? log("StartLog").size() - 4000 : 0);
    int kept = 0;
    for (int i = 0; i < kFiles; ++i) kept += ownerOf(victim + "/f" + std::to_string(i)) == 0;
    ASSERT_EQ(kept, kFiles) << "run " << run << ": root's files were removed through the link";
  }
  EXPECT_GT(swapped, 0) << "the owner never swapped the directory while it was removed";
}

}  // namespace
