// Recording a placement on a step and undoing it: the machine array, each node's machines
// with the task offsets of the CPU usages reserved for them, the adapters' assignments, a
// coscheduled group from its chain of accumulators; refusals (an adapter that refuses, a
// machine array too short) leave everything as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;

class VirtualAssignmentTest : public PlacementFixture {
 protected:
  // The machines of the node, each with its task count.
  static std::vector<std::pair<std::string, int>> machinesOf(Node* n) {
    std::vector<std::pair<std::string, int>> out;
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) out.push_back({a->object->name().data(), a->attribute->task_count});
    return out;
  }
  // An accumulator of one entry holding the allocations, the test's references given over.
  static Accumulator* accumulatorOf(std::vector<Machine_Allocation*> allocs, int entry = 0, int entries = 1) {
    auto* acc = new Accumulator(entries);
    for (Machine_Allocation* a : allocs) {
      acc->addRun(entry, a);
      a->rel_ref("test");
    }
    return acc;
  }
};

TEST_F(VirtualAssignmentTest, TwoMachinesOfOneNodeFillTheMachineArrayInOrder) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmStep* s = idle("m1.1.0", "small", {{1, 2, 2}});
  Accumulator* acc = accumulatorOf({allocation(m1), allocation(m2)});
  EXPECT_EQ(hard->virtual_assign_step(s, acc), 0);
  EXPECT_EQ(s->assigned_count, 2);
  ASSERT_GE(s->run_mach.size(), 2u);
  EXPECT_EQ(s->run_mach[0], m1);
  EXPECT_EQ(s->run_mach[1], m2);
  EXPECT_EQ(s->first_machine, m1);
  EXPECT_EQ(machinesOf(nodeOf(s)), (std::vector<std::pair<std::string, int>>{{"m1", 1}, {"m2", 1}}));
  Hard::virtual_unassign_step(s);
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_EQ(s->run_mach[0], nullptr);
  EXPECT_TRUE(machinesOf(nodeOf(s)).empty()) << "the plan's machines leave the idle step";
  delete acc;
}

TEST_F(VirtualAssignmentTest, EachNodeInstanceGetsTheCpuUsagesOfItsTaskOffset) {
  cmMachine* m = exec("m1");
  cmStep* s = idle("m1.1.0", "small", {{2, 1, 1}});
  Machine_Allocation* a = allocation(m, 3);
  // Six tasks' CPU usages, task i on CPU i, and two more the plan does not reach.
  std::vector<CpuUsage*> cpus;
  for (int i = 0; i < 8; ++i) {
    BitArray set(8);
    set.set(i);
    cpus.push_back(newCpuUsage(set));
  }
  const int tasks = 6;
  const int level = 0;
  a->addUsages(cpus.data(), cpus.data() + cpus.size(), nullptr, nullptr, tasks, level);
  releaseUsages(cpus);
  Accumulator* acc = accumulatorOf({a});
  ASSERT_EQ(hard->virtual_assign_step(s, acc), 0);
  NodeMachineUsage* u = nodeOf(s)->machineUsage(m);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->task_count, 3) << "one association holds the three instances";
  ASSERT_NE(u->cpu_usage, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u->cpu_usage->cpus.test(i), i < 6 ? 1 : 0) << "CPU " << i;
  Hard::virtual_unassign_step(s);
  EXPECT_EQ(nodeOf(s)->machineUsage(m), nullptr);
  UiLink<Machine_Allocation>* at = nullptr;
  Machine_Allocation* kept = acc->runlist[0].next(at);
  ASSERT_NE(kept, nullptr);
  for (CpuUsage* c : kept->cpu_usages) EXPECT_EQ(c->display_ref(), 1) << "the step holds none of the allocation's usages";
  delete acc;
}

TEST_F(VirtualAssignmentTest, ACoscheduledGroupIsPlannedFromItsChainAndUndoneWhole) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmJob* j = job("cj", "alice");
  cmStep* first = idle("cj.1", "small", {{}}, j, true);
  cmStep* second = idle("cj.2", "small", {{}}, j, true);
  Accumulator* acc = accumulatorOf({allocation(m1)});
  acc->next = accumulatorOf({allocation(m2)});
  ASSERT_EQ(hard->virtual_assign_step(first, acc), 0);
  EXPECT_EQ(first->run_mach[0], m1);
  EXPECT_EQ(second->run_mach[0], m2) << "the second step from the second accumulator";
  Hard::virtual_unassign_step(first);
  for (cmStep* s : {first, second}) {
    EXPECT_EQ(s->assigned_count, 0);
    EXPECT_TRUE(machinesOf(nodeOf(s)).empty());
  }
  // A chain one accumulator short plans neither.
  delete acc->next;
  acc->next = nullptr;
  EXPECT_EQ(hard->virtual_assign_step(first, acc), -1);
  for (cmStep* s : {first, second}) {
    EXPECT_EQ(s->assigned_count, 0) << s->id().data();
    EXPECT_TRUE(machinesOf(nodeOf(s)).empty()) << s->id().data();
  }
  EXPECT_TRUE(hasReason("Step cj.2 cannot be planned: its coscheduled group has no machines for it.\n"));
  delete acc;
}

