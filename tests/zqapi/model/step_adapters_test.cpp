// A step's adapters: requests and the allocations that meet them, the adapters' answers to
// the scheduler, switch tables built from the tasks' window usages, IP usages, the walk over
// the adapters a step uses and the machine's primary address.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/log/ZqError.h"

using namespace objtest;

namespace {

// Builds a ready adapter, gives it the same value for name and adapter_name, and adds it to the
// machine. Without the last three arguments it has no interface name, address or mask, which is
// enough for the window tests but not for the address lookups.
ZqAdapter* adapter(ZqMachine* m, ZqAdapter* a, const char* name, const char* type, int windows,
                   const char* ifname = "", const char* address = "", const char* mask = "") {
  a->name = name;
  a->adapter_name = name;
  a->network_type = type;
  a->total_windows = windows;
  a->ready = 1;
  a->interface_name = ifname;
  a->interface_address = address;
  a->netmask = mask;
  m->addAdapter(a);
  return a;
}

// The fixture builds a step with one node, whose single task has two instances, and a machine m1
// that no node uses yet. Tests attach the machine with addMachine when they need a usage. The
// record and model kinds are registered before the first machine is looked up, because the result
// is cast to ZqMachine.
class StepAdaptersTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    step = new JobStep;
    step->get_ref("test");
    step->stepId = "h.1.0";
    node = new Node;
    Task* task = new Task;
    task->instanceCount = 2;
    node->addTask(task);
    step->addNode(node);
    m = dynamic_cast<ZqMachine*>(Machine::get_machine("m1"));
  }
  void TearDown() override {
    // The allocations go first, while the requests they count as satisfied and the adapters they
    // were made from still exist. The machine registry is shared between tests, so it is emptied
    // to stop adapters added here from showing up in the next one.
    for (ZqAdapter_Allocation* a : allocations) delete a;
    step->rel_ref("test");
    Machine::clear_registry();
    CaptureTest::TearDown();
  }
  AdapterReq* req(const char* name, int subsystem, int instances = 1) {
    // The request is handed to the step and not deleted by the tests; the returned pointer is for
    // looking at its satisfied count.
    auto* r = new AdapterReq(name, "MPI", subsystem, AdapterReq::SHARED, instances, 0);
    step->addAdapterReq(r);
    return r;
  }
  ZqAdapter_Allocation* allocationFor(ZqAdapter* a) {
    // The fixture's own address serves as the table argument simply because it is a pointer the
    // test can recognise later.
    allocations.push_back(ZqAdapter_Allocation::createAdapterAllocation(*a, this));
    return allocations.back();
  }
  Step* step = nullptr;
  Node* node = nullptr;
  ZqMachine* m = nullptr;
  std::vector<ZqAdapter_Allocation*> allocations;
};

}  // namespace

TEST_F(StepAdaptersTest, RequestsAndAllocationsFormatThemselves) {
  // The arguments after the protocol are subsystem, sharing, instances and rcxt blocks. As the
  // second case shows, 0 and 0 read as IP and shared. The rcxtblocks part appears only when the
  // number is not zero.
  struct Case {
    AdapterReq req;
    const char* text;
  } cases[] = {
      {AdapterReq("sn_all", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 2, 0),
       "(sn_all,MPI,not_shared,US,instances=2)"},
      {AdapterReq("en0", "NOT SPECIFIED", 0, 0, 1, 0), "(en0,NOT SPECIFIED,shared,IP,instances=1)"},
      {AdapterReq("ib", "MPI_TRUX", 1, 0, 1, 4), "(ib,MPI_TRUX,shared,US,instances=1,rcxtblocks=4)"},
  };
  for (Case& c : cases) {
    // The text starts as "x" to show that format appends to its argument. For the same reason the
    // allocation's text is emptied below before it is formatted again.
    string text("x");
    EXPECT_STREQ(c.req.format(text).data(), (std::string("x") + c.text).c_str());
  }
  ZqAdapter* a = adapter(m, new ZqSwitchAdapter, "ib0", "InfiniBand", 8);
  ZqAdapter_Allocation* alloc = allocationFor(a);
  EXPECT_EQ(alloc->table, this);
  string text;
  EXPECT_STREQ(alloc->format(text).data(), "ib0: none");
  alloc->addSatisfied(&cases[0].req);
  alloc->addSatisfied(&cases[1].req);
  EXPECT_EQ(cases[0].req.satisfied, 1);
  text = "";
  EXPECT_STREQ(alloc->format(text).data(),
               "ib0: (sn_all,MPI,not_shared,US,instances=2) (en0,NOT SPECIFIED,shared,IP,instances=1)");
  // Clearing an allocation also takes back the count on each request it had met, which makes those
  // requests open to other adapters again.
  alloc->clearSatisfiedReqs();
  EXPECT_EQ(alloc->satisfiedCount(), 0);
  EXPECT_EQ(cases[0].req.satisfied, 0);
  EXPECT_EQ(cases[1].req.satisfied, 0);
}

