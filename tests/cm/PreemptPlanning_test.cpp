// Preemption planning on the placement fixture's cluster: what the preempt space collects,
// when planning refuses, the shortest prefix and the candidates it spares, the victims'
// orders and history lines; the sorters the heuristic builds and the merge; the preemption
// setting's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cm/sched/ClusterAvailabilityPreemptSpace.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/StepSorter.h"
#include "cm/sched/TrackerWalks.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;

std::string linesOf(LogCapture& log) {
  std::lock_guard<std::mutex> lk(log.out->mu);
  std::string all;
  for (const auto& l : log.out->lines) all += l;
  return all;
}

class PreemptPlanningTest : public PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    local->max_jobs_scheduled = -1;
    cluster.preemption_support = ZqCluster::PREEMPT_FULL;
    // As in the negotiator under this scheduler: a victim holds its resources until it is
    // reported preempted.
    saved_type_ = cmModel::the().scheduler_type;
    cmModel::the().scheduler_type = Scheduler::BACKFILL;
  }
  void TearDown() override {
    // The start orders of the test end before what a given-up one would move goes.
    MachineQueue::shutdownAll();
    // What the plans left in the collection goes with the test's steps.
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    lockCollection();
    while (c->startingCount() > 0) c->removeStartingCMStep(c->startingSet().front());
    while (c->pendingCount() > 0) c->erasePreemptPending(c->preemptPendingSet().begin());
    unlockCollection();
    cmModel::the().scheduler_type = saved_type_;
    PlacementFixture::TearDown();
  }
  int saved_type_ = 0;
  // A machine on the server path with one starter and one initiator of each class given.
  cmMachine* node(const char* name, std::vector<std::pair<const char*, int>> classes = {{"small", 1}, {"urgent", 1}}) {
    cmMachine* m = exec(name, 1, classes);
    daemon->server_path.insert(m);
    return m;
  }
  // A "small" step running on m until end, charged there as a started step is.
  cmStep* running(const char* id, cmMachine* m, int64_t end = kNow + 500) {
    cmStep* s = step(job((std::string(id) + ".job").c_str(), "alice"), id, Step::RUNNING, m);
    s->expected_end_time = end;
    return s;
  }
  void begin() {
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  }
  // The planning under the locks the cycle's walk holds ("Update Queues" first: a start order
  // given up moves its step through the queues meanwhile).
  bool plan(cmStep* s) {
    lock();
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    hard->create_vector_map(s);
    const bool planned = hard->schedule_step_using_preemption(s);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
    unlock();
    return planned;
  }
  // What the preempt space collects for s: each container's name and kind.
  std::vector<std::pair<std::string, int>> collected(cmStep* s) {
    lock();
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    ClusterAvailabilityPreemptSpace space(s, hard);
    space.initialize();
    std::vector<std::pair<std::string, int>> out;
    for (ResourceUpdatingContainer* c : space.containers) {
      const bool list = c->type() == ResourceUpdatingContainer::LIST;
      out.emplace_back(list ? c->firstElement()->name().data() : c->name().data(), c->type());
    }
    EXPECT_EQ(space.empty, out.empty() ? 1 : 0);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
    unlock();
    return out;
  }
  static std::string history(cmStep* s) { return s->preempt_log.view().preemption_history.data(); }
  // st kept as a starting step, its claim taken, as the collection keeps one.
  void starting(cmStep* st) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    lock();
    lockCollection();
    st->in_start_collection = 1;
    auto* c = new StartingCMStepContainer(collection, st, TERMINATE, kNow);
    collection->insertStartingCMStepContainer(c);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
    unlockCollection();
    unlock();
  }
  // An "urgent" step of its own job, queued as the intake queues it.
  cmStep* urgent(const char* id) {
    prepare = [](cmStep* q) {
      q->stepVars().className = "urgent";
      q->stepVars().wallClock()->hard = 100;
    };
    cmStep* s = step(job((std::string(id) + ".job").c_str(), "alice"), id, Step::IDLE);
    prepare = nullptr;
    return s;
  }
};

