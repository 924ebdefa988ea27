// What a step carries about where it runs: its host list and task geometry, its further
// scheduling fields on the wire, and the transaction filter that decides whether it travels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/thread/Thread.h"
#include "lib/trans/TransAction.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// Holds one referenced step for the test to fill. SetUp registers the records and machine kinds
// before it makes that step, and TearDown drops the step before the registry is cleared.
class StepPlacementTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    fresh();
  }
  // A new empty step in place of the fixture's.
  void fresh() {
    // The first call, from SetUp, finds no step. Later calls give up the fixture's reference here,
    // before the pointer is overwritten.
    if (step) step->rel_ref("test");
    step = new JobStep;
    step->get_ref("test");
    step->stepId = "h.1.0";
    // Node indexes restart at 0 with each new step, because addNode numbers nodes from this
    // counter.
    nodeCount = 0;
  }
  void TearDown() override {
    step->rel_ref("test");
    Machine::clear_registry();
    CaptureTest::TearDown();
  }
  // A node of min instances, each running the given tasks, at a host index.
  Node* addNode(int instances, int tasks, int hostIndex = -1) {
    // The step takes the node and the node takes the task, so a test deletes neither. Minimum and
    // maximum instances are equal, which fixes the task total at instances times tasks. A host
    // index of -1 leaves the node without a chosen place in the host list.
    Node* node = new Node;
    node->index = nodeCount++;
    node->minInstances = node->maxInstances = instances;
    node->hostIndex = hostIndex;
    Task* task = new Task;
    task->instanceCount = tasks;
    node->addTask(task);
    step->addNode(node);
    return node;
  }
  // Copies the list so that a test can compare all of it at once; a slot that was skipped shows up
  // as "".
  std::vector<std::string> hosts() {
    std::vector<std::string> out;
    for (int i = 0; i < step->hostList.size(); ++i) out.push_back(step->hostList[i].data());
    return out;
  }
  Step* step = nullptr;
  int nodeCount = 0;
};

}  // namespace

TEST_F(StepPlacementTest, HostListEntriesAreSetByIndexWithinBounds) {
  // The plain append answers 0 for an entry it accepted, while the indexed form answers 1 when it
  // stores and 0 when it refuses. The two results must not be read alike.
  EXPECT_EQ(step->addHostList("a"), 0);
  // Index 2 on a list of one entry grows it to three and leaves slot 1 empty, which the next
  // indexed call fills without moving "c".
  EXPECT_EQ(step->addHostList("c", 2), 1);
  EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(step->addHostList("b", 1), 1);
  EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(step->addHostList("x", -1), 0);
  // MAX_HOSTS is itself out of bounds as an index. The size check below shows that neither refused
  // call grew the list.
  EXPECT_EQ(step->addHostList("x", Step::MAX_HOSTS), 0);
  EXPECT_EQ(hosts().size(), 3u);
}

TEST_F(StepPlacementTest, ExpandedHostListHasOneEntryPerTask) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::vector<int>> nodes;  // instances, tasks per instance, host index
    // Entries in the expanded list, or -1 when the hosts do not suffice. One instance of 1 task
    // plus two of 3 tasks gives 1 + 2 * 3 = 7.
    int result;
    std::vector<std::string> expanded;
    // Each node's host index after the call, which then counts in the expanded list. In the third
    // case the first node starts at "c" and fills entries 0 and 1, so the second node, which asked
    // for host 0, ends with index 2. In the last case the node with -1 continues after the host
    // taken at index 1, finds no host there although "a" is unused, and both indexes stay as they
    // were.
    std::vector<int> indexes;
  } cases[] = {
      {{"a", "b"}, {{2, 2, -1}}, 4, {"a", "a", "b", "b"}, {0}},
      {{"a", "b", "c"}, {{1, 1, -1}, {2, 3, -1}}, 7, {"a", "b", "b", "b", "c", "c", "c"}, {0, 1}},
      // A node's host index says where its machines begin.
      {{"a", "b", "c"}, {{1, 2, 2}, {1, 1, 0}}, 3, {"c", "c", "a"}, {0, 2}},
      // Too short for the nodes: nothing changes.
      {{"a"}, {{2, 1, -1}}, -1, {"a"}, {-1}},
      {{"a", "b"}, {{1, 1, 1}, {1, 1, -1}}, -1, {"a", "b"}, {1, -1}},
  };
  for (const Case& c : cases) {
    // Expansion rewrites both the host list and the nodes' host indexes, so a step cannot serve
    // two cases.
    fresh();
    for (const std::string& h : c.list) step->addHostList(h.c_str());
    for (const auto& n : c.nodes) addNode(n[0], n[1], n[2]);
    EXPECT_EQ(step->expandHostList(), c.result);
    EXPECT_EQ(hosts(), c.expanded);
    std::vector<int> indexes;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->getFirstNode(link); node; node = step->getNextNode(link))
      indexes.push_back(node->hostIndex);
    EXPECT_EQ(indexes, c.indexes);
  }
}

