// Credentials: the user database look-up, both wire forms, a child taking the user's
// identity, and the security services this build does not have.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/model/Credential.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/object/ContextFactory.h"

namespace {

// Registers a maker for KIND_Credential before each test, because Element::route_decode builds the
// record from the kind number it reads. The positional form does not depend on it: there the test
// makes the Credential and reads into it.
class CredentialTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    context_factory().add_context_allocator(KIND_Credential,
                                            []() -> Context* { return new Credential; });
  }
};

// A user of the database that is not root, or null.
const passwd* someUser() {
  // The names are tried in order and the first one with a non-zero uid wins. The result points
  // into storage that getpwnam reuses, so a later look-up may overwrite it.
  for (const char* name : {"nobody", "daemon", "bin"}) {
    const passwd* p = getpwnam(name);
    if (p && p->pw_uid != 0) return p;
  }
  return nullptr;
}

}  // namespace

TEST_F(CredentialTest, GetCredentialsFillsIdsGroupsAndHome) {
  Credential c;
  c.userName = "root";
  ASSERT_EQ(c.getCredentials(), 0);
  EXPECT_EQ(c.uid, 0);
  EXPECT_EQ(c.gid, 0);
  EXPECT_STREQ(c.groupName.data(), "root");
  EXPECT_STREQ(c.homeDir.data(), getpwnam("root")->pw_dir);
  EXPECT_EQ(c.groups.find(0), 1);

  // The field is overwritten first, so the old path can only come back through a fresh look-up of
  // the user.
  c.homeDir = "/elsewhere";
  EXPECT_EQ(c.resetHomeDir(), 0);
  EXPECT_STREQ(c.homeDir.data(), getpwnam("root")->pw_dir);

  Credential unknown;
  unknown.userName = "no-such-user-here";
  EXPECT_EQ(unknown.getCredentials(), -1);
  EXPECT_STREQ(unknown.errorText.data(), "Unknown user \"no-such-user-here\"");
  // A failed look-up leaves the uid at -1, and resetHomeDir fails for the same unknown name.
  EXPECT_EQ(unknown.uid, -1);
  EXPECT_EQ(unknown.resetHomeDir(), -1);
}

TEST_F(CredentialTest, BothWireFormsKeepEveryRoutedField) {
  Credential c;
  c.uid = 1001;
  c.gid = 100;
  c.userName = "alice";
  c.groupName = "users";
  c.homeDir = "/home/alice";
  c.groups.insert(100);
  c.groups.insert(27);
  // Set on the sender so that the empty text checked in the copy shows the field was left out, not
  // merely blank at both ends.
  c.errorText = "local only";
  for (bool fast : {false, true}) {
    objtest::Wire wire;
    ASSERT_TRUE(fast ? c.routeFastPath(wire.out()) : c.route(wire.out()));
    auto in = wire.reader();
    Credential* back = nullptr;
    Element* got = nullptr;
    if (fast) {
      back = new Credential;
      ASSERT_TRUE(back->routeFastPath(*in));
    } else {
      ASSERT_TRUE(Element::route_decode(*in, got));
      back = dynamic_cast<Credential*>(got);
      ASSERT_NE(back, nullptr);
    }
    back->get_ref("test");
    // This passes although errorText differs between the two, so the fields table does not cover
    // it and it needs its own check below.
    EXPECT_TRUE(record_fields::equal(c, *back, Credential::fields)) << fast;
    ASSERT_EQ(back->groups.size(), 2) << fast;
    // 100 was inserted before 27, so index 1 also shows that the order of the groups survives.
    EXPECT_EQ(back->groups[1], 27);
    EXPECT_EQ(back->errorText.length(), 0) << "the error text is not sent";
    back->rel_ref("test");
  }
}

TEST_F(CredentialTest, AChildTakesTheUsersIdentityWholly) {
  const passwd* user = someUser();
  if (user == nullptr) GTEST_SKIP() << "no unprivileged user in the database";
  if (geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
  Credential c;
  c.userName = user->pw_name;
  ASSERT_EQ(c.getCredentials(), 0);
  // Dropping root cannot be undone, so a child does it and the test process keeps its ids for
  // later tests. The child leaves by _exit, which skips the exit handlers and buffered output it
  // inherited.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes tell the parent which check failed.
    if (c.setProcessCredentials(0x1c0) != 0) _exit(10);
    if (getuid() != user->pw_uid || geteuid() != user->pw_uid) _exit(11);
    if (getgid() != user->pw_gid || getegid() != user->pw_gid) _exit(12);
    // Both calls must fail: seteuid(0) would still succeed if the saved user id had stayed 0.
    if (setuid(0) == 0 || seteuid(0) == 0) _exit(13);
    // Group 0 left from root's supplementary list would keep root's group access, so it is allowed
    // only when it is the user's own primary group.
    gid_t list[64];
    const int n = getgroups(64, list);
    for (int i = 0; i < n; ++i)
      if (list[i] == 0 && user->pw_gid != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child killed by a signal stops
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CredentialTest, IdentityChangesRefuseAnIncompleteCredential) {
  Credential c;
  c.userName = "alice";  // never looked up
  EXPECT_EQ(c.setProcessCredentials(0x100), -1);
  EXPECT_STREQ(c.errorText.data(), "No user or group id for user \"alice\"");
  EXPECT_EQ(c.setGroups(), -1);
  EXPECT_EQ(getuid(), geteuid());  // nothing changed here
}

TEST_F(CredentialTest, MissingSecurityServicesAnswerCleanly) {
  Credential c;
  c.userName = "alice";
  EXPECT_EQ(c.startProxy(nullptr), nullptr);
  EXPECT_NE(std::string(c.errorText.data()).find("DCE is not installed"), std::string::npos);
  EXPECT_EQ(c.proxyPurge(), 0);
  EXPECT_EQ(c.getNewToks("TOKEN_SETTING", nullptr), -1);
  const char token[] = "opaque";
  EXPECT_EQ(c.getDceIdentity(token, sizeof token), -1);
  EXPECT_NE(std::string(c.errorText.data()).find("DCE is not installed"), std::string::npos);
  EXPECT_EQ(c.getTalvexIdentity(token, sizeof token), -1);
  EXPECT_NE(std::string(c.errorText.data()).find("TALVEX"), std::string::npos);
  // The refused calls leave the name and the unset uid as they were.
  EXPECT_STREQ(c.userName.data(), "alice");
  EXPECT_EQ(c.uid, -1);
}
