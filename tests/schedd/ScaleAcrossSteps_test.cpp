// Scale-across steps at the job queue daemon object of the test's process, this cluster being
// "main" with the local clusters east (central manager 127.0.0.3) and west (127.0.0.4): the
// dispatch order (110), each cluster's machines (109) and job map (108) as their central
// managers send them, the start once all are in, the vacate on a dispatch time that differs
// and on the resource wait, the class checks of a re-parsed job, and the cluster-down notice.
// What goes to the clusters' negotiators is recorded instead of sent; the test node on
// 127.0.0.2 takes the start orders.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/thread/Clock.h"
#include "zqapi/store/RecordBytes.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/checkpoint/Checkpoint.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/dispatch/StartOrder.h"
#include "schedd/steps/ForcedChanges.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/schedd/InProcessSchedd.h"
#include "tests/zqapi/log/Capture.h"

using namespace dispatchtest;

namespace {

struct Sent {
  std::string cluster;
  int number;
};
std::mutex g_sent_m;
std::vector<Sent> g_sent;
// The step state reports, kept (with a reference) when keepReports is set, to be sent by the
// test on its own thread.
bool g_keep_reports = false;
std::vector<JobStatusOutboundTransaction*> g_reports;

int recordClusterCM(ZqMCluster* c, OutboundTransAction* tx) {
  {
    std::lock_guard<std::mutex> g(g_sent_m);
    g_sent.push_back({c ? c->name.data() : "", tx->number()});
    if (auto* report = dynamic_cast<JobStatusOutboundTransaction*>(tx); report && g_keep_reports) {
      report->get_ref(nullptr);
      g_reports.push_back(report);
      return 1;
    }
  }
  tx->get_ref(nullptr);
  tx->rel_ref(nullptr);
  return 1;
}

// What a report writes to the negotiator that answers it with 1.
std::vector<char> bytesOf(JobStatusOutboundTransaction* tx) {
  std::vector<char> sent;
  EXPECT_EQ(zqtest::runOutbound(tx, 1, &sent), 1);
  return sent;
}

constexpr int NO_REPLY = -99;
constexpr int64_t T = 1700000100;  // the step's dispatch time

int replyOf(const std::vector<char>& out) {
  if (out.empty()) return NO_REPLY;
  return zqtest::answerOf(out);
}

// The clusters of the administration file, each marked up with its central manager's contact
// known (as the main cluster's resets leave them); how many.
int loadClustersUp() {
  const int n = ZqMCluster::load();
  for (ZqMCluster* c : ZqMCluster::known()) {
    c->changeFlag(ZqMCluster::UP, 1);
    c->changeFlag(ZqMCluster::CONTACT_KNOWN, 1);
    c->rel_ref("test");
  }
  return n;
}

class ScaleAcross : public InProcessSchedd {
 protected:
  void SetUp() override {
    InProcessSchedd::SetUp();
    scaleacross::setClusterCMQueue(&recordClusterCM);
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      g_sent.clear();
    }
    admin = cluster.writeFile("admin",
                              "main: type = cluster\n\tcentral_managers = localhost\n"
                              "\tmain_scale_across_cluster = true\n"
                              "east: type = cluster\n\tcentral_managers = 127.0.0.3\n"
                              "\tallow_scale_across_jobs = true\n"
                              "west: type = cluster\n\tcentral_managers = 127.0.0.4\n"
                              "\tallow_scale_across_jobs = true\n"
                              "sa: type = class\n\tallow_scale_across_jobs = true\n"
                              "\twall_clock_limit = 2:00:00,1:00:00\n"
                              "\tdefault_node_resources = Memory(64)\n\tdefault_resources = ConsumableCpus(1)\n"
                              "plain: type = class\n");
    // The test node stands for a machine of east: this cluster's orders reach it with the
    // proof of main's key.
    keys = zqtest::makeTrustingClusterKeys("zq-sa-keys", {"main", "east", "west"});
    ASSERT_FALSE(keys.empty());
    start("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = main\nCLUSTER_TIMEOUT = 60\nCLUSTER_AUTH_DIR = " + keys +
          "/main\n");
    node->setClusterKeys({"east", (keys + "/east").c_str()});
    ASSERT_EQ(loadClustersUp(), 3);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      for (JobStatusOutboundTransaction* tx : g_reports) tx->rel_ref(nullptr);
      g_reports.clear();
      g_keep_reports = false;
    }
    clear();
    scaleacross::setClusterCMQueue(nullptr);
    ZqMCluster::clear_known();
    InProcessSchedd::TearDown();
    if (!keys.empty() && system(("rm -rf '" + keys + "'").c_str()) != 0) ADD_FAILURE() << keys;
  }
  ZmStep* zm(ScheddStep* r) { return ZmStep::of(r->step()); }
  // An Idle scale-across step that lists the clusters named; a reference the test drops.
  ScheddStep* scaleStep(const std::vector<string>& clusters) {
    ScheddStep* r = stepIn(Step::IDLE, {}, false, StepVars::RESTARTABLE | StepVars::SCALE_ACROSS);
    locked(r, [&] {
      zm(r)->addStepClusters(clusters);
      // One node of up to two instances: no cluster may give it more machines.
      auto* n = new Node;
      n->maxInstances = 2;
      n->addTask(new Task);
      r->step()->addNode(n);
    });
    return r;
  }
  void locked(ScheddStep* r, const std::function<void()>& f) {
    Step::writeLock(r->step(), "test", __LINE__);
    f();
    Step::unlock(r->step(), "test", __LINE__);
  }
  static Machine* cm(const char* cluster) {
    return Machine::get_machine(std::string(cluster) == "east" ? "127.0.0.3" : "127.0.0.4");
  }
  // 109 as the named cluster's central manager sends it (or as who), with a step record
  // that holds the machines and, when given, another owner and program; from a negotiator of
  // that protocol version.
  int resources(const std::string& stepId, const char* cluster, int64_t when,
                const std::vector<std::string>& machines, const ProvenIdentity* who = nullptr,
                const char* owner = nullptr, int version = ZqStream::CURRENT_VERSION) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string id(stepId.c_str()), c(cluster);
      s.setRemoteVersion(version);
      s.route(id);
      s.route(c);
      s.routeTime(when);
      ZmStep sent;
      sent.stepId = id;
      if (owner) {
        sent.owner = owner;
        sent.stepVars().executable = "/bin/evil";
      }
      for (const std::string& name : machines) {
        auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(name.c_str()));
        sent.machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
      }
      s.setRouteFlag(0x32000000 | 109);
      sent.route(s);
    });
    const ProvenIdentity id = who ? *who : zqtest::provenCluster(cm(cluster), cluster);
    return replyOf(
        zqtest::runInbound<LocalResourcesInboundTransaction>(109, in, id, id.machine, version));
  }
  // 110 from this cluster's central manager choosing the clusters named.
  int dispatch(ScheddStep* r, const std::vector<std::string>& chosen, int64_t when = T) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string id = r->id();
      Vector<string> names(0, 5);
      for (const std::string& n : chosen) names.insert(string(n.c_str()));
      s.route(id);
      s.route(names);
      ZmStep sent;
      sent.stepId = id;
      sent.dispatchTime = when;
      auto* n = new Node;
      n->maxInstances = 2;
      n->addTask(new Task);
      sent.addNode(n);
      sent.stepVars().flags = StepVars::RESTARTABLE | StepVars::SCALE_ACROSS;
      s.setRouteFlag(0x32000000 | 110);
      sent.route(s);
    });
    Machine* self = Machine::get_machine("localhost");
    return replyOf(zqtest::runInbound<JobStartInboundTransaction>(110, in, zqtest::provenSender(self), self));
  }
  // 108 as the named cluster's central manager sends it: cluster, job id, then each map
  // behind its presence mark (an empty text: none sent).
  int jobMap(const std::string& jobId, const char* cluster, const std::string& map,
             const std::string& cred, const ProvenIdentity* who = nullptr) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string id(jobId.c_str()), c(cluster);
      s.route(c);
      s.route(id);
      for (const std::string* m : {&map, &cred}) {
        int present = !m->empty();
        s.route(present);
        datum d{const_cast<char*>(m->data()), static_cast<int>(m->size())};
        if (present) s.route(&d);
      }
    });
    const ProvenIdentity id = who ? *who : zqtest::provenCluster(cm(cluster), cluster);
    return replyOf(zqtest::runInbound<SendJobMapInboundTransaction>(108, in, id, id.machine));
  }
  int machineCount(ScheddStep* r, const char* cluster) {
    int n = -1;
    locked(r, [&] {
      if (ZmClusterAttribute* a = zm(r)->clusterAttribute(cluster)) n = a->machines.associations.count;
    });
    return n;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(g_sent_m);
    return g_sent;
  }
  int sentTo(const char* cluster, int number) {
    int n = 0;
    for (const Sent& s : sent()) n += s.cluster == cluster && s.number == number;
    return n;
  }
  bool waiting(ScheddStep* r) {
    bool w = false;
    locked(r, [&] { w = zm(r)->saWaiting; });
    return w;
  }
  void settle() { EXPECT_TRUE(within(30, [&] { return quiet(); })); }

  std::string admin;
  std::string keys;
};

}  // namespace

