// Whether one more instance of a node fits on a machine and how many of its tasks the
// machine can take (starters, top dogs' START_CLASS rules, run class and class initiators,
// affinity, adapters, consumables), the START_CLASS rules of classes and of the "avodadures"
// stanza, and the resource-set check, with their exact reason texts, on the placement
// fixture's cluster.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/cm/PlacementFixture.h"

namespace {

using zqtest::PlacementFixture;

// These tests build a fresh machine and an idle step for each situation, hand both to the
// scheduler object, and compare its return code, its counts and its recorded reason texts with
// fixed values. The larger tests are tables: a small function in each row sets up the machine, and
// one loop runs the rows. Planned load is put straight into the machine's and run classes'
// counters, so no step has to be started. Reason texts gather in storage shared by the whole
// process, so each loop clears it before a row. Allocations are counted by reference, and the test
// must give back the one it holds.
class NodeResourcesTest : public PlacementFixture {
 protected:
  // A top dog of a step of class cls that plans m in space vs, present there.
  TopDog* topDog(const char* id, const char* cls, cmMachine* m, int vs) {
    // The step's node asks for the default single initiator on one machine. What matters to the
    // cases is its class, whose START_CLASS rule the top dog brings to the machine.
    cmStep* s = idle(id, cls);
    auto* dog = new TopDog(s, virtual_spaces()->timeOf(vs), kNow);
    dog->virtual_space = vs;
    // This count marks the top dog as present in space vs. Taking the 1 away again makes the rule
    // stop counting, as case r8 does.
    dog->use_count.increaseVirtual(1, vs, vs);
    // The top dog is entered both in the scheduler's list and in the machine's, so the two views
    // of the plan agree.
    daemon->resource_allocation_list.push_back(dog);
    m->top_dogs.push_back(dog);
    return dog;
  }
  // Asks about one instance of the step's first node on m. The allocation lives only for the call,
  // so what the test can still see afterwards is the return code, the reasons and any change to
  // the machine.
  int check(cmStep* s, cmMachine* m, bool adaptersOnly = false) {
    Machine_Allocation* a = allocation(m);
    const int rc = hard->check_resources(nodeOf(s), a, adaptersOnly);
    a->rel_ref("test");
    return rc;
  }
  // Works like check, but n comes back with the number of tasks that fit. It is a reference so
  // that a caller can preset it and see whether it was written.
  int slots(cmStep* s, cmMachine* m, int& n) {
    Machine_Allocation* a = allocation(m);
    const int rc = hard->get_free_machine_slots(s, nodeOf(s), a, n, false);
    a->rel_ref("test");
    return rc;
  }
};

// One row of the check table. The machine and step are made inside the loop, so a row's setup does
// not exist until its turn comes.
struct ResourceCase {
  const char* name;
  // Builds the machine and the step of the case.
  std::function<void(cmMachine*&, cmStep*&)> make;
  // When set, starters and consumables are left out of the check, as r12 and r13 show.
  bool adaptersOnly;
  // 0 means the instance fits, -1 that a limit refuses it, -2 that the machine is ruled out
  // altogether, and 1 that the adapter requirement is what fails.
  int rc;
  // Full texts in the order they are recorded. An empty list also asserts that a check that passes
  // records nothing.
  std::vector<std::string> reasons;
};

TEST_F(NodeResourcesTest, CheckResourcesRefusesWithTheLimitThatBites) {
  // Two spaces are laid out and the window spans both, so load planned in space 1 counts in the
  // check even though nothing is planned in space 0.
  spacesAt({kNow, 1100});
  setSpaceWindow(0, 1);
  const std::vector<ResourceCase> cases = {
      {"fits", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r1");
         s = idle("r1.1.0", "small", {{2}});
       }, false, 0, {}},
      {"MAX_STARTERS with tasks planned", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r2", 4);
         // 3 planned and 2 needed make 5, one more than the 4 starters.
         reserved(m->tasks_running, 3);
         s = idle("r2.1.0", "small", {{2}});
       }, false, -1, {"Machine r2 cannot be used: MAX_STARTERS = 4, 0 is in use, 3 is reserved, 2 is needed\n"}},
      {"an initiator count of 2147483647 cannot wrap past MAX_STARTERS", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r3", 4);
         reserved(m->tasks_running, 3);
         // Adding 3 to INT_MAX in an int would overflow, typically to a negative number that looks
         // smaller than 4. The case holds the comparison to a form that survives the largest
         // count.
         s = idle("r3.1.0", "small", {{INT_MAX}});
       }, false, -1, {"Machine r3 cannot be used: MAX_STARTERS = 4, 0 is in use, 3 is reserved, 2147483647 is needed\n"}},
      {"no run class of the step's class", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r4", 8, {{"big", 4}});
         s = idle("r4.1.0", "small");
       }, false, -1, {"Machine r4 does not support job class small.\n"}},
      {"class initiators", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r5", 8, {{"small", 4}});
         // MAX_STARTERS is 8 here, so 3 + 2 = 5 passes it, and only the 4 initiators of the class
         // can refuse.
         reserved(runclass(m, "small")->steps, 3);
         s = idle("r5.1.0", "small", {{2}});
       }, false, -1, {"Machine r5 cannot be used: class initiators = 4 for class small, 0 is in use, 3 is reserved, 2 is needed\n"}},
      {"a top dog's avodadures limit in its own space", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r6", 8, {{"small", 8}, {"wide", 8}});
         // Class wide demands avodadures < 5, so at most 4 tasks may be on the machine beside this
         // top dog. With 3 planned in space 1, 2 more would make 5. The reason therefore reports 4
         // as MAX_STARTERS although the machine was made with 8, preceded by a line that names the
         // rule.
         topDog("r6.9.0", "wide", m, 1);
         m->tasks_running.increaseVirtual(3, 1, 1);
         s = idle("r6.1.0", "small", {{2}});
       }, false, -1, {"Machine r6 cannot be used due to START_CLASS avodadures constraints.\n",
                      "Machine r6 cannot be used: MAX_STARTERS = 4, 0 is in use, 3 is reserved, 2 is needed\n"}},
      {"room for one more under a top dog's avodadures limit", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r7", 8, {{"small", 8}, {"wide", 8}});
         topDog("r7.9.0", "wide", m, 1);
         // The same 3 planned tasks plus 1 make 4, which is still below 5: the bound itself is
         // refused and the value under it is allowed.
         m->tasks_running.increaseVirtual(3, 1, 1);
         s = idle("r7.1.0", "small", {{1}});
       }, false, 0, {}},
      {"a top dog absent from its span counts for nothing", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r8", 8, {{"small", 8}, {"wide", 8}});
         TopDog* dog = topDog("r8.9.0", "wide", m, 1);
         // With its use count back at 0 in space 1, the top dog no longer lowers the limit to 4,
         // and 3 + 2 = 5 is measured against the machine's own 8.
         dog->use_count.decreaseVirtual(1, 1, 1);
         m->tasks_running.increaseVirtual(3, 1, 1);
         s = idle("r8.1.0", "small", {{2}});
       }, false, 0, {}},
      {"a top dog's rule for the step's own class", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r9", 8, {{"small", 8}, {"big", 8}});
         // Class big demands small < 3, which leaves 2 initiators for small. One is planned and
         // two are needed, so 3 exceeds 2, though the run class itself has 8.
         topDog("r9.9.0", "big", m, 1);
         runclass(m, "small")->steps.increaseVirtual(1, 1, 1);
         s = idle("r9.1.0", "small", {{2}});
       }, false, -1, {"Machine r9 cannot be used due to START_CLASS constraints.\n",
                      "Machine r9 cannot be used: class initiators = 2 for class small, 0 is in use, 1 is reserved, 2 is needed\n"}},
      {"the machine check refuses the machine for good", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r10");
         // Without this flag the machine check fails before any limit is compared, hence -2 and a
         // text without numbers.
         m->clearFlag(cmMachine::STARTD_UP);
         s = idle("r10.1.0");
       }, false, -2, {"Machine r10 is no longer available.\n"}},
      {"consumable resources", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r11");
         // One licence against the two that a single task asks for, so not even one instance fits.
         resource(m->resources, "licences", 1);
         s = idle("r11.1.0");
         request(s, "licences", 2);
       }, false, -1, {"Machine r11 does not have enough consumable resources.\n"}},
      {"adapters only: no consumables", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r12");
         resource(m->resources, "licences", 1);
         s = idle("r12.1.0");
         request(s, "licences", 2);
       }, true, 0, {}},
      {"adapters only: no starters either", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r13", 4);
         // All 4 starters are planned, which would refuse the step in a full check.
         reserved(m->tasks_running, 4);
         s = idle("r13.1.0");
       }, true, 0, {}},
      {"no free adapter window", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r14");
         // The adapter exists but has 0 windows, so the failure is a lack of room and not an
         // unknown network. The full check reports it as 1 rather than -1.
         adapter(m, "sw0", 0);
         s = idle("r14.1.0");
         s->addAdapterReq(new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
       }, false, 1, {"Machine r14 cannot be used: cannot meet the adapter requirement.\n"}},
      {"no CPU left for a module affinity request", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r15");
         modules(m, 4, 2);
         CpuUsage* u = newCpuUsage(BitArray(4, 1));
         // Takes all 4 CPUs out of the manager. They stay taken after the test drops its reference
         // to the usage on the next line, which is what leaves the step nothing to be placed on.
         m->affinity.cpuManager()->decreaseRealResources(u);
         u->rel_ref("test");
         s = idle("r15.1.0", "small", {{2}});
         s->stepVars().rare.make().rset = "RSET_MCM_AFFINITY";
       }, false, -2, {"Machine r15 cannot be used: cannot meet the affinity requirement.\n"}},
      {"fewer CPUs than tasks for a module affinity request", [this](cmMachine*& m, cmStep*& s) {
         m = exec("r16", 8, {{"small", 8}});
         modules(m, 4, 2);
         // Starters and class initiators are both 8, so 6 tasks pass those limits and only the 4
         // CPUs are too few. Since the CPUs are free, the code is -1, not the -2 of r15 where none
         // is left.
         s = idle("r16.1.0", "small", {{6}});
         s->stepVars().rare.make().rset = "RSET_MCM_AFFINITY";
       }, false, -1, {"Machine r16 cannot be used: cannot meet the affinity requirement.\n"}},
  };
  // Machines of earlier rows stay in the cluster while later rows run, so each row needs a machine
  // name of its own.
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
    c.make(m, s);
    EXPECT_EQ(check(s, m, c.adaptersOnly), c.rc);
    EXPECT_EQ(reasons(), c.reasons);
  }
}