// The planner says no, and changes no count, when the step may not or cannot preempt.
TEST_F(PreemptPlanningTest, PlanningRefusesWithItsReasonAndLeavesTheCountsAlone) {
  cmMachine* m1 = node("m1");
  running("r.1.0", m1);
  begin();
  struct Case {
    const char* name;
    const char* cls;
    int machines;
    bool bound;
    const char* logged;
  } cases[] = {
      {"bound to a reservation", "urgent", 1, true, "is bound to reservation; preemption disabled for it."},
      {"no PREEMPT_CLASS", "small", 1, false, "has no preempt rules defined."},
      {"nothing it may preempt", "stray", 1, false, "BF PR: PREEMPT. There is nothing to be preempted."},
      {"too big even with everything preempted", "urgent", 2, false,
       "BF PR: PREEMPT. If P_s is preempted, still no solution."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = idle(("no." + std::to_string(++n) + ".0").c_str(), c.cls, {{1, c.machines, c.machines}});
    if (c.bound) s->reservationId = "res.1.r";
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    EXPECT_FALSE(plan(s));
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(m1->tasks_running.getVirtual(0), 1);
    EXPECT_EQ(m1->steps_running.getVirtual(0), 1);
    EXPECT_EQ(JobStartPreemptCollection::instance()->startingCount(), 0);
    EXPECT_EQ(s->in_start_collection, 0);
  }
}

// Three running steps; the first (by the sorters' tie-break, the lowest id) is on a machine
// without an initiator for the step, so the shortest prefix is two. The minimization spares
// the first: only the second is preempted. The step waits in the collection for it.
TEST_F(PreemptPlanningTest, TheShortestPrefixIsPreemptedAndACandidateTheStepDoesNotNeedIsSpared) {
  cmMachine* m0 = node("m0", {{"small", 1}});
  cmMachine* m1 = node("m1");
  cmMachine* m2 = node("m2");
  cmStep* a = running("a.1.0", m0);
  cmStep* b = running("b.1.0", m1);
  cmStep* c = running("c.1.0", m2);
  begin();
  cmStep* s = idle("u.1.0", "urgent");
  s->stepVars().wallClock()->hard = 100;
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(s)) << linesOf(log);
  EXPECT_TRUE(log.contains("BF PR: PREEMPT. Preemption helps!!!!"));
  EXPECT_TRUE(log.contains("BF PR: PREEMPT. |P_s|=3, preempt=1, binary search=2, minimization=1, savings=2"))
      << linesOf(log);
  EXPECT_TRUE(log.contains("PMPT LOG: step a.1.0 will not be preempted"));
  EXPECT_TRUE(log.contains("PMPT LOG: step b.1.0 will be preempted"));
  EXPECT_EQ(a->state, Step::RUNNING);
  EXPECT_EQ(b->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(c->state, Step::RUNNING);
  EXPECT_EQ(history(a), "");
  EXPECT_EQ(history(c), "");
  const std::string h = history(b);
  EXPECT_EQ(h.compare(0, 2, "P#"), 0) << h;
  EXPECT_NE(h.find("#u.1.0#"), std::string::npos) << h;
  EXPECT_TRUE(h.size() > 5 && h.compare(h.size() - 5, 5, "#RN#\n") == 0) << h;
  EXPECT_TRUE(log.contains("PMPT LOG: b.1.0 RELEASE 1 running step(s), 1 total tasks in MACHINE m1"));
  // The step waits for its victim, planned on the victim's machine.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  EXPECT_EQ(s->in_start_collection, 1);
  EXPECT_EQ(s->state, Step::IDLE);
  ASSERT_EQ(collection->startingCount(), 1);
  EXPECT_EQ(collection->pendingCount(), 1);
  EXPECT_EQ(s->first_machine, m1);
  // The victim's resources go back once: a repeated preempted report changes no count.
  for (int again = 0; again < 2; ++again) b->preempt_used_resources();
  {
    LogCapture analysis(D_ALWAYS);
    EXPECT_EQ(PreemptResourcesTracker::printAnalysis(), 0) << linesOf(analysis);
  }
  // The candidates left alone hold what they held, in the virtual spaces too.
  for (cmMachine* m : {m0, m2}) {
    EXPECT_EQ(m->tasks_running.getReal(), 1) << m->name().data();
    EXPECT_EQ(m->tasks_running.getVirtual(0), 1) << m->name().data();
  }
}

// The step needs both machines; the first candidate runs on the machine with room for the
// step beside it, the second fills the other. Under ENOUGH the first is spared: the step fits
// with it running. Under ALL every covered step on the machines the step will use goes, the
// one it does not need too.
struct RuleKindCase {
  const char* cls;  // the preemptor's class: urgent ENOUGH { small }, boss ALL { avodadures }
  bool spared;
  const char* summary;
};

class PreemptRuleKind : public PreemptPlanningTest, public ::testing::WithParamInterface<RuleKindCase> {};

TEST_P(PreemptRuleKind, AllTakesACandidateOnAMachineTheStepUsesButDoesNotNeedAndEnoughSparesIt) {
  const RuleKindCase& c = GetParam();
  cmMachine* roomy = exec("ka", 2, {{"small", 2}, {"urgent", 2}, {"boss", 2}});
  daemon->server_path.insert(roomy);
  cmMachine* full = node("kb", {{"small", 1}, {"urgent", 1}, {"boss", 1}});
  cmStep* a = running("a.1.0", roomy);
  cmStep* b = running("b.1.0", full);
  begin();
  cmStep* s = idle("u.1.0", c.cls, {{1, 2, 2}});
  s->stepVars().wallClock()->hard = 100;
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(s)) << linesOf(log);
  EXPECT_TRUE(log.contains(c.summary)) << linesOf(log);
  EXPECT_EQ(a->state, c.spared ? Step::RUNNING : Step::PREEMPT_PENDING);
  EXPECT_EQ(b->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(log.contains("PMPT LOG: step a.1.0 will not be preempted"), c.spared);
}

INSTANTIATE_TEST_SUITE_P(
    EnoughAndAll, PreemptRuleKind,
    ::testing::Values(
        RuleKindCase{"urgent", true, "BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=2, minimization=1, savings=1"},
        RuleKindCase{"boss", false, "BF PR: PREEMPT. |P_s|=2, preempt=2, binary search=2, minimization=0, savings=0"}),
    [](const ::testing::TestParamInfo<RuleKindCase>& info) { return std::string(info.param.cls); });

// One candidate that frees enough is preempted without a minimization test.
TEST_F(PreemptPlanningTest, ASingleCandidateIsPreemptedWithoutAMinimizationTest) {
  cmMachine* m1 = node("m1");
  cmStep* r = running("r.1.0", m1);
  begin();
  cmStep* s = idle("u.1.0", "urgent");
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(s)) << linesOf(log);
  EXPECT_TRUE(log.contains("|P_s|=1, preempt=1, binary search=1, minimization=0, savings=0"));
  EXPECT_FALSE(log.contains("BF PR: req="));
  EXPECT_EQ(r->state, Step::PREEMPT_PENDING);
}