// Blanks between the parts are accepted, and the ids of all rows together must run from 0 without
// a gap or a repeat: "{(0,2)}" is refused because 1 is missing, "{(0,1) (1)}" because 1 occurs
// twice.
TEST_F(StepPlacementTest, TaskGeometryIsCheckedAndCountsItsRows) {
  struct Case {
    const char* text;
    int rows;            // -1: refused
    const char* reason;  // part of the refusal
  } cases[] = {
      {"{(0,1) (2,3)}", 2, nullptr},
      {" { ( 3 , 0 ) (1) ( 2 ) } ", 3, nullptr},
      {"{(0)}", 1, nullptr},
      {"", -1, "must begin with \"{\""},
      {"(0,1)", -1, "must begin with \"{\""},
      {"{}", -1, "holds no row"},
      {"{(0,1)", -1, "a row must begin with \"(\""},
      {"{(0,)}", -1, "a task id must be a number"},
      {"{(0 1)}", -1, "must be separated by \",\""},
      {"{(0,1) (1)}", -1, "a task id appears twice"},
      {"{(0,2)}", -1, "task id 1 is missing"},
      {"{(0,-1)}", -1, "a task id must be a number"},
      {"{(0,99999999999)}", -1, "too large"},
      {"{(0)} x", -1, "nothing may follow"},
  };
  for (const Case& c : cases) {
    // A known valid value goes in first, so that a refusal can be shown to leave the old geometry
    // in place.
    step->taskGeometry = "{(0)}";
    string err;
    const int rc = step->setTaskGeometry(c.text, err);
    if (c.rows < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      // The reason is null for accepted texts, so it may be read only in this branch.
      EXPECT_NE(std::string(err.data()).find(c.reason), std::string::npos) << err.data();
      EXPECT_NE(std::string(err.data()).find("is not valid"), std::string::npos) << err.data();
      EXPECT_STREQ(step->taskGeometry.data(), "{(0)}");  // unchanged
    } else {
      EXPECT_EQ(rc, 0) << c.text << ": " << err.data();
      EXPECT_EQ(step->taskGeometryCount(), c.rows) << c.text;
    }
  }
  std::vector<std::vector<int>> rows;
  string err;
  // Rows and the ids within them keep the order in which they were written; nothing is sorted, as
  // (3,0) shows.
  ASSERT_EQ(Step::parseTaskGeometry("{(3,0) (1) (2)}", rows, err), 0);
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{3, 0}, {1}, {2}}));
  // An empty field counts as no rows, although the setter refuses an empty text.
  step->taskGeometry = "";
  EXPECT_EQ(step->taskGeometryCount(), 0);
  // Blanks alone would also fail for want of a "{". Getting the length message instead shows that
  // the length is tested first.
  std::string huge(Step::MAX_GEOMETRY_TEXT + 1, ' ');
  EXPECT_EQ(step->setTaskGeometry(huge.c_str(), err), -1);
  EXPECT_NE(std::string(err.data()).find("longer than"), std::string::npos);
}

