// The main cluster's distribution of scale-across jobs on a real negotiator daemon object:
// which requested clusters are sent the job and the notes for the others, the order to the
// job's job queue daemon (a fake one over the machine's real queue) and its answer, an order
// that cannot be sent, the wait for the arrivals, and the daemon's failure notices (183) from
// the right and the wrong sender.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/scale/Distribution.h"
#include "cm/scale/StepArrival.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/MachineQueue.h"
#include "cm/trans/JobIntake.h"
#include "cm/trans/PrioOrder.h"
#include "lib/model/StepCmdParms.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/FakeSchedd.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

using namespace ScaleAcross;

// east: this cluster, the main one; west and south: local clusters; north: no scale-across.
const char* const kAdmin =
    "default: type = class\n\tmaxjobs = 100\n"
    "default: type = user\n\tmaxjobs = 100\n"
    "default: type = group\n\tmaxjobs = 100\n"
    "default: type = machine\n"
    "localhost: type = machine\n"
    "east: type = cluster\n\tcentral_managers = localhost\n\tmain_scale_across_cluster = true\n"
    "west: type = cluster\n\tcentral_managers = 127.0.0.2\n\tallow_scale_across_jobs = true\n"
    "south: type = cluster\n\tcentral_managers = 127.0.0.3\n\tallow_scale_across_jobs = true\n"
    "north: type = cluster\n\tcentral_managers = 127.0.0.4\n";

class DistributionAtMain : public zqtest::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    orders = new zqtest::FakeDaemon;
    startSuiteDaemon(kAdmin,
                     "CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\n"
                     "SCALE_ACROSS_RESPONSE_TIMEOUT = 40\nLOCAL_CM_POLLING_INTERVAL = 0\n",
                     orders->port(), "test_cm_distribution");
    ZqMCluster::load();
  }
  static void TearDownTestSuite() {
    ZqMCluster::clear_known();
    CommandFixture::TearDownTestSuite();
  }
  void SetUp() override {
    CommandFixture::SetUp();
    ASSERT_EQ(scaleAcrossClusterRole(), 2);
    for (const char* c : {"west", "south", "north"}) mc(c)->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    mc("west")->changeFlag(ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, 1);
    prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS; };
    orders->answer(173, 0);
  }
  static ZqMCluster* mc(const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    if (c) c->rel_ref("test");  // the registry keeps it
    return c;
  }
  // A scale-across job of alice asking for the clusters, its step id id + ".0".
  cmStep* saStep(const char* id, const std::vector<std::string>& requested,
                 const char* schedd = "localhost") {
    cmJob* j = job(id, "alice", schedd);
    setList(j->makeClusterInfo().requestedClusters, requested);
    return step(j, (std::string(id) + ".0").c_str());
  }
  static cmJob* jobOf(cmStep* s) { return dynamic_cast<cmJob*>(s->job); }
  static std::vector<std::pair<std::string, ArrivalState>> arrivals(cmStep* s) {
    std::vector<std::pair<std::string, ArrivalState>> out;
    for (auto& e : s->getScaleAcross()->arrival_states.entries()) out.emplace_back(e.first.data(), e.second);
    return out;
  }
  static void setArrival(cmStep* s, const char* cluster, ArrivalState to) {
    s->scale_across_lock.p();
    s->getScaleAcross()->arrival_states.state(mc(cluster), to);
    s->scale_across_lock.v();
  }
  static ArrivalState arrival(cmStep* s, const char* cluster) {
    s->scale_across_lock.p();
    ArrivalState st = s->getScaleAcross()->arrival_states.stateOf(mc(cluster));
    s->scale_across_lock.v();
    return st;
  }
  // The distribution orders the fake job queue daemon took: job id, then the clusters.
  std::vector<std::vector<std::string>> distributions() {
    std::vector<std::vector<std::string>> out;
    for (zqtest::Order& o : deliveredOrders())
      if (o.number == 173) out.push_back(o.fields);
    return out;
  }
  // A failure notice (183) from machine m; the integer answered.
  int notice(const char* step_id, int reason, const char* cluster, Machine* m) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string id(step_id), c(cluster);
      s.route(id);
      s.route(reason);
      s.route(c);
    });
    return zqtest::answerOf(
        zqtest::runInbound<DistributeFailInboundTransaction>(183, in, zqtest::provenSender(m), m));
  }
};

