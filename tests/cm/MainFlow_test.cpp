// The main cluster's scale-across flow through a real negotiator (east, the main cluster)
// whose local clusters west and north are fake negotiators on their own loopback addresses:
// they prove their clusters, read each Meta transaction (172) the main cluster queues, and
// answer as local negotiators do, each answer a Meta transaction of its own through the main
// cluster's inbound door. The cycles are the backfill scheduler's own (Hard::do_dispatching).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "cm/scale/MainFlow.h"
#include "cm/scale/MainStart.h"
#include "cm/scale/TopDogSpace.h"
#include "cm/trans/ClusterMembership.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/FakeLocalNegotiator.h"
#include "tests/cm/MemoryTransport.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

namespace {

using namespace ScaleAcross;
using zqtest::FakeLocalNegotiator;
using zqtest::Offer;
using zqtest::Transaction;

// The response time-out: every exchange of a step ends within it, a hold within half.
constexpr int kTimeout = 4;

class MainFlowTest : public zqtest::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    orders = new zqtest::FakeDaemon;
    keys_dir = zqtest::makeTrustingClusterKeys("zq_mainflow_keys", {"east", "west", "north"});
    keys_made = !keys_dir.empty();
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "capped: type = class\n\tmax_top_dogs = 0\n"
        "tight: type = class\n\tmax_total_tasks = 1\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n"
        "east: type = cluster\n\tcentral_managers = localhost\n\tmain_scale_across_cluster = true\n"
        "west: type = cluster\n\tcentral_managers = 127.0.0.2\n\tallow_scale_across_jobs = true\n"
        "north: type = cluster\n\tcentral_managers = 127.0.0.3\n\tallow_scale_across_jobs = true\n",
        "CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\nSCHEDULER_TYPE = BACKFILL\n"
        "LOCAL_CM_POLLING_INTERVAL = 0\nMAX_TOP_DOGS = 5\nSCALE_ACROSS_RESPONSE_TIMEOUT = " +
            std::to_string(kTimeout) + "\nCLUSTER_AUTH_DIR = " + keys_dir + "/east\n",
        orders->port(), "test_cm_main_flow");
    const int neg_port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 0, 0, 65535);
    west_cm = new FakeLocalNegotiator("west", "127.0.0.2", neg_port);
    north_cm = new FakeLocalNegotiator("north", "127.0.0.3", neg_port);
    west_cm->keys(keys_dir + "/west");
    north_cm->keys(keys_dir + "/north");
  }
  static void TearDownTestSuite() {
    if (suite_daemon) suite_daemon->membership().waitIdle(10000);
    delete west_cm;
    delete north_cm;
    CommandFixture::TearDownTestSuite();
    if (!keys_dir.empty()) { EXPECT_EQ(system(("rm -rf " + keys_dir).c_str()), 0); }
  }
  void SetUp() override {
    CommandFixture::SetUp();
    ASSERT_TRUE(keys_made);
    ASSERT_TRUE(west_cm->ready() && north_cm->ready());
    ASSERT_EQ(daemon->scaleAcrossRole(), 2);
    hard = dynamic_cast<Hard*>(daemon->scheduler);
    ASSERT_NE(hard, nullptr);
    west = find("west");
    north = find("north");
    for (ZqMCluster* c : {west, north}) c->changeFlag(ZqMCluster::UP, 1);
    west_cm->reset();
    north_cm->reset();
    prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS; };
  }
  void TearDown() override {
    EXPECT_TRUE(daemon->membership().waitIdle(10000));
    for (ResourceAllocation* a : std::vector<ResourceAllocation*>(daemon->resource_allocation_list))
      if (auto* dog = dynamic_cast<TopDog*>(a)) hard->removeTopDogConsumer(dog);
    CommandFixture::TearDown();
  }
  static ZqMCluster* find(const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    if (c) c->rel_ref(nullptr);  // the registry keeps it
    return c;
  }

  // An idle scale-across step of one node specification (nodes instances of tasks each),
  // arrived at the given clusters.
  cmStep* saStep(const char* id, int nodes, int tasks, std::vector<ZqMCluster*> arrived, int blocking = 0,
                 const char* cls = "small") {
    prepare = [cls](cmStep* s) {
      s->stepVars().flags |= StepVars::SCALE_ACROSS;
      s->stepVars().className = cls;
    };
    cmStep* s = step(job(id, "alice"), (std::string(id) + ".0").c_str(), Step::IDLE, nullptr, 0, nodes, nodes);
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    ContextList<Task>::cursor_t tl = nullptr;
    n->tasks.list.next(tl)->instanceCount = tasks;
    s->stepVars().blocking = blocking;
    s->stepVars().wallClock()->hard = 3600;
    ScaleAcrossStepData* sa = s->getScaleAcross();
    s->scale_across_lock.p();
    for (ZqMCluster* c : arrived) sa->arrival_states.state(c, RECEIVED);
    s->scale_across_lock.v();
    return s;
  }
  // One dispatching cycle, then every order it queued has reached the fakes.
  // Its log lines of mask (with ZQ_TEST_TRACE set, the detailed trace, also shown).
  std::vector<std::string> cycle(uint64_t mask = D_ALWAYS) {
    std::vector<std::string> lines;
    {
      const bool trace = getenv("ZQ_TEST_TRACE") != nullptr;
      LogCapture log(trace ? (mask | D_NEGOTIATE | D_FULLDEBUG) : mask);
      hard->do_dispatching();
      lines = log.lines();
      if (trace)
        for (auto& l : lines) fprintf(stderr, "%s", l.c_str());
    }
    settle();
    return lines;
  }
  void settle() {
    const int port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 0, 0, 65535);
    for (ZqMCluster* c : {west, north})
      Machine::get_machine(c->central_managers[0].data())->queueFor(SOCKET_STREAM, port)->drain();
  }
  ArrivalState arrival(cmStep* s, ZqMCluster* c) {
    s->scale_across_lock.p();
    ArrivalState out = s->getScaleAcross()->arrival_states.stateOf(c);
    s->scale_across_lock.v();
    return out;
  }
  static std::string message(cmStep* s) { return s->getMessages().data(); }
  std::vector<TopDog*> dogsOf(cmStep* s) {
    std::vector<TopDog*> out;
    for (TopDog* d : daemon->former_top_dogs)
      if (d->step == s) out.push_back(d);
    return out;
  }
  // The step ends (off the queues), so later cycles leave it alone.
  void terminate(cmStep* s) { cmtest::terminateSteps(daemon, {s}); }

  static inline std::string keys_dir;
  static inline bool keys_made = false;
  static inline FakeLocalNegotiator* west_cm = nullptr;
  static inline FakeLocalNegotiator* north_cm = nullptr;
  Hard* hard = nullptr;
  ZqMCluster* west = nullptr;
  ZqMCluster* north = nullptr;
};

}  // namespace

