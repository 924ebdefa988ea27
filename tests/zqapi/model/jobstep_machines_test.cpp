// The machines of a step and of its nodes: adding and removing them on a node, deriving the
// step's list from its nodes, and both lists across both wire forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// The cast yields null when the registry holds some other kind of Machine under the name. Tests
// ask for names nobody has created, so asking is also how they make a machine.
ZqMachine* machine(const char* name) {
  return dynamic_cast<ZqMachine*>(Machine::get_machine(name));
}

// Gives each listed machine as "name:state" in list order, for example "a:None". The state belongs
// to the association between this step and the machine, so it is read through the cursor and not
// from the machine.
std::vector<std::string> stepMachines(Step& step) {
  std::vector<std::string> out;
  Step::MachineList::cursor_t link = nullptr;
  ZqMachine* m = step.getFirstMachine(link);
  while (m) {
    out.push_back(std::string(m->name().data()) + ":" +
                  Status::stateName(link->elem->attribute->state_code));
    // next() moves link on, so the state has to be read from link before this call. The cursor and
    // m then describe the same entry again on the next pass.
    auto* next = step.machines.associations.next(link);
    m = next ? next->object : nullptr;
  }
  return out;
}

// Gives each entry as the machine name, an "x" and its task count: "ax2" is machine a with two
// instances. The null cursor makes the walk start at the head of the list.
std::vector<std::string> nodeMachines(Node& node) {
  std::vector<std::string> out;
  Node::MachineList::cursor_t c = nullptr;
  while (auto* a = node.machines.associations.next(c))
    out.push_back(std::string(a->object->name().data()) + "x" +
                  std::to_string(a->attribute->task_count));
  return out;
}

// Counts from zero: i = 1 takes one getNextNode() after the first node. An index past the end
// gives null, which the callers dereference without a check, so they ask only for nodes they have
// added.
Node* nodeAt(Step& step, int i) {
  UiLink<Node>* link = nullptr;
  Node* node = step.getFirstNode(link);
  while (node && i-- > 0) node = step.getNextNode(link);
  return node;
}

// Every test starts with a referenced step "h.1.0" that has nodes 0 and 1 and no machines. A test
// may put another step in the member, provided that one holds a "test" reference too, because
// TearDown releases whatever is there.
class StepMachinesTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    step = new JobStep;
    step->get_ref("test");
    step->stepId = "h.1.0";
    for (int n = 0; n < 2; ++n) {
      Node* node = new Node;
      node->index = n;
      step->addNode(node);
    }
  }
  void TearDown() override {
    // The step goes before the registry is cleared, so that its lists let go of their machines
    // while the registry still holds them.
    step->rel_ref("test");
    Machine::clear_registry();
    CaptureTest::TearDown();
  }
  Step* step = nullptr;
};

}  // namespace

// A node keeps one usage record per machine and counts instances in it, so adding the same machine
// again returns the record made the first time.
TEST_F(StepMachinesTest, NodeCountsInstancesPerMachineAndForgetsRemovedOnes) {
  Node& node = *nodeAt(*step, 0);
  ZqMachine* a = machine("a");
  ZqMachine* b = machine("b");
  NodeMachineUsage* first = node.addMachine(a);
  ASSERT_NE(first, nullptr);
  NodeMachineUsage* onB = node.addMachine(b);
  EXPECT_EQ(onB, node.machineUsage(b));
  EXPECT_EQ(node.addMachine(a), first);  // a second instance on the same machine
  // A null machine gives no usage record and leaves the list alone, as the two entries checked
  // next show.
  EXPECT_EQ(node.addMachine(nullptr), nullptr);
  EXPECT_EQ(nodeMachines(node), (std::vector<std::string>{"ax2", "bx1"}));
  const int held = a->display_ref();
  // One call removes the machine with both its instances and returns 1 for "was there", not 2. The
  // reference count also drops by just one, because the usage record held a single reference
  // however often the machine was added.
  EXPECT_EQ(node.removeMachine(a), 1);
  EXPECT_EQ(a->display_ref(), held - 1);
  EXPECT_EQ(node.removeMachine(a), 0);
  EXPECT_EQ(node.machineUsage(a), nullptr);
  EXPECT_EQ(nodeMachines(node), (std::vector<std::string>{"bx1"}));
}

