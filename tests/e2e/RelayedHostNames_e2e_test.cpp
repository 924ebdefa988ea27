// Hosts known by name: two clusters in network namespaces, each host with a hosts file of its
// own laid over /etc/hosts for its processes (a mount namespace of theirs; the machine's file is
// never touched). A cluster's own file holds its hosts' full and short names; it knows the
// other cluster's host only by its full name, as a resolver outside that domain would. A user
// at alpha names beta's host as beta's users do, by its short name: beta's inbound job queue
// daemon puts the names of a relayed cancel or hold into beta's form, and the command acts on
// the jobs of that host.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;
using zqtest::count;

enum { A = 0, B = 1 };

class RelayedHostNames : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqhn", "10.242"));
    if (IsSkipped()) return;
    // Each host's hosts file, then every configuration and administration file by names.
    for (int i = 1; i <= hosts; ++i) {
      std::string text = "127.0.0.1 localhost\n";
      for (int h = 1; h <= hosts; ++h)
        text += addr(h) + " " + fullName(h) + (&clusterOf(h) == &clusterOf(i) ? " " + shortName(h) : "") + "\n";
      hostsFiles.push_back(cluster.writeFile("hosts" + std::to_string(i), text));
    }
    auto byNames = [this](std::string text) {
      for (int h = 1; h <= hosts; ++h)
        for (size_t at = text.find(addr(h)); at != std::string::npos; at = text.find(addr(h), at))
          text.replace(at, addr(h).size(), fullName(h));
      return text;
    };
    for (const Cluster& c : clusters) cluster.writeFile("Zorq_admin_" + c.name, byNames(zqtest::readFile(c.admin)));
    for (int i = 1; i <= hosts; ++i) writeConfig(i, byNames(clusterConfig(i)));
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "VERIDO", "elayed"});
  }
  int a() const { return clusters[A].cm(); }
  int b() const { return clusters[B].cm(); }
  std::string shortName(int i) const { return std::string(i == a() ? "ahead" : "bhead"); }
  std::string fullName(int i) const { return shortName(i) + "." + clusterOf(i).name + ".test"; }

  // In a child of host i, before it runs anything: host i's hosts file over /etc/hosts, in a
  // mount namespace of the child's own.
  bool ownHosts(int i) const {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(hostsFiles[i - 1].c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  // Host i's master, its host name the short one.
  void startHost(int i) {
    const std::string c = configFile(i), master = build + "/master/Zorq_master";
    masters[i] = zqtest::spawnInNamespace(nets->names[i], shortName(i), machineDir(i) + "/out", [=] {
      if (!ownHosts(i)) return 125;
      setenv("ZORQ_CONFIG", c.c_str(), 1);
      execl(master.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(masters[i], 0);
  }
  void startBoth() {
    for (const Cluster& c : clusters) ASSERT_NO_FATAL_FAILURE(startHost(c.cm()));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
  // A tool of the build at host i as the test user: exit status, output.
  zqtest::Ran at(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", build + "/commands/" + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return zqtest::runInNamespace(nets->names[i], shortName(i), configFile(i), shared, argv,
                                  dir + "/tool." + std::to_string(++ran), 180, nullptr,
                                  [this, i] { return ownHosts(i); });
  }
  // A job of the test user submitted at beta, where nothing runs it: its step once beta's
  // negotiator keeps it.
  std::string stepAtBeta() {
    const std::string cmd = shared + "/idle.cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = idle\n# @ initialdir = " << shared << "\n# @ queue\ntrue\n";
    chmod(cmd.c_str(), 0755);
    const zqtest::Ran sub = at(b(), {"zqsubmit", cmd});
    EXPECT_EQ(sub.status, 0) << sub.out;
    const std::string job = fullName(b()) + "." + std::to_string(++submitted);
    // A job that came before the negotiator knew the daemon up is dropped there and sent again.
    const bool kept = zqtest::within(60, [&] { return timesHeld(b(), job) > 0; });
    return kept ? job + ".0" : "";
  }
  // The state of step as zqq at beta lists it ("" when it is not listed).
  std::string stateAtBeta(const std::string& step) {
    const zqtest::Ran q = at(b(), {"zqq", "-r", "%id", "%st"});
    std::istringstream in(q.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(step + "!", 0) == 0) return line.substr(step.size() + 1);
    return "";
  }
  // Whether step reaches state at beta within 30 s.
  bool becomes(const std::string& step, const std::string& state) {
    return zqtest::within(30, [&] { return stateAtBeta(step) == state; });
  }

  std::vector<std::string> hostsFiles;
  std::string shared;
  int ran = 0, submitted = 0;
};

const std::string kSent = "The remote command has been sent to the central manager in cluster beta.";

// Hold, release and cancel given at alpha for beta's host by its short name, in the host list
// or in the ids, act on the jobs of that host: beta's own form of the name is its full one,
// which alpha's resolver does not know.
TEST_F(RelayedHostNames, ACancelOrHoldNamingTheOtherClustersHostByItsShortNameActsThere) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string step = stepAtBeta(), other = stepAtBeta();
  ASSERT_FALSE(step.empty() || other.empty()) << log(b(), "NegotiatorLog") << log(b(), "SchedLog");
  ASSERT_EQ(step, "bhead.beta.test.1.0");
  ASSERT_TRUE(becomes(step, "I")) << stateAtBeta(step);
  struct Case {
    std::vector<std::string> args;
    std::string step;
    std::string state;  // of the step at beta afterwards ("" gone)
  } cases[] = {
      {{"zqhold", "-X", "beta", "-h", "bhead"}, step, "H"},
      {{"zqhold", "-X", "beta", "-r", "bhead.1"}, step, "I"},
      {{"zqhold", "-X", "beta", "bhead.1.0"}, step, "H"},
      {{"zqhold", "-X", "beta", "-r", "-h", "BHEAD"}, step, "I"},
      {{"zqcancel", "-X", "beta", "Bhead.1"}, step, ""},
      {{"zqcancel", "-X", "beta", "bhead.2.0"}, other, ""},
  };
  for (const Case& c : cases) {
    std::string said;
    for (const std::string& w : c.args) said += w + " ";
    SCOPED_TRACE(said);
    const zqtest::Ran r = at(a(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, kSent), 1u) << r.out << log(b(), "SchedLog");
    EXPECT_TRUE(becomes(c.step, c.state)) << stateAtBeta(c.step) << "\n" << log(b(), "NegotiatorLog");
  }
}

}  // namespace