namespace {

// Each cluster's share of a step started now: exactly one transaction holding its assignment
// and then the start order, every start with the step's one dispatch time; the step's
// clusters and totals follow the shares, and the clusters are let go at the cycle's end.
TEST_F(MainFlowTest, AStepStartedNowOrdersEachChosenClusterOnceWithOneDispatchTime) {
  struct Case {
    const char* what;
    int nodes, tasks, blocking;
    Offer west, north;
    std::string west_assign, north_assign;  // "" : no share
    int total_nodes, total_tasks;
  } cases[] = {
      {"by nodes: 3 nodes where each offers 2", 3, 1, 0, {{2, 1}}, {{2, 1}}, "1x1", "2x1", 3, 3},
      {"by nodes: one cluster is enough", 2, 4, 0, {{2, 8}}, {{1, 4}}, "2x4", "", 2, 8},
      {"by packing: 10 tasks", 10, 1, 1, {{2, 4}, {1, 1}}, {{3, 2}}, "2x4,1x1", "1x1", 4, 10},
      {"by blocking: 10 tasks in blocks of 4", 10, 1, 4, {{3, 4}}, {}, "1x2,2x4", "", 3, 10},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    west_cm->reset();
    north_cm->reset();
    west_cm->offer(0, c.west);
    north_cm->offer(0, c.north);
    const std::string id = "east." + std::to_string(++n);
    cmStep* s = saStep(id.c_str(), c.nodes, c.tasks, {west, north}, c.blocking);
    const std::string sid = id + ".0";
    cycle();
    EXPECT_NE(s->dispatchTime, 0) << message(s);
    const std::string start = "Start " + sid + " " + std::to_string(s->dispatchTime);
    ScaleAcrossStepData* sa = s->getScaleAcross();
    std::vector<std::string> runs;
    for (auto [fake, cluster, expect] : {std::tuple{west_cm, west, c.west_assign}, {north_cm, north, c.north_assign}}) {
      SCOPED_TRACE(cluster->name.data());
      std::vector<Transaction> assigned = fake->holding("Assign");
      EXPECT_EQ(fake->count("MaxSubStep " + sid + " 0"), 1);
      if (expect.empty()) {
        EXPECT_TRUE(assigned.empty());
        EXPECT_TRUE(fake->holding("Start").empty());
        EXPECT_EQ(arrival(s, cluster), NOT_SENT);
      } else {
        ASSERT_EQ(assigned.size(), 1u);
        EXPECT_EQ(assigned[0], (Transaction{"Assign " + sid + " 0 " + expect, start}));
        EXPECT_EQ(fake->holding("Start").size(), 1u);
        EXPECT_EQ(arrival(s, cluster), RECEIVED);
        runs.push_back(cluster->name.data());
      }
      // Held on the cycle and on the step, and let go once.
      EXPECT_EQ(fake->holding("Sync " + sid).size(), 1u);
      EXPECT_EQ(fake->holding("UnSync").size(), 1u);
    }
    std::vector<std::string> got;
    for (const string& r : sa->run_clusters) got.push_back(r.data());
    std::sort(got.begin(), got.end());
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(got, runs);
    EXPECT_EQ(sa->total_nodes, c.total_nodes);
    EXPECT_EQ(sa->total_tasks, c.total_tasks);
    EXPECT_EQ(s->state, Step::PENDING);
    EXPECT_EQ(s->top_dog, nullptr);
    // The job queue daemon's start order names the clusters the step runs on.
    ASSERT_TRUE(orders->waitOrders(110, n));
    zqtest::Order start110 = orders->orders(110).back();
    ASSERT_EQ(start110.fields.size(), 2u);
    EXPECT_EQ(start110.fields[0], sid);
    std::vector<std::string> named;
    for (size_t b = 0, e; b < start110.fields[1].size(); b = e + 1) {
      e = start110.fields[1].find(',', b);
      if (e == std::string::npos) e = start110.fields[1].size();
      named.push_back(start110.fields[1].substr(b, e - b));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, runs);
  }
}

}  // namespace

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ctimeOf(int64_t t) {
  char buf[NLS_TIME_BUF];
  return CTime_r(buf, t);
}

