// Checkpoint and restart over hosts in network namespaces that the test makes: the central
// manager (negotiator and job queue daemon under its master) and two execute machines, each
// under its master. A checkpointable step of a test user (zqckpt-counter: a count and a 16 MiB
// buffer refreshed from it) runs on the first machine; `zqckpt` asks for a checkpoint and
// hears that it completed, and the step goes on; `zqctl flush` on that machine checkpoints it
// once more and vacates it; the negotiator starts it again on the second machine, where it
// restarts from its checkpoint: the count goes on from the value saved, the buffer matches it,
// and the files are the user's. Skipped when not root or where namespaces cannot be made.
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "platform/ckpt/CkptImage.h"
#include "zqapi/store/History.h"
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

  // Host i's master, with further keywords of the test's own (inChild: as NamespacedHosts').
  void startMaster(int i, const std::string& more = "", const std::function<bool()>& inChild = nullptr) {
    writeConfig(i, hostConfig(i) +
                       "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG D_CKPT\n"
                       "STARTD_DEBUG = D_FULLDEBUG D_CKPT\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
                       "DROVANE_ENABLEMENT = true\n" +
                       (i == CM ? "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"
                                : "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = No_Class(1)\n") +
                       more);
    ASSERT_NO_FATAL_FAILURE(NamespacedHosts::startMaster(i, {}, inChild));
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
  // zqsubmit of the job command file cmd as the test user on the central manager: the job's
  // id ("" after a failure).
  std::string submit(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(tool(CM, true, {build + "/commands/zqsubmit", cmd}, out), 0) << out;
    const std::string key = "The job \"";
    const size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return "";
    return out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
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
  // The central manager and the first execute host, each under its master, heard by the
  // negotiator.
  void startCentralManagerAndFirstHost() {
    ASSERT_NO_FATAL_FAILURE(startMaster(CM));
    ASSERT_NO_FATAL_FAILURE(startMaster(HOST_A));
    ASSERT_TRUE(within(90, [&] {
      const std::string cm = log(CM, "NegotiatorLog");
      return cm.find("Schedd on machine " + nets->address(CM) + " is up") != std::string::npos &&
             cm.find("STARTD update for \"" + nets->address(HOST_A) + "\"") != std::string::npos;
    })) << "the negotiator did not hear the job queue daemon and the first machine";
  }
  // The counter's job command file as the test user's (no control directory of its own: the
  // starter gives the step one).
  std::string counterJob() {
    const std::string cmd = home + "/counter.cmd";
    std::ofstream(cmd) << "# @ job_name = counter\n# @ executable = " << build
                       << "/platform/ckpt/zqckpt-counter\n# @ arguments = 100000000 " << home
                       << "/status 20\n# @ checkpoint = yes\n# @ ckpt_file = counter.ck\n# @ initialdir = " << home
                       << "\n# @ output = counter.out\n# @ error = counter.err\n# @ queue\n";
    EXPECT_EQ(chown(cmd.c_str(), uid, gid), 0);
    return cmd;
  }
  // The count saved in the image at path (0 when there is none).
  static uint64_t savedCount(const std::string& path) {
    zqckpt::Image image;
    uint64_t saved = 0;
    if (!zqckpt::readImage(path, image)) return 0;
    for (const zqckpt::Region& r : image.regions)
      if (r.name == "count" && r.bytes.size() == sizeof saved) memcpy(&saved, r.bytes.data(), sizeof saved);
    return saved;
  }
  // What the starters of host i logged (each starter has a log of its own).
  std::string starterLogs(int i) const {
    std::string all;
    DIR* d = opendir((machineDir(i) + "/log").c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (strncmp(e->d_name, "StarterLog", 10) == 0) all += readFile(machineDir(i) + "/log/" + e->d_name);
    if (d) closedir(d);
    return all;
  }
  // The starters that host i's execute-node daemon runs (their configuration is host i's).
  std::vector<pid_t> startersOf(int i) const {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      const pid_t pid = atoi(e->d_name);
      const std::string proc = "/proc/" + std::to_string(pid);
      if (pid <= 1 || readFile(proc + "/cmdline").find(build + "/starter/Zorq_starter") != 0) continue;
      const std::string env = readFile(proc + "/environ");
      if (env.find("ZORQ_CONFIG=" + configFile(i) + std::string(1, '\0')) != std::string::npos) out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
  }

};

TEST_F(CheckpointHosts, AStepCheckpointedOnOneHostRestartsFromItsCheckpointOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(startCentralManagerAndFirstHost());

  // The counter counts far past the test's end, one step every 20 ms; its state and status
  // files lie in the user's directory, which every host sees.
  const std::string job = submit(counterJob());
  ASSERT_FALSE(job.empty());
  const std::string step = job + ".0";
  std::string out;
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

// A step's checkpoints are its own: another user's directory at the name a checkpoint once
// had under /tmp blocks nothing. Of the step's two checkpoints the job queue daemon books the
// second as the last good one; that image is damaged and the step's starter killed: the rerun
// restarts from the first checkpoint only with word of it in the job's error file, the
// starter's log and the step's messages (its history), never silently.
TEST_F(CheckpointHosts, ARestartFromAnOlderCheckpointThanTheBookedOneIsToldOf) {
  // Where the checkpoint layer's control directory once was, taken by somebody else.
  const std::string taken = "/tmp/zqckpt-" + std::to_string(uid);
  ASSERT_TRUE(mkdir(taken.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
  struct Untake {
    std::string dir;
    ~Untake() { rmdir(dir.c_str()); }
  } untake{taken};
  ASSERT_NO_FATAL_FAILURE(startCentralManagerAndFirstHost());
  const std::string job = submit(counterJob());
  ASSERT_FALSE(job.empty());
  const std::string step = job + ".0", base = home + "/counter.ck";
  ASSERT_TRUE(within(90, [&] { return startsOn(HOST_A, step) == 1 && status().count >= 10; }))
      << "the counter did not run: " << readFile(home + "/counter.err");
  std::string out;
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqckpt", step}, out), 0) << out;
  const uint64_t first = savedCount(base + ".0");
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(within(10, [&] { return status().count > first + 10; }));
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqckpt", step}, out), 0) << out;
  const uint64_t second = savedCount(base + ".1");
  ASSERT_GT(second, first);
  ASSERT_EQ(zqckpt::currentGeneration(base), 1);
  {
    // One byte of the booked image is spoilt.
    std::fstream f(base + ".1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff mid = f.tellg() / 2;
    f.seekg(mid);
    char c = 0;
    f.get(c);
    f.seekp(mid);
    f.put(static_cast<char>(c ^ 0x20));
  }
  const std::vector<pid_t> starters = startersOf(HOST_A);
  ASSERT_EQ(starters.size(), 1u);
  ASSERT_EQ(kill(starters[0], SIGKILL), 0);
  ASSERT_TRUE(within(120, [&] { return startsOn(HOST_A, step) == 2 && status().restarted == 1; }))
      << "the step was not restarted: " << readFile(home + "/counter.err");
  const Status restarted = status();
  EXPECT_GT(restarted.count, first);
  EXPECT_LT(restarted.count, second) << "restarted from the damaged image";
  const std::string note = "The last good checkpoint of job step " + step;
  EXPECT_NE(readFile(home + "/counter.err").find(note), std::string::npos) << readFile(home + "/counter.err");
  EXPECT_NE(starterLogs(HOST_A).find(note), std::string::npos);
  // The step's messages, as its history keeps them once it has ended.
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqcancel", step}, out), 0) << out;
  std::string messages;
  register_shared_records();
  EXPECT_TRUE(within(60, [&] {
    history::read_jobs((machineDir(CM) + "/spool/history").c_str(), [&](Job* j) {
      UiLink<Step>* l = nullptr;
      for (Step* st = j->getFirstJobStep(l); st; st = j->getNextJobStep(l))
        if (step == st->id().data()) messages = st->getMessages().data() ? st->getMessages().data() : "";
      j->rel_ref(nullptr);
      return 0;
    });
    return !messages.empty();
  }));
  EXPECT_NE(messages.find(note), std::string::npos) << messages;
}

// A parallel step of two machines under our checkpoint product, over four execute hosts. Its
// master task, started behind the launcher line that zq_vesk-execute hands the starter, has a
// worker started on each of its machines under the product's server; all three count in their
// state directories. zqckpt checkpoints the step (the master runs zq_vesk-checkpoint) and it
// goes on. With the pair's other machine drained, a flush of the master's machine checkpoints
// it again (the starter runs the helper), which is killed with SIGKILL half-way: "ckpt_current" still names
// the first checkpoint, the step is vacated and restarts on the other pair through
// zq_vesk-restart and zq_vesk-restarter, every task counting on from the first checkpoint's
// value on its new machine.
class ProductCheckpointHosts : public CheckpointHosts {
 protected:
  enum { A1 = 2, A2 = 3, B1 = 4, B2 = 5 };
  void SetUp() override {
    // Every execute host's adapter is on the product's network, which every host reaches
    // (the hosts' own links are each a network of their own): a step restarted elsewhere
    // keeps its network and its addresses.
    std::string stanzas;
    for (int i = A1; i <= B2; ++i) {
      const std::string host = net + "." + std::to_string(i) + ".2", a = product + "." + std::to_string(i);
      stanzas += host + ": type = machine\n\tadapter_stanzas = eth" + std::to_string(i) + "\neth" + std::to_string(i) +
                 ": type = adapter\n\tadapter_name = eth0\n\tnetwork_type = ethernet\n\tinterface_address = " + a +
                 "\n\tinterface_name = " + a + "\n\tinterface_netmask = 255.255.255.0\n";
    }
    ASSERT_NO_FATAL_FAILURE(setUpHosts(6, "zqpk", net, stanzas));
    if (IsSkipped()) return;
    ASSERT_TRUE(nets->addSharedNetwork(product)) << "the product's network cannot be made";
    // The hosts find this build's product at its fixed paths (the library, its per-node
    // server, its interface program), nothing installed there.
    const std::string vesk = build + "/platform/vesk";
    for (const char* sub : {"/lib64", "/lib64/vesk", "/libexec", "/opt", "/opt/velkorzq", "/opt/velkorzq/Zorq",
                            "/opt/velkorzq/Zorq/full", "/opt/velkorzq/Zorq/full/bin"})
      ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    ASSERT_EQ(symlink((vesk + "/libvesk.so").c_str(), (dir + "/lib64/libvesk.so").c_str()), 0);
    for (const char* p : {"vesk-run", "vesk-ckpt"})
      ASSERT_EQ(symlink((vesk + "/vesk/" + p).c_str(), (dir + "/lib64/vesk/" + p).c_str()), 0);
    ASSERT_EQ(symlink((vesk + "/zq_yorl-halt").c_str(), (dir + "/opt/velkorzq/Zorq/full/bin/zq_yorl-halt").c_str()), 0);
    ASSERT_EQ(symlink((vesk + "/vesk-ifcfg").c_str(), (dir + "/libexec/vesk-ifcfg").c_str()), 0);
    // The address server of the product's network, on the central manager's loopback, where
    // its job queue daemon asks it.
    const std::string said = dir + "/vipserver.out";
    runInNamespace(nets->names[CM], addr(CM), "", dir,
                   {build + "/platform/vipserver/zq_vipserver", "-p", "0", "-a", product + ".100", "-c", "40", "-m",
                    "255.255.255.0"},
                   said, 0, &vipserver);
    ASSERT_TRUE(within(30, [&] { return readFile(said).find("listening on ") != std::string::npos; })) << readFile(said);
    vipPort = atoi(readFile(said).substr(readFile(said).find("listening on ") + 13).c_str());
    ASSERT_GT(vipPort, 0);
    // The starter finds the product's helpers beside its own program.
    bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink((build + "/starter/Zorq_starter").c_str(), (bin + "/Zorq_starter").c_str()), 0);
    for (const char* p : {"checkpoint", "execute", "restart", "restarter"})
      ASSERT_EQ(symlink((build + "/helpers/zq_vesk-" + std::string(p)).c_str(),
                        (bin + "/zq_vesk-" + p).c_str()), 0);
    ASSERT_EQ(symlink((build + "/starter/zq_vesk-halt").c_str(), (bin + "/zq_vesk-halt").c_str()), 0);
    for (const char* sub : {"/ck", "/exe"}) {
      ASSERT_EQ(mkdir((home + sub).c_str(), 0755), 0);
      ASSERT_EQ(chown((home + sub).c_str(), uid, gid), 0);
    }
  }
  void TearDown() override {
    if (HasFailure())
      for (const char* f : {"pk.out", "pk.err", "st.master"}) fprintf(stderr, "---- %s:\n%s\n", f, readFile(home + "/" + f).c_str());
    CheckpointHosts::TearDown();
    if (vipserver > 0) {
      kill(vipserver, SIGTERM);
      if (!within(10, [&] { return waitpid(vipserver, nullptr, WNOHANG) == vipserver; })) {
        kill(vipserver, SIGKILL);
        waitpid(vipserver, nullptr, 0);
      }
    }
    // The product's run directory of the test's user.
    if (uid > 0) runQuiet("rm -rf /tmp/vesk-" + std::to_string(uid));
  }
  void start(int i) {
    const std::string ours = dir;
    ASSERT_NO_FATAL_FAILURE(startMaster(i,
                                        "STARTER = " + bin + "/Zorq_starter\nMASTER_DEBUG = D_CKPT\n"
                                        "DROVANE_VIPSERVER_PORT = " + std::to_string(vipPort) +
                                            "\nDROVANE_VIPSERVER_HOSTS = " + product + ".0:127.0.0.1\n",
                                        [ours] {
                                          return overlayOwn({{ours + "/lib64", "/usr/lib64"},
                                                             {ours + "/libexec", "/usr/libexec"},
                                                             {ours + "/opt", "/opt"}});
                                        }));
  }
  bool heard(int i) {
    return log(CM, "NegotiatorLog").find("STARTD update for \"" + addr(i) + "\"") != std::string::npos;
  }
  // A task's status line: its count, 1 when it was restored from a checkpoint, its place.
  struct Line {
    long count = -1;
    int restored = -1;
    std::string node;
  };
  Line line(const std::string& label) const {
    Line l;
    std::istringstream in(readFile(home + "/st." + label));
    in >> l.count >> l.restored >> l.node;
    return l;
  }
  // The count each task saved in checkpoint directory ck, by its label (its last argument).
  std::map<std::string, long> saved(const std::string& ck) const {
    std::map<std::string, long> out;
    DIR* d = opendir(ck.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      const std::string sub = ck + "/" + e->d_name;
      std::istringstream argv(readFile(sub + "/argv"));
      std::string word, last;
      while (argv >> word) last = word;
      const std::string count = readFile(sub + "/state/count");
      if (!last.empty() && !count.empty()) out[last.find('/') == std::string::npos ? last : "master"] = atol(count.c_str());
    }
    closedir(d);
    return out;
  }
  // The product's checkpoint helper of the test's user (not the product's watcher, its
  // child), 0 when none runs.
  pid_t checkpointHelper() const {
    std::map<pid_t, pid_t> parents;  // of every process that runs the helper's program
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      const pid_t pid = atoi(e->d_name);
      struct stat st;
      const std::string proc = "/proc/" + std::to_string(pid);
      if (pid > 1 && stat(proc.c_str(), &st) == 0 && st.st_uid == uid &&
          readFile(proc + "/cmdline").find("zq_vesk-checkpoint") == 0) {
        const std::string stat = readFile(proc + "/stat");
        const size_t close = stat.rfind(')');
        int ppid = 0;
        if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
        parents[pid] = ppid;
      }
    }
    if (d) closedir(d);
    for (const auto& [pid, ppid] : parents)
      if (!parents.count(ppid)) return pid;
    return 0;
  }
  static std::string linkOf(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

  const std::string net = "10.223", product = "10.224.0";
  std::string bin;
  pid_t vipserver = -1;
  int vipPort = 0;
};

TEST_F(ProductCheckpointHosts, AParallelStepIsCheckpointedAndRestartsOnOtherMachinesFromItsLastCompleteCheckpoint) {
  for (int i : {int(CM), int(A1), int(A2)}) start(i);
  ASSERT_TRUE(within(90, [&] { return heard(A1) && heard(A2); })) << "the negotiator did not hear the first pair";

  // Each task counts one step every 20 ms in its state directory (which the product saves),
  // and tells its count, whether it was restored and where it runs.
  const std::string worker = home + "/worker.sh";
  std::ofstream(worker) << "#!/bin/sh\ns=\"$VESK_STATE_DIR\"; n=0; r=0\n[ -f \"$s/count\" ] && n=$(cat \"$s/count\") && r=1\n"
                           "while :; do\n  n=$((n+1))\n  echo $n > \"$s/c.new\" && mv \"$s/c.new\" \"$s/count\"\n"
                           "  echo \"$n $r $VESK_NODE\" > " << home << "/st.$1.new && mv " << home << "/st.$1.new " << home
                        << "/st.$1\n  sleep 0.02\ndone\n";
  ASSERT_EQ(chmod(worker.c_str(), 0755), 0);
  // The master task has a worker started on every machine of the step, once (not again when
  // it is restored), then counts itself.
  const std::string taskmgr = build + "/tests/e2e/zq_test_taskmgr";
  const std::string cmd = home + "/pk.cmd";
  std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = pk\n# @ job_type = parallel\n# @ node = 2\n# @ class = No_Class\n"
                     << "# @ checkpoint = yes\n# @ drovane_job = yes\n# @ ckpt_dir = " << home << "/ck\n"
                     << "# @ ckpt_execute_dir = " << home << "/exe\n# @ initialdir = " << home
                     << "\n# @ output = pk.out\n# @ error = pk.err\n# @ environment = ZORQ_CONFIG=" << configFile(CM)
                     << ";VESK_CKPT_HOLD=" << home << "/hold\n# @ queue\n"
                     << "if [ ! -f \"$VESK_STATE_DIR/spawned\" ]; then\n  for h in $(cat \"$ZORQ_HOSTFILE\"); do\n    "
                     << taskmgr << " $h -1 \"$VESK_INSERT " << worker << " $h\" > " << home << "/mgr.$h 2>&1 &\n  done\n"
                     << "  touch \"$VESK_STATE_DIR/spawned\"\nfi\nexec " << worker << " master\n";
  ASSERT_EQ(chown(cmd.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(cmd.c_str(), 0755), 0);
  const std::string job = submit(cmd);
  ASSERT_FALSE(job.empty());
  const std::string step = job + ".0";
  std::string out;
  const std::string number = job.substr(job.rfind('.') + 1);

  // Three tasks under the product: the master on one machine of the pair, a worker on each.
  const std::vector<std::string> labels{"master", addr(A1), addr(A2)};
  auto allCount = [&](int restored, long atLeast) {
    for (const std::string& l : labels)
      if (line(l).count < atLeast || line(l).restored != restored) return false;
    return true;
  };
  ASSERT_TRUE(within(120, [&] { return allCount(0, 10); })) << "the tasks did not all run: " << readFile(home + "/mgr." + addr(A1));
  for (int i : {A1, A2}) EXPECT_EQ(line(addr(i)).node, addr(i)) << "a worker runs elsewhere than its machine";
  ASSERT_TRUE(line("master").node == addr(A1) || line("master").node == addr(A2)) << line("master").node;
  const int masterHost = line("master").node == addr(A1) ? A1 : A2, otherHost = masterHost == A1 ? A2 : A1;
  // Each runs under the product's server, behind the line zq_vesk-execute printed.
  size_t records = 0;
  if (DIR* d = opendir(("/tmp/vesk-" + std::to_string(uid) + "/" + number).c_str())) {
    while (struct dirent* e = readdir(d)) records += strncmp(e->d_name, "task.", 5) == 0 ? 1 : 0;
    closedir(d);
  }
  EXPECT_EQ(records, 3u) << "the product's job " << number << " does not hold the three tasks";

  // zqckpt: the master's helper takes the first complete checkpoint; the tasks go on.
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqckpt", step}, out), 0) << out;
  EXPECT_NE(out.find("Checkpoint of job step " + step + " completed successfully."), std::string::npos) << out;
  EXPECT_NE(log(masterHost, "MasterLog").find("CKPT: zq_vesk-checkpoint exits with rc=0"), std::string::npos)
      << "the master did not run the product's helper";
  const std::string ck = home + "/ck";
  const std::string first = linkOf(ck + "/ckpt_current");
  ASSERT_TRUE(first == "ckpt_0" || first == "ckpt_1") << first;
  ASSERT_EQ(access((ck + "/" + first + "/vesk.manifest").c_str(), F_OK), 0);
  const std::map<std::string, long> kept = saved(ck + "/" + first);
  ASSERT_EQ(kept.size(), 3u);
  for (const std::string& l : labels) ASSERT_TRUE(kept.count(l)) << l;
  // They count well past it: a restart from the first checkpoint starts far below where a
  // later one would.
  EXPECT_TRUE(within(60, [&] {
    for (const std::string& l : labels)
      if (line(l).count < kept.at(l) + 100) return false;
    return true;
  })) << "the tasks did not go on after their checkpoint";

  // The first pair takes nothing new; the other pair comes up.
  ASSERT_EQ(tool(otherHost, false, {build + "/commands/zqctl", "drain", "startd"}, out), 0) << out;
  for (int i : {int(B1), int(B2)}) start(i);
  ASSERT_TRUE(within(90, [&] { return heard(B1) && heard(B2); })) << "the negotiator did not hear the other pair";

  // The flush's checkpoint is held with the tasks' state saved and no manifest written, and
  // its helper is killed there.
  std::ofstream(home + "/hold") << "";
  const std::string second = first == "ckpt_0" ? "ckpt_1" : "ckpt_0";
  std::map<std::string, long> before;
  for (const std::string& l : labels) before[l] = line(l).count;
  ASSERT_EQ(tool(masterHost, false, {build + "/commands/zqctl", "flush"}, out), 0) << out;
  pid_t helper = 0;
  ASSERT_TRUE(within(60, [&] {
    helper = checkpointHelper();
    return helper > 0 && saved(ck + "/" + second).size() == 3;
  })) << "the flush's checkpoint did not reach its hold";
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  unlink((home + "/hold").c_str());
  EXPECT_EQ(linkOf(ck + "/ckpt_current"), first) << "the link left the last complete checkpoint";
  EXPECT_NE(access((ck + "/" + second + "/vesk.manifest").c_str(), F_OK), 0) << "a half-made checkpoint is complete";

  // Vacated, the step restarts on the other pair from the first checkpoint: each task counts
  // on from the value saved there, not from the half-made one, on a machine of the new pair.
  ASSERT_TRUE(within(180, [&] { return allCount(1, 1); }))
      << "the step was not restored: " << readFile(home + "/pk.out") << readFile(home + "/pk.err");
  EXPECT_EQ(startsOn(B1, step), 1u);
  EXPECT_EQ(startsOn(B2, step), 1u);
  EXPECT_EQ(linkOf(ck + "/ckpt_current"), first);
  const std::set<std::string> others{addr(B1), addr(B2)};
  std::set<std::string> places;
  std::map<std::string, long> restoredAt;
  for (const std::string& l : labels) {
    const Line now = line(l);
    restoredAt[l] = now.count;
    EXPECT_GT(now.count, kept.at(l)) << l;
    EXPECT_LT(now.count, before[l]) << l << " counted on from the half-made checkpoint";
    EXPECT_TRUE(others.count(now.node)) << l << " runs on " << now.node;
    places.insert(now.node);
  }
  EXPECT_EQ(places, others) << "the restored workers do not run one on each machine of the new pair";
  EXPECT_TRUE(within(30, [&] {
    for (const std::string& l : labels)
      if (line(l).count < restoredAt[l] + 20) return false;
    return true;
  })) << "the restored tasks do not go on";

  ASSERT_EQ(tool(CM, true, {build + "/commands/zqcancel", step}, out), 0) << out;
}

// A serial checkpointable step under the product runs under the product's session: `zqckpt`
// has the master checkpoint it (zq_vesk-checkpoint) and it goes on; a flush of its machine has
// the starter checkpoint it with the session's checkpoint program and vacates it; it restarts
// on another machine through the session's restore from that last checkpoint, counting on from
// the value saved there.
TEST_F(ProductCheckpointHosts, ASerialStepRunsUnderTheProductsSessionAndRestartsElsewhereFromItsLastCheckpoint) {
  for (int i : {int(CM), int(A1)}) start(i);
  ASSERT_TRUE(within(90, [&] { return heard(A1); })) << "the negotiator did not hear the first machine";
  const std::string cmd = home + "/ps.cmd", ck = home + "/cks";
  std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = ps\n# @ class = No_Class\n# @ checkpoint = yes\n# @ drovane_job = yes\n"
                     << "# @ ckpt_dir = " << ck << "\n# @ ckpt_execute_dir = " << home << "/exe\n# @ initialdir = " << home
                     << "\n# @ output = ps.out\n# @ error = ps.err\n# @ environment = ZORQ_CONFIG=" << configFile(CM)
                     << "\n# @ queue\n"
                     << "s=\"$VESK_STATE_DIR\"; n=0; r=0\n[ -f \"$s/count\" ] && n=$(cat \"$s/count\") && r=1\n"
                     << "while :; do\n  n=$((n+1))\n  echo $n > \"$s/c.new\" && mv \"$s/c.new\" \"$s/count\"\n"
                     << "  echo \"$n $r $(hostname)\" > " << home << "/st.serial.new && mv " << home << "/st.serial.new "
                     << home << "/st.serial\n  sleep 0.02\ndone\n";
  ASSERT_EQ(chown(cmd.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(cmd.c_str(), 0755), 0);
  const std::string job = submit(cmd);
  ASSERT_FALSE(job.empty());
  const std::string step = job + ".0";
  std::string out;
  ASSERT_TRUE(within(120, [&] { return line("serial").count >= 10; }))
      << "the step did not run: " << readFile(home + "/ps.err");
  EXPECT_EQ(line("serial").restored, 0);
  EXPECT_EQ(line("serial").node, addr(A1));

  // zqckpt: the master's helper checkpoints it; it goes on.
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqckpt", step}, out), 0) << out;
  EXPECT_NE(out.find("Checkpoint of job step " + step + " completed successfully."), std::string::npos) << out;
  const std::string first = linkOf(ck + "/ckpt_current");
  ASSERT_TRUE(first == "ckpt_0" || first == "ckpt_1") << first;
  const long kept = saved(ck + "/" + first)["master"];
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(within(60, [&] { return line("serial").count > kept + 100; })) << "the step did not go on";

  // Its machine takes nothing new, another comes up; a flush checkpoints it with the session's
  // program and vacates it.
  ASSERT_EQ(tool(A1, false, {build + "/commands/zqctl", "drain", "startd"}, out), 0) << out;
  start(B1);
  ASSERT_TRUE(within(90, [&] { return heard(B1); })) << "the negotiator did not hear the other machine";
  ASSERT_EQ(tool(A1, false, {build + "/commands/zqctl", "flush"}, out), 0) << out;
  const std::string second = first == "ckpt_0" ? "ckpt_1" : "ckpt_0";
  ASSERT_TRUE(within(60, [&] { return linkOf(ck + "/ckpt_current") == second; }))
      << "the flush's checkpoint did not become the current one";
  // The session's checkpoint program took it, not the master's helper (which took the first).
  const std::string masterLog = log(A1, "MasterLog");
  const std::string helperEnd = "CKPT: zq_vesk-checkpoint exits with rc=0";
  EXPECT_NE(masterLog.find(helperEnd), std::string::npos) << "the master did not take the first checkpoint";
  EXPECT_EQ(masterLog.find(helperEnd, masterLog.find(helperEnd) + 1), std::string::npos);
  EXPECT_EQ(access((ck + "/" + second + "/vesk.manifest").c_str(), F_OK), 0);
  const long flushed = saved(ck + "/" + second)["master"];
  ASSERT_GT(flushed, kept + 100);

  // Restored on the other machine from the flush's checkpoint.
  ASSERT_TRUE(within(180, [&] { return line("serial").restored == 1; }))
      << "the step was not restored: " << readFile(home + "/ps.err");
  const Line now = line("serial");
  EXPECT_EQ(now.node, addr(B1));
  EXPECT_GT(now.count, flushed) << "the count did not go on from the flush's checkpoint";
  EXPECT_TRUE(within(30, [&] { return line("serial").count > now.count + 20; })) << "the restored step does not go on";
  ASSERT_EQ(tool(CM, true, {build + "/commands/zqcancel", step}, out), 0) << out;
}

}  // namespace
