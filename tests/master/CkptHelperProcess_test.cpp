// The master's checkpoint helper process: its child, forked from a master whose other threads
// go on meanwhile, makes the helper's trace log and names it in ZQ_VESK_LOG without any call
// that could wait for a lock another thread held at the fork.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/thread/Process.h"
#include "master/CkptOrder.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

// Another thread changes the environment without pause, as a master's threads may, and a
// helper is started again and again: each one ends at once, traced in a log named by its own
// process id (its environment says so), a new file of mode 0600. A child that changed its own
// environment after the fork waits for good, some time, on the lock the other thread held.
TEST(CkptHelperProcess, AHelperStartsWhileOtherThreadsChangeTheEnvironment) {
  ProcessQueuedInterrupt::process_manager->init();
  char tmpl[] = "/tmp/zq_ckpthelper_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("ZQ_VESK_LOG", "/the/masters/own", 1);  // never handed on
  // Only a value changes, so the environment's array stays where it is while it is read.
  setenv("ZQ_CHURN", "0", 1);
  std::atomic<bool> stop{false};
  // The helper's environment is copied from the process's before the fork: that copy waits
  // for the churn's current change (reading the array while another thread writes it would be
  // this test's own race). The fork and the child still meet the churn at any moment.
  std::mutex copying;
  std::thread churn([&] {
    char value[16];
    for (unsigned i = 0; !stop; ++i) {
      snprintf(value, sizeof value, "%u", i % 64);
      std::lock_guard<std::mutex> g(copying);
      setenv("ZQ_CHURN", value, 1);
    }
  });
  int hung = 0;
  for (int i = 0; i < 150 && hung == 0; ++i) {
    auto* p = new MasterUserVeskCheckpointProcess("h.1.0");
    p->get_ref("test");
    p->veskLogPrefix = dir + "/ckptlog.";
    p->ownerUid = getuid();
    p->ownerGid = getgid();
    const std::string script = "printf %s \"$ZQ_VESK_LOG\" > " + dir + "/seen.$$";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    {
      std::lock_guard<std::mutex> g(copying);
      p->prepare();
    }
    ASSERT_GT(p->spawnv(nullptr, -1, nullptr, "/bin/sh", argv), 0);
    bool late = false;
    const int status = p->wait_for_child(20000, &late);
    if (late) {
      ++hung;
    } else {
      EXPECT_EQ(status, 0);
      const std::string log = dir + "/ckptlog." + std::to_string(p->pid());
      EXPECT_EQ(readFile(dir + "/seen." + std::to_string(p->pid())), log);
      struct stat st;
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    p->rel_ref("test");
  }
  stop = true;
  churn.join();
  unsetenv("ZQ_VESK_LOG");
  unsetenv("ZQ_CHURN");
  EXPECT_EQ(hung, 0) << "a helper's child hung before it ran the helper";
  // A log that cannot be made (it is there already) is no log: the helper gets none.
  auto* p = new MasterUserVeskCheckpointProcess("h.1.0");
  p->get_ref("test");
  p->veskLogPrefix = dir + "/taken.";
  const std::string script = "printf %s \"${ZQ_VESK_LOG-unset}\" > " + dir + "/none";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  // The next process id is not known; every likely one is taken.
  for (pid_t n = getpid(); n < getpid() + 2000; ++n) close(open((dir + "/taken." + std::to_string(n)).c_str(), O_CREAT | O_WRONLY, 0644));
  p->prepare();
  ASSERT_GT(p->spawnv(nullptr, -1, nullptr, "/bin/sh", argv), 0);
  if (p->pid() > getpid() && p->pid() < getpid() + 2000) {
    EXPECT_EQ(p->wait_for_child(), 0);
    EXPECT_EQ(readFile(dir + "/none"), "unset");
  } else {
    p->wait_for_child();
  }
  p->rel_ref("test");
  if (system(("rm -rf " + dir).c_str()) != 0) {
  }
}

}  // namespace
