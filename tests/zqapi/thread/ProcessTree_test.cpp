// The process table as the fallback of the step's containment reads it: the owner's
// processes below the starter, whatever their session, zombies and other users left out,
// and nothing below a process the caller keeps apart.
#include "lib/thread/ProcessTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "lib/util/RemoveTree.h"

namespace {

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_proc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { removetree::remove(dir); }
  void add(pid_t pid, const std::string& comm, char state, pid_t ppid, pid_t session, uid_t ruid,
           uid_t euid) {
    const std::string d = dir + "/" + std::to_string(pid);
    mkdir(d.c_str(), 0755);
    std::ofstream(d + "/stat") << pid << " (" << comm << ") " << state << " " << ppid << " " << pid
                               << " " << session << " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0\n";
    std::ofstream(d + "/status") << "Name:\t" << comm << "\nState:\t" << state << "\nUid:\t" << ruid
                                 << "\t" << euid << "\t" << euid << "\t" << euid << "\nGid:\t0\n";
  }
  std::string dir;
};

TEST_F(FakeProc, TheOwnersProcessesBelowAnAncestorWhateverTheirSession) {
  const uid_t owner = 1234;
  add(1, "init", 'S', 0, 1, 0, 0);
  add(100, "Zorq_starter", 'S', 1, 100, 0, 0);
  add(101, "sh", 'S', 100, 100, owner, owner);          // the program
  add(102, "setsid child", 'S', 101, 102, owner, owner);  // its own session
  add(103, "daemon) (x", 'S', 100, 103, owner, owner);  // forked away, came up to the starter
  add(104, "sleep", 'Z', 100, 100, owner, owner);       // ended
  add(105, "epilog", 'S', 100, 105, 0, 0);              // root's, not the owner's
  add(106, "setuid", 'S', 105, 105, 0, owner);          // the owner's by its effective id
  add(107, "kept", 'S', 100, 107, owner, owner);        // kept apart, with its child
  add(108, "kept child", 'S', 107, 107, owner, owner);
  add(200, "elsewhere", 'S', 1, 200, owner, owner);     // the owner's, not the step's
  ProcessTree t(dir);
  EXPECT_EQ(t.entries().size(), 11u);
  std::vector<pid_t> got = t.descendants(100, owner, {107});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<pid_t>{101, 102, 103, 106}));
  EXPECT_EQ(t.zombieChildren(100), std::vector<pid_t>{104});
  EXPECT_TRUE(t.descendants(200, owner).empty());
}

TEST_F(FakeProc, BrokenEntriesAndLoopsOfReusedIdsAreLeftOut) {
  add(10, "a", 'S', 11, 10, 5, 5);
  add(11, "b", 'S', 10, 10, 5, 5);  // a loop: the table was read while ids were reused
  mkdir((dir + "/12").c_str(), 0755);
  std::ofstream(dir + "/12/stat") << "12 (no close paren S 1 1 1\n";
  mkdir((dir + "/self").c_str(), 0755);
  ProcessTree t(dir);
  EXPECT_EQ(t.entries().size(), 2u);
  EXPECT_TRUE(t.descendants(1, 5).empty());
}

TEST(ProcessTree, ThisProcessIsInTheRealTable) {
  ProcessTree t;
  auto it = t.entries().find(getpid());
  ASSERT_NE(it, t.entries().end());
  EXPECT_EQ(it->second.ppid, getppid());
  EXPECT_EQ(it->second.euid, geteuid());
  EXPECT_EQ(it->second.session, getsid(0));
}

}  // namespace