TEST_F(DistributionAtMain, RequestedClustersAreSentTheJobOrNotedWithTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> requested;
    int west_flags;  // besides none for the others
    std::vector<std::vector<std::string>> sent;
    const char* notes;
    std::vector<std::pair<std::string, ArrivalState>> arrivals;
  } cases[] = {
      {"any: every local cluster", {"any"}, ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN,
       {{"east.1", "west"}}, "Cluster south: cluster is down\n",
       {{"west", SENT}, {"south", NOT_SENT}}},
      {"none: every local cluster", {}, ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN,
       {{"east.2", "west"}}, "Cluster south: cluster is down\n",
       {{"west", SENT}, {"south", NOT_SENT}}},
      {"the main, an unknown and a cluster without scale-across",
       {"east", "nowhere", "north"}, ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, {},
       "Cluster east: the main cluster\nCluster nowhere: unknown cluster\n"
       "Cluster north: does not allow scale-across jobs\n",
       {}},
      {"up without a known contact", {"west", "south"}, ZqMCluster::UP, {},
       "Cluster west: CM contact is unknown.\nCluster south: cluster is down\n",
       {{"west", NOT_SENT}, {"south", NOT_SENT}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mc("west")->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    mc("west")->changeFlag(c.west_flags, 1);
    const std::string id = "east." + std::to_string(++n);
    cmStep* s = saStep(id.c_str(), c.requested);
    EXPECT_EQ(distributeJob(jobOf(s)), c.sent.empty() ? 0 : 1);
    EXPECT_EQ(distributions(), c.sent);
    clearOrders();
    orders->answer(173, 0);
    EXPECT_EQ(std::string(distributionNotes(s).data()), c.notes);
    EXPECT_EQ(arrivals(s), c.arrivals);
    EXPECT_EQ(s->getScaleAcross()->step_timer.armed() != 0, !c.sent.empty())
        << "the timer runs while an answer is awaited";
  }
}

TEST_F(DistributionAtMain, AClusterIsSentTheJobOnceUntilItIsGivenBack) {
  cmStep* s = saStep("east.1", {"west"});
  for (ArrivalState held : {SENT, RECEIVED, TIMEOUT}) {
    SCOPED_TRACE(stateName(held));
    setArrival(s, "west", held);
    EXPECT_EQ(distributeJob(jobOf(s)), 0);
    EXPECT_TRUE(distributions().empty());
    EXPECT_EQ(arrival(s, "west"), held);
  }
  // The daemon could not take the order (1: job unknown): west is offered again.
  setArrival(s, "west", NOT_SENT);
  orders->answer(173, 1);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(distributeJob(jobOf(s)), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return arrival(s, "west") == NOT_SENT; }));
  EXPECT_EQ(log.count("get ack=1"), 1);
  EXPECT_EQ(waitForDistribute(s), 1) << "nothing is SENT: the wait ends at once";
  orders->answer(173, 0);
  ASSERT_EQ(distributeJob(jobOf(s)), 1);
  EXPECT_EQ(distributions().size(), 2u);
  EXPECT_EQ(arrival(s, "west"), SENT);
}

TEST_F(DistributionAtMain, AnOrderWithoutADaemonMachineGivesItsClustersBack) {
  cmStep* s = saStep("east.1", {"west"});
  jobOf(s)->scheddHost = "";  // no longer known as a machine
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(distributeJob(jobOf(s)), 0);
  EXPECT_EQ(log.count("SA: Distribute: schedd_machine()==NULL"), 1);
  EXPECT_EQ(arrival(s, "west"), NOT_SENT) << "nothing will answer for it";
  EXPECT_FALSE(s->getScaleAcross()->step_timer.armed());
  EXPECT_EQ(waitForDistribute(s), 1);
}

