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

}  // namespace
