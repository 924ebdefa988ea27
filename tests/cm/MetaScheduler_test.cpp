// The division of a scale-across step among the clusters' shares: by nodes, by packing and
// by blocking, their swaps, their reasons, and the steps no share can describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cm/scale/MetaScheduler.h"
#include "lib/model/JobStep.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"

namespace {

using Groups = std::vector<std::array<int, 3>>;  // nodes, tasks per node, node set id

// The numbers of a group are in the order that addGroup takes them: {3, 2, 2} offers three nodes
// that can run two tasks each, in node set 2.
struct Offer {
  const char* cluster;
  Groups groups;
};

// The shares offered, in the order given (the list holds them).
class Offers {
 public:
  // The one cursor is handed to each insertion in turn, so the shares stand in the list in the
  // order of the offers; several tests depend on that order differing from the one the division
  // picks.
  explicit Offers(std::vector<Offer> offers) {
    MetaScheduler::Shares::cursor_t at = nullptr;
    for (const Offer& o : offers) {
      auto* s = new MetaResourceAllocation;
      s->cluster_name = o.cluster;
      // Any two different values above zero would do: ResultSharesKeepTheirClustersDeltas looks
      // for them in the divided share, where a default or a mix-up of the two would show.
      s->_start_time_delta = 300;
      s->_index_start_time_delta = 60;
      for (auto& g : o.groups) s->addGroup(g[0], g[1], g[2]);
      list.insert_last(s, at);
    }
  }
  MetaScheduler::Shares list;
};

// "A: 2x4#4 1x1#1; B: 1x1#2": each result share's cluster, then its groups as nodes x tasks
// per node # node set id.
std::string text(MetaScheduler::Shares& result) {
  // A share's groups are printed in the order forEachGroup visits them, so a comparison with this
  // text also checks the order in which the division added groups. An empty list gives an empty
  // string.
  std::string out;
  MetaScheduler::Shares::cursor_t at = nullptr;
  for (MetaResourceAllocation* s = result.list.next(at); s; s = result.list.next(at)) {
    if (!out.empty()) out += "; ";
    out += std::string(s->cluster_name.data()) + ":";
    s->forEachGroup([&](const TaskNodeAllocation& g) {
      out += " " + std::to_string(g._node_count) + "x" + std::to_string(g._tasks_per_node) + "#" +
             std::to_string(g._node_set_id);
    });
  }
  return out;
}

// Leaves blocking at its default, which selects the division by nodes. The node entry takes
// minimum, maximum and tasks per node in that order, so t1 goes last although it comes first here.
DivisionStep byNodes(int t1, int n1_min, int n1_max) {
  DivisionStep s;
  s.id = "c1.7.0";
  s.nodes.push_back({n1_min, n1_max, t1});
  return s;
}
// The second kind has n2 as both its minimum and its maximum, so only the first kind's node count
// can vary.
DivisionStep twoKinds(int t1, int n1_min, int n1_max, int t2, int n2) {
  DivisionStep s = byNodes(t1, n1_min, n1_max);
  s.nodes.push_back({n2, n2, t2});
  return s;
}
// One task per instance, from 1 up to tasks instances. The total to place comes from the maximum:
// packing(10) places ten tasks although its minimum is 1. A blocking of exactly 1 selects packing.
DivisionStep packing(int tasks) {
  DivisionStep s = byNodes(1, 1, tasks);
  s.blocking = 1;
  return s;
}
// Minimum and maximum are both the task count. A factor of 1 would select packing instead, while 0
// or a negative one is passed on unchanged for the refusal tests.
DivisionStep blocking(int tasks, int factor) {
  DivisionStep s = byNodes(1, tasks, tasks);
  s.blocking = factor;
  return s;
}

// Looks for the part inside single texts, so an expected part that runs across two reasons is not
// found.
bool contains(const DivisionReasons& reasons, const std::string& part) {
  for (const std::string& t : reasons.texts())
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Holds copies only, so it can be read after the share lists that divide built are gone.
struct Division {
  bool ok;
  std::string result;
  DivisionReasons reasons;
};

// Divides into a result list that already holds one share: the division only appends.
Division divide(const DivisionStep& step, std::vector<Offer> offers) {
  Offers available(std::move(offers));
  Offers result({{"earlier", {{1, 1, 1}}}});
  Division d;
  // The result of the call is kept rather than asserted, because the refusal tests need the
  // remaining fields after a failed division too.
  d.ok = MetaScheduler::schedule_step(step, available.list, result.list, d.reasons);
  d.result = text(result.list);
  const std::string earlier = "earlier: 1x1#1";
  // rfind from position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(d.result.rfind(earlier, 0), 0u) << "the result's earlier share stays first";
  // Cuts off the earlier share and the two characters of "; ". From "earlier: 1x1#1; A: 2x4#4" the
  // first 16 characters go and "A: 2x4#4" stays. When nothing was appended the result is empty,
  // which is what the failing cases expect.
  d.result = d.result.size() > earlier.size() ? d.result.substr(earlier.size() + 2) : "";
  return d;
}

}  // namespace

TEST(MetaScheduler, TheByNodesFeasibilityTest) {
  struct Case {
    int64_t n1_total, n2_total, n1_min, n1_max, n2;
    bool ok;
    int64_t assigned, leftover;
  };
  // In the first row the second kind needs 3 nodes and has 1, so 2 of the 5 first-kind nodes are
  // lent. The 3 that remain lie within 2 to 4, which makes 3 + 3 = 6 assigned and none left over.
  // In the fifth row nothing is lent, the maximum caps the first kind at 4, and 6 are left over.
  const Case cases[] = {
      {5, 1, 2, 4, 3, true, 6, 0},    // two first-kind nodes serve the second kind
      {1, 1, 2, 4, 3, false, 0, 0},   // too few first-kind nodes
      {3, 0, 2, 4, 2, false, 0, 0},   // the second kind cannot be covered
      {3, 0, 2, 4, 1, true, 3, 0},    // ... and once it can
      {10, 0, 2, 4, 0, true, 4, 6},   // first-kind nodes beyond the maximum are left over
      {2, 5, 2, 2, 3, true, 5, 2},    // second-kind nodes beyond the need are left over
  };
  for (const Case& c : cases) {
    // The value -7 can't come from a count, so finding it afterwards proves that a failed check
    // leaves both outputs untouched.
    int64_t assigned = -7, leftover = -7;
    EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.n1_total, c.n2_total, c.n1_min, c.n1_max, c.n2,
                                                     assigned, leftover),
              c.ok)
        << c.n1_total << " " << c.n2_total;
    EXPECT_EQ(assigned, c.ok ? c.assigned : -7);
    EXPECT_EQ(leftover, c.ok ? c.leftover : -7);
  }
}

