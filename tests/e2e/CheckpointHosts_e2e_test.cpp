// Checkpoint and restart over hosts in network namespaces that the test makes: the central
// manager (negotiator and job queue daemon under its master) and two execute machines, each
// under its master. A checkpointable step of a test user (zqckpt-counter: a count and a 16 MiB
// buffer refreshed from it) runs on the first machine; `zqckpt` asks for a checkpoint and
// hears that it completed, and the step goes on; `zqctl flush` on that machine checkpoints it
// once more and vacates it; the negotiator starts it again on the second machine, where it
// restarts from its checkpoint: the count goes on from the value saved, the buffer matches it,
// and the files are the user's. Skipped when not root or where namespaces cannot be made.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ckpt/CkptImage.h"
#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"

namespace {

using namespace zqtest;
using namespace e2e;

enum { CM = 1, HOST_A = 2, HOST_B = 3 };

// The counter's own check of its buffer: the sum it keeps for a count.
uint64_t expectedSum(uint64_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < (16u << 20) / 8; i += 4096) sum += count * 2654435761u + i;
  return sum;
}

// One line of the counter's status file: count, buffer sum, restarted, pid.
struct Status {
  uint64_t count = 0, sum = 0;
  int restarted = -1, pid = 0;
};

class CheckpointHosts : public NamespacedHosts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpHosts(4, "zqck", "10.221")); }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "---- status: %s\n", readFile(home + "/status").c_str());
    if (HasFailure() && getenv("ZQ_TEST_KEEP")) runQuiet("cp -a " + dir + " " + getenv("ZQ_TEST_KEEP"));
    // The lines about steps, checkpoints and failures; the step's processes are the user's:
    // none may outlive the test.
    tearDownHosts({"MasterLog", "SchedLog", "StartLog", "StarterLog"},
                  {"tep", "annot", "efused", "rror", "kpt", "heckpoint", "estart"}, [this] {
                    if (uid > 0) killUsersProcesses(uid);
                  });
  }

  // Every process of the test's own user (made for this test alone), by its id.
  static void killUsersProcesses(uid_t owner) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      struct stat st;
      if (pid > 1 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == owner) kill(pid, SIGKILL);
    }
    closedir(d);
  }

  void startMaster(int i) {
    writeConfig(i, hostConfig(i) +
                       "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG D_CKPT\n"
                       "STARTD_DEBUG = D_FULLDEBUG D_CKPT\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
                       "DROVANE_ENABLEMENT = true\n" +
                       (i == CM ? "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"
                                : "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = No_Class(1)\n"));
    ASSERT_NO_FATAL_FAILURE(NamespacedHosts::startMaster(i));
  }
  // A tool on host i (as the test user when asUser), bounded in time: its exit status (-1 when
  // it had to be killed) and its output in out.
  int tool(int i, bool asUser, const std::vector<std::string>& args, std::string& out) {
    static int runs = 0;
    const std::string file = dir + "/tool." + std::to_string(++runs);
    const std::string conf = configFile(i), u = user, h = home;
    pid_t p = spawnInNamespace(nets->names[i], nets->address(i), file, [=] {
      if (chdir(h.c_str()) != 0) return 126;
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      std::vector<const char*> argv;
      if (asUser) argv = {"runuser", "-u", u.c_str(), "--"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp(argv[0], const_cast<char* const*>(argv.data()));
      return 127;
    });
    int status = 0;
    if (!within(120, [&] { return waitpid(p, &status, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      status = -1;
    }
    out = readFile(file);
    return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Status status() const {
    Status s;
    std::istringstream in(readFile(home + "/status"));
    in >> s.count >> s.sum >> s.restarted >> s.pid;
    return s;
  }
  // How often the execute-node daemon of host i started the step.
  size_t startsOn(int i, const std::string& step) const {
    return count(log(i, "StartLog"), "step " + step + " (dispatched at");
  }

};

TEST_F(CheckpointHosts, AStepCheckpointedOnOneHostRestartsFromItsCheckpointOnTheOther) {
  startMaster(CM);
  startMaster(HOST_A);
  ASSERT_TRUE(within(90, [&] {
    const std::string cm = log(CM, "NegotiatorLog");
    return cm.find("Schedd on machine " + nets->address(CM) + " is up") != std::string::npos &&
           cm.find("STARTD update for \"" + nets->address(HOST_A) + "\"") != std::string::npos;
  })) << "the negotiator did not hear the job queue daemon and the first machine";

  // The counter counts far past the test's end, one step every 20 ms; its state and status
  // files lie in the user's directory, which every host sees.
  const std::string cmd = home + "/counter.cmd";
  std::ofstream(cmd) << "# @ job_name = counter\n# @ executable = " << build
                     << "/platform/ckpt/zqckpt-counter\n# @ arguments = 100000000 " << home
                     << "/status 20\n# @ checkpoint = yes\n# @ ckpt_file = counter.ck\n# @ initialdir = " << home
                     << "\n# @ environment = ZQCKPT_DIR=" << home << "/ctl\n# @ output = counter.out\n"
                     << "# @ error = counter.err\n# @ queue\n";
  ASSERT_EQ(chown(cmd.c_str(), uid, gid), 0);
  std::string out;
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqsubmit", cmd}, out), 0) << out;
  const std::string key = "The job \"";
  const size_t at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string job = out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
  const std::string step = job + ".0";
  ASSERT_TRUE(within(90, [&] { return startsOn(HOST_A, step) == 1 && status().count >= 10; }))
      << "the counter did not run on the first machine: " << readFile(home + "/counter.err");
  const Status first = status();
  EXPECT_EQ(first.restarted, 0);

  // zqckpt waits for the checkpoint's end and reports it; the step goes on counting.
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqckpt", step}, out), 0) << out;
  EXPECT_NE(out.find("zqckpt: Checkpoint of job step " + step + " completed successfully."), std::string::npos)
      << out;
  const std::string base = home + "/counter.ck";
  zqckpt::Image image;
  std::string why;
  ASSERT_EQ(zqckpt::currentGeneration(base), 0);
  ASSERT_TRUE(zqckpt::readImage(base + ".0", image, &why)) << why;
  uint64_t saved = 0;
  for (const zqckpt::Region& r : image.regions)
    if (r.name == "count" && r.bytes.size() == sizeof saved) memcpy(&saved, r.bytes.data(), sizeof saved);
  EXPECT_GE(saved, first.count);
  const uint64_t afterZqckpt = saved;
  EXPECT_TRUE(within(30, [&] { return status().count > afterZqckpt + 10 && status().pid == first.pid; }))
      << "the step did not go on after its checkpoint";

  // The second machine comes up; a flush of the first checkpoints the step and vacates it.
  startMaster(HOST_B);
  ASSERT_TRUE(within(90, [&] {
    return log(CM, "NegotiatorLog").find("STARTD update for \"" + nets->address(HOST_B) + "\"") != std::string::npos;
  }));
  ASSERT_EQ(tool(HOST_A, false, {build + "/commands/zqctl", "flush"}, out), 0) << out;
  ASSERT_TRUE(within(120, [&] { return startsOn(HOST_B, step) + startsOn(HOST_A, step) > 1; }))
      << "the vacated step was not started again";
  EXPECT_EQ(startsOn(HOST_B, step), 1u) << "started again on the flushed machine";
  ASSERT_EQ(zqckpt::currentGeneration(base), 1) << "the flush took no new checkpoint";
  ASSERT_TRUE(zqckpt::readImage(base + ".1", image, &why)) << why;
  for (const zqckpt::Region& r : image.regions)
    if (r.name == "count" && r.bytes.size() == sizeof saved) memcpy(&saved, r.bytes.data(), sizeof saved);
  EXPECT_GT(saved, afterZqckpt);

  // The restarted counter goes on from the saved count, its buffer restored with it.
  ASSERT_TRUE(within(90, [&] { return status().restarted == 1; }))
      << "no restart from the checkpoint: " << readFile(home + "/counter.err");
  const Status restarted = status();
  EXPECT_NE(restarted.pid, first.pid);
  EXPECT_GT(restarted.count, saved);
  EXPECT_LT(restarted.count, saved + 3000) << "counted from elsewhere than the saved value";
  EXPECT_EQ(restarted.sum, expectedSum(restarted.count));
  EXPECT_TRUE(within(30, [&] { return status().count > restarted.count + 10; }));
  for (const std::string& f : {base + ".0", base + ".1"}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, uid) << f;
  }

  ASSERT_EQ(tool(CM, true, {build + "/commands/zqcancel", step}, out), 0) << out;
}

}  // namespace
