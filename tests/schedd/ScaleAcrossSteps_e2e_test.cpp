// Zorq_schedd of a scale-across main cluster: a local cluster's central manager sends its job
// maps (108) and machines (109) with the proof between clusters. A central manager of the
// cluster named is answered, and what the daemon has to tell that cluster's negotiator goes
// to it with this cluster's key; anyone else is refused unanswered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/JobStep.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/ToolRun.h"
#include "tests/schedd/SubmitClient.h"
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
    // Nothing listens on the inbound daemons' address: a copy for scheduling sent there fails.
    admin = cluster.writeFile("Zorq_admin", readFile(admin) +
                                                "main: type = cluster\n\tcentral_managers = localhost\n"
                                                "\tmain_scale_across_cluster = true\n"
                                                "west: type = cluster\n\tcentral_managers = localhost\n"
                                                "\tallow_scale_across_jobs = true\n"
                                                "\tinbound_schedds = 127.0.0.9\n"
                                                "north: type = cluster\n\tcentral_managers = " +
                                                northCM +
                                                "\n\tallow_scale_across_jobs = true\n"
                                                "\tinbound_schedds = 127.0.0.9\n"
                                                "sa: type = class\n\tallow_scale_across_jobs = true\n");
    // The fake negotiator on localhost answers as west's, which is this host.
    negotiator->setClusterKeys(west);
    debug += " D_MUSTER";
    start("CLUSTER_NAME = main\nCLUSTER_AUTH_DIR = " + dirs[0] + "\n" + extraConfig);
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
  int jobMap(const ClusterKeys& keys, const char* cluster, const std::string& jobId = "localhost.77") {
    return tell(keys, 108, [&](ZqStream& s) {
      // As a negotiator sends it: the cluster, the job id, then each map behind its mark.
      string id(jobId.c_str()), name(cluster);
      char bytes[] = "map";
      datum map{bytes, 3};
      int present = 1;
      return s.route(name) && s.route(id) && s.route(present) && s.route(&map) && s.route(present) &&
             s.route(&map);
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

  std::string northCM = "127.0.0.2";
  std::string extraConfig;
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

// zqq at the main cluster, asking the job queue daemon, lists the clusters a scale-across
// step was distributed to once their job maps came, and each one's machines (-l).
class ScaleAcrossQuery : public ScaleAcrossProgram {
 protected:
  ScaleAcrossQuery() {
    northCM = "localhost";
    extraConfig = "SCALE_ACROSS_SCHEDULING = true\n";
  }
  // The job, submitted: one parallel scale-across step of one node for west and north.
  std::string submitScaleAcrossJob() {
    auto [host, number] = getJobId(port);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    spec.cls = "sa";
    Job* job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    Step* st = job->getFirstJobStep(link);
    st->jobType = Step::JOB_PARALLEL;
    st->stepVars().flags |= StepVars::SCALE_ACROSS;
    st->stepVars().rare.make().clusterOption = "scale_across";
    auto* node = new Node;
    node->minInstances = node->maxInstances = 2;
    auto* task = new Task;
    task->type = Task::MASTER;
    node->addTask(task);
    st->addNode(node);
    ClusterInfo& info = job->makeClusterInfo();
    for (const char* c : {"west", "north"}) info.requestedClusters.insert(string(c));
    EXPECT_EQ(submit(port, job).second, 1);
    std::string id = job->name.data();
    job->rel_ref("test");
    return id;
  }
  // 173 from this cluster's central manager: the job id and the clusters; the answer.
  int distribute(const std::string& id, const std::vector<std::string>& clusters) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream st(c);
    st.setTimeout(20);
    if (!sendHeader(st, 173, true)) return -9;
    st.encode();
    string job(id.c_str());
    Vector<string> names(0, 5);
    for (const std::string& n : clusters) names.insert(string(n.c_str()));
    if (!st.route(job) || !st.route(names) || !st.endofrecord(1)) return -9;
    st.decode();
    int answer = -9;
    return st.route(answer) ? answer : -9;
  }
  // 110 from this cluster's central manager: the step dispatched across the clusters named.
  int dispatch(const std::string& stepId, const std::vector<std::string>& clusters) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream st(c);
    st.setTimeout(20);
    if (!sendHeader(st, 110, true)) return -9;
    st.encode();
    string id(stepId.c_str());
    Vector<string> names(0, 5);
    for (const std::string& n : clusters) names.insert(string(n.c_str()));
    JobStep step;
    step.stepId = id;
    step.dispatchTime = 1700000100;
    step.jobType = Step::JOB_PARALLEL;
    step.stepVars().flags = StepVars::RESTARTABLE | StepVars::SCALE_ACROSS;
    auto* node = new Node;
    node->minInstances = node->maxInstances = 2;
    auto* task = new Task;
    task->type = Task::MASTER;
    node->addTask(task);
    step.addNode(node);
    if (!st.route(id) || !st.route(names)) return -9;
    st.setRouteFlag(0x32000000 | 110);
    if (!step.route(st) || !st.endofrecord(1)) return -9;
    st.decode();
    int answer = -9;
    return st.route(answer) ? answer : -9;
  }
  ToolRun zqq(std::vector<std::string> args) {
    static int runs = 0;
    return runWithConfig("commands/zqq", cluster.writeConfig(conf, "zqq_config"), std::move(args),
                         cluster.dir() + "/zqq" + std::to_string(++runs) + ".out");
  }
};

TEST_F(ScaleAcrossQuery, TheClustersOfAStepAreListedFromTheJobQueueDaemon) {
  ZqMachine::register_model_kinds();
  const std::string id = submitScaleAcrossJob();
  EXPECT_EQ(distribute(id, {"west", "north"}), 0);
  // Every job of this daemon, asked of it.
  const std::string host = id.substr(0, id.rfind('.'));
  auto listing = [&] {
    ToolRun r = zqq({"-x", "-l", "-h", host});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  // Distributed, but no cluster's job map came yet: none is listed.
  std::string out = listing();
  EXPECT_NE(out.find("       Cluster List: \n"), std::string::npos) << out;

  ASSERT_EQ(jobMap(west, "west", id), 1);
  ASSERT_EQ(jobMap(north, "north", id), 1);
  ASSERT_EQ(resources(west, "west", id + ".0", {"w1.west.example"}), 1);
  out = listing();
  EXPECT_NE(out.find("       Cluster List: west north \n"), std::string::npos) << out;
  // west's machine in a tree of its own; north sent none.
  EXPECT_NE(out.find("Job Step Status on Allocated Hosts, from cluster west\n    w1.west.example:"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("from cluster north"), std::string::npos) << out;
  EXPECT_NE(out.find("\nNo hosts received from the following clusters: north\n"), std::string::npos)
      << out;
}

// A step waiting for its clusters' machines does not hold the daemon's end: its wait is
// woken and ends without acting.
TEST_F(ScaleAcrossQuery, AStepWaitingForItsClustersDoesNotHoldUpTheShutdown) {
  const std::string id = submitScaleAcrossJob();
  ASSERT_EQ(distribute(id, {"west", "north"}), 0);
  ASSERT_EQ(jobMap(west, "west", id), 1);
  ASSERT_EQ(jobMap(north, "north", id), 1);
  ASSERT_EQ(dispatch(id + ".0", {"west", "north"}), 1);
  ASSERT_TRUE(daemon->waitOutput("Starting the resource wait of step " + id + ".0", 10));
  const auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  const std::string out = daemon->output();
  EXPECT_EQ(out.find("threads still at work on the stores at shutdown"), std::string::npos) << out;
  EXPECT_EQ(out.find("timed out waiting for resources"), std::string::npos) << out;
}

}  // namespace