// Each delivery of a cluster's machines meets a step in some state; the answer, what the
// cluster's negotiator hears, and whether the machines were taken.
TEST_F(ScaleAcross, ResourcesAreTakenOnlyByAnIdleStepThatListsTheCluster) {
  struct Case {
    const char* label;
    int state;                    // of the step
    std::vector<string> listed;   // clusters it lists
    const char* from;             // the sending cluster ("north": not configured)
    bool knownStep;
    int reply;
    int told;                     // number sent to the sender's negotiator (0 none)
    int taken;                    // machines of east afterwards (-1: not listed)
  };
  const Case cases[] = {
      {"before the dispatch order", Step::IDLE, {"east", "west"}, "east", true, 1, 0, 1},
      {"a running step", Step::RUNNING, {"east"}, "east", true, -1, 180, 0},
      {"an unknown step", Step::IDLE, {"east"}, "east", false, -1, 176, 0},
      {"a step that does not list the cluster", Step::IDLE, {"west"}, "east", true, -1, 176, -1},
      {"a cluster not configured here", Step::IDLE, {"east"}, "north", true, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = main\n");
    loadClustersUp();
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      g_sent.clear();
    }
    ScheddStep* r = scaleStep(c.listed);
    if (c.state != Step::IDLE) locked(r, [&] { dispatch::requeueStep(*daemon, r, c.state); });
    const std::string id = c.knownStep ? std::string(r->id().data()) : "main.99.0";
    ProvenIdentity north = zqtest::provenCluster(cm("east"), "north");
    EXPECT_EQ(resources(id, c.from, T, {"127.0.0.2"}, std::string(c.from) == "north" ? &north : nullptr),
              c.reply);
    EXPECT_EQ(machineCount(r, "east"), c.taken);
    if (c.told) {
      EXPECT_EQ(sentTo(c.from, c.told), 1);
      EXPECT_EQ(sent().size(), 1u);
    } else {
      EXPECT_TRUE(sent().empty());
    }
    // Taken before the order: nothing starts, no wait is armed.
    EXPECT_EQ(state(r), c.state);
    EXPECT_FALSE(waiting(r));
    r->rel_stepRef("test");
  }
}

