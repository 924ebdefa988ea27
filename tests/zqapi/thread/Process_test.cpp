/*
 * Runs real programs through Process and checks what comes back: wait statuses, pipe contents, the
 * order of exit notifications and what a child inherits. Several cases go through run(), which
 * opens three pipes, closes the child's input, drains its output and only then waits. Ended
 * children are normally collected by Process::handle on SIGCHLD. That handler belongs to the whole
 * test process, so the tests that replace it with not_the_reaper register it again at their end.
 */
#include "lib/thread/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>

#include "lib/thread/Event.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Thread.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

// Collects until read() gives zero or a negative value, so end of file and an error both return
// what came so far. End of file arrives only when every copy of the write end is closed, the
// parent's included.
std::string read_all(FileDesc* fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = fd->read(buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Runs argv with pipes and returns its standard output; status gets the wait status.
std::string run(Process& p, std::vector<const char*> argv, int* status = nullptr) {
  argv.push_back(nullptr);
  FileDesc* fds[3];
  if (p.open(nullptr, fds, argv[0], const_cast<char* const*>(argv.data())) != 0) return "<failed>";
  delete fds[0];
  // Output is drained before the wait, since a child that fills the pipe would block in its write
  // and never exit. Standard error is closed unread, so this suits programs that write little
  // there.
  std::string out = read_all(fds[1]);
  delete fds[1];
  delete fds[2];
  int st = p.wait_for_child();
  if (status) *status = st;
  return out;
}

TEST(ProcessTest, ExitStatusOfTheChild) {
  struct Case {
    std::vector<const char*> argv;
    int code;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/nonexistent/program"}, 127},  // the exec failed in the child
  };
  for (auto& c : cases) {
    Process p;
    EXPECT_EQ(p.pid(), -1);
    // If open() fails, run() leaves st alone. The low seven bits of -1 are all set, so
    // WIFEXITED(-1) is false and the check below fails instead of passing on a stale value.
    int st = -1;
    run(p, c.argv, &st);
    EXPECT_GT(p.pid(), 0);
    ASSERT_TRUE(WIFEXITED(st)) << c.argv[0];
    EXPECT_EQ(WEXITSTATUS(st), c.code) << c.argv[0];
    EXPECT_EQ(p.has_exited(), 1);
  }
}

class Watched : public Process {
 public:
  // Records 1 when no post had been counted yet, 0 when the post came first; -1 remains if this
  // never ran.
  void terminated() override { terminated_before_post = exit_event_posts.get() == 0 ? 1 : 0; }
  std::atomic<int> terminated_before_post{-1};
  Counter exit_event_posts;
};

class CountingEvent : public SynchronizationEvent {
 public:
  // The counter is borrowed and must outlive the event.
  explicit CountingEvent(Counter* c) : c_(c) {}
  void post_ready() override { c_->inc(); }

 private:
  Counter* c_;
};

TEST(ProcessTest, TheReaperCallsTerminatedThenPostsTheExitEvent) {
  Watched p;
  CountingEvent ev(&p.exit_event_posts);
  pid_t pid = p.spawnl(&ev, -1, nullptr, "/bin/sh", "sh", "-c", "exit 3", (char*)nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(p.pid(), pid);
  // The post is awaited before wait_for_child() is called, so the notification can't be a result
  // of that call.
  ASSERT_TRUE(p.exit_event_posts.wait_for(1));
  int st = p.wait_for_child();
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_EQ(p.terminated_before_post.load(), 1);

  // An Event as exit event wakes its waiter with code 0.
  Process q;
  Event done;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_GT(q.spawnv(&done, -1, nullptr, "/bin/true", argv), 0);
  EXPECT_EQ(done.wait(), 0);
}

TEST(ProcessTest, KillSignalsTheChildUntilItIsReaped) {
  Process p;
  // Here pid() is still -1, and kill(2) with -1 signals every process the caller may signal, so
  // the request has to be refused rather than passed on.
  EXPECT_EQ(p.kill(SIGTERM), -1);  // not started
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_GT(p.spawnv(nullptr, -1, nullptr, "/bin/sleep", argv), 0);
  EXPECT_EQ(p.kill(SIGTERM), 0);
  int st = p.wait_for_child();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  errno = 0;
  EXPECT_EQ(p.kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, OpenGivesThreePipes) {
  Process p;
  FileDesc* fds[3];
  const char* argv[] = {"/bin/sh", "-c", "read x; echo \"out:$x\"; echo \"err:$x\" >&2", nullptr};
  ASSERT_EQ(p.open(nullptr, fds, argv[0], const_cast<char* const*>(argv)), 0);
  ASSERT_EQ(fds[0]->write("hi\n", 3), 3);
  delete fds[0];
  EXPECT_EQ(read_all(fds[1]), "out:hi\n");
  string err;
  // The result is the number of bytes read: "err:" is 4, "hi" 2 and the newline 1, which makes 7.
  EXPECT_EQ(Process::reportStdErr(fds[2], "test", 1, err), 7);
  EXPECT_STREQ(err.data(), "err:hi\n");
  delete fds[1];
  delete fds[2];
  EXPECT_EQ(WEXITSTATUS(p.wait_for_child()), 0);
}

TEST(ProcessTest, OpenFailures) {
  Process p;
  FileDesc* fds[3];
  const char* argv[] = {"x", nullptr};
  // The fork succeeds and the exec fails: that is an exit status, not an open failure.
  ASSERT_EQ(p.open(nullptr, fds, "/nonexistent/x", const_cast<char* const*>(argv)), 0);
  for (FileDesc* f : fds) delete f;
  EXPECT_EQ(WEXITSTATUS(p.wait_for_child()), 127);
  // No path at all is refused before anything starts.
  Process q;
  EXPECT_EQ(q.open(nullptr, fds, nullptr, const_cast<char* const*>(argv)), -1);
  // The loop above left deleted pointers in the array, so a null here shows that the refused
  // open() cleared the slot.
  EXPECT_EQ(fds[0], nullptr);
}

TEST(ProcessTest, TheChildGetsNoOtherDescriptor) {
  int leak = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leak, 0);
  // open() takes the lowest free number, which may be 3 and would then pass the check at the end.
  // 57 can't, and dup2() leaves close-on-exec off, so it would survive the exec unless Process
  // closes it.
  ASSERT_EQ(dup2(leak, 57), 57);
  Process p;
  std::string out = run(p, {"/bin/ls", "/proc/self/fd"});
  close(57);
  close(leak);
  std::set<std::string> fds;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) fds.insert(line);
  // 0-2 are the pipes; 3 is ls reading the directory itself.
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << out;
  for (auto& f : fds) EXPECT_LE(std::stoi(f), 3) << out;
}

TEST(ProcessTest, DescriptorsAreMappedByPosition) {
  FileDesc* out[2];
  ASSERT_EQ(FileDesc::pipe(out), 0);
  FileDesc* child[2] = {nullptr, out[1]};  // no input: /dev/null
  Process p;
  const char* argv[] = {"/bin/sh", "-c", "cat; echo mapped", nullptr};
  ASSERT_GT(p.spawnv(nullptr, 2, child, argv[0], const_cast<char* const*>(argv)), 0);
  // The parent's copy of the write end has to go first, or read_all() would wait forever for end
  // of file.
  delete out[1];
  EXPECT_EQ(read_all(out[0]), "mapped\n");
  delete out[0];
  EXPECT_EQ(WEXITSTATUS(p.wait_for_child()), 0);
}

TEST(ProcessTest, AnExplicitEnvironmentReplacesOurs) {
  FileDesc* out[2];
  ASSERT_EQ(FileDesc::pipe(out), 0);
  FileDesc* child[2] = {nullptr, out[1]};
  Process p;
  const char* argv[] = {"/bin/sh", "-c", "echo \"$ZQ_ONE/$HOME\"", nullptr};
  const char* envp[] = {"ZQ_ONE=abc", nullptr};
  ASSERT_GT(p.spawnve(nullptr, 2, child, argv[0], const_cast<char* const*>(argv),
                      const_cast<char* const*>(envp)),
            0);
  delete out[1];
  // HOME is absent from envp, so the shell expands it to nothing and only the slash follows "abc".
  EXPECT_EQ(read_all(out[0]), "abc/\n");
  delete out[0];
  p.wait_for_child();
}

TEST(ProcessTest, LimitsAndCredentialsAreSetInTheChild) {
  Process lim;
  lim.set_limit(RLIMIT_NOFILE, 64, 64);
  EXPECT_EQ(run(lim, {"/bin/sh", "-c", "ulimit -n"}), "64\n");

  if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  Process who;
  who.set_credentials(65534, 65534, nullptr);
  // A single group from "id -G" shows that the supplementary groups were replaced along with the
  // uid and gid.
  EXPECT_EQ(run(who, {"/bin/sh", "-c", "id -u; id -g; id -G"}), "65534\n65534\n65534\n");
}

TEST(ProcessTest, AProcessDestroyedBeforeItsChildEndsIsReapedQuietly) {
  auto* p = new Process;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid = p->spawnv(nullptr, -1, nullptr, "/bin/true", argv);
  ASSERT_GT(pid, 0);
  delete p;
  Process later;  // its end makes the reaper run again
  run(later, {"/bin/true"});
  // Signal 0 still succeeds on a zombie, so ESRCH means the child was really reaped. The reaper
  // runs on its own schedule, hence the polling.
  EXPECT_TRUE(spin_until([&] { return kill(pid, 0) == -1 && errno == ESRCH; }));  // no zombie
}

void not_the_reaper(int) {}

// A child that another waiter reaped first (its status went with it) ends with the status
// unknown, never as a clean exit: through the reaper and through a wait of its own.
TEST(ProcessTest, AChildReapedElsewhereEndsWithItsStatusUnknown) {
  // With Process::handle in place the reaper could collect the child first, and the waitpid()
  // below would fail.
  ASSERT_EQ(Thread::register_signal_handler(SIGCHLD, not_the_reaper), 0);
  for (const bool byReaper : {true, false}) {
    SCOPED_TRACE(byReaper ? "the reaper" : "a wait with a time-out");
    Process p;
    Event done;
    const pid_t pid = p.spawnl(&done, -1, nullptr, "/bin/sh", "sh", "-c", "exit 3", (char*)nullptr);
    ASSERT_GT(pid, 0);
    int theirs = 0;
    ASSERT_EQ(waitpid(pid, &theirs, 0), pid);
    ASSERT_EQ(WEXITSTATUS(theirs), 3);
    int st = 0;
    if (byReaper) {
      Process::handle(SIGCHLD);
      st = p.wait_for_child();
    } else {
      // Starts as true so that the check passes only if the call itself writes false.
      bool timedOut = true;
      st = p.wait_for_child(10000, &timedOut);
      EXPECT_FALSE(timedOut);
    }
    EXPECT_EQ(st, Process::STATUS_UNKNOWN);
    EXPECT_FALSE(WIFEXITED(st));
    EXPECT_FALSE(WIFSIGNALED(st));
    EXPECT_EQ(done.wait(), 0) << "its end is delivered";
    EXPECT_EQ(p.has_exited(), 1);
  }
  Thread::register_signal_handler(SIGCHLD, Process::handle);
}

TEST(ProcessMgrTest, TheChildHandlerIsRegisteredOnce) {
  ASSERT_EQ(Thread::register_signal_handler(SIGCHLD, not_the_reaper), 0);
  ProcessMgr mgr;
  mgr.lock();
  EXPECT_EQ(Thread::signal_handler(SIGCHLD), Process::handle);
  // Used as a marker: if the second lock() or init() registered again, Process::handle would
  // replace it.
  Thread::register_signal_handler(SIGCHLD, not_the_reaper);
  mgr.lock();
  mgr.init();
  EXPECT_EQ(Thread::signal_handler(SIGCHLD), not_the_reaper);
  Thread::register_signal_handler(SIGCHLD, Process::handle);
}

TEST(RlimitTest, UnknownResourcesAreRefused) {
  struct rlimit64 l;
  EXPECT_EQ(zq_linux_getrlimit64(RLIMIT_NOFILE, &l), 0);
  errno = 0;
  EXPECT_EQ(zq_linux_getrlimit64(999, &l), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zq_linux_setrlimit64(-1, &l), -1);
}

}  // namespace
