// zqpreempt on the real programs under the master: an administrator suspends a running step
// through the negotiator, which orders its job queue daemon and execute node; the step is
// Preempted until zqpreempt -r hands it back to the scheduler, which resumes it.
#include <string>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class JobControlRoad : public OneMachine {
 protected:
  // A tool as root (an administrator here) with the cluster's configuration; its output.
  std::string tool(const std::string& program, const std::string& args, int* status) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    const std::string text =
        commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/" + program + " " + args +
                      " 2>&1; echo \"status=$?\"");
    const size_t at = text.rfind("status=");
    *status = at == std::string::npos ? -1 : atoi(text.c_str() + at + 7);
    return text.substr(0, at == std::string::npos ? text.size() : at);
  }
  // Waits until the negotiator has logged n state changes of step into state to.
  bool changed(const std::string& step, const std::string& to, size_t n = 1) {
    return within(60, [&] { return changes(step, to) >= n; });
  }
  // A tool as the test user u in its directory; its output, its exit status in *status.
  std::string userTool(const TestUser& u, const std::string& program, const std::string& args, int* status) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    const std::string text =
        commandOutput("cd " + u.home + " && runuser -u " + u.name + " -- env ZORQ_CONFIG=" + config + " " + bin +
                      "/commands/" + program + " " + args + " 2>&1; echo \"status=$?\"");
    const size_t at = text.rfind("status=");
    *status = at == std::string::npos ? -1 : atoi(text.c_str() + at + 7);
    return text.substr(0, at == std::string::npos ? text.size() : at);
  }
  size_t changes(const std::string& step, const std::string& to) {
    const std::string text = log("NegotiatorLog");
    const std::string key = "Step " + step + ": state change";
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      if (line.size() >= to.size() + 7 && line.compare(line.size() - to.size() - 7, std::string::npos, "->" + to + "(new)") == 0)
        ++n;
    }
    return n;
  }
};

TEST_F(JobControlRoad, ARunningStepIsSuspendedAndHandedBack) {
  TestUser& u = addUser();
  startCluster();
  std::string out;
  const std::string id = submit(u, jobFile(u, "long.cmd",
                                           "#!/bin/sh\n# @ job_name = long\n# @ output = long.out\n"
                                           "# @ error = long.err\n# @ queue\nsleep 120\n"),
                                &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::string s0 = id + ".0";
  ASSERT_TRUE(changed(s0, "Running")) << "the step did not start";

  int status = -1;
  std::string text = tool("zqpreempt", "-m su " + id, &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "zqpreempt: request has been sent to Zorqen.\n");
  EXPECT_TRUE(changed(s0, "Preempted")) << log("NegotiatorLog");

  text = tool("zqpreempt", "-q -r " + s0, &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "");
  // Handed back to the scheduler, which resumes it where it held its machine: the order goes
  // through the job queue daemon to the execute node, and the step runs again.
  EXPECT_TRUE(within(20, [&] {
    const std::string cm = log("NegotiatorLog");
    return cm.find("Step " + s0 + " enqueued system preempted") != std::string::npos &&
           cm.find("Step " + s0 + " resumed by user root") != std::string::npos;
  })) << log("NegotiatorLog");
  EXPECT_TRUE(changed(s0, "Resume Pending")) << log("NegotiatorLog");
  // Running again on its job queue daemon's word, once the execute node resumed it.
  EXPECT_TRUE(changed(s0, "Running", 2)) << log("NegotiatorLog");

  text = tool("zqcancel", "-q " + id, &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(waitEnded({s0}, 60));
}

// An ordinary user checkpoints a step and holds it (zqckpt -u), then releases it (zqhold -r):
// the job queue daemon tells the negotiator of the step's end and of its hold, and whatever
// the order in which the two arrive, the negotiator holds the step, releases it to Idle and
// starts it again; it never ends.
TEST_F(JobControlRoad, ACheckpointedAndHeldStepIsReleasedAndRunsAgain) {
  TestUser& u = addUser();
  writeConfig("DROVANE_ENABLEMENT = true\n");
  startCluster();
  const pid_t negotiator = daemonPid("Zorq_negotiator");
  ASSERT_GT(negotiator, 0);
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  std::string out;
  const std::string id =
      submit(u,
             jobFile(u, "counter.cmd",
                     "# @ job_name = counter\n# @ executable = " + bin + "/platform/ckpt/zqckpt-counter\n"
                     "# @ arguments = 100000000 " + u.home + "/status 20\n# @ checkpoint = yes\n"
                     "# @ ckpt_file = counter.ck\n# @ initialdir = " + u.home + "\n"
                     "# @ environment = ZQCKPT_DIR=" + u.home + "/ctl\n# @ output = counter.out\n"
                     "# @ error = counter.err\n# @ queue\n"),
             &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::string s0 = id + ".0";
  ASSERT_TRUE(changed(s0, "Running")) << "the step did not start";
  // The counter is at a safe point once its status file shows a count.
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/status").size() > 0; })) << readFile(u.home + "/counter.err");

  int status = -1;
  std::string text = userTool(u, "zqckpt", "-u " + s0, &status);
  EXPECT_EQ(status, 0) << text;
  ASSERT_TRUE(changed(s0, "Hold")) << log("NegotiatorLog");

  text = userTool(u, "zqhold", "-r " + s0, &status);
  EXPECT_EQ(status, 0) << text;
  // Released, it runs again from its checkpoint: the same negotiator starts it.
  EXPECT_TRUE(changed(s0, "Running", 2)) << log("NegotiatorLog");
  const std::string cm = log("NegotiatorLog");
  EXPECT_EQ(cm.find("Fatal error"), std::string::npos) << cm;
  EXPECT_EQ(daemonPid("Zorq_negotiator"), negotiator) << log("MasterLog");

  text = tool("zqcancel", "-q " + id, &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(waitEnded({s0}, 60));
}

}  // namespace