TEST_F(StepAdaptersTest, CanServiceMeetsTheRequestsOfItsNetworkAndCountsTasksByWindows) {
  ZqAdapter* ib = adapter(m, new ZqSwitchAdapter, "ib0", "InfiniBand", 9);
  ZqAdapter* en = adapter(m, new ZqAdapter, "en0", "ethernet", 0);
  AdapterReq* us = req("InfiniBand", AdapterReq::SUBSYSTEM_US, 2);  // 2 windows per task
  AdapterReq* ip = req("ethernet", AdapterReq::SUBSYSTEM_IP);

  ZqError* err = nullptr;
  ZqAdapter_Allocation* onIb = allocationFor(ib);
  EXPECT_EQ(ib->canService(*node, onIb, 1, ZqAdapter::NOW, err), 4);  // 9 windows / 2
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(onIb->satisfiedCount(), 1);
  EXPECT_EQ(us->satisfied, 1);
  // The IP request names ethernet, so the InfiniBand adapter leaves it unmet.
  EXPECT_EQ(ip->satisfied, 0);
  // The plain adapter meets the IP request without a window limit; a met request is not
  // asked for again.
  ZqAdapter_Allocation* onEn = allocationFor(en);
  EXPECT_EQ(en->canService(*node, onEn, 1, ZqAdapter::NOW, err), INT_MAX);
  EXPECT_EQ(onEn->satisfiedCount(), 1);
  // The InfiniBand request is still counted as met by onIb, so a second allocation on the same
  // adapter finds nothing left to serve and the answer is 0.
  EXPECT_EQ(ib->canService(*node, allocationFor(ib), 1, ZqAdapter::NOW, err), 0);

  // Too few windows for the node's tasks: refused with the reason.
  onIb->clearSatisfiedReqs();
  ib->used_windows = 6;  // 3 left, 2 tasks need 4
  ZqAdapter_Allocation* again = allocationFor(ib);
  EXPECT_EQ(ib->canService(*node, again, 1, ZqAdapter::NOW, err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text().data()).find("3 free windows"), std::string::npos);
  delete err;
  // A refusal leaves the request unmet, so another adapter may still be tried for it.
  EXPECT_EQ(us->satisfied, 0);
  ib->ready = 0;
  EXPECT_EQ(ib->canService(*node, again, 1, ZqAdapter::NOW, err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text().data()).find("not ready"), std::string::npos);
  delete err;

  // A started step keeps its usage while the adapter is ready and its window exists.
  ZqAdapterUsage usage;
  usage.mode = ZqAdapterUsage::MODE_US;
  usage.window = 5;
  // The adapter is still marked not ready from the check above, which is reason enough to refuse a
  // started step.
  EXPECT_EQ(ib->canServiceStartedJob(usage, ZqAdapter::NOW, 0), 0);
  ib->ready = 1;
  EXPECT_EQ(ib->canServiceStartedJob(usage, ZqAdapter::NOW, 0), INT_MAX);
  // Window numbers start at 0, so an adapter with 9 windows has 0 to 8, and 9 is the first that
  // does not exist.
  usage.window = 9;
  EXPECT_EQ(ib->canServiceStartedJob(usage, ZqAdapter::NOW, 0), 0);
}

