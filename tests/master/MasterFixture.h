#pragma once
// The master program in a temporary cluster on loopback with a private munged: its
// configuration (every daemon kind runs the stand-in program unless a test names another),
// its start, its log and mail, and the processes it started, which never outlive the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "zqapi/util/HostName.h"

namespace zqtest {

using Args = std::vector<std::string>;

inline Args cmdlineNow(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  Args out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The vector of a daemon once its program runs (between the fork and the exec the child
// still shows the master's).
inline Args cmdline(pid_t pid) {
  Args out;
  within(10, [&] {
    out = cmdlineNow(pid);
    return !out.empty() && out[0].rfind("Zorq_master", 0) != 0;
  });
  return out;
}

inline bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A listener on a loopback port, held for the test.
struct BusyPort {
  explicit BusyPort(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  }
  ~BusyPort() { close(fd); }
  int fd = -1;
  bool ok = false;
};

class MasterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    // The master requires a communication directory open to all users.
    ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
    const char* bin = getenv("ZQ_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    build = bin;
    dir = cluster.dir();
    standin = build + "/tests/master/zq_daemon_standin";
    ASSERT_EQ(access(standin.c_str(), X_OK), 0);
    setenv("ZQ_STANDIN_DIR", dir.c_str(), 1);
    ASSERT_EQ(mkdir((dir + "/spool").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/core").c_str(), 0755), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\ndefault: type = class\n"
                              "batch: type = class\n");
    for (int* p : {&negotiatorPort, &collectorPort, &scheddPort, &statusPort, &startdPort,
                   &masterPort, &masterDgramPort})
      ASSERT_GT(*p = freePort(), 0);
    mailFile = dir + "/mail";
    masterLog = dir + "/MasterLog";
  }

  void TearDown() override {
    if (HasFailure()) {
      for (int i = 1; i <= runs; ++i)
        fprintf(stderr, "master output %d:\n%s", i,
                readFile(dir + "/master" + std::to_string(i) + ".out").c_str());
      fprintf(stderr, "master log:\n%s", readFile(masterLog).c_str());
      fprintf(stderr, "mail:\n%s", readFile(mailFile).c_str());
      if (system(("ls -la " + dir + "; cat " + dir + "/*.events").c_str()) != 0) {
      }
      for (const char* l : {"/SchedLog", "/NegotiatorLog"})
        fprintf(stderr, "%s:\n%s", l, readFile(dir + l).c_str());
    }
    if (master && master->running()) {
      master->signal(SIGTERM);
      if (master->waitExit(30) == -1) master->signal(SIGKILL);
    }
    for (pid_t pid : extraPids)
      if (alive(pid)) kill(pid, SIGKILL);
    // Nothing the master started outlives the test.
    for (pid_t pid : startedPids())
      if (alive(pid)) kill(pid, SIGKILL);
    unsetenv("ZQ_STANDIN_DIR");
    for (const char* kind : {"Zorq_negotiator", "Zorq_schedd", "Zorq_startd", "Zorq_kbdd"})
      unsetenv((std::string("ZQ_STANDIN_") + kind).c_str());
  }

  // The configuration: the cluster's machines and ports, the daemons' programs and logs.
  // Every kind runs the stand-in unless extra names another program.
  std::string settings(const std::string& extra) {
    auto port = [](int p) { return std::to_string(p); };
    return "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
           "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
           "\nADMIN_FILE = " + admin + "\nZORQ_ADMIN = root operator\nZORQ_USERID = root\n" +
           "MAIL_FILE = " + mailFile + "\nSPOOL = " + dir + "/spool\nLOG = " + dir + "\n" +
           "NEGOTIATOR_STREAM_PORT = " + port(negotiatorPort) +
           "\nNEGOTIATOR_COLLECTOR_PORT = " + port(collectorPort) +
           "\nSCHEDD_STREAM_PORT = " + port(scheddPort) +
           "\nSCHEDD_STATUS_PORT = " + port(statusPort) +
           "\nSTARTD_STREAM_PORT = " + port(startdPort) +
           "\nMASTER_STREAM_PORT = " + port(masterPort) +
           "\nMASTER_DGRAM_PORT = " + port(masterDgramPort) + "\nMASTER = " + build +
           "/" + masterBinary + "\nMASTER_LOG = " + masterLog +
           "\nMASTER_DEBUG = D_FULLDEBUG\n"
           "NEGOTIATOR = " + standin + "\nNEGOTIATOR_LOG = " + dir + "/NegotiatorLog\n" +
           "SCHEDD = " + standin + "\nSCHEDD_LOG = " + dir + "/SchedLog\n" +
           "STARTD = " + standin + "\nSTARTD_LOG = " + dir + "/StartLog\n" +
           "STARTER = " + standin + "\nSTARTER_LOG = " + dir + "/StarterLog\n" +
           "KBDD = " + standin + "\nKBDD_LOG = " + dir + "/KbdLog\n" +
           "KBDD_RUNS_HERE = false\nNEGOTIATOR_INTERVAL = 0\nSCHEDD_INTERVAL = 3600\n" + extra;
  }
  void configure(const std::string& extra) { config = cluster.writeFile("Zorq_config", settings(extra)); }

  bool startMaster(Args args = {"-f"}) {
    master = std::make_unique<DaemonProcess>(masterBinary, config, args,
                                             dir + "/master" + std::to_string(++runs) + ".out");
    return master->start();
  }
  std::string log() { return readFile(masterLog); }
  std::string mail() { return readFile(mailFile); }
  bool logged(const std::string& text, size_t n = 1, int seconds = 20) {
    return within(seconds, [&] { return count(log(), text) >= n; });
  }
  // Every process id the master's log names as started.
  std::vector<pid_t> startedPids() {
    std::vector<pid_t> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" started, pid = ");
      if (at != std::string::npos) out.push_back(atoi(line.c_str() + at + 16));
    }
    return out;
  }
  // The process id of the n-th start (from 1) of a daemon, once the master logged it.
  pid_t pidOf(const std::string& name, size_t n = 1) {
    const std::string key = name + " started, pid = ";
    if (!logged(key, n)) return -1;
    std::string text = log();
    size_t at = std::string::npos;
    for (size_t i = 0; i < n; ++i) at = text.find(key, at == std::string::npos ? 0 : at + 1);
    const pid_t pid = atoi(text.c_str() + at + key.size());
    // A stand-in takes its signals only once it noted its start: a signal sent before that
    // would end it unnoticed, so its pid is handed out only then.
    auto exe = [pid] {
      char path[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
      return n > 0 ? std::string(path, n) : std::string();
    };
    within(10, [&] { return exe() != build + "/" + masterBinary; });
    if (exe() == standin) event(name, "start", pid, 10);
    return pid;
  }
  std::string events(const std::string& name) { return readFile(dir + "/" + name + ".events"); }
  bool event(const std::string& name, const std::string& what, pid_t pid, int seconds = 20) {
    return within(seconds, [&] {
      return events(name).find(what + " " + std::to_string(pid) + "\n") != std::string::npos;
    });
  }
  // The master ends with status 0 within the time.
  void expectExit(int want, int seconds = 30) {
    const int status = master->waitExit(seconds);
    ASSERT_NE(status, -1) << "the master did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), want);
  }

  TestCluster cluster;
  // The master program, from the build directory.
  std::string masterBinary = "master/Zorq_master";
  std::string host, build, dir, standin, admin, config, mailFile, masterLog;
  int negotiatorPort = 0, collectorPort = 0, scheddPort = 0, statusPort = 0, startdPort = 0,
      masterPort = 0, masterDgramPort = 0, runs = 0;
  std::unique_ptr<DaemonProcess> master;
  // Processes of the test that are no children of it (a master that re-executed itself).
  std::vector<pid_t> extraPids;
};

}  // namespace zqtest
