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

class MultiHost : public NamespacedHosts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpHosts(4, "zqmh", "10.214", "big: type = class\n")); }
  // The lines about steps and failures; the periodic reports are left out.
  void TearDown() override {
    tearDownHosts({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"}, {"tep", "annot", "efused", "rror"});
  }

  // Every host reads the cluster-wide part and its own: the central manager runs the
  // negotiator and the job queue daemon, the execute machines an execute-node daemon each.
  void startMaster(int i, const std::string& classes = "") {
    writeConfig(i, hostConfig(i) + "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG\n"
                   "STARTD_DEBUG = D_FULLDEBUG\n" +
                   (i == CM ? "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"
                            : "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = " + classes + "\n"));
    ASSERT_NO_FATAL_FAILURE(NamespacedHosts::startMaster(i));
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