TEST_F(StepAdaptersTest, SwitchTablesHaveOneTablePerProtocolOfTheWindowUsages) {
  NodeMachineUsage* u1 = node->addMachine(m);
  NodeMachineUsage* u2 = node->addMachine(dynamic_cast<ZqMachine*>(Machine::get_machine("m2")));
  // The rows mix two machines, two protocols and one IP usage. MPI must gather window 1 of the
  // first machine and window 3 of the second in one table, TRUX gets window 2, and the IP row adds
  // no entry, which makes two tables from four usages.
  struct Use {
    NodeMachineUsage* on;
    const char* protocol;
    int mode, window, lid;
    int64_t network;
  } uses[] = {
      {u1, "MPI", ZqAdapterUsage::MODE_US, 1, 10, 5},
      {u1, "TRUX", ZqAdapterUsage::MODE_US, 2, 10, 5},
      {u1, "MPI", ZqAdapterUsage::MODE_IP, -1, 10, 5},  // IP: no window, no entry
      {u2, "MPI", ZqAdapterUsage::MODE_US, 3, 20, 5},
  };
  for (const Use& use : uses) {
    auto* u = new ZqAdapterUsage;
    u->adapterName = "ib0";
    u->protocol = use.protocol;
    u->mode = use.mode;
    u->window = use.window;
    u->lid = use.lid;
    u->networkId = use.network;
    use.on->addAdapterUsage(u);
  }
  EXPECT_EQ(step->buildSwitchTable(), 2);
  std::vector<std::string> tables;
  // A null cursor starts the walk at the head of the list, and next returns null at its end. The
  // cursor is set to null again further down to reach the first table once more.
  ContextList<ZqSwitchTable>::cursor_t at = nullptr;
  for (ZqSwitchTable* t = step->network.make().switchTables.list.next(at); t; t = step->network.make().switchTables.list.next(at)) {
    string text;
    tables.push_back(t->format(text).data());
  }
  // Each entry reads window, lid and network id, so (3,20,5) is the row of the second machine.
  EXPECT_EQ(tables, (std::vector<std::string>{"protocol MPI: 2 entries (1,10,5) (3,20,5)",
                                              "protocol TRUX: 1 entries (2,10,5)"}));
  at = nullptr;
  ZqSwitchTable* mpi = step->network.make().switchTables.list.next(at);
  EXPECT_EQ(mpi->networkId(), 5);
  EXPECT_EQ(mpi->hasLid(20), 1);
  EXPECT_EQ(mpi->hasLid(30), 0);
  // A protocol number without a name gives an empty string.
  EXPECT_STREQ(ZqSwitchTable::protocolName(7), "");
  // Built again, the tables are not doubled.
  EXPECT_EQ(step->buildSwitchTable(), 2);

  // The capture is installed again with D_SWITCH added, so that the lines of displaySwitchTable
  // are among those recorded.
  install(D_ALWAYS | D_SWITCH);
  step->displaySwitchTable();
  EXPECT_TRUE(contains(lines(), "Step h.1.0 has 2 switch tables."));
  EXPECT_TRUE(contains(lines(), "Step h.1.0 switch table protocol TRUX: 1 entries (2,10,5)"));

  // The usages travel with the node in both forms; removing the adapter drops them.
  for (bool fast : {false, true}) {
    NodeMachineUsage* copy = roundTrip<NodeMachineUsage>(*u1, fast);
    ASSERT_NE(copy, nullptr) << fast;
    // All three usages of the first machine arrive, the IP one included, although it has no place
    // in a switch table. They share the name ib0, so the list of adapters holds just one entry.
    EXPECT_EQ(copy->adapterUsages.list.count, 3) << fast;
    EXPECT_EQ(copy->adapters.size(), 1);
    delete copy;
  }
  EXPECT_EQ(u1->removeAdapter("ib0"), 1);
  EXPECT_EQ(u1->adapterUsages.list.count, 0);
  // Only the usages of the machine asked are dropped; the second machine keeps its own usage of an
  // adapter with the same name.
  EXPECT_EQ(u2->adapterUsages.list.count, 1);
}