// Nothing fits now; both clusters free enough at 600 seconds (west's second release, north's
// first): the step becomes a top dog there on both, with shares that carry the delta and no
// start order; the next cycle withdraws it and plans it afresh against the time base of the
// search before.
TEST_F(MainFlowTest, AStepThatFitsNowhereNowBecomesATopDogAtTheCommonReleaseTime) {
  west_cm->aid({0, 600}, {});
  north_cm->aid({600, 1200}, {});
  for (FakeLocalNegotiator* f : {west_cm, north_cm}) {
    f->offer(0, {});
    f->offer(600, {{2, 1}});
    f->offer(1200, {{2, 1}});
  }
  cmStep* s = saStep("east.20", 3, 1, {west, north});
  const std::string sid = "east.20.0";
  cycle();
  // The cycle's top dogs outlive it until the next one ends.
  ASSERT_EQ(dogsOf(s).size(), 1u) << message(s);
  TopDog* dog = dogsOf(s)[0];
  EXPECT_EQ(s->dispatchPart.view().topDogStartTime, dog->getStartTime());
  EXPECT_EQ(dog->getStartTime(), daemon->sa_t_now + 600);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->dispatchTime, 0);
  EXPECT_TRUE(s->getScaleAcross()->run_clusters.empty());
  EXPECT_TRUE(endsWith(message(s), "Not enough resources to start now.\nThis step is top-dog.\nConsidered at: " +
                                       ctimeOf(dog->reserved_at) + "Will start by: " + ctimeOf(dog->getStartTime())))
      << message(s);
  EXPECT_EQ(north_cm->holding("Assign"), (std::vector<Transaction>{{"Assign " + sid + " 600 2x1"}}));
  EXPECT_EQ(west_cm->holding("Assign"), (std::vector<Transaction>{{"Assign " + sid + " 600 1x1"}}));
  for (FakeLocalNegotiator* f : {west_cm, north_cm}) {
    EXPECT_TRUE(f->holding("Start").empty());
    // Asked about now first, then (with no time base before) for their aid, then about the
    // candidates each has not answered: one time per window of its resources.
    EXPECT_EQ(f->count("MaxSubStep " + sid + " 0"), 1);
    EXPECT_EQ(f->count("Aid " + sid + " -1"), 1);
  }
  EXPECT_EQ(west_cm->count("MaxSubStep " + sid + " 0,600"), 1);
  EXPECT_EQ(north_cm->count("MaxSubStep " + sid + " 0,600,1200"), 1);
  EXPECT_EQ(s->getScaleAcross()->previous_t_now, daemon->sa_t_now);

  const int64_t first_base = daemon->sa_t_now;
  west_cm->reset();
  north_cm->reset();
  west_cm->aid({0, 600}, {});
  north_cm->aid({600, 1200}, {});
  for (FakeLocalNegotiator* f : {west_cm, north_cm}) f->offer(600, {{2, 1}});
  cycle();
  ASSERT_EQ(dogsOf(s).size(), 1u) << "the top dog of the cycle before is withdrawn";
  EXPECT_NE(dogsOf(s)[0], dog);
  const std::string aid = "Aid " + sid + " " + std::to_string(daemon->sa_t_now - first_base);
  EXPECT_EQ(west_cm->count(aid), 1);
  EXPECT_EQ(north_cm->holding("Assign"), (std::vector<Transaction>{{"Assign " + sid + " 600 2x1"}}));
}