TEST(MetaScheduler, DivisionsOfTheThreeMethods) {
  struct Case {
    const char* what;
    DivisionStep step;
    std::vector<Offer> offers;
    bool ok;
    std::string result;
    std::vector<std::string> reasons;  // parts of the texts left
  };
  // A group in a result keeps the node set id it was offered under, even when its nodes run fewer
  // tasks: "2x4#8" is two nodes of set 8 with four tasks each. In the first packing case A can run
  // 2 x 4 + 1 = 9 tasks and B 6, so A is used up first and the tenth task takes one node of B,
  // "1x1#2".
  const std::vector<Case> cases = {
      {"by nodes: the larger cluster first, the smaller completes",
       byNodes(4, 3, 3), {{"A", {{2, 4, 4}}}, {"B", {{2, 8, 8}}}}, true, "B: 2x4#8; A: 1x4#4", {}},
      {"by nodes: second-kind groups first, then first-kind nodes lent",
       twoKinds(4, 2, 2, 2, 2), {{"A", {{3, 4, 4}, {1, 2, 2}}}}, true, "A: 1x2#2 2x4#4 1x2#4", {}},
      {"by nodes: the kind with more tasks per node lends its nodes, not the other",
       twoKinds(2, 2, 2, 8, 1), {{"A", {{1, 8, 8}, {2, 4, 4}}}}, true, "A: 2x2#4 1x8#8", {}},
      {"by nodes: an equal swap goes to the later cluster",
       byNodes(4, 2, 2), {{"X", {{2, 8, 8}}}, {"Z", {{2, 4, 4}}}, {"Y", {{2, 4, 4}}}}, true, "Z: 2x4#4", {}},
      {"by nodes: no solution",
       twoKinds(4, 3, 3, 2, 1), {{"A", {{1, 4, 4}}}, {"B", {{1, 8, 8}, {2, 1, 1}}}}, false, "",
       {"\nCluster B: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
        "\nCluster A: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
        "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of Initiator(s)/Task(s)  : 4\n"
        "   Number of machine(s) meeting requirements of Node Type 0: 2\n"
        "\nRequirements of Node Type 1 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 2\n"
        "   Number of machine(s) meeting requirements of Node Type 1: 0\n"}},
      {"by packing: densest groups first, a remainder node",
       packing(10), {{"B", {{3, 2, 2}}}, {"A", {{1, 1, 1}, {2, 4, 4}}}}, true, "A: 2x4#4 1x1#1; B: 1x1#2",
       {"Cluster A: can run 9 tasks\n", "Cluster B: can run 6 tasks\n"}},
      {"by packing: too few tasks",
       packing(20), {{"A", {{1, 1, 1}, {2, 4, 4}}}, {"B", {{3, 2, 2}}}}, false, "",
       {"Cluster A: can run 9 tasks\n", "Cluster B: can run 6 tasks\n", "tasks_requested = 20, tasks_available = 15\n"}},
      {"by blocking: a split in the first pass, the remainder in the second",
       blocking(10, 4), {{"A", {{3, 4, 4}}}}, true, "A: 1x2#4 2x4#4", {}},
      {"by blocking: the remainder fits nowhere",
       blocking(10, 4), {{"A", {{2, 4, 4}}}}, false, "",
       {"\nCluster A: can run 2 full blocks with 4 tasks per block"
        "\nblocks_requested = 2, blocks_available = 2, remainder = 2, remainder_available = FALSE\n"}},
      {"by blocking: a spare block holds the remainder",
       blocking(10, 4), {{"A", {{3, 4, 4}}}, {"B", {{1, 1, 1}}}}, true, "A: 1x2#4 2x4#4", {}},
      {"by blocking: a strictly lighter swap is taken",
       blocking(8, 4), {{"A", {{1, 8, 8}}}, {"B", {{2, 4, 4}}}}, true, "B: 2x4#4", {}},
      {"by blocking: an equal weight keeps the earlier choice",
       blocking(8, 4), {{"B", {{2, 4, 4}}}, {"A", {{2, 4, 4}}}}, true, "A: 2x4#4", {}},
      {"by blocking: blocks over several clusters, one per node and pass",
       blocking(12, 2), {{"A", {{2, 4, 4}}}, {"B", {{1, 4, 4}}}}, true, "A: 2x4#4; B: 1x4#4", {}},
  };
  // Each case divides a copy of its offers, so nothing a division does to its shares can reach a
  // later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Division d = divide(c.step, c.offers);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.result, c.result);
    for (const std::string& r : c.reasons) EXPECT_TRUE(contains(d.reasons, r)) << r;
    // Only a successful division by nodes clears its reasons. The first packing case succeeds and
    // still expects its "can run" lines, hence the test for a blocking of 0.
    if (c.ok && c.step.blocking == 0) { EXPECT_TRUE(d.reasons.texts().empty()) << "the reason text is dropped"; }
  }
}

