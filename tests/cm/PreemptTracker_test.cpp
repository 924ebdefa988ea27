// The preemption resource tracker over a negotiator daemon object and its real step queues:
// the method names, the counter text, the marking and locking of a step's machines, and the
// reports of the daemon-information request, whose analysis must find every difference
// between a machine's counters and what its steps add up to.
#include "cm/sched/PreemptResourcesTracker.h"

#include <gtest/gtest.h>

#include <string>

#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "tests/cm/QueuesFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using T = PreemptResourcesTracker;

class PreemptTrackerTest : public zqtest::QueuesFixture {
 protected:
  void TearDown() override {
    virtual_spaces()->reset(1);
    for (cmStep* s : on_path_) {
      string key = s->id();
      cmModel::the().global_steppath.dequeue(&key);
      s->rel_ref("test");
    }
    QueuesFixture::TearDown();
  }
  // A step in state on machine m, on the global step path but on no queue: nothing charges it.
  cmStep* onPath(const char* id, int state, cmMachine* m) {
    cmStep* s = cmtest::oneNodeStep(id);
    s->get_ref("test");
    s->state = state;
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->addMachine(m);
    string key = s->id();
    cmModel::the().global_steppath.enqueue(s, &key);
    on_path_.push_back(s);
    return s;
  }
  std::vector<cmStep*> on_path_;
  // A second node of one task for the step, on machine m.
  static void secondNodeOn(cmStep* s, cmMachine* m) {
    Node* n = new Node;
    Task* t = new Task;
    t->instanceCount = 1;
    n->addTask(t);
    s->addNode(n);
    n->addMachine(m);
  }
};

TEST_F(PreemptTrackerTest, MethodNames) {
  const std::pair<int, const char*> rows[] = {{0, "SUSPEND"},     {1, "TERMINATE"}, {2, "ASSIGN_STEP"},
                                              {3, "ASSIGN_SUSPENDED_STEP"}, {4, "UNDEFINED"}, {-1, "UNDEFINED"}};
  for (const auto& [method, text] : rows) EXPECT_STREQ(T::toString(method), text) << method;
}