TEST_F(DistributionAtMain, TheWaitEndsWhenEveryClusterAnsweredOrAtTheTimer) {
  cmStep* s = saStep("east.1", {"west"});
  ASSERT_EQ(distributeJob(jobOf(s)), 1);
  ScaleAcrossStepData* sa = s->getScaleAcross();
  std::thread answer([&] {
    s->scale_across_lock.p();
    sa->arrival_states.post(mc("west"));
    s->scale_across_lock.v();
  });
  EXPECT_EQ(waitForDistribute(s), 1);
  answer.join();
  EXPECT_EQ(arrival(s, "west"), RECEIVED);
  EXPECT_FALSE(sa->step_timer.armed()) << "cancelled once everything arrived";

  // No answer within the time: the cluster times out and is reported down.
  setArrival(s, "west", SENT);
  s->scale_across_lock.p();
  sa->step_timer.enable(50, &sa->step_event);
  s->scale_across_lock.v();
  EXPECT_EQ(waitForDistribute(s), 0);
  EXPECT_EQ(arrival(s, "west"), TIMEOUT);
  EXPECT_TRUE(zqtest::within(10, [&] { return !mc("west")->hasFlag(ZqMCluster::UP); }));
}

TEST_F(DistributionAtMain, FailureNoticesComeOnlyFromTheStepsDaemonForAClusterItWasSentTo) {
  cmStep* s = saStep("east.1", {"west", "south"});
  Machine* other = Machine::get_machine("otherschedd");
  struct Case {
    const char* what;
    const char* step;
    int reason;
    const char* cluster;
    Machine* from;
    ArrivalState west_before, west_after;
    const char* line;
  } cases[] = {
      {"reason 1: offered again", "east.1.0", 1, "west", local, SENT, NOT_SENT, nullptr},
      {"reason 2: timed out", "east.1.0", 2, "west", local, SENT, TIMEOUT, nullptr},
      {"another daemon", "east.1.0", 1, "west", other, SENT, SENT,
       "step east.1.0 is not of the job queue daemon on otherschedd. Ignored."},
      {"a cluster it was not sent to", "east.1.0", 1, "west", local, NOT_SENT, NOT_SENT,
       "step east.1.0 was not sent to cluster west (state NOT_SENT). Ignored."},
      {"an unknown cluster", "east.1.0", 1, "nowhere", local, SENT, SENT,
       "can not locate cluster with cluster name nowhere"},
      {"an unknown step", "east.9.0", 1, "west", local, SENT, SENT,
       "receive DistributeFailInboundTransaction for non-existing step east.9.0 from localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setArrival(s, "west", c.west_before);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(notice(c.step, c.reason, c.cluster, c.from), 1) << "answered once read";
    EXPECT_EQ(arrival(s, "west"), c.west_after);
    if (c.line) { EXPECT_EQ(log.count(c.line), 1); }
  }
  EXPECT_TRUE(mc("west")->hasFlag(ZqMCluster::UP)) << "a failure notice marks no cluster down";
}

// A step arriving at the main cluster: its copies as the job queue daemon reports them
// become its arrival states; with no copy anywhere the job is distributed again at once,
// unless the step is held, moving or being modified.
TEST_F(DistributionAtMain, AnArrivalTakesTheCopiesItsDaemonReports) {
  mc("south")->changeFlag(ZqMCluster::STATE_FLAGS, 0);
  struct Case {
    const char* what;
    std::vector<std::string> copies;
    int flags;
    std::vector<std::pair<std::string, ArrivalState>> arrivals;
    bool timer;
    size_t distributed;
  } cases[] = {
      {"one reachable, one down", {"west", "south", "nowhere"}, 0, {{"west", SENT}, {"south", TIMEOUT}}, true, 0},
      {"only down clusters", {"south"}, 0, {{"south", TIMEOUT}}, false, 0},
      {"no copy: distributed again", {}, 0, {{"west", SENT}}, true, 1},
      {"no copy, held by its user", {}, 0x10, {{"west", NOT_SENT}}, false, 0},
      {"no copy, being modified", {}, 0x8000, {{"west", NOT_SENT}}, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "east." + std::to_string(++n);
    cmStep* known = saStep(id.c_str(), {"west"});
    known->flags |= c.flags;
    setArrival(known, "west", RECEIVED);  // what an earlier arrival left
    cmStep* arrived = cmtest::oneNodeStep((id + ".0").c_str());
    arrived->stepVars().flags |= StepVars::SCALE_ACROSS;
    arrived->initializeScaleAcrossStepData();
    for (const std::string& name : c.copies) arrived->getScaleAcross()->copy_clusters.push_back(name.c_str());
    processDuplicateScaleAcrossStep(known, arrived, daemon->scheduler);
    EXPECT_EQ(arrivals(known), c.arrivals);
    EXPECT_EQ(known->getScaleAcross()->step_timer.armed() != 0, c.timer);
    EXPECT_EQ(distributions().size(), c.distributed);
    clearOrders();
    orders->answer(173, 0);
    delete arrived;
  }
}

TEST_F(DistributionAtMain, ANewStepWithoutCopiesIsDistributedAtOnceUnlessHeld) {
  cmStep* s = saStep("east.1", {"west"});
  processNewScaleAcrossStep(s);
  EXPECT_EQ(distributions(), (std::vector<std::vector<std::string>>{{"east.1", "west"}}));
  clearOrders();
  cmStep* held = saStep("east.2", {"west"});
  held->flags |= 0x10;
  processNewScaleAcrossStep(held);
  EXPECT_TRUE(distributions().empty());
  EXPECT_EQ(arrivals(held), (std::vector<std::pair<std::string, ArrivalState>>{}));
}

// The copies travel as the step's cluster list; only clusters configured here are kept.
TEST_F(DistributionAtMain, TheCopiesAreReadWithTheStep) {
  cmStep* s = saStep("east.1", {"west"});
  setArrival(s, "west", RECEIVED);
  setArrival(s, "south", RECEIVED);
  std::vector<char> bytes = zqtest::records([&](ZqStream& out) {
    out.setRouteFlag(0x3100001F);  // the form that carries the clusters
    Element* e = s;
    EXPECT_TRUE(Element::route_element(out, e));
  });
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.skiprecord();
  in.setRouteFlag(0x3100001F);
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in, got));
  auto* copy = dynamic_cast<cmStep*>(got);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->findScaleAcross(), nullptr);
  std::vector<std::string> names;
  for (const string& n : copy->findScaleAcross()->copy_clusters) names.push_back(n.data());
  EXPECT_EQ(names, (std::vector<std::string>{"west", "south"}));
  Element::free_elem(got);
}

