// The central-manager probe against listeners of the test: one that answers, one that
// refuses (nothing listens on its port) and one whose queue is full so that the connection
// attempts get no answer at all.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/zorq_monitor/LoopbackListener.h"
#include "zorq_monitor/lists/FindCM.h"

namespace {

using namespace zqlists;

// A loopback listener on an ephemeral port.
struct Listener : zqtest::LoopbackListener {
  explicit Listener(int backlog = 16) : LoopbackListener("127.0.0.1", 0, backlog) {}
};

// A port nothing listens on.
int refusedPort() {
  Listener l;
  int p = l.port;
  return p;  // the listener closes here
}

long long ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

TEST(FindCM, ConnectedAnswers) {
  Listener l;
  Messages m = cmdFindCM({"localhost", "127.0.0.1"}, "localhost", l.port);
  EXPECT_EQ(shownText(m), "Central manager is running on localhost.\n");
}

TEST(FindCM, ConnectedIsTheAlternate) {
  Listener l;
  Messages m = cmdFindCM({"localhost", "127.0.0.1"}, "127.0.0.1", l.port);
  EXPECT_EQ(shownText(m),
            "The Central Manager is defined on localhost, but is unusable\n"
            "Alternate Central Manager is serving from 127.0.0.1\n");
}

TEST(FindCM, ConnectedAnswersButIsNotListed) {
  Listener l;
  Messages m = cmdFindCM({"localhost"}, "127.0.0.1", l.port);
  EXPECT_EQ(shownText(m), "");
}

TEST(FindCM, RefusedMovesToTheNextEntry) {
  Listener l;
  // The connected host is unknown to the resolver: the list is tried in order.
  Messages m = cmdFindCM({"localhost"}, "no-such-host.invalid", l.port);
  EXPECT_EQ(shownText(m), "Central manager is running on localhost.\n");
  const int port = refusedPort();
  m = cmdFindCM({"localhost", "127.0.0.1"}, "localhost", port);
  EXPECT_EQ(shownText(m),
            "XEMSG076 Central manager is defined on localhost. Cannot connect to Zorqen Central Manager.\n");
}

TEST(FindCM, UnansweredConnectionsEndWithinTheTimeOut) {
  Listener l(0);
  l.fill();
  Messages out;
  const long long start = ms();
  const int fd = do_connect("127.0.0.1", l.port, out, 300);
  const long long took = ms() - start;
  EXPECT_EQ(fd, CONNECT_FAILED);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  Messages m = cmdFindCM({"127.0.0.1"}, "127.0.0.1", l.port, 300);
  EXPECT_EQ(shownText(m),
            "XEMSG076 Central manager is defined on 127.0.0.1. Cannot connect to Zorqen Central Manager.\n");
}

TEST(FindCM, DescriptorZeroIsASocket) {
  Listener l;
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  Messages out;
  const int fd = do_connect("127.0.0.1", l.port, out);
  if (fd >= 0) close(fd);
  Messages m = cmdFindCM({"127.0.0.1"}, "127.0.0.1", l.port);
  // The socket on descriptor 0 counted as the answer: no second attempt, and it was closed.
  const bool zero_left_open = fcntl(0, F_GETFD) != -1;
  int attempts = 0;
  for (const ListMessage& x : m)
    if (x.debug && x.text.find("Attempting to connect") != std::string::npos) ++attempts;
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(shownText(m), "Central manager is running on 127.0.0.1.\n");
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(zero_left_open);
}

TEST(FindCM, OutOfSocketsIsReported) {
  Listener l;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the descriptors already open remain possible.
    int top = 0;
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) != -1) top = fd;
    rlimit r{static_cast<rlim_t>(top + 1), static_cast<rlim_t>(top + 1)};
    setrlimit(RLIMIT_NOFILE, &r);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    Messages out;
    const int fd = do_connect("127.0.0.1", l.port, out);
    const bool said = shownText(out).find("cannot open a socket") != std::string::npos;
    _exit(fd == CONNECT_NO_SOCKET && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FindCM, ScheddHostsAndScheduler) {
  EXPECT_EQ(shownText(cmdFindSchedd({})), "Cannot find any machines running a Schedd host.\n");
  EXPECT_EQ(shownText(cmdFindSchedd({"s1", "s2"})), "Zorqen Schedd hosts are defined on\n\ts1\n\ts2\n");
  EXPECT_EQ(shownText(cmdFindScheduler("BACKFILL")), "The BACKFILL scheduler is in use.\n");
  EXPECT_EQ(shownText(cmdFindScheduler("")), "Cannot determine which scheduler is in use.\n");
  EXPECT_EQ(shownText(cmdFindCM({}, "x", 1)), "2539-077 Cannot find a central manager\n");
}

}  // namespace
