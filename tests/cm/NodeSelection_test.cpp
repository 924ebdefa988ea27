// The node selection helpers of the backfill scheduler: the memory of the machines tried,
// the rows of a task-geometry step (the top row, the slots earlier machines left, the master
// row of a first-node class), the machines parked when preferences are not met, and the
// passes that fill node entries to their minimum and maximum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cm/PlacementFixture.h"

namespace {

using zqtest::PlacementFixture;

// These tests drive the selection helpers one machine at a time and read the result from an
// Accumulator, which holds the run lists, waiting slots, parked machines and row counters of one
// step. The task-geometry tests offer machines through check_all_nodes, which either places a
// machine in a row, keeps it for a later row or parks it, and lowers the count of rows to go. The
// preference tests then fill lists from parked machines. Machines must be created before the
// step's rows, because the qualification map is sized by the machine count at that moment.
class NodeSelectionTest : public PlacementFixture {
 protected:
  // A task-geometry step of rows one-machine rows, in row order, every machine qualified
  // from position 0; its accumulator as the task-geometry routine opens it.
  cmStep* rows(const char* id, int n, const char* cls = "small") {
    std::vector<NodeAsk> nodes(static_cast<size_t>(n), NodeAsk{1, 1, 1});
    cmStep* s = idle(id, cls, nodes);
    s->geometry_order.clear();
    for (int i = 0; i < n; ++i) s->geometry_order.push_back(i);
    // A 0 lets a machine serve from the first position on. A machine created later has an index
    // past the end of this map and qualifies for nothing.
    s->node_qualified.assign(static_cast<size_t>(cmMachine::machineCount()), 0);
    return s;
  }
  Accumulator* open(cmStep* s, int n) {
    auto* acc = new Accumulator(n);
    // A first-node class sets one row aside for the master, so 2 rows open as 1 master and 1
    // worker; otherwise both are workers.
    const bool first = s->class_rec && (s->class_rec->class_flags & ClassRec::FIRST_NODE_SPECIAL);
    acc->master = first ? 1 : 0;
    acc->worker = first ? n - 1 : n;
    // When row 0 heads the order, workers start at position 1 and leave the master's row open.
    acc->top_row = first && s->geometry_order[0] == 0 ? 1 : 0;
    return acc;
  }
  static std::vector<std::string> names(UiList<Machine_Allocation>& list) {
    std::vector<std::string> out;
    // A null link starts the walk at the head of the list, so the names come out in list order.
    UiLink<Machine_Allocation>* at = nullptr;
    for (Machine_Allocation* a = list.next(at); a; a = list.next(at)) out.push_back(a->machine->name().data());
    return out;
  }
  static std::vector<std::vector<std::string>> runlists(Accumulator* acc) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < acc->entries; ++i) out.push_back(names(acc->runlist[static_cast<size_t>(i)]));
    return out;
  }
  static void park(Accumulator* acc, int entry, cmMachine* m) {
    Machine_Allocation* a = allocation(m);
    // The list keeps the allocation alive by itself, so the test can drop its own reference
    // straight away.
    acc->addNonPreferred(entry, a);
    a->rel_ref("test");
  }
  using Rows = std::vector<std::vector<std::string>>;
};

// The answers are 0 for a machine not yet tried, -1 for one to pass over, 1 for one that may be
// used again and -2 for one marked unusable.
TEST_F(NodeSelectionTest, ReuseCheckRemembersTheMachinesTriedPerEntry) {
  cmMachine* m = exec("m1");
  cmStep* s = rows("m1.1.0", 2);
  Accumulator* acc = open(s, 2);
  EXPECT_EQ(hard->reuse_check(s, acc, 0, m), 0) << "first seen";
  EXPECT_EQ(hard->reuse_check(s, acc, 0, m), -1) << "seen, not reusable";
  EXPECT_EQ(hard->reuse_check(s, acc, 1, m), 0) << "another entry has its own memory";
  // The bit belongs to entry 0 alone, whereas the unusable set below has no entry and so also bars
  // the machine from entry 1.
  acc->reusable[0]->set(m->machine_index);
  EXPECT_EQ(hard->reuse_check(s, acc, 0, m), 1);
  acc->unusable->set(m->machine_index);
  EXPECT_EQ(hard->reuse_check(s, acc, 1, m), -2);
  EXPECT_EQ(hard->reuse_check(s, acc, 5, m), -1) << "an entry the step does not have";
  delete acc;
}