TEST(MetaScheduler, ResultSharesKeepTheirClustersDeltas) {
  // Three nodes are offered and two are needed, so the result can't simply be the offered share as
  // a whole.
  Offers available({{"A", {{3, 4, 4}}}});
  // The list starts empty, unlike the one in divide, so its first entry is the share that the
  // division made.
  MetaScheduler::Shares result;
  DivisionReasons reasons;
  ASSERT_TRUE(MetaScheduler::schedule_step(byNodes(4, 2, 2), available.list, result, reasons));
  MetaScheduler::Shares::cursor_t at = nullptr;
  MetaResourceAllocation* s = result.list.next(at);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->_start_time_delta, 300);
  EXPECT_EQ(s->_index_start_time_delta, 60);
  EXPECT_EQ(s->display_ref(), 1) << "the result list holds the only reference";
}

// Equal totals are taken by cluster name, so the division does not follow the order in which
// the clusters answered.
TEST(MetaScheduler, EqualSharesAreTakenByClusterName) {
  // Clusters a, b and c can run four tasks each, b with two nodes of two, so the tie is one of
  // total tasks and not of equal groups. With its eight tasks, big comes first whatever its name.
  std::vector<Offer> offers = {{"c", {{1, 4, 4}}}, {"a", {{1, 4, 4}}}, {"b", {{2, 2, 2}}}, {"big", {{1, 8, 8}}}};
  Offers available(offers);
  std::vector<std::string> names;
  for (MetaResourceAllocation* s : MetaScheduler::sortedShares(available.list)) names.push_back(s->cluster_name.data());
  EXPECT_EQ(names, (std::vector<std::string>{"big", "a", "b", "c"}));

  // next_permutation stops after the last order in sequence, so it runs through all 24 orders only
  // from a sorted start. Both comparisons build a std::string because comparing the bare pointers
  // would order by address.
  std::sort(offers.begin(), offers.end(), [](const Offer& x, const Offer& y) { return std::string(x.cluster) < y.cluster; });
  std::string first;
  do {
    const std::string got = divide(packing(10), offers).result;
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  } while (std::next_permutation(offers.begin(), offers.end(),
                                 [](const Offer& x, const Offer& y) { return std::string(x.cluster) < y.cluster; }));
  // Eight of the ten tasks fill the node of big, and the remaining two go to a, the first by name
  // among the equal clusters.
  EXPECT_EQ(first, "big: 1x8#8; a: 1x2#4");
}

