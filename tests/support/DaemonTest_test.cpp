// The fake peer admits a client whose header carries a credential of the test cluster's
// munged and hands its request to the handler; a header without one is refused unserved. A
// process counts as running while any thread of it does, and so while it holds its ports.
#include "tests/support/DaemonTest.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "zqapi/net/Socket.h"

using namespace zqtest;

TEST(FakePeer, ServesProvenHeadersAndRefusesOthers) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer peer([](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    s.encode();
    int answer = static_cast<int>(h.route_flag & 0xFFFFFF) + 1;
    s.route(answer);
    s.endofrecord(1);
  });
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(askInt(connectTcp(peer.port()), 67, true), 68);
  EXPECT_EQ(askInt(connectTcp(peer.port()), 90, false), -1);
  EXPECT_TRUE(within(5, [&] { return peer.refused() == 1; }));
  EXPECT_EQ(peer.received(), std::vector<int>{67});
  EXPECT_EQ(askInt(connectTcp(freePort()), 67, true), -2);
}

TEST(BinaryDir, ABinaryRunByHandFindsTheBuildAboveItself) {
  const char* set = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(set, nullptr) << "run under ctest, which names the build";
  const std::string named = set;
  EXPECT_EQ(binaryDir(), named);
  unsetenv("ZQ_TEST_BINARY_DIR");
  const std::string found = binaryDir();
  setenv("ZQ_TEST_BINARY_DIR", named.c_str(), 1);
  char real[4096];
  ASSERT_NE(realpath(named.c_str(), real), nullptr);
  EXPECT_EQ(found, std::string(real));
  EXPECT_EQ(access((found + "/cm/Zorq_negotiator").c_str(), X_OK), 0);
}

namespace {

// A TCP socket bound to the port with SO_REUSEADDR, as the daemons and a master's start-up
// check bind theirs; -1 (errno set) when the bind fails.
int boundTo(int port, in_addr_t address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  const int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// Whether a master's check would find port free: false while someone listens on it.
bool portFree(int port) {
  const int fd = boundTo(port, INADDR_ANY);
  if (fd < 0) return errno != EADDRINUSE;
  close(fd);
  return true;
}

int release_fd = -1;
void* holdUntilTold(void*) {
  char c;
  (void)!read(release_fd, &c, 1);
  return nullptr;
}

}  // namespace

// A port chosen free is free at every address the tests listen on, not only at 127.0.0.1:
// with every port of the helper's range (20000 to 31999) taken at 127.0.0.2, each port it
// gives binds at 127.0.0.2 and at 127.0.0.1 alike. A port that another test program has
// reserved (its lock file in /tmp/zq_test_ports is held) is left to it.
TEST(FreePort, IsFreeAtEveryLoopbackAddress) {
  const in_addr_t second = 0x7f000002;
  std::vector<int> held;
  for (int port = 20000; port < 32000; ++port) {
    const std::string lock = "/tmp/zq_test_ports/" + std::to_string(port);
    const int lk = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    const bool reserved = lk < 0 || flock(lk, LOCK_EX | LOCK_NB) != 0;
    if (lk >= 0) close(lk);
    if (reserved) continue;
    const int fd = boundTo(port, second);
    if (fd >= 0 && listen(fd, 1) == 0)
      held.push_back(fd);
    else if (fd >= 0)
      close(fd);
  }
  ASSERT_GT(held.size(), 6000u) << "the range could not be taken at 127.0.0.2";
  auto bindsAt = [](int port, in_addr_t address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  for (int i = 0; i < 5; ++i) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(bindsAt(port, second)) << "port " << port << " is taken at 127.0.0.2";
    EXPECT_TRUE(bindsAt(port, INADDR_LOOPBACK)) << "port " << port << " is taken at 127.0.0.1";
  }
  for (int fd : held) close(fd);
}

// A process whose first thread has ended shows as a zombie while another thread of it still
// runs and keeps its listening socket: it is running until that thread ends too, and only
// then is its port free.
TEST(Running, AProcessRunsWhileAnyThreadOfItDoesAndHoldsItsPortsTillThen) {
  const int port = freePort();
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = boundTo(port, INADDR_LOOPBACK);
    if (fd < 0 || listen(fd, 4) != 0) _exit(2);
    release_fd = release[0];
    pthread_t t;
    if (pthread_create(&t, nullptr, holdUntilTold, nullptr) != 0) _exit(3);
    (void)!write(ready[1], "r", 1);
    // This thread alone ends, without unwinding through the test's frames.
    syscall(SYS_exit, 0);
  }
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto leader = [&] {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  };
  ASSERT_TRUE(within(10, [&] { return leader() == 'Z'; })) << "the first thread did not end";
  EXPECT_TRUE(running(pid)) << "its other thread still runs";
  EXPECT_FALSE(portFree(port)) << "and holds its port";
  ASSERT_EQ(write(release[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(running(pid));
  EXPECT_TRUE(portFree(port));
  close(ready[0]);
  close(ready[1]);
  close(release[1]);
}