// A check only asks. If it left the amount it tried as a requirement on the machine, later steps
// in the same pass would be refused for resources nobody holds.
TEST_F(NodeResourcesTest, ACheckOfConsumablesLeavesNoHoldOnTheMachine) {
  cmMachine* m = exec("m1");
  ZqResource* r = resource(m->resources, "licences", 1);
  cmStep* a = idle("m1.1.0");
  request(a, "licences", 1);
  cmStep* b = idle("m1.2.0");
  request(b, "licences", 1);
  EXPECT_EQ(check(a, m), 0);
  // The machine has a single licence, so a requirement of 1 left over from step a would make the
  // check of step b fail.
  EXPECT_EQ(r->amount.getAmountRequirement(), 0u);
  EXPECT_EQ(check(b, m), 0) << "the first check took nothing the second would miss";
}

// Each row makes one limit the tightest, and the answer must be what that limit leaves. The count
// is the room on the machine, not the step's need: f1 asks for 2 initiators and still gets the
// answer 1.
TEST_F(NodeResourcesTest, FreeSlotsAreTheSmallestRoomLeft) {
  struct SlotCase {
    const char* name;
    std::function<void(cmMachine*&, cmStep*&)> make;
    int rc;
    // Compared only when rc is 0 or 1; in the rows that return -1 the 0 is merely a filler.
    int slots;
    std::vector<std::string> reasons;
  };
  const std::vector<SlotCase> cases = {
      {"MAX_STARTERS 4 with 3 planned leaves 1", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f1", 4);
         reserved(m->tasks_running, 3);
         s = idle("f1.1.0", "small", {{2}});
       }, 0, 1, {}},
      {"class initiators left", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f2", 8, {{"small", 4}});
         // 4 initiators less 1 planned leave 3, fewer than the 8 starters.
         reserved(runclass(m, "small")->steps, 1);
         s = idle("f2.1.0");
       }, 0, 3, {}},
      {"no run class", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f3", 8, {{"big", 4}});
         s = idle("f3.1.0");
       }, -1, 0, {"Machine f3 does not support job class small.\n"}},
      {"class initiators all planned", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f4", 8, {{"small", 4}});
         reserved(runclass(m, "small")->steps, 4);
         s = idle("f4.1.0");
       }, -1, 0, {"Machine f4 cannot be used: class initiators = 4 for class small, 0 is in use, 4 is reserved.\n"}},
      {"starters all planned", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f5", 4, {{"small", 8}});
         // The class still has 8 initiators free, so the 4 planned starters are the limit that is
         // named.
         reserved(m->tasks_running, 4);
         s = idle("f5.1.0");
       }, -1, 0, {"Machine f5 cannot be used: MAX_STARTERS = 4, 0 is in use, 4 is reserved\n"}},
      {"consumables for three tasks", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f6");
         // Three licences at one per task allow 3 tasks.
         resource(m->resources, "licences", 3);
         s = idle("f6.1.0");
         request(s, "licences", 1);
       }, 0, 3, {}},
      {"no consumables left", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f7");
         resource(m->resources, "licences", 0);
         s = idle("f7.1.0");
         request(s, "licences", 1);
       }, -1, 0, {"Machine f7 does not have enough consumable resources.\n"}},
      {"no adapter window", [this](cmMachine*& m, cmStep*& s) {
         m = exec("f8");
         // A missing window does not bring the count to zero: rc is 1 and n keeps the room the
         // other limits leave. The slot count also adds a second reason of its own after the one
         // that check_resources gives.
         adapter(m, "sw0", 0);
         s = idle("f8.1.0");
         s->addAdapterReq(new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
       }, 1, 4, {"Machine f8 cannot be used: cannot meet the adapter requirement.\n",
                 "Machine f8 cannot be used: adapter requirement cannot be met.\n"}},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
    c.make(m, s);
    // -1 is no possible slot count, so a call that returns 0 or 1 without setting n fails the
    // comparison.
    int n = -1;
    EXPECT_EQ(slots(s, m, n), c.rc);
    if (c.rc == 0 || c.rc == 1) {
      EXPECT_EQ(n, c.slots);
    }
    EXPECT_EQ(reasons(), c.reasons);
  }
}