TEST_F(NodeSelectionTest, RowsFillFromTheTopAndMoveDownThroughTheSlotsEarlierMachinesLeft) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmMachine* m3 = exec("m3");
  cmStep* s = rows("m1.1.0", 3);
  // m1 qualifies from the second row on only: it waits in that row's slots.
  s->node_qualified.mut()[static_cast<size_t>(m1->machine_index)] = 1;
  Accumulator* acc = open(s, 3);
  // Counts the rows still open and is updated by the calls: 3 at first, 1 after m2, because that
  // call fills two rows.
  int togo = 3;
  EXPECT_EQ(hard->check_all_nodes(s, acc, m1, togo, 0), 0);
  EXPECT_EQ(runlists(acc), (Rows{{}, {}, {}}));
  ASSERT_NE(acc->slots[1], nullptr);
  EXPECT_EQ(acc->slots[1]->machine, m1);
  // m2 qualifies from position 0 and takes the top row. That makes row 1 the top, where m1 is
  // waiting, so it is placed in the same call and the top moves on to 2.
  EXPECT_EQ(hard->check_all_nodes(s, acc, m2, togo, 0), 0);
  EXPECT_EQ(runlists(acc), (Rows{{"m2"}, {"m1"}, {}})) << "m2 takes the top row, m1 moves down into the next";
  EXPECT_EQ(acc->top_row, 2);
  EXPECT_EQ(togo, 1);
  EXPECT_EQ(hard->check_all_nodes(s, acc, m3, togo, 0), 1) << "the rows are complete";
  EXPECT_EQ(runlists(acc), (Rows{{"m2"}, {"m1"}, {"m3"}}));
  EXPECT_EQ(acc->task_count, 3);
  delete acc;
}

TEST_F(NodeSelectionTest, AMachineTheStepsMapDoesNotKnowQualifiesForNoRow) {
  cmMachine* m1 = exec("m1");
  cmStep* s = rows("m1.1.0", 2);
  cmMachine* late = exec("m9");
  // Makes sure that the machine really lies beyond the map; otherwise the test would prove
  // nothing.
  ASSERT_GE(late->machine_index, static_cast<int>(s->node_qualified.size()));
  Accumulator* acc = open(s, 2);
  int togo = 2;
  EXPECT_EQ(hard->check_all_nodes(s, acc, late, togo, 0), 0);
  EXPECT_EQ(runlists(acc), (Rows{{}, {}}));
  EXPECT_EQ(togo, 2);
  EXPECT_EQ(hard->check_all_nodes(s, acc, m1, togo, 0), 0);
  EXPECT_EQ(runlists(acc), (Rows{{"m1"}, {}}));
  // A geometry order naming a row the step does not have is passed over.
  s->geometry_order = {7, 1};
  cmMachine* m2 = exec("m2");
  // The map is rebuilt to cover the machines added since, so m2 qualifies where the late one did
  // not.
  s->node_qualified.assign(static_cast<size_t>(cmMachine::machineCount()), 0);
  EXPECT_EQ(hard->check_all_nodes(s, acc, m2, togo, 0), 1);
  EXPECT_EQ(runlists(acc), (Rows{{"m1"}, {"m2"}}));
  delete acc;
}

TEST_F(NodeSelectionTest, AMasterNodeExclusiveMachineTakesOnlyTheMasterRow) {
  cmMachine* master = exec("e1", 8, {{"first", 4}, {"small", 4}});
  master->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
  cmMachine* worker = exec("w1", 8, {{"first", 4}, {"small", 4}});
  cmStep* s = rows("e1.1.0", 2, "first");
  Accumulator* acc = open(s, 2);
  ASSERT_EQ(acc->master, 1);
  // One master row and one worker row. Filling the worker row leaves the answer at 0, and only the
  // master completes the step with 1.
  int togo = 2;
  EXPECT_EQ(hard->check_all_nodes(s, acc, worker, togo, 0), 0) << "no worker takes the master row";
  EXPECT_EQ(runlists(acc), (Rows{{}, {"w1"}}));
  EXPECT_EQ(hard->check_all_nodes(s, acc, master, togo, 0), 1);
  EXPECT_EQ(runlists(acc), (Rows{{"e1"}, {"w1"}}));
  // Placing the master uses up the one that was wanted, so no second machine can be taken as
  // master.
  EXPECT_EQ(acc->master, 0);
  delete acc;

  // Without a first-node class it may still serve entry 0 only, at the front of its list.
  cmStep* plain = rows("e1.2.0", 2);
  Accumulator* other = open(plain, 2);
  togo = 2;
  EXPECT_EQ(hard->check_all_nodes(plain, other, master, togo, 0), 0);
  EXPECT_EQ(runlists(other), (Rows{{"e1"}, {}}));
  EXPECT_EQ(other->master, 0) << "no master was asked for";
  delete other;
}

TEST_F(NodeSelectionTest, AMachineThatMissesThePreferencesIsParkedWithItsRow) {
  cmMachine* m1 = exec("m1");
  cmStep* s = rows("m1.1.0", 2);
  // No machine has this name, so m1 meets the needs of the row but not its preference.
  nodeOf(s)->preferences = "Machine == \"nosuch\"";
  Accumulator* acc = open(s, 2);
  int togo = 2;
  EXPECT_EQ(hard->check_all_nodes(s, acc, m1, togo, 0), 0);
  EXPECT_EQ(runlists(acc), (Rows{{}, {}}));
  EXPECT_EQ(names(acc->non_pref_list[0]), (std::vector<std::string>{"m1"}));
  // The first row the machine could serve is remembered with it, because preference_nodes_for_tg
  // needs it later to know where the machine may go.
  EXPECT_EQ(acc->first_seq[m1->machine_index], 0);
  delete acc;
}

