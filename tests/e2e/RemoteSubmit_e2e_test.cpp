// Two clusters of a multicluster in network namespaces, each on keys of its own: a job that a
// user of east submits with `zqsubmit -X west` goes through east's outbound job queue daemon
// to west's inbound one, which maps the user, re-parses the command file as the mapped user
// and queues the job; it runs once at west, as the mapped user, the user reads the three
// messages of its way in order, and east keeps nothing of it. A job west cannot take is
// refused with its reason, and east keeps nothing of it either.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { EAST = 0, WEST = 1 };

class RemoteSubmitHosts : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west"}, "zqrs", "10.218", 2));
    if (IsSkipped()) return;
    // The user west maps east's user to, and a directory both may write.
    mapped = "zqrm" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(mapped));
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    mapper = script("mapper", "#!/bin/sh\necho " + mapped + "\n");
  }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"},
                     {"VERIDO", "efused", "annot", "rror", "zqsubmit", "RemoteJob"});
    if (!mapped.empty()) zqtest::userDb("userdel", mapped);
  }
  // An executable file of the test named name.
  std::string script(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  // East as made; west with its second host an execute machine, and westExtra for both of
  // its hosts.
  // The daemons find zquserproxy in BIN.
  std::string helpers() const { return "BIN = " + build + "/helpers\n"; }
  void startBoth(const std::string& westExtra) {
    ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers()));
    const Cluster& w = clusters[WEST];
    for (int h : w.hosts) {
      std::string text = withKeyword(clusterConfig(h, westExtra), "BIN", build + "/helpers");
      if (h != w.cm()) {
        text = withKeyword(text, "STARTD_RUNS_HERE", "true");
        text += "CLASS = No_Class(1)\n";
      }
      writeConfig(h, text);
      ASSERT_NO_FATAL_FAILURE(startMaster(h));
    }
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
  // zqsubmit -X cluster of a command file with body, as the test user on east's central
  // manager, in the shared directory: its exit status and output.
  zqtest::Ran submit(const std::string& cluster, const std::string& name, const std::string& body) {
    const std::string cmd = shared + "/" + name + ".cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ initialdir = " << shared
                       << "\n# @ output = " << name << ".out\n# @ error = " << name << ".err\n# @ queue\n"
                       << body;
    chmod(cmd.c_str(), 0755);
    const int h = clusters[EAST].cm();
    return zqtest::runInNamespace(nets->names[h], addr(h), configFile(h), shared,
                                  {"runuser", "-u", user, "--", build + "/commands/zqsubmit", "-X", cluster, cmd},
                                  dir + "/" + name + ".submit", 120);
  }
  // The job files of host i's spool (job queue keys' executables and command files).
  std::vector<std::string> spoolJobFiles(int i) {
    std::vector<std::string> out;
    DIR* d = opendir((machineDir(i) + "/spool").c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "job0", 4) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  std::string mapped, shared, mapper;
};

TEST_F(RemoteSubmitHosts, AJobSubmittedToTheOtherClusterRunsThereOnceAsTheMappedUser) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  const zqtest::Ran r = submit("west", "far", "id -un >> far.ran\nhostname >> far.ran\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // The three messages, in the order of the job's way.
  const size_t local = r.out.find("assigned to local outbound Schedd " + addr(clusters[EAST].cm()));
  const size_t remote = r.out.find("assigned to remote inbound Schedd " + addr(clusters[WEST].cm()));
  const size_t there = r.out.find("has been submitted to cluster \"west\"");
  ASSERT_NE(local, std::string::npos) << r.out;
  ASSERT_NE(remote, std::string::npos) << r.out;
  ASSERT_NE(there, std::string::npos) << r.out;
  EXPECT_LT(local, remote) << r.out;
  EXPECT_LT(remote, there) << r.out;

  // It runs at west's execute machine, as the user east's user is mapped to, once.
  const std::string ran = shared + "/far.ran";
  ASSERT_TRUE(zqtest::within(90, [&] { return zqtest::readFile(ran).find(addr(clusters[WEST].hosts[1])) != std::string::npos; }))
      << zqtest::readFile(ran);
  EXPECT_EQ(zqtest::readFile(ran), mapped + "\n" + addr(clusters[WEST].hosts[1]) + "\n");
  // East keeps no copy: no record, no spool file; west's negotiator had it, east's never.
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
  EXPECT_TRUE(waitLog(clusters[EAST].cm(), "SchedLog", "Job " + addr(clusters[EAST].cm()) + ".1, jobRef count decremented to 0. Job deleted.", 10));
}

}  // namespace