// A rule such as big < 1 is checked against the tasks already there, without adding the step's
// own: the step is refused once the count reaches the bound. Starters and initiators are made
// plentiful so that they play no part.
TEST_F(NodeResourcesTest, StartClassRulesOfTheClassAndOfTheAvodaduresStanza) {
  struct StartCase {
    const char* name;
    const char* cls;
    // A class entry raises both that class's count and the machine total; a "*" entry raises the
    // total only.
    std::vector<std::pair<const char*, int>> running;  // per class on the machine; "*" the other tasks
    std::vector<std::pair<const char*, int>> planned;  // requirements of classes
    // Tells the check to add requirements to the running counts. The second and third rows differ
    // only in this flag, and only the second is refused.
    bool withRequirement;
    int rc;
    std::string reason;
  };
  // Class big has the rule small < 3 and avodadures < 6. In the fourth row the total is 6, but the
  // 2 tasks of small have their own limit and are taken off, which leaves 4 and passes. In the
  // fifth the total is 8, less 2 makes 6, and 6 is not below 6. The reason reports that reduced
  // figure.
  const std::vector<StartCase> cases = {
      {"a limit of 1 blocks once one task runs", "gated", {{"big", 1}}, {}, false, -1,
       "Step s1.1.0 cannot run on machine s1 because of the START_CLASS[gated] constraint of 1 for class big. Class "
       "big tasks running = 1, req = 0.\n"},
      {"a planned requirement blocks when asked for", "gated", {}, {{"big", 1}}, true, -1,
       "Step s2.1.0 cannot run on machine s2 because of the START_CLASS[gated] constraint of 1 for class big. Class "
       "big tasks running = 0, req = 1.\n"},
      {"and not otherwise", "gated", {}, {{"big", 1}}, false, 0, ""},
      {"tasks of the classes the rule names do not count under avodadures", "big", {{"small", 2}, {"*", 4}}, {}, false,
       0, ""},
      {"the others do", "big", {{"small", 2}, {"*", 6}}, {}, false, -1,
       "Step s5.1.0 cannot run on machine s5 because of the START_CLASS[big] constraint of 6 for \"avodadures\". Total "
       "tasks running = 6, req = 0.\n"},
      {"the avodadures stanza leaves out the step's own class", "small", {{"small", 5}, {"gated", 1}}, {}, false, 0, ""},
      {"and holds for the classes it names", "small", {{"gated", 2}}, {}, false, -1,
       "Step s7.1.0 cannot run on machine s7 because of the START_CLASS[\"avodadures\"] constraint of 2 for class "
       "gated. Class gated tasks running = 2, req = 0.\n"},
  };
  int k = 0;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    // The counter gives the names s1 to s7, and the expected texts contain them. A row inserted in
    // the middle shifts the names of the rows after it, so their texts must change too.
    ++k;
    const std::string name = "s" + std::to_string(k);
    cmMachine* m = exec(name.c_str(), 64, {{"small", 16}, {"big", 16}, {"gated", 16}});
    cmStep* s = idle((name + ".1.0").c_str(), c.cls);
    int all = 0;
    for (const auto& [cls, n] : c.running) {
      all += n;
      if (std::string(cls) != "*") runclass(m, cls)->steps.increaseVirtual(n);
    }
    // The total has to include the tasks of the named classes, because the check subtracts them
    // again for avodadures.
    reserved(m->tasks_running, all);
    for (const auto& [cls, n] : c.planned) runclass(m, cls)->steps.increaseRequirement(n);
    EXPECT_EQ(hard->checkStartClass(s, m, c.withRequirement), c.rc);
    EXPECT_EQ(reasons(), c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
  }
}