// Why a step stays idle, as its query message says it; and where no cluster can help, none is
// asked about the step.
TEST_F(MainFlowTest, AnIdleStepsQueryMessageSaysWhy) {
  struct Case {
    const char* what;
    std::vector<ZqMCluster*> arrived;
    const char* cls;
    int aid_flags;
    int global_limit;
    std::string tail;
    bool held;  // held on the step
    bool now;   // asked for their share now
    bool aid;   // asked for their scheduling aid
  } cases[] = {
      {"arrived nowhere", {}, "small", 0, 5,
       "No active clusters available for scale-across step east.31.0\nNot enough resources to start now.\n", false,
       false, false},
      {"both clusters at their MAX_TOP_DOGS", {west, north}, "small", MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED,
       5,
       "Not enough resources to start now.\n"
       "This step can not become a top-dog on cluster west. MAX_TOP_DOGS limit reached on this cluster.\n"
       "This step can not become a top-dog on cluster north. MAX_TOP_DOGS limit reached on this cluster.\n"
       "MAX_TOP_DOGS limit reached on all local clusters.\nNot enough resources for this step as top-dog.\n",
       true, true, true},
      {"the class's MAX_TOP_DOGS", {west, north}, "capped", 0, 5,
       "Not enough resources to start now.\n"
       "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"capped\".\n",
       true, true, false},
      {"cluster-wide check failed, no limit reached", {west, north}, "tight", 0, 5,
       "Not enough resources to start now.\nNot enough resources for this step as top-dog.\n", true, false, true},
      {"cluster-wide check failed and the global MAX_TOP_DOGS reached", {west, north}, "tight", 0, 0,
       "Not enough resources to start now.\n"
       "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n",
       false, false, false},
  };
  int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    west_cm->reset();
    north_cm->reset();
    for (FakeLocalNegotiator* f : {west_cm, north_cm}) f->aid({}, {}, c.aid_flags);
    const std::string id = "east." + std::to_string(++n);
    const std::string sid = id + ".0";
    cmStep* s = saStep(id.c_str(), 3, 1, c.arrived, 0, c.cls);
    daemon->max_top_dogs = c.global_limit;
    cycle();
    daemon->max_top_dogs = 5;
    EXPECT_TRUE(endsWith(message(s), c.tail)) << message(s);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_TRUE(dogsOf(s).empty());
    EXPECT_EQ(s->getScaleAcross()->previous_t_now, 0);
    for (FakeLocalNegotiator* f : {west_cm, north_cm}) {
      EXPECT_EQ(!f->holding("MaxSubStep " + sid).empty(), c.now);
      EXPECT_EQ(!f->holding("Sync " + sid).empty(), c.held);
      EXPECT_EQ(!f->holding("Aid " + sid).empty(), c.aid);
      EXPECT_TRUE(f->holding("Assign").empty());
    }
    terminate(s);
  }
}

}  // namespace

