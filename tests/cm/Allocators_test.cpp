// The backfill allocators that place a step by tasks (packing onto the machines with the
// most free slots, blocks of a blocking factor in sweeps) and by the user's placement (a host
// list naming each node's machine, task-geometry rows), on the placement fixture's cluster:
// which machines get how many tasks, the result that tells the machine search whether
// another fabric may help, the reasons left for the job query, and the user's placements
// that cannot be served.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/ZqAdapter.h"
#include "lib/model/Job.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;
using Placed = std::vector<std::pair<std::string, int>>;  // machine, tasks
using Names = std::vector<std::vector<std::string>>;      // node by node

// Puts small groups of execute machines on the daemon's server path and builds steps placed by
// tasks, host list or geometry for the allocators to place. A case runs in a fixed order:
// machines() first, begin() next, the step's vector map after that, then the allocator. offPath()
// ends a case whose machines the next one must not see.
class AllocatorsTest : public PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    local->max_jobs_scheduled = -1;
  }
  // offPath() works through the daemon, so it runs before the base fixture is torn down. It also
  // covers tests that never call offPath() themselves or leave early on a failed ASSERT.
  void TearDown() override {
    offPath();
    PlacementFixture::TearDown();
  }
  // The machines the test put on the server path leave it.
  void offPath() {
    // Clearing the list makes a second call harmless: a case may call this at its end and
    // TearDown() calls it again.
    for (cmMachine* m : onPath_) daemon->server_path.remove(m);
    onPath_.clear();
  }

  // Execute machines prefix+"a", prefix+"b", ... on the server path (in that order), each
  // offering its count of free task slots (starters and "small" initiators).
  std::vector<cmMachine*> machines(const std::string& prefix, std::vector<int> slots, const char* mode = nullptr) {
    std::vector<cmMachine*> out;
    char letter = 'a';
    for (int n : slots) {
      // The prefix "p1" with three slots gives p1a, p1b and p1c. Cases in a loop use a new prefix
      // each time, so their machines never share a name with an earlier case's.
      const std::string name = prefix + letter++;
      // Starters and initiators of both classes get the same count n, so a machine offers n slots
      // whether the step's class is "small" or "first".
      cmMachine* m = exec(name.c_str(), n, {{"small", n}, {"first", n}});
      if (mode) setMode(m, mode);
      daemon->server_path.insert(m);
      onPath_.push_back(m);
      out.push_back(m);
    }
    return out;
  }
  // Swaps in a new run policy, because the machine hands out its current one as const. Only the
  // starter limit and the classes are carried over; any other setting falls back to its default.
  static void setMode(cmMachine* m, const char* mode) {
    const ZqRunpolicy* was = m->runpolicy();
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = was->max_tasks_per_machine;
    p->runclasses = was->runclasses;
    p->machine_mode = mode;
    // The policy and the initiators derived from it change under one write lock. The old policy is
    // not read again after setRunpolicy(), which replaces it.
    m->writeLock("test");
    m->setRunpolicy(std::move(p));
    m->set_initiators();
    m->unlock("test");
  }
  // Opens a scheduling pass at kNow on the scheduler's own free-machine lists. Call it once the
  // case's machines are on the server path and before the vector map is built.
  void begin() {
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  }
  // A parallel step of `tasks` one-task instances with the blocking setting, its map built.
  cmStep* tasksStep(const std::string& id, int tasks, int blocking) {
    // The step has a single node whose minimum and maximum instances both equal the task count, so
    // 10 tasks are 10 instances of one node. That is why the tests on such steps use an
    // Accumulator of one entry.
    cmStep* s = idle(id.c_str(), "small", {{1, tasks, tasks}});
    s->jobType = Step::JOB_PARALLEL;
    s->stepVars().blocking = blocking;
    // The map is built here, so machines() and begin() must have run before. A test that wants
    // other map values overwrites them afterwards.
    hard->create_vector_map(s);
    return s;
  }
  // A step with one one-machine node per entry of tasks (that many tasks each).
  cmStep* nodesStep(const std::string& id, std::vector<int> tasks, const char* cls = "small") {
    std::vector<NodeAsk> asks;
    for (int t : tasks) asks.push_back({t, 1, 1});
    cmStep* s = idle(id.c_str(), cls, asks);
    s->jobType = Step::JOB_PARALLEL;
    // No vector map is built here, since callers still add host lists, adapter requirements or
    // resource requests. A caller whose step should really be placed builds the map once the step
    // is complete.
    return s;
  }
  // The host list names the nodes' machines in node order.
  static void hostList(cmStep* s, std::vector<std::string> hosts) {
    UiLink<Node>* link = nullptr;
    int i = 0;
    // Indexes are given out without regard to the list's length. Two nodes with one host leave
    // node 1 pointing at entry 1, past the end, which the refusal test relies on.
    for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link), ++i) n->hostIndex = i;
    for (const std::string& h : hosts) s->hostList.insert(string(h.c_str()));
  }
  // A task geometry of one row per node, rows in node order; its geometry order as the step
  // computes it at arrival, its map built.
  cmStep* geometryStep(const std::string& id, std::vector<int> rows, const char* cls = "small") {
    std::string text = "{";
    int task = 0;
    for (int r : rows) {
      text += "(";
      // Task numbers run on across the rows: rows {2, 1} give "{(0,1) (2) }".
      for (int k = 0; k < r; ++k) text += (k ? "," : "") + std::to_string(task++);
      text += ") ";
    }
    text += "}";
    std::vector<NodeAsk> asks;
    for (int r : rows) asks.push_back({r, 1, 1});
    // The step is put together by hand so that its geometry text and its nodes are both in place
    // before file() and create_vector_map() see it.
    cmJob* j = job((id + ".job").c_str(), "alice");
    cmStep* s = new cmStep;
    s->stepId = id.c_str();
    s->stepVars().className = cls;
    s->stepVars().group = "staff";
    s->jobType = Step::JOB_PARALLEL;
    s->taskGeometry = text.c_str();
    s->get_ref("test");
    int index = 0;
    for (const NodeAsk& a : asks) {
      Node* n = new Node;
      // Nodes are numbered from 0 in row order, so row k describes node k until a test overwrites
      // geometry_order.
      n->index = index++;
      Task* t = new Task;
      t->instanceCount = a.initiators;
      n->addTask(t);
      s->addNode(n);
    }
    file(s, j, Step::IDLE, false);
    hard->create_vector_map(s);
    return s;
  }
  // Reads one node's run list in the order the allocator filled it. Comparing the result therefore
  // checks the order of the machines as well as their task counts.
  static Placed placed(Accumulator& acc, int entry = 0) {
    Placed out;
    UiLink<Machine_Allocation>* at = nullptr;
    UiList<Machine_Allocation>& list = acc.runlist[static_cast<size_t>(entry)];
    for (Machine_Allocation* a = list.next(at); a; a = list.next(at))
      out.emplace_back(a->machine->name().data(), a->num_tasks);
    return out;
  }
  // A node that got no machine still adds an empty inner list, so {{}, {}} means two nodes with
  // nothing placed, not an empty accumulator.
  static Names runlists(Accumulator& acc) {
    Names out;
    for (int i = 0; i < acc.entries; ++i) {
      out.emplace_back();
      for (const auto& [name, tasks] : placed(acc, i)) out.back().push_back(name);
    }
    return out;
  }
  // Node 0 holds the case's placement (its machines named without the case's prefix).
  static void expectPlaced(Accumulator& acc, const std::string& prefix, const Placed& expected) {
    // The expected total is summed from the same list, so task_count is checked against the run
    // list too: c with 6 and a with 4 must give 10. An empty expectation demands a count of 0.
    Placed want;
    int total = 0;
    for (const auto& [m, n] : expected) {
      want.emplace_back(prefix + m, n);
      total += n;
    }
    EXPECT_EQ(placed(acc), want);
    EXPECT_EQ(acc.task_count, total);
  }
  // The machine was looked at on an earlier fabric and passed there, for node n.
  static void knownFit(Accumulator& acc, int n, cmMachine* m) {
    // A bit set needs machine_index + 1 bits before the machine's own bit can be set: index 5
    // needs six. Both sets are marked, one for having been looked at, the other for being usable
    // again.
    Accumulator::sized(acc.checkHistory[n], m->machine_index + 1)->set(m->machine_index);
    Accumulator::sized(acc.reusable[n], m->machine_index + 1)->set(m->machine_index);
  }

  // Filled by machines() in path order and emptied by offPath(). A machine made directly with
  // exec() is not in it and is not on the server path.
  std::vector<cmMachine*> onPath_;
};