TEST_F(ScaleAcross, ResourcesInBeforeTheOrderStartTheStepAtOnce) {
  ScheddStep* r = scaleStep({"east", "west"});
  EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.2"}), 1);
  // west is not chosen: it leaves the step and hears that the step is removed there.
  EXPECT_EQ(dispatch(r, {"east"}), 1);
  EXPECT_EQ(state(r), Step::PENDING);
  EXPECT_FALSE(waiting(r));
  EXPECT_EQ(sentTo("west", 176), 1);
  EXPECT_EQ(sentTo("east", 179), 1) << "east hears the step is pending";
  locked(r, [&] { EXPECT_EQ(zm(r)->stepClusterNames(), std::vector<std::string>{"east"}); });
  EXPECT_TRUE(within(20, [&] { return !node->got().empty(); })) << "the node got the start order";
  r->rel_stepRef("test");
}

TEST_F(ScaleAcross, ADispatchNamingNoClusterRemovesThemAll) {
  ScheddStep* r = scaleStep({"east", "west"});
  LogCapture log(D_ALWAYS);
  // Nothing is left to run it on: the start finds no machines and refuses.
  EXPECT_EQ(dispatch(r, {}), -1);
  EXPECT_EQ(sentTo("east", 176), 1);
  EXPECT_EQ(sentTo("west", 176), 1);
  locked(r, [&] { EXPECT_EQ(zm(r)->stepClusterCount(), 0); });
  EXPECT_FALSE(waiting(r));
  EXPECT_EQ(log.count("has no machines; the order is refused"), 1);
  r->rel_stepRef("test");
}

TEST_F(ScaleAcross, TheStepStartsWhenTheLastClusterDelivers) {
  ScheddStep* r = scaleStep({"east", "west"});
  EXPECT_EQ(dispatch(r, {"east", "west"}), 1);
  EXPECT_TRUE(waiting(r));
  EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.2"}), 1);
  EXPECT_EQ(state(r), Step::IDLE);
  // A second delivery is refused and leaves the first machines.
  EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.5", "127.0.0.6"}), -1);
  EXPECT_EQ(machineCount(r, "east"), 1);
  EXPECT_EQ(resources(r->id().data(), "west", T, {"127.0.0.7"}), 1);
  EXPECT_EQ(state(r), Step::PENDING);
  // The step's machines are the clusters', east's first; the wait ended without acting.
  locked(r, [&] {
    std::vector<std::string> names;
    Step::MachineList::cursor_t c = nullptr;
    while (auto* a = r->step()->machines.associations.next(c)) names.push_back(a->object->name().data());
    EXPECT_EQ(names, (std::vector<std::string>{"127.0.0.2", "127.0.0.7"}));
  });
  EXPECT_TRUE(within(20, [&] { return !waiting(r); }));
  r->rel_stepRef("test");
}