TEST_F(NodeSelectionTest, ParkedMachinesServeRowsFromTheirFirstRowOn) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmStep* s = rows("m1.1.0", 2);
  Accumulator* acc = open(s, 2);
  park(acc, 0, m1);
  // Set by hand here, where check_all_nodes would have recorded it. The value 1 keeps m1 out of
  // row 0 even though that row is empty.
  acc->first_seq[m1->machine_index] = 1;
  EXPECT_EQ(hard->preference_nodes_for_tg(s, acc), -1) << "nothing may serve the first row";
  EXPECT_EQ(runlists(acc), (Rows{{}, {"m1"}}));
  // The second call goes on from the same accumulator: m1 keeps row 1, and only the empty row 0 is
  // filled.
  park(acc, 0, m2);
  acc->first_seq[m2->machine_index] = 0;
  EXPECT_EQ(hard->preference_nodes_for_tg(s, acc), 0);
  EXPECT_EQ(runlists(acc), (Rows{{"m2"}, {"m1"}}));
  delete acc;
}

TEST_F(NodeSelectionTest, PreferenceNodesFillsMinimumsThenMaximumsWithinTheStepsTasks) {
  std::vector<cmMachine*> ms;
  for (const char* n : {"p1", "p2", "p3"}) ms.push_back(exec(n));
  for (int limit : {1, 0}) {
    SCOPED_TRACE(limit);
    cmStep* s = idle(limit ? "p1.1.0" : "p1.2.0", "small", {{2, 1, 3}, {1, 1, 1}});
    // Entry 0 takes 2 tasks per machine and entry 1 takes 1, so the two minimums use exactly 3.
    // With the limit on, p2 would bring the total to 5 and is left out. With it off, entry 0 also
    // gets p2 but not p3, which entry 1 already holds.
    s->remaining_tasks = 3;
    Accumulator* acc = new Accumulator(2);
    for (cmMachine* m : ms) park(acc, 0, m);
    park(acc, 1, ms[0]);
    park(acc, 1, ms[2]);
    EXPECT_EQ(hard->preference_nodes(s, acc, limit), 0);
    // Each entry's minimum first (p1, then p3 for entry 1); a machine one entry took serves
    // no other.
    if (limit)
      EXPECT_EQ(runlists(acc), (Rows{{"p1"}, {"p3"}})) << "a second instance would pass the 3 tasks left";
    else
      EXPECT_EQ(runlists(acc), (Rows{{"p1", "p2"}, {"p3"}}));
    delete acc;
  }
  // The entry needs 2 machines and only one is parked, so the call fails even without the task
  // limit.
  cmStep* short_ = idle("p1.3.0", "small", {{1, 2, 2}});
  Accumulator* acc = new Accumulator(1);
  park(acc, 0, ms[0]);
  EXPECT_EQ(hard->preference_nodes(short_, acc, 0), -1) << "an entry left below its minimum";
  delete acc;
}

// Two machines against a minimum of 1 must count as done. A test for exactly the minimum would
// call this entry short, and nothing is parked that could change it.
TEST_F(NodeSelectionTest, AnEntryPlacedPastItsMinimumIsComplete) {
  cmMachine* m1 = exec("m1");
  cmMachine* m2 = exec("m2");
  cmStep* s = idle("m1.1.0", "small", {{1, 1, 2}});
  Accumulator* acc = new Accumulator(1);
  for (cmMachine* m : {m1, m2}) {
    Machine_Allocation* a = allocation(m);
    acc->addRun(0, a);
    a->rel_ref("test");
  }
  EXPECT_EQ(hard->preference_nodes(s, acc, 1), 0);
  EXPECT_EQ(hard->minimum_nodes(s, acc), 0);
  delete acc;
}

TEST_F(NodeSelectionTest, MinimumNodesWantsEveryEntryAtItsMinimum) {
  cmMachine* m1 = exec("m1");
  cmStep* s = idle("m1.1.0", "small", {{1, 1, 1}, {1, 2, 2}});
  Accumulator* acc = new Accumulator(2);
  Machine_Allocation* a = allocation(m1);
  acc->addRun(0, a);
  // The same allocation stands in both lists. It satisfies entry 0, but entry 1 has 1 of its 2
  // machines, so the step as a whole is refused until m2 joins.
  acc->addRun(1, a);
  a->rel_ref("test");
  EXPECT_EQ(hard->minimum_nodes(s, acc), -1);
  Machine_Allocation* b = allocation(exec("m2"));
  acc->addRun(1, b);
  b->rel_ref("test");
  EXPECT_EQ(hard->minimum_nodes(s, acc), 0);
  delete acc;
}

}  // namespace
