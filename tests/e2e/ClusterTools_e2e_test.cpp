// The tools' reports and the administrator's orders on a one-machine cluster of the real
// programs under Zorq_master: zqstatus counts the steps the job queue daemon holds and runs
// and shows a drained job queue daemon as drained; "zqctl capture" records an accounting event
// in the running steps' usage, which their history records keep; "zqctl dumplogs" writes the
// buffered log lines of the job queue daemon and the execute-node daemon; zqsubmit -s ends
// when its steps end, and with the job queue daemon's message when the monitor program cannot
// run; a stop while start orders hang on an execute-node daemon that answers nothing ends
// every daemon, bounded.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "lib/model/DispatchUsage.h"
#include "lib/model/MachineUsage.h"
#include "tests/e2e/OneMachine.h"
#include "tests/support/Cleanup.h"

namespace {

using namespace e2e;

class ClusterTools : public OneMachine {
 protected:
  struct Run {
    int status = -1;  // exit status; -1 when it did not end by itself
    std::string out;
  };
  // A program of the build run with the cluster's configuration, as root or as user u,
  // with its output; bounded.
  Run run(const std::string& program, const std::vector<std::string>& args, const TestUser* u = nullptr,
          int seconds = 60) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    std::string cmd = (u ? "cd " + u->home + " && runuser -u " + u->name + " -- " : std::string()) +
                      "timeout -s KILL " + std::to_string(seconds) + " env ZORQ_CONFIG=" + config +
                      " " + bin + "/" + program;
    for (const std::string& a : args) cmd += " '" + a + "'";
    Run r;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
      const int st = pclose(p);
      r.status = WIFEXITED(st) && WEXITSTATUS(st) != 137 ? WEXITSTATUS(st) : -1;
    }
    return r;
  }
  // This machine's line of the standard zqstatus listing, split into its columns (Name,
  // Schedd, InQ, Act, Startd, Run, ...); empty when there is none.
  std::vector<std::string> statusRow(std::string* all = nullptr) {
    Run r = run("commands/zqstatus", {});
    if (all) *all = r.out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 6 && w[0] == host) return w;
    }
    return {};
  }
  // Waits until this machine's zqstatus line has schedd, inq and act in its columns, and then
  // keeps them over two rounds of the daemons' reports (the execute-node daemon reports the
  // same machine, with none of these).
  bool statusShows(const std::string& schedd, const std::string& inq, const std::string& act,
                   std::string& last) {
    auto shown = [&] {
      std::vector<std::string> w = statusRow(&last);
      return w.size() >= 4 && w[1] == schedd && w[2] == inq && w[3] == act;
    };
    if (!within(60, shown)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(11);
    while (std::chrono::steady_clock::now() < end) {
      if (!shown()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
  }
  std::string stepJob(const std::string& name, const std::string& body) {
    return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n# @ error = " +
           name + ".err\n# @ queue\n" + body + "\n";
  }
};

// InQ counts the steps the job queue daemon holds, Act those pending, starting, running or
// being removed, both from the daemon's own report (the execute-node daemon's reports, which
// carry no such counts, leave them); drained, the daemon shows Draining and then Drained,
// never Down.
TEST_F(ClusterTools, ZqstatusCountsTheStepsAndShowsADrainedJobQueueDaemonAsDrained) {
  TestUser& u = addUser();
  writeConfig("CLASS = No_Class(2)\n");
  startCluster();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "s" + std::to_string(i);
    const std::string id = submit(u, jobFile(u, name + ".cmd", stepJob(name, "sleep 300")));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
  }
  std::string last;
  ASSERT_TRUE(statusShows("Avail", "3", "2", last)) << last;
  EXPECT_NE(last.find("1 machines      3  jobs"), std::string::npos) << last;

  Run drain = run("commands/zqctl", {"drain", "schedd"});
  ASSERT_EQ(drain.status, 0) << drain.out;
  // From the first report after the drain on, never Down.
  std::vector<std::string> row;
  ASSERT_TRUE(within(60, [&] {
    row = statusRow(&last);
    return row.size() >= 2 && row[1] != "Avail";
  })) << last;
  EXPECT_EQ(row[1], "Drning") << last;
  EXPECT_TRUE(statusShows("Drning", "3", "2", last)) << last;
  for (const std::string& id : ids) EXPECT_EQ(run("commands/zqcancel", {id}, &u).status, 0);
  EXPECT_TRUE(statusShows("Drned", "0", "0", last)) << last;
  Run resume = run("commands/zqctl", {"resume", "schedd"});
  ASSERT_EQ(resume.status, 0) << resume.out;
  EXPECT_TRUE(statusShows("Avail", "0", "0", last)) << last;
}

// The counts follow the steps within a few seconds, also where the job queue daemon's
// periodic report is an hour away: a change of its counts is reported soon after it.
TEST_F(ClusterTools, ZqstatusCountsFollowTheStepsWithoutWaitingForThePeriodicReport) {
  TestUser& u = addUser();
  writeConfig("CLASS = No_Class(1)\nSCHEDD_INTERVAL = 3600\n");
  startCluster();
  std::string last;
  ASSERT_TRUE(within(30, [&] {
    std::vector<std::string> w = statusRow(&last);
    return w.size() >= 4 && w[1] == "Avail" && w[2] == "0";
  })) << last;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string id = submit(u, jobFile(u, name + ".cmd", stepJob(name, "sleep 300")));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
  }
  auto shows = [&](const std::string& inq, const std::string& act) {
    return within(20, [&] {
      std::vector<std::string> w = statusRow(&last);
      return w.size() >= 4 && w[2] == inq && w[3] == act;
    });
  };
  EXPECT_TRUE(shows("2", "1")) << last;
  for (const std::string& id : ids) EXPECT_EQ(run("commands/zqcancel", {id}, &u).status, 0);
  EXPECT_TRUE(shows("0", "0")) << last;
}

