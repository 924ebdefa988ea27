// A local cluster carrying out the main cluster's orders for a scale-across step, on the
// backfill scheduler of the placement fixture's cluster: the shares it offers for now and
// for future starts (the list of times capped, nothing at the top-dog limit), an assignment
// that matches none of them, and an assignment and start delivered twice that start the step
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/scale/LocalOrders.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceAllocation.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;

class LocalOrders : public PlacementFixture {
 protected:
  // The placement cluster as west, a local cluster of a multicluster that names no main
  // cluster: the answers to the main cluster go nowhere.
  static void SetUpTestSuite() {
    QueuesFixture::cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    const std::string admin = QueuesFixture::cluster->writeFile(
        "Zorq_admin", std::string(kAdmin) +
                          "west: type = cluster\n\tcentral_managers = localhost\n"
                          "\tallow_scale_across_jobs = true\n");
    const std::string conf = QueuesFixture::cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\nCLUSTER_NAME = west\n" +
        "SCALE_ACROSS_SCHEDULING = true\nSTARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_localorders", &src);
  }
  static void TearDownTestSuite() {
    ZqMCluster::clear_known();
    PlacementFixture::TearDownTestSuite();
  }
  void SetUp() override {
    PlacementFixture::SetUp();
    ZqMCluster::load();  // each test's daemon object forgets them when it goes
    daemon->max_top_dogs = 4;
    daemon->sa_t_now = kNow;
    local->max_jobs_scheduled = -1;
    for (int i = 1; i <= 3; ++i) daemon->server_path.insert(exec(("m" + std::to_string(i)).c_str(), 1, {{"small", 1}}));
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  }
  // An idle scale-across step asking for two machines.
  cmStep* saStep(const char* id) {
    cmStep* s = idle(id, "small", {{1, 2, 2}});
    s->stepVars().flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    s->stepVars().wallClock()->hard = 100;
    hard->create_vector_map(s);
    return s;
  }
  static MetaOrderScheduleMaxSubStep* maxSubStep(std::vector<int> deltas) {
    auto* o = new MetaOrderScheduleMaxSubStep;
    o->get_ref("test");
    for (int d : deltas) o->_proposed_start_time_deltas.insert(d);
    return o;
  }
  // The share for the groups (node count, tasks per node, node set id) at delta.
  static MetaOrderAssignResources* assignment(int delta, std::vector<std::vector<int>> groups) {
    auto* share = new MetaResourceAllocation;
    share->_start_time_delta = share->_index_start_time_delta = delta;
    for (auto& g : groups) share->addGroup(g[0], g[1], g[2]);
    auto* o = new MetaOrderAssignResources;
    o->get_ref("test");
    o->setAllocation(share);
    return o;
  }
  static MetaOrderStartStep* start(int64_t when) {
    auto* o = new MetaOrderStartStep;
    o->get_ref("test");
    o->_dispatch_time = when;
    return o;
  }
  // What the cycle's step loop does for a step: under the start collection's lock and the
  // step's.
  template <class Fn>
  void run(Fn fn, cmStep* s) {
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    fn();
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
  }
  // A scale-across step that offered its share for now (MaxSubStep for now).
  cmStep* offeringNow(const char* id, int& space) {
    cmStep* s = saStep(id);
    MetaOrderScheduleMaxSubStep* o = maxSubStep({0});
    run([&] { scheduleMaxSubStepLocal(*hard, s, o, space); }, s);
    o->rel_ref("test");
    return s;
  }
  // The machines the step's first node was given.
  static int machinesOf(cmStep* s) {
    UiLink<Node>* link = nullptr;
    return s->getFirstNode(link)->machines.associations.count;
  }
  // The start times of the shares the step offered.
  static std::vector<int64_t> offered(cmStep* s) {
    std::vector<int64_t> out;
    for (auto& a : s->getScaleAcross()->local_accumulators) out.push_back(a.first);
    return out;
  }
};

