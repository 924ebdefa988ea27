// zqspawn and zqspawn.stdio through the programs: the argument rules and the exit-status
// table, and the hand-over of a task through a double of the execute-node daemon (which
// passes the spawner's connection over the starter's "_pos_sun" socket) to a double of the
// starter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/stream/ZqStream.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/trans/PassOpenSocket.h"
#include "tests/helpers/HelperRun.h"
#include "tests/helpers/SpawnDoubles.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace spawn_doubles;

class SpawnTest : public ::testing::Test {
 protected:
  void start(int master, int reply) {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    starter = std::make_unique<StarterDouble>(cluster.comm(), master, reply);
    startd = std::make_unique<StartdDouble>(starter->path());
    config = cluster.writeConfig("STARTD_STREAM_PORT = " + std::to_string(startd->port()) + "\n");
  }
  zqtest::RunResult spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::string& step = "localhost.7.0") {
    std::vector<std::string> env{"ZORQ_CONFIG=" + config,
                                 "ZORQ_MUNGE_SOCKET=" + cluster.mungeSocket()};
    env.push_back(step.empty() ? "-ZORQ_STEP_ID" : "ZORQ_STEP_ID=" + step);
    return zqtest::runProgram(zqtest::builtProgram("helpers/" + program), args, env);
  }
  zqtest::TestCluster cluster;
  std::unique_ptr<StarterDouble> starter;
  std::unique_ptr<StartdDouble> startd;
  std::string config;
};

TEST_F(SpawnTest, HandsTheTaskToTheStarterAndRelaysItsOutput) {
  start(0, 0);
  auto r = spawn("zqspawn", {"localhost", "-l", "someone", "-n", "a.out", "-x", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The -x after the command is the command's, not an option.
  EXPECT_EQ(r.out, "task output for a.out -x 3 \n");
  ASSERT_EQ(starter->seen().size(), 1u);
  Seen s = starter->seen()[0];
  EXPECT_EQ(s.command, PASS_OPEN_SOCKET_MPICH);
  EXPECT_EQ(s.text, "a.out -x 3 ");
  EXPECT_EQ(s.flag, 0);
  EXPECT_EQ(startd->received(), std::vector<int>{SPAWN_MPICH_TASK});
  EXPECT_EQ(startd->steps(), std::vector<std::string>{"localhost.7.0"});
}

TEST_F(SpawnTest, StdioFormPassesItsFlagAndTheManagerToTheMaster) {
  start(1, 0);
  // The first argument -q... is dropped; the next is the host.
  auto r = spawn("zqspawn.stdio", {"-quiet", "localhost", "cat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "task output for cat \n");
  ASSERT_EQ(starter->seen().size(), 1u);
  Seen s = starter->seen()[0];
  EXPECT_EQ(s.flag, 1);
  EXPECT_EQ(s.manager, static_cast<int>(getpid()));  // the spawner's parent
  EXPECT_EQ(s.text, "cat ");
}

TEST_F(SpawnTest, ExitStatusTable) {
  start(0, SPAWN_ALL_TASKS_STARTED);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string step;  // "" unsets ZORQ_STEP_ID
    int status;
    const char* out;   // start of standard output
    const char* err;   // part of standard error
    bool contacts;     // reaches the execute-node daemon double
  } cases[] = {
      {"no arguments", "zqspawn", {}, "s", 1, "",
       "zqspawn: Error processing arguments to zqspawn.  Cannot continue!", false},
      {"version", "zqspawn.stdio", {"-v"}, "s", 0, "zqspawn.stdio    1.", "", false},
      {"no step id", "zqspawn", {"localhost", "a.out"}, "", 255, "",
       "zqspawn: ZORQ_STEP_ID is not set! Cannot continue!", false},
      {"unknown option", "zqspawn", {"localhost", "-z", "a.out"}, "s", 255, "",
       "Error processing arguments", false},
      {"-l without a user", "zqspawn", {"localhost", "-l"}, "s", 255, "",
       "Error processing arguments", false},
      {"no command", "zqspawn", {"localhost", "-n"}, "s", 255, "", "Error processing arguments",
       false},
      {"over-long command", "zqspawn", {"localhost", std::string(9000, 'c')}, "s", 255, "",
       "is longer than 8191 bytes", false},
      // A command that names kill is run like any other.
      {"all tasks started", "zqspawn", {"localhost", "/bin/kill", "-9", "1"}, "localhost.7.0", 0,
       "zqspawn: 2512-943 All tasks have already started on localhost.\n", "", true},
      {"terminated step", "zqspawn", {"localhost", "a.out"}, "gone", 0,
       "zqspawn: 2512-945 The step running on localhost has already terminated.\n", "", true},
      {"unknown step", "zqspawn.stdio", {"localhost", "a.out"}, "none", 0,
       "zqspawn.stdio: 2512-944 The step to start was not found on localhost.\n", "", true},
  };
  size_t contacted = 0;
  for (const auto& c : cases) {
    auto r = spawn(c.program, c.args, c.step);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    if (c.contacts) ++contacted;
    EXPECT_EQ(startd->received().size(), contacted) << c.what;
  }
  ASSERT_EQ(starter->seen().size(), 1u);
  EXPECT_EQ(starter->seen()[0].text, "/bin/kill -9 1 ");
}

// The command text may take 8191 bytes (its blanks counted; 8192 with its end): at that
// length it reaches the starter whole, one byte more is refused before any daemon is asked.
TEST_F(SpawnTest, ACommandAtItsLengthLimitIsSentWholeAndOneBytePastIsRefused) {
  start(0, 0);
  // Two words and their blanks: 8189 + 1 + 0 + 1 bytes.
  const std::vector<std::string> at = {"localhost", std::string(8189, 'c'), ""};
  auto r = spawn("zqspawn", at);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
  ASSERT_EQ(starter->seen().size(), 1u);
  EXPECT_EQ(starter->seen()[0].text, std::string(8189, 'c') + "  ");
  EXPECT_EQ(starter->seen()[0].text.size(), 8191u);

  auto past = spawn("zqspawn", {"localhost", std::string(8189, 'c'), "d"});
  EXPECT_EQ(past.status, 255);
  EXPECT_NE(past.err.find("The command of 8192 bytes is longer than 8191 bytes."), std::string::npos)
      << past.err;
  EXPECT_EQ(startd->received().size(), 1u) << "the over-long command reached the daemon";
  EXPECT_EQ(starter->seen().size(), 1u);
}

TEST_F(SpawnTest, NoDaemonIsACommunicationError) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  config = cluster.writeConfig("STARTD_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
  auto r = spawn("zqspawn", {"localhost", "a.out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "zqspawn: 2512-942 A communication error occurred while trying to connect to "
            "Zorq_startd on localhost.\n");
  EXPECT_NE(r.err.find("2512-942"), std::string::npos);  // the library's log of the failure
}

}  // namespace
