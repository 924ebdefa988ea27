// Our checkpoint layer through its programs: a counting program is checkpointed by
// zqckptstarter into alternating generations, goes on or ends, and is restarted from its
// image through restart and restart_wait with its count and buffer as saved. Everything of a
// user runs as "nobody".
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ckpt/CkptImage.h"
#include "platform/ckpt/crcalls.h"
#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"

namespace {

constexpr uid_t kNobody = 65534;

struct Header {
  int32_t rc = -99, primary = -99, secondary1 = -99, secondary2 = -99;
  std::string text;
};

Header headerOf(const std::string& out) {
  Header h;
  if (out.size() >= 16) {
    memcpy(&h.rc, out.data(), 4);
    memcpy(&h.primary, out.data() + 4, 4);
    memcpy(&h.secondary1, out.data() + 8, 4);
    memcpy(&h.secondary2, out.data() + 12, 4);
    h.text = out.substr(16);
  }
  return h;
}

struct CounterState {
  uint64_t count = 0, sum = 0;
  int restarted = -1, pid = 0;
};

class CkptLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    chmod(dir.path().c_str(), 0755);
    ctl = dir / "ctl";
    ASSERT_EQ(mkdir(ctl.c_str(), 0700), 0);
    ASSERT_EQ(chown(ctl.c_str(), kNobody, kNobody), 0);
    work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(chown(work.c_str(), kNobody, kNobody), 0);
    base = work + "/ckpt";
  }
  void TearDown() override {
    for (pid_t p : started) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  // Forks a child that becomes nobody with ZQCKPT_DIR set and runs fn.
  template <class Fn>
  pid_t asNobody(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(98);
      setenv("ZQCKPT_DIR", ctl.c_str(), 1);
      fn();
      _exit(97);
    }
    started.push_back(pid);
    return pid;
  }
  pid_t startCounter(uint64_t limit, int step_ms = 5) {
    const std::string prog = zqtest::builtProgram("platform/ckpt/zqckpt-counter");
    const std::string status = work + "/status", l = std::to_string(limit), s = std::to_string(step_ms);
    pid_t pid = asNobody([&] {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      execl(prog.c_str(), prog.c_str(), l.c_str(), status.c_str(), s.c_str(), nullptr);
    });
    // Up once it has counted and so named its regions.
    EXPECT_TRUE(zqtest::within(20, [&] { return state().count > 0; }));
    return pid;
  }
  CounterState state() {
    CounterState s;
    std::istringstream in(zqtest::readFile(work + "/status"));
    in >> s.count >> s.sum >> s.restarted >> s.pid;
    return s;
  }
  zqtest::RunResult ckpt(const std::string& newFile, const std::string& oldFile, const std::string& flag,
                         pid_t crid, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"-u", "nobody", "--", zqtest::builtProgram("starter/zqckptstarter"),
                                 newFile, base + ".err", oldFile, flag, std::to_string(crid)};
    std::vector<std::string> e = env;
    e.push_back("ZQCKPT_DIR=" + ctl);
    return zqtest::runProgram("/usr/sbin/runuser", all, e, "", 30);
  }
  int exitOf(pid_t pid, int seconds = 20) {
    int ws = -1;
    bool done = zqtest::within(seconds, [&] { return waitpid(pid, &ws, WNOHANG) == pid; });
    if (!done) return -1;
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  // The checkpoint's starter sent its request and waits for the answer.
  bool waitingForAnswer(pid_t starter) {
    return zqtest::within(10, [&] {
      return zqtest::readFile("/proc/" + std::to_string(starter) + "/wchan").find("poll") !=
             std::string::npos;
    });
  }
  uint64_t savedCount(const std::string& file) {
    zqckpt::Image image;
    if (!zqckpt::readImage(file, image)) return 0;
    for (const auto& r : image.regions)
      if (r.name == "count" && r.bytes.size() == 8) {
        uint64_t c;
        memcpy(&c, r.bytes.data(), 8);
        return c;
      }
    return 0;
  }

  zqtest::TempDir dir;
  std::string ctl, work, base;
  std::vector<pid_t> started;
};

}  // namespace

