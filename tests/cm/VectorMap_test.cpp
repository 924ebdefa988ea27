// The machine vector map of a step: exactly the machines that could ever run it, the code of
// every other machine, and the static reasons users read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/machine/MachineGroup.h"
#include "cm/sched/Scheduler.h"
#include "tests/cm/SchedFixture.h"

namespace {

class VectorMap : public SchedFixture {
 protected:
  void SetUp() override {
    SchedFixture::SetUp();
    m = {machine("m1", {{"small", 4}, {"big", 2}}),
         machine("m2", {{"small", 4}}, 64, "interactive"),
         machine("m3", {{"small", 1}, {"big", 4}}),
         machine("m4"),
         machine("m5"),
         silentMachine("m6"),
         machine("m7"),
         machine("m8", {{"small", 4}}, 1),
         machine("m9", {{"small", 4}}, 64, "batch")};
    // Makes m4 the one machine that passes the adapter row.
    addSwitchAdapter(m[3], "ib0", "InfiniBand", 4);
    // Two tasks asking for 60 each need 120, more than the 100 here, so m5 gets -3 in that row.
    // Machines that do not declare the resource are not held back by it.
    addResource(m[4]->resources, "ConsumableMemory", 100);
    m[6]->architecture = "ppc64";
  }

  // The codes of m1..m9 and whether each machine's bit is set.
  std::vector<int> codes(cmStep* s) {
    std::vector<int> out;
    // The array is indexed by machine_index, not by position in m. A positive entry is the number
    // of tasks the machine can run; a negative one is the code of the reason it cannot.
    for (cmMachine* x : m) out.push_back(s->max_machine_tasks[static_cast<size_t>(x->machine_index)]);
    return out;
  }
  std::vector<int> bits(cmStep* s) {
    std::vector<int> out;
    for (cmMachine* x : m) out.push_back(s->step_vector[0]->test(x->machine_index));
    return out;
  }

