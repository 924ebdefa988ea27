// The local cluster's shares of a scale-across step: the node groups a node selection makes
// (by tasks per machine under blocking or packing, by the specification's initiators by
// nodes), and the selection cut down to an assigned share, with the groups it cannot fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/MetaShares.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/TestSteps.h"

namespace {

// Each test starts with a fresh step of one node specification, marked as scale-across and held by
// a reference from SetUp to TearDown. A test chooses the method by setting the step's blocking
// before it calls createMap.
class MetaShares : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    step_ = cmtest::oneNodeStep("east.3.0");
    step_->get_ref("test");
    step_->stepVars().flags |= StepVars::SCALE_ACROSS;
  }
  // Undoes SetUp in reverse: the step is released while the model that the base fixture set up
  // still exists.
  void TearDown() override {
    step_->rel_ref("test");
    ModelFixture::TearDown();
  }
  // A selection of one machine per task count, named m1, m2, ...
  Accumulator* selection(const std::vector<int>& tasks) {
    // One run list, for the step's single node specification. The caller owns the selection and
    // deletes it.
    auto* acc = new Accumulator(1);
    for (size_t i = 0; i < tasks.size(); ++i) {
      auto* a = new Machine_Allocation;
      a->machine = dynamic_cast<cmMachine*>(Machine::get_machine(("m" + std::to_string(i + 1)).c_str()));
      a->num_tasks = tasks[i];
      acc->addRun(0, a);
      // The total is kept apart from the runs, so adding a run alone would leave taskCount() too
      // low.
      acc->incrementTaskCount(tasks[i]);
    }
    return acc;
  }
  // Reads the first run list only, which is enough for the steps with one specification.
  static std::vector<std::string> machinesOf(Accumulator* acc) {
    std::vector<std::string> out;
    UiLink<Machine_Allocation>* at = nullptr;
    for (Machine_Allocation* a = acc->runlist[0].next(at); a; a = acc->runlist[0].next(at))
      out.push_back(a->machine->name().data());
    return out;
  }
  // Lists a group as id, tasks, nodes, the reverse of the order that addGroup takes.
  static std::vector<std::vector<int>> groupsOf(MetaResourceAllocation* share) {
    std::vector<std::vector<int>> out;
    share->forEachGroup([&](TaskNodeAllocation& g) {
      out.push_back({g._node_set_id, g._tasks_per_node, g._node_count});
    });
    return out;
  }
  cmStep* step_ = nullptr;
};

TEST_F(MetaShares, ASelectionBecomesOneGroupPerTasksPerNode) {
  step_->stepVars().blocking = 1;  // packing: each machine its own task count
  // The three machines with 4 tasks form one group although m3 stands between them, and the node
  // set id equals the tasks per node. The total is 3 x 4 + 2 = 14.
  Accumulator* acc = selection({4, 4, 2, 4});
  MetaResourceAllocation* share = createMap(step_, acc);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(groupsOf(share), (std::vector<std::vector<int>>{{4, 4, 3}, {2, 2, 1}}));
  EXPECT_EQ(share->computeTotalTasks(), 14);
  EXPECT_EQ(share->getNodeCount(), 4);
  EXPECT_EQ(share->_start_time_delta, 0);
  EXPECT_EQ(shareOf(acc), share) << "the share is attached to its selection";
  // createMap gives the caller a reference besides the one the selection keeps, so both this
  // release and the deletion of the selection are needed.
  share->rel_ref("test");
  delete acc;

  // By nodes, every machine runs the specification's initiators.
  step_->stepVars().blocking = 0;
  // The machines' own counts of 4 and 2 would make two groups under packing. By nodes they are
  // ignored and both machines fall into one group.
  acc = selection({4, 2});
  share = createMap(step_, acc);
  UiLink<Node>* link = nullptr;
  const int initiators = step_->getFirstNode(link)->initiatorCount(0);
  EXPECT_EQ(groupsOf(share), (std::vector<std::vector<int>>{{initiators, initiators, 2}}));
  share->rel_ref("test");
  delete acc;
}