namespace {

// The walk goes on while the functor returns true and stops at the first false, and that adapter
// is what traverseAdapters returns. This one stops at a switch adapter and records each name it is
// shown, so a test can also check which adapters were visited.
class FirstSwitchAdapter : public StepAdapterFunctor {
 public:
  FirstSwitchAdapter() : StepAdapterFunctor("test") {}
  bool operator()(ZqAdapter* a) override {
    seen.push_back(a->name.data());
    return !a->isType(KIND_ZqSwitchAdapter);
  }
  std::vector<std::string> seen;
};

}  // namespace

TEST_F(StepAdaptersTest, IpUsagesAndTheWalkOverTheStepsAdapters) {
  adapter(m, new ZqAdapter, "en0", "ethernet", 0, "m1-en", "10.1.2.3", "255.255.0.0");
  adapter(m, new ZqSwitchAdapter, "ib0", "InfiniBand", 8, "m1-ib");
  NodeMachineUsage* usage = node->addMachine(m);
  // The first argument is an interface name, not an adapter name: "m1-en" finds en0, and a name no
  // adapter has gives -1.
  EXPECT_EQ(step->addIPAdapter("nowhere", m, usage, 2, 0), -1);
  ASSERT_EQ(step->addIPAdapter("m1-en", m, usage, 2, 0), 0);
  // Two instances were asked for, and each gets a usage of its own.
  EXPECT_EQ(usage->adapterUsages.list.count, 2);
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  ZqAdapterUsage* first = usage->adapterUsages.list.next(c);
  EXPECT_STREQ(first->adapterName.data(), "en0");
  EXPECT_EQ(first->mode, ZqAdapterUsage::MODE_IP);
  EXPECT_STREQ(first->address.data(), "10.1.2.3");

  FirstSwitchAdapter none;
  // The machine also has ib0, but the walk covers only adapters the step's usages name. It
  // therefore ends without a stop and returns null.
  EXPECT_EQ(step->traverseAdapters(none), nullptr);  // the step uses only en0
  EXPECT_EQ(none.seen, (std::vector<std::string>{"en0"}));
  usage->addAdapter("ib0");
  FirstSwitchAdapter walk;
  ZqAdapter* found = step->traverseAdapters(walk);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name.data(), "ib0");
  Vector<ZqSwitchAdapter*> switches(0, 5);
  m->getSwitchAdapters(switches);
  ASSERT_EQ(switches.size(), 1);
  EXPECT_EQ(static_cast<ZqAdapter*>(switches[0]), found);
}

TEST_F(StepAdaptersTest, PrimaryAdapterIsTheOneNamedLikeTheMachine) {
  string address, mask, network;
  EXPECT_EQ(getPrimaryAdapterInfo(m, address, mask), -1);  // no adapter
  EXPECT_EQ(getPrimaryAdapterInfo(nullptr, address, mask), -1);
  adapter(m, new ZqAdapter, "en1", "ethernet", 0, "other", "", "");
  EXPECT_EQ(getPrimaryAdapterInfo(m, address, mask), -1);  // none has an address
  // This adapter has an address and is added before en0, so taking the first one with an address
  // would give 192.168.7.9. The check below expects en0, whose interface is named m1 like the
  // machine.
  adapter(m, new ZqAdapter, "en2", "ethernet", 0, "m1-b", "192.168.7.9", "255.255.255.0");
  adapter(m, new ZqAdapter, "en0", "ethernet", 0, "m1", "10.1.2.3", "255.255.0.0");
  ASSERT_EQ(getPrimaryAdapterInfo(m, address, mask), 0);
  EXPECT_STREQ(address.data(), "10.1.2.3");
  EXPECT_STREQ(mask.data(), "255.255.0.0");
  ASSERT_EQ(EvaluateAdapterPhysnet(address, mask, network), 0);
  EXPECT_STREQ(network.data(), "10.1.0.0");
  EXPECT_EQ(EvaluateAdapterPhysnet(string("10.1.2.3"), string("nonsense"), network), -1);
  EXPECT_STREQ(network.data(), "");
  // Without one named like the machine, the first with an address.
  ZqMachine* other = dynamic_cast<ZqMachine*>(Machine::get_machine("m9"));
  adapter(other, new ZqAdapter, "en5", "ethernet", 0, "x", "172.16.0.1", "255.240.0.0");
  ASSERT_EQ(getPrimaryAdapterInfo(other, address, mask), 0);
  EXPECT_STREQ(address.data(), "172.16.0.1");
}