TEST_F(LocalOrders, SharesAreOfferedForNowOrForTheFirstProposedTimes) {
  struct Case {
    const char* what;
    std::vector<int> deltas;
    size_t offers;
    int spaces_added;
  } cases[] = {
      {"now", {0, 50}, 1, 0},
      {"future times", {30, 60}, 2, 1},
      {"more future times than are scheduled", std::vector<int>(kMaxProposedStartTimes + 4, 40),
       kMaxProposedStartTimes, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* s = saStep(("east." + std::string(c.what).substr(0, 3) + ".0").c_str());
    const int spaces = virtual_spaces()->count;
    int space = -1;
    MetaOrderScheduleMaxSubStep* o = maxSubStep(c.deltas);
    LogCapture log(D_NEGOTIATE | D_ALWAYS);
    run([&] { scheduleMaxSubStepLocal(*hard, s, o, space); }, s);
    EXPECT_EQ(offered(s).size(), c.offers);
    EXPECT_EQ(log.count("maps to START_TIME"), c.deltas[0] == 0 ? 0 : static_cast<int>(c.offers));
    EXPECT_EQ(virtual_spaces()->count, spaces + c.spaces_added);
    if (c.deltas[0] != 0) { EXPECT_EQ(offered(s)[0], kNow + c.deltas[0]); }
    if (space > 0) hard->removeVirtualSpace(space);
    o->rel_ref("test");
  }
}

TEST_F(LocalOrders, NoFutureShareAtTheTopDogLimit) {
  cmStep* s = saStep("east.1.0");
  s->class_rec->max_top_dogs = 0;
  const int spaces = virtual_spaces()->count;
  int space = -1;
  MetaOrderScheduleMaxSubStep* o = maxSubStep({60});
  LogCapture log(D_NEGOTIATE);
  run([&] { scheduleMaxSubStepLocal(*hard, s, o, space); }, s);
  EXPECT_TRUE(offered(s).empty());
  EXPECT_EQ(space, -1);
  EXPECT_EQ(virtual_spaces()->count, spaces) << "no space is taken for it";
  EXPECT_EQ(log.count("SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"small\"."), 1);
  s->class_rec->max_top_dogs = 1;
  o->rel_ref("test");
}

TEST_F(LocalOrders, AnAssignmentMatchingNoOfferAssignsNothing) {
  int space = -1;
  bool future = false;
  cmStep* s = offeringNow("east.1.0", space);
  ASSERT_EQ(offered(s).size(), 1u);
  MetaOrderAssignResources* a = assignment(300, {{2, 1, 1}});
  LogCapture log(D_ALWAYS);
  run([&] { assignScaleAcrossStepLocal(*hard, s, a, space, future); }, s);
  EXPECT_EQ(log.count("SA: ERROR: MetaOrderAssignStep expected acc at T=1300, but it is NULL"), 1);
  EXPECT_EQ(machinesOf(s), 0) << "nothing assigned";
  EXPECT_FALSE(future);
  a->rel_ref("test");
}

// A delivery tried again (its acknowledgement lost) brings the same assignment and start: the
// step is handed to the start collection once.
TEST_F(LocalOrders, AnAssignmentAndStartDeliveredTwiceStartTheStepOnce) {
  int space = -1;
  bool future = false;
  cmStep* s = offeringNow("east.1.0", space);
  ASSERT_EQ(offered(s).size(), 1u);
  MetaOrderAssignResources* a = assignment(0, {{2, 1, 1}});
  MetaOrderStartStep* go = start(kNow + 5);
  s->preempt_candidate = 1;  // kept in the collection until the end of the cycle
  lockCollection();
  Step::writeLock(s, "test", __LINE__);
  assignScaleAcrossStepLocal(*hard, s, a, space, future);
  EXPECT_GT(machinesOf(s), 0) << "assigned now";
  EXPECT_EQ(startScaleAcrossStepLocal(*hard, s, go), 1);
  LogCapture log(D_ALWAYS);
  assignScaleAcrossStepLocal(*hard, s, a, space, future);
  EXPECT_EQ(startScaleAcrossStepLocal(*hard, s, go), 0);
  Step::unlock(s, "test", __LINE__);
  unlockCollection();
  EXPECT_EQ(log.count("SA: MetaOrderAssignResources(east.1.0) ignored: the step's start was ordered already"), 1);
  EXPECT_EQ(log.count("SA: MetaOrderStartStep(east.1.0) ignored"), 1);
  EXPECT_EQ(s->getScaleAcross()->dispatch_time, kNow + 5);
  EXPECT_EQ(s->dispatchTime, kNow + 5) << "the main cluster's dispatch time names the start";
  // It waits in the collection once (held there for the end of the cycle), then goes.
  lockCollection();
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  StartingPos at = c->findStartingStep(s);
  const bool waiting = at != c->startingEnd();
  if (waiting) c->removeStartingCMStep(*at, at);
  unlockCollection();
  EXPECT_TRUE(waiting);
  a->rel_ref("test");
  go->rel_ref("test");
}

// In the cycle a local cluster's scale-across step is not refused: its orders are carried out
// (none queued and no synchronisation: nothing is done and nothing waited for).
TEST_F(LocalOrders, TheCycleCarriesOutTheOrdersOfAScaleAcrossStep) {
  ASSERT_EQ(scaleAcrossClusterRole(), 1);
  cmStep* s = saStep("east.1.0");
  auto decide = [&] {
    int index = 0;
    int64_t t = 0;
    run([&] { hard->do_dispatching_schedule_step(s, index, t, nullptr); }, s);
  };
  LogCapture log(D_NEGOTIATE | D_ALWAYS);
  decide();
  EXPECT_TRUE(offered(s).empty());
  EXPECT_EQ(log.count("SA: This cluster is a LOCAL cluster."), 1);
  EXPECT_EQ(log.count("not the main cluster"), 0);
  MetaOrderScheduleMaxSubStep* o = maxSubStep({0});
  s->scale_across_lock.p();
  s->getScaleAcross()->pushMetaData(o);
  s->scale_across_lock.v();
  decide();
  o->rel_ref("test");
  EXPECT_EQ(offered(s).size(), 0u) << "offers live for one pass of the step's orders";
  EXPECT_EQ(log.count("SA: processing MetaOrderScheduleMaxSubStep for east.1.0"), 1);
  EXPECT_EQ(log.count("SA: Hard::schedule_scale_across_step_local() DONE."), 2);
}

// After the cycle's own steps a synchronised local cluster carries out the orders of the step
// synchronised on until its main cluster lets it go or the wait's timer runs out; a step not
// idle here, or a cycle synchronisation that times out, releases the synchronisation.
TEST_F(LocalOrders, ASynchronisedCycleEndsAtTheMainClustersPace) {
  cmStep* s = saStep("east.1.0");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  auto syncOn = [&](const char* id) {
    daemon->sa_synchronized = true;
    daemon->sa_synchronized_step = id;
    daemon->sa_synchronize_response_owed = true;
  };
  struct Case {
    const char* what;
    const char* on;
    bool order;  // a MaxSubStep order waits on the step
    int steps;
    const char* line;
  } cases[] = {
      {"a step not idle here", "east.404.0", false, 0,
       "SA: ERROR: can not proceed under synchronization: step east.404.0 not found. Releasing synchronization."},
      {"the cycle, no order in time", "", false, 0, "SA: timed out waiting for synchronize order"},
      {"an idle step with an order", "east.1.0", true, 1, "SA: timeout waiting for orders for step east.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    initializeScaleAcrossIdleStepHash({s});
    syncOn(c.on);
    MetaOrderScheduleMaxSubStep* o = c.order ? maxSubStep({0}) : nullptr;
    s->scale_across_lock.p();
    if (o) sa->pushMetaData(o);
    sa->step_timer.enable(50, &sa->step_event);
    s->scale_across_lock.v();
    daemon->sa_timer.enable(50, &daemon->sa_event);
    LogCapture log(D_NEGOTIATE | D_ALWAYS);
    // The waits end at their timers: the test's clock is moved on until the pass is done.
    std::atomic<int> steps{-1};
    std::thread pass([&] { steps = localSynchronization(*hard); });
    for (int i = 0; i < 5000 && steps.load() < 0; ++i) {
      clock_.advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pass.join();
    EXPECT_EQ(steps.load(), c.steps);
    EXPECT_FALSE(daemon->sa_synchronized);
    EXPECT_FALSE(daemon->sa_synchronize_response_owed) << "the synchronisation was answered";
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(log.count("SA: processing MetaOrderScheduleMaxSubStep for east.1.0"), c.order ? 1 : 0);
    if (o) o->rel_ref("test");
  }
  clearScaleAcrossIdleStepHash();
}

// In the step loop, a step synchronised on that comes before the current one has its orders
// carried out first; one that comes after is not scheduled early.
TEST_F(LocalOrders, OnlyASynchronisedStepBeforeTheCurrentOneGoesFirst) {
  cmStep* a = saStep("east.1.0");
  cmStep* b = saStep("east.2.0");
  a->queue_position = 1;
  b->queue_position = 2;
  initializeScaleAcrossIdleStepHash({a, b});
  struct Case {
    const char* what;
    cmStep* on;
    cmStep* current;
    int pending_after;  // the orders left on the step synchronised on
    const char* line;
  } cases[] = {
      {"below the current step", b, a, 1, "which is below current step east.1.0"},
      {"above the current step", a, b, 0, "which is above current step east.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon->sa_synchronized = true;
    daemon->sa_synchronized_step = c.on->id();
    ScaleAcrossStepData* sa = c.on->getScaleAcross();
    MetaOrderScheduleMaxSubStep* o = maxSubStep({0});
    c.on->scale_across_lock.p();
    sa->pushMetaData(o);
    sa->step_timer.enable(50, &sa->step_event);
    c.on->scale_across_lock.v();
    LogCapture log(D_NEGOTIATE);
    std::atomic<bool> done{false};
    std::thread pass([&] {
      processScaleAcrossSynchronization(*hard, c.current);
      done = true;
    });
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      clock_.advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pass.join();
    EXPECT_EQ(sa->pendingCount(), c.pending_after);
    EXPECT_EQ(log.count(c.line), 1);
    // What is left is answered after the step's own turn.
    daemon->sa_synchronized = false;
    postScheduleScaleAcrossStep(c.on);
    EXPECT_EQ(sa->pendingCount(), 0);
    o->rel_ref("test");
  }
  clearScaleAcrossIdleStepHash();
}

// An assignment for a future start with no start order: the step is planned as a top dog
// at the common release time in the space it took, and does not start. The top dog lasts one
// cycle: the next plans the step afresh from that cycle's orders. A future share offered but
// not assigned gives its space back.
TEST_F(LocalOrders, AFutureAssignmentPlansATopDogThatTheNextCyclePlansAfresh) {
  cmStep* s = saStep("east.1.0");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  auto dogs = [&] {
    std::vector<TopDog*> out;
    for (ResourceAllocation* a : daemon->resource_allocation_list)
      if (auto* d = dynamic_cast<TopDog*>(a); d && d->step == s) out.push_back(d);
    return out;
  };
  // One pass of the step's orders: its share for the delta, and the assignment when asked.
  auto pass = [&](int delta, bool assign) {
    std::vector<MetaData*> orders = {maxSubStep({delta})};
    if (assign) orders.push_back(assignment(delta, {{2, 1, 1}}));
    s->scale_across_lock.p();
    for (MetaData* o : orders) sa->pushMetaData(o);
    s->scale_across_lock.v();
    run([&] { scheduleScaleAcrossStepLocal(*hard, s); }, s);
    for (MetaData* o : orders) o->rel_ref("test");
  };
  // The cycle ends and the next begins.
  auto nextCycle = [&] {
    hard->do_dispatching_post_process();
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  };
  const int spaces = virtual_spaces()->count;
  LogCapture log(D_NEGOTIATE | D_ALWAYS);
  pass(600, true);
  ASSERT_EQ(dogs().size(), 1u);
  TopDog* dog = dogs()[0];
  EXPECT_EQ(dog->getStartTime(), kNow + 600);
  EXPECT_EQ(virtual_spaces()->timeOf(dog->virtual_space), kNow + 600);
  EXPECT_EQ(virtual_spaces()->count, spaces + 1) << "the space of the future start is kept";
  EXPECT_EQ(sa->previous_t_now, kNow);
  EXPECT_FALSE(sa->start_ordered);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_FALSE(s->in_start_collection) << "no start was ordered";
  EXPECT_EQ(log.count("SCALE_ACROSS_TOP_DOG in V"), 1);

  nextCycle();
  EXPECT_TRUE(dogs().empty()) << "the top dog of the cycle before plans nothing now";
  pass(300, true);
  ASSERT_EQ(dogs().size(), 1u);
  EXPECT_NE(dogs()[0], dog);
  EXPECT_EQ(dogs()[0]->getStartTime(), kNow + 300);

  nextCycle();
  const int now_spaces = virtual_spaces()->count;
  pass(300, false);
  EXPECT_TRUE(dogs().empty());
  EXPECT_EQ(virtual_spaces()->count, now_spaces) << "the space offered for is given back";
  EXPECT_EQ(sa->previous_t_now, 0);
  EXPECT_EQ(log.count("SA: TD step east.1.0 attempted for TopDog but no future resources from this cluster are required."), 1);
}

}  // namespace