// What the preempt space collects: steps the rule covers, each once; a coscheduled job as one
// list, or nothing when a member is bound to a reservation; a Remove Pending step that still
// holds its resources with TERMINATE; steps that gave their resources back, never.
TEST_F(PreemptPlanningTest, ThePreemptSpaceCollectsWhatTheRuleCoversOnce) {
  cmMachine* m1 = node("m1");
  cmMachine* m2 = node("m2");
  running("plain.1.0", m1);
  cmStep* released = running("released.1.0", m2);
  released->preempt_released = 1;
  cmStep* ending = placed("ending.1.0", Step::REMOVE_PENDING, {{m2}});
  ending->mplID(0);
  cmJob* co = job("co.1", "alice");
  placed("co.1.0", Step::RUNNING, {{m1}}, 1, "alice", co, true);
  placed("co.1.1", Step::RUNNING, {{m2}}, 1, "alice", co, true);
  cmJob* tied = job("tied.1", "alice");
  placed("tied.1.0", Step::RUNNING, {{m1}}, 1, "alice", tied, true);
  cmStep* boundMember = placed("tied.1.1", Step::RUNNING, {{m2}}, 1, "alice", tied, true);
  boundMember->reservationId = "res.1.r";
  cmStep* waiting = placed("waiting.1.0", Step::STARTING, {{m1}});
  waiting->mplID(0);
  cmStep* starting = placed("starting.1.0", Step::IDLE, {{m1}});
  cmStep* removing = placed("removing.1.0", Step::REMOVE_PENDING, {{m2}});
  cmStep* later = placed("later.1.0", Step::IDLE, {{m1}});
  begin();
  // A Starting step whose preemption waits for its start is not taken a second time.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  collection->addToBePreemptedStep(*collection->getPreemptPendingCMStepContainer(waiting));
  // A starting step of the collection is, one that is being removed is not.
  collection->insertStartingCMStepContainer(new StartingCMStepContainer(collection, starting, TERMINATE, kNow));
  collection->insertStartingCMStepContainer(new StartingCMStepContainer(collection, removing, TERMINATE, kNow));
  // A top dog whose planned use does not reach the present stands in nobody's way.
  auto* dog = new TopDog(later, kNow + 300, kNow);
  daemon->resource_allocation_list.push_back(dog);
  cmStep* s = idle("u.1.0", "urgent");
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
  const auto got = collected(s);
  EXPECT_TRUE(log.contains("skip td step later.1.0 !interfere"));
  EXPECT_TRUE(log.contains("skip on preempt list step waiting.1.0"));
  EXPECT_TRUE(log.contains("skip remove-pending step removing.1.0"));
  EXPECT_TRUE(log.contains("BF PR:   - ending.1.0(r,Remove Pending) in E rule, using TERMINATE"));
  delete dog;
  std::vector<std::pair<std::string, int>> expected = {{"co.1.0", ResourceUpdatingContainer::LIST},
                                                       {"ending.1.0", ResourceUpdatingContainer::STEP},
                                                       {"plain.1.0", ResourceUpdatingContainer::STEP},
                                                       // Not as a starting step, as an ending one.
                                                       {"removing.1.0", ResourceUpdatingContainer::STEP},
                                                       {"starting.1.0", ResourceUpdatingContainer::STARTING_STEP}};
  std::vector<std::pair<std::string, int>> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // Nothing covered by the rule: nothing collected, the space is empty.
  cmStep* t = idle("st.1.0", "stray");
  EXPECT_TRUE(collected(t).empty());
}

