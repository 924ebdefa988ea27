// Zorq_schedd of a scale-across main cluster: a local cluster's central manager sends its job
// maps (108) and machines (109) with the proof between clusters. A central manager of the
// cluster named is answered, and what the daemon has to tell that cluster's negotiator goes
// to it with this cluster's key; anyone else is refused unanswered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/JobStep.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

class ScaleAcrossProgram : public ScheddFixture {
 protected:
  void SetUp() override {
    ScheddFixture::SetUp();
    for (const char* name : {"main", "west", "north"}) {
      const std::string d = cluster.dir() + "/" + name + "_auth";
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
      ASSERT_TRUE(makeClusterKeys(d)) << name;
      dirs.push_back(d);
    }
    ASSERT_TRUE(authorizeCluster(dirs[0], "west", dirs[1]));
    ASSERT_TRUE(authorizeCluster(dirs[0], "north", dirs[2]));
    ASSERT_TRUE(authorizeCluster(dirs[1], "main", dirs[0]));
    ASSERT_TRUE(authorizeCluster(dirs[2], "main", dirs[0]));
    west = ClusterKeys{string("west"), string(dirs[1].c_str())};
    north = ClusterKeys{string("north"), string(dirs[2].c_str())};
    admin = cluster.writeFile("Zorq_admin", readFile(admin) +
                                                "main: type = cluster\n\tcentral_managers = localhost\n"
                                                "\tmain_scale_across_cluster = true\n"
                                                "west: type = cluster\n\tcentral_managers = localhost\n"
                                                "\tallow_scale_across_jobs = true\n"
                                                "north: type = cluster\n\tcentral_managers = 127.0.0.2\n"
                                                "\tallow_scale_across_jobs = true\n");
    // The fake negotiator on localhost answers as west's, which is this host.
    negotiator->setClusterKeys(west);
    debug += " D_MUSTER";
    start("CLUSTER_NAME = main\nCLUSTER_AUTH_DIR = " + dirs[0] + "\n");
  }
  // Sends number proven with keys, as that cluster, from this host; the integer answered,
  // or -1 when the daemon closed the connection instead.
  int tell(const ClusterKeys& keys, int number, const std::function<bool(ZqStream&)>& body) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -2;
    ZqStream s(c);
    s.setTimeout(10);
    s.decode();
    s.skiprecord();
    s.encode();
    string why;
    if (!open_cluster_transaction_as(s, static_cast<RouteFlag_t>(number), "localhost", port, keys,
                                     string("main"), why, "localhost"))
      return -1;
    if (!body(s) || !s.endofrecord(1)) return -1;
    s.decode();
    int answer = -100;
    return s.route(answer) ? answer : -1;
  }
  // 109 for the step, with the machines named.
  int resources(const ClusterKeys& keys, const char* cluster,
                const std::string& stepId = "localhost.77.0",
                const std::vector<std::string>& machines = {}) {
    return tell(keys, 109, [&](ZqStream& s) {
      string id(stepId.c_str()), name(cluster);
      int64_t when = 1700000100;
      JobStep step;
      step.stepId = id;
      for (const std::string& m : machines)
        step.machines.associations.insert_last(new Step::MachineList::AttributedAssociation(
            dynamic_cast<ZqMachine*>(Machine::get_machine(m.c_str()))));
      if (!s.route(id) || !s.route(name) || !s.routeTime(when)) return false;
      s.setRouteFlag(0x32000000 | 109);
      return step.route(s) != 0;
    });
  }
  int jobMap(const ClusterKeys& keys, const char* cluster) {
    return tell(keys, 108, [&](ZqStream& s) {
      string id("localhost.77"), name(cluster);
      char bytes[] = "map";
      datum map{bytes, 3};
      return s.route(id) && s.route(name) && s.route(&map) && s.route(&map);
    });
  }

  // How each report to the negotiator was proven: with a cluster's key (the fake proves it
  // as main's with west's keys) or with this cluster's credentials.
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential& cred) override {
    {
      std::lock_guard<std::mutex> g(m);
      const bool byKey = cred.uid == static_cast<uid_t>(-1);
      claims.push_back(std::to_string(h.number()) + (byKey ? " cluster key" : " this cluster"));
    }
    // Taken: the report is not sent again.
    s.skiprecord();
    s.encode();
    int one = 1;
    if (s.route(one)) s.endofrecord(1);
  }
  std::vector<std::string> claimed() {
    std::lock_guard<std::mutex> g(m);
    return claims;
  }

  std::vector<std::string> dirs;
  ClusterKeys west, north;
  std::mutex m;
  std::vector<std::string> claims;
};

TEST_F(ScaleAcrossProgram, OnlyACentralManagerOfTheNamedClusterIsHeard) {
  // west's central manager is this host: the unknown step is answered -1 and west's
  // negotiator hears it removed (176), proven with this cluster's key.
  EXPECT_EQ(resources(west, "west"), -1);
  EXPECT_TRUE(negotiator->waitReceived(176, 20));
  auto removals = [&] {
    std::vector<std::string> out;
    for (const std::string& c : claimed())
      if (c.rfind("176", 0) == 0) out.push_back(c);
    return out;
  };
  EXPECT_TRUE(within(10, [&] { return removals() == std::vector<std::string>{"176 cluster key"}; }));
  EXPECT_EQ(jobMap(west, "west"), 0);
  EXPECT_TRUE(daemon->waitOutput("SA: Job localhost.77 not found to receive data from cluster west.", 10));
  // north's central manager is another machine; west may not speak for north; west's name
  // with north's key proves nothing.
  const ClusterKeys forged{string("west"), string(dirs[2].c_str())};
  for (int number : {108, 109}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(number == 109 ? resources(north, "north") : jobMap(north, "north"), -1);
    EXPECT_EQ(number == 109 ? resources(west, "north") : jobMap(west, "north"), -1);
    EXPECT_EQ(number == 109 ? resources(forged, "west") : jobMap(forged, "west"), -1);
  }
  EXPECT_TRUE(daemon->waitOutput("for cluster north refused: the machine is not a central manager", 10));
  EXPECT_TRUE(daemon->waitOutput("for cluster north refused: the sender proved cluster west", 10));
  // Nothing more went to west's negotiator than the one removal.
  EXPECT_EQ(removals(), std::vector<std::string>{"176 cluster key"});
}

}  // namespace