// --- Packing ---

TEST_F(AllocatorsTest, PackingFillsTheMachinesWithTheMostFreeSlotsFirst) {
  struct Case {
    const char* name;
    std::vector<int> slots;  // machines a, b, c ... in path order
    int tasks;
    int cap;  // the cluster's task bound for this placement
    // 0 means every task was placed. 1 means the placement fell short but another fabric may still
    // help, and -1 means none can. What was placed before falling short stays in the accumulator.
    int rc;
    Placed placed;
  };
  // In the first case c gives its 6 slots and a the missing 4, so b is never needed. In the
  // second, 7 tasks split as 3, 3 and 1. In the third, the bound of 5 wins over both 8 slots and
  // 10 tasks.
  const Case cases[] = {
      {"most slots first, the rest not used", {4, 4, 6}, 10, INT_MAX, 0, {{"c", 6}, {"a", 4}}},
      {"equal slots in path order", {3, 3, 3}, 7, INT_MAX, 0, {{"a", 3}, {"b", 3}, {"c", 1}}},
      {"the cluster's task bound", {8}, 10, 5, 1, {{"a", 5}}},
      {"too few slots, the machines reusable", {2, 2}, 10, INT_MAX, 1, {{"a", 2}, {"b", 2}}},
      {"no machine at all", {}, 10, INT_MAX, -1, {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reasons outlive a single allocator call, so they are cleared to keep one case's refusal
    // from satisfying the next case's check.
    SchedulingReasons::clear();
    const std::string prefix = "p" + std::to_string(++k);
    machines(prefix, c.slots);
    begin();
    cmStep* s = tasksStep(prefix + ".1.0", c.tasks, 1);
    // Set after begin() and just before the call, so that the allocator works with the case's own
    // bound.
    hard->max_cluster_tasks_virtual = c.cap;
    Accumulator acc(1);
    EXPECT_EQ(hard->schedule_by_packing(s, &acc, 0, 0), c.rc);
    expectPlaced(acc, prefix, c.placed);
    // Checks both directions: the reason must be there when tasks are left over and must be absent
    // when all were placed.
    EXPECT_EQ(hasReason("Not enough resources to run all tasks.\n"), c.rc != 0) << ::testing::PrintToString(reasons());
    offPath();
  }
}

// For an advance reservation the slots are the step's vector map results, unchecked: a
// refusal code counts as none, and so does a machine the map has no entry for.
TEST_F(AllocatorsTest, AReservationsPackingTakesTheVectorMapsSlotsWithinItsSize) {
  struct Case {
    const char* name;
    std::vector<int> mapSlots;  // the map's entries for machines a and b; shorter: none for the rest
    Placed placed;
  } cases[] = {{"a refusal code counts as no slot", {3, Scheduler::MAP_STARTERS}, {{"a", 3}}},
               {"no entry for the machines", {}, {}}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "r" + std::to_string(++k);
    // Each machine offers one slot, yet the first case expects 3 tasks on a. Only the map's number
    // can lead to that, which shows that the real slots are not consulted.
    std::vector<cmMachine*> ms = machines(prefix, {1, 1});
    begin();
    cmStep* s = tasksStep(prefix + ".1.0", 4, 1);
    // The map is indexed by machine_index. Zeros fill the places before machine a, and the pushed
    // values then land on a and b, which relies on the two being numbered one after the other.
    // With nothing pushed, a's index is already one past the end.
    s->max_machine_tasks.assign(static_cast<size_t>(ms[0]->machine_index), 0);
    for (size_t i = 0; i < c.mapSlots.size(); ++i) s->max_machine_tasks.push_back(c.mapSlots[i]);
    hard->max_cluster_tasks_virtual = INT_MAX;
    Accumulator acc(1);
    // The last argument is 1 here and 0 in the other tests; it marks the call as one for a
    // reservation. The result is 1 even when no task was placed, because the machines themselves
    // exist.
    EXPECT_EQ(hard->schedule_by_packing(s, &acc, 0, 1), 1) << "4 tasks are more than the slots";
    expectPlaced(acc, prefix, c.placed);
    offPath();
  }
}

// --- Blocking ---

TEST_F(AllocatorsTest, BlockingPlacesWholeBlocksInSweepsAndTheRemainderLast) {
  struct Case {
    const char* name;
    std::vector<int> slots;
    int tasks, factor;
    bool scaleAcross;
    int rc;
    Placed placed;
    const char* traced;  // a line the placement logs, or null
  };
  // With 10 tasks in blocks of 4, the first sweep puts 4 on a and 4 on b, and the remaining 2 go
  // back to a, making 6. With 6 tasks on two 4-slot machines, a is full after one block, so the
  // last 2 go to b. The scale-across step places only its remainder, 10 % 4 = 2, and still returns
  // 1 because 8 tasks are left.
  const Case cases[] = {
      {"two 8-slot machines: the remainder block goes to the first", {8, 8}, 10, 4, false, 0, {{"a", 6}, {"b", 4}},
       "Assigning remainder block of 2 tasks to machine b1a"},
      {"the block shrinks to the last tasks", {4, 4}, 6, 4, false, 0, {{"a", 4}, {"b", 2}},
       "Assigning remainder block of 2 tasks to machine b2b"},
      {"a 3-slot machine takes no block of 4", {3}, 10, 4, false, 1, {}, nullptr},
      {"a scale-across step takes its remainder where no block fits", {3}, 10, 4, true, 1, {{"a", 2}},
       "could not find any block, try remainder for SA job."},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    const std::string prefix = "b" + std::to_string(++k);
    machines(prefix, c.slots);
    begin();
    cmStep* s = tasksStep(prefix + ".1.0", c.tasks, c.factor);
    if (c.scaleAcross) s->stepVars().flags |= StepVars::SCALE_ACROSS;
    hard->max_cluster_tasks_virtual = INT_MAX;
    Accumulator acc(1);
    // The capture must exist before the call, since the lines it looks for are logged during the
    // placement.
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard->schedule_by_blocking(s, &acc, 0, 0), c.rc);
    expectPlaced(acc, prefix, c.placed);
    if (c.traced) {
      EXPECT_TRUE(log.contains(c.traced));
    }
    EXPECT_EQ(reasons(), std::vector<std::string>{}) << "blocking leaves no reason of its own";
    offPath();
  }
}

// A machine's second block grows its one allocation; a machine numbered after the
// allocator's per-machine array was made offers nothing.
TEST_F(AllocatorsTest, BlockingKeepsOneAllocationPerMachineAcrossSweeps) {
  std::vector<cmMachine*> ms = machines("k", {12});
  begin();
  cmStep* s = tasksStep("k.1.0", 9, 3);
  Accumulator acc(1);
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard->schedule_by_blocking(s, &acc, 0, 0), 0);
  EXPECT_EQ(placed(acc), (Placed{{"ka", 9}}));
  // Nine tasks in blocks of 3 take three sweeps over the one machine. The first block creates the
  // allocation, and the other two each log that they add to it, hence a count of 2.
  EXPECT_EQ(log.count("Subsequent block assignment of 3 more tasks of Step k.1.0 to machine ka"), 2);
}