// A starting step inside the prefix is always preempted: it leaves the collection, loses its
// plan and gets a history line of a starting step.
TEST_F(PreemptPlanningTest, AStartingStepInsideThePrefixLeavesTheCollection) {
  cmMachine* m1 = node("m1");
  cmStep* st = placed("st.1.0", Step::IDLE, {{m1}});
  begin();
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  starting(st);
  ASSERT_EQ(m1->tasks_running.getVirtual(0), 1);
  cmStep* s = urgent("u.1.0");
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(s)) << linesOf(log);
  EXPECT_TRUE(log.contains("PMPT LOG: PREEMPT. starting step st.1.0 preempted by u.1.0."));
  EXPECT_EQ(st->in_start_collection, 0);
  EXPECT_EQ(collection->findStartingStep(st), collection->startingEnd());
  const std::string h = history(st);
  EXPECT_TRUE(h.size() > 5 && h.compare(h.size() - 5, 5, "#ST#\n") == 0) << h;
  // No victim to wait for: the step starts at once, on the machine given back.
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(m1->tasks_running.getVirtual(0), 1);
}

// The cycle's time line holds an entry for each starting step. A starting step withdrawn by a
// preemption in the middle of a cycle takes its entry with it: a later top-dog search of the
// same cycle walks the time line, and an entry left behind points at the freed container.
TEST_F(PreemptPlanningTest, AStartingStepWithdrawnByAPreemptionLeavesTheCyclesTimeLine) {
  cmMachine* m1 = node("m1");
  cmStep* st = placed("st.1.0", Step::IDLE, {{m1}});
  begin();
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  starting(st);
  // The cycle's space, made now (under the collection's lock, as the cycle makes it), wraps
  // the starting step.
  lock();
  lockCollection();
  ClusterAvailabilityVSpace* space = daemon->getClusterAvailabilityVSpace();
  unlockCollection();
  unlock();
  ASSERT_GE(space->findStartingCMStepContainer(st), 0);
  cmStep* s = urgent("u.1.0");
  ASSERT_TRUE(plan(s));
  EXPECT_EQ(collection->findStartingStep(st), collection->startingEnd());
  EXPECT_LT(space->findStartingCMStepContainer(st), 0) << "the time line keeps the freed container";
  // A search's walk over the whole time line and back, as the top-dog search does.
  lock();
  lockCollection();
  for (int k = 0; k < space->count(); ++k) space->setCurrentIndex(space->iter(k));
  space->setCurrentIndex(space->iter(-1));
  daemon->deleteClusterAvailabilityVSpace();
  unlockCollection();
  unlock();
}