// "zqctl capture <event>" reaches the execute-node daemon, which records the event with the
// usage so far of each step running here and tells the job queue daemon; the step's history
// record keeps the event when the step ends.
TEST_F(ClusterTools, CaptureRecordsAnEventInEachRunningStepsHistory) {
  TestUser& u = addUser();
  startCluster();
  const std::string marker = u.home + "/go", busy = u.home + "/busy.done";
  const std::string id = submit(
      u, jobFile(u, "busy.cmd",
                 stepJob("busy",
                         // Busy until 2.5 s of CPU (the shell's and its reaped children's, in
                         // clock ticks), however loaded the machine is.
                         "while [ $(awk '{print $14+$15+$16+$17}' /proc/$$/stat) -lt "
                         "$((25 * $(getconf CLK_TCK) / 10)) ]; do :; done\n"
                                 "touch " + busy + "\nwhile [ ! -e " + marker + " ]; do sleep 0.2; done")));
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0";
  // The busy part is over (its CPU time counts); the step still runs.
  ASSERT_TRUE(within(60, [&] { return access(busy.c_str(), F_OK) == 0; })) << log("StartLog");
  Run capture = run("commands/zqctl", {"capture", "nightly"});
  ASSERT_EQ(capture.status, 0) << capture.out;
  EXPECT_TRUE(within(20, [&] {
    return log("StartLog").find("accounting event nightly captured for 1 steps") != std::string::npos;
  })) << log("StartLog");
  std::ofstream(marker) << "";
  ASSERT_TRUE(waitEnded({step}, 60));
  bool found = false;
  int64_t cpu = -1;
  history::read_jobs(history().c_str(), [&](Job* job) {
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
      if (s->id().data() != step) continue;
      MachineUsage* m = s->findMachineUsage(host.c_str());
      DispatchUsage* d = m ? m->lastDispatch() : nullptr;
      if (d == nullptr) continue;
      for (const EventUsage& e : d->events)
        if (e.name.data() == std::string("nightly")) {
          found = true;
          cpu = e.step.userTime + e.step.systemTime;
        }
    }
    job->rel_ref(nullptr);
    return 0;
  });
  EXPECT_TRUE(found) << "no event in the history record of " << step;
  EXPECT_GE(cpu, 1000000) << "the busy CPU seconds, less what the sampling misses";
}

// "zqctl dumplogs": the job queue daemon and the execute-node daemon each write the lines
// their log keeps in memory to their log file.
TEST_F(ClusterTools, DumplogsWritesTheBufferedLinesOfEachDaemon) {
  writeConfig("SCHEDD_LOG_BUFFER = 65536\nSTARTD_LOG_BUFFER = 65536\n");
  startCluster();
  Run dump = run("commands/zqctl", {"dumplogs"});
  ASSERT_EQ(dump.status, 0) << dump.out;
  for (const char* daemonLog : {"SchedLog", "StartLog"}) {
    SCOPED_TRACE(daemonLog);
    EXPECT_TRUE(within(20, [&] {
      return log(daemonLog).find("=== Start of buffered log lines ===") != std::string::npos;
    }));
  }
}