TEST_F(VirtualAssignmentTest, AnAdapterThatRefusesARequestFailsThePlanWhole) {
  cmMachine* m = exec("m1");
  ZqAdapter* sw = adapter(m, "sw0", 1);
  cmStep* s = idle("m1.1.0", "small", {{2}});
  auto* req = new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0);
  s->addAdapterReq(req);
  Machine_Allocation* a = allocation(m);
  a->getAdapterAllocation(*sw)->addSatisfied(req);
  Accumulator* acc = accumulatorOf({a});
  // One window for two tasks: the second task's window is refused.
  EXPECT_EQ(hard->virtual_assign_step(s, acc), -1);
  EXPECT_TRUE(hasReason("Machine m1 cannot be used: cannot meet the adapter requirement.\n"));
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_TRUE(machinesOf(nodeOf(s)).empty());
  EXPECT_EQ(sw->windowUse.getAmountRequirement(), 0) << "no window held";
  // With two windows the plan holds one usage per task and gives the holds back.
  sw->total_windows = 2;
  SchedulingReasons::clear();
  ASSERT_EQ(hard->virtual_assign_step(s, acc), 0);
  EXPECT_EQ(nodeOf(s)->machineUsage(m)->adapterUsages.list.count, 2);
  EXPECT_EQ(sw->windowUse.getAmountRequirement(), 0);
  Hard::virtual_unassign_step(s);
  delete acc;
}

TEST_F(VirtualAssignmentTest, AMachineArrayTooShortRefusesThePlanUnlessTheStepAsksForMore) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmStep* s = idle("m1.1.0", "small", {{1, 1, 1}});
  Accumulator* acc = accumulatorOf({allocation(m1), allocation(m2)});
  EXPECT_EQ(hard->virtual_assign_step(s, acc), -1);
  EXPECT_TRUE(hasReason("Step m1.1.0 cannot be planned on 2 machines: its machine array holds 1.\n"));
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_TRUE(machinesOf(nodeOf(s)).empty());
  cmStep* none = idle("m1.2.0", "small", {{1, 2, 2}});
  none->run_mach.clear();
  none->has_run_mach = false;
  EXPECT_EQ(hard->virtual_assign_step(none, acc), -1) << "a step whose array could not be made";
  EXPECT_TRUE(machinesOf(nodeOf(none)).empty());
  // Made for one machine (all the cluster knew when it arrived), a step asking for two grows
  // its array to the plan.
  cmStep* grown = idle("m1.3.0", "small", {{1, 2, 2}});
  grown->run_mach.assign(1, nullptr);
  ASSERT_EQ(hard->virtual_assign_step(grown, acc), 0);
  EXPECT_EQ(grown->run_mach.size(), 2u);
  EXPECT_EQ(grown->assigned_count, 2);
  Hard::virtual_unassign_step(grown);
  delete acc;
}

TEST_F(VirtualAssignmentTest, AParallelStepWithoutAdapterRequestsUsesTheMachinesOwnInterface) {
  cmMachine* m = exec("m1");
  ZqAdapter* en = adapter(m, "en0", 0);
  en->interface_name = "m1";
  cmStep* s = idle("m1.1.0", "small", {{2}});
  s->jobType = Step::JOB_PARALLEL;
  Accumulator* acc = accumulatorOf({allocation(m)});
  ASSERT_EQ(hard->virtual_assign_step(s, acc), 0);
  NodeMachineUsage* u = nodeOf(s)->machineUsage(m);
  ASSERT_EQ(u->adapterUsages.list.count, 2) << "an IP usage per task";
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  ZqAdapterUsage* first = u->adapterUsages.list.next(c);
  EXPECT_EQ(first->mode, ZqAdapterUsage::MODE_IP);
  EXPECT_STREQ(first->protocol.data(), "NOT SPECIFIED");
  Hard::virtual_unassign_step(s);
  delete acc;
}

// A Grallix step runs on its partition: without one it is not planned (its start would
// find no partition), and machines in the accumulator are not its own.
TEST_F(VirtualAssignmentTest, AGrallixStepWithoutPartitionIsTracedAndNotPlanned) {
  cmMachine* m = exec("m1");
  cmStep* s = idle("m1.1.0");
  s->jobType = Step::JOB_GRALLIX;
  Accumulator* acc = accumulatorOf({allocation(m)});
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(hard->virtual_assign_step(s, acc), -1);
  EXPECT_TRUE(log.contains("Accumulator object for Grallix step m1.1.0 does not contain a pointer to partition. Data integrity error."));
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_EQ(s->gx_partition_assigned, 0);
  Hard::virtual_unassign_step(s);
  delete acc;
}

TEST_F(VirtualAssignmentTest, AMachineOfTwoNodesIsLockedOnceAndFreedAfter) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmStep* s = idle("m1.1.0", "small", {{1, 2, 2}, {1, 1, 1}});
  auto* acc = new Accumulator(2);
  // Node 0 on m2 then m1, node 1 on m1 again: m1 is locked once, before m2 (index order).
  for (auto [entry, m] : std::vector<std::pair<int, cmMachine*>>{{0, m2}, {0, m1}, {1, m1}}) {
    Machine_Allocation* a = allocation(m);
    acc->addRun(entry, a);
    a->rel_ref("test");
  }
  {
    LogCapture log(D_LOCKING);
    ASSERT_EQ(hard->virtual_assign_step(s, acc), 0);
    EXPECT_EQ(log.count("Got cm_machine write lock") + log.count("Acquired lock for machine"), 2) << "each machine once";
  }
  EXPECT_EQ(s->assigned_count, 3);
  EXPECT_EQ(machinesOf(nodeOf(s, 1)), (std::vector<std::pair<std::string, int>>{{"m1", 1}}));
  // Both machines were given back: this thread takes them again at once.
  for (cmMachine* m : {m1, m2}) {
    m->writeLock("test");
    m->unlock("test");
  }
  Hard::virtual_unassign_step(s);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(machinesOf(nodeOf(s, i)).empty());
  delete acc;
}

}  // namespace
