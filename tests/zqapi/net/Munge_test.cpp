// MUNGE credentials against private munged daemons: valid, replayed, another cluster's key,
// aged past their time to live on the library's clock, missing, munged unreachable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/thread/Clock.h"
#include "platform/munge/MungeDaemon.h"
#include "zqapi/net/Munge.h"

namespace {

// Two daemons with keys of their own stand for two clusters and are shared by the whole suite. The
// socket path and the clock are process-wide settings, so each test begins on our daemon and
// TearDown undoes both.
class MungeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so each directory needs a writable array of its
    // own.
    char a[] = "/tmp/zq_munge_XXXXXX";
    char b[] = "/tmp/zq_munge_XXXXXX";
    dir_a = mkdtemp(a);
    dir_b = mkdtemp(b);
    ours = new MungeDaemon(dir_a);
    theirs = new MungeDaemon(dir_b);
  }
  static void TearDownTestSuite() {
    delete ours;
    delete theirs;
    for (auto* d : {&dir_a, &dir_b}) {
      std::string cmd = "rm -rf " + *d;
      (void)system(cmd.c_str());
    }
  }
  void SetUp() override {
    // A fatal failure here skips the test body, so a daemon that did not start is reported with
    // its own error.
    ASSERT_TRUE(ours->ready()) << ours->error();
    ASSERT_TRUE(theirs->ready()) << theirs->error();
    set_munge_socket_path(ours->socket().c_str());
  }
  void TearDown() override {
    set_munge_socket_path(nullptr);
    Clock::install(nullptr);
  }
  static std::string dir_a, dir_b;
  static MungeDaemon* ours;
  static MungeDaemon* theirs;
};
std::string MungeTest::dir_a, MungeTest::dir_b;
MungeDaemon* MungeTest::ours = nullptr;
MungeDaemon* MungeTest::theirs = nullptr;

TEST_F(MungeTest, ValidCredentialProvesUidAndPayloadOnce) {
  string cred, why;
  ASSERT_EQ(munge_make_credential(string("zorq-transaction 191 localhost"), cred, why), 0)
      << why.data();
  MungeCredential c;
  ASSERT_EQ(munge_check_credential(cred.data(), c, why), MungeResult::Ok) << why.data();
  EXPECT_EQ(c.uid, geteuid());
  EXPECT_EQ(c.gid, getegid());
  EXPECT_STREQ(c.payload.data(), "zorq-transaction 191 localhost");
  EXPECT_GT(c.ttl, 0);
  // Checking uses the credential up: the same text passes once and is a replay the second time.
  EXPECT_EQ(munge_check_credential(cred.data(), c, why), MungeResult::Replayed);
}

TEST_F(MungeTest, AnotherClustersKeyIsRefused) {
  string cred, why;
  // Made with the other cluster's daemon and checked with ours, so the keys differ.
  set_munge_socket_path(theirs->socket().c_str());
  ASSERT_EQ(munge_make_credential(string("x"), cred, why), 0);
  set_munge_socket_path(ours->socket().c_str());
  MungeCredential c;
  EXPECT_EQ(munge_check_credential(cred.data(), c, why), MungeResult::Invalid) << why.data();
}

TEST_F(MungeTest, CredentialPastItsTimeToLiveIsExpired) {
  string cred, why;
  ASSERT_EQ(munge_make_credential(string("x"), cred, why), 0);
  // A clock that reads an hour from now: the credential is old on it.
  FakeClock later(1000000, Clock::current()->wall_ms() + 3600 * 1000LL);
  // Installed after the credential was made on the real clock, so the check alone sees it 3600 *
  // 1000 ms later.
  Clock::install(&later);
  MungeCredential c;
  EXPECT_EQ(munge_check_credential(cred.data(), c, why), MungeResult::Expired);
  // The fake clock is a local variable and is gone before TearDown runs, so it is taken out here.
  Clock::install(nullptr);
}

TEST_F(MungeTest, MissingMalformedAndUnreachable) {
  MungeCredential c;
  string why;
  EXPECT_EQ(munge_check_credential("", c, why), MungeResult::Missing);
  EXPECT_EQ(munge_check_credential(nullptr, c, why), MungeResult::Missing);
  EXPECT_EQ(munge_check_credential("MUNGE:garbage:", c, why), MungeResult::Malformed);
  std::string huge(10000, 'A');
  // Overlong text gets the same answer as garbage.
  EXPECT_EQ(munge_check_credential(huge.c_str(), c, why), MungeResult::Malformed);
  set_munge_socket_path((dir_a + "/no.socket").c_str());
  string cred;
  EXPECT_EQ(munge_make_credential(string("x"), cred, why), -1);
}

TEST_F(MungeTest, EnvironmentOverridesTheConfiguredSocket) {
  set_munge_socket_path("/configured/socket");
  EXPECT_STREQ(munge_socket_path().data(), "/configured/socket");
  // Takes effect though a path is already configured, so the variable is looked up at the call and
  // wins.
  setenv("ZORQ_MUNGE_SOCKET", ours->socket().c_str(), 1);
  EXPECT_STREQ(munge_socket_path().data(), ours->socket().c_str());
  // Left set, it would override the socket chosen by later tests in this process.
  unsetenv("ZORQ_MUNGE_SOCKET");
}

}  // namespace