namespace {

// Half the response time-out, but never 0: with 1 every cluster would time out at once.
TEST(MainFlowTimeouts, TheHoldWaitsHalfTheResponseTimeOutAndAtLeastASecond) {
  struct Case {
    int response, hold;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {7, 3}, {300, 150}};
  for (const Case& c : cases) EXPECT_EQ(ScaleAcrossMain::synchronizeTimeoutFor(c.response), c.hold) << c.response;
}

// A step that arrived at west only: west is held on the step, north (held on the cycle) stays
// held on the cycle, both are awaited; only west is asked about the step.
TEST_F(MainFlowTest, AClusterWhereTheStepHasNotArrivedStaysHeldOnTheCycle) {
  west_cm->offer(0, {{1, 1}});
  cmStep* other = saStep("east.40", 1, 1, {north});  // brings north into the cycle
  cmStep* s = saStep("east.41", 1, 1, {west});
  cycle();
  for (const Transaction& t : north_cm->received()) {
    SCOPED_TRACE(t.empty() ? "" : t[0]);
    for (const std::string& m : t) EXPECT_EQ(m.find("east.41.0"), std::string::npos);
  }
  // The cycle, then the step on the cycle's side, then its own step.
  EXPECT_EQ(north_cm->count("Sync "), 2);
  EXPECT_EQ(north_cm->count("Sync east.40.0"), 1);
  EXPECT_EQ(west_cm->count("Sync east.41.0"), 1);
  EXPECT_EQ(west_cm->count("Sync "), 2);
  EXPECT_EQ(west_cm->count("MaxSubStep east.41.0 0"), 1);
  EXPECT_EQ(s->state, Step::PENDING) << message(s);
  EXPECT_EQ(arrival(s, west), RECEIVED);
  terminate(other);
}

// North never answers its hold: it times out within the hold's time (half the response
// time-out), is marked down, is asked nothing about the step and is not let go at the end;
// the step starts on west alone.
TEST_F(MainFlowTest, AClusterThatDoesNotAnswerTheHoldTimesOutAndIsLeftOut) {
  north_cm->answerSync(false);
  west_cm->offer(0, {{2, 1}});
  north_cm->offer(0, {{2, 1}});
  cmStep* s = saStep("east.50", 2, 1, {west, north});
  cycle();
  EXPECT_EQ(north_cm->count("Sync "), 1) << "held once, on the cycle";
  EXPECT_EQ(north_cm->count("UnSync"), 0);
  EXPECT_TRUE(north_cm->holding("MaxSubStep").empty());
  EXPECT_EQ(west_cm->count("UnSync"), 1);
  lock_read(daemon->scale_across_lock, "test", "_scale_across_lock");
  EXPECT_EQ(daemon->sa_cluster_states.stateOf(north), TIMEOUT);
  EXPECT_EQ(daemon->sa_cluster_states.stateOf(west), RECEIVED);
  lock_release(daemon->scale_across_lock, "test", "_scale_across_lock");
  EXPECT_TRUE(daemon->membership().waitIdle(10000));
  EXPECT_FALSE(north->hasFlag(ZqMCluster::UP)) << "marked down";
  EXPECT_EQ(s->state, Step::PENDING) << message(s);
  EXPECT_EQ(west_cm->holding("Assign"), (std::vector<Transaction>{{"Assign east.50.0 0 2x1",
                                                                    "Start east.50.0 " + std::to_string(s->dispatchTime)}}));
}

// West holds but never sends its share: the step's exchanges end at its one timer; the aid
// asked for afterwards begins after the timer fired and does not wait again.
TEST_F(MainFlowTest, EveryExchangeOfAStepEndsAtItsOneTimer) {
  west_cm->offer(0, {{1, 1}});
  north_cm->offer(0, {{1, 1}});
  cmStep* s = saStep("east.60", 2, 1, {west});
  west_cm->answerScheduling(false);
  const auto began = std::chrono::steady_clock::now();
  cycle();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(2 * kTimeout - 1)) << "one time-out, not one per exchange";
  EXPECT_EQ(west_cm->count("MaxSubStep east.60.0 0"), 1);
  EXPECT_EQ(west_cm->holding("Aid east.60.0").size(), 1u);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_TRUE(endsWith(message(s), "Not enough resources to start now.\nNot enough resources for this step as top-dog.\n"))
      << message(s);
  terminate(s);
}

}  // namespace

