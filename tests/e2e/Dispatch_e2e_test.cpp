// Dispatching on the real programs under Zorq_master: jobs submitted as a cluster starts run
// once the execute machine has reported, on a fresh cluster as after a restart of the
// negotiator.
#include <signal.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <cstdlib>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;
using zqtest::count;

std::string serialJob(const std::string& name, const std::string& body, const std::string& extra = "") {
  return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n" +
         extra + "# @ queue\n" + body + "\n";
}

class Dispatch : public OneMachine {
 protected:
  // A cluster started afresh: the old one stopped, its spool, logs and execute directory
  // emptied, new ports; the master is started and not waited for.
  void freshCluster(const std::string& extra) {
    stopCluster();
    for (const char* d : {"/spool", "/execute", "/log"})
      ASSERT_EQ(system(("rm -rf " + dir + d + "/* " + dir + d + "/.[!.]*").c_str()), 0);
    writeConfig(extra);
    master = std::make_unique<zqtest::DaemonProcess>("master/Zorq_master", config, std::vector<std::string>{"-f"},
                                                     dir + "/master.out");
    ASSERT_TRUE(master->start());
  }
  // A tool of BIN/commands run as user u in its directory with args; its exit status, its
  // output in out.
  int tool(const TestUser& u, const std::string& name, const std::string& args, std::string* out = nullptr) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    const std::string cmd = "cd " + u.home + " && runuser -u " + u.name + " -- env ZORQ_CONFIG=" + config + " " +
                            bin + "/commands/" + name + " " + args + " 2>&1";
    std::string text;
    int status = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      status = pclose(p);
    }
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // When each step of the history file was dispatched and when it ended, by step id.
  struct Run {
    int64_t dispatched = 0, ended = 0;
  };
  std::map<std::string, Run> runs() {
    std::map<std::string, Run> out;
    history::read_jobs(OneMachine::history().c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        out[s->id().data()] = {s->dispatchTime, s->completionDate};
      job->rel_ref(nullptr);
      return 0;
    });
    return out;
  }
  // zqsubmit, tried again while the job queue daemon is not listening yet.
  std::string submitWhenUp(const TestUser& u, const std::string& file) {
    std::string id, out;
    within(60, [&] {
      id = submit(u, file, &out);
      return !id.empty();
    });
    EXPECT_FALSE(id.empty()) << out;
    return id;
  }
};

// Right after the cluster starts: a job no machine can run, a serial one, a failing one and a
// two-step one. The three that can run end soon after the machine has reported, every time:
// the job queue daemon's own reports of the machine, which carry none of the execute-node
// daemon's values, leave what that daemon reported (its disk space above all) as it was. The
// execute-node daemon reports once a minute here, so a machine whose values a job queue
// daemon's report wiped would refuse the steps until long after the bound.
TEST_F(Dispatch, JobsSubmittedAsTheClusterStartsRunOnceTheMachineReports) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  const std::string never =
      jobFile(u, "never.cmd", serialJob("never", "true", "# @ requirements = (Memory > 100000000)\n"));
  const std::string serial = jobFile(u, "serial.cmd", serialJob("serial", "echo hi"));
  const std::string failing = jobFile(u, "failing.cmd", serialJob("failing", "exit 3"));
  const std::string two = jobFile(u, "two.cmd",
                                  "#!/bin/sh\n# @ job_name = two\n# @ step_name = one\n# @ output = one.out\n"
                                  "# @ queue\n# @ step_name = other\n# @ dependency = (one == 0)\n"
                                  "# @ output = other.out\n# @ queue\necho $ZORQ_STEP_NAME\n");
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    freshCluster("POLLS_PER_UPDATE = 60\n");
    const std::string n = submitWhenUp(u, never);
    const std::string s = submitWhenUp(u, serial), f = submitWhenUp(u, failing), t = submitWhenUp(u, two);
    ASSERT_FALSE(n.empty() || s.empty() || f.empty() || t.empty());
    ASSERT_TRUE(waitEnded({s + ".0", f + ".0", t + ".0", t + ".1"}, 30));
    std::map<std::string, StepEnd> e = ends();
    EXPECT_EQ(e[f + ".0"].completionCode, 3 << 8);
    EXPECT_EQ(e[t + ".1"].state, Step::COMPLETED);
    EXPECT_EQ(e.count(n + ".0"), 0u) << "no machine can run it";
  }
}