// zqsubmit -s on the cluster's own configuration (BIN is the build tree) waits until its step
// has ended; with a monitor program that cannot run, the job queue daemon says so to the
// waiting tool, which ends with that message instead of waiting for good.
TEST_F(ClusterTools, SubmitWithSEndsWhenItsStepsEndOrWithTheMessageOfAMonitorThatCannotRun) {
  TestUser& u = addUser();
  const std::string empty = dir + "/nobin";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const struct {
    const char* how;
    std::string extra;
    int status;
    std::string said;
  } cases[] = {
      {"the monitor is in the build tree", "", 0, "has been submitted"},
      {"no monitor where BIN says", "BIN = " + empty + "\n", 255, "/zqstepnotify of step "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A fresh start: the logs tell when this cluster is up.
    for (const char* l : {"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"})
      unlink((dir + "/log/" + l).c_str());
    writeConfig(c.extra);
    startCluster();
    Run r = run("commands/zqsubmit", {"-s", jobFile(u, "w.cmd", stepJob("w", "sleep 1"))}, &u, 90);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find("cannot run: Error: exec of monitor process failed. errno = 2"),
                std::string::npos)
          << r.out;
    }
    stopCluster();
  }
}

// A stop while start orders are on their way to an execute-node daemon that answers nothing
// (stopped with SIGSTOP, so that its SIGTERM waits too): the job queue daemon breaks off its
// fan-outs, waits for the rejections they lead to, closes its stores and ends by itself (its
// side alone: tests/schedd/StepCompletion_e2e_test.cpp); the master kills the execute-node
// daemon, which did not end within its bound. Every daemon ends and the master with them.
TEST_F(ClusterTools, AStopWhileStartOrdersHangEndsEveryDaemon) {
  TestUser& u = addUser();
  writeConfig("CLASS = No_Class(16)\n");
  startCluster();
  const pid_t startd = daemonPid("Zorq_startd");
  const pid_t schedd = daemonPid("Zorq_schedd");
  const pid_t negotiator = daemonPid("Zorq_negotiator");
  ASSERT_GT(startd, 0);
  // One line per start order: "JOB_START: Step <id> on (<n>) servers:".
  auto orders = [&] { return zqtest::count(log("SchedLog"), ") servers:"); };
  auto job = [&](int i) {
    const std::string name = "h" + std::to_string(i);
    return submit(u, jobFile(u, name + ".cmd", stepJob(name, "sleep 60")));
  };
  // Once the first order is out the execute-node daemon falls silent: the fan-outs of the
  // orders that follow wait on it when the stop comes.
  ASSERT_FALSE(job(0).empty());
  ASSERT_TRUE(within(60, [&] { return orders() >= 1; })) << log("SchedLog");
  ASSERT_EQ(kill(startd, SIGSTOP), 0);
  const size_t before = orders();
  for (int i = 1; i <= 14; ++i) ASSERT_FALSE(job(i).empty());
  // Most of them reach it (that the negotiator goes on without the execute-node daemon's
  // reports is its own business; the stop below is bounded either way).
  within(60, [&] { return orders() >= before + 9; });
  master->signal(SIGTERM);
  const int st = master->waitExit(150);
  EXPECT_NE(st, -1) << "the master did not end";
  for (pid_t p : {startd, schedd, negotiator}) {
    EXPECT_TRUE(within(10, [&] {
      return kill(p, 0) != 0 ||
             zqtest::readProcFile("/proc/" + std::to_string(p) + "/stat").find(") Z") != std::string::npos;
    })) << "daemon " << p << " still runs";
  }
  EXPECT_NE(log("MasterLog").find("Zorq_startd (pid " + std::to_string(startd) +
                                  ") did not end after SIGTERM; sending SIGKILL"),
            std::string::npos)
      << "the master ended with status " << st << "; its output:\n" << master->output();
  EXPECT_EQ(log("MasterLog").find("Zorq_schedd (pid " + std::to_string(schedd) + ") did not end"),
            std::string::npos)
      << "the job queue daemon had to be killed";
  EXPECT_NE(log("SchedLog").find("Shutdown completed. Exiting now."), std::string::npos)
      << "the job queue daemon closed its stores";
  if (st == -1) kill(startd, SIGCONT);
  // The starters of a killed execute-node daemon go on (the next one takes them over): here
  // they end with the test (the test program's guardian has adopted them).
  std::vector<int> strays;
  for (int p : zqtest::descendantsOf(getppid()))
    if (zqtest::readProcFile("/proc/" + std::to_string(p) + "/cmdline").find(dir) != std::string::npos) {
      strays.push_back(p);
      for (int below : zqtest::descendantsOf(p)) strays.push_back(below);
    }
  for (int p : strays) kill(p, SIGKILL);
}

}  // namespace