// The rule of gated limits big, but the machine has no run class big to count. The 30 planned
// tasks belong to no named class and must not be taken for it.
TEST_F(NodeResourcesTest, ARuleNamingAClassTheMachineDoesNotRunNeverBlocks) {
  cmMachine* m = exec("m1", 64, {{"gated", 4}});
  cmStep* s = idle("m1.1.0", "gated");
  reserved(m->tasks_running, 30);
  EXPECT_EQ(hard->checkStartClass(s, m, true), 0);
}

TEST_F(NodeResourcesTest, TheStepsStartClassCheckStopsAtTheFirstRefusingMachine) {
  cmMachine* free = exec("a1", 64, {{"gated", 4}, {"big", 4}});
  cmMachine* busy = exec("a2", 64, {{"gated", 4}, {"big", 4}});
  // This machine would refuse as well. It is here so that a check that went on past a2 would leave
  // a second reason and fail the size comparison.
  cmMachine* alsoBusy = exec("a3", 64, {{"gated", 4}, {"big", 4}});
  reserved(runclass(busy, "big")->steps, 1);
  reserved(runclass(alsoBusy, "big")->steps, 1);
  cmStep* s = idle("a1.1.0", "gated", {{1, 3, 3}});
  // Machines are looked at in the order they are added, so the one that passes comes first and
  // shows that the check moves on after a success.
  for (cmMachine* m : {free, busy, alsoBusy}) nodeOf(s)->addMachine(m);
  EXPECT_EQ(hard->checkStartClass(s, true), -1);
  ASSERT_EQ(reasons().size(), 1u);
  EXPECT_NE(reasons()[0].find("machine a2"), std::string::npos) << reasons()[0];
  cmStep* none = idle("a1.2.0", "gated");
  EXPECT_EQ(hard->checkStartClass(none, true), 0) << "a step without machines";
}

