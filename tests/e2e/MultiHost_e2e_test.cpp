// Three hosts in network namespaces that the test makes: the central manager (negotiator and
// job queue daemon under its master) and two execute machines (an execute-node daemon under
// each one's master), each on a veth link of its own to a fourth namespace that routes. Jobs submitted with
// zqsubmit on the central manager run where the negotiator places them: two serial steps of
// the class both machines run go one to each machine, and a step of a class only the second
// machine runs goes there. Skipped when not root or where network namespaces cannot be made.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"

namespace {

using namespace zqtest;
using namespace e2e;

// Namespace 0 only routes between the hosts' links, so each host has one address of its own.
enum { CM = 1, EXEC1 = 2, EXEC2 = 3 };

class MultiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, the master, the starter";
    if (!runQuiet("ip netns list")) GTEST_SKIP() << "no `ip netns` here";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    nets = std::make_unique<NetNamespaces>(4, "zqmh", "10.214");
    if (!nets->ok) GTEST_SKIP() << "network namespaces cannot be made here";
    build = getenv("ZQ_TEST_BINARY_DIR");
    dir = cluster.dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/munge").c_str(), 0755), 0);
    for (int i : {CM, EXEC1, EXEC2}) ASSERT_NO_FATAL_FAILURE(makeHostDirs(machineDir(i)));
    user = "zqmh" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(user));
    ASSERT_NO_FATAL_FAILURE(e2e::makeHome(user, dir, uid, gid, home));
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = machine\ndefault: type = user\ndefault: type = group\n"
                              "default: type = class\nNo_Class: type = class\nbig: type = class\n");
  }
  void TearDown() override {
    if (HasFailure())
      for (int i : {CM, EXEC1, EXEC2})
        for (const char* l : {"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"})
          // The lines about steps and failures; the periodic reports are left out.
          fprintf(stderr, "---- host %d %s (steps and failures):\n%s\n", i, l,
                  linesHolding(log(i, l), {"tep", "annot", "efused", "rror"}).c_str());
    stopMasters(masters, 4);
    if (!user.empty()) userDb("userdel", user);
    nets.reset();
  }

  std::string machineDir(int i) const { return dir + "/m" + std::to_string(i); }
  std::string log(int i, const std::string& name) const { return readFile(machineDir(i) + "/log/" + name); }

  // Every host reads the cluster-wide part and its own: the central manager runs the
  // negotiator and the job queue daemon, the execute machines an execute-node daemon each.
  std::string config(int i, const std::string& classes) {
    const std::string m = machineDir(i);
    std::string text =
        "MACHINE_LIST = " + nets->address(CM) + " " + nets->address(EXEC1) + " " + nets->address(EXEC2) +
        "\nCENTRAL_MANAGER_LIST = " + nets->address(CM) + "\nADMIN_FILE = " + admin +
        "\nZORQ_ADMIN = root\nZORQ_USERID = root\nMUNGE_SOCKET = " + cluster.mungeSocket() +
        "\nCOMM = " + m + "/comm\nSPOOL = " + m + "/spool\nEXECUTE = " + m + "/execute\nLOG = " + m +
        "/log\nMAIL_FILE = " + m + "/log/mail\nBIN = " + build + "\nMASTER = " + build +
        "/master/Zorq_master\nNEGOTIATOR = " + build + "/cm/Zorq_negotiator\nSCHEDD = " + build +
        "/schedd/Zorq_schedd\nSTARTD = " + build + "/startd/Zorq_startd\nSTARTER = " + build +
        "/starter/Zorq_starter\nCHECKPRIV_PROGRAM = " + build + "/helpers/zqcheckpriv\nMASTER_LOG = " + m +
        "/log/MasterLog\nNEGOTIATOR_LOG = " + m + "/log/NegotiatorLog\nSCHEDD_LOG = " + m +
        "/log/SchedLog\nSTARTD_LOG = " + m + "/log/StartLog\nSTARTER_LOG = " + m + "/log/StarterLog\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
        "NEGOTIATOR_STREAM_PORT = 9614\nNEGOTIATOR_COLLECTOR_PORT = 9612\nSCHEDD_STREAM_PORT = 9605\n"
        "SCHEDD_STATUS_PORT = 9606\nSTARTD_STREAM_PORT = 9611\nMASTER_STREAM_PORT = 9616\n"
        "MASTER_DGRAM_PORT = 9617\nNEGOTIATOR_INTERVAL = 2\nSCHEDD_INTERVAL = 5\nPOLLING_FREQUENCY = 1\n"
        "POLLS_PER_UPDATE = 5\nKBDD_RUNS_HERE = false\n" +
        std::string(i == CM ? "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"
                            : "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = " + classes + "\n");
    return cluster.writeFile("Zorq_config" + std::to_string(i), text);
  }
  void startMaster(int i, const std::string& classes = "") {
    const std::string conf = config(i, classes);
    const std::string master = build + "/master/Zorq_master";
    masters[i] = spawnInNamespace(nets->names[i], nets->address(i), machineDir(i) + "/out", [=] {
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(masters[i], 0);
  }
  // zqsubmit of a job command file as the test user, on the central manager; the job id.
  std::string submit(const std::string& name, const std::string& cls) {
    const std::string file = home + "/" + name + ".cmd";
    std::ofstream(file) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ class = " << cls
                        << "\n# @ output = " << name << ".out\n# @ queue\nhostname\nsleep 3\n";
    EXPECT_EQ(chown(file.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(file.c_str(), 0755), 0);
    const std::string out = dir + "/submit." + name;
    const std::string conf = dir + "/Zorq_config" + std::to_string(CM), tool = build + "/commands/zqsubmit";
    const std::string u = user, h = home;
    pid_t p = spawnInNamespace(nets->names[CM], nets->address(CM), out, [=] {
      if (chdir(h.c_str()) != 0) return 126;
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      execlp("runuser", "runuser", "-u", u.c_str(), "--", tool.c_str(), file.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    int status = 0;
    if (!within(60, [&] { return waitpid(p, &status, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    const std::string text = readFile(out), key = "The job \"";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
  }
  // The execute machine whose execute-node daemon started the step (-1: none yet).
  int ranOn(const std::string& step) {
    for (int i : {EXEC1, EXEC2})
      if (log(i, "StartLog").find("step " + step + " (dispatched at") != std::string::npos) return i;
    return -1;
  }

  TestCluster cluster;
  std::unique_ptr<NetNamespaces> nets;
  std::string build, dir, admin, user, home;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t masters[4] = {-1, -1, -1, -1};
};

TEST_F(MultiHost, TheNegotiatorPlacesEachStepOnAMachineThatFitsIt) {
  startMaster(CM);
  startMaster(EXEC1, "No_Class(1)");
  startMaster(EXEC2, "No_Class(1) big(1)");
  ASSERT_TRUE(within(90, [&] {
    const std::string cm = log(CM, "NegotiatorLog");
    return cm.find("Schedd on machine " + nets->address(CM) + " is up") != std::string::npos &&
           cm.find("STARTD update for \"" + nets->address(EXEC1) + "\"") != std::string::npos &&
           cm.find("STARTD update for \"" + nets->address(EXEC2) + "\"") != std::string::npos;
  })) << "the negotiator did not hear the job queue daemon and both execute machines";

  // One initiator of the common class on each machine: the two steps go one to each.
  const std::string a = submit("a", "No_Class"), b = submit("b", "No_Class");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(within(90, [&] { return ranOn(a + ".0") > 0 && ranOn(b + ".0") > 0; }))
      << "a on " << ranOn(a + ".0") << ", b on " << ranOn(b + ".0");
  EXPECT_NE(ranOn(a + ".0"), ranOn(b + ".0")) << "both steps on one machine";
  for (const std::string& s : {a + ".0", b + ".0"})
    EXPECT_NE(log(CM, "NegotiatorLog").find("Sent JobStart (3) to schedd on " + nets->address(CM) + " for step " + s),
              std::string::npos);

  // Only the second machine runs the class "big".
  const std::string c = submit("c", "big");
  ASSERT_FALSE(c.empty());
  ASSERT_TRUE(within(90, [&] { return ranOn(c + ".0") > 0; })) << "the big step was not started";
  EXPECT_EQ(ranOn(c + ".0"), EXEC2);
}

}  // namespace
