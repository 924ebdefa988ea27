// Machine summaries and machine groups: what makes two machines' digests equal, and how a reporting
// machine keeps, changes or founds its group.
#include "cm/machine/MachineGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqResource.h"
#include "tests/cm/ModelFixture.h"

namespace {

// Fixture for tests that group machines through one path. The machines from machine() carry one
// reference each, held in machines_. TearDown takes everything back in a fixed order and resets
// the process-wide enforcement switch.
class MachineGroups : public ::testing::Test {
 protected:
  void TearDown() override {
    path.reset();  // parts the groups from their members
    // The references go only after the path is destroyed, so the machines are still alive while
    // the groups let go of their members.
    for (cmMachine* m : machines_) m->rel_ref("test");
    cmMachineGroup::config_enforce_resources = 0;
  }

  // A machine as an execute-node daemon's report leaves it: available, with a run policy.
  cmMachine* machine(const char* name, bool policy = true) {
    cmMachine* m = new cmMachine;
    m->get_ref("test");
    m->setName(name);
    // These values are the same for each machine made here, so two of them differ only by name
    // until a test changes one, and they fit one group.
    m->cpus = 8;
    m->real_memory = 4096;
    m->architecture = "x86_64";
    m->opsys = "Linux";
    m->startd_state = "Idle";
    if (policy) setPolicy(m, 4);
    machines_.push_back(m);
    return m;
  }
  void setPolicy(cmMachine* m, int max_tasks) {
    // A fresh policy is built per call, so two machines with equal settings hold separate objects:
    // they can share a group only if contents are compared, not pointers.
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = max_tasks;
    p->machine_mode = "shared";
    p->runclasses.push_back(ZqRunclass("small", 4, 0));
    m->writeLock("test");
    m->setRunpolicy(std::move(p));
    m->unlock("test");
  }
  void addResource(cmMachine* m, const char* name, uint64_t amount) {
    ContextList<ZqResource>::cursor_t c = nullptr;
    m->resources.insert_last(new ZqResource(name, amount), c);
  }