namespace {

// Releases at 0, 100, 200 and 300 and a consume at 250, with 120 seconds to run: a start at
// 100 ends before 250, one at 200 after it, so the candidates are two regions. The first
// probe asks about the first region's last candidate (100) only; it holds a division, so the
// search stays in that region, where 0 has none. North, whose resources do not change, is
// asked once about the whole time line (no trip for it afterwards).
TEST_F(MainFlowTest, TheTopDogSearchProbesTheRegionsBetweenConsumeTimes) {
  west_cm->aid({0, 100, 200, 300}, {250});
  north_cm->aid({}, {});
  west_cm->offer(100, {{1, 1}});
  north_cm->offer(100, {{2, 1}});
  cmStep* s = saStep("east.70", 3, 1, {west, north});
  s->stepVars().wallClock()->hard = 115;
  ASSERT_EQ(s->expectedWallClockRemaining(), 120);
  const std::string sid = "east.70.0";
  std::vector<std::string> lines = cycle(D_NEGOTIATE);
  auto logged = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(logged("SA: Region  0: first_release_time_delta =    0, last_release_time_delta =  100 [consume_time_delta =  250]"), 1);
  EXPECT_EQ(logged("SA: Region  1: first_release_time_delta =  200, last_release_time_delta =  300 [consume_time_delta = 1000000000]"), 1);
  EXPECT_EQ(logged("SA: Binary search region with first_release_time_delta =    0, last_release_time_time_delta =  100"), 1);
  EXPECT_EQ(west_cm->count("MaxSubStep " + sid + " 100"), 1);
  EXPECT_EQ(west_cm->count("MaxSubStep " + sid + " 0"), 1) << "now";
  // The region's first candidate, and in place of 100 (answered) the next release west has
  // not answered.
  EXPECT_EQ(west_cm->count("MaxSubStep " + sid + " 0,200"), 1);
  EXPECT_EQ(north_cm->count("MaxSubStep " + sid + " 100"), 1);
  EXPECT_EQ(north_cm->holding("MaxSubStep").size(), 2u) << "now and once for the time line";
  ASSERT_EQ(dogsOf(s).size(), 1u) << message(s);
  EXPECT_EQ(dogsOf(s)[0]->getStartTime(), daemon->sa_t_now + 100);
  EXPECT_EQ(north_cm->holding("Assign"), (std::vector<Transaction>{{"Assign " + sid + " 100 2x1"}}));
  EXPECT_EQ(west_cm->holding("Assign"), (std::vector<Transaction>{{"Assign " + sid + " 100 1x1"}}));
  terminate(s);
}

// A space that answers yes from a candidate on: the search finds the earliest, asking
// ascending candidates, at most n a call.
class Threshold : public nSearchSpace {
 public:
  explicit Threshold(int from) : from_(from) {}
  int lowestCandidate(const std::vector<int>& c) override {
    calls.push_back(c);
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i] >= from_) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::vector<int>> calls;

 private:
  int from_;
};

TEST(MainFlowSearch, TheNarySearchFindsTheEarliestCandidateWithASolution) {
  struct Case {
    int begin, end, n, from, found;
  } cases[] = {{0, 0, 4, 0, 0},  {0, 9, 4, 0, 0},  {0, 9, 4, 9, 9},   {0, 9, 4, 5, 5},  {0, 99, 4, 37, 37},
               {3, 7, 4, 10, -1}, {0, 9, 1, 4, 4}, {5, 4, 4, 0, -1},  {0, 1000, 4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end) + " from " + std::to_string(c.from));
    Threshold space(c.from);
    EXPECT_EQ(n_search(c.begin, c.end, c.n, &space), c.found);
    EXPECT_LE(space.calls.size(), 12u);
    for (const auto& call : space.calls) {
      EXPECT_LE(call.size(), static_cast<size_t>(c.n));
      EXPECT_TRUE(std::is_sorted(call.begin(), call.end()));
      for (int k : call) EXPECT_TRUE(k >= c.begin && k <= c.end) << k;
    }
  }
}

}  // namespace

