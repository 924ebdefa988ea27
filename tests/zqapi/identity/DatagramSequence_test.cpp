// The sequence numbers of datagrams: kept in the daemon's store, so that a sender restarted
// with its wall clock stepped back goes on above its last number; a store that is a link or
// another user's file is never used, and without a store no number (no datagram) is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/thread/Clock.h"
#include "zqapi/identity/Proof.h"

namespace {

class DatagramSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_dgram_seq_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/dgram_sequence." + std::to_string(geteuid());
  }
  void TearDown() override {
    set_datagram_sequence_store(nullptr);
    (void)system(("rm -rf " + dir).c_str());
  }

  // The first number a new process (a restart of the sender) takes from the store, its wall
  // clock set to wall_ms; -1 when the child failed.
  long long firstOfARun(int64_t wall_ms) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      FakeClock clock(1000000, wall_ms);
      Clock::install(&clock);
      set_datagram_sequence_store(dir.c_str());
      long long n = next_datagram_sequence();
      const bool grows = next_datagram_sequence() == n + 1;
      Clock::install(nullptr);
      if (!grows) n = -2;
      _exit(write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(fds[1]);
    long long n = -1;
    if (read(fds[0], &n, sizeof n) != sizeof n) n = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n;
  }

  std::string dir, file;
};

TEST_F(DatagramSequence, ARestartedSenderGoesOnAboveItsLastWhateverTheWallClockSays) {
  const int64_t now = 1700000000000LL;
  const long long first = firstOfARun(now);
  ASSERT_GT(first, 0);
  EXPECT_GE(first, now * 1000) << "a new store begins above what the wall clock gave before";
  // The clock stepped back an hour, then a day: each run still goes on above the last.
  const long long second = firstOfARun(now - 3600 * 1000);
  EXPECT_GT(second, first + 1);
  const long long third = firstOfARun(now - 86400 * 1000);
  EXPECT_GT(third, second + 1);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatagramSequence, ALinkOrAnotherUsersFileIsNeverUsedNorAnyNumberGivenWithoutAStore) {
  string why;
  set_datagram_sequence_store(nullptr);
  EXPECT_EQ(next_datagram_sequence(&why), 0);
  EXPECT_NE(std::string(why.data()).find("no datagram sequence store"), std::string::npos);

  // A link planted where the store's file goes is not followed: its target stays as it was.
  const std::string target = dir + "/target";
  std::ofstream(target) << "untouched";
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  set_datagram_sequence_store(dir.c_str());
  EXPECT_EQ(next_datagram_sequence(&why), 0);
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "untouched");

  // A file that another user owns is not ours to count in.
  ASSERT_EQ(unlink(file.c_str()), 0);
  std::ofstream(file) << "5\n";
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    set_datagram_sequence_store(nullptr);
    set_datagram_sequence_store(dir.c_str());
    EXPECT_EQ(next_datagram_sequence(&why), 0);
    EXPECT_NE(std::string(why.data()).find("not a file of this user alone"), std::string::npos)
        << why.data();
    // Ours again: the count goes on above what it holds.
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    EXPECT_EQ(next_datagram_sequence(&why), 6) << why.data();
  }
}

}  // namespace