// The clusters' negotiators read a remote report as they read the local one of its state:
// the completion (178) carries the step's completion code, the rejection (174) the rejecting
// machine (empty when none is known), the others the step id and dispatch time only.
TEST_F(ScaleAcross, EachClusterHearsWhatTheLocalReportOfTheStateCarries) {
  struct Case {
    const char* what;
    int state;
    const char* machine;  // given to the report
    int number;
    int code;             // the step's completion code
    const char* trailing; // "code", "machine" or "" after the dispatch time
  } cases[] = {
      {"completed", Step::COMPLETED, "", 178, 256, "code"},
      {"rejected by a machine", Step::REJECTED, "127.0.0.7", 174, 0, "machine"},
      {"rejected, no machine known", Step::REJECTED, "", 174, 0, "machine"},
      {"vacated", Step::VACATED, "", 177, 0, ""},
  };
  ScheddStep* r = scaleStep({"east", "west"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      g_keep_reports = true;
    }
    locked(r, [&] {
      r->step()->dispatchTime = T;
      r->step()->completionCode = c.code;
      dispatch::tellCM(*daemon, r, c.state, string(c.machine));
    });
    std::vector<JobStatusOutboundTransaction*> reports;
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      reports.swap(g_reports);
      g_keep_reports = false;
    }
    ASSERT_EQ(reports.size(), 2u) << "one for each cluster of the step";
    for (JobStatusOutboundTransaction* tx : reports) {
      EXPECT_EQ(tx->number(), c.number);
      const std::vector<char> bytes = bytesOf(tx);
      tx->rel_ref(nullptr);
      ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
      in.decode();
      ASSERT_TRUE(in.skiprecord());
      string id;
      int when = 0;
      ASSERT_TRUE(in.route(id) && in.route(when));
      EXPECT_STREQ(id.data(), r->id().data());
      EXPECT_EQ(when, static_cast<int>(T));
      if (std::string(c.trailing) == "code") {
        int code = -1;
        ASSERT_TRUE(in.route(code));
        EXPECT_EQ(code, c.code);
      } else if (std::string(c.trailing) == "machine") {
        string machine("unset");
        ASSERT_TRUE(in.route(machine));
        EXPECT_STREQ(machine.data(), c.machine);
      }
      int more = 0;
      EXPECT_FALSE(in.route(more)) << "the record ends there";
    }
  }
  // A cluster that is down, or whose central manager's contact is not known, hears nothing.
  for (int flag : {ZqMCluster::UP, ZqMCluster::CONTACT_KNOWN}) {
    ZqMCluster* west = ZqMCluster::find("west");
    ASSERT_NE(west, nullptr);
    west->changeFlag(flag, 0);
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      g_keep_reports = true;
    }
    locked(r, [&] { dispatch::tellCM(*daemon, r, Step::COMPLETED, string()); });
    std::vector<JobStatusOutboundTransaction*> reports;
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      reports.swap(g_reports);
      g_keep_reports = false;
    }
    EXPECT_EQ(reports.size(), 1u) << "east only";
    for (JobStatusOutboundTransaction* tx : reports) tx->rel_ref(nullptr);
    west->changeFlag(flag, 1);
    west->rel_ref("test");
  }
  r->rel_stepRef("test");
}

TEST_F(ScaleAcross, ADispatchTimeThatDiffersVacatesTheStep) {
  ScheddStep* r = scaleStep({"east", "west"});
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(dispatch(r, {"east", "west"}), 1);
  EXPECT_EQ(resources(r->id().data(), "east", T + 1, {"127.0.0.2"}), 1);
  EXPECT_EQ(resources(r->id().data(), "west", T + 2, {"127.0.0.7"}), -1);
  EXPECT_EQ(log.count("is inconsistent with the step dispatch time"), 2);
  EXPECT_EQ(log.count("sent by cluster east"), 1);
  EXPECT_EQ(log.count("sent by cluster west"), 1);
  // Vacated, back in Idle: its clusters keep no machines and hear it vacated.
  EXPECT_EQ(state(r), Step::IDLE);
  EXPECT_EQ(machineCount(r, "east"), 0);
  EXPECT_EQ(sentTo("east", 177), 1);
  EXPECT_EQ(sentTo("west", 177), 1);
  EXPECT_TRUE(node->got().empty());
  settle();
  r->rel_stepRef("test");
}

