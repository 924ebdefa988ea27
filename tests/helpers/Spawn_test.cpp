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
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

// What the starter double saw of one spawner.
struct Seen {
  int command = 0;
  std::string text;
  int flag = -1;
  int manager = -1;
};

// A starter double listening on its parallel task socket: for each hand-over it answers
// [master], reads [manager pid when master, command, flag], answers [reply] and, after 0,
// writes output on the connection.
class StarterDouble {
 public:
  StarterDouble(const std::string& comm, int master, int reply)
      : master_(master), reply_(reply) {
    string why;
    path_ = starter_pos_socket_path(string(comm.c_str()), 4711).data();
    socket_ = UnixSocket::bind(path_.c_str(), SOCK_STREAM, 0700, why);
    EXPECT_NE(socket_, nullptr) << why.data();
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~StarterDouble() {
    if (wake_[1] >= 0) write(wake_[1], "x", 1);
    thread_.join();
    delete socket_;
    close(wake_[0]);
    close(wake_[1]);
  }
  const std::string& path() const { return path_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  void serve() {
    while (socket_) {
      int err = 0;
      SocketConnection* c = socket_->accept(wake_[0], -1, err);
      if (c == nullptr) return;
      Seen s;
      int fd = -1;
      string why;
      if (read_open_socket_command(c->get_fd(), s.command, why) == 0 &&
          (fd = receive_open_socket(c->get_fd(), why)) >= 0)
        runTask(fd, s);
      delete c;
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back(s);
    }
  }
  void runTask(int fd, Seen& seen) {
    {
      ZqStream st(new FdConnection(fd, false));
      st.setTimeout(20);
      st.decode();
      st.skiprecord();
      st.encode();
      int master = master_;
      if (!st.route(master) || !st.endofrecord(1)) return;
      // The skip at the start positioned the decoder: the spawner's record is read at once.
      st.decode();
      if (master_ == 1 && !st.route(seen.manager)) return;
      string text;
      if (!st.route(text) || !st.route(seen.flag)) return;
      seen.text = text.data();
      st.encode();
      int reply = reply_;
      if (!st.route(reply) || !st.endofrecord(1)) return;
    }
    if (reply_ == 0) {
      std::string out = "task output for " + seen.text + "\n";
      write(fd, out.data(), out.size());
    }
    close(fd);
  }

  int master_, reply_;
  std::string path_;
  UnixSocket* socket_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

// The execute-node daemon double: 167 with [step id]; "gone" is a terminated step, "none"
// an unknown one; any other step's connection goes to the starter double.
class StartdDouble {
 public:
  explicit StartdDouble(const std::string& pos_path)
      : peer_([this, pos_path](ZqStream& s, const TransHeader&, const MungeCredential&) {
          string id;
          s.decode();
          if (!s.route(id)) return;
          {
            std::lock_guard<std::mutex> g(m_);
            steps_.push_back(id.data());
          }
          int refusal = 0;
          if (strcmp(id.data(), "gone") == 0) refusal = SPAWN_STEP_TERMINATED;
          if (strcmp(id.data(), "none") == 0) refusal = SPAWN_STEP_NOT_FOUND;
          if (refusal != 0) {
            s.encode();
            if (s.route(refusal)) s.endofrecord(1);
            return;
          }
          string why;
          pass_open_socket(pos_path.c_str(), PASS_OPEN_SOCKET_MPICH, s.get_fd(), why);
        }) {}
  int port() const { return peer_.port(); }
  std::vector<int> received() { return peer_.received(); }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> g(m_);
    return steps_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> steps_;
  zqtest::FakePeer peer_;
};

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
