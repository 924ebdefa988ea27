// A machine's share of the resource verbs: its counts, its run classes and the scheduler's
// count of idle machines.
#include <gtest/gtest.h>

#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/machine/MachineAccounting.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmStep.h"

namespace {

class MachineAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    virtual_spaces()->reset(3);
    counts = std::make_unique<Counts>();
    idle.setReal(10);
    m = std::make_unique<MachineCounts>(MachineCounts{
        counts->steps, counts->tasks, counts->dstg, counts->exclusive, counts->scheduled,
        counts->reservations, 4, 2, {}, &idle, {}});
  }
  void TearDown() override { virtual_spaces()->reset(1); }

  // A step of `tasks` tasks planned on the machine.
  void plan(int tasks) {
    counts->steps.increaseRequirement(1);
    counts->tasks.increaseRequirement(tasks);
  }
  std::vector<int> idleEverywhere() {
    std::vector<int> v{idle.getReal()};
    for (int k = 0; k < 3; ++k) v.push_back(idle.getVirtual(k));
    return v;
  }

  struct Counts {
    ResourceAmount<int> steps{1}, tasks{1}, dstg{1}, exclusive{1}, scheduled{1}, reservations{1};
  };
  std::unique_ptr<Counts> counts;
  ResourceAmount<int> idle{0};
  std::unique_ptr<MachineCounts> m;
};

TEST_F(MachineAccountingTest, TakingTheFirstTaskEndsIdlenessWhereTheMachineWasIdle) {
  // Busy in space 2 already.
  counts->tasks.increaseVirtual(1, 2, 2);
  plan(1);
  decreaseRealResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(idleEverywhere(), (std::vector<int>{9, 9, 9, 10}));
  EXPECT_EQ(counts->steps.getReal(), 1);
  EXPECT_EQ(counts->tasks.getVirtual(2), 2);

  // Given back in space 1 only: idle there again.
  virtual_spaces()->current = virtual_spaces()->last = 1;
  increaseVirtualResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(idleEverywhere(), (std::vector<int>{9, 9, 10, 10}));
  // Taken again there: not idle.
  decreaseVirtualResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(idleEverywhere(), (std::vector<int>{9, 9, 9, 10}));
}

TEST_F(MachineAccountingTest, OtherRolesTouchOnlyTheirOwnCount) {
  counts->scheduled.increaseRequirement(1);
  counts->reservations.increaseRequirement(1);
  plan(2);
  decreaseRealResourcesByRequirements(*m, CM_MACHINE_SCHEDD);
  decreaseRealResourcesByRequirements(*m, CM_MACHINE_RESERVATION);
  decreaseRealResourcesByRequirements(*m, 7);
  EXPECT_EQ(counts->scheduled.getReal(), 1);
  EXPECT_EQ(counts->reservations.getVirtual(2), 1);
  EXPECT_EQ(counts->tasks.getReal(), 0);
  EXPECT_EQ(counts->steps.getReal(), 0);
  EXPECT_EQ(idle.getReal(), 10);

  decreaseRequirementsOnResources(*m, CM_MACHINE_RESERVATION, nullptr, 0, 0, nullptr, 0, nullptr);
  decreaseRequirementsOnResources(*m, CM_MACHINE_RESERVATION, nullptr, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(counts->reservations.getAmountRequirement(), 0);
  decreaseRequirementsOnResources(*m, CM_MACHINE_SCHEDD, nullptr, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(counts->scheduled.getAmountRequirement(), 0);
  EXPECT_EQ(counts->tasks.getAmountRequirement(), 2);
}

TEST_F(MachineAccountingTest, RunClassesShareByTheirKind) {
  ClassRec batch("batch"), stage("stage");
  stage.is_data_stage = 1;
  RunClassRec batchRun(&batch), stageRun(&stage);
  m->runclasses = {&batchRun, &stageRun};
  std::vector<std::vector<int>> seen;
  m->runclassShare = [&](RunClassRec& rc, RunClassVerb verb, const std::vector<int>& before,
                         const std::vector<int>& after) {
    EXPECT_EQ(verb, RunClassVerb::DecreaseReal);
    seen.push_back({rc.class_rec == &stage, before[0], after[0], static_cast<int>(after.size())});
  };
  plan(3);
  counts->dstg.increaseRequirement(1);
  decreaseRealResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0, 4, 1, 4}, {1, 2, 1, 4}}));

  // The requirement of the step's class on the machine falls with the step's.
  cmStep* s = new cmStep;
  s->get_ref("test");
  s->class_rec = &stage;
  stageRun.steps.increaseRequirement(5);
  decreaseRequirementsOnResources(*m, CM_MACHINE_TASKS, s, 3, 1, s, 1, &stageRun);
  EXPECT_EQ(stageRun.steps.getAmountRequirement(), 4);
  EXPECT_EQ(counts->exclusive.getAmountRequirement(), 0);
  s->class_rec = &batch;
  batchRun.steps.increaseRequirement(5);
  decreaseRequirementsOnResources(*m, CM_MACHINE_TASKS, s, 3, 0, s, 1, &batchRun);
  EXPECT_EQ(batchRun.steps.getAmountRequirement(), 2);
  EXPECT_EQ(counts->tasks.getAmountRequirement(), -3);
  s->class_rec = nullptr;
  s->rel_ref("test");
}

