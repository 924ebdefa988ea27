/*
 * Exercises the processor side of the machine model: stepping through combinations, taking and
 * releasing CPUs, and the usage a node collects from its tasks. Objects are filled by hand,
 * written to a test wire and decoded into a second object, whose texts or fields are then compared
 * with what went in. The fixture registers the model kinds before each of its tests; the
 * combination tests work on plain sequences and do without it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqMachine.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace {

class ProcessorModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ZqMachine::register_model_kinds(); }
  // Encodes sent and decodes it into into.
  void roundTrip(Context& sent, Context& into) {
    objtest::Wire wire;
    ASSERT_TRUE(sent.route(wire.out()));
    wire.words();
    auto reader = wire.reader();
    // A non-null pointer makes route_decode fill the object it points at; given a null pointer it
    // hands back a new one.
    Element* e = &into;
    ASSERT_TRUE(Element::route_decode(*reader, e));
  }
};

TEST(NextCombination, StepsThroughEveryChoiceInOrder) {
  struct {
    std::vector<int> seq;
    int k;
    std::vector<std::vector<int>> steps;
  } cases[] = {
      {{1, 2, 3, 4}, 2, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}},
      {{1, 2, 3}, 1, {{1}, {2}, {3}}},
      {{5, 6, 7, 8}, 3, {{5, 6, 7}, {5, 6, 8}, {5, 7, 8}, {6, 7, 8}}},
      {{9, 4}, 2, {{9, 4}}},
  };
  for (const auto& c : cases) {
    // The caller supplies the first combination, and next_combination rewrites comb in place, so
    // {1, 4} becomes {2, 3}. Order is that of positions in seq, not of values, which is why {9, 4}
    // is a valid single choice.
    std::vector<int> comb = c.steps[0];
    for (size_t i = 1; i < c.steps.size(); ++i) {
      ASSERT_EQ(next_combination(c.seq.begin(), c.seq.end(), comb.begin(), comb.end(), c.k), 1);
      EXPECT_EQ(comb, c.steps[i]);
    }
    EXPECT_EQ(next_combination(c.seq.begin(), c.seq.end(), comb.begin(), comb.end(), c.k), 0);
    EXPECT_EQ(comb, c.steps.back());  // the last one stays
  }
}

TEST(NextCombination, WorksOverCorePointers) {
  ZqPCore a, b, c;
  // Addresses of separate locals have no promised order, so only the positions in cores can decide
  // that &c follows &b.
  std::vector<ZqPCore*> cores{&a, &b, &c};
  std::vector<ZqPCore*> comb{&a, &b};
  ASSERT_EQ(next_combination(cores.begin(), cores.end(), comb.begin(), comb.end(), 2), 1);
  EXPECT_EQ(comb[1], &c);
}

TEST_F(ProcessorModelTest, CpuManagerTakesAndReleases) {
  CpuManager m;
  m.setCpus(8);
  BitArray got;
  ASSERT_EQ(m.take(3, got), 1);
  EXPECT_STREQ(cpu_list_text(got).data(), "0-2");
  // CPUs 3 and 4 go here, which leaves 5 to 7; asking for 4 then returns 0 and takes none of those
  // three.
  ASSERT_EQ(m.take(2, got), 1);
  EXPECT_EQ(m.available(), 3);
  EXPECT_EQ(m.take(4, got), 0);
  EXPECT_EQ(m.available(), 3);
  BitArray one(8);
  one.set(1);
  m.release(one);
  EXPECT_STREQ(string(m).data(), "CPUs: 0-7 Used: 0,2-4");

  CpuManager copy;
  roundTrip(m, copy);
  EXPECT_STREQ(string(copy).data(), "CPUs: 0-7 Used: 0,2-4");
  // CPU numbers out of range refuse the set.
  SimpleVector<int> bad;
  bad.insert(-1);
  // The refused set leaves the former CPUs 0 to 7 in place, not a half-replaced list.
  EXPECT_EQ(copy.insert(SPEC_CpuManagerCpus, Element::allocate_array(KIND_Integer, bad)), 0);
  EXPECT_STREQ(cpu_list_text(copy.cpus).data(), "0-7");
}

TEST_F(ProcessorModelTest, ModulesAndCoresTravelWithTheirManagers) {
  McmManager mm;
  mm.setCpus(4);
  for (int id = 0; id < 2; ++id) {
    auto* mcm = new ZqMcm;
    mcm->id = id;
    mcm->cpus = BitArray(4);
    // Module 0 gets CPUs 0 and 1, module 1 gets 2 and 3, so a mix-up of the two would show in the
    // texts below.
    mcm->cpus.set(2 * id);
    mcm->cpus.set(2 * id + 1);
    mcm->tasks_running = id + 1;
    ContextList<ZqMcm>::cursor_t cursor = nullptr;
    mm.mcms.insert_last(mcm, cursor);
  }
  McmManager back;
  roundTrip(mm, back);
  EXPECT_EQ(back.sub_type(), KIND_CpuManager);
  std::vector<std::string> texts;
  ContextList<ZqMcm>::cursor_t cursor = nullptr;
  // A null cursor starts at the head, and next returns null after the last module.
  for (ZqMcm* m = back.mcms.list.next(cursor); m; m = back.mcms.list.next(cursor)) {
    string t;
    texts.push_back(m->to_string(t).data());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"MCM0: CPUs(0-1) Tasks(1)", "MCM1: CPUs(2-3) Tasks(2)"}));

  PCoreManager pm;
  auto* core = new ZqPCore;
  core->id = 7;
  core->threads = BitArray(10);
  core->threads.set(8);
  core->setTasksRunningAcc(2);
  ContextList<ZqPCore>::cursor_t c2 = nullptr;
  pm.cores.insert_last(core, c2);
  PCoreManager pback;
  roundTrip(pm, pback);
  c2 = nullptr;
  ZqPCore* got = pback.cores.list.next(c2);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, 7);
  EXPECT_EQ(got->tasks_running_acc, 2);
  EXPECT_STREQ(cpu_list_text(got->threads).data(), "8");
}

TEST_F(ProcessorModelTest, NodeMachineUsageCollectsTaskUsages) {
  CpuUsage* task = new CpuUsage;
  task->get_ref("test");
  task->cpus = BitArray(4);
  task->cpus.set(1);
  task->cpus.set(2);
  task->mcms.insert(0);
  EXPECT_STREQ(task->text().data(), "CPUs(1-2) MCMs(0)");

  NodeMachineUsage u;
  u.task_count = 2;
  u.assignAffinityUsages(*task);
  // Assigning the same usage twice, like adding the same adapter twice, leaves one entry in the
  // text: these are sets, not counters.
  u.assignAffinityUsages(*task);
  u.addAdapter("node1-ib0");
  u.addAdapter("node1-ib0");
  u.addAdapter("node1-en0");
  string text;
  EXPECT_STREQ(u.format(text).data(), " tasks(2) CPUs(1-2) MCMs(0) adapters(node1-ib0,node1-en0)");

  NodeMachineUsage back;
  roundTrip(u, back);
  text = "";
  EXPECT_STREQ(back.format(text).data(), " tasks(2) CPUs(1-2) MCMs(0) adapters(node1-ib0,node1-en0)");

  // One unassign undoes both assigns, since no count is kept per CPU; task_count is a separate
  // field and stays 2.
  u.unassignAffinityUsages(*task);
  EXPECT_EQ(u.removeAdapter("node1-ib0"), 1);
  EXPECT_EQ(u.removeAdapter("node1-ib0"), 0);
  text = "";
  EXPECT_STREQ(u.format(text).data(), " tasks(2) CPUs() MCMs() adapters(node1-en0)");
  // Only the test's own reference is left, so u holds none on the usage it was given.
  EXPECT_EQ(task->display_ref(), 1);
  task->rel_ref("test");
}

// The machine's virtual address of a step under the checkpoint product travels with its usage
// in both forms (the job queue daemon's store and the start order to the starters).
TEST_F(ProcessorModelTest, AMachineUsagesVirtualAddressTravelsInBothForms) {
  NodeMachineUsage u;
  u.task_count = 1;
  u.address = "192.168.9.11";
  u.virtualAddress = "10.1.0.4";
  NodeMachineUsage back;
  roundTrip(u, back);
  EXPECT_STREQ(back.virtualAddress.data(), "10.1.0.4");
  EXPECT_STREQ(back.address.data(), "192.168.9.11");
  objtest::Wire wire;
  ASSERT_TRUE(u.routeFastPath(wire.out()));
  // Here the object reads itself, without route_decode, so the receiver must already be of the
  // right type.
  auto reader = wire.reader();
  NodeMachineUsage fast;
  ASSERT_TRUE(fast.routeFastPath(*reader));
  EXPECT_STREQ(fast.virtualAddress.data(), "10.1.0.4");
  EXPECT_STREQ(fast.address.data(), "192.168.9.11");
}

}  // namespace
