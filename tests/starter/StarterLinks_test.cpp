// The parallel task socket of the starter, in this process: every kind of bad hand-over is
// logged and the socket keeps listening.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/trans/StarterLinks.h"
#include "starter/Starter.h"
#include "tests/starter/TestStarter.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/net/Socket.h"

using namespace startertest;

namespace {

class ParallelTaskSocketTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER);
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    std::string config = cluster_.writeConfig("");
    ZqConfigSources src;
    src.config_file = config.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    starter_ = new TestStarter;
    string error;
    ASSERT_EQ(starter_->enableBaseUnixSocket(error), 0) << error.data();
  }
  void TearDown() override {
    delete starter_;
    CaptureTest::TearDown();
  }
  std::string path() const {
    return cluster_.comm() + "/." + std::to_string(getpid()) + "_pos_sun";
  }
  // Connects, lets send do its part, closes, and has the starter take the connection.
  template <class Send>
  void handOver(Send send) {
    SocketConnection* c = zqtest::connectLocal(path());
    ASSERT_NE(c, nullptr);
    send(c->get_fd());
    delete c;
    starter_->startBaseUnixConnection(&starter_->parallelTaskInfo());
  }

  zqtest::TestCluster cluster_;
  TestStarter* starter_ = nullptr;
};

}  // namespace

TEST_F(ParallelTaskSocketTest, BadHandOversAreLoggedAndTheSocketListensOn) {
  handOver([](int fd) { ASSERT_EQ(write(fd, "abc", 3), 3); });
  EXPECT_TRUE(contains(lines(), "Unable to read command from unix domain socket for path"));
  handOver([](int fd) {
    int command = 131;
    ASSERT_EQ(write(fd, &command, sizeof command), 4);
  });
  EXPECT_TRUE(contains(lines(), "Invalid command (131) read from unix domain socket"));
  handOver([](int fd) {
    int command = PASS_OPEN_SOCKET;
    ASSERT_EQ(write(fd, &command, sizeof command), 4);
    ASSERT_EQ(write(fd, "\0\0", 2), 2);  // no descriptor with it
  });
  EXPECT_TRUE(contains(lines(), "Received PassOpenSocket command."));
  EXPECT_TRUE(contains(lines(), "receiveOpenSocket: error receiveing fd. Check data is invalid."));
  // A good hand-over after all that still arrives.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  handOver([&](int fd) { ASSERT_EQ(send_open_socket(fd, SPAWN_PARALLEL_TASK_MANAGER, p[1]), 0); });
  close(p[1]);
  EXPECT_TRUE(contains(lines(), "Received SpawnParallelTaskManagerCmd command."));
  EXPECT_TRUE(contains(lines(), "receiveOpenSocket: Received fd"));
  // Without a job manager to take it the descriptor is closed: the pipe has no writer left.
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);
  close(p[0]);
  EXPECT_TRUE(starter_->exits.empty());
}