// A top dog inside the prefix: a 1000 s urgent step on m1, whose one starter a running step
// holds now and an idle step's top dog from that step's end. Only with both gone does it fit,
// so both are in the prefix: the running step gets its order, the top dog is withdrawn with a
// history line and planned anew, on m2 where a step ends at 1500, not in the urgent step's run
// on m1. The step on m2 is spared.
TEST_F(PreemptPlanningTest, ATopDogInsideThePrefixIsWithdrawnAndPlannedAgainOutsideThePreemptorsRun) {
  cmMachine* m1 = node("m1");
  cmStep* r = running("r.1.0", m1, kNow + 200);
  cmMachine* m2 = node("m2", {{"small", 1}});
  cmStep* other = running("r.2.0", m2, kNow + 500);
  begin();
  cmStep* td = idle("td.1.0", "small");
  lock();
  lockCollection();
  Step::writeLock(td, "test", __LINE__);
  hard->create_vector_map(td);
  TopDog* dog = hard->compute_top_dog_start_time(td);
  Step::unlock(td, "test", __LINE__);
  unlockCollection();
  unlock();
  ASSERT_NE(dog, nullptr);
  ASSERT_EQ(td->top_dog, dog);
  ASSERT_EQ(dog->getStartTime(), kNow + 205) << "at the running step's end";
  ASSERT_EQ(m1->top_dogs, std::vector<TopDog*>{dog});
  cmStep* s = idle("u.1.0", "urgent");
  s->stepVars().wallClock()->hard = 1000;
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(s)) << linesOf(log);
  EXPECT_TRUE(log.contains("BF PR:   - td.1.0(t) is in E rule for current step and interferes.")) << linesOf(log);
  EXPECT_TRUE(log.contains("BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=3, minimization=1, savings=1"))
      << linesOf(log);
  EXPECT_TRUE(log.contains("PMPT LOG: step r.2.0 will not be preempted"));
  EXPECT_TRUE(log.contains("PMPT LOG: PREEMPT. top-dog td.1.0 preempted by u.1.0."));
  EXPECT_TRUE(log.contains("BF PR: Future start time successfully recomputed for top-dog td.1.0")) << linesOf(log);
  EXPECT_EQ(r->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(other->state, Step::RUNNING);
  EXPECT_EQ(td->state, Step::IDLE) << "a top dog is withdrawn, not preempted";
  const std::string h = history(td);
  EXPECT_EQ(h.compare(0, 2, "P#"), 0) << h;
  EXPECT_NE(h.find("#u.1.0#"), std::string::npos) << h;
  EXPECT_TRUE(h.size() > 5 && h.compare(h.size() - 5, 5, "#TD#\n") == 0) << h;
  EXPECT_EQ(s->first_machine, m1);
  ASSERT_NE(td->top_dog, nullptr);
  EXPECT_NE(td->top_dog, dog);
  EXPECT_EQ(td->top_dog->getStartTime(), kNow + 505);
  EXPECT_EQ(tracker::machinesInNodeOrder(td), std::vector<cmMachine*>{m2});
  EXPECT_TRUE(m1->top_dogs.empty()) << "the withdrawn top dog left its machine";
  EXPECT_EQ(m2->top_dogs, std::vector<TopDog*>{td->top_dog});
  int dogs = 0;
  for (ResourceAllocation* a : daemon->resource_allocation_list)
    if (auto* d = dynamic_cast<TopDog*>(a)) dogs += d->step == td ? 1 : 0;
  EXPECT_EQ(dogs, 1) << "the withdrawn top dog left the allocation list";
}

