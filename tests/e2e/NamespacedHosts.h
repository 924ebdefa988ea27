#pragma once
// What the whole-cluster tests over hosts in network namespaces share: the fixture that makes
// the hosts (each host's directories, the test user and its home, the administration file, the
// keywords every host reads, its master), the lines of the hosts' logs shown when a test
// fails, and the bounded stop of the hosts' masters.
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"

namespace e2e {

// The directories of one host under m: comm (open to the starters' users), log, spool,
// execute.
inline void makeHostDirs(const std::string& m) {
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  for (const char* sub : {"/comm", "/log", "/spool", "/execute"}) ASSERT_EQ(mkdir((m + sub).c_str(), 0755), 0);
  ASSERT_EQ(chmod((m + "/comm").c_str(), 0777), 0);
  ASSERT_EQ(chmod((m + "/execute").c_str(), 0711), 0);
}

// A user of this machine for the test, made afresh (a leftover of an earlier run goes first).
inline void makeTestUser(const std::string& name) {
  zqtest::userDb("userdel", name);
  ASSERT_EQ(zqtest::userDb("useradd -M -N -s /bin/false", name), 0);
}

// The ids of user and a home directory of its own at dir/home, which the hosts' jobs share.
inline void makeHome(const std::string& user, const std::string& dir, uid_t& uid, gid_t& gid,
                     std::string& home) {
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
}

// The lines of text that hold one of words, the last 6000 characters of them.
inline std::string linesHolding(const std::string& text, const std::vector<std::string>& words) {
  std::string out, line;
  std::istringstream in(text);
  while (std::getline(in, line))
    for (const std::string& w : words)
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        break;
      }
  return out.size() > 6000 ? "..." + out.substr(out.size() - 6000) : out;
}

// The process that parent started from program (the end of its executable's path), or -1.
inline pid_t childRunning(pid_t parent, const std::string& program) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = zqtest::readFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != parent)
      continue;
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = 0;
    const std::string path(exe);
    if (path.size() >= program.size() && path.compare(path.size() - program.size(), program.size(), program) == 0) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

// In a mount namespace of the calling process's own, each pair's first directory laid over
// the second (read-only, its files in front): what this build made is found at the fixed
// system paths without anything installed there. For a host's master before it runs.
inline bool overlayOwn(const std::vector<std::pair<std::string, std::string>>& layers) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& [ours, system] : layers) {
    const std::string options = "lowerdir=" + ours + ":" + system;
    if (mount("overlay", system.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0) return false;
  }
  return true;
}