// A step that no share can describe, or that leaves nothing to divide, is refused with its
// reason; it is never divided into nothing.
TEST(MetaScheduler, StepsTheSharesCannotDescribeAreRefused) {
  struct Case {
    const char* what;
    DivisionStep step;
    const char* reason;
  };
  // Apart from its host list this step could be divided, and the same holds for the geometry step
  // below, so the refusal can only come from the flag.
  DivisionStep hostList = byNodes(4, 1, 1);
  hostList.hasHostList = true;
  DivisionStep geometry = packing(8);
  geometry.hasTaskGeometry = true;
  const std::vector<Case> cases = {
      {"a host list", hostList, "Step c1.7.0 cannot be scheduled across clusters: it has a host list.\n"},
      {"a task geometry", geometry, "Step c1.7.0 cannot be scheduled across clusters: it has a task geometry.\n"},
      {"a blocking factor below 1", blocking(8, -4),
       "Step c1.7.0 cannot be scheduled across clusters: its blocking factor of -4 is below 1.\n"},
      {"no task to block", blocking(0, 4),
       "Step c1.7.0 cannot be scheduled across clusters: its task count of 0 is below 1.\n"},
      {"no task to pack", packing(0),
       "Step c1.7.0 cannot be scheduled across clusters: its task count of 0 is below 1.\n"},
      {"no node", byNodes(4, 0, 0),
       "Step c1.7.0 cannot be scheduled across clusters: its node count of 0 is below 1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MetaScheduler::refusal(c.step), c.reason);
    // The offer has room for 32 tasks, more than any of these steps asks for, so a failure can't
    // be put down to a lack of nodes.
    Division d = divide(c.step, {{"A", {{4, 8, 8}}}});
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.result, "");
    // The whole list is compared: the refusal is the only text, with no line about what a cluster
    // can provide beside it.
    EXPECT_EQ(d.reasons.texts(), std::vector<std::string>{c.reason});
  }
  // The limits on the accepted side: a single node or task, fewer tasks than one block holds, and
  // a second kind that needs no nodes.
  for (const DivisionStep& fine : {byNodes(4, 1, 1), packing(1), blocking(1, 4), twoKinds(4, 1, 1, 2, 0)})
    EXPECT_EQ(MetaScheduler::refusal(fine), "");
}