// Coscheduled steps are candidates as one list, preempted or spared together. Their ids put
// the list (a.1.0, a.1.1) ahead of the plain step p.1.0 in every sorter's order. Machines: m0
// with two small starters, q with one, u with one starter for a small or the urgent step.
class CoscheduledCandidates : public PreemptPlanningTest {
 protected:
  void build(bool listOnUrgentMachine) {
    cmMachine* m0 = exec("m0", 2, {{"small", 2}});
    daemon->server_path.insert(m0);
    cmMachine* q = node("q", {{"small", 1}});
    u = node("u");
    cmJob* co = job("a.1", "alice");
    prepare = [](cmStep* st) { st->stepVars().flags |= StepVars::COSCHEDULED; };
    steps["a.1.0"] = step(co, "a.1.0", Step::RUNNING, m0);
    steps["a.1.1"] = step(co, "a.1.1", Step::RUNNING, listOnUrgentMachine ? u : m0);
    prepare = nullptr;
    steps["p.1.0"] = running("p.1.0", listOnUrgentMachine ? q : u);
    for (auto& [id, st] : steps) st->expected_end_time = kNow + 500;
    begin();
    urgent = idle("z.1.0", "urgent");
    const auto got = collected(urgent);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"a.1.0", ResourceUpdatingContainer::LIST},
                                                             {"p.1.0", ResourceUpdatingContainer::STEP}}));
  }
  void planned(const char* summary, const std::vector<std::string>& victims, const std::vector<std::string>& spared) {
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    ASSERT_TRUE(plan(urgent)) << linesOf(log);
    EXPECT_TRUE(log.contains(summary)) << linesOf(log);
    for (const std::string& id : victims) {
      EXPECT_EQ(steps[id]->state, Step::PREEMPT_PENDING) << id;
      EXPECT_TRUE(log.contains(("PMPT LOG: step " + id + " will be preempted").c_str())) << id;
      const std::string h = history(steps[id]);
      EXPECT_TRUE(h.size() > 5 && h.compare(h.size() - 5, 5, "#RN#\n") == 0) << id << ": " << h;
    }
    for (const std::string& id : spared) {
      EXPECT_EQ(steps[id]->state, Step::RUNNING) << id;
      EXPECT_EQ(history(steps[id]), "") << id;
      // It holds what it held, in the virtual spaces too.
      for (cmMachine* m : tracker::machinesInNodeOrder(steps[id]))
        EXPECT_EQ(m->tasks_running.getVirtual(0), m->tasks_running.getReal()) << id << " on " << m->name().data();
    }
    EXPECT_EQ(JobStartPreemptCollection::instance()->pendingCount(), static_cast<int>(victims.size()));
    EXPECT_EQ(urgent->first_machine, u);
    text = linesOf(log);
  }
  std::map<std::string, cmStep*> steps;
  cmMachine* u = nullptr;
  cmStep* urgent = nullptr;
  std::string text;
};

// Only the list frees the urgent machine: both members go, also the one that stands where the
// urgent step cannot run; the plain step is outside the prefix.
TEST_F(CoscheduledCandidates, AListThatFreesTheMachineGoesWhole) {
  build(true);
  planned("|P_s|=2, preempt=1, binary search=1, minimization=0, savings=1", {"a.1.0", "a.1.1"}, {"p.1.0"});
}