TEST_F(StepPlacementTest, NewFieldsTravelInBothWireForms) {
  step->addHostList("m1");
  step->addHostList("m2");
  string err;
  ASSERT_EQ(step->setTaskGeometry("{(0,1)}", err), 0);
  step->saveTaskGeometry();
  step->mplID(-1);
  step->jobType = Step::JOB_GRALLIX;
  step->sysPrio = 7;
  step->queueSysPrio = 6;
  step->jobKey = 42;
  // This value and the next need more than 32 bits. Cut to 32 bits, this one would arrive as 5.
  step->wallClockUsed = 0x100000005LL;
  step->ckptTime = 1234567890123LL;
  // Repeated calls of make() reach the same part, so the values set one by one here add up; view()
  // reads them back from the copy.
  step->grallix.make().gxPartitionId = "GX-1";
  step->grallix.make().gxShape = "1x2x1";
  step->grallix.make().gxBPs.insert(string("R000"));
  step->grallix.make().gxNodeCards.insert(string("N1"));
  step->grallix.make().gxDbJobId = 77;
  step->dispatchPart.make().topDogStartTime = 1800000000;
  step->dispatchPart.make().topDogSpace = 2;
  step->network.make().physnet = "10.0.0.0";
  step->addAdapterReq(new AdapterReq("sn_all", "MPI", AdapterReq::SUBSYSTEM_US,
                                     AdapterReq::NOT_SHARED, 2, 0));
  auto* table = new ZqSwitchTable;
  table->protocol = ZqSwitchTable::TRUX;
  // The last column is also wider than 32 bits: 0x1000000001 is 68719476737, the number expected
  // in the formatted text below.
  table->addEntry(3, 7, 0x1000000001LL);
  ContextList<ZqSwitchTable>::cursor_t at = nullptr;
  step->network.make().switchTables.insert_last(table, at);
  auto* usage = new DispatchUsage;
  usage->stepUserTime = 5;
  // Usage is recorded for m1 alone, though m2 is also a host, so the copy must have no usage for
  // m2.
  step->machineUsage("m1")->addDispatchUsage(usage);
  // The total is worked out from the machine usages before the step is sent; with a single
  // dispatch it equals that dispatch's 5.
  step->recalcUsageTotal();

  for (bool fast : {false, true}) {
    Step* copy = roundTrip<JobStep>(*step, fast);
    ASSERT_NE(copy, nullptr) << fast;
    copy->get_ref("test");
    // Compares what the step's field table lists; the checks after it look into the lists and
    // nested parts one by one.
    EXPECT_TRUE(record_fields::equal(*step, *copy, Step::fields)) << fast;
    EXPECT_EQ(copy->hostList.size(), 2);
    EXPECT_STREQ(copy->hostList[1].data(), "m2");
    EXPECT_EQ(copy->taskGeometryCount(), 1);
    EXPECT_EQ(copy->mplID(), -1);
    EXPECT_EQ(copy->wallClockUsed, 0x100000005LL);
    EXPECT_EQ(copy->grallix.view().gxBPs.size(), 1);
    EXPECT_STREQ(copy->grallix.view().gxNodeCards[0].data(), "N1");
    ASSERT_EQ(copy->adapterReqCount(), 1);
    EXPECT_EQ(copy->requiresFabric(), 1);
    string text;
    ContextList<AdapterReq>::cursor_t c = nullptr;
    EXPECT_STREQ(copy->nextAdapterReq(c)->format(text).data(),
                 "(sn_all,MPI,not_shared,US,instances=2)");
    ContextList<ZqSwitchTable>::cursor_t t = nullptr;
    ZqSwitchTable* got = copy->network.make().switchTables.list.next(t);
    ASSERT_NE(got, nullptr);
    // The string still holds the adapter request's text, so it is emptied before it is used again.
    text = "";
    EXPECT_STREQ(got->format(text).data(), "protocol TRUX: 1 entries (3,7,68719476737)");
    MachineUsage* m1 = copy->findMachineUsage("m1");
    ASSERT_NE(m1, nullptr);
    ASSERT_EQ(m1->dispatchCount(), 1);
    EXPECT_EQ(m1->dispatch(0)->stepUserTime, 5);
    EXPECT_EQ(copy->dispatchPart.view().usageTotal.stepUserTime, 5);
    EXPECT_EQ(copy->findMachineUsage("m2"), nullptr);
    copy->rel_ref("test");
  }
}