TEST_F(MetaShares, TrimTakesTheAssignedMachinesAndSkipsGroupsItCannotFill) {
  step_->stepVars().blocking = 1;
  Accumulator* saved = selection({4, 4, 2, 4});
  MetaResourceAllocation* offered = createMap(step_, saved);
  struct Case {
    const char* what;
    std::vector<std::vector<int>> assigned;  // node set id, tasks per node, nodes
    std::vector<std::string> machines;
    int tasks;
    const char* line;
  } cases[] = {
      {"two of set 4 at 3 tasks, one of set 2", {{4, 3, 2}, {2, 2, 1}}, {"m1", "m2", "m3"}, 8, nullptr},
      {"more of set 4 than it holds", {{4, 4, 4}, {2, 2, 1}}, {"m3"}, 2,
       "SA: CONFUSED! We did not find sufficient machine for node set id[4], req[4], has[3]!"},
      {"a set that was never offered", {{7, 7, 1}}, {}, 0,
       "SA: CONFUSED! We did not find required node_set_id!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case cuts from a fresh copy of the offer.
    delete saved;
    saved = selection({4, 4, 2, 4});
    // The previous offer outlives its deleted selection through this reference, which has to go
    // before the variable is overwritten.
    offered->rel_ref("test");
    offered = createMap(step_, saved);
    auto* assigned = offered->emptyCopy();
    // Unlike the share from createMap, the empty copy comes without a reference for the caller, so
    // one is taken before trim attaches the share to its result.
    assigned->get_ref("test");
    for (const auto& g : c.assigned) assigned->addGroup(g[2], g[1], g[0]);
    // The capture must exist before trim runs, and a new one for each case keeps the counts apart.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Accumulator* cut = trim(assigned, step_, saved);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(machinesOf(cut), c.machines);
    EXPECT_EQ(cut->taskCount(), c.tasks);
    EXPECT_EQ(shareOf(cut), assigned);
    if (c.line) { EXPECT_EQ(log.count(c.line), 1); }
    delete cut;
    assigned->rel_ref("test");
  }
  offered->rel_ref("test");
  delete saved;
}

// By nodes with two specifications, nodes lent from the first to the second take the first's
// consumable-resource request states, space by space (node and task requests alike); a
// request the first does not make, or a selection that already had second-kind machines,
// keeps its own.
TEST_F(MetaShares, LentNodesTakeTheFirstSpecificationsRequestStates) {
  cmStep* two = cmtest::oneNodeStep("east.4.0");
  two->get_ref("test");
  two->stepVars().flags |= StepVars::SCALE_ACROSS;
  UiLink<Node>* link = nullptr;
  Node* first = two->getFirstNode(link);
  ContextList<Task>::cursor_t tc = nullptr;
  // Four tasks per node here and two in the second specification let a group's task count show
  // which of them it is meant for.
  first->tasks.list.next(tc)->instanceCount = 4;
  Node* second = new Node;
  auto* t2 = new Task;
  t2->instanceCount = 2;
  second->addTask(t2);
  two->addNode(second);
  // Clears first, because the requests live on the step's nodes and tasks and still hold the first
  // round's states when the second round begins.
  auto states = [](ZqResourceReq* r, std::vector<int> v) {
    r->req_state.clear();
    for (int x : v) r->req_state.insert(x);
  };
  auto statesOf = [](ZqResourceReq* r) {
    std::vector<int> v;
    for (int i = 0; i < r->req_state.size(); ++i) v.push_back(r->req_state[i]);
    return v;
  };
  ContextList<Task>::cursor_t c1 = nullptr, c2 = nullptr;
  Task* task1 = first->tasks.list.next(c1);
  for (bool second_had_machines : {false, true}) {
    SCOPED_TRACE(second_had_machines ? "second-kind machines offered" : "nodes lent");
    states(first->resourceReqs.add("ConsumableMemory", 10), {ZqResourceReq::REQ_MET, ZqResourceReq::REQ_UNMET});
    states(second->resourceReqs.add("ConsumableMemory", 5), {ZqResourceReq::REQ_UNMET});
    states(second->resourceReqs.add("Licenses", 1), {ZqResourceReq::REQ_UNMET});
    states(task1->resourceReqs.add("ConsumableCpus", 1), {ZqResourceReq::REQ_MET});
    // next moves the cursor on, so it has to be reset to reach the first task again; the same is
    // done before the checks below.
    c2 = nullptr;
    states(second->tasks.list.next(c2)->resourceReqs.add("ConsumableCpus", 1), {ZqResourceReq::REQ_NOT_COUNTED});
    auto* saved = new Accumulator(2);
    for (int i = 0; i < 3; ++i) {
      auto* a = new Machine_Allocation;
      a->machine = dynamic_cast<cmMachine*>(Machine::get_machine(("n" + std::to_string(i + 1)).c_str()));
      a->num_tasks = 4;
      // In the first round all three machines are first-kind. In the second, n3 goes to the second
      // run list, so that specification has a machine of its own and nothing counts as lent from
      // the first.
      saved->addRun(i < 2 || !second_had_machines ? 0 : 1, a);
    }
    MetaResourceAllocation* offered = createMap(two, saved);
    ASSERT_NE(offered, nullptr);
    auto* assigned = offered->emptyCopy();
    assigned->get_ref("test");
    // Set 4 has at least two machines in both rounds, so the two groups can be filled each time
    // and only the origin of the machines differs.
    assigned->addGroup(1, 4, 4);
    assigned->addGroup(1, 2, 4);  // a first-kind node running the second's two tasks
    Accumulator* cut = trim(assigned, two, saved);
    ASSERT_NE(cut, nullptr);
    // The node that runs two tasks is filed under the second specification, though it was offered
    // under the first.
    EXPECT_EQ(cut->runlist[1].count, 1);
    const std::vector<int> lent = {ZqResourceReq::REQ_MET, ZqResourceReq::REQ_UNMET};
    c2 = nullptr;
    Task* task2 = second->tasks.list.next(c2);
    if (!second_had_machines) {
      EXPECT_EQ(statesOf(second->resourceReqs.getResourceReq("ConsumableMemory")), lent);
      EXPECT_EQ(statesOf(task2->resourceReqs.getResourceReq("ConsumableCpus")),
                std::vector<int>{ZqResourceReq::REQ_MET});
    } else {
      EXPECT_EQ(statesOf(second->resourceReqs.getResourceReq("ConsumableMemory")),
                std::vector<int>{ZqResourceReq::REQ_UNMET});
      EXPECT_EQ(statesOf(task2->resourceReqs.getResourceReq("ConsumableCpus")),
                std::vector<int>{ZqResourceReq::REQ_NOT_COUNTED});
    }
    // The first specification makes no such request, so there are no states to take over and the
    // second's own stay in both rounds.
    EXPECT_EQ(statesOf(second->resourceReqs.getResourceReq("Licenses")),
              std::vector<int>{ZqResourceReq::REQ_UNMET});
    delete cut;
    assigned->rel_ref("test");
    offered->rel_ref("test");
    delete saved;
  }
  two->rel_ref("test");
}

TEST_F(MetaShares, AStepNoShareDescribesOrASelectionWithoutItsShareIsRefused) {
  // This selection never went through a successful createMap, so no share is attached to it.
  Accumulator* acc = selection({1});
  auto* assigned = new MetaResourceAllocation;
  assigned->get_ref("test");
  EXPECT_EQ(trim(assigned, step_, acc), nullptr) << "the selection carries no share";
  step_->hostList.insert(string("m1"));
  // The capture starts after the first trim, so the two lines counted below come from createMap
  // and the second trim. That trim reports the host list even though the selection still has no
  // share.
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(createMap(step_, acc), nullptr);
  EXPECT_EQ(trim(assigned, step_, acc), nullptr);
  EXPECT_EQ(log.count("SA: Step east.3.0 cannot be scheduled across clusters: it has a host list."), 2);
  assigned->rel_ref("test");
  delete acc;
}

}  // namespace