TEST_F(StepAdaptersTest, WindowsArePlannedInTheSpacesThenTakenAndGivenBack) {
  // The virtual spaces are shared by the whole process, so the test sets their number to 2 here
  // and back to 1 at its end.
  virtual_spaces()->reset(2);
  ZqAdapter* ib = adapter(m, new ZqSwitchAdapter, "ib0", "InfiniBand", 5);
  ib->used_windows = 1;
  ib->initVirtualSpaces();
  EXPECT_EQ(ib->freeWindowsVirtual(), 4);
  AdapterReq us("InfiniBand", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 2, 0);
  AdapterReq ip("InfiniBand", "MPI", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 1, 0);
  NodeMachineUsage* usage = node->addMachine(m);

  // Two tasks of two windows each fit the four left; a third does not, and changes nothing.
  EXPECT_EQ(ib->assignVirtual(us, *usage, nullptr), nullptr);
  EXPECT_EQ(ib->assignVirtual(us, *usage, nullptr), nullptr);
  ZqError* err = ib->assignVirtual(us, *usage, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text().data()).find("0 windows left"), std::string::npos);
  delete err;
  EXPECT_EQ(ib->assignVirtual(ip, *usage, nullptr), nullptr);  // IP takes no window
  // Two US usages and one IP usage are listed; the refused third request has added none.
  EXPECT_EQ(usage->adapterUsages.list.count, 3);
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  ZqAdapterUsage* first = usage->adapterUsages.list.next(c);
  EXPECT_EQ(first->mode, ZqAdapterUsage::MODE_US);
  EXPECT_EQ(first->exclusive, 1);
  // Two tasks of two windows each are held as a requirement of 4 until they are applied.
  EXPECT_EQ(ib->windowUse.getAmountRequirement(), 4);

  // Planned: the spaces count the windows, the present does not.
  ib->applyRequirementsVirtual();
  // Applying moves the held amount into the spaces, so the requirement returns to 0 and no window
  // is left there. The real count stays at the 1 window used from the start.
  EXPECT_EQ(ib->windowUse.getAmountRequirement(), 0);
  EXPECT_EQ(ib->freeWindowsVirtual(), 0);
  EXPECT_EQ(ib->windowUse.getReal(), 1);
  ib->applyRequirementsVirtual();  // nothing held: no change
  EXPECT_EQ(ib->freeWindowsVirtual(), 0);

  // Started: taken for real, then given back (never below none).
  ib->initVirtualSpaces();
  // Amounts are tasks times the request's windows: two tasks hold 4, giving back one leaves 2, and
  // giving back five would be 10 but stops at 0.
  ib->addRequirement(us, 2);
  ib->subtractRequirement(us, 1);
  ib->subtractRequirement(us, 5);  // no more than is held
  EXPECT_EQ(ib->windowUse.getAmountRequirement(), 0);
  ib->addRequirement(us, 2);
  ib->takeRealRequirements();
  // The 4 held windows join the 1 already used, which fills all 5. Releasing 3 leaves 2, and
  // releasing 10 more ends at 0 rather than below it.
  EXPECT_EQ(ib->used_windows, 5);
  EXPECT_EQ(ib->freeWindows(), 0);
  ib->releaseReal(3);
  EXPECT_EQ(ib->used_windows, 2);
  ib->releaseReal(10);
  EXPECT_EQ(ib->used_windows, 0);

  // Window ids: the lowest free one.
  EXPECT_EQ(ib->allocateWindow(), 0);
  EXPECT_EQ(ib->allocateWindow(), 1);
  ib->releaseWindow(0);
  EXPECT_EQ(ib->allocateWindow(), 0);
  // Window 0 was given out again after its release and 1 is still taken, so 2, 3 and 4 follow;
  // with all five out, the next call gives -1.
  for (int w = 2; w < 5; ++w) EXPECT_EQ(ib->allocateWindow(), w);
  EXPECT_EQ(ib->allocateWindow(), -1);
  virtual_spaces()->reset(1);
}