TEST_F(StepMachinesTest, MachineListFollowsTheNodesAndKeepsTheStatusOfMachinesThatStay) {
  Step::MachineList::cursor_t link = nullptr;
  EXPECT_EQ(step->getFirstMachine(link), nullptr);
  Node& n0 = *nodeAt(*step, 0);
  Node& n1 = *nodeAt(*step, 1);
  n0.addMachine(machine("a"));
  n0.addMachine(machine("b"));
  n1.addMachine(machine("b"));  // shared by two nodes: listed once
  n1.addMachine(machine("c"));
  step->refreshMachineList();
  EXPECT_EQ(stepMachines(*step), (std::vector<std::string>{"a:None", "b:None", "c:None"}));
  EXPECT_STREQ(step->machines.associations.last->elem->attribute->machineName.data(), "c");

  // This call also puts link on machine a, so the next() below lands on b, and it is b that gets
  // the Running state.
  ASSERT_EQ(step->getFirstMachine(link), machine("a"));
  step->machines.associations.next(link)->attribute->state_code = Status::RUNNING;
  n0.removeMachine(machine("a"));
  n0.removeMachine(machine("b"));  // still on node 1
  n1.addMachine(machine("d"));
  // Machine a has left both nodes and goes; b is still on node 1 and must keep its Running; d is
  // new and starts at None. A refresh that rebuilt the list from nothing would show b as None.
  step->refreshMachineList();
  EXPECT_EQ(stepMachines(*step), (std::vector<std::string>{"b:Running", "c:None", "d:None"}));

  n1.removeMachine(machine("b"));
  n1.removeMachine(machine("c"));
  n1.removeMachine(machine("d"));
  step->refreshMachineList();
  EXPECT_EQ(step->getFirstMachine(link), nullptr);
}

TEST_F(StepMachinesTest, BothMachineListsTravelInBothWireForms) {
  Node& n0 = *nodeAt(*step, 0);
  n0.addMachine(machine("a"));
  n0.addMachine(machine("a"));
  nodeAt(*step, 1)->addMachine(machine("b"));
  step->refreshMachineList();
  Step::MachineList::cursor_t link = nullptr;
  step->getFirstMachine(link);
  // Only the first association is changed, so the copy has to show a as Completed and b still as
  // None.
  link->elem->attribute->state_code = Status::COMPLETED;
  link->elem->attribute->exitStatus = 3;

  for (bool fast : {false, true}) {
    Wire wire;
    ASSERT_TRUE(fast ? step->routeFastPath(wire.out()) : step->route(wire.out())) << fast;
    // The machines are found by name in the receiver's registry.
    auto reader = wire.reader();
    // The field form names its kind and the factory makes the record, while the fast form needs a
    // JobStep made beforehand. Either way the copy has no reference until the "test" one taken
    // below.
    Step* copy = nullptr;
    if (fast) {
      copy = new JobStep;
      ASSERT_TRUE(copy->routeFastPath(*reader));
    } else {
      Element* element = nullptr;
      ASSERT_TRUE(Element::route_decode(*reader, element));
      copy = dynamic_cast<Step*>(element);
      ASSERT_NE(copy, nullptr);
    }
    copy->get_ref("test");
    EXPECT_EQ(stepMachines(*copy), (std::vector<std::string>{"a:Completed", "b:None"})) << fast;
    Step::MachineList::cursor_t c = nullptr;
    EXPECT_EQ(copy->getFirstMachine(c), Machine::find_machine("a"));
    EXPECT_EQ(c->elem->attribute->exitStatus, 3);
    EXPECT_STREQ(c->elem->attribute->machineName.data(), "a");
    std::vector<std::string> nodes0 = nodeMachines(*nodeAt(*copy, 0));
    ASSERT_EQ(nodes0.size(), 1u);
    // Both forms carry the usage records' content.
    EXPECT_EQ(nodes0[0], "ax2");
    EXPECT_EQ(nodeMachines(*nodeAt(*copy, 1)), (std::vector<std::string>{"bx1"}));
    copy->rel_ref("test");
  }
}

// A machine that a decoded list creates by name is held by the registry and by each list
// that names it, and by nothing else once the decoded record is gone.
TEST_F(StepMachinesTest, DecodedListsTakeOneReferencePerListOnAMachineTheyCreate) {
  nodeAt(*step, 0)->addMachine(machine("fresh"));
  step->refreshMachineList();
  Wire wire;
  ASSERT_TRUE(step->route(wire.out()));
  step->rel_ref("test");  // the sender's lists let go of "fresh"
  // TearDown releases the member, so a new step takes the place of the one just given up.
  step = new JobStep;
  step->get_ref("test");
  Machine::clear_registry();  // the receiver has never heard of "fresh"

  auto reader = wire.reader();
  Element* element = nullptr;
  ASSERT_TRUE(Element::route_decode(*reader, element));
  Step* copy = dynamic_cast<Step*>(element);
  ASSERT_NE(copy, nullptr);
  copy->get_ref("test");
  ZqMachine* fresh = machine("fresh");
  ASSERT_NE(fresh, nullptr);
  // Nothing but the registry holds this machine, so its count is the baseline to measure "fresh"
  // against.
  const int registryOnly = machine("bystander")->display_ref();
  EXPECT_EQ(fresh->display_ref(), registryOnly + 2);  // the step's list and the node's list
  copy->rel_ref("test");
  EXPECT_EQ(fresh->display_ref(), registryOnly);
}
