// Cgroups of the unified hierarchy: the hierarchy as the mount table gives it (beside version
// 1 controllers, read-only mounts and escapes), and, where this machine has one that root may
// write, a cgroup that holds what a child started in other sessions and forked away, signals
// it, freezes it, kills all of it and goes.
#include "lib/thread/Cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/zqapi/thread/TestSync.h"

namespace {

TEST(CgroupMounts, TheReadWriteV2MountsOfAMountTable) {
  const std::string table =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n"
      "47 36 0:43 / /mnt/ro ro,relatime - cgroup2 cgroup2 rw\n"
      "48 36 0:44 / /mnt/ro2 rw - cgroup2 cgroup2 ro,nsdelegate\n"
      "49 36 0:45 /jobs /mnt/with\\040blank rw master:3 shared:4 - cgroup2 none rw,nsdelegate\n"
      "garbage\n"
      "50 36 0:46 / /mnt/cut rw - cgroup2\n";
  const std::vector<Cgroup::Mount> m = Cgroup::parseMounts(table);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].point, "/sys/fs/cgroup/unified");
  EXPECT_EQ(m[0].root, "/");
  EXPECT_EQ(m[1].point, "/mnt/with blank");
  EXPECT_EQ(m[1].root, "/jobs");
}

TEST(CgroupMounts, AMissingTableOrADirectoryThatIsNoCgroupGivesNoHierarchy) {
  Cgroup::Mount m;
  EXPECT_FALSE(Cgroup::findHierarchy(m, "/nonexistent/mountinfo"));
  char tmpl[] = "/tmp/zq_cgroup_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string table = std::string(tmpl) + "/mountinfo";
  std::ofstream(table) << "46 36 0:42 / " << tmpl << " rw - cgroup2 cgroup2 rw\n";
  EXPECT_FALSE(Cgroup::findHierarchy(m, table)) << "a plain directory is no hierarchy";
  setenv("ZORQ_CGROUP_MOUNTS", table.c_str(), 1);
  EXPECT_EQ(Cgroup::mountTable(), table);
  unsetenv("ZORQ_CGROUP_MOUNTS");
  EXPECT_EQ(Cgroup::mountTable(), "/proc/self/mountinfo");
  Cgroup c;
  EXPECT_EQ(c.open(tmpl), -1);
  EXPECT_EQ(errno, EINVAL);
  unlink(table.c_str());
  rmdir(tmpl);
}

class LiveCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
    Cgroup::Mount m;
    if (!Cgroup::findHierarchy(m)) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
    base = Cgroup::ownDirectory(m) + "/zqtest." + std::to_string(getpid());
    ASSERT_EQ(top.create(base), 0) << strerror(errno);
  }
  void TearDown() override {
    if (base.empty()) return;
    Cgroup c;
    if (c.open(base + "/step") == 0) {
      c.kill();
      c.waitEmpty(5000);
      c.remove();
    }
    top.remove();
  }
  static bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  }
  std::string base;
  Cgroup top;
};

TEST_F(LiveCgroup, WhatAJoinedChildLeftInOtherSessionsIsFoundSignalledAndKilled) {
  Cgroup c;
  ASSERT_EQ(c.create(base + "/step"), 0);
  EXPECT_EQ(c.populated(), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (c.join() != 0) _exit(3);
    dup2(out[1], 1);
    close(out[0]);
    // A child in a session of its own, one forked away from its parent, and one that ignores
    // SIGTERM; then the shell waits.
    execl("/bin/sh", "sh", "-c",
          "setsid sleep 1000 & a=$!; (sleep 1000 & echo $! >&3) 3>&1; trap '' TERM; sleep 1000 & "
          "trap - TERM; echo $a $!; exec >/dev/null; wait",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  close(out[1]);
  std::string text;
  char buf[128];
  for (ssize_t n; text.find('\n', text.find('\n') + 1) == std::string::npos &&
                  (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  std::istringstream in(text);
  pid_t forked = 0, setsid = 0, ignorer = 0;
  ASSERT_TRUE(in >> forked >> setsid >> ignorer) << text;
  std::vector<pid_t> held = c.processes();
  for (pid_t p : {child, forked, setsid, ignorer})
    EXPECT_NE(std::find(held.begin(), held.end(), p), held.end()) << p;
  EXPECT_EQ(c.populated(), 1);
  EXPECT_EQ(c.remove(), -1) << "a populated cgroup stays";
  ASSERT_EQ(c.open(base + "/step"), 0);

  EXPECT_EQ(c.freeze(true), 0);
  EXPECT_EQ(c.freeze(false), 0);

  // SIGTERM reaches every one of them; only the one that ignores it is left.
  c.signal(SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(spin_until([&] { return gone(forked) && gone(setsid); }));
  EXPECT_FALSE(gone(ignorer));
  ASSERT_EQ(c.kill(), 0);
  EXPECT_TRUE(c.waitEmpty(10000));
  EXPECT_EQ(c.populated(), 0);
  EXPECT_TRUE(spin_until([&] { return gone(ignorer); }));
  EXPECT_EQ(c.remove(), 0);
  struct stat s;
  EXPECT_NE(stat((base + "/step").c_str(), &s), 0);
}

}  // namespace