// --- Host lists ---

TEST_F(AllocatorsTest, AHostListPlacesEachNodeOnItsMachineOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::function<cmStep*(const std::string&, Accumulator&)> make;  // the step, the accumulator's state
    int rc;
    Names runlists;
    // These texts contain the generated names: the third case's machine is h3a, the fourth's step
    // h4.1.0. Adding or moving a case shifts the numbers of those after it, and their texts must
    // follow.
    std::vector<std::string> reasons;  // among the step's reasons
    int tasks;
  };
  const Case cases[] = {
      {"each node on its machine, in the list's order",
       [this](const std::string& p, Accumulator&) {
         // The list names b before a, the reverse of path order, so the result can only come from
         // the list. The nodes have 2 and 1 tasks, which gives the total of 3.
         machines(p, {4, 4});
         cmStep* s = nodesStep(p + ".1.0", {2, 1});
         hostList(s, {p + "b", p + "a"});
         return s;
       },
       0, {{"b"}, {"a"}}, {}, 3},
      {"a machine not in the cluster: no later node is placed",
       [this](const std::string& p, Accumulator&) {
         machines(p, {4});
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         hostList(s, {"nosuch", p + "a"});
         return s;
       },
       -1, {{}, {}}, {"Machine nosuch in hostlist is not in the cluster.\n"}, 0},
      {"a machine off the server path",
       [this](const std::string& p, Accumulator&) {
         // exec() alone makes the machine known without putting it on the server path. That is why
         // the reason says unavailable and not that it is missing from the cluster.
         exec((p + "a").c_str());
         cmStep* s = nodesStep(p + ".1.0", {1});
         hostList(s, {p + "a"});
         return s;
       },
       -1, {{}}, {"Machine h3a in hostlist is unavailable.\n"}, 0},
      {"a batch step on an interactive machine",
       [this](const std::string& p, Accumulator&) {
         machines(p, {4}, "interactive");
         cmStep* s = nodesStep(p + ".1.0", {1});
         hostList(s, {p + "a"});
         return s;
       },
       -1, {{}}, {"Batch step h4.1.0 cannot run on machine h4a, machine mode is interactive\n"}, 0},
      {"an interactive step on a batch machine",
       [this](const std::string& p, Accumulator&) {
         machines(p, {4}, "batch");
         cmStep* s = nodesStep(p + ".1.0", {1});
         s->job->interactive = 1;
         hostList(s, {p + "a"});
         return s;
       },
       -1, {{}}, {"Interactive step cannot run on machine h5a, machine mode is batch.\n"}, 0},
      {"only adapters failed: another fabric may serve",
       [this](const std::string& p, Accumulator& acc) {
         std::vector<cmMachine*> ms = machines(p, {4, 4});
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         hostList(s, {p + "a", p + "b"});
         for (int n = 0; n < 2; ++n) {
           adapter(ms[static_cast<size_t>(n)], "sw0", 0);
           // Each machine is recorded as having passed for its node earlier, so the adapter is the
           // only thing in its way. That makes the result 1 and not -1.
           knownFit(acc, n, ms[static_cast<size_t>(n)]);
         }
         s->addAdapterReq(new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
         return s;
       },
       1, {{}, {}}, {"Machine h6a cannot be used: cannot meet the adapter requirement.\n"}, 0},
      {"an adapter failure beside a machine not in the cluster",
       [this](const std::string& p, Accumulator& acc) {
         std::vector<cmMachine*> ms = machines(p, {4});
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         hostList(s, {p + "a", "nosuch"});
         adapter(ms[0], "sw0", 0);
         // Node 0 alone would allow another fabric, but no fabric can supply the machine node 1
         // names, so the result for the whole step is -1.
         knownFit(acc, 0, ms[0]);
         s->addAdapterReq(new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
         return s;
       },
       -1, {{}, {}}, {"Machine nosuch in hostlist is not in the cluster.\n"}, 0},
      // One machine named for two nodes holds what the first took when the second is
      // checked: its initiators and its consumable resources.
      {"a one-initiator machine named for two nodes takes the first only",
       [this](const std::string& p, Accumulator&) {
         machines(p, {1});
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         hostList(s, {p + "a", p + "a"});
         return s;
       },
       -1, {{"a"}, {}}, {"Machine h8a cannot be used: MAX_STARTERS = 1, 0 is in use, 1 is reserved, 1 is needed\n"}, 1},
      {"a two-initiator machine named for two nodes takes both",
       [this](const std::string& p, Accumulator&) {
         machines(p, {2});
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         hostList(s, {p + "a", p + "a"});
         return s;
       },
       0, {{"a"}, {"a"}}, {}, 2},
      {"a machine named for two nodes with a licence for one",
       [this](const std::string& p, Accumulator&) {
         std::vector<cmMachine*> ms = machines(p, {2});
         // Two initiators are enough for both nodes, so the single licence is the only limit the
         // second node can run into.
         resource(ms[0]->resources, "licences", 1);
         cmStep* s = nodesStep(p + ".1.0", {1, 1});
         request(s, "licences", 1);
         hostList(s, {p + "a", p + "a"});
         return s;
       },
       -1, {{"a"}, {}}, {"Machine h10a does not have enough consumable resources.\n"}, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    const std::string prefix = "h" + std::to_string(++k);
    // The accumulator's size comes from the expected run lists, so a case must list one entry per
    // node, even an empty one. It is created before the step because some cases preset its
    // history.
    Accumulator acc(static_cast<int>(c.runlists.size()));
    cmStep* s = c.make(prefix, acc);
    // Runs after make(), which puts the case's machines on the path. The map follows last, when
    // the step has all its requirements.
    begin();
    hard->create_vector_map(s);
    EXPECT_EQ(hard->schedule_by_hostlist(s, &acc, 0, 0), c.rc);
    Names want = c.runlists;
    for (auto& node : want)
      for (auto& m : node) m = prefix + m;
    EXPECT_EQ(runlists(acc), want);
    EXPECT_EQ(acc.task_count, c.tasks);
    // Only the listed reasons are looked for; others may be present.
    for (const std::string& r : c.reasons) EXPECT_TRUE(hasReason(r)) << r << ::testing::PrintToString(reasons());
    offPath();
  }
}

// --- Task geometry ---

TEST_F(AllocatorsTest, ATaskGeometryStepFillsItsRowsOneMachineEach) {
  machines("g", {4, 4});
  begin();
  cmStep* s = geometryStep("g.1.0", {2, 1});
  Accumulator acc(2);
  EXPECT_EQ(hard->schedule_by_task_geometry(s, &acc, 0, 0), 0);
  // Row 0 takes two of ga's four slots, yet row 1 goes to gb: a machine serves one row even when
  // it has slots left.
  EXPECT_EQ(runlists(acc), (Names{{"ga"}, {"gb"}}));
  EXPECT_EQ(acc.task_count, 3);
}

// Rows whose machines failed only on their adapters leave those machines reusable for their
// own rows: another fabric may place the step. Without any machine no fabric can.
TEST_F(AllocatorsTest, ATaskGeometryStepTriesTheNextFabricOnlyWhenEveryRowHadAFittingMachine) {
  struct Case {
    const char* name;
    bool machines;
    int rc;
  } cases[] = {{"adapters failed on every machine", true, 1}, {"no machine", false, -1}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "ga" + std::to_string(++k);
    if (c.machines)
      for (cmMachine* m : machines(prefix, {4, 4})) adapter(m, "sw0", 0);
    begin();
    cmStep* s = geometryStep(prefix + ".1.0", {1, 1});
    s->addAdapterReq(new AdapterReq("sw0", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
    Accumulator acc(2);
    // No history is preset here, unlike in the host-list cases: the result of 1 has to come from
    // what this one call finds out about the machines.
    EXPECT_EQ(hard->schedule_by_task_geometry(s, &acc, 0, 0), c.rc);
    EXPECT_EQ(runlists(acc), (Names{{}, {}}));
    offPath();
  }
}

// For a step of class "first" the accumulator counts one master and the rest as workers, so three
// rows give 1 and 2. top_row is 1 when the master's row leads the order, as the walk for the
// others starts behind it, and 0 when that row comes later.
TEST_F(AllocatorsTest, AMasterRowIsKeptForTheMasterOfAFirstNodeClass) {
  struct Case {
    const char* name;
    std::vector<int> order;  // the geometry order; empty: as computed at arrival
    int topRow;
  } cases[] = {{"the order starts with the master's row", {}, 1}, {"the master's row comes later", {1, 0, 2}, 0}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No machine: the walk leaves the state the allocator opened with.
    cmStep* s = geometryStep("gm." + std::to_string(++k) + ".0", {1, 1, 1}, "first");
    if (!c.order.empty()) s->geometry_order = c.order;
    Accumulator acc(3);
    EXPECT_EQ(hard->schedule_by_task_geometry(s, &acc, 0, 0), -1);
    EXPECT_EQ(acc.master, 1);
    EXPECT_EQ(acc.worker, 2);
    EXPECT_EQ(acc.top_row, c.topRow);
  }
  // With machines: the master-exclusive one takes the master's row, the other the next.
  std::vector<cmMachine*> ms = machines("gx", {4, 4});
  ms[0]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
  begin();
  cmStep* s = geometryStep("gx.1.0", {1, 1}, "first");
  Accumulator acc(2);
  EXPECT_EQ(hard->schedule_by_task_geometry(s, &acc, 0, 0), 0);
  EXPECT_EQ(runlists(acc), (Names{{"gxa"}, {"gxb"}}));
}

// --- What the user asked for that cannot be served ---

TEST_F(AllocatorsTest, AUsersPlacementThatCannotBeServedIsRefusedWithItsReason) {
  // One pair of machines serves all the cases, because each step is refused before it takes a
  // slot.
  machines("u", {4, 4});
  begin();
  struct Case {
    const char* name;
    std::function<cmStep*()> make;
    // The allocators share one signature, so a member pointer lets a single table drive all of
    // them.
    int (Hard::*allocator)(cmStep*, Accumulator*, int64_t, int);
    std::string reason;
  };
  const Case cases[] = {
      {"blocking factor 0", [this] { return tasksStep("u.1.0", 4, 0); }, &Hard::schedule_by_blocking,
       "Step u.1.0 cannot be placed: its blocking factor of 0 is below 1.\n"},
      {"blocking factor -1", [this] { return tasksStep("u.2.0", 4, -1); }, &Hard::schedule_by_blocking,
       "Step u.2.0 cannot be placed: its blocking factor of -1 is below 1.\n"},
      {"no tasks to pack", [this] { return tasksStep("u.3.0", 0, 1); }, &Hard::schedule_by_packing,
       "Step u.3.0 cannot be placed: its task count of 0 is below 1.\n"},
      {"a host-list index past the list",
       [this] {
         cmStep* s = nodesStep("u.4.0", {1, 1});
         hostList(s, {"ua"});
         return s;
       },
       &Hard::schedule_by_hostlist, "Step u.4.0 cannot be placed: node 1 names entry 1 of a host list of 1 machines.\n"},
      {"a node without a host-list index",
       [this] {
         // The host is inserted directly, without the hostList() helper, so the node keeps an
         // index of -1.
         cmStep* s = nodesStep("u.5.0", {1});
         s->hostList.insert(string("ua"));
         return s;
       },
       &Hard::schedule_by_hostlist, "Step u.5.0 cannot be placed: node 0 names entry -1 of a host list of 1 machines.\n"},
      {"an empty host name",
       [this] {
         // Node 0 names a usable machine, yet the checks below expect no task at all: a bad entry
         // further down refuses the step before any node is placed.
         cmStep* s = nodesStep("u.6.0", {1, 1});
         hostList(s, {"ua", ""});
         return s;
       },
       &Hard::schedule_by_hostlist, "Step u.6.0 cannot be placed: node 1 names an empty machine name in its host list.\n"},
      {"a node in two rows",
       [this] {
         cmStep* s = geometryStep("u.7.0", {1, 1});
         // There are as many rows as nodes, so the count alone would pass; only the repeated node
         // gives the mistake away.
         s->geometry_order = {1, 1};
         return s;
       },
       &Hard::schedule_by_task_geometry, "Step u.7.0 cannot be placed: its task geometry names node 1 in two rows.\n"},
      {"a row naming a node the step does not have",
       [this] {
         cmStep* s = geometryStep("u.8.0", {1, 1});
         s->geometry_order = {0, 7};
         return s;
       },
       &Hard::schedule_by_task_geometry,
       "Step u.8.0 cannot be placed: row 1 of its task geometry names node 7, which it does not have.\n"},
      {"a node in no row",
       [this] {
         cmStep* s = geometryStep("u.9.0", {1, 1});
         // Only the order is shortened while the text keeps two rows, so the 1 in the reason is
         // the length of geometry_order.
         s->geometry_order = {0};
         return s;
       },
       &Hard::schedule_by_task_geometry, "Step u.9.0 cannot be placed: its task geometry has 1 rows for 2 nodes.\n"},
      {"more rows than nodes",
       [this] {
         cmStep* s = geometryStep("u.10.0", {1, 1});
         // Here the text is replaced after the order was computed for two rows, so the 3 in the
         // reason comes from the text. Both the order and the text must agree with the node count.
         s->taskGeometry = "{(0) (1) (2)}";
         return s;
       },
       &Hard::schedule_by_task_geometry, "Step u.10.0 cannot be placed: its task geometry has 3 rows for 2 nodes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    cmStep* s = c.make();
    // At least one entry is made so that runlist[0] can be read below whatever the step's node
    // count is.
    Accumulator acc(std::max(1, s->nodeCount()));
    EXPECT_EQ((hard->*c.allocator)(s, &acc, 0, 0), -1);
    // The whole list is compared: a refusal leaves its own reason and no other.
    EXPECT_EQ(reasons(), std::vector<std::string>{c.reason});
    EXPECT_EQ(acc.task_count, 0);
    EXPECT_EQ(acc.runlist[0].count, 0);
  }
}

// --- The machine search picks the allocator by the step's placement ---

TEST_F(AllocatorsTest, TheMachineSearchHandsEachPlacementToItsAllocator) {
  machines("s", {4, 4});
  begin();
  struct Case {
    const char* name;
    std::function<cmStep*()> make;
    const char* routine;
    Names runlists;
  };
  const Case cases[] = {
      {"packing", [this] { return tasksStep("s.1.0", 6, 1); }, "schedule_by_packing", {{"sa", "sb"}}},
      {"blocking", [this] { return tasksStep("s.2.0", 5, 2); }, "schedule_by_blocking", {{"sa", "sb"}}},
      {"host list",
       [this] {
         cmStep* s = nodesStep("s.3.0", {1, 1});
         hostList(s, {"sb", "sa"});
         return s;
       },
       "schedule_by_hostlist", {{"sb"}, {"sa"}}},
      {"task geometry", [this] { return geometryStep("s.4.0", {2, 1}); }, "schedule_by_task_geometry", {{"sa"}, {"sb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    cmStep* s = c.make();
    // The host-list step has no map yet. For the other steps, whose helpers already built one,
    // this builds it again.
    hard->create_vector_map(s);
    LogCapture log(D_FULLDEBUG);
    Step::writeLock(s, "test", __LINE__);
    Accumulator* acc = hard->schedule_step(s, 0);
    // Released before the ASSERT below, which would otherwise leave the test with the step still
    // locked.
    Step::unlock(s, "test", __LINE__);
    ASSERT_NE(acc, nullptr) << ::testing::PrintToString(reasons());
    // Packing and blocking both end up on sa and sb, so the run lists cannot tell them apart; the
    // logged routine name shows which allocator ran.
    EXPECT_TRUE(log.contains(std::string(c.routine) + " returns 0."));
    EXPECT_EQ(runlists(*acc), c.runlists);
    // The accumulator returned by the search belongs to the caller.
    delete acc;
  }
}

}  // namespace