// The maps that come back with a job: applied only when they name the job, never changing
// its id, owner or credentials; bounded; one that cannot be read discards the job.
TEST_F(DistributionAtMain, JobMapsComeBackBoundedAndNameTheirJob) {
  const int kJobMap = 0x3A000069;
  // A map: the job as another cluster's daemon routed it, with what a map may change and
  // what it may not.
  auto map = [&](const char* name, const char* jcf, const char* owner) {
    auto* other = new cmJob;
    other->get_ref("test");
    other->name = name;
    other->number = 99;
    other->jcfText = jcf;
    other->submittingUser = owner;
    other->credential().userName = owner;
    std::vector<char> bytes = zqtest::records([&](ZqStream& out) {
      out.setRouteFlag(static_cast<RouteFlag_t>(kJobMap));
      Element* e = other;
      EXPECT_TRUE(Element::route_element(out, e));
    });
    other->rel_ref("test");
    return bytes;
  };
  // What follows a job: the two kinds, each with its map.
  auto maps = [&](std::vector<std::pair<int, std::vector<char>>> entries, bool cut = false) {
    return zqtest::records([&](ZqStream& out) {
      for (auto& [kind, bytes] : entries) {
        int k = kind;
        out.route(k);
        if (k == 0 || cut) continue;
        datum d{bytes.data(), static_cast<int>(bytes.size())};
        out.route(&d);
      }
    });
  };
  struct Case {
    const char* what;
    std::vector<char> follows;
    int result;
    const char* jcf;  // the job's text afterwards
    const char* line;
  } cases[] = {
      {"no maps", maps({{0, {}}, {0, {}}}), 1, "original", nullptr},
      {"a map of the job", maps({{kJobMap, map("east.1", "mapped", "mallory")}, {0, {}}}), 1, "mapped",
       "Applying job map buffer to scale across job east.1."},
      {"a map of another job", maps({{kJobMap, map("east.2", "mapped", "mallory")}, {0, {}}}), 1,
       "original", "Cannot apply job map buffer to job east.1."},
      {"cut short", maps({{kJobMap, {}}}, true), 0, "original",
       "Error encountered routing job map buffer for job east.1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* s = saStep("east.1", {"west"});
    cmJob* j = jobOf(s);
    j->jcfText = "original";
    j->number = 1;
    j->submittingUser = "alice";
    ZqStream in(new MemoryConnection(c.follows.data(), static_cast<unsigned>(c.follows.size())));
    in.decode();
    in.skiprecord();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(receiveJobMaps(in, j), c.result);
    EXPECT_EQ(std::string(j->jcfText.data()), c.jcf);
    EXPECT_EQ(std::string(j->name.data()), "east.1");
    EXPECT_EQ(j->number, 1);
    EXPECT_EQ(std::string(j->submittingUser.data()), "alice") << "no map changes the owner";
    EXPECT_EQ(std::string(j->credential().userName.data()), "alice");
    EXPECT_NE(s->stepVars().flags & StepVars::DISTRIBUTING_COPY, 0u);
    if (c.line) { EXPECT_EQ(log.count(c.line), 1); }
    cmtest::terminateSteps(daemon, {s});
  }
  // A map longer than the bound is refused before it is read.
  std::vector<char> huge = zqtest::records([&](ZqStream& out) {
    int k = kJobMap, zero = 0;
    out.route(k);
    unsigned length = kMaxJobMapBytes + 1;
    out.route(length);
    out.route(zero);
  });
  cmStep* s = saStep("east.9", {"west"});
  ZqStream in(new MemoryConnection(huge.data(), static_cast<unsigned>(huge.size())));
  in.decode();
  in.skiprecord();
  EXPECT_EQ(receiveJobMaps(in, jobOf(s)), 0);
}

// A job map built at a local cluster brings the job back as it was there: what the map
// carries is applied at the job's return; a map larger than a receiver takes is not built.
TEST_F(DistributionAtMain, AJobMapBuiltHereIsAppliedWhenTheJobComesBack) {
  cmStep* s = saStep("east.30", {"west"});
  cmJob* j = jobOf(s);
  j->jcfText = "changed at the local cluster";
  datum* map = j->prepareMap(cmJob::JOB_MAP);
  ASSERT_NE(map, nullptr);
  j->jcfText = "original";
  std::vector<char> follows = zqtest::records([&](ZqStream& out) {
    int kind = cmJob::JOB_MAP, none = 0;
    out.route(kind);
    out.route(map);
    out.route(none);
  });
  delete[] map->dptr;
  delete map;
  ZqStream in(new MemoryConnection(follows.data(), static_cast<unsigned>(follows.size())));
  in.decode();
  in.skiprecord();
  EXPECT_EQ(receiveJobMaps(in, j), 1);
  EXPECT_EQ(std::string(j->jcfText.data()), "changed at the local cluster");

  j->jcfText = string(std::string(kMaxJobMapBytes, 'x').c_str());
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(j->prepareMap(cmJob::JOB_MAP), nullptr);
  EXPECT_EQ(log.count("SA: Routing of "), 1);
  j->jcfText = "original";
}

// west, a local cluster whose main cluster's negotiator (on 127.0.0.9) is not listening.
class ArrivalAtLocal : public zqtest::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    orders = new zqtest::FakeDaemon;
    std::string admin = kAdmin;
    admin.replace(admin.find("central_managers = localhost"), 28, "central_managers = 127.0.0.9");
    startSuiteDaemon(admin,
                     "CLUSTER_NAME = west\nSCALE_ACROSS_SCHEDULING = true\n"
                     "LOCAL_CM_POLLING_INTERVAL = 0\n",
                     orders->port(), "test_cm_arrival_local");
    ZqMCluster::load();
  }
  static void TearDownTestSuite() {
    ZqMCluster::clear_known();
    CommandFixture::TearDownTestSuite();
  }
};

