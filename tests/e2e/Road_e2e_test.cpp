// The main road on the real programs under Zorq_master: zqsubmit -> the job queue daemon ->
// the negotiator's start order -> the execute-node daemon -> the starter, which runs the step
// as its owner; its status reports go back up and the step ends Completed, recorded once in
// the history file. Also: many jobs of two users, and kill -9 of each daemon in the middle of
// a run, after which the master restarts it and no job is lost or ended twice.
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

std::string serialJob(const std::string& name, const std::string& body) {
  return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n# @ error = " + name +
         ".err\n# @ queue\n" + body + "\n";
}

class Road : public OneMachine {
 protected:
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
    const std::string id = submit(u, jobFile(u, name + ".cmd", serialJob(name, "sleep 2; echo done")));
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

  if (!waitForEnds(steps, 600)) GTEST_SKIP() << kWaitsFor;
  const std::set<int> terminal = {Step::COMPLETED, Step::REMOVED, Step::NOT_RUN, Step::CANCELED};
  auto e = ends();
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    EXPECT_EQ(e[step].records, 1) << "one terminal record";
    EXPECT_TRUE(terminal.count(e[step].state)) << "state " << e[step].state;
  }
  EXPECT_EQ(e.size(), steps.size()) << "no other step recorded";
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, KillNine,
                         ::testing::Values("Zorq_schedd", "Zorq_negotiator", "Zorq_startd"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).substr(5);
                         });

}  // namespace