TEST_F(StepPlacementTest, DamagedNewFieldsFailTheDecode) {
  // A switch table whose columns differ, and a host list longer than any step may use.
  auto* table = new ZqSwitchTable;
  table->addEntry(1, 1, 1);
  // addEntry fills the columns together; the extra lid makes this one longer than the others, so
  // the rows no longer match up.
  table->lids.insert(2);
  ContextList<ZqSwitchTable>::cursor_t at = nullptr;
  step->network.make().switchTables.insert_last(table, at);
  for (bool fast : {false, true}) EXPECT_EQ(roundTrip<JobStep>(*step, fast), nullptr) << fast;
  Element* hosts = nullptr;
  {
    Vector<string> many(Step::MAX_HOSTS + 1, 5);
    // The loop includes MAX_HOSTS itself and so inserts one entry more than the limit.
    for (int i = 0; i <= Step::MAX_HOSTS; ++i) many.insert(string("h"));
    hosts = Element::allocate_array(KIND_String, many);
  }
  // The list is handed straight to the step's insert, without a trip over the wire; 0 means it was
  // refused.
  EXPECT_EQ(step->insert(SPEC_StepHostList, hosts), 0);
}

namespace {

// Lets through only the steps of one id, as a query or the history writer does.
class OnlyStep : public TransAction {
 public:
  explicit OnlyStep(const char* id) : id_(id) {}
  int enableRoute(Element* e) override {
    auto* step = dynamic_cast<Step*>(e);
    // Elements that are not steps pass, so the job that holds the steps can still be sent while
    // its steps are filtered.
    return step == nullptr || step->id() == id_;
  }
  RouteFlag_t routeFlag() override { return 0; }
  // The transaction is not run here, merely installed as the thread's current one, so it has no
  // command to carry out.
  void do_command() override {}

 private:
  string id_;
};

}  // namespace

TEST_F(StepPlacementTest, TheCallingThreadsTransactionDecidesWhichStepsTravel) {
  Job* job = new Job;
  job->get_ref("test");
  for (const char* id : {"h.1.0", "h.1.1"}) {
    JobStep* s = new JobStep;
    s->stepId = id;
    job->addStep(s);
  }
  EXPECT_EQ(step->enableRoute(), 1);  // no transaction: always
  OnlyStep filter("h.1.1");
  TransAction* before = Thread::self()->transaction();
  Thread::self()->set_transaction(&filter);
  // The fixture's step is h.1.0, which the installed filter does not let through.
  EXPECT_EQ(step->enableRoute(), 0);
  Wire wire;
  ASSERT_TRUE(job->route(wire.out()));
  // The earlier transaction is put back before decoding, so the filter acts on the sending side
  // alone. The filter is a local object, and the thread must not keep a pointer to it after the
  // test.
  Thread::self()->set_transaction(before);
  auto reader = wire.reader();
  Element* element = nullptr;
  ASSERT_TRUE(Element::route_decode(*reader, element));
  Job* copy = dynamic_cast<Job*>(element);
  ASSERT_NE(copy, nullptr);
  copy->get_ref("test");
  // The refused step is left out cleanly: the job still decodes, and the step sent after it is
  // found.
  EXPECT_EQ(copy->findStep("h.1.0"), nullptr);
  EXPECT_NE(copy->findStep("h.1.1"), nullptr);
  copy->rel_ref("test");
  job->rel_ref("test");
}