TEST_F(MachineAccountingTest, RunClassShareMovesItsClassesAvailability) {
  ClassRec batch("batch");
  RunClassRec run(&batch);
  run.max_count = 1;
  batch.num_init_avail.setReal(3);
  batch.num_node_avail.setReal(2);
  m->runclasses = {&run};
  m->runclassShare = shareRunclassCounts;
  // One task of the class: the machine keeps 3 free initiators, the class none, so the class
  // loses its one initiator and the machine as a place for it, now and in every space.
  plan(1);
  run.steps.increaseRequirement(1);
  decreaseRealResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(run.steps.getReal(), 1);
  for (int k : {0, 1, 2}) {
    EXPECT_EQ(batch.num_init_avail.getVirtual(k), 2) << k;
    EXPECT_EQ(batch.num_node_avail.getVirtual(k), 1) << k;
  }
  EXPECT_EQ(batch.num_init_avail.getReal(), 2);
  EXPECT_EQ(batch.num_node_avail.getReal(), 1);

  // Given back in spaces 1 and 2: available there again, not in space 0.
  virtual_spaces()->current = 1;
  virtual_spaces()->last = 2;
  increaseVirtualResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(batch.num_node_avail.getVirtual(0), 1);
  EXPECT_EQ(batch.num_node_avail.getVirtual(1), 2);
  EXPECT_EQ(batch.num_node_avail.getVirtual(2), 2);
  EXPECT_EQ(batch.num_init_avail.getVirtual(2), 3);
  // Taken in those spaces again: the same fall as in the real state.
  decreaseVirtualResourcesByRequirements(*m, CM_MACHINE_TASKS);
  EXPECT_EQ(batch.num_node_avail.getVirtual(1), 1);
  EXPECT_EQ(batch.num_init_avail.getVirtual(2), 2);
}

TEST_F(MachineAccountingTest, PlannedTasksMadeRealMoveTheClassByItsFreeInitiatorsBoundedByTheMachines) {
  struct Row {
    int starters, initiators, tasks;
    int initsLost, nodesLost;
  } rows[] = {
      {5, 2, 2, 2, 1},  // the class's 2 are all there is
      {2, 4, 2, 2, 1},  // the machine's 2 starters bound the class's 4
      {5, 4, 1, 1, 0},  // free initiators are left: the machine stays a place for the class
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.starters * 100 + r.initiators * 10 + r.tasks);
    Counts c;
    ResourceAmount<int> idleHere{0};
    idleHere.setReal(1);
    MachineCounts mc{c.steps, c.tasks, c.dstg, c.exclusive, c.scheduled, c.reservations, r.starters, 0, {},
                     &idleHere, shareRunclassCounts};
    ClassRec batch("batch");
    RunClassRec run(&batch);
    run.max_count = r.initiators;
    mc.runclasses = {&run};
    batch.num_init_avail.setReal(10);
    batch.num_node_avail.setReal(3);
    c.steps.increaseRequirement(1);
    c.tasks.increaseRequirement(r.tasks);
    run.steps.increaseRequirement(r.tasks);
    decreaseRealResourcesByRequirements(mc, CM_MACHINE_TASKS);
    for (int k : {-1, 0, 2}) {
      EXPECT_EQ(k < 0 ? batch.num_init_avail.getReal() : batch.num_init_avail.getVirtual(k), 10 - r.initsLost) << k;
      EXPECT_EQ(k < 0 ? batch.num_node_avail.getReal() : batch.num_node_avail.getVirtual(k), 3 - r.nodesLost) << k;
    }
    EXPECT_EQ(idleHere.getReal(), 0) << "no longer idle";
    // The give-back is the mirror: everything as before, in the real state and every space.
    increaseRealResourcesByRequirements(mc, CM_MACHINE_TASKS);
    for (int k : {-1, 0, 1, 2}) {
      EXPECT_EQ(k < 0 ? batch.num_init_avail.getReal() : batch.num_init_avail.getVirtual(k), 10) << k;
      EXPECT_EQ(k < 0 ? batch.num_node_avail.getReal() : batch.num_node_avail.getVirtual(k), 3) << k;
    }
    EXPECT_EQ(c.tasks.getReal(), 0);
    EXPECT_EQ(run.steps.getReal(), 0);
    EXPECT_EQ(idleHere.getReal(), 1);
    EXPECT_EQ(idleHere.getVirtual(1), 1);
  }
}

}  // namespace
