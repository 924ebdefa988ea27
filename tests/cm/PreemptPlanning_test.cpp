// Preemption planning on the placement fixture's cluster: what the preempt space collects,
// when planning refuses, the shortest prefix and the candidates it spares, the victims'
// orders and history lines; the sorters the heuristic builds and the merge; the preemption
// setting's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
  }
  void TearDown() override {
    // What the plans left in the collection goes with the test's steps.
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    lockCollection();
    while (c->startingCount() > 0) c->removeStartingCMStep(c->startingSet().front());
    while (c->pendingCount() > 0) c->erasePreemptPending(c->preemptPendingSet().begin());
    unlockCollection();
    PlacementFixture::TearDown();
  }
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
  // The planning under the locks the cycle's walk holds.
  bool plan(cmStep* s) {
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    hard->create_vector_map(s);
    const bool planned = hard->schedule_step_using_preemption(s);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
    return planned;
  }
  // What the preempt space collects for s: each container's name and kind.
  std::vector<std::pair<std::string, int>> collected(cmStep* s) {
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
    return out;
  }
  static std::string history(cmStep* s) { return s->preemption_history.data(); }
  // st kept as a starting step, its claim taken, as the collection keeps one.
  void starting(cmStep* st) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    lockCollection();
    st->in_start_collection = 1;
    auto* c = new StartingCMStepContainer(collection, st, TERMINATE, kNow);
    collection->insertStartingCMStepContainer(c);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
    unlockCollection();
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
  lockCollection();
  ClusterAvailabilityVSpace* space = daemon->getClusterAvailabilityVSpace();
  unlockCollection();
  ASSERT_GE(space->findStartingCMStepContainer(st), 0);
  cmStep* s = urgent("u.1.0");
  ASSERT_TRUE(plan(s));
  EXPECT_EQ(collection->findStartingStep(st), collection->startingEnd());
  EXPECT_LT(space->findStartingCMStepContainer(st), 0) << "the time line keeps the freed container";
  // A search's walk over the whole time line and back, as the top-dog search does.
  lockCollection();
  for (int k = 0; k < space->count(); ++k) (void)*space->iter(k);
  space->setCurrentIndex(space->iter(-1));
  daemon->deleteClusterAvailabilityVSpace();
  unlockCollection();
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