  // Held by pointer so that a test can start over with an empty path and TearDown can destroy it
  // ahead of the machines.
  std::unique_ptr<MachineGroupPath> path = std::make_unique<MachineGroupPath>();
  std::vector<cmMachine*> machines_;
};

TEST_F(MachineGroups, SummariesAreCanonical) {
  cmMachine* rdma = machine("rdma");
  addResource(rdma, "RDMA", 4);
  cmMachine* none = machine("none", false);
  // RDMA is this machine's only resource and still the summary is empty: it is left out, which
  // makes the machine equal to one with no resources.
  EXPECT_TRUE(rdma->summaries.getResourceListSummary(*rdma).empty());
  EXPECT_TRUE(rdma->summaries.getResourceListSummary(*rdma) ==
              none->summaries.getResourceListSummary(*none));

  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  // The same two features are appended in opposite orders, so equal summaries show that the order
  // does not count.
  a->append_feature("gpu");
  a->append_feature("big");
  b->append_feature("big");
  b->append_feature("gpu");
  EXPECT_TRUE(a->summaries.getFeatureListSummary(*a) == b->summaries.getFeatureListSummary(*b));
  EXPECT_TRUE(none->summaries.getRunclassSummary(*none).empty()) << "no run policy";

  // The build shows only through its log line, so capture must start before the first request for
  // the pool list.
  LogCapture log(D_FULLDEBUG);
  a->summaries.getPoolListSummary(*a);
  a->summaries.getPoolListSummary(*a);
  EXPECT_EQ(log.count("Summary PoolList on machine a."), 1) << "built once, then cached";
}

// The aggregate is seen through the adapters it manages: two on network 77, one ready and one not,
// give the pair (1, 1). Its own name, ml0, stays out of the names, where only the plain adapter
// en0 appears.
TEST_F(MachineGroups, AManagersAdaptersOnOneNetworkCountReadyAndNotReady) {
  cmMachine* m = machine("fabric");
  auto* mgr = new ZqAggregateAdapter;
  mgr->adapter_name = "ml0";
  for (int ready : {1, 0}) {
    auto* s = new ZqSwitchAdapter;
    s->network_id = 77;
    s->ready = ready;
    mgr->manage(s);
  }
  m->addAdapter(mgr);
  auto* eth = new ZqAdapter;
  eth->adapter_name = "en0";
  m->addAdapter(eth);
  const AdapterSummary_t& s = m->summaries.getAdapterSummary(*m);
  ASSERT_EQ(s.networks.size(), 1u);
  EXPECT_EQ(s.networks.at(77), std::make_pair(1, 1));
  ASSERT_EQ(s.names.size(), 1u);
  EXPECT_STREQ(s.names[0].data(), "en0");
}

TEST_F(MachineGroups, ModuleSummariesOrderByCpusThenTheirPorts) {
  ZqMcmSummary bare, net1, net2, bigger;
  // Cpus decide first, so bigger (8) sorts last although it has no ports. Among the three with 4
  // cpus, the empty port map comes first, then key 1 before key 2, even though net1 has the larger
  // count (2 against 1).
  bare.numCpus = net1.numCpus = net2.numCpus = 4;
  bigger.numCpus = 8;
  net1.numPorts[1] = 2;
  net2.numPorts[2] = 1;
  // The input is the exact reverse of the expected order, so no element is in place by luck.
  std::vector<ZqMcmSummary> v{bigger, net2, net1, bare};
  std::sort(v.begin(), v.end());
  EXPECT_TRUE(v[0] == bare) << "no switch adapters sorts before any";
  EXPECT_TRUE(v[1] == net1);
  EXPECT_TRUE(v[2] == net2);
  EXPECT_TRUE(v[3] == bigger);
}

TEST_F(MachineGroups, EqualMachinesShareAGroupAndTheFirstFoundsIt) {
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  path->groupMachine(a);
  cmMachineGroup* g = a->getMachineGroup();
  ASSERT_NE(g, nullptr);
  const std::string name = g->name().data();
  // rfind from position 0 can match only at the start, which makes this a prefix test: index 3
  // needs a name beginning with "machGroup_3[".
  EXPECT_EQ(name.rfind("machGroup_" + std::to_string(g->index()) + "[", 0), 0u) << name;
  EXPECT_EQ(g->countAll(), 1u);
  EXPECT_FALSE(a->summaries.allBuilt()) << "a grouped machine keeps no summaries";
  EXPECT_TRUE(g->summaries().allBuilt());

  // Joining founds nothing: the group's member count rises to 2 while the path still counts 1
  // group.
  path->groupMachine(b);
  EXPECT_EQ(b->getMachineGroup(), g);
  EXPECT_EQ(g->countAll(), 2u);
  EXPECT_EQ(path->count(), 1);
}

TEST_F(MachineGroups, OneDifferenceMakesAnotherGroup) {
  struct Case {
    const char* what;
    void (*change)(cmMachine*);
  } cases[] = {
      {"machine speed", [](cmMachine* m) { m->machine_speed = 2.0000001; }},
      {"features", [](cmMachine* m) { m->append_feature("gpu"); }},
      {"state", [](cmMachine* m) { m->startd_state = "Drained"; }},
      {"cpus", [](cmMachine* m) { m->cpus = 16; }},
      {"operating system level", [](cmMachine* m) { m->set_level("6.1.0"); }},
  };
  for (const Case& c : cases) {
    // With a new path each round, count() and the indexes concern this round's two machines only.
    // Machines of earlier rounds stay referenced until TearDown.
    path = std::make_unique<MachineGroupPath>();
    cmMachine* a = machine("a");
    // The speed case sets 2.0 against 2.0000001, which must already separate the machines. A float
    // would store both as 2.0, so the value has to stay a double all the way into the comparison.
    a->machine_speed = 2.0;
    cmMachine* b = machine("b");
    b->machine_speed = 2.0;
    c.change(b);
    path->groupMachine(a);
    path->groupMachine(b);
    // A null group would also differ from a's group and pass the next check for the wrong reason,
    // and index() below needs the object.
    ASSERT_NE(b->getMachineGroup(), nullptr) << c.what;
    EXPECT_NE(a->getMachineGroup(), b->getMachineGroup()) << c.what;
    EXPECT_EQ(path->count(), 2) << c.what;
    EXPECT_EQ(b->getMachineGroup()->index(), a->getMachineGroup()->index() + 1) << c.what;
  }
}

TEST_F(MachineGroups, EnforcementSettingsCountOnlyWhenTheConfigurationEnforces) {
  for (int enforce : {0, 1}) {
    path = std::make_unique<MachineGroupPath>();
    // Set before grouping, because the switch is read when a machine joins. With 0 the cpu setting
    // of b is ignored and both share a group; with 1 they part.
    cmMachineGroup::config_enforce_resources = enforce;
    cmMachine* a = machine("a");
    cmMachine* b = machine("b");
    b->enforcement.cpu = 1;
    path->groupMachine(a);
    path->groupMachine(b);
    EXPECT_EQ(a->getMachineGroup() == b->getMachineGroup(), enforce == 0) << enforce;
  }
  // A member whose setting changes stays: only joining compares the configuration.
  cmMachine* c = machines_.back();
  // c is b of the last round and the switch is still 1, so a fresh join would compare the memory
  // setting changed below.
  cmMachineGroup* g = c->getMachineGroup();
  c->enforcement.memory = 1;
  path->groupMachine(c);
  EXPECT_EQ(c->getMachineGroup(), g);
}

TEST_F(MachineGroups, AMemberThatStillFitsOnlyLosesItsPendingMark) {
  cmMachine* a = machine("a");
  path->groupMachine(a);
  cmMachineGroup* g = a->getMachineGroup();
  g->setPending(a);
  EXPECT_TRUE(g->isPending(a));
  path->groupMachine(a);
  EXPECT_EQ(a->getMachineGroup(), g);
  EXPECT_FALSE(g->isPending(a));
}

TEST_F(MachineGroups, TheGroupLockIsTracedRequestedAcquiredAndReleased) {
  cmMachine* a = machine("a");
  path->groupMachine(a);
  cmMachineGroup* g = a->getMachineGroup();
  char addr[32];
  snprintf(addr, sizeof addr, "%p", static_cast<void*>(g));
  // Capture begins after the grouping, so locks taken there cannot disturb the counts of exactly
  // one.
  LogCapture log(D_LOCKING);
  g->writeLock("report");
  g->unlock("report");
  g->readLock("vector map");
  g->unlock("vector map");
  // Both kinds of lock are released with the same words; only the request and acquire lines say
  // "shared".
  for (const std::string line :
       {"report: Requesting lock for machine group ", "report: Acquired lock for machine group ",
        "report: Released lock for machine group ",
        "vector map: Requesting shared lock for machine group ",
        "vector map: Acquired shared lock for machine group ",
        "vector map: Released lock for machine group "})
    EXPECT_EQ(log.count(line + addr + "."), 1) << line;
}

TEST_F(MachineGroups, ASoleMemberThatChangesReusesItsGroupWithANewIndex) {
  cmMachine* a = machine("a");
  path->groupMachine(a);
  cmMachineGroup* g = a->getMachineGroup();
  const int old = g->index();
  a->cpus = 32;
  path->groupMachine(a);
  EXPECT_EQ(a->getMachineGroup(), g) << "the same object";
  EXPECT_EQ(g->index(), old + 1);
  EXPECT_EQ(path->count(), 1);
  cmMachineGroup* gone = path->find(old);
  EXPECT_EQ(gone, nullptr);
  cmMachineGroup* now = path->find(g->index());
  EXPECT_EQ(now, g);
  // find returns the group with a reference for the caller, which is given back here. The lookup
  // of the old index returned null and owes nothing.
  now->rel_ref("test");
}

TEST_F(MachineGroups, AMemberThatMovesLeavesItsGroupForAFittingOne) {
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  b->cpus = 16;
  path->groupMachine(a);
  path->groupMachine(b);
  cmMachine* c = machine("c");
  path->groupMachine(c);
  cmMachineGroup* ga = a->getMachineGroup();
  ASSERT_EQ(c->getMachineGroup(), ga);
  // Because a stays behind, the group cannot be reused for c as it is for a sole member; c has to
  // move to the group b founded with 16 cpus.
  c->cpus = 16;
  path->groupMachine(c);
  EXPECT_EQ(c->getMachineGroup(), b->getMachineGroup());
  EXPECT_EQ(ga->countAll(), 1u);
  EXPECT_FALSE(ga->isGrouped(c));
}

TEST_F(MachineGroups, MachinesGroupedAtOnceFromManyThreadsStillShareOneGroup) {
  std::vector<cmMachine*> ms;
  for (int i = 0; i < 16; ++i) ms.push_back(machine(("m" + std::to_string(i)).c_str()));
  std::vector<std::thread> threads;
  // The loop variable m is captured by value, since it moves on while the threads run; path is
  // shared by reference.
  for (cmMachine* m : ms) threads.emplace_back([&, m] { path->groupMachine(m); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(path->count(), 1) << "a group made meanwhile by another thread is found";
  cmMachineGroup* g = ms[0]->getMachineGroup();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->countAll(), 16u);
  for (cmMachine* m : ms) EXPECT_EQ(m->getMachineGroup(), g);
}

TEST_F(MachineGroups, AMachineWithoutARunPolicyStaysUngrouped) {
  cmMachine* a = machine("a");
  path->groupMachine(a);
  cmMachine* loose = machine("loose", false);
  path->groupMachine(loose);
  EXPECT_EQ(loose->getMachineGroup(), nullptr);

  // A member that loses its policy leaves its group, which goes when it is empty.
  a->writeLock("test");
  a->setRunpolicy(nullptr);
  a->unlock("test");
  path->groupMachine(a);
  EXPECT_EQ(a->getMachineGroup(), nullptr);
  EXPECT_EQ(path->count(), 0);
}

}  // namespace