TEST_F(StepAdaptersTest, NodeUsagesTakeAnAllocationsTasksAndCompact) {
  ZqMachine* m2 = dynamic_cast<ZqMachine*>(Machine::get_machine("m2"));
  NodeMachineUsage* usage = node->addMachine(m);
  // An allocation's per-task usages: tasks 0-1 on CPUs 0 and 1, task 1 on an adapter.
  CpuUsage* c0 = new CpuUsage;
  CpuUsage* c1 = new CpuUsage;
  c0->get_ref("test");
  c1->get_ref("test");
  c0->cpus.resize(4);
  c0->cpus.set(0);
  c1->cpus.resize(4);
  c1->cpus.set(1);
  ZqAdapterUsage window;
  window.adapterName = "ib0";
  window.window = 7;
  window.mode = ZqAdapterUsage::MODE_US;
  std::vector<CpuUsage*> cpus{c0, c1};
  // A null entry marks a task without an adapter, so task 0 adds only its CPU to the usage.
  std::vector<ZqAdapterUsage*> adapters{nullptr, &window};
  usage->assignAffinityUsages(cpus, adapters, 2, 0);
  string text;
  usage->format(text);
  // The CPUs of both tasks are merged into one range. The task count of 1 comes from addMachine;
  // neither assigning nor unassigning changes it.
  EXPECT_STREQ(text.data(), " tasks(1) CPUs(0-1) MCMs() adapters(ib0)");
  ASSERT_EQ(usage->adapterUsages.list.count, 1);
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  ZqAdapterUsage* copied = usage->adapterUsages.list.next(c);
  // The usage keeps its own copy, as it must here: window is a local variable of the test.
  EXPECT_NE(copied, &window);
  EXPECT_EQ(copied->window, 7);
  usage->assignAffinityUsages(cpus, adapters, 3, 5);  // beyond the allocation: nothing
  EXPECT_EQ(usage->adapterUsages.list.count, 1);
  usage->unassignAffinityUsages();
  text = "";
  EXPECT_STREQ(usage->format(text).data(), " tasks(1) CPUs() MCMs() adapters()");
  c0->rel_ref("test");
  c1->rel_ref("test");

  // A machine listed twice (as a merged decode can leave it) and one without tasks.
  node->addMachine(m2);
  // The entry goes straight into the association list, because a second addMachine call might not
  // leave the machine listed twice.
  node->machines.associations.insert_last(new Node::MachineList::AttributedAssociation(m));
  node->machines.associations.last->elem->attribute->task_count = 2;
  node->machines.associations.insert_last(new Node::MachineList::AttributedAssociation(
      dynamic_cast<ZqMachine*>(Machine::get_machine("m3"))));
  node->compactMachines();
  std::vector<std::string> left;
  Node::MachineList::cursor_t at = nullptr;
  while (auto* a = node->machines.associations.next(at))
    left.push_back(std::string(a->object->name().data()) + "x" +
                   std::to_string(a->attribute->task_count));
  // The entries of m1 merge into its first place with 1 + 2 = 3 tasks, m2 keeps its single task,
  // and m3, which was given none, is removed. The order of the remaining machines does not change.
  EXPECT_EQ(left, (std::vector<std::string>{"m1x3", "m2x1"}));
}