// The mode decides whether the sets found are kept: with VECTOR_MAP the call only counts, with NOW
// it also writes them into the allocation. The same allocation serves all three calls, so anything
// a counting call left behind would show.
TEST_F(NodeResourcesTest, TheResourceSetCheckRecordsOnlyForPlacement) {
  cmMachine* m = exec("m1");
  modules(m, 4, 2);
  cmStep* plain = idle("m1.1.0", "small", {{2}});
  Machine_Allocation* a = allocation(m);
  int tasks = 0;
  EXPECT_EQ(hard->check_rset_usage(nodeOf(plain), a, ZqAdapter::NOW, tasks), 0);
  // INT_MAX stands for no limit, so a caller that takes the smallest of several counts is not held
  // back by this one.
  EXPECT_EQ(tasks, INT_MAX) << "no module affinity asked for";
  EXPECT_TRUE(a->cpu_usages.empty());

  cmStep* mcm = idle("m1.2.0", "small", {{2}});
  mcm->stepVars().rare.make().rset = "RSET_MCM_AFFINITY";
  EXPECT_EQ(hard->check_rset_usage(nodeOf(mcm), a, ZqAdapter::VECTOR_MAP, tasks), 0);
  EXPECT_GE(tasks, 2);
  EXPECT_TRUE(a->cpu_usages.empty()) << "a test leaves the allocation alone";
  EXPECT_EQ(hard->check_rset_usage(nodeOf(mcm), a, ZqAdapter::NOW, tasks), 0);
  // One CPU set is kept per task found, so the number of sets and tasks_placed must agree.
  EXPECT_EQ(static_cast<int>(a->cpu_usages.size()), tasks);
  EXPECT_EQ(a->tasks_placed, tasks);
  EXPECT_TRUE(a->adp_usages.empty()) << "the step wants no adapter affinity";
  for (CpuUsage* u : a->cpu_usages) EXPECT_EQ(u->display_ref(), 1) << "the allocation holds the only reference";
  a->rel_ref("test");
}

