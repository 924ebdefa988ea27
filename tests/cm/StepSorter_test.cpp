// Preemption candidates and the sorters that order them; the list cursor of configuration
// expressions (ExtractSet).
#include "cm/sched/StepSorter.h"

#include <gtest/gtest.h>

#include <memory>

#include "cm/model/ExtractSet.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/model/cmStep.h"
#include "tests/cm/ModelFixture.h"

namespace {

struct FakeContainer : ResourceUpdatingContainer {
  FakeContainer(int t, cmStep* s, ResourceUpdatingContainer* first = nullptr)
      : t_(t), s_(s), first_(first) {}
  int type() const override { return t_; }
  int64_t getStartTime() const override { return 0; }
  int64_t getExpectedEndTime() const override { return 0; }
  string name() const override { return "fake"; }
  void dprintfMe() const override {}
  void give() override {}
  void take() override {}
  cmStep* containerStep() const override { return s_; }
  ResourceUpdatingContainer* firstElement() const override { return first_; }
  int t_;
  // Not owned; null for kinds that have no step of their own, such as a reservation or a list.
  cmStep* s_;
  // Only the LIST cases set this. Null stands for an empty list.
  ResourceUpdatingContainer* first_;
};

class StepSorterTest : public ModelFixture {
 protected:
  // Makes a step without a job and sets the two values that the tie-break reads ahead of the id.
  cmStep* candidate(const char* id, int preempts = 0, int64_t preemptTime = 0) {
    cmStep* s = step(nullptr, id);
    s->preempt_count = preempts;
    s->preemptTime = preemptTime;
    return s;
  }
};

TEST_F(StepSorterTest, PositionsByContainerKind) {
  cmStep* s = candidate("k.1.0");
  FakeContainer running(ResourceUpdatingContainer::STEP, s);
  FakeContainer starting(ResourceUpdatingContainer::STARTING_STEP, s);
  FakeContainer topDog(ResourceUpdatingContainer::TOP_DOG, s);
  FakeContainer reservation(ResourceUpdatingContainer::RESERVATION, nullptr);
  FakeContainer listOfStarting(ResourceUpdatingContainer::LIST, nullptr, &starting);
  FakeContainer listOfReservation(ResourceUpdatingContainer::LIST, nullptr, &reservation);
  FakeContainer emptyList(ResourceUpdatingContainer::LIST, nullptr, nullptr);
  // A list takes its kind and step from its first element, so a list starting with a STARTING_STEP
  // becomes STARTING. A reservation, a list that begins with one, and an empty list all give NONE,
  // status -1 and no step, but the message tells a list from a single container.
  struct Case {
    ResourceUpdatingContainer* c;
    int kind, status;
    bool hasStep;
    const char* trace;
  } cases[] = {
      {&running, StepPosition::RUNNING, 0, true, nullptr},
      {&starting, StepPosition::STARTING, 0, true, nullptr},
      {&topDog, StepPosition::TOP_DOG, 0, true, nullptr},
      {&listOfStarting, StepPosition::STARTING, 0, true, nullptr},
      {&reservation, StepPosition::NONE, -1, false, "received RUC of unsupported type"},
      {&listOfReservation, StepPosition::NONE, -1, false,
       "received LIST with RUC of unsupported type"},
      {&emptyList, StepPosition::NONE, -1, false, "received LIST with RUC of unsupported type"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new capture for each row, so a message logged for an earlier row cannot satisfy this one.
    LogCapture log(D_ALWAYS);
    StepPosition p(c.c, i);
    EXPECT_EQ(p.kind, c.kind) << i;
    EXPECT_EQ(p.status(), c.status) << i;
    EXPECT_EQ(p.step != nullptr, c.hasStep) << i;
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.planner_mark, 0);
    if (c.trace) {
      EXPECT_TRUE(log.contains(c.trace)) << i;
    }
    ++i;
  }
}

// The keys are tried in order: fewer preemptions, earlier preemption time, lower id. The ids are
// chosen against the expected result, so b.1.0 with 0 preemptions beats a.1.0 with 2, and z.1.0 at
// time 100 beats y.1.0 at 200. Comparing a step with itself must give false, as sorting requires
// of a strict order.
TEST_F(StepSorterTest, TieBreakOnEqualWeights) {
  cmStep* never = candidate("b.1.0", 0);
  cmStep* twice = candidate("a.1.0", 2);
  EXPECT_TRUE(greater_than_heuristic_2(never, twice));
  EXPECT_FALSE(greater_than_heuristic_2(twice, never));
  cmStep* early = candidate("z.1.0", 1, 100);
  cmStep* late = candidate("y.1.0", 1, 200);
  EXPECT_TRUE(greater_than_heuristic_2(early, late));
  cmStep* low = candidate("c.1.0", 1, 100);
  EXPECT_TRUE(greater_than_heuristic_2(low, early));  // the lower id
  EXPECT_FALSE(greater_than_heuristic_2(low, low));   // never before itself
}

TEST(GreaterThanHeuristic, WeightsAgainstTheTarget) {
  // Below the target: the larger first. At or above: a weight below the target goes after,
  // among those at or above the smaller (the closest fit) first.
  EXPECT_TRUE(greater_than_heuristic<int>(10, 5, 3));
  EXPECT_FALSE(greater_than_heuristic<int>(10, 3, 5));
  EXPECT_TRUE(greater_than_heuristic<int>(10, 12, 20));
  EXPECT_TRUE(greater_than_heuristic<int>(10, 20, 5));
  EXPECT_FALSE(greater_than_heuristic<int>(10, 20, 12));
  // These values need 64 bits. Cut to 32 bits they would be 0, 1 and 0, and the comparison would
  // come out false.
  EXPECT_TRUE(greater_than_heuristic<unsigned long>(1ul << 40, (1ul << 40) + 1, 1ul << 41));
}

TEST_F(StepSorterTest, SortOrdersByWeightThenTieBreak) {
  // Declared before the heuristic so that the containers are destroyed after it, as the positions
  // are built from them.
  std::vector<std::unique_ptr<FakeContainer>> containers;
  JobSortHeuristic heuristic;
  const char* ids[] = {"s.0.0", "s.1.0", "s.2.0", "s.3.0"};
  for (int i = 0; i < 4; ++i) {
    containers.emplace_back(
        new FakeContainer(ResourceUpdatingContainer::STEP, candidate(ids[i], i == 2 ? 0 : 1)));
    heuristic.positions.push_back(new StepPosition(containers.back().get(), i));
  }
  auto* sorter = new Global_initiators_Sorter(heuristic.positions, 4);
  // With a target of 4, weights 4 and 4 fit exactly, 6 overshoots and 2 falls short, which gives
  // 2, 3, 1, 0. The tie goes to index 2 because it has no preemptions while index 3 has one.
  sorter->weights = {2, 6, 4, 4};  // index 2 and 3 tie; 2 was never preempted
  heuristic.sorters.push_back(sorter);
  sorter->sort();
  std::vector<int> order;
  for (auto it = sorter->begin(); it != sorter->end(); ++it) order.push_back((*it)->index);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 0}));
  LogCapture log(D_ALWAYS);
  sorter->analyze();
  // One line for each of the four steps, and no complaint about the comparison.
  EXPECT_EQ(log.count("BF PR: analyze; s."), 4);
  EXPECT_FALSE(log.contains("SWO broken"));

  auto* floating = new ZqResource_floating_Sorter(heuristic.positions, 1ul << 33);
  // The target is 2^33, so index 3 fits exactly, 2^34 and 2^35 follow in rising order, and 2^32
  // falls short and comes last. All four are multiples of 2^32 and would be equal, at 0, if cut to
  // 32 bits.
  floating->weights = {1ul << 34, 1ul << 35, 1ul << 32, 1ul << 33};
  heuristic.sorters.push_back(floating);
  floating->sort();
  order.clear();
  for (auto it = floating->begin(); it != floating->end(); ++it) order.push_back((*it)->index);
  EXPECT_EQ(order, (std::vector<int>{3, 0, 1, 2}));
  // 2^35 in decimal, the weight of index 1: sorting has not changed the order of
  // heuristic.positions itself.
  EXPECT_EQ(std::string(floating->getWeightString(heuristic.positions[1]).data()), "34359738368");
}