// kill -9 of the negotiator while a step runs: the master starts it again, it learns of the
// running step from the job queue daemon and counts its initiator, so the execute machine,
// whose report says that starter is in use, is accounted for and takes new work as soon as
// both have reported, instead of after the running step has ended or at the machine's next
// report.
TEST_F(Dispatch, ARestartedNegotiatorDispatchesBesideTheStepsThatRun) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  // The execute machine reports once a minute: its first report to the new negotiator comes
  // before the job queue daemon's job list as often as not.
  writeConfig("POLLS_PER_UPDATE = 60\n");
  startCluster();
  std::string out;
  const std::string longer = submit(u, jobFile(u, "long.cmd", serialJob("long", "sleep 120")), &out);
  ASSERT_FALSE(longer.empty()) << out;
  ASSERT_TRUE(within(60, [&] {
    return log("NegotiatorLog").find("Step " + longer + ".0: state change Pending(old)->Starting(cur)->Running(new)") !=
           std::string::npos;
  })) << "the long step did not start";
  const pid_t before = daemonPid("Zorq_negotiator");
  ASSERT_GT(before, 0);
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(within(60, [&] { return daemonPid("Zorq_negotiator") != before && daemonPid("Zorq_negotiator") > 0; }))
      << log("MasterLog");
  const std::string quick = submit(u, jobFile(u, "quick.cmd", serialJob("quick", "echo hi")), &out);
  ASSERT_FALSE(quick.empty()) << out;
  // The job queue daemon reports every 5 s and the negotiator's interval is 2 s.
  EXPECT_TRUE(waitEnded({quick + ".0"}, 30)) << "nothing dispatched beside the running step";
  EXPECT_EQ(ends().count(longer + ".0"), 0u) << "the long step is still running";
  EXPECT_EQ(tool(u, "zqcancel", longer, &out), 0) << out;
}

// A parallel step that has its minimum of machines (one here) waits in the minimum servers
// queue until a negotiation assigns nothing else, then starts with what it holds. Held or
// removed while it waits there, it is not started: it leaves that queue with its machines.
// A long minimum delay between negotiations leaves the time to act between two of them.
TEST_F(Dispatch, AParallelStepHeldOrRemovedWhileItWaitsForMachinesIsNotStarted) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  writeConfig("NEGOTIATOR_CYCLE_DELAY = 12\n");
  startCluster();
  struct Case {
    const char* name;
    const char* tool;
  } cases[] = {{"held", "zqhold"}, {"removed", "zqcancel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        jobFile(u, std::string(c.name) + ".cmd",
                "#!/bin/sh\n# @ job_name = " + std::string(c.name) +
                    "\n# @ job_type = parallel\n# @ node = 1,2\n# @ queue\ntrue\n");
    std::string out;
    const std::string id = submit(u, file, &out);
    ASSERT_FALSE(id.empty()) << out;
    const std::string step = id + ".0";
    // The negotiation that gives the step its machine ends; the next one, at least 12 s
    // later, would start it.
    const std::string assigned = "Machine " + host + " assigned to step " + step + " as processor 1.";
    size_t before = 0;
    ASSERT_TRUE(within(60, [&] {
      const std::string cm = log("NegotiatorLog");
      const size_t at = cm.find(assigned);
      if (at == std::string::npos || cm.find("Do_negotiations time", at) == std::string::npos) return false;
      before = count(cm, "Do_negotiations time");
      return true;
    })) << "the step was not given its machine";
    ASSERT_EQ(tool(u, c.tool, id, &out), 0) << out;
    ASSERT_EQ(count(log("NegotiatorLog"), "Do_negotiations time"), before) << "acted too late";
    ASSERT_TRUE(within(60, [&] { return count(log("NegotiatorLog"), "Do_negotiations time") > before; }));
    const std::string cm = log("NegotiatorLog");
    EXPECT_EQ(cm.find("Sent JobStart (3) to schedd on " + host + " for step " + step), std::string::npos)
        << "the step was started";
    EXPECT_EQ(cm.find("No machines assigned to pending or running step " + step), std::string::npos);
    if (std::string(c.name) == "removed") {
      ASSERT_TRUE(waitEnded({step}, 60));
      EXPECT_EQ(ends()[step].state, Step::REMOVED);
    }
  }
}

// A machine whose MAX_STARTERS is reached is not offered a step, whatever its class
// initiators: with MAX_STARTERS 1 and a class of 8 the second of two jobs is started once,
// after the first has ended.
TEST_F(Dispatch, AMachineAtMaxStartersIsNotOfferedAStep) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  // A start the execute machine refused is offered again soon.
  writeConfig("MAX_STARTERS = 1\nNEGOTIATOR_REJECT_DEFER = 5\n");
  startCluster();
  std::vector<std::string> steps;
  for (const char* name : {"first", "second"}) {
    std::string out;
    const std::string id = submit(u, jobFile(u, std::string(name) + ".cmd", serialJob(name, "sleep 3")), &out);
    ASSERT_FALSE(id.empty()) << out;
    steps.push_back(id + ".0");
  }
  ASSERT_TRUE(waitEnded(steps, 120));
  const std::string cm = log("NegotiatorLog");
  for (const std::string& step : steps)
    EXPECT_EQ(count(cm, "Sent JobStart (3) to schedd on " + host + " for step " + step), 1u)
        << step << ": offered while the machine ran its one starter";
  std::map<std::string, Run> r = runs();
  ASSERT_TRUE(r.count(steps[0]) && r.count(steps[1]));
  Run a = r[steps[0]], b = r[steps[1]];
  if (b.dispatched < a.dispatched) std::swap(a, b);
  EXPECT_GT(a.dispatched, 0);
  EXPECT_GE(b.dispatched, a.ended) << "both ran at once";
}

}  // namespace