TEST_F(NodeResourcesTest, AffinityAskedOnlyAsAPreferenceNeverRefusesTheNode) {
  cmMachine* m = exec("m1");
  modules(m, 4, 2);
  CpuUsage* all = newCpuUsage(BitArray(4, 1));
  // All 4 CPUs are taken, as in r15, so the only difference from that refusal is the affinity
  // option set below.
  m->affinity.cpuManager()->decreaseRealResources(all);
  all->rel_ref("test");
  cmStep* s = idle("m1.1.0", "small", {{2}});
  s->stepVars().rare.make().rset = "RSET_MCM_AFFINITY";
  // The preference is written in capitals among lower-case words and must still be recognised.
  s->stepVars().rare.make().mcmAffinity = "mcm_accumulate MCM_MEM_PREF mcm_sni_none";
  EXPECT_EQ(check(s, m), 0) << "no room for the sets, but only preferred";
  EXPECT_TRUE(reasons().empty());
  int n = -1;
  // The return code is ignored here; the point is that n is set to 0 without a reason being
  // recorded.
  slots(s, m, n);
  EXPECT_EQ(n, 0) << "but it has no slot for a task";
  EXPECT_TRUE(reasons().empty());

  // Required memory affinity is no preference, whatever follows it.
  SchedulingReasons::clear();
  s->stepVars().rare.make().mcmAffinity = "mcm_mem_req mcm_mem_pref";
  EXPECT_EQ(check(s, m), -2);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Machine m1 cannot be used: cannot meet the affinity requirement.\n"});
}