// The list holds no machine the urgent step may use: the minimization keeps it whole (its last
// member named), and the plain step goes.
TEST_F(CoscheduledCandidates, AListTheStepDoesNotNeedIsSparedWhole) {
  build(false);
  planned("|P_s|=2, preempt=1, binary search=2, minimization=1, savings=1", {"p.1.0"}, {"a.1.0", "a.1.1"});
  EXPECT_NE(text.find("PMPT LOG: step a.1.1 will not be preempted"), std::string::npos);
  EXPECT_EQ(text.find("PMPT LOG: step a.1.0 will not be preempted"), std::string::npos);
}

// A preempted step that can resume only by preempting what took its room: it keeps its own
// machine (no new plan), gets a resumption line, and waits for its victim in the collection.
TEST_F(PreemptPlanningTest, APreemptedStepResumesThroughPreemptionOnItsOwnMachine) {
  cmMachine* m1 = node("m1");
  node("m2", {{"small", 1}});
  prepare = [](cmStep* q) {
    q->stepVars().className = "urgent";
    q->stepVars().wallClock()->hard = 100;
  };
  cmStep* up = step(job("up.1", "alice"), "up.1.0", Step::RUNNING, m1);
  prepare = nullptr;
  up->expected_end_time = kNow + 100;
  // Suspended by a user: it keeps its machine, its counts go back.
  lock();
  queues().dequeue_step(up);
  up->preempt_used_resources();
  up->changeState(Step::PREEMPTED, kNow);
  queues().enqueue_step(up);
  unlock();
  ASSERT_EQ(m1->tasks_running.getReal(), 0);
  cmStep* r = running("r.1.0", m1);
  // Stopping this one would let a new step start, not this one resume.
  cmStep* elsewhere = running("r.2.0", node("m3", {{"small", 1}, {"urgent", 1}}), kNow + 900);
  ASSERT_EQ(m1->tasks_running.getReal(), 1);
  begin();
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ASSERT_TRUE(plan(up)) << linesOf(log);
  const std::string text = linesOf(log);
  EXPECT_EQ(r->state, Step::PREEMPT_PENDING) << text;
  EXPECT_EQ(elsewhere->state, Step::RUNNING) << text;
  EXPECT_EQ(up->state, Step::PREEMPTED);
  EXPECT_EQ(up->in_start_collection, 1);
  EXPECT_EQ(up->first_machine, m1) << "it resumes where it is";
  EXPECT_EQ(tracker::machinesInNodeOrder(up), std::vector<cmMachine*>{m1});
  const std::string now = [] {
    const time_t t = static_cast<time_t>(kNow);
    struct tm parts {};
    localtime_r(&t, &parts);
    char buf[64];
    strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &parts);
    return std::string(buf);
  }();
  const std::string line = "R#" + now + "#N/A#" + now + "#PM#\n";
  EXPECT_EQ(history(up), line);
  EXPECT_NE(history(r).find("#up.1.0#"), std::string::npos) << history(r);
  // The resumption waits for its one victim.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  EXPECT_EQ(collection->pendingCount(), 1);
  ASSERT_EQ(collection->startingCount(), 1);
}