namespace {

// A wall-clock limit of 136 years: a release plus the run is past 32 bits and must not wrap
// into a region boundary (in 32 bits the run would be 400 seconds, and a start at 0 would
// end before the consume at 700, one at 600 after it).
TEST_F(MainFlowTest, ARunOfYearsMakesNoRegionOfItsOwn) {
  west_cm->aid({0, 600}, {700});
  north_cm->aid({600}, {});
  for (FakeLocalNegotiator* f : {west_cm, north_cm}) f->offer(600, {{2, 1}});
  cmStep* s = saStep("east.80", 3, 1, {west, north});
  s->stepVars().wallClock()->hard = (int64_t(1) << 32) + 395;
  ASSERT_EQ(s->expectedWallClockRemaining(), (int64_t(1) << 32) + 400);
  std::vector<std::string> lines = cycle(D_NEGOTIATE);
  const auto regions = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("SA: Region ") != std::string::npos; });
  EXPECT_EQ(regions, 1);
  ASSERT_EQ(dogsOf(s).size(), 1u) << message(s);
  EXPECT_EQ(dogsOf(s)[0]->getStartTime(), daemon->sa_t_now + 600);
  terminate(s);
}

}  // namespace

namespace {

// The orders of a division: a share for a cluster the step never reached is dropped with its
// line and left out of the totals; a future start sends the shares with their delta only and
// leaves the step's dispatch, arrival states and run clusters as they were.
TEST_F(MainFlowTest, TheOrdersGoOnlyToClustersTheStepReached) {
  struct Case {
    const char* what;
    int delta;
    std::vector<std::string> west, north;
    int total_nodes;
    bool dispatched;
  } cases[] = {
      {"now", 0, {"Assign east.90.0 0 2x1", "Start"}, {}, 2, true},
      {"a future start", 300, {"Assign east.91.0 300 2x1"}, {}, 2, false},
  };
  int n = 89;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    west_cm->reset();
    north_cm->reset();
    cycle();  // V0 stands at now
    const std::string id = "east." + std::to_string(++n);
    cmStep* s = saStep(id.c_str(), 3, 1, {west});
    MetaScheduler::Shares result;
    MetaScheduler::Shares::cursor_t at = nullptr;
    for (auto [cluster, nodes] : {std::pair{"west", 2}, {"north", 1}}) {
      auto* share = new MetaResourceAllocation;
      share->cluster_name = cluster;
      share->_start_time_delta = 0;
      share->addGroup(nodes, 1, 1);
      result.insert_last(share, at);
    }
    LogCapture log(D_ALWAYS);
    Step::writeLock(s, "test", __LINE__);
    ScaleAcrossMain::assign_and_start_step_main(*hard, s, result, c.delta);
    Step::unlock(s, "test", __LINE__);
    settle();
    EXPECT_EQ(log.count("SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster north in step_clusters"), 1);
    ScaleAcrossStepData* sa = s->getScaleAcross();
    EXPECT_EQ(sa->total_nodes, c.total_nodes);
    EXPECT_EQ(sa->total_tasks, c.total_nodes);
    ASSERT_EQ(west_cm->received().size(), 1u);
    Transaction got = west_cm->received()[0];
    if (got.size() == 2 && c.dispatched) got[1] = got[1].substr(0, 5);  // its time, checked below
    EXPECT_EQ(got, c.west);
    EXPECT_TRUE(north_cm->received().empty());
    EXPECT_EQ(s->dispatchTime != 0, c.dispatched);
    if (c.dispatched) { EXPECT_EQ(west_cm->count("Start " + id + ".0 " + std::to_string(s->dispatchTime)), 1); }
    EXPECT_EQ(sa->run_clusters.size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(arrival(s, west), RECEIVED);
    terminate(s);
  }
}

}  // namespace
