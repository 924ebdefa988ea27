#pragma once
// A one-machine cluster of the real programs for whole-road tests: Zorq_master runs the
// negotiator, the job queue daemon and the execute-node daemon from a configuration in a
// temporary directory with a private munged, on loopback; jobs are submitted with zqsubmit
// by test users that the fixture makes and removes. Runs only as root (the master and the
// starter's identity switch need it) and where this machine's name is a loopback name.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/History.h"
#include "zqapi/util/HostName.h"

namespace e2e {

using zqtest::readFile;
using zqtest::within;

// A user of this machine for one test, removed afterwards, with a work directory of its own.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The end of one step as the job queue daemon's history file holds it.
struct StepEnd {
  int state = -1;
  int completionCode = -1;
  int records = 0;  // history records of the step: exactly one when it ended once
};

class OneMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the master and the starter's identity switch";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!zqtest::loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    dir = cluster.dir();
    // The users' tools and starters reach munged and the daemons' local sockets.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/munge").c_str(), 0755), 0);
    ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
    for (const char* d : {"/spool", "/execute", "/log", "/users"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/execute").c_str(), 0711), 0);
  }
  void TearDown() override {
    if (HasFailure() && master) {
      for (const char* log : {"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"}) {
        std::string text = readFile(dir + "/log/" + log);
        if (text.size() > 6000) text = "..." + text.substr(text.size() - 6000);
        fprintf(stderr, "---- %s (end):\n%s\n", log, text.c_str());
      }
    }
    stopCluster();
    for (const TestUser& u : users) zqtest::userDb("userdel", u.name);
  }

  // A new test user whose work directory (mode 0755, its own) lies in the cluster directory.
  TestUser& addUser() {
    TestUser u;
    u.name = "zqe" + std::to_string(getpid() % 100000) + char('a' + users.size());
    zqtest::userDb("userdel", u.name);
    EXPECT_EQ(zqtest::userDb("useradd -M -N -s /bin/false", u.name), 0) << "cannot create " << u.name;
    struct passwd* pw = getpwnam(u.name.c_str());
    if (pw) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
    }
    u.home = dir + "/users/" + u.name;
    EXPECT_EQ(mkdir(u.home.c_str(), 0755), 0);
    EXPECT_EQ(chown(u.home.c_str(), u.uid, u.gid), 0);
    users.push_back(u);
    return users.back();
  }