TEST_F(ArrivalAtLocal, ADistributedCopyTellsTheMainClusterItArrived) {
  ASSERT_EQ(scaleAcrossClusterRole(), 1);
  Machine* main_cm = Machine::get_machine("127.0.0.9");
  const int port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535);
  // One attempt within the test: the next would come only after ten minutes.
  main_cm->queueFor(SOCKET_STREAM, port)->setRetryPolicy({10, 600, 600});
  prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS; };
  cmStep* plain = step(job("east.1", "alice"), "east.1.0");
  prepare = [](cmStep* s) {
    s->stepVars().flags |= StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
  };
  cmStep* copy = step(job("east.2", "alice"), "east.2.0");
  const int64_t before = main_cm->transactionCounter().getData(TransActionCounter::SENT);
  LogCapture log(D_NEGOTIATE);
  processNewScaleAcrossStep(plain);
  processNewScaleAcrossStep(copy);
  EXPECT_TRUE(zqtest::within(10, [&] {
    return main_cm->transactionCounter().getData(TransActionCounter::SENT) > before;
  }));
  EXPECT_EQ(log.count("SA: Step east.2.0 arrived"), 1);
  EXPECT_EQ(log.count("SA: Step east.1.0 arrived"), 0) << "not a distributed copy";
  EXPECT_EQ(main_cm->transactionCounter().getData(TransActionCounter::SENT), before + 1);
  main_cm->cancelTransactions();
}