// A comparison that is not transitive: the self-check names each broken triple.
TEST_F(StepSorterTest, AnalyzeReportsBrokenOrders) {
  // Overrides the comparison alone, so analyze() and sort() are the inherited ones working on a
  // broken order.
  struct Cycle : Global_initiators_Sorter {
    using Global_initiators_Sorter::Global_initiators_Sorter;
    bool operator()(StepPosition* a, StepPosition* b) override {
      return (a->index + 1) % 3 == b->index;  // 0 < 1 < 2 < 0
    }
  };
  std::vector<std::unique_ptr<FakeContainer>> containers;
  JobSortHeuristic heuristic;
  for (int i = 0; i < 3; ++i) {
    containers.emplace_back(new FakeContainer(ResourceUpdatingContainer::STEP,
                                              candidate(("c." + std::to_string(i)).c_str())));
    heuristic.positions.push_back(new StepPosition(containers.back().get(), i));
  }
  auto* sorter = new Cycle(heuristic.positions, 0);
  heuristic.sorters.push_back(sorter);
  LogCapture log(D_ALWAYS);
  sorter->analyze();
  // The cycle breaks three triples, one for each starting point: 0 1 2, 1 2 0 and 2 0 1.
  EXPECT_EQ(log.count("SWO broken!"), 3);
  EXPECT_TRUE(log.contains("SWO broken! 0 > 1 > 2 but 0 !> 2"));
  sorter->sort();  // ends, whatever the order
  EXPECT_EQ(sorter->size(), 3);
}

TEST(ExtractSet, ListItemsAsText) {
  CONTEXT* ctx = create_context();
  for (const char* text : {"LIST = { 3 \"a\" 1.5 5000000000 }", "ONE = 7", "ODD = { 1 { 2 } }"}) {
    EXPR* e = scan(text);
    if (e) {
      store_stmt_c(e, ctx);
      // The parsed expression is freed once it is stored, yet LIST must still be readable below.
      free_expr(e);
    }
  }
  ExtractSet set;
  EXPECT_EQ(set.find_next(), nullptr);  // nothing loaded
  // Returns 0 when the name is a list and -1 otherwise, whether the name is missing or holds a
  // single value.
  ASSERT_EQ(set.find_set("LIST", ctx), 0);
  std::vector<std::string> got;
  while (char* item = set.find_next()) {
    got.push_back(item);
    // Each item is a new character array that belongs to the caller, so it is copied into got
    // first and then freed with delete[].
    delete[] item;
  }
  // Strings lose their quotes, 1.5 is written with six decimals, and 5000000000 is beyond 32 bits
  // and must come through whole.
  EXPECT_EQ(got, (std::vector<std::string>{"3", "a", "1.500000", "5000000000"}));
  EXPECT_EQ(set.find_next(), nullptr);
  EXPECT_EQ(set.find_set("ONE", ctx), -1);  // not a list
  // After a failed find_set the cursor must yield nothing, not the items of the list loaded
  // before.
  EXPECT_EQ(set.find_next(), nullptr);
  EXPECT_EQ(set.find_set("MISSING", ctx), -1);
  EXPECT_EQ(set.find_next(), nullptr);
  free_context(ctx);
}

}  // namespace
