// The guardian of every test program (TestMain.cpp), run on a program of its own
// (GuardedProgram.cpp) that leaves a detached process and a directory behind: whether that
// program passes, crashes or runs past its deadline, the process is ended, the directory
// removed (and as root the user and the group it made), what was left is reported, and the
// program's own end is passed on.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

TEST(Guardian, EndsWhatAProgramLeftBehindHoweverItEnded) {
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/tests/support/zq_guarded_program";
  char tmpl[] = "/tmp/zq_guardian_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The program's end as the guardian passes it on: its exit status, or its signal (-1: any
  // failure; the sanitizers' run-time turns a crash into exit status 1).
  const struct {
    const char* end;
    const char* deadline;
    bool signalled;
    int code;
  } cases[] = {
      {"pass", "", false, 0},
      {"crash", "", false, -1},
      {"hang", "2", true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string out = dir + "/" + c.end + ".out", leaks = dir + "/" + c.end + ".leaks";
    const pid_t pid = fork();
    if (pid == 0) {
      // A program of its own: guarded by a guardian of its own.
      unsetenv("ZQ_TEST_GUARDED");
      unsetenv("ZQ_TEST_RUN");
      setenv("ZQ_TEST_LEAKS", leaks.c_str(), 1);
      setenv("ZQ_GUARDED_OUT", out.c_str(), 1);
      setenv("ZQ_GUARDED_END", c.end, 1);
      if (*c.deadline) setenv("ZQ_TEST_DEADLINE_S", c.deadline, 1);
      else unsetenv("ZQ_TEST_DEADLINE_S");
      freopen("/dev/null", "w", stdout);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(within(60, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) << "the guardian did not end";
    if (c.signalled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.code) << status;
    } else if (c.code == -1) {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
    }
    std::ifstream in(out);
    pid_t daemon = 0;
    std::string left, user, group;
    in >> daemon >> left >> user >> group;
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(within(10, [&] { return kill(daemon, 0) != 0; })) << "process " << daemon << " still runs";
    struct stat st{};
    EXPECT_NE(stat(left.c_str(), &st), 0) << left << " is still there";
    const std::string report = readFile(leaks);
    EXPECT_NE(report.find("process " + std::to_string(daemon) + ": sleep 300"), std::string::npos) << report;
    EXPECT_NE(report.find("directory " + left), std::string::npos) << report;
    if (geteuid() == 0) {
      ASSERT_NE(user, "-") << "the program could not make a user";
      ASSERT_NE(group, "-") << "the program could not make a group";
      EXPECT_EQ(getpwnam(user.c_str()), nullptr) << "user " << user << " is still there";
      EXPECT_EQ(getgrnam(group.c_str()), nullptr) << "group " << group << " is still there";
      EXPECT_NE(report.find("user " + user + "\n"), std::string::npos) << report;
      EXPECT_NE(report.find("group " + group + "\n"), std::string::npos) << report;
    }
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