// The sets of all tasks are recorded together, and their adapters are kept all or none: one task
// without an adapter drops those of the others, while every CPU set stays.
TEST_F(NodeResourcesTest, ResourceSetsKeepTheirAdaptersOnlyWhenEveryTaskHasOne) {
  struct RecordCase {
    const char* name;
    int adapterOption;
    // least is the smallest number of instances that must have an adapter. In the third row both
    // tasks have one, but 2 is below 3, so the adapters are dropped.
    int cpus, adapters, least;
    size_t cpusKept, adaptersKept;
  };
  const std::vector<RecordCase> cases = {
      {"an adapter for every task", McmReq::SNI_REQ, 4, 4, 1, 4, 4},
      {"four tasks, three adapters", McmReq::SNI_REQ, 4, 3, 1, 4, 0},
      {"fewer adapters than the least instances", McmReq::SNI_PREF, 2, 2, 3, 2, 0},
      {"no adapter affinity wanted", McmReq::SNI_NONE, 4, 4, 1, 4, 0},
      {"adapter affinity not asked for", McmReq::NOT_GIVEN, 4, 4, 1, 4, 0},
  };
  cmMachine* m = exec("m1");
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RSetUsage*> found;
    std::vector<CpuUsage*> cpus;
    std::vector<ZqAdapterUsage*> adapters;
    for (int i = 0; i < c.cpus; ++i) {
      BitArray set(8);
      set.set(i);
      cpus.push_back(newCpuUsage(set));
      // Sets past the number of adapters carry a null adapter. In the second row that is the
      // fourth set, and it costs the other three their adapters.
      ZqAdapterUsage* u = nullptr;
      if (i < c.adapters) {
        u = new ZqAdapterUsage;
        // The test keeps a reference of its own so that the usage outlives the call and its count
        // can be read afterwards.
        u->get_ref("test");
        adapters.push_back(u);
      }
      found.push_back(new RSetUsage(cpus.back(), u));
    }
    McmReq mcm;
    mcm.adpAffinity = c.adapterOption;
    Machine_Allocation* a = allocation(m);
    // The call empties the list it is given and passes the level -2 through to the allocation
    // unchanged.
    Scheduler::recordRSetUsages(found, mcm, c.least, c.cpus, -2, a);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(a->cpu_usages.size(), c.cpusKept);
    EXPECT_EQ(a->adp_usages.size(), c.adaptersKept);
    EXPECT_EQ(a->tasks_placed, c.cpus);
    EXPECT_EQ(a->preference_level, -2);
    // The allocation holds the one reference beside the test's on what it kept, none else.
    for (CpuUsage* u : cpus) EXPECT_EQ(u->display_ref(), 2);
    for (ZqAdapterUsage* u : adapters) EXPECT_EQ(u->display_ref(), c.adaptersKept ? 2 : 1);
    // Releasing the allocation must also release the usages it kept, which brings each CPU count
    // from 2 back to the test's own 1.
    a->rel_ref("test");
    for (CpuUsage* u : cpus) EXPECT_EQ(u->display_ref(), 1);
    releaseUsages(cpus);
    releaseUsages(adapters);
  }
}

}  // namespace