TEST_F(PreemptTrackerTest, ACounterPrintsItsRealValueThenEachVirtualSpace) {
  struct Row {
    int spaces;
    int width;
    const char* text;
  } rows[] = {
      {1, 0, "3,3"},
      {1, 1, " 3,  3"},
      {2, 0, "3,3,1"},
      {2, 1, " 3,  3,  1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    virtual_spaces()->reset(r.spaces);
    ResourceAmount<int> amount(1);
    amount.setReal(3, r.spaces - 1);
    if (r.spaces > 1) amount.decreaseVirtual(2, 1, 1);
    EXPECT_EQ(std::string(T::resourceAmountToString(amount, r.width).data()), r.text);
  }
  virtual_spaces()->reset(2);
  ResourceAmount<unsigned long> used(1);
  used.setReal(12, 1);
  EXPECT_EQ(std::string(T::resourceAmountToString(used).data()), "12, 12, 12");
}

TEST_F(PreemptTrackerTest, MarksAndLocksReachEveryMachineOfTheStep) {
  cmMachine* other = machine("exec2");
  cmStep* s = step(job("localhost.1", "alice"), "localhost.1.0", Step::IDLE);
  zqtest::placeOn(s, local);
  secondNodeOn(s, other);

  T::markMachinesOf(s);
  EXPECT_EQ(local->preempt_mark, 1);
  EXPECT_EQ(other->preempt_mark, 1);
  T::unmarkMachinesOf(s);
  EXPECT_EQ(local->preempt_mark + other->preempt_mark, 0);

  // Locking across a job's steps needs the table: without one nothing is locked.
  {
    LogCapture log(D_LOCKING);
    T::lockMachinesOf(s, nullptr, true);
    EXPECT_FALSE(log.contains("lockMachinesOf"));
  }
  // With the table each machine is locked once and recorded; the table form of the release
  // lets go of all of them, so both can be locked again.
  T::MachineTable table(19, 0.75f);
  {
    LogCapture log(D_LOCKING);
    T::lockMachinesOf(s, &table, false);
    T::lockMachinesOf(s, &table, false);  // already in the table: not locked twice
    EXPECT_EQ(log.count("lockMachinesOf"), 4) << "two machines, each traced before and after";
  }
  EXPECT_EQ(table.size(), 2u);
  EXPECT_NE(table.find("exec2"), table.end());
  T::unlockMachinesOf(&table);
  EXPECT_EQ(table.size(), 2u) << "the caller empties the table";
  T::lockMachinesOf(s, nullptr, false);
  T::unlockMachinesOf(s);
  T::lockMachinesOf(std::vector<cmMachine*>{other, local});
  T::unlockMachinesOf(std::vector<cmMachine*>{other, local});
}

TEST_F(PreemptTrackerTest, TheAnalysisRecountsEachMachineFromItsSteps) {
  // Steps on the global step path only, uncharged: the machine's counters are the test's.
  cmStep* running = onPath("localhost.1.0", Step::RUNNING, local);
  cmStep* staging = onPath("localhost.2.0", Step::STARTING, local);
  staging->stepVars().flags |= StepVars::DSTG_IN;
  onPath("localhost.3.0", Step::IDLE, local);
  onPath("localhost.4.0", Step::COMPLETED, local);
  local->steps_running.setReal(2);
  local->tasks_running.setReal(1);
  local->dstg_tasks_run.setReal(1);
  {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(T::printAnalysis(), 0);
    EXPECT_TRUE(log.contains("BF PR: Analysis for machine localhost:"));
    EXPECT_TRUE(log.contains("BF PR:   steps_running  (computed, real) = (2, 2)"));
    EXPECT_TRUE(log.contains("BF PR:   tasks_running  (computed, real) = (1, 1)"));
    EXPECT_TRUE(log.contains("BF PR:   dstg_tasks_running  (computed, real) = (1, 1)"));
    EXPECT_TRUE(log.contains("BF PR:   virtuallyPreemptedStepCount     = (0)"));
    EXPECT_FALSE(log.contains("use_count")) << "no adapter the analysis recounts";
    EXPECT_FALSE(log.contains("ERROR"));
  }
  // Each counter that drifted from the steps is found.
  struct Row {
    ResourceAmount<int>* counter;
    const char* line;
    const char* error;
  } rows[] = {
      {&local->steps_running, "steps_running  (computed, real) = (2, 3)", "ERROR!!! steps_running mismatch!"},
      {&local->tasks_running, "tasks_running  (computed, real) = (1, 2)", "ERROR!!! tasks_running mismatch!"},
      {&local->dstg_tasks_run, "dstg_tasks_running  (computed, real) = (1, 2)",
       "ERROR!!! dstg_tasks_running mismatch!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    r.counter->increaseReal(1);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(T::printAnalysis(), 1);
    EXPECT_TRUE(log.contains(r.line));
    EXPECT_EQ(log.count("ERROR!!!"), 1);
    EXPECT_TRUE(log.contains(r.error));
    r.counter->decreaseReal(1);
  }
  // A step on the machine through two nodes counts there twice; a step whose preemption gave
  // its resources back counts nowhere.
  secondNodeOn(running, local);
  {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(T::printAnalysis(), 1);
    EXPECT_TRUE(log.contains("BF PR:   steps_running  (computed, real) = (3, 2)"));
    EXPECT_TRUE(log.contains("BF PR:   tasks_running  (computed, real) = (2, 1)"));
  }
  running->preempt_released = 1;
  {
    LogCapture log(D_ALWAYS);
    T::printAnalysis();
    EXPECT_TRUE(log.contains("BF PR:   steps_running  (computed, real) = (1, 2)"));
  }
}

TEST_F(PreemptTrackerTest, TheStepListTellsEachStepsPlaceInTheStartCollection) {
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  cmStep* victim = step(job("localhost.1", "alice"), "localhost.1.0", Step::RUNNING, local);
  cmStep* starter = step(job("localhost.2", "alice"), "localhost.2.0", Step::IDLE);
  step(job("localhost.3", "alice"), "localhost.3.0", Step::IDLE);
  auto* waiting = new StartingCMStepContainer(c, starter, TERMINATE, 0);
  c->insertStartingCMStepContainer(waiting);
  c->getPreemptPendingCMStepContainer(victim);
  {
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    T::printGlobalStepPath();
    EXPECT_TRUE(log.contains("BF PR: global_step_path:"));
    EXPECT_TRUE(log.contains("BF PR:   - localhost.1.0(p) Running"));
    EXPECT_TRUE(log.contains("BF PR:   - localhost.2.0(s) Idle"));
    EXPECT_TRUE(log.contains("BF PR:   - localhost.3.0(r) Idle"));
    EXPECT_TRUE(log.contains("BF PR: VR Machine List for localhost.1.0"));
    EXPECT_TRUE(log.contains("BF PR: VR    localhost has 1 tasks wind={}"));
    EXPECT_TRUE(log.contains("BF PR: end of global_step_path"));
  }
  c->removeStartingCMStep(waiting);
  c->erasePreemptPending(c->findPreemptPendingStep(victim));
}

TEST_F(PreemptTrackerTest, TheInventoryListsEveryCounterRecord) {
  step(job("localhost.1", "alice"), "localhost.1.0", Step::RUNNING, local);
  LogCapture log(D_ALWAYS);
  T::printInventory();
  EXPECT_TRUE(log.contains("BF PR: inventory, START"));
  EXPECT_TRUE(log.contains("BF PR: inventory, ClassRec ::name                      = [small]"));
  EXPECT_TRUE(log.contains("BF PR: inventory, UserRec  ::name                      = [alice]"));
  EXPECT_TRUE(log.contains("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [localhost]"));
  EXPECT_TRUE(log.contains("BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1"));
  EXPECT_TRUE(log.contains("BF PR: inventory, V0: TIME = 0 vsMap[0] = 0"));
  EXPECT_TRUE(log.contains("BF PR: inventory, virtual space = V0..0"));
}

TEST_F(PreemptTrackerTest, TheAnalysisRecountsTheWindowsOfTheNamedAdapters) {
  auto* en0 = new ZqAdapter;
  en0->name = "en0";
  en0->total_windows = 4;
  local->addAdapter(en0);
  auto* sw0 = new ZqAdapter;
  sw0->name = "sw0";
  local->addAdapter(sw0);
  auto window = [&](cmStep* s, const char* adapter, int id) {
    auto* usage = new ZqAdapterUsage;
    usage->adapterName = adapter;
    usage->mode = ZqAdapterUsage::MODE_US;
    usage->window = id;
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->machineUsage(local)->addAdapterUsage(usage);
  };
  cmStep* running = onPath("localhost.1.0", Step::RUNNING, local);
  window(running, "en0", 2);
  window(running, "sw0", 1);
  cmStep* preempted = onPath("localhost.2.0", Step::PREEMPTED, local);
  preempted->preempt_released = 1;
  window(preempted, "en0", 3);
  local->steps_running.setReal(1);
  local->tasks_running.setReal(1);
  en0->windowUse.setReal(1);
  // A preempted step's window counts only where the cluster keeps the windows of preempted
  // steps; an adapter of another name is not compared.
  struct Row {
    int preemption;
    const char* line;
    int result;
  } rows[] = {
      {ZqCluster::PREEMPT_NONE, "BF PR:   en0  use_count (computed, real) = (1, 1)", 0},
      {ZqCluster::PREEMPT_KEEP_WINDOWS, "BF PR:   en0  use_count (computed, real) = (2, 1)", 1},
  };
  ZqCluster cluster;
  ZqCluster* before = Scheduler::cluster;
  Scheduler::cluster = &cluster;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    cluster.preemption_support = r.preemption;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(T::printAnalysis(), r.result);
    EXPECT_TRUE(log.contains(r.line));
    EXPECT_EQ(log.contains("BF PR: ERROR!!! en0_use_count mismatch!"), r.result == 1);
    EXPECT_EQ(log.count("use_count (computed, real)"), 1);
  }
  Scheduler::cluster = before;
}

}  // namespace
