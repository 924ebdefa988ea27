// A test program for the guardian's own test (Guardian_test.cpp): its one test names a
// directory for clean-up, and as root a user and a group it makes, starts a process that
// leaves its session and the test's process tree (as a daemon does), writes that process's
// id, the directory and the user and group ("-" when not made) to the file $ZQ_GUARDED_OUT,
// and then ends as $ZQ_GUARDED_END says: "crash" (SIGSEGV), "hang" (until killed), or "pass".
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/Cleanup.h"

TEST(Guarded, LeavesADaemonAndADirectory) {
  char tmpl[] = "/tmp/zq_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  zqtest::cleanupDirectory(tmpl);
  std::string user = "-", group = "-";
  if (geteuid() == 0) {
    const std::string name = "zqgd" + std::to_string(getpid());
    if (system(("useradd -M -N -s /bin/false " + name + " >/dev/null 2>&1").c_str()) == 0) {
      zqtest::cleanupUser(name);
      user = name;
    }
    if (system(("groupadd " + name + "g >/dev/null 2>&1").c_str()) == 0) {
      zqtest::cleanupGroup(name + "g");
      group = name + "g";
    }
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t first = fork();
  if (first == 0) {
    // Detached twice over: a session of its own, and its parent gone.
    setsid();
    const pid_t daemon = fork();
    if (daemon == 0) {
      close(ready[0]);
      const std::string pid = std::to_string(getpid());
      (void)!write(ready[1], pid.c_str(), pid.size());
      close(ready[1]);
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  close(ready[1]);
  char buf[32] = {};
  ASSERT_GT(read(ready[0], buf, sizeof buf - 1), 0);
  close(ready[0]);
  std::ofstream(getenv("ZQ_GUARDED_OUT")) << buf << "\n" << tmpl << "\n" << user << "\n" << group << "\n";
  const std::string end = getenv("ZQ_GUARDED_END") ? getenv("ZQ_GUARDED_END") : "pass";
  if (end == "crash") raise(SIGSEGV);
  if (end == "hang")
    for (;;) pause();
}
