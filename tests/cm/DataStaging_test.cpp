// The data-staging scheduler in process, on the placement fixture's cluster: the dependencies
// that hold and release a staging job's three steps on their class queues, the windows of the
// application step in the backfill plan (placement, spacing, the inbound step started on the
// window's machines) and the host lists the staging steps get from the window's placement.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cm/queues/StepQueues.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/TrackerWalks.h"
#include "tests/cm/PlacementFixture.h"

namespace {

using zqtest::PlacementFixture;
using H = DstgSchedHelper;

// A time as the job query's texts write it.
std::string ctime_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm parts {};
  char buf[64] = "";
  localtime_r(&tt, &parts);
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &parts);
  return buf;
}

class DataStagingTest : public PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    daemon->max_top_dogs = 1;
    local->max_jobs_scheduled = -1;
  }
  void TearDown() override {
    // The start orders of the test end before what a given-up one would move goes.
    MachineQueue::shutdownAll();
    lockCollection();
    for (cmStep* s : placed_) H::instance()->removeSchedWindowForStep(s);
    for (cmStep* s : steps_) H::instance()->removeSchedWindowForStep(s);
    H::instance()->removeAllSchedWindows();
    unlockCollection();
    PlacementFixture::TearDown();
  }

  std::vector<cmMachine*> machines(int n, int tasks = 1) {
    std::vector<cmMachine*> out;
    for (int i = 1; i <= n; ++i) {
      // tasks starters, one "small" initiator and one data-staging starter.
      cmMachine* m = machine(("m" + std::to_string(i)).c_str());
      m->writeLock("test");
      m->architecture = "x86_64";
      m->startd_state = "Idle";
      m->setFlag(cmMachine::STARTD_UP | cmMachine::STARTD_UPDATED | cmMachine::ON_SERVERPATH);
      auto p = std::make_unique<ZqRunpolicy>();
      p->max_tasks_per_machine = tasks;
      p->dstg_max_tasks_per_machine = 1;
      p->runclasses.push_back(ZqRunclass("small", 1, 0));
      p->runclasses.push_back(ZqRunclass("data_stage", 1, 0));
      m->setRunpolicy(std::move(p));
      m->set_initiators();
      m->unlock("test");
      daemon->server_path.insert(m);
      out.push_back(m);
    }
    return out;
  }
  void begin() {
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  }
  void decide(cmStep* s) {
    int index = 0;
    int64_t t = 0;
    // Under "Update Queues" as in the cycle: a start order given up moves steps meanwhile.
    lock();
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    hard->do_dispatching_schedule_step(s, index, t, nullptr);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
    unlock();
  }
  int check(cmStep* s) {
    // Under "Update Queues" as in the cycle: a start order given up moves steps meanwhile.
    lock();
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    const int r = H::instance()->checkScheduleDstgStep(hard, s);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
    unlock();
    return r;
  }

  // A staging job on the global step path only: inbound (limit inLimit, staging node mode),
  // application waiting for it, outbound waiting for the application step.
  struct Staged {
    cmStep* in;
    cmStep* app;
    cmStep* out;
  };
  Staged stagedJob(const char* name, int64_t inLimit = 300, int mode = 1, std::vector<NodeAsk> appNodes = {{}}) {
    cmJob* j = job(name, "alice");
    const std::string base = name;
    Staged s{};
    s.in = idle((base + ".0").c_str(), "small", {{}}, j);
    s.in->stepVars().flags |= StepVars::DSTG_IN;
    s.in->stepVars().wallClock()->hard = inLimit;
    firstTask(s.in)->dstgNode = mode;
    s.app = idle((base + ".1").c_str(), "small", appNodes, j);
    s.app->stepVars().flags |= StepVars::DSTG_APPLICATION;
    s.app->stepVars().rare.make().dstgDependency = s.in->id();
    s.out = idle((base + ".2").c_str(), "small", {{}}, j);
    s.out->stepVars().flags |= StepVars::DSTG_OUT;
    s.out->stepVars().rare.make().dstgDependency = s.app->id();
    firstTask(s.out)->dstgNode = mode;
    return s;
  }
  static Task* firstTask(cmStep* s) {
    ContextList<Task>::cursor_t c = nullptr;
    return nodeOf(s)->tasks.list.next(c);
  }
  static std::vector<std::string> hosts(cmStep* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->hostList.size(); ++i) out.push_back(s->hostList[i].data());
    return out;
  }
  static std::string messages(cmStep* s) { return s->getMessages().data(); }
  SchedWindow* windowOf(cmStep* s) {
    SchedWindow* w = H::instance()->findSchedWindow(s);
    if (w) w->rel_ref("test");  // the list keeps its own
    return w;
  }
};

