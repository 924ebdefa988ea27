// The one identity switch: exactly the user's groups, then the group ids, then the user ids,
// each read back, then the check that root cannot be taken back; a switch that fails names
// its stage and the process never acts as the user. And acts done as a user in a child of
// its own: what the user may not do stays undone, and a child that hangs is killed at its
// deadline.
#include "lib/thread/UserIdentity.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"

namespace {

// Ids no account of this machine is likely to have.
constexpr uid_t kUser = 47011;
constexpr gid_t kGroup = 47012;
constexpr gid_t kOther = 47013;

// What a child made of its identity after a switch.
struct Seen {
  int rc = -9;
  int stage = -1;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  int ngroups = 0;
  gid_t groups[16] = {};
  int rootBack = 0;  // setuid(0) worked afterwards (only looked at after a switch that held)
};

// Before the switch, in the child: root as the starter runs (groups of its own included), or
// another state the case sets up. The user namespace cases get their maps from the parent:
// only the ids listed exist in them.
struct Case {
  const char* what;
  UserIdentity who;
  void (*setup)();
  const char* uidMap;  // null: no namespace of its own
  const char* gidMap;
  int rc;
  UserIdentity::Stage stage;
};

void asTheStarter() {
  const gid_t roots[] = {0, 4};
  if (setgroups(2, roots) != 0) _exit(90);
}
void adminEffective() {
  asTheStarter();
  if (setresuid(0, 65534, 0) != 0) _exit(91);  // real and saved root, as the starter is
}
void alreadyAnotherUser() {
  const gid_t g = 65534;
  if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(65534, 65534, 65534) != 0)
    _exit(92);
}
void keepsCapabilities() {
  asTheStarter();
  if (prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(93);
}
void nothing() {}

Seen runCase(const Case& c) {
  int report[2], go[2];
  if (pipe(report) != 0 || pipe(go) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(go[1]);
    c.setup();
    if (c.uidMap) {
      if (unshare(CLONE_NEWUSER) != 0) _exit(94);
      char byte = 'u';
      if (write(report[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(95);
    }
    Seen s;
    UserIdentity::Stage stage = UserIdentity::NONE;
    s.rc = c.who.take(&stage);
    s.stage = stage;
    getresuid(&s.ruid, &s.euid, &s.suid);
    getresgid(&s.rgid, &s.egid, &s.sgid);
    s.ngroups = getgroups(16, s.groups);
    s.rootBack = setuid(0) == 0;
    if (write(report[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(96);
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  if (c.uidMap) {
    char byte;
    EXPECT_EQ(read(report[0], &byte, 1), 1) << c.what;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ofstream(proc + "/uid_map") << c.uidMap;
    std::ofstream(proc + "/gid_map") << c.gidMap;
    EXPECT_EQ(write(go[1], &byte, 1), 1);
  }
  Seen s;
  const ssize_t n = read(report[0], &s, sizeof s);
  close(report[0]);
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof s)) << c.what << ": child status " << status;
  return s;
}

std::vector<gid_t> sorted(const gid_t* g, int n) {
  std::vector<gid_t> v(g, g + std::max(n, 0));
  std::sort(v.begin(), v.end());
  return v;
}

class UserIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing identities needs root";
  }
};

}  // namespace

TEST_F(UserIdentityTest, TheSwitchTakesGroupsGroupIdsAndUserIdsOrFailsAtItsStage) {
  const UserIdentity user(kUser, kGroup, {kGroup, kOther});
  const Case cases[] = {
      {"root with groups of its own", user, asTheStarter, nullptr, nullptr, 0, UserIdentity::NONE},
      {"real root, another effective user", user, adminEffective, nullptr, nullptr, 0,
       UserIdentity::NONE},
      {"no supplementary list: the group alone", UserIdentity(kUser, kGroup, {}), asTheStarter,
       nullptr, nullptr, 0, UserIdentity::NONE},
      {"root's uid", UserIdentity(0, kGroup, {}), asTheStarter, nullptr, nullptr, -1,
       UserIdentity::TARGET},
      {"root's group", UserIdentity(kUser, 0, {}), asTheStarter, nullptr, nullptr, -1,
       UserIdentity::TARGET},
      {"no identity", UserIdentity(), asTheStarter, nullptr, nullptr, -1, UserIdentity::TARGET},
      {"a process that is no longer root", user, alreadyAnotherUser, nullptr, nullptr, -1,
       UserIdentity::ROOT},
      // In a user namespace only the mapped ids exist: the kernel refuses the others.
      {"a group the kernel refuses", UserIdentity(kUser, kGroup, {kGroup, kOther}), nothing,
       "0 0 1\n47011 47011 1\n", "0 0 1\n47012 47012 1\n", -1, UserIdentity::GROUPS},
      {"a group id the kernel refuses", UserIdentity(kUser, kGroup, {kOther}), nothing,
       "0 0 1\n47011 47011 1\n", "0 0 1\n47013 47013 1\n", -1, UserIdentity::GROUP_ID},
      {"a user id the kernel refuses", user, nothing, "0 0 1\n",
       "0 0 1\n47012 47012 2\n", -1, UserIdentity::USER_ID},
      // Capabilities kept across the change of ids would give root back.
      {"kept capabilities", user, keepsCapabilities, nullptr, nullptr, -1, UserIdentity::REGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen s = runCase(c);
    EXPECT_EQ(s.rc, c.rc);
    EXPECT_EQ(s.stage, c.stage) << UserIdentity::stageName(static_cast<UserIdentity::Stage>(s.stage));
    if (c.rc == 0) {
      EXPECT_EQ(sorted(s.groups, s.ngroups), sorted(c.who.groups().data(),
                                                    static_cast<int>(c.who.groups().size())));
      EXPECT_EQ(std::vector<gid_t>({s.rgid, s.egid, s.sgid}), std::vector<gid_t>(3, kGroup));
      EXPECT_EQ(std::vector<uid_t>({s.ruid, s.euid, s.suid}), std::vector<uid_t>(3, kUser));
      EXPECT_FALSE(s.rootBack);
    }
  }
}

TEST_F(UserIdentityTest, ALookedUpIdentityCarriesTheUsersGroups) {
  // root is in the group database with its own group; an unknown name has its group alone.
  const UserIdentity root = UserIdentity::of(0, 0, "root");
  EXPECT_NE(std::find(root.groups().begin(), root.groups().end(), 0u), root.groups().end());
  const UserIdentity nobody = UserIdentity::of(kUser, kGroup, "zq-no-such-user-here");
  EXPECT_EQ(nobody.groups(), std::vector<gid_t>{kGroup});
}

// A directory only root's group may write: what a user may not do there stays undone when the
// act is done as the user, root's groups and all left behind.
TEST_F(UserIdentityTest, AnActAsTheUserHasNoneOfRootsRights) {
  char tmpl[] = "/tmp/zqident.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
  const std::string roots = dir + "/roots";
  std::ofstream(roots) << "";
  const std::string made = dir + "/made";
  const UserIdentity user(kUser, kGroup, {kGroup});
  const char* victim = roots.c_str();
  const char* fresh = made.c_str();
  const gid_t starterGroups[] = {0};
  ASSERT_EQ(setgroups(1, starterGroups), 0);
  const UserActResult removed = run_as_user(user, 20000, [victim](UserActOut&) {
    return unlink(victim) == 0 ? 0 : errno;
  });
  const UserActResult created = run_as_user(user, 20000, [fresh](UserActOut& out) {
    const int fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    out.fd = fd;
    return 0;
  });
  EXPECT_EQ(removed.failed, UserIdentity::NONE);
  EXPECT_EQ(removed.error, EACCES);
  EXPECT_EQ(created.error, EACCES);
  EXPECT_EQ(created.fd, -1);
  EXPECT_EQ(access(roots.c_str(), F_OK), 0) << "root's file is gone";
  EXPECT_NE(access(made.c_str(), F_OK), 0) << "a file was made where the user may not";

  // Where the user may write, the act's descriptor and results come back to the caller.
  ASSERT_EQ(chown(dir.c_str(), kUser, kGroup), 0);
  const UserActResult ok = run_as_user(user, 20000, [fresh](UserActOut& out) {
    const int fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    out.fd = fd;
    out.value = 7;
    out.number = static_cast<int64_t>(getuid());
    return 0;
  });
  ASSERT_TRUE(ok.ok()) << ok.error;
  ASSERT_GE(ok.fd, 0);
  EXPECT_EQ(write(ok.fd, "x", 1), 1);
  close(ok.fd);
  EXPECT_EQ(ok.value, 7);
  EXPECT_EQ(ok.number, static_cast<int64_t>(kUser));
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_size, 1);

  // A switch that fails runs nothing, and says where it failed.
  const UserActResult refused = run_as_user(UserIdentity(0, 0, {}), 20000, [fresh](UserActOut&) {
    return unlink(fresh) == 0 ? 0 : errno;
  });
  EXPECT_EQ(refused.failed, UserIdentity::TARGET);
  EXPECT_EQ(access(made.c_str(), F_OK), 0);
  if (system(("rm -rf " + dir).c_str()) != 0) {
  }
}

// An act that never ends is killed with its whole group at its deadline, on the library's
// clock.
TEST_F(UserIdentityTest, AnActPastItsDeadlineIsKilled) {
  auto* clock = new FakeClock;
  Clock::install(clock);
  std::atomic<bool> done{false};
  UserActResult r;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int child_pid_out = pipefd[1];
  std::thread waiter([&] {
    r = run_as_user(UserIdentity(kUser, kGroup, {}), 60000, [child_pid_out](UserActOut&) {
      // A grandchild in the same group, and the act itself, both wait for ever.
      const pid_t g = fork();
      const pid_t self = getpid();
      if (write(child_pid_out, &self, sizeof self) < 0 ||
          (g > 0 && write(child_pid_out, &g, sizeof g) < 0))
        return EIO;
      for (;;) pause();
      return 0;
    });
    done = true;
  });
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(read(pipefd[0], &pids[0], sizeof pids[0]), static_cast<ssize_t>(sizeof pids[0]));
  ASSERT_EQ(read(pipefd[0], &pids[1], sizeof pids[1]), static_cast<ssize_t>(sizeof pids[1]));
  EXPECT_FALSE(done.load());
  clock->advance(60001);
  waiter.join();
  Clock::install(nullptr);
  delete clock;
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error, ETIMEDOUT);
  // The grandchild went with the group (it is no child of ours: it may linger as init's zombie
  // for a moment, never as a running process).
  for (int tries = 0; tries < 200 && kill(pids[1], 0) == 0; ++tries) {
    std::string stat;
    std::ifstream("/proc/" + std::to_string(pids[1]) + "/stat") >> stat >> stat >> stat;
    if (stat == "Z") break;
    usleep(10000);
  }
  std::string state;
  std::ifstream("/proc/" + std::to_string(pids[1]) + "/stat") >> state >> state >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << "the act's group outlived its deadline: " << state;
}

// Opening a FIFO that someone else names never waits for its peer.
TEST(OpenNoWait, AFifoWithoutAPeerDoesNotHoldTheOpen) {
  char tmpl[] = "/tmp/zqfifo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string fifo = std::string(tmpl) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int r = FileDesc::open_nowait(fifo.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  // The descriptor is an ordinary one again for whoever keeps it.
  EXPECT_EQ(fcntl(r, F_GETFL) & O_NONBLOCK, 0);
  close(r);
  errno = 0;
  EXPECT_EQ(FileDesc::open_nowait(fifo.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, ENXIO);
  unlink(fifo.c_str());
  rmdir(tmpl);
}