  // Filled by SetUp so that m[0] is m1 and m[8] is m9. The expected rows and the tests' subscripts
  // rely on that order.
  std::vector<cmMachine*> m;
};

// The texts are compared whole, line ends included, so their order counts: the need, one named
// machine for each reason, the totals by reason, then the machines left.
const char* const kNeed = "Minimum initiators needed: 2 per machine, 2 total.\n";
const char* const kM2Batch = "Machine m2 cannot run a batch job.\n";
const char* const kM3Inits = "Machine m3 cannot be used: not enough class initiators in job class small.\n";
const char* const kM6Class = "Machine m6 does not support job class small.\n";
const char* const kM8Starters = "Machine m8 cannot be used: MAX_STARTERS value is not large enough.\n";
const char* const kOneClass = "1 machine does not support job class small.\n";
const char* const kOneBatch = "1 machine cannot run a batch job.\n";
const char* const kOneStarters = "1 machine cannot be used: MAX_STARTERS value is not large enough.\n";
const char* const kOneInits = "1 machine does not have enough initiators for class small.\n";

struct Row {
  const char* name;
  const char* cls;
  // Runs after the step has arrived and before its map is built. A plain function pointer is
  // enough because the lambdas capture nothing.
  void (*setup)(cmStep*);
  std::vector<int> codes;  // m1..m9
  // Just the first machine refused for a reason is named and the rest are counted. In the class
  // big row m2 is named, and the count of 7 covers it together with m4 to m9.
  std::string reasons;
};

// Each row gives a step of two tasks one extra condition. m3 has 1 initiator for small where 2 are
// needed, and m8 may start 1 job, so both stay refused in every small row, whatever the condition
// is.
TEST_F(VectorMap, HoldsExactlyTheEligibleMachinesAndTellsWhyNotTheOthers) {
  const std::vector<Row> rows = {
      {"batch step with REQUIREMENTS on the architecture", "small",
       [](cmStep* s) {
         UiLink<Node>* l = nullptr;
         s->getFirstNode(l)->requirements = "(Arch == \"x86_64\")";
       },
       {4, -2, -5, 4, 4, -1, -9, -4, 4},
       std::string(kNeed) + kM2Batch + kM3Inits + kM6Class +
           "Machine m7 cannot be used: REQUIREMENTS not met.\n" + kM8Starters + kOneClass + kOneBatch +
           kOneStarters + kOneInits + "1 machine cannot be used: REQUIREMENTS not met.\n" +
           "4 machines can run at least 2 tasks per machine, 16 tasks total.\n"},
      {"class offered by two machines", "big", [](cmStep*) {},
       {2, -1, 4, -1, -1, -1, -1, -1, -1},
       std::string(kNeed) + "Machine m2 does not support job class big.\n" +
           "7 machines do not support job class big.\n" +
           "2 machines can run at least 2 tasks per machine, 6 tasks total.\n"},
      {"consumable resources", "small",
       [](cmStep* s) {
         ContextList<Task>::cursor_t c = nullptr;
         UiLink<Node>* l = nullptr;
         s->getFirstNode(l)->tasks.list.next(c)->addResourceReq("ConsumableMemory", 60);
       },
       {4, -2, -5, 4, -3, -1, 4, -4, 4},
       std::string(kNeed) + kM2Batch + kM3Inits + "Machine m5 does not have enough consumable resources.\n" +
           kM6Class + kM8Starters + kOneClass + kOneBatch +
           "1 machine does not have enough consumable resources.\n" + kOneStarters + kOneInits +
           "4 machines can run at least 2 tasks per machine, 16 tasks total.\n"},
      {"adapter requirement", "small",
       [](cmStep* s) { s->addAdapterReq(new AdapterReq("InfiniBand", "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0)); },
       {-7, -2, -5, 4, -7, -1, -7, -4, -7},
       std::string(kNeed) + "Machine m1 cannot be used: cannot meet the adapter requirement.\n" + kM2Batch +
           kM3Inits + kM6Class + kM8Starters + kOneClass + kOneBatch + kOneStarters + kOneInits +
           "4 machines cannot meet the adapter requirement.\n" +
           "1 machine can run at least 2 tasks per machine, 4 tasks total.\n"},
      {"REQUIREMENTS that cannot be evaluated", "small",
       [](cmStep* s) {
         // Memory is compared with a string, so the expression has no answer and gives -8, not the
         // -9 of a condition that is false. Machines refused by an earlier check keep their own
         // code.
         UiLink<Node>* l = nullptr;
         s->getFirstNode(l)->requirements = "(Memory > \"lots\")";
       },
       {-8, -2, -5, -8, -8, -1, -8, -4, -8},
       std::string(kNeed) + "Machine m1 cannot be used: REQUIREMENTS cannot be determined.\n" + kM2Batch +
           kM3Inits + kM6Class + kM8Starters + kOneClass + kOneBatch + kOneStarters + kOneInits +
           "5 machines cannot be used: REQUIREMENTS cannot be evaluated.\n" +
           "No machine can be used to run this job step.\n"},
      {"resource set the machines do not support", "small",
       [](cmStep* s) { s->stepVars().rare.make().rset = "RSET_MCM_AFFINITY"; },
       {-6, -2, -5, -6, -6, -1, -6, -4, -6},
       std::string(kNeed) + "Machine m1 cannot be used: cannot meet the affinity requirement.\n" + kM2Batch +
           kM3Inits + kM6Class + kM8Starters + kOneClass + kOneBatch + kOneStarters + kOneInits +
           "5 machines cannot meet the affinity requirement.\n" + "No machine can be used to run this job step.\n"},
      {"interactive step", "small", [](cmStep* s) { s->job->interactive = 1; },
       {4, 4, -5, 4, 4, -1, 4, -4, -2},
       std::string(kNeed) + kM3Inits + kM6Class + kM8Starters + "Machine m9 cannot run a interactive job.\n" +
           kOneClass + "1 machine cannot run a interactive job.\n" + kOneStarters + kOneInits +
           "5 machines can run at least 2 tasks per machine, 20 tasks total.\n"},
  };
  // Gives every row a step id of its own: m1.10.0, m1.11.0 and so on.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cmStep* s = arrived(("m1.1" + std::to_string(n++) + ".0").c_str(), row.cls, {2});
    row.setup(s);
    sched->create_vector_map(s);
    EXPECT_EQ(codes(s), row.codes);
    std::vector<int> eligible;
    // The expected bits follow from the codes: a bit is set exactly where the code is positive, so
    // 4, -2, -5 becomes 1, 0, 0.
    for (int c : row.codes) eligible.push_back(c > 0);
    EXPECT_EQ(bits(s), eligible);
    EXPECT_EQ(std::string(s->sched_messages.data()), row.reasons);
    int usable = 0;
    for (int c : row.codes) usable += c > 0;
    EXPECT_EQ(s->machine_usable, usable);
    // A map whose REQUIREMENTS could not all be evaluated is rebuilt whole next cycle.
    EXPECT_EQ(s->vector_map_time == 0, row.codes[0] == -8);
  }
}

TEST_F(VectorMap, RebuildEvaluatesOnlyChangedMachinesUnlessVectorsAreNew) {
  cmStep* s = arrived("m1.1.0", "small", {2});
  sched->create_vector_map(s);
  ASSERT_EQ(codes(s), (std::vector<int>{4, -2, -5, 4, 4, -1, 4, -4, 4}));

  // m9 turns interactive and says so; m1 loses its class without saying so.
  m[8]->writeLock("test");
  const_cast<ZqRunpolicy*>(m[8]->runpolicy())->machine_mode = "interactive";
  // Marks m9 as changed since the last map, which is what makes the next rebuild look at it again;
  // m1 below gets no such call.
  sched->inform_changes(m[8]);
  m[8]->unlock("test");
  const_cast<ZqRunpolicy*>(m[0]->runpolicy())->runclasses.clear();
  m[0]->set_initiators();
  sched->create_vector_map(s);
  // m9 went from 4 to -2. m1 still shows 4 although its class is gone, which proves that it was
  // not evaluated again.
  EXPECT_EQ(codes(s), (std::vector<int>{4, -2, -5, 4, 4, -1, 4, -4, -2}));
  EXPECT_TRUE(s->step_vector[0]->test(m[0]->machine_index)) << "unchanged machine kept";

  // More machines than bits: the vectors are made anew, and the unchanged machines are
  // evaluated again rather than left out of the new vectors.
  s->vector_map_time = cmModel::now() + 10;
  // The bound is inclusive, so the loop ends with one machine more than there are bits. With 16
  // bits and 9 machines, for example, it would add 8 and reach 17.
  for (int i = cmMachine::machineCount(); i <= sched->NumberOfBits; ++i)
    silentMachine(("extra" + std::to_string(i)).c_str());
  sched->create_vector_map(s);
  // The new vectors force a full evaluation, so the class m1 lost earlier shows at last as -1.
  EXPECT_EQ(codes(s), (std::vector<int>{-1, -2, -5, 4, 4, -1, 4, -4, -2}));
  EXPECT_EQ(bits(s), (std::vector<int>{0, 0, 0, 1, 1, 0, 1, 0, 0}));
  EXPECT_GT(sched->NumberOfBits, cmMachine::machineCount());

  // A modify command asks for a full rebuild once.
  s->recreate_step_vector = 1;
  // Changed without inform_changes, so the flag set above is the only thing that can bring m9 back
  // to 4.
  const_cast<ZqRunpolicy*>(m[8]->runpolicy())->machine_mode = "general";
  sched->create_vector_map(s);
  EXPECT_EQ(codes(s)[8], 4);
  EXPECT_EQ(s->recreate_step_vector, 0);
}

TEST_F(VectorMap, ClusterLimitsBelowTheStepLeaveAnEmptyMapAndTellTheUser) {
  SimpleVector<string> words;
  // The cluster has 3 licenses; four tasks asking for 1 each need 4, so the second case cannot be
  // met.
  words.insert("Licenses(3)");
  ASSERT_EQ(cluster.setFloatingResources(words), 1);
  struct Case {
    const char* name;
    const char* owner;
    bool license;
    std::string reasons;
  } cases[] = {
      {"user with maxjobs 0", "tight", false,
       "Minimum initiators needed: 4 per machine, 4 total.\nmaxjob = 0 for user tight\n"
       "The total resources in the cluster is not enough to run this step.\n"},
      {"more of a floating resource than the cluster has", "alice", true,
       "Minimum initiators needed: 4 per machine, 4 total.\n"
       "Floating consumable resources can only support 0 tasks\n"
       "The total resources in the cluster is not enough to run this step.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = arrived(("m1.2" + std::to_string(n++) + ".0").c_str(), "small", {4}, c.owner);
    if (c.license) firstTask(s)->addResourceReq("Licenses", 1);
    sched->create_vector_map(s);
    EXPECT_EQ(std::string(s->sched_messages.data()), c.reasons);
    EXPECT_EQ(std::string(s->getMessages().data()), c.reasons) << "the user sees them";
    EXPECT_EQ(s->step_vector[0]->ones(), 0);
    EXPECT_EQ(s->machine_usable, 0);
    // An empty map still counts as built. A time of 0 would have the whole map made again, as
    // happens when REQUIREMENTS cannot be evaluated.
    EXPECT_NE(s->vector_map_time, 0);
  }
}

TEST_F(VectorMap, MembersOfAMachineGroupShareOneEvaluationButNotTheirRequirements) {
  MachineGroupPath groups;
  std::vector<cmMachine*> g = {machine("g1"), machine("g2"), machine("g3")};
  for (cmMachine* x : g) groups.groupMachine(x);
  ASSERT_NE(g[0]->getMachineGroup(), nullptr);
  ASSERT_EQ(g[0]->getMachineGroup(), g[2]->getMachineGroup());
  cmStep* s = arrived("m1.4.0", "small", {2});
  // Names a single member, so a result copied from g1 to the whole group would be wrong for g3.
  firstNode(s)->requirements = "(Machine != \"g3\")";
  LogCapture log(D_FULLDEBUG);
  sched->create_vector_map(s);
  // One evaluation and two copies account for the three members.
  EXPECT_EQ(log.count("create_vector_map is looking at machine g"), 1);
  EXPECT_EQ(log.count("broadcast map result to machine g"), 2);
  auto at = [&](cmMachine* x) { return s->max_machine_tasks[static_cast<size_t>(x->machine_index)]; };
  EXPECT_EQ(at(g[0]), 4);
  EXPECT_EQ(at(g[1]), 4);
  // The shared result would have been 4; the step's REQUIREMENTS are still checked for each
  // member, and g3 fails them.
  EXPECT_EQ(at(g[2]), -9);
  EXPECT_TRUE(s->step_vector[0]->test(g[1]->machine_index));
  EXPECT_FALSE(s->step_vector[0]->test(g[2]->machine_index));
  EXPECT_NE(std::string(s->sched_messages.data()).find("Machine g3 cannot be used: REQUIREMENTS not met.\n"),
            std::string::npos);
  // groups is local to this test, so the machines are detached before it is destroyed and keep no
  // pointer to a group that is gone.
  for (cmMachine* x : g) x->setMachineGroup(nullptr);
}

}  // namespace