// Called without the refusal in front, each method still refuses a count that leaves
// nothing to divide rather than succeeding with nothing assigned.
TEST(MetaScheduler, EachMethodRefusesNothingToDivide) {
  struct Case {
    const char* what;
    DivisionStep step;
    // A plain function pointer is enough because the three methods are static and share one
    // signature.
    bool (*method)(const DivisionStep&, MetaScheduler::Shares&, MetaScheduler::Shares&, DivisionReasons&);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no node", byNodes(4, 0, 0), &MetaScheduler::schedule_by_nodes, "its node count of 0 is below 1"},
      {"no task to pack", packing(0), &MetaScheduler::schedule_by_packing, "its task count of 0 is below 1"},
      {"no task to block", blocking(0, 4), &MetaScheduler::schedule_by_blocking, "its task count of 0 is below 1"},
      {"a factor of 0", blocking(8, 0), &MetaScheduler::schedule_by_blocking, "its blocking factor of 0 is below 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Offers available({{"A", {{4, 8, 8}}}});
    MetaScheduler::Shares result;
    DivisionReasons reasons;
    EXPECT_FALSE(c.method(c.step, available.list, result, reasons));
    // A refused division must leave the result list as it was, here empty.
    EXPECT_EQ(result.list.count, 0);
    EXPECT_TRUE(contains(reasons, c.reason));
  }
}

TEST(MetaScheduler, PackingAndBlockingTakeOneNodeSpecificationOnly) {
  for (int kind : {1, 4}) {
    // The two kinds need 8 + 8 = 16 tasks and the offer can run 32, so the division fails over the
    // second specification and not over room. It leaves no reason text.
    DivisionStep step = twoKinds(1, 8, 8, 1, 8);
    step.blocking = kind;
    Division d = divide(step, {{"A", {{4, 8, 8}}}});
    EXPECT_FALSE(d.ok) << kind;
    EXPECT_TRUE(d.reasons.texts().empty()) << kind;
  }
}

// The two shares go into no list and no reference is taken on them, so they are deleted directly
// at the end.
TEST(MetaScheduler, TheBlockingWeight) {
  auto* spread = new MetaResourceAllocation;
  spread->addGroup(1, 2, 4);
  spread->addGroup(2, 4, 4);
  auto* empty = new MetaResourceAllocation;
  empty->addGroup(0, 4, 4);  // a group of no node weighs nothing
  std::vector<MetaResourceAllocation*> shares = {spread, empty};
  EXPECT_DOUBLE_EQ(MetaScheduler::compute_schedule_by_blocking_weight(shares), 12.0);
  delete spread;
  delete empty;
}

// Huge counts from another cluster are summed in 64 bits, never wrapped into a fit.
TEST(MetaScheduler, CountsAreSummedWithoutWrapping) {
  const int big = 2147483647;
  // The offers add up to 2147483646 + 2 = 2147483648 nodes, one more than a 32-bit int can hold; a
  // wrapped sum would be negative and look like too few.
  Division d = divide(byNodes(1, big, big), {{"A", {{big - 1, 1, 1}}}, {"B", {{2, 1, 1}}}});
  EXPECT_TRUE(d.ok) << "the two clusters' nodes together are more than 32 bits hold";
  EXPECT_EQ(d.result, "A: 2147483646x1#1; B: 1x1#1");
  // The offer can run 4294967294 tasks. An odd request at two tasks per node takes 1073741823 full
  // nodes, and the last task gets a node of its own.
  Division p = divide(packing(2147483647), {{"A", {{big, 2, 2}}}});
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.result, "A: 1073741823x2#2 1x1#2");
}