// SIGTERM to each master, which stops its daemons; one that has not ended after 90 s is a
// failure and is killed.
inline void stopMasters(pid_t* masters, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    pid_t& p = masters[i];
    if (p <= 0) continue;
    kill(p, SIGTERM);
    if (!zqtest::within(90, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
      ADD_FAILURE() << "a master did not end after SIGTERM";
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    p = -1;
  }
}

// Hosts 1..N in network namespaces of the test's own (namespace 0 routes between them), host 1
// the central manager; a test user with a home that every host's jobs share; the
// administration file. A test's SetUp calls setUpHosts and returns when it skipped.
class NamespacedHosts : public ::testing::Test {
 protected:
  // namespaces: how many, the router included; tag: the prefix of their names and of the
  // user's; net: the hosts' two first octets; classes: the administration file's stanzas
  // beyond the defaults and No_Class; users: the keys of the default user stanza.
  void setUpHosts(int namespaces, const std::string& tag, const std::string& net, const std::string& classes = "",
                  const std::string& users = "") {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, the master, the starter";
    if (!zqtest::runQuiet("ip netns list")) GTEST_SKIP() << "no `ip netns` here";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // Run by hand, a test binary finds the build above itself.
    build = zqtest::binaryDir();
    ASSERT_FALSE(build.empty()) << "the build's programs are not found: set ZQ_TEST_BINARY_DIR to the build directory";
    nets = std::make_unique<zqtest::NetNamespaces>(namespaces, tag, net);
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    hosts = namespaces - 1;
    masters.assign(namespaces, -1);
    dir = cluster.dir();
    // The starters, running as the user, reach the munged socket and the hosts' directories.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/munge").c_str(), 0755), 0);
    for (int i = 1; i <= hosts; ++i) ASSERT_NO_FATAL_FAILURE(makeHostDirs(machineDir(i)));
    user = tag + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(user));
    ASSERT_NO_FATAL_FAILURE(makeHome(user, dir, uid, gid, home));
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = machine\ndefault: type = user\n" + users +
                                  "default: type = group\ndefault: type = class\nNo_Class: type = class\n" + classes);
  }
  // When the test failed, the lines of each host's logs that hold one of words; then every
  // master stopped, afterStop run, the user removed and the namespaces deleted.
  void tearDownHosts(const std::vector<std::string>& logs, const std::vector<std::string>& words,
                     const std::function<void()>& afterStop = nullptr) {
    if (HasFailure())
      for (int i = 1; i <= hosts; ++i)
        for (const std::string& l : logs)
          fprintf(stderr, "---- host %d %s:\n%s\n", i, l.c_str(), linesHolding(log(i, l), words).c_str());
    // ZQ_TEST_KEEP names a directory to keep a failed test's hosts in (logs, spools), for a
    // look afterwards.
    if (HasFailure() && getenv("ZQ_TEST_KEEP")) zqtest::runQuiet("cp -a " + dir + " " + getenv("ZQ_TEST_KEEP"));
    stopMasters(masters.data(), masters.size());
    if (afterStop) afterStop();
    if (!user.empty()) zqtest::userDb("userdel", user);
    nets.reset();
  }

  std::string machineDir(int i) const { return dir + "/m" + std::to_string(i); }
  std::string log(int i, const std::string& name) const { return zqtest::readFile(machineDir(i) + "/log/" + name); }
  // How many times host i's negotiator holds job now: each time it took the job in, less each
  // time it dropped it for a job queue daemon it did not know to be up yet (which sends the
  // job again).
  size_t timesHeld(int i, const std::string& job) const {
    const std::string l = log(i, "NegotiatorLog");
    const size_t in = zqtest::count(l, "Job " + job + " is to be put in jobpath");
    const size_t dropped = zqtest::count(l, "Deleting cm job " + job + " because schedd is down");
    return in > dropped ? in - dropped : 0;
  }
  std::string addr(int i) const { return nets->address(i); }
  std::string configFile(int i) const { return dir + "/Zorq_config" + std::to_string(i); }

  // The keywords every host reads: the machines and the central manager (host 1), the
  // test's munged, host i's directories, history and logs, the programs of the build (the
  // starter given relative to it), the same ports on every host, short intervals. A test
  // adds the daemons that run there and its own.
  std::string hostConfig(int i, const std::string& starter = "starter/Zorq_starter") const {
    const std::string m = machineDir(i);
    std::string machines;
    for (int h = 1; h <= hosts; ++h) machines += " " + addr(h);
    return "MACHINE_LIST =" + machines + "\nCENTRAL_MANAGER_LIST = " + addr(1) + "\nADMIN_FILE = " + admin +
           "\nZORQ_ADMIN = root\nZORQ_USERID = root\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + m +
           "/comm\nSPOOL = " + m + "/spool\nEXECUTE = " + m + "/execute\nLOG = " + m + "/log\nHISTORY = " + m +
           "/spool/history\nACCT = A_ON\nMAIL_FILE = " + m + "/log/mail\nBIN = " + build + "\nMASTER = " + build +
           "/master/Zorq_master\nNEGOTIATOR = " + build + "/cm/Zorq_negotiator\nSCHEDD = " + build +
           "/schedd/Zorq_schedd\nSTARTD = " + build + "/startd/Zorq_startd\nSTARTER = " + build + "/" + starter +
           "\nCHECKPRIV_PROGRAM = " + build + "/helpers/zqcheckpriv\nMASTER_LOG = " + m +
           "/log/MasterLog\nNEGOTIATOR_LOG = " + m + "/log/NegotiatorLog\nSCHEDD_LOG = " + m +
           "/log/SchedLog\nSTARTD_LOG = " + m + "/log/StartLog\nSTARTER_LOG = " + m + "/log/StarterLog\n"
           "NEGOTIATOR_STREAM_PORT = 9614\nNEGOTIATOR_COLLECTOR_PORT = 9612\nSCHEDD_STREAM_PORT = 9605\n"
           "SCHEDD_STATUS_PORT = 9606\nSTARTD_STREAM_PORT = 9611\nMASTER_STREAM_PORT = 9616\n"
           "MASTER_DGRAM_PORT = 9617\nNEGOTIATOR_INTERVAL = 2\nSCHEDD_INTERVAL = 5\nPOLLING_FREQUENCY = 1\n"
           "POLLS_PER_UPDATE = 5\nKBDD_RUNS_HERE = false\n";
  }
  // Host i's configuration file, written; its name.
  std::string writeConfig(int i, const std::string& text) {
    return cluster.writeFile("Zorq_config" + std::to_string(i), text);
  }
  // Host i's master on its configuration file, with env added to its environment; inChild,
  // when given, runs in the master's process before it (false ends that process).
  void startMaster(int i, const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::function<bool()>& inChild = nullptr) {
    const std::string c = configFile(i), master = build + "/master/Zorq_master";
    masters[i] = zqtest::spawnInNamespace(nets->names[i], addr(i), machineDir(i) + "/out", [=] {
      if (inChild && !inChild()) return 126;
      setenv("ZORQ_CONFIG", c.c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(masters[i], 0);
  }

  zqtest::TestCluster cluster;
  std::unique_ptr<zqtest::NetNamespaces> nets;
  int hosts = 0;
  std::string build, dir, admin, user, home;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<pid_t> masters;
};

}  // namespace e2e