// --- Dependency texts ---

TEST_F(DataStagingTest, AnIdLeavesADependencyTextOnlyAsAWholeWord) {
  struct Case {
    const char* text;
    const char* id;
    bool found;
    const char* left;
  } cases[] = {
      {"h.1.0", "h.1.0", true, ""},
      {"h.1.10 h.1.0", "h.1.0", true, "h.1.10"},
      {"h.1.10", "h.1.1", false, "h.1.10"},
      {" h.1.0 , h.1.2 ", "h.1.2", true, "h.1.0"},
      {"", "h.1.0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    string text = c.text;
    EXPECT_EQ(H::removeId(text, string(c.id)), c.found);
    if (c.found) { EXPECT_STREQ(text.data(), c.left); }
  }
}

// --- Dependencies on the class queues ---

class StagingQueuesTest : public DataStagingTest {
 protected:
  // The job's three steps entered through the step queues in step order, as the intake does.
  Staged queuedJob(const char* name, int inLimit = 300, int mode = 1) {
    cmJob* j = job(name, "alice");
    const std::string base = name;
    Staged s{};
    auto staging = [=](cmStep* st, int flag, const std::string& after, int limit) {
      st->stepVars().flags |= flag;
      st->stepVars().rare.make().dstgDependency = after.c_str();
      st->stepVars().wallClock()->hard = limit;
      if (flag != StepVars::DSTG_APPLICATION) firstTask(st)->dstgNode = mode;
    };
    prepare = [&](cmStep* st) { staging(st, StepVars::DSTG_IN, "", inLimit); };
    s.in = step(j, (base + ".0").c_str());
    prepare = [&](cmStep* st) { staging(st, StepVars::DSTG_APPLICATION, base + ".0", 100); };
    s.app = step(j, (base + ".1").c_str());
    prepare = [&](cmStep* st) { staging(st, StepVars::DSTG_OUT, base + ".1", 100); };
    s.out = step(j, (base + ".2").c_str());
    prepare = nullptr;
    return s;
  }
  // One machine with room for two tasks, a "small" initiator and a data-staging one; a JIT
  // staging job whose inbound step stages there until kNow + 300 and whose application step
  // (100 s) waits for it.
  // Answers the inbound and the application step.
  std::pair<cmStep*, cmStep*> stagingOnOneMachine(const char* name) {
    cmMachine* m = machines(1, 2)[0];
    cluster.dstg_time = ZqCluster::DSTG_JIT;
    const std::string base = name;
    cmJob* j = job(name, "alice");
    prepare = [](cmStep* st) {
      st->stepVars().className = "data_stage";
      st->stepVars().flags |= StepVars::DSTG_IN;
      st->stepVars().wallClock()->hard = 300;
      firstTask(st)->dstgNode = 1;
    };
    cmStep* in = step(j, (base + ".0").c_str(), Step::RUNNING, m);
    in->expected_end_time = kNow + 300;
    prepare = [=](cmStep* st) {
      st->stepVars().flags |= StepVars::DSTG_APPLICATION;
      st->stepVars().rare.make().dstgDependency = (base + ".0").c_str();
      st->stepVars().wallClock()->hard = 100;
    };
    cmStep* app = step(j, (base + ".1").c_str());
    prepare = nullptr;
    return {in, app};
  }
  bool waits(cmStep* s) { return queues().inNotQueued(s); }
  // The step ends in state: the step queues move it and the collection's end handling runs.
  void end(cmStep* s, int state) {
    lock();
    lockCollection();
    queues().dequeue_step(s);
    s->changeState(state, kNow);
    JobStartPreemptCollection::instance()->terminateSuccessEventHandler(s);
    queues().enqueue_step(s);
    unlockCollection();
    unlock();
  }
};

TEST_F(StagingQueuesTest, AtSubmissionTheStepsWaitForEachOtherAndAreReleasedInTurn) {
  cluster.dstg_time = ZqCluster::DSTG_AT_SUBMIT;
  Staged s = queuedJob("q1");
  EXPECT_FALSE(waits(s.in));
  EXPECT_TRUE(waits(s.app));
  EXPECT_TRUE(waits(s.out));
  end(s.in, Step::COMPLETED);
  EXPECT_FALSE(waits(s.app)) << "the inbound step completed: the application step is queued";
  EXPECT_STREQ(s.app->stepVars().rare.view().dstgDependency.data(), "");
  EXPECT_TRUE(waits(s.out));
  // Vacated, the application step runs again: the outbound step keeps waiting.
  lock();
  lockCollection();
  s.app->state = Step::VACATED;
  H::instance()->checkDstgDependentSteps(queues(), s.app);
  s.app->state = Step::IDLE;
  unlockCollection();
  unlock();
  EXPECT_TRUE(waits(s.out));
  end(s.app, Step::COMPLETED);
  EXPECT_FALSE(waits(s.out));
}

TEST_F(StagingQueuesTest, JustInTimeTheApplicationStepIsQueuedAtOnceAndTheOutboundStepWaits) {
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  Staged s = queuedJob("q2");
  EXPECT_FALSE(waits(s.app)) << "its window waits for the inbound step, not its queue";
  EXPECT_TRUE(waits(s.out));
  // Its last dependency gone, the already queued application step stays queued once.
  end(s.in, Step::COMPLETED);
  EXPECT_FALSE(waits(s.app));
  end(s.app, Step::REMOVED);
  EXPECT_FALSE(waits(s.out)) << "a removed application step releases the outbound step";
}

TEST_F(StagingQueuesTest, AFailedInboundStepTakesEveryStepWaitingForItAlong) {
  cluster.dstg_time = ZqCluster::DSTG_AT_SUBMIT;
  Staged s = queuedJob("q3");
  // The outbound step waits for the inbound step too.
  s.out->stepVars().rare.make().dstgDependency = (std::string(s.out->stepVars().rare.view().dstgDependency.data()) + " " + s.in->id().data()).c_str();
  end(s.in, Step::REMOVED);
  EXPECT_EQ(s.app->state, Step::REMOVE_PENDING);
  EXPECT_EQ(s.out->state, Step::REMOVE_PENDING);
}

TEST_F(StagingQueuesTest, ADependentRemovedMeanwhileIsNotQueuedAgain) {
  cluster.dstg_time = ZqCluster::DSTG_AT_SUBMIT;
  Staged s = queuedJob("q4");
  lock();
  queues().dequeue_step(s.app);
  s.app->changeState(Step::REMOVED, kNow);
  queues().enqueue_step(s.app);
  unlock();
  end(s.in, Step::COMPLETED);
  EXPECT_EQ(s.app->state, Step::REMOVED);
  EXPECT_FALSE(s.app->step_flags & cmStep::COUNTED_QUEUED) << "a removed step is not admitted again";
}

// The inbound step's decision: the application step gets a window at the inbound step's
// expected end, both are pinned to the window's machine and the inbound step starts there.
TEST_F(StagingQueuesTest, TheInboundStepStartsOnTheMachineOfTheApplicationStepsWindow) {
  std::vector<cmMachine*> ms = machines(2);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  Staged s = queuedJob("w3", 300, 1);
  // Its start order waits in its queue: given up (no job queue daemon answers here), it
  // would move the inbound step back while the test reads it.
  local->scheddQueue(s.in)->block();
  decide(s.in);
  SchedWindow* w = windowOf(s.app);
  ASSERT_NE(w, nullptr) << messages(s.in);
  const int64_t opens = s.in->expectedEndTime(kNow);
  EXPECT_GE(opens, kNow + 300);
  EXPECT_EQ(w->start_time, opens);
  EXPECT_EQ(w->end_time, opens + s.app->expectedWallClockRemaining());
  ASSERT_NE(w->accumulator(), nullptr);
  ASSERT_EQ(hosts(s.app).size(), 1u);
  const std::string planned = hosts(s.app)[0];
  EXPECT_EQ(hosts(s.in), std::vector<std::string>{planned});
  EXPECT_EQ(hosts(s.out), std::vector<std::string>{planned});
  EXPECT_EQ(s.in->state, Step::PENDING) << messages(s.in);
  ASSERT_NE(s.in->first_machine, nullptr);
  EXPECT_EQ(std::string(s.in->first_machine->name().data()), planned);
  EXPECT_EQ(messages(s.app),
            "This application step is dependent on completion of the inbound data staging step w3.0.\n"
            "This step has been scheduled to start at " +
                ctime_text(opens) + ".\n");
  // While the inbound step is on its way the application step waits in its window.
  EXPECT_EQ(check(s.app), H::NOTHING_NOW);
  EXPECT_NE(s.app->state, Step::PENDING);
  // Its inbound step completed, the application step loses its window and is searched.
  end(s.in, Step::COMPLETED);
  EXPECT_EQ(check(s.app), H::SCHEDULE_ORDINARY);
  EXPECT_EQ(windowOf(s.app), nullptr);
}

// Removed while it waits in its window (its inbound step still on its way), the application
// step gives the window up with the step reference it holds: the plan keeps no room for it.
TEST_F(StagingQueuesTest, AnApplicationStepRemovedInItsWindowGivesTheWindowUp) {
  machines(2);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  Staged s = queuedJob("w4", 300, 1);
  // Its start order waits in its queue: given up (no job queue daemon answers here), it
  // would move the inbound step back while the test reads it.
  local->scheddQueue(s.in)->block();
  decide(s.in);
  ASSERT_NE(windowOf(s.app), nullptr) << messages(s.in);
  const int refs = s.app->display_ref();
  end(s.app, Step::REMOVED);
  EXPECT_EQ(windowOf(s.app), nullptr);
  EXPECT_EQ(H::instance()->countOfSchedWindows(), 0);
  EXPECT_LT(s.app->display_ref(), refs) << "the window's step reference went with it";
}

// The window keeps its machine for the application step: on a machine with room for two
// tasks, where the inbound step stages with its own initiator, a longer step that would still
// run when the window opens does not start there now and is planned after the window; a
// shorter one that ends before it opens starts.
TEST_F(StagingQueuesTest, AWindowKeepsALongerStepOffItsMachine) {
  auto [in, app] = stagingOnOneMachine("w5");
  begin();
  decide(app);
  SchedWindow* w = windowOf(app);
  ASSERT_NE(w, nullptr) << messages(app);
  const int64_t opens = w->start_time, closes = w->end_time;
  ASSERT_GT(opens, kNow);
  // Decided with the log read for what the search says (a start order sent in process fails
  // later, on its own thread).
  auto decided = [&](cmStep* st) {
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    decide(st);
    std::lock_guard<std::mutex> lk(log.out->mu);
    std::string all;
    for (auto& l : log.out->lines) all += l;
    return all;
  };
  prepare = [](cmStep* st) { st->stepVars().wallClock()->hard = 1000; };
  cmStep* longer = step(job("x.1", "bob"), "x.1.0");
  const std::string longLog = decided(longer);
  EXPECT_EQ(longLog.find("Step x.1.0 can start NOW"), std::string::npos)
      << "it would hold the window's machine when the window opens at " << opens;
  const std::string mark = "BF PR: TopDog = x.1.0, now = " + std::to_string(kNow) + ", future = ";
  const auto at = longLog.find(mark);
  ASSERT_NE(at, std::string::npos) << longLog;
  EXPECT_GE(std::stoll(longLog.substr(at + mark.size())), closes) << "planned inside the window opening at " << opens;
  prepare = [](cmStep* st) { st->stepVars().wallClock()->hard = 100; };
  cmStep* shorter = step(job("x.2", "bob"), "x.2.0");
  prepare = nullptr;
  const std::string shortLog = decided(shorter);
  EXPECT_NE(shortLog.find("Step x.2.0 can start NOW"), std::string::npos) << "it ends before the window opens\n" << shortLog;
  // The inbound step done, the window goes and its plan with it: the application step holds
  // no machine when it is searched the ordinary way.
  ASSERT_EQ(nodeOf(app)->machines.associations.count, 1) << "planned in its window";
  end(in, Step::COMPLETED);
  EXPECT_EQ(check(app), H::SCHEDULE_ORDINARY);
  EXPECT_EQ(windowOf(app), nullptr);
  EXPECT_EQ(nodeOf(app)->machines.associations.count, 0);
}

// A window planned in one cycle holds its machine from the start of the next, before the
// application step's own turn: a longer step ahead of it in the queue does not start there.
TEST_F(StagingQueuesTest, AWindowOfAnEarlierCycleHoldsItsMachineFromTheNextCyclesStart) {
  cmStep* app = stagingOnOneMachine("w6").second;
  hard->do_dispatching();
  ASSERT_NE(windowOf(app), nullptr) << messages(app);
  // Queued earlier than the staging job, the longer step comes first in the next cycle.
  prepare = [](cmStep* st) { st->stepVars().wallClock()->hard = 1000; };
  cmJob* earlier = job("a.1", "bob");
  earlier->queueDate = 10;
  step(earlier, "a.1.0");
  prepare = nullptr;
  LogCapture log(D_ALWAYS | D_NEGOTIATE);
  hard->do_dispatching();
  EXPECT_FALSE(log.contains("Step a.1.0 can start NOW")) << "it would hold the window's machine when it opens";
  EXPECT_TRUE(log.contains("BF PR: do_dispatching considering a.1.0"));
}

// A window's allocation stands in the list of each machine its step is planned on, from its
// placement to its removal: placed again it is there once, each cycle's end takes it out, and
// the inventory names it on its machine. Once gone, no machine points at it.
TEST_F(StagingQueuesTest, AWindowAllocationStandsInItsMachinesListUntilItGoes) {
  auto [in, app] = stagingOnOneMachine("w7");
  cmMachine* m = nullptr;
  for (cmMachine* each : tracker::machinesInNodeOrder(in)) m = each;
  ASSERT_NE(m, nullptr);
  begin();
  decide(app);
  SchedWindow* w = windowOf(app);
  ASSERT_NE(w, nullptr) << messages(app);
  auto listed = [&] {
    std::vector<std::string> out;
    for (SchedWindowAllocation* a : m->sched_window_allocations) out.push_back(a->step->id().data());
    return out;
  };
  ASSERT_EQ(listed(), std::vector<std::string>{"w7.1"});
  SchedWindowAllocation* a = m->sched_window_allocations[0];
  EXPECT_EQ(a->machines(), std::vector<cmMachine*>{m});
  {
    LogCapture log(D_ALWAYS);
    PreemptResourcesTracker::printInventory();
    const std::string line = "BF PR: inventory, SchedWindowAllocation=w7.1 VS=V" + std::to_string(a->virtual_space) +
                             " start=" + std::to_string(w->start_time) + " end=" + std::to_string(w->end_time);
    EXPECT_TRUE(log.contains(line.c_str())) << line;
  }
  // Placed again in the same cycle: the old allocation leaves the list with its plan.
  lockCollection();
  Step::writeLock(app, "test", __LINE__);
  ASSERT_NE(H::instance()->scheduleDstgStep(hard, app), nullptr);
  Step::unlock(app, "test", __LINE__);
  unlockCollection();
  EXPECT_EQ(listed(), std::vector<std::string>{"w7.1"});
  // The cycle's end deletes the window allocations: the machine keeps none.
  lockCollection();
  daemon->clearBackfillTimeline();
  unlockCollection();
  EXPECT_TRUE(m->sched_window_allocations.empty());
  // Entered again from the window as the next cycle begins, and gone with the window.
  begin();
  lockCollection();
  H::instance()->insertSchedWindowVirtualSpaces(hard, nullptr, kNow, INT64_MAX);
  unlockCollection();
  EXPECT_EQ(listed(), std::vector<std::string>{"w7.1"});
  end(in, Step::COMPLETED);
  EXPECT_EQ(check(app), H::SCHEDULE_ORDINARY);
  EXPECT_TRUE(m->sched_window_allocations.empty());
  LogCapture log(D_ALWAYS);
  PreemptResourcesTracker::printInventory();
  EXPECT_FALSE(log.contains("SchedWindowAllocation="));
}

// --- Windows ---

TEST_F(DataStagingTest, AtSubmissionEveryStepOfAStagingJobIsSearchedTheOrdinaryWay) {
  machines(1);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_AT_SUBMIT;
  Staged s = stagedJob("w1");
  for (cmStep* st : {s.in, s.app, s.out}) EXPECT_EQ(check(st), H::SCHEDULE_ORDINARY) << st->id().data();
  EXPECT_EQ(H::instance()->countOfSchedWindows(), 0);
}

TEST_F(DataStagingTest, AnApplicationStepWithoutInboundStepIsSearchedTheOrdinaryWay) {
  machines(1);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  cmStep* app = idle("w2.0");
  app->stepVars().flags |= StepVars::DSTG_APPLICATION;
  EXPECT_EQ(check(app), H::SCHEDULE_ORDINARY);
  EXPECT_EQ(H::instance()->countOfSchedWindows(), 0);
}

TEST_F(DataStagingTest, AnInboundStepThatFitsNeitherNowNorLaterGivesTheWindowAllocationBack) {
  machines(1);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  Staged s = stagedJob("w4");
  // The inbound step asks for more machines than the cluster has.
  firstTask(s.in)->dstgNode = 0;
  nodeOf(s.in)->minInstances = nodeOf(s.in)->maxInstances = 5;
  EXPECT_EQ(check(s.in), H::NOTHING_NOW);
  EXPECT_EQ(H::instance()->findSchedWindowAllocationInResourceList(s.app), nullptr);
}

// A window placed again moves toward another window's start: within the interval after it to
// that start plus the interval, within the interval before it onto it. A first window stays.
TEST_F(DataStagingTest, AWindowPlacedAgainIsSpacedFromTheOtherWindows) {
  machines(2);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  cluster.dstg_min_scheduling_interval = 300;
  Staged first = stagedJob("w5", 1000);
  auto place = [&](cmStep* s) {
    lockCollection();
    SchedWindowAllocation* a = H::instance()->scheduleDstgStep(hard, s);
    unlockCollection();
    return a;
  };
  ASSERT_NE(place(first.app), nullptr);
  const int64_t S = windowOf(first.app)->start_time;
  ASSERT_EQ(S, first.in->expectedEndTime(kNow));
  const int64_t fudge = S - (kNow + 1000);  // what an expected end adds to the limit
  struct Case {
    const char* name;
    int64_t inLimit;
    int64_t expect;
  } cases[] = {
      {"100 s after S: moved to S + 300", 1100, S + 300},
      {"100 s before S: moved onto S", 900, S},
      {"far from S: stays", 2000, kNow + 2000 + fudge},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Staged other = stagedJob(("w5x" + std::to_string(k++)).c_str(), c.inLimit);
    ASSERT_NE(place(other.app), nullptr);
    EXPECT_EQ(windowOf(other.app)->start_time, kNow + c.inLimit + fudge) << "a first window is not spaced";
    ASSERT_NE(place(other.app), nullptr);
    EXPECT_EQ(windowOf(other.app)->start_time, c.expect);
    lockCollection();
    H::instance()->removeSchedWindowForStep(other.app);
    unlockCollection();
  }
}

// A window an allocation still uses outlives its removal from the list.
TEST_F(DataStagingTest, AWindowInUseSurvivesTheRemovalOfAllWindows) {
  machines(1);
  begin();
  cluster.dstg_time = ZqCluster::DSTG_JIT;
  Staged s = stagedJob("w6");
  lockCollection();
  SchedWindowAllocation* a = H::instance()->scheduleDstgStep(hard, s.app);
  unlockCollection();
  ASSERT_NE(a, nullptr);
  auto* w = new SchedWindow(s.in, kNow + 5);
  w->get_ref("test");
  EXPECT_EQ(H::instance()->insertSchedWindowInList(w, s.in), 1);
  EXPECT_EQ(H::instance()->insertSchedWindowInList(w, s.in), 0) << "one window per step";
  w->rel_ref("test");
  EXPECT_EQ(H::instance()->removeAllSchedWindows(), 0);
  EXPECT_EQ(H::instance()->countOfSchedWindows(), 0);
  // The allocation's window is still readable (freed, the sanitizer would stop here).
  const int64_t opens = s.in->expectedEndTime(kNow);
  EXPECT_EQ(a->windowStart(), opens);
  EXPECT_EQ(a->expectedEndTime(), opens + s.app->expectedWallClockRemaining());
  lockCollection();
  delete a;
  unlockCollection();
}

// --- Host lists ---

TEST_F(DataStagingTest, TheStagingStepsStageOnTheMasterMachineOrOnAllOfTheApplicationSteps) {
  std::vector<cmMachine*> ms = machines(3);
  const std::string X = ms[0]->name().data(), Y = ms[1]->name().data(), Z = ms[2]->name().data();
  struct Case {
    const char* name;
    int mode;
    bool geometry;
    int blocking;
    std::vector<std::string> app, in;
  } cases[] = {
      {"by nodes, master only", 1, false, 0, {X, X, Y, Y}, {X}},
      {"by nodes, every machine", 2, false, 0, {X, X, Y, Y}, {X, Y}},
      {"task geometry on three machines", 1, true, 0, {X, Y, Z}, {X}},
      {"packing: no master machine, nothing changes", 1, false, 1, {}, {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int nodes = c.geometry ? 3 : 2;
    std::vector<NodeAsk> ask(static_cast<size_t>(nodes), NodeAsk{c.geometry ? 1 : 2, 1, 1});
    Staged s = stagedJob(("h" + std::to_string(k++)).c_str(), 300, c.mode, ask);
    if (c.geometry) s.app->taskGeometry = "{(0) (1) (2)}";
    s.app->stepVars().blocking = c.blocking;
    auto* w = new SchedWindow(s.app, kNow + 300);
    w->get_ref("test");
    auto* acc = new Accumulator(nodes);
    for (int i = 0; i < nodes; ++i) {
      Machine_Allocation* m = allocation(ms[static_cast<size_t>(i)], c.geometry ? 1 : 2);
      acc->addRun(i, m);
      m->rel_ref("test");
    }
    w->setAccumulator(acc);
    H::instance()->setHostListForStagingSteps(nullptr, w);
    EXPECT_EQ(hosts(s.app), c.app);
    EXPECT_EQ(hosts(s.in), c.in);
    EXPECT_EQ(hosts(s.out), c.in);
    if (!c.in.empty()) { EXPECT_EQ(nodeOf(s.in)->hostIndex, 0); }
    if (c.geometry) {
      for (int i = 0; i < nodes; ++i) EXPECT_EQ(nodeOf(s.app, i)->hostIndex, i);
    }
    w->rel_ref("test");
  }
}

}  // namespace