TEST(MetaScheduler, TheStepsShapeIsReadFromTheStep) {
  auto* step = new JobStep;
  step->get_ref("test");
  // The two nodes differ in each of their counts (2 to 5 with 4 tasks, then 3 to 6 with 3), so
  // nodes read in the wrong order would show.
  for (int n = 0; n < 2; ++n) {
    auto* node = new Node;
    node->minInstances = 2 + n;
    node->maxInstances = 5 + n;
    auto* task = new Task;
    task->type = Task::PARALLEL;
    task->instanceCount = 4 - n;
    node->addTask(task);
    step->addNode(node);
  }
  DivisionStep shape = DivisionStep::of(*step);
  ASSERT_EQ(shape.nodes.size(), 2u);
  EXPECT_EQ(shape.nodes[1].minInstances, 3);
  EXPECT_EQ(shape.nodes[1].maxInstances, 6);
  EXPECT_EQ(shape.nodes[0].initiators, 4);
  EXPECT_EQ(shape.nodes[1].initiators, 3);
  EXPECT_FALSE(shape.hasHostList);
  EXPECT_FALSE(shape.hasTaskGeometry);
  EXPECT_EQ(shape.blocking, 0);
  step->hostList.insert(string("m1"));
  step->taskGeometry = "{(0,1)}";
  // The negative factor must arrive unchanged: reading the shape doesn't judge it, and refusal is
  // what turns down a factor below 1.
  step->stepVars().blocking = -2;
  // A shape is a copy taken at the time of the call, so the step has to be read again after its
  // fields change.
  shape = DivisionStep::of(*step);
  EXPECT_TRUE(shape.hasHostList);
  EXPECT_TRUE(shape.hasTaskGeometry);
  EXPECT_EQ(shape.blocking, -2);
  step->rel_ref("test");
}

TEST(MetaScheduler, PlacingBlocksOnTheSelectedClusters) {
  // A can run 12 tasks and B 2, so A has index 0 in the sorted shares and B index 1; the
  // selections below are such indexes.
  Offers available({{"A", {{3, 4, 4}}}, {"B", {{1, 2, 2}}}});
  std::vector<MetaResourceAllocation*> sorted = MetaScheduler::sortedShares(available.list);
  std::vector<MetaResourceAllocation*> out;
  // Only the selected cluster takes blocks; B's share is not selected and gets none.
  ASSERT_TRUE(MetaScheduler::assign_schedule_by_blocking(10, 4, sorted, {0}, out));
  ASSERT_EQ(out.size(), 1u);
  MetaScheduler::Shares placed;
  MetaScheduler::Shares::cursor_t at = nullptr;
  placed.insert_last(out[0], at);
  // The method hands its shares over with a reference for the caller. It's given up only after the
  // list has taken its own, otherwise the share would be gone before text reads it.
  out[0]->rel_ref("test");
  EXPECT_EQ(text(placed), "A: 1x2#4 2x4#4");
  std::vector<MetaResourceAllocation*> none;
  // Fourteen tasks are three blocks of 4 and a remainder of 2. The blocks occupy all three nodes
  // of A, so the remainder has no node until B is selected as well.
  EXPECT_FALSE(MetaScheduler::assign_schedule_by_blocking(14, 4, sorted, {0}, none));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(MetaScheduler::assign_schedule_by_blocking(14, 4, sorted, {0, 1}, none)) << "B holds the remainder";
  // No list has taken these shares, so releasing the caller's reference is what frees them.
  for (MetaResourceAllocation* s : none) s->rel_ref("test");
}