  // The configuration: every daemon of this build, the logs in dir/log, fresh ports.
  std::string writeConfig(const std::string& extra = "") {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    auto port = [] { return std::to_string(zqtest::freePort()); };
    scheddPort = zqtest::freePort();
    std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = machine\ndefault: type = user\ndefault: type = group\n"
        "default: type = class\n" + host + ": type = machine\nNo_Class: type = class\n");
    std::string text =
        "MACHINE_LIST = " + host + "\nCENTRAL_MANAGER_LIST = " + host + "\nADMIN_FILE = " + admin +
        "\nZORQ_ADMIN = root\nZORQ_USERID = root\nMUNGE_SOCKET = " + cluster.mungeSocket() +
        "\nCOMM = " + cluster.comm() + "\nSPOOL = " + dir + "/spool\nEXECUTE = " + dir +
        "/execute\nLOG = " + dir + "/log\nHISTORY = " + history() + "\nACCT = A_ON\nMAIL_FILE = " +
        dir + "/log/mail\nBIN = " + bin + "\nMASTER = " + bin + "/master/Zorq_master\nNEGOTIATOR = " +
        bin + "/cm/Zorq_negotiator\nSCHEDD = " + bin + "/schedd/Zorq_schedd\nSTARTD = " + bin +
        "/startd/Zorq_startd\nSTARTER = " + bin + "/starter/Zorq_starter\nCHECKPRIV_PROGRAM = " +
        bin + "/helpers/zqcheckpriv\nMASTER_LOG = " + dir + "/log/MasterLog\nNEGOTIATOR_LOG = " +
        dir + "/log/NegotiatorLog\nSCHEDD_LOG = " + dir + "/log/SchedLog\nSTARTD_LOG = " + dir +
        "/log/StartLog\nSTARTER_LOG = " + dir + "/log/StarterLog\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
        "MASTER_STREAM_PORT = " + port() + "\nMASTER_DGRAM_PORT = " + port() +
        "\nNEGOTIATOR_STREAM_PORT = " + port() + "\nNEGOTIATOR_COLLECTOR_PORT = " + port() +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " +
        port() + "\nSTARTD_STREAM_PORT = " + port() +
        "\nNEGOTIATOR_INTERVAL = 2\nNEGOTIATOR_CYCLE_DELAY = 0\nSCHEDD_INTERVAL = 5\nPOLLING_FREQUENCY = 1\n"
        "POLLS_PER_UPDATE = 5\nCLASS = No_Class(8)\nKBDD_RUNS_HERE = false\n" + extra;
    return config = cluster.writeFile("Zorq_config", text);
  }
  std::string history() const { return dir + "/spool/history"; }
  std::string log(const std::string& name) const { return readFile(dir + "/log/" + name); }

  // Starts the master and waits until the negotiator has the job queue daemon and the
  // execute machine's report.
  void startCluster() {
    if (config.empty()) writeConfig();
    master = std::make_unique<zqtest::DaemonProcess>("master/Zorq_master", config,
                                                     std::vector<std::string>{"-f"}, dir + "/master.out");
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(within(60, [&] {
      std::string cm = log("NegotiatorLog");
      return cm.find("Schedd on machine " + host + " is up") != std::string::npos &&
             cm.find("STARTD update for \"" + host + "\"") != std::string::npos;
    })) << "the negotiator did not hear both the job queue and the execute-node daemon";
  }
  // SIGTERM to the master, which stops its daemons; bounded.
  void stopCluster() {
    if (!master) return;
    if (master->running()) {
      master->signal(SIGTERM);
      if (master->waitExit(90) == -1) ADD_FAILURE() << "the master did not end after SIGTERM";
    }
    master.reset();
  }

  // The pid the master's log gives for its daemon (the last start of it), 0 when none.
  pid_t daemonPid(const std::string& daemon) {
    const std::string key = daemon + " started, pid = ";
    std::string text = log("MasterLog");
    size_t at = text.rfind(key);
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size());
  }

  // What a shell command line writes to its standard output.
  static std::string commandOutput(const std::string& cmd) {
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      pclose(p);
    }
    return text;
  }

  // Writes a job command file into the user's directory, owned by the user; its path.
  std::string jobFile(const TestUser& u, const std::string& name, const std::string& text) {
    std::string path = u.home + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chown(path.c_str(), u.uid, u.gid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  // zqsubmit of file as user u in its directory; the job id it reports ("" when none), its
  // whole output in out.
  std::string submit(const TestUser& u, const std::string& file, std::string* out = nullptr) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    const std::string text = commandOutput("cd " + u.home + " && runuser -u " + u.name +
                                           " -- env ZORQ_CONFIG=" + config + " " + bin +
                                           "/commands/zqsubmit " + file + " 2>&1");
    if (out) *out = text;
    const std::string key = "The job \"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    size_t end = text.find('"', at + key.size());
    return text.substr(at + key.size(), end - at - key.size());
  }

  // The ends the history file holds, by step id.
  std::map<std::string, StepEnd> ends() {
    std::map<std::string, StepEnd> out;
    history::read_jobs(history().c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        StepEnd& e = out[s->id().data()];
        e.state = s->state;
        e.completionCode = s->completionCode;
        ++e.records;
      }
      job->rel_ref(nullptr);
      return 0;
    });
    return out;
  }
  // Waits until every step of ids has a history record.
  bool waitEnded(const std::vector<std::string>& ids, int seconds) {
    return within(seconds, [&] {
      auto e = ends();
      for (const std::string& id : ids)
        if (!e.count(id)) return false;
      return true;
    });
  }

  zqtest::TestCluster cluster;
  std::string host, dir, config;
  int scheddPort = 0;
  std::deque<TestUser> users;  // references stay valid as users are added
  std::unique_ptr<zqtest::DaemonProcess> master;
};

// The owner of a file, or -1 when it is missing.
inline long ownerOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

}  // namespace e2e