// The dispatch time travels in 64 bits at this protocol version and in 32 at an older
// negotiator's; it is compared with the step's in 64 bits. A time past 2038 that an older
// peer could only send held at its limit never matches.
TEST_F(ScaleAcross, TheDispatchTimeTravelsInThePeersWidth) {
  const int64_t late = (int64_t(1) << 33) + 5;  // in 2242
  const int older = ZqStream::WIDE_TIME_VERSION - 1;
  struct Case {
    const char* label;
    int64_t stepTime;
    int version;           // both clusters' negotiators
    int64_t east, west;    // the times they send
    int reply;             // to the last delivery
    int state;
  };
  const Case cases[] = {
      {"this version, past 2038", late, ZqStream::CURRENT_VERSION, late, late, 1, Step::PENDING},
      {"this version, past 2038, one second apart", late, ZqStream::CURRENT_VERSION, late,
       late + 1, -1, Step::IDLE},
      {"this version, 32 bits apart", late, ZqStream::CURRENT_VERSION, late,
       late + (int64_t(1) << 32), -1, Step::IDLE},
      {"an older version", T, older, T, T, 1, Step::PENDING},
      {"an older version, past 2038", late, older, late, late, -1, Step::IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScheddStep* r = scaleStep({"east", "west"});
    EXPECT_EQ(dispatch(r, {"east", "west"}, c.stepTime), 1);
    EXPECT_EQ(resources(r->id().data(), "east", c.east, {"127.0.0.2"}, nullptr, nullptr, c.version), 1);
    EXPECT_EQ(resources(r->id().data(), "west", c.west, {"127.0.0.7"}, nullptr, nullptr, c.version),
              c.reply);
    EXPECT_EQ(state(r), c.state);
    EXPECT_TRUE(within(20, [&] { return !waiting(r); }));
    settle();
    r->rel_stepRef("test");
  }
}

TEST_F(ScaleAcross, OnlyTheSendersMachinesAreTaken) {
  ScheddStep* r = scaleStep({"east", "west"});
  const string owner = r->step()->owner;
  const string program = r->step()->stepVars().executable;
  EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.2"}, nullptr, "intruder"), 1);
  locked(r, [&] {
    EXPECT_EQ(std::string(r->step()->owner.data()), std::string(owner.data()));
    EXPECT_EQ(std::string(r->step()->stepVars().executable.data()), std::string(program.data()));
  });
  EXPECT_EQ(machineCount(r, "east"), 1);
  // west may not hand over a machine east gave, nor more than the step can use.
  EXPECT_EQ(resources(r->id().data(), "west", T, {"127.0.0.2"}), -1);
  EXPECT_EQ(resources(r->id().data(), "west", T, {"127.0.0.7", "127.0.0.8", "127.0.0.9"}), -1);
  EXPECT_EQ(machineCount(r, "west"), 0);
  r->rel_stepRef("test");
}

// 108 and 109 from anyone but a central manager of the cluster they name are refused without
// an answer and change nothing.
TEST_F(ScaleAcross, OnlyTheNamedClustersCentralManagerIsHeard) {
  ScheddStep* r = scaleStep({"east", "west"});
  const std::string jobId = std::string(r->scheddJob()->id().data());
  struct Case {
    const char* label;
    ProvenIdentity who;
  } cases[] = {
      {"a machine that is not its central manager",
       zqtest::provenCluster(Machine::get_machine("127.0.0.9"), "east")},
      {"another cluster's central manager", zqtest::provenCluster(cm("west"), "west")},
      {"this cluster's daemon credentials", zqtest::provenSender(cm("east"))},
      {"an unproven sender", ProvenIdentity{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.2"}, &c.who), NO_REPLY);
    EXPECT_EQ(jobMap(jobId, "east", "map", "cred", &c.who), NO_REPLY);
    EXPECT_EQ(machineCount(r, "east"), 0);
    locked(r, [&] { EXPECT_EQ(zm(r)->clusterAttribute("east")->jobMap, nullptr); });
    EXPECT_TRUE(sent().empty());
  }
  r->rel_stepRef("test");
}

TEST_F(ScaleAcross, JobMapsReachTheNamedClustersAttribute) {
  ScheddStep* r = scaleStep({"east"});
  const std::string jobId = std::string(r->scheddJob()->id().data());
  auto maps = [&] {
    std::string out;
    locked(r, [&] {
      ZmClusterAttribute* a = zm(r)->clusterAttribute("east");
      out = std::string(a->jobMap ? std::string(a->jobMap->dptr, a->jobMap->dsize) : "-") + "/" +
            (a->credentialMap ? std::string(a->credentialMap->dptr, a->credentialMap->dsize) : "-");
    });
    return out;
  };
  struct Case {
    const char* label;
    const char* job;
    const char* cluster;
    const char* map;
    const char* cred;
    int reply;
    std::string after;
  } cases[] = {
      {"both maps", jobId.c_str(), "east", "m1", "c1", 1, "m1/c1"},
      {"no credential map keeps the one held", jobId.c_str(), "east", "m2", "", 1, "m2/c1"},
      {"no job map removes it", jobId.c_str(), "east", "", "c3", 1, "-/c3"},
      {"a cluster the step does not list", jobId.c_str(), "west", "m4", "c4", 0, "-/c3"},
      {"an unknown job", "main.77", "east", "m5", "c5", 0, "-/c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(jobMap(c.job, c.cluster, c.map, c.cred), c.reply);
    EXPECT_EQ(maps(), c.after);
  }
  r->rel_stepRef("test");
}

// The wait runs out once: the step is vacated, logged once, and its thread ends; a wait whose
// resources all came in first does nothing.
TEST_F(ScaleAcross, TheResourceWaitVacatesOnce) {
  FakeClock clock;
  Clock* before = Clock::install(&clock);
  LogCapture log(D_ALWAYS | D_MUSTER);
  ScheddStep* late = scaleStep({"east", "west"});
  ScheddStep* done = scaleStep({"east"});
  EXPECT_EQ(dispatch(late, {"east", "west"}), 1);
  EXPECT_EQ(dispatch(done, {"east"}), 1);
  EXPECT_EQ(resources(late->id().data(), "east", T, {"127.0.0.5"}), 1);
  EXPECT_EQ(resources(done->id().data(), "east", T, {"127.0.0.2"}), 1);
  EXPECT_EQ(state(done), Step::PENDING);
  // Its resources all in, done's wait was cancelled: its thread ended without acting.
  EXPECT_TRUE(within(20, [&] { return !waiting(done); }));
  // Armed again while it waits: the same thread waits for the new time.
  locked(late, [&] { scaleacross::startSATimer(late); });
  const std::string started = std::string("Starting the resource wait of step ") + late->id().data();
  EXPECT_EQ(log.count(started), 1);
  clock.advance(61 * 1000);
  EXPECT_TRUE(within(20, [&] { return !waiting(late) && !waiting(done); }));
  const std::string line = std::string("Step ") + late->id().data() + " timed out waiting for resources.";
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(log.count("timed out waiting for resources"), 1);
  EXPECT_EQ(state(late), Step::IDLE);
  EXPECT_EQ(machineCount(late, "east"), 0);
  EXPECT_EQ(sentTo("west", 177), 1);
  EXPECT_EQ(state(done), Step::PENDING);
  clock.advance(120 * 1000);
  settle();
  EXPECT_EQ(log.count("timed out waiting for resources"), 1);
  Clock::install(before);
  late->rel_stepRef("test");
  done->rel_stepRef("test");
}

// A cluster that went down: only the listed scale-across steps that run there are vacated.
TEST_F(ScaleAcross, ClusterFailureVacatesOnlyStepsOfThatCluster) {
  ScheddStep* east = scaleStep({"east"});
  ScheddStep* west = scaleStep({"west"});
  ScheddStep* plain = stepIn(Step::IDLE, {});
  for (ScheddStep* r : {east, west, plain})
    locked(r, [&] { dispatch::requeueStep(*daemon, r, Step::RUNNING); });
  ZqMCluster* c = ZqMCluster::find("east");
  ASSERT_NE(c, nullptr);
  daemon->startClusterUpThread(c);
  LogCapture log(D_ALWAYS | D_MUSTER);
  std::vector<char> in = zqtest::records([&](ZqStream& s) {
    string c("east");
    Vector<string> steps(0, 5);
    for (ScheddStep* r : {east, west, plain}) steps.insert(r->id());
    s.route(c);
    s.route(steps);
  });
  Machine* self = Machine::get_machine("localhost");
  EXPECT_EQ(replyOf(zqtest::runInbound<ClusterFailureInboundTransaction>(187, in, zqtest::provenSender(self), self)), 1);
  EXPECT_TRUE(within(20, [&] { return state(east) != Step::RUNNING; }));
  settle();
  EXPECT_EQ(state(west), Step::RUNNING);
  EXPECT_EQ(state(plain), Step::RUNNING);
  EXPECT_EQ(log.count("is not a scale-across step of cluster east"), 2);
  // Marked down through the daemon's hook, as every other end of a cluster's contact.
  EXPECT_FALSE(c->hasFlag(ZqMCluster::UP));
  EXPECT_EQ(log.count("Cluster east is down."), 1);
  c->rel_ref("test");
  for (ScheddStep* r : {east, west, plain}) r->rel_stepRef("test");
}

// The class checks of a re-parsed scale-across job, on the main cluster and for a
// distributing copy (which also takes its class's default resources).
TEST_F(ScaleAcross, ClassChecksOfAScaleAcrossJob) {
  struct Case {
    const char* label;
    const char* cls;
    int copyFlag;
    int64_t hard, soft;
    int rc;
    const char* says;
  } cases[] = {
      {"a class that allows them", "sa", 0, 7200, 3600, 0, ""},
      {"a class that does not", "plain", 0, -1, -1, -4, "Class plain does not allow jobs that require scale-across"},
      {"a copy within its limits", "sa", StepVars::DISTRIBUTING_COPY, 3600, -1, 0, ""},
      {"a copy over both limits", "sa", StepVars::DISTRIBUTING_COPY, 9000, 4000, -5,
       "The hard wall clock limit"},
      {"a copy of a class no stanza names", "nowhere", StepVars::DISTRIBUTING_COPY, -1, -1, -4,
       "Class nowhere does not allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScheddStep* r = scaleStep({});
    ZmStep* s = zm(r);
    locked(r, [&] {
      s->stepVars().className = c.cls;
      s->stepVars().flags |= c.copyFlag;
      s->stepVars().wallClock()->hard = c.hard;
      s->stepVars().wallClock()->soft = c.soft;
    });
    string message;
    EXPECT_EQ(scaleacross::checkJobClasses(*r->scheddJob()->job(), message), c.rc);
    EXPECT_NE(std::string(message.data()).find(c.says), std::string::npos) << message.data();
    if (c.rc == -5) { EXPECT_NE(std::string(message.data()).find("The soft wall clock limit"), std::string::npos); }
    if (c.rc == 0 && c.copyFlag) {
      locked(r, [&] {
        UiLink<Node>* link = nullptr;
        Node* n = s->getFirstNode(link);
        ASSERT_NE(n, nullptr);
        EXPECT_NE(n->resourceReqs.getResourceReq("Memory"), nullptr);
        ContextList<Task>::cursor_t tc = nullptr;
        Task* t = n->tasks.list.next(tc);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->resourceReqs.getResourceReq("ConsumableCpus"), nullptr);
      });
    }
    r->rel_stepRef("test");
  }
}

TEST_F(ScaleAcross, AJobMapIsBounded) {
  ScheddStep* r = scaleStep({"east"});
  const std::string jobId = std::string(r->scheddJob()->id().data());
  const size_t most = ZmClusterAttribute::MAX_MAP_BYTES;
  EXPECT_EQ(jobMap(jobId, "east", std::string(most + 1, 'x'), "c"), NO_REPLY);
  locked(r, [&] { EXPECT_EQ(zm(r)->clusterAttribute("east")->jobMap, nullptr); });
  EXPECT_EQ(jobMap(jobId, "east", std::string(most, 'x'), "c"), 1);
  locked(r, [&] {
    ASSERT_NE(zm(r)->clusterAttribute("east")->jobMap, nullptr);
    EXPECT_EQ(static_cast<size_t>(zm(r)->clusterAttribute("east")->jobMap->dsize), most);
  });
  r->rel_stepRef("test");
}

// The job queue daemon stops while a step waits for west: read back from the store, the step
// has its clusters, east's machines and its wait again, and is then started or vacated once.
TEST_F(ScaleAcross, AWaitingStepComesBackFromTheStore) {
  for (bool westDelivers : {true, false}) {
    SCOPED_TRACE(westDelivers ? "west delivers after the restart" : "the wait runs out");
    start("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = main\nCLUSTER_TIMEOUT = 60\nCLUSTER_AUTH_DIR = " + keys +
          "/main\n");
    loadClustersUp();
    {
      std::lock_guard<std::mutex> g(g_sent_m);
      g_sent.clear();
    }
    FakeClock clock;
    Clock* before = Clock::install(&clock);
    LogCapture log(D_ALWAYS);
    ScheddStep* r = scaleStep({"east", "west"});
    const std::string jobId = std::string(r->scheddJob()->id().data());
    const std::string id = std::string(r->id().data());
    EXPECT_EQ(jobMap(jobId, "east", "east map", "c"), 1);
    EXPECT_EQ(jobMap(jobId, "west", "west map", "c"), 1);
    EXPECT_EQ(dispatch(r, {"east", "west"}), 1);
    EXPECT_EQ(resources(id, "east", T, {"127.0.0.2"}), 1);
    Job* old = r->scheddJob()->job();
    const std::string stored = record_bytes::encode(*old, Job::STORE_ROUTE);
    ASSERT_FALSE(stored.empty());
    // The old process's wait ends with it.
    locked(r, [&] { scaleacross::cancelSATimer(zm(r)); });
    EXPECT_TRUE(within(20, [&] { return !waiting(r); }));
    r->rel_stepRef("test");
    daemon->deleteJob(old);
    std::string error;
    auto* back = dynamic_cast<Job*>(record_bytes::decode(stored, Job::STORE_ROUTE, KIND_Job, error));
    ASSERT_NE(back, nullptr) << error;
    back->get_ref("test");
    back->rel_ref("spool");
    jobs.push_back(back);
    daemon->doScanQueueJob(back);
    ScheddStep* again = daemon->findStep(string(id.c_str()), "test");
    ASSERT_NE(again, nullptr);
    locked(again, [&] {
      EXPECT_EQ(zm(again)->stepClusterNames(), (std::vector<std::string>{"east", "west"}));
    });
    EXPECT_EQ(machineCount(again, "east"), 1);
    EXPECT_TRUE(waiting(again));
    if (westDelivers) { EXPECT_EQ(resources(id, "west", T, {"127.0.0.7"}), 1); }
    clock.advance(61 * 1000);
    EXPECT_TRUE(within(20, [&] { return !waiting(again); }));
    EXPECT_EQ(state(again), westDelivers ? Step::PENDING : Step::IDLE);
    EXPECT_EQ(log.count("timed out waiting for resources"), westDelivers ? 0 : 1);
    EXPECT_EQ(sentTo("east", 177), westDelivers ? 0 : 1);
    EXPECT_EQ(sentTo("east", 179), westDelivers ? 1 : 0);
    // West's machine has no node here: the fan-out to it waits out its time on this clock.
    EXPECT_TRUE(within(30, [&] {
      clock.advance(10 * 1000);
      return quiet();
    }));
    EXPECT_EQ(log.count("timed out waiting for resources"), westDelivers ? 0 : 1);
    Clock::install(before);
    again->rel_stepRef("test");
  }
}

// Once a step runs across east and west, each cluster's machines hear its orders with the
// proof of this cluster, and what they send about the step (their reports, their starters'
// fetches) is heard from another cluster only from a machine that cluster gave that step.
TEST_F(ScaleAcross, AnotherClustersMachineIsHeardOnlyForTheStepThatClusterGaveIt) {
  ScheddStep* r = scaleStep({"east", "west"});
  EXPECT_EQ(dispatch(r, {"east", "west"}), 1);
  EXPECT_EQ(resources(r->id().data(), "east", T, {"127.0.0.2"}), 1);
  EXPECT_EQ(resources(r->id().data(), "west", T, {"127.0.0.7"}), 1);
  ASSERT_EQ(state(r), Step::PENDING);
  ScheddStep* plain = stepIn(Step::RUNNING, {"127.0.0.2"});

  // The orders: one fan-out per cluster, in the order met; a machine of no cluster is reached
  // with this cluster's credentials.
  const auto groups = scaleacross::groupByCluster({"127.0.0.7", "127.0.0.2", "127.0.0.9", "127.0.0.7"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_STREQ(groups[0].first.data(), "west");
  EXPECT_EQ(groups[0].second, (std::vector<string>{"127.0.0.7", "127.0.0.7"}));
  EXPECT_STREQ(groups[1].first.data(), "east");
  EXPECT_STREQ(groups[2].first.data(), "");

  Machine* east2 = Machine::get_machine("127.0.0.2");
  Machine* west7 = Machine::get_machine("127.0.0.7");
  struct Case {
    const char* what;
    ScheddStep* step;
    ProvenIdentity who;
    bool heard;
  } cases[] = {
      {"east's machine of the step", r, zqtest::provenCluster(east2, "east"), true},
      {"west's machine of the step", r, zqtest::provenCluster(west7, "west"), true},
      {"east's machine proven by west", r, zqtest::provenCluster(east2, "west"), false},
      {"west's machine proven by east", r, zqtest::provenCluster(west7, "east"), false},
      {"a cluster the step does not list", r, zqtest::provenCluster(east2, "north"), false},
      {"a step that is not scale-across", plain, zqtest::provenCluster(east2, "east"), false},
      {"an unknown step", nullptr, zqtest::provenCluster(east2, "east"), false},
      {"a machine of this cluster (its own checks follow)", plain, zqtest::provenSender(east2), true},
  };
  for (const Case& c : cases) {
    bool heard = false;
    if (c.step)
      locked(c.step, [&] { heard = scaleacross::otherClusterSenderOk(c.step->step(), c.who, c.step->id(), "TEST"); });
    else
      heard = scaleacross::otherClusterSenderOk(nullptr, c.who, "nowhere.1.0", "TEST");
    EXPECT_EQ(heard, c.heard) << c.what;
  }
  plain->rel_stepRef("test");
  r->rel_stepRef("test");
}

// A scale-across step runs on other clusters' machines, which take no checkpoint order from
// this cluster: its owner's order is refused, nothing is marked and nothing goes to a machine,
// while the same order for a step of this cluster's machines goes out.
TEST_F(ScaleAcross, ACheckpointOfAScaleAcrossStepIsRefused) {
  ScheddStep* across = stepIn(Step::RUNNING, {"127.0.0.2"}, false, StepVars::RESTARTABLE | StepVars::SCALE_ACROSS);
  ScheddStep* plain = stepIn(Step::RUNNING, {"127.0.0.2"});
  for (ScheddStep* r : {across, plain})
    locked(r, [&] {
      r->step()->stepVars().checkpoint = StepVars::CKPT_YES;
      r->scheddJob()->job()->credential().uid = 0;
      r->scheddJob()->job()->credential().userName = "root";
    });
  const ProvenIdentity owner = zqtest::provenSender(Machine::get_machine("127.0.0.2"), 0);
  auto order = [&](ScheddStep* r, string& refusal) {
    auto* p = new ScheddCkptParms;
    p->get_ref("test");
    p->stepId = r->id();
    const int taken = checkpoint::takeOrder(*daemon, p, owner, &refusal);
    p->rel_ref("test");
    return taken;
  };
  string refusal;
  EXPECT_EQ(order(across, refusal), 0);
  EXPECT_NE(std::string(refusal.data()).find("2512-722 The request is ignored. The main scale-across cluster does "
                                             "not support this command."),
            std::string::npos)
      << refusal.data();
  locked(across, [&] {
    EXPECT_EQ(across->step()->ckptInProgress, 0);
    EXPECT_EQ(across->step()->ckptOrderType, 0);
  });

  string none;
  EXPECT_EQ(order(plain, none), 1) << none.data();
  ASSERT_TRUE(zqtest::within(10, [&] { return ordersGot(94) > 0; }));
  EXPECT_TRUE(zqtest::within(10, [&] { return quiet(); }));
  EXPECT_EQ(ordersGot(94), 1) << "only the plain step's order reached a machine";
  plain->rel_stepRef("test");
  across->rel_stepRef("test");
}