// A distributed copy's maps go to its job queue daemon when it arrives (108: this cluster,
// the job, then each map with its mark); a job that is not a copy sends none.
TEST_F(ArrivalAtLocal, ADistributedCopySendsItsMapsToItsJobQueueDaemon) {
  Machine* main_cm = Machine::get_machine("127.0.0.9");
  const int port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535);
  main_cm->queueFor(SOCKET_STREAM, port)->setRetryPolicy({10, 600, 600});
  local->clearFlag(~0);
  local->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  local->schedd_state = ZqMachine::SCHEDD_AVAIL;
  auto arriving = [&](const char* id, unsigned flags) {
    cmJob* j = zqtest::wireJob(id, local->name().data(), {{std::string(id) + ".0", Step::IDLE}});
    j->jcfText = (std::string("# job ") + id).c_str();
    UiLink<Step>* link = nullptr;
    j->getFirstJobStep(link)->stepVars().flags |= flags;
    return j;
  };
  std::vector<cmJob*> jobs = {arriving("east.7", StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY),
                              arriving("east.8", StepVars::SCALE_ACROSS)};
  std::vector<char> in = zqtest::records([&](ZqStream& out) { zqtest::writeSequence(out, jobs); });
  for (cmJob* j : jobs) j->rel_ref("test");
  clearOrders();
  zqtest::runInbound<JobNewCommand>(7, in, zqtest::provenSender(local), local);
  std::vector<std::vector<std::string>> maps;
  for (zqtest::Order& o : deliveredOrders())
    if (o.number == 108) maps.push_back(o.fields);
  EXPECT_EQ(maps, (std::vector<std::vector<std::string>>{
                      {"west", "east.7", "1", "east.7:# job east.7", "1", "east.7:# job east.7"}}));
  main_cm->cancelTransactions();
  std::vector<cmStep*> filed;
  for (const char* id : {"east.7.0", "east.8.0"}) {
    string key(id);
    if (cmStep* s = cmModel::the().global_steppath.find(&key)) filed.push_back(s);
  }
  cmtest::terminateSteps(daemon, filed);
  for (cmStep* s : filed) s->rel_ref("test");
}

// A user's change of a distributed copy's priority goes to its job queue daemon as the job's
// map (no credential map), in place of the priority order that any other step's daemon gets.
TEST_F(ArrivalAtLocal, AChangedCopyGoesToItsJobQueueDaemonAsItsJobMap) {
  prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY; };
  cmStep* copy = step(job("east.3", "alice"), "east.3.0");
  copy->cm_job->jcfText = "# the copy";
  prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS; };
  cmStep* plain = step(job("east.4", "alice"), "east.4.0");
  clearOrders();
  for (cmStep* s : {copy, plain}) {
    ZqPrioParms p;
    p.prioType = 0;
    p.value = 70;
    setList(p.steps, {s->id().data()});
    ask<PrioCommand>(38, &p, "alice");
  }
  std::vector<std::vector<std::string>> maps;
  std::vector<std::string> priorities;
  for (zqtest::Order& o : deliveredOrders()) {
    if (o.number == 108) maps.push_back(o.fields);
    if (o.number == 5) priorities.push_back(o.fields.empty() ? "" : o.fields[0]);
  }
  EXPECT_EQ(maps, (std::vector<std::vector<std::string>>{{"west", "east.3", "1", "east.3:# the copy", "0"}}));
  EXPECT_EQ(priorities, (std::vector<std::string>{"east.4.0"}));
}

}  // namespace
