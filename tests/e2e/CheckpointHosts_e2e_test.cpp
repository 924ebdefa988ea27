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

class CheckpointHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, the master, the starter";
    if (!runQuiet("ip netns list")) GTEST_SKIP() << "no `ip netns` here";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    nets = std::make_unique<NetNamespaces>(4, "zqck", "10.221");
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    build = getenv("ZQ_TEST_BINARY_DIR");
    dir = cluster.dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/munge").c_str(), 0755), 0);
    for (int i : {CM, HOST_A, HOST_B}) ASSERT_NO_FATAL_FAILURE(makeHostDirs(machineDir(i)));
    user = "zqck" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(user));
    ASSERT_NO_FATAL_FAILURE(e2e::makeHome(user, dir, uid, gid, home));
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = machine\ndefault: type = user\ndefault: type = group\n"
                              "default: type = class\nNo_Class: type = class\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (int i : {CM, HOST_A, HOST_B})
        for (const char* l : {"MasterLog", "SchedLog", "StartLog", "StarterLog"})
          fprintf(stderr, "---- host %d %s (steps, checkpoints and failures):\n%s\n", i, l,
                  linesHolding(log(i, l), {"tep", "annot", "efused", "rror", "kpt", "heckpoint", "estart"}).c_str());
      fprintf(stderr, "---- status: %s\n", readFile(home + "/status").c_str());
    }
    if (HasFailure() && getenv("ZQ_TEST_KEEP")) runQuiet("cp -a " + dir + " " + getenv("ZQ_TEST_KEEP"));
    stopMasters(masters, 4);
    // The step's processes are the user's: none may outlive the test.
    if (uid > 0) killUsersProcesses();
    if (!user.empty()) userDb("userdel", user);
    nets.reset();
  }

  // Every process of the test's own user (made for this test alone), by its id.
  void killUsersProcesses() {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      struct stat st;
      if (pid > 1 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) kill(pid, SIGKILL);
    }
    closedir(d);
  }
  std::string machineDir(int i) const { return dir + "/m" + std::to_string(i); }
  std::string log(int i, const std::string& name) const { return readFile(machineDir(i) + "/log/" + name); }

  std::string configFile(int i) const { return dir + "/Zorq_config" + std::to_string(i); }
  void writeConfig(int i) {
    const std::string m = machineDir(i);
    std::string text =
        "MACHINE_LIST = " + nets->address(CM) + " " + nets->address(HOST_A) + " " + nets->address(HOST_B) +
        "\nCENTRAL_MANAGER_LIST = " + nets->address(CM) + "\nADMIN_FILE = " + admin +
        "\nZORQ_ADMIN = root\nZORQ_USERID = root\nMUNGE_SOCKET = " + cluster.mungeSocket() +
        "\nCOMM = " + m + "/comm\nSPOOL = " + m + "/spool\nEXECUTE = " + m + "/execute\nLOG = " + m +
        "/log\nMAIL_FILE = " + m + "/log/mail\nBIN = " + build + "\nMASTER = " + build +
        "/master/Zorq_master\nNEGOTIATOR = " + build + "/cm/Zorq_negotiator\nSCHEDD = " + build +
        "/schedd/Zorq_schedd\nSTARTD = " + build + "/startd/Zorq_startd\nSTARTER = " + build +
        "/starter/Zorq_starter\nCHECKPRIV_PROGRAM = " + build + "/helpers/zqcheckpriv\nMASTER_LOG = " + m +
        "/log/MasterLog\nNEGOTIATOR_LOG = " + m + "/log/NegotiatorLog\nSCHEDD_LOG = " + m +
        "/log/SchedLog\nSTARTD_LOG = " + m + "/log/StartLog\nSTARTER_LOG = " + m + "/log/StarterLog\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG D_CKPT\nSTARTD_DEBUG = D_FULLDEBUG D_CKPT\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
        "NEGOTIATOR_STREAM_PORT = 9614\nNEGOTIATOR_COLLECTOR_PORT = 9612\nSCHEDD_STREAM_PORT = 9605\n"
        "SCHEDD_STATUS_PORT = 9606\nSTARTD_STREAM_PORT = 9611\nMASTER_STREAM_PORT = 9616\n"
        "MASTER_DGRAM_PORT = 9617\nNEGOTIATOR_INTERVAL = 2\nSCHEDD_INTERVAL = 5\nPOLLING_FREQUENCY = 1\n"
        "POLLS_PER_UPDATE = 5\nKBDD_RUNS_HERE = false\nDROVANE_ENABLEMENT = true\n" +
        std::string(i == CM ? "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"
                            : "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = No_Class(1)\n");
    std::ofstream(configFile(i)) << text;
  }
  void startMaster(int i) {
    writeConfig(i);
    const std::string conf = configFile(i), master = build + "/master/Zorq_master";
    masters[i] = spawnInNamespace(nets->names[i], nets->address(i), machineDir(i) + "/out", [=] {
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(masters[i], 0);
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

  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string build, dir, admin, user, home;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t masters[4] = {-1, -1, -1, -1};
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