// Generations alternate as the starter names them; the process goes on after each; a
// checkpoint into the newest whole image is refused and leaves it as it was.
TEST_F(CkptLayerTest, CheckpointsAlternateAndNeverOverwriteTheLastGood) {
  pid_t pid = startCounter(1000000);
  EXPECT_EQ(getCkptFileTag(base.c_str()), -1);
  struct Case {
    const char* newGen;
    const char* oldGen;
    int rc, primary, tag;
  };
  const Case cases[] = {
      {".0", ".1", 0, 0, 0},
      {".1", ".0", 0, 0, 1},
      {".1", ".0", -1, 5, 1},  // .1 is the last good one
      {".0", ".1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string before = zqtest::readFile(base + c.newGen);
    zqtest::RunResult r = ckpt(base + c.newGen, base + c.oldGen, "continue", pid);
    ASSERT_EQ(r.status, 0) << r.err;
    Header h = headerOf(r.out);
    EXPECT_EQ(h.rc, c.rc) << c.newGen << " " << h.text;
    EXPECT_EQ(h.primary, c.primary) << h.text;
    if (c.rc == 0) {
      EXPECT_EQ(h.text, "checkpoint written to " + base + c.newGen);
      EXPECT_GT(savedCount(base + c.newGen), 0u);
      EXPECT_EQ(access((base + ".err").c_str(), F_OK), -1);
      struct stat st;
      ASSERT_EQ(stat((base + c.newGen).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
    } else {
      EXPECT_EQ(zqtest::readFile(base + c.newGen), before);
      EXPECT_NE(zqtest::readFile(base + ".err").find("last good"), std::string::npos);
    }
    EXPECT_EQ(getCkptFileTag(base.c_str()), c.tag);
    EXPECT_EQ(access(zqckpt::partOf(base + c.newGen).c_str(), F_OK), -1);
  }
  const uint64_t at = state().count;
  EXPECT_TRUE(zqtest::within(10, [&] { return state().count > at; })) << "the process stopped";
}

// What cannot be checkpointed: bad arguments, root, a process that names no state, one
// that never reaches a safe point (interrupted), a starter killed half-way. None of them
// changes the current generation.
TEST_F(CkptLayerTest, FailedCheckpointsLeaveTheCurrentGeneration) {
  pid_t pid = startCounter(1000000);
  ASSERT_EQ(headerOf(ckpt(base + ".0", base + ".1", "continue", pid).out).rc, 0);
  const std::string good = zqtest::readFile(base + ".0");

  zqtest::RunResult few = zqtest::runProgram("/usr/sbin/runuser",
      {"-u", "nobody", "--", zqtest::builtProgram("starter/zqckptstarter"), "a", "b"});
  EXPECT_EQ(few.status, 2);
  zqtest::RunResult root = zqtest::runProgram(zqtest::builtProgram("starter/zqckptstarter"),
                                              {base + ".1", base + ".err", base + ".0", "continue", "1"});
  EXPECT_EQ(root.status, 3);
  EXPECT_EQ(root.out, "");

  Header bad = headerOf(ckpt(base + ".1", base + ".0", "sideways", pid).out);
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.primary, 1);

  pid_t sleeper = asNobody([] { execl("/bin/sleep", "sleep", "60", nullptr); });
  Header none = headerOf(ckpt(base + ".1", base + ".0", "continue", sleeper).out);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.primary, 2);
  EXPECT_NE(zqtest::readFile(base + ".err").find("takes no checkpoints"), std::string::npos);

  // A process that names its state but sits between safe points: the soft limit's SIGINT
  // interrupts the wait.
  kill(pid, SIGSTOP);
  pid_t runner = asNobody([&] {
    const std::string p = zqtest::builtProgram("starter/zqckptstarter"), crid = std::to_string(pid);
    int out = open((work + "/int.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    execl(p.c_str(), p.c_str(), (base + ".1").c_str(), (base + ".err").c_str(), (base + ".0").c_str(),
          "continue", crid.c_str(), nullptr);
  });
  ASSERT_TRUE(waitingForAnswer(runner));
  kill(runner, SIGINT);
  EXPECT_EQ(exitOf(runner), 0);
  Header interrupted = headerOf(zqtest::readFile(work + "/int.out"));
  EXPECT_EQ(interrupted.rc, -1);
  EXPECT_EQ(interrupted.primary, 4);

  // Killed half-way: the process writes its part at the next safe point, the starter is gone
  // before the commit.
  pid_t killed = asNobody([&] {
    const std::string p = zqtest::builtProgram("starter/zqckptstarter"), crid = std::to_string(pid);
    execl(p.c_str(), p.c_str(), (base + ".1").c_str(), (base + ".err").c_str(), (base + ".0").c_str(),
          "continue", crid.c_str(), nullptr);
  });
  ASSERT_TRUE(waitingForAnswer(killed));
  kill(killed, SIGKILL);
  exitOf(killed);
  kill(pid, SIGCONT);
  const uint64_t at = state().count;
  EXPECT_TRUE(zqtest::within(10, [&] { return state().count > at + 2; })) << "the process stopped";
  EXPECT_EQ(access((base + ".1").c_str(), F_OK), -1);
  EXPECT_EQ(zqtest::readFile(base + ".0"), good);
  EXPECT_EQ(getCkptFileTag(base.c_str()), 0);
}

// A "terminate" checkpoint ends the process once its image is committed; a restart into a
// new group head runs the program again from the image: the count goes on from the value
// saved, the buffer matches it, and the restart data's variables are in its environment as
// values.
TEST_F(CkptLayerTest, ATerminatedProcessRestartsFromItsImage) {
  pid_t pid = startCounter(400);
  Header h = headerOf(ckpt(base + ".0", base + ".1", "terminate", pid).out);
  ASSERT_EQ(h.rc, 0) << h.text;
  EXPECT_EQ(exitOf(pid), 0);
  // It ended at its checkpoint, not at the end of its count.
  EXPECT_LT(state().count, 400u);
  const uint64_t saved = savedCount(base + ".0");
  ASSERT_GT(saved, 0u);
  ASSERT_LT(saved, 400u);

  const std::string data = "ZORQENVC 0002 ZQ_FIRST=a b;$(touch " + work + "/ran)\n1BAD=x\nZQ_MORE=2\n";
  const std::string file = base + ".0", err = base + ".err";
  // The group head waits for its order, as the master task's child does.
  pid_t head = asNobody([] {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    restart_wait(0, 0, 0);
    _exit(251);
  });
  ASSERT_EQ(getcrid(head), head);
  pid_t orderer = asNobody([&] {
    _exit(restart(file.c_str(), getcrid(head), 0xe41, data.c_str(), static_cast<int>(data.size() + 1),
                  err.c_str()) == 0 ? 0 : 1);
  });
  EXPECT_EQ(exitOf(orderer), 0);
  ASSERT_TRUE(zqtest::within(20, [&] { return state().restarted == 1; }));
  std::string environ = zqtest::readFile("/proc/" + std::to_string(head) + "/environ");
  EXPECT_NE(environ.find(std::string("ZQ_FIRST=a b;$(touch ") + work + "/ran)\0", 0), std::string::npos);
  EXPECT_EQ(environ.find("ZQ_MORE="), std::string::npos);  // only the two lines counted
  EXPECT_EQ(environ.find("1BAD="), std::string::npos);
  EXPECT_EQ(exitOf(head, 30), 0);  // its buffer matched its count at the end
  CounterState s = state();
  EXPECT_EQ(s.count, 400u);
  EXPECT_EQ(s.pid, head);
  EXPECT_EQ(access((work + "/ran").c_str(), F_OK), -1);
}

// A restart of what is no image is refused with the reason in the error file; the group
// head is not taken over.
TEST_F(CkptLayerTest, ARestartOfADamagedImageIsRefused) {
  pid_t pid = startCounter(1000000);
  ASSERT_EQ(headerOf(ckpt(base + ".0", base + ".1", "continue", pid).out).rc, 0);
  std::string bytes = zqtest::readFile(base + ".0");
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(base + ".1") << bytes;
  chown((base + ".1").c_str(), kNobody, kNobody);
  const std::string err = base + ".err", file = base + ".1";
  EXPECT_EQ(getCkptFileTag(base.c_str()), 0);
  pid_t orderer = asNobody([&] { _exit(restart(file.c_str(), 4242, 0xe41, "", 1, err.c_str()) == 0 ? 0 : 1); });
  EXPECT_EQ(exitOf(orderer), 1);
  EXPECT_NE(zqtest::readFile(err).find("incomplete or damaged"), std::string::npos);
  EXPECT_EQ(access((ctl + "/4242.restart").c_str(), F_OK), -1);
}