// The sorters the heuristic builds for the limits the step meets, and the merge: every
// candidate stands once in the rewritten list, whatever the draw.
TEST_F(PreemptPlanningTest, TheHeuristicBuildsASorterPerLimitReachedAndPlacesEveryCandidateOnce) {
  cmMachine* m1 = node("m1");
  cmMachine* m2 = node("m2");
  std::vector<cmStep*> victims = {running("v.1.0", m1), running("v.2.0", m2), running("v.3.0", m1)};
  begin();
  cmStep* s = idle("u.1.0", "urgent");
  std::vector<ResourceUpdatingContainer*> list;
  for (cmStep* v : victims) list.push_back(new ResourceUpdatingCMStepContainer(v, kNow, kNow + 10, 0));
  // Each limit the step meets adds its sorter ahead of the two that are always there; the
  // merge, drawing from all of them, still places every candidate once.
  const std::set<ResourceUpdatingContainer*> every(list.begin(), list.end());
  auto unlimited = [&] {
    s->user_rec->maxjobs = s->user_rec->max_total_tasks = -1;
    s->group_rec->maxjobs = s->group_rec->max_total_tasks = -1;
    SimpleVector<string> none;
    cluster.setFloatingResources(none);
    ContextList<Task>::cursor_t c = nullptr;
    nodeOf(s)->tasks.list.next(c)->resourceReqs.clearList();
  };
  struct Case {
    const char* name;
    std::function<void()> limit;
    std::vector<std::string> sorters;
    const char* logged;
  } cases[] = {
      {"no limit reached", [] {}, {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - no global constraints found"},
      {"one below the user's limit", [&] { s->user_rec->maxjobs = 4; },
       {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}, "BF PR: JSH - no global constraints found"},
      {"at the user's limit", [&] { s->user_rec->maxjobs = 3; },
       {"UserRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - too many user_rec->steps_running"},
      {"at the group's limit", [&] { s->group_rec->maxjobs = 3; },
       {"GroupRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - too many group_rec->steps_running"},
      {"the user's tasks", [&] { s->user_rec->max_total_tasks = 3; },
       {"UserRec_tasksRunning_Sorter req_inits=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - too many user_rec->cur_total_tasks (need 1 more)"},
      {"the group's tasks", [&] { s->group_rec->max_total_tasks = 2; },
       {"GroupRec_tasksRunning_Sorter req_inits=2", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - too many group_rec->cur_total_tasks (need 2 more)"},
      {"a floating resource short",
       [&] {
         SimpleVector<string> words;
         words.insert("Licenses(0)");
         cluster.setFloatingResources(words);
         ContextList<Task>::cursor_t c = nullptr;
         nodeOf(s)->tasks.list.next(c)->addResourceReq("Licenses", 1);
       },
       {"ZqResource_floating_Sorter name=Licenses req=1", "ALL_ENOUGH_Sorter req=1",
        "NumberNodes_Sorter req_nodes=1"},
       "BF PR: JSH - too many ZqResource(Licenses) used (need 1, but 0 is available)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.limit();
    {
      LogCapture log(D_ALWAYS | D_FULLDEBUG);
      JobSortHeuristic h(s, &list);
      std::vector<std::string> names;
      for (StepSorter* sorter : h.sorters) names.push_back(sorter->sorterName());
      EXPECT_EQ(names, c.sorters);
      EXPECT_TRUE(log.contains(c.logged)) << linesOf(log);
      for (uint64_t seed : {1ull, 5ull, 99ull}) {
        JobSortHeuristic::setSeed(seed);
        JobSortHeuristic sorted(s, &list);
        sorted.sort();
        EXPECT_EQ(std::set<ResourceUpdatingContainer*>(list.begin(), list.end()), every) << seed;
        EXPECT_EQ(list.size(), every.size()) << seed;
      }
      JobSortHeuristic::setSeed(0);
    }
    unlimited();
  }
  const std::set<ResourceUpdatingContainer*> all(list.begin(), list.end());
  for (uint64_t seed : {1ull, 2ull, 3ull, 12345ull}) {
    JobSortHeuristic::setSeed(seed);
    JobSortHeuristic h(s, &list);
    h.sort();
    EXPECT_EQ(std::set<ResourceUpdatingContainer*>(list.begin(), list.end()), all) << seed;
    EXPECT_EQ(list.size(), all.size());
  }
  // The same seed, the same order.
  JobSortHeuristic::setSeed(7);
  std::vector<ResourceUpdatingContainer*> first;
  {
    JobSortHeuristic h(s, &list);
    h.sort();
    first = list;
  }
  JobSortHeuristic h(s, &list);
  h.sort();
  EXPECT_EQ(list, first);
  JobSortHeuristic::setSeed(0);
  // One candidate: nothing is built, its place is untouched.
  std::vector<ResourceUpdatingContainer*> one = {list[0]};
  JobSortHeuristic single(s, &one);
  EXPECT_TRUE(single.sorters.empty());
  single.sort();
  EXPECT_EQ(one[0], list[0]);
  for (ResourceUpdatingContainer* c : list) delete c;
}

}  // namespace
