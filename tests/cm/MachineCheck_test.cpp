// The machine check and the adapter usage checks: their codes and the reasons they leave.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/sched/AllocatorFrame.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "tests/cm/SchedFixture.h"

namespace {

// The tests here share one machine, m1, whose small memory figures serve as exact limits: a table
// row passes or fails by a single KB against them.
class MachineCheck : public SchedFixture {
 protected:
  void SetUp() override {
    SchedFixture::SetUp();
    m1 = machine("m1");
    m1->swap_space = 1000;
    // The reasons print this as 1024 KB, so with the swap space of 1000 KB the two together hold
    // 2024 KB, and 2026 KB once the large pages are counted.
    m1->free_real_memory = 1;  // MB
    m1->large_page_size = 2048;
    m1->large_page_free = 1;  // 2 KB of large pages
  }
  cmMachine* m1 = nullptr;
};

// One case of the table. The setup may change the step, m1, the cluster or the scheduler, and only
// the step is new for each row; whatever a setup changes elsewhere must be reset by the loop that
// runs the rows.
struct CheckRow {
  const char* name;
  std::function<void(cmStep*, cmMachine*, ZqCluster&, Scheduler&)> setup;
  bool adapters_only;
  int result;
  // The complete list in the expected order, compared text by text, so an empty list demands that
  // the check left no reason at all.
  std::vector<std::string> reasons;
};

// The machine check and the allocators ask one test whether a reservation of the machine
// reaches into the step's window: none on a free machine, the reservation named on one held.
TEST_F(MachineCheck, AReservationOverlapIsOneTestForTheMachineCheckAndTheAllocators) {
  string text;
  EXPECT_FALSE(allocframe::reservationOverlap(m1, text));
  EXPECT_EQ(text.length(), 0);
  // The count and the list of names are separate, so the test fills both: the text has to name the
  // reservation.
  m1->reservation_count.increaseVirtual(1);
  m1->get_reservation_list().insert(string("cm1.3.r"));
  EXPECT_TRUE(allocframe::reservationOverlap(m1, text));
  EXPECT_STREQ(text.data(),
               "This step cannot run on machine m1 because it would overlap with reservation cm1.3.r\n");
  // The allocators do not ask it for an advance reservation's own selection.
  EXPECT_FALSE(allocframe::overlapsReservation(m1, "schedule_by_nodes", "s", 1));
}

// Rows run in order against the same m1. A row that expects one reason therefore also proves that
// the rows before it left nothing behind.
TEST_F(MachineCheck, EachFailingConditionGivesItsCodeAndReason) {
  const char* const kSwap = "Swap space (1000 KB) of m1 does not meet image_size requirement (5000 KB) of Step s.\n";
  const std::vector<CheckRow> rows = {
      {"usable machine", [](cmStep*, cmMachine*, ZqCluster&, Scheduler&) {}, false, 0, {}},
      {"machine gone, swap too small: both reasons",
       [](cmStep* s, cmMachine* m, ZqCluster&, Scheduler&) {
         m->clearFlag(cmMachine::STARTD_UP);
         // Over the 1000 KB of swap. The check does not stop at the machine being gone: it goes on
         // to memory and leaves the second reason after the first.
         s->stepVars().imageSize = 5000;
       },
       false, -1, {"Machine m1 is no longer available.\n", kSwap}},
      {"not shared nodes on a busy machine",
       [](cmStep* s, cmMachine* m, ZqCluster&, Scheduler&) {
         s->machineSharing = 3;
         m->steps_running.increaseVirtual(1);
       },
       false, -1, {"Machine m1 is running steps. This step asks for not shared nodes.\n"}},
      {"machine used exclusively",
       [](cmStep*, cmMachine* m, ZqCluster&, Scheduler&) { m->exclusive_use.increaseVirtual(1); },
       false, -1, {"Machine m1 is being used exclusively by another step.\n"}},
      {"reservation overlap",
       [](cmStep*, cmMachine* m, ZqCluster&, Scheduler&) {
         m->reservation_count.increaseVirtual(1);
         m->get_reservation_list().insert(string("cm1.3.r"));
       },
       false, -1, {"This step cannot run on machine m1 because it would overlap with reservation cm1.3.r\n"}},
      {"step limit of a machine that enforces its resources",
       [](cmStep*, cmMachine* m, ZqCluster&, Scheduler& sc) {
         m->enforcement.resources = 1;
         // The limit is reached, not yet passed: 2 steps run and 2 are allowed, so a third is
         // refused.
         m->steps_running.increaseReal(2);
         sc.max_steps_running_per_machine = 2;
       },
       false, -1,
       {"Machine m1 has 2 steps running. Scheduling a new step would exceed the number of allowed steps 2.\n"}},
      {"step limit ignored where resources are not enforced",
       [](cmStep*, cmMachine* m, ZqCluster&, Scheduler& sc) {
         // The same counts as in the row before, but with enforcement left at 0, so the result
         // shows that the switch alone decides whether the limit applies.
         m->steps_running.increaseReal(2);
         sc.max_steps_running_per_machine = 2;
       },
       false, 0, {}},
      {"START false",
       [](cmStep*, cmMachine* m, ZqCluster&, Scheduler&) {
         // The policy is reached through a pointer to const, hence the cast. The edit stays on m1
         // after the row, until the clean-up empties the expression.
         const_cast<ZqRunpolicy*>(m->runpolicy())->start_expr = "(LoadAvg > 100)";
       },
       false, -1, {"The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"}},
      {"large pages mandatory, too few free",
       [](cmStep* s, cmMachine*, ZqCluster& c, Scheduler&) {
         c.vm_image_algorithm = "free_paging_space_plus_free_real_memory";
         s->stepVars().largePage = 2;
         // Swap and real memory could hold 3 KB many times over, but a mandatory request is
         // measured against the 2 KB of free large pages alone.
         s->stepVars().imageSize = 3;
       },
       false, -1,
       {"Step s has specified large_page = M. The free Large Page memory (2 KB) of machine m1 is less than the "
        "image_size requirement (3 KB) of step.\n"}},
      {"large pages wanted: swap, real and large pages together",
       [](cmStep* s, cmMachine*, ZqCluster& c, Scheduler&) {
         c.vm_image_algorithm = "free_paging_space_plus_free_real_memory";
         s->stepVars().largePage = 1;
         // One KB too many for all three together: 1000 + 1024 + 2 = 2026.
         s->stepVars().imageSize = 2027;
       },
       false, -1,
       {"Sum of swap space (1000 KB), free real memory (1024 KB), and free Large Page memory (2 KB) of machine m1 "
        "is less than  image_size requirement (2027 KB) of Step s.\n"}},
      {"swap and real memory together suffice",
       [](cmStep* s, cmMachine*, ZqCluster& c, Scheduler&) {
         c.vm_image_algorithm = "free_paging_space_plus_free_real_memory";
         // Exactly 1000 + 1024, so a requirement equal to the sum still fits.
         s->stepVars().imageSize = 2024;
       },
       false, 0, {}},
      {"swap and real memory together fall short",
       [](cmStep* s, cmMachine*, ZqCluster& c, Scheduler&) {
         c.vm_image_algorithm = "free_paging_space_plus_free_real_memory";
         // One KB over the 2024. The 2 KB of large pages would cover it, but they do not count for
         // a step that did not ask for them.
         s->stepVars().imageSize = 2025;
       },
       false, -1,
       {"Sum of swap space (1000 KB), and free real memory (1024 KB) of machine m1 is less than image_size "
        "requirement (2025 KB) of Step s.\n"}},
      {"large pages mandatory without the algorithm that counts them",
       [](cmStep* s, cmMachine*, ZqCluster&, Scheduler&) { s->stepVars().largePage = 2; }, false, -1,
       {"Step s has specified large_page = M. Machine m1 can not be used for this step unless vm_image_algorithm "
        "= free_paging_space_plus_free_real_memory.\n"}},
      {"disk", [](cmStep* s, cmMachine*, ZqCluster&, Scheduler&) { s->disk_requirement = 2 << 20; }, false, -1,
       {"\tdisk space 1048576 does not meet required value 2097152\n"}},
      {"adapter of another network missing",
       [](cmStep* s, cmMachine*, ZqCluster&, Scheduler&) {
         s->addAdapterReq(new AdapterReq("ethernet", "MPI", AdapterReq::SUBSYSTEM_IP, 0, 1, 0));
       },
       false, -1, {"Machine m1 cannot be used: cannot meet the adapter requirement.\n"}},
      {"sn_single adapter missing",
       [](cmStep* s, cmMachine*, ZqCluster&, Scheduler&) {
         // The reason reads the same as for the missing ethernet adapter; only the code, 1 instead
         // of -1, tells the two apart.
         s->addAdapterReq(new AdapterReq("sn_single", "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0));
       },
       false, 1, {"Machine m1 cannot be used: cannot meet the adapter requirement.\n"}},
      {"switch adapter not ready, the last failure decides",
       [this](cmStep* s, cmMachine* m, ZqCluster&, Scheduler&) {
         addSwitchAdapter(m, "ib0", "InfiniBand", 4, 0);
         // The order of the two requirements matters: sn_single comes first, ib0 last, and both
         // the code and the single reason expected are those of ib0.
         s->addAdapterReq(new AdapterReq("sn_single", "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0));
         s->addAdapterReq(new AdapterReq("ib0", "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0));
       },
       false, -1, {"Machine m1 cannot be used: adapter ib0 is not ready\n"}},
      {"adapters only: state, memory and disk are not looked at",
       [](cmStep* s, cmMachine* m, ZqCluster&, Scheduler&) {
         // Each of these three settings breaks a limit of the full check: the cleared flag, 5000
         // KB against 1000 KB of swap, and 2097152 against 1048576 of disk. The step asks for no
         // adapter, so nothing is left to fail.
         m->clearFlag(cmMachine::STARTD_UP);
         s->stepVars().imageSize = 5000;
         s->disk_requirement = 2 << 20;
       },
       true, 0, {}},
  };
  int n = 0;
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    cmStep* s = arrived(("s" + std::to_string(n++)).c_str());
    // The step arrives under a name of its own (s0, s1, ...) and is then renamed, so that the
    // expected texts can all say "Step s".
    s->stepId = "s";
    // A newly built cluster supplies the default algorithm, which undoes the choice of an earlier
    // row before this row's setup runs.
    ZqCluster fresh;
    cluster.vm_image_algorithm = fresh.vm_image_algorithm;
    sched->max_steps_running_per_machine = INT_MAX;
    m1->writeLock("test");
    row.setup(s, m1, cluster, *sched);
    // Cleared after the setup, so that only what the check itself leaves is compared.
    SchedulingReasons::clear();
    const int rc = sched->check_machine(s, m1, row.adapters_only);
    m1->unlock("test");
    EXPECT_EQ(rc, row.result);
    EXPECT_EQ(reasons(), row.reasons);
    // Undo what the row changed on the shared machine.
    m1->setFlag(cmMachine::STARTD_UP);
    m1->steps_running.setReal(0);
    // This must also take back what increaseVirtual added: an exclusive use left over would give
    // the reservation row, which comes next, a second reason.
    m1->exclusive_use.setReal(0);
    m1->reservation_count.setReal(0);
    m1->get_reservation_list().clear();
    m1->enforcement.resources = 0;
    // Left false, the expression would make the later rows that expect 0 fail.
    const_cast<ZqRunpolicy*>(m1->runpolicy())->start_expr = "";
    m1->adapters.clearList();
  }
}

TEST_F(MachineCheck, RecentRejectionAndRepeatedReasonsStandOnce) {
  cmStep* s = arrived("m1.5.0");
  cmMachine* m2 = machine("m2");
  auto* rejected = new RejectedStepMach(s, m1);
  s->dispatch_part.make().reject_list.insert_first(rejected);
  EXPECT_EQ(sched->check_machine(s, m1, false), -1);
  // The rejection belongs to the pair of step and machine: the same step is still accepted on m2.
  EXPECT_EQ(sched->check_machine(s, m2, false), 0);
  s->stepVars().largePage = 2;
  EXPECT_EQ(sched->check_machine(s, m2, false), -1);
  // Asked twice on purpose. The reasons are not cleared between the four calls, yet the second,
  // identical text must not appear again in the list below.
  EXPECT_EQ(sched->check_machine(s, m2, false), -1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{
                           "\tStep m1.5.0 was recently rejected by machine m1\n",
                           "Step m1.5.0 has specified large_page = M. Machine m2 can not be used for this step "
                           "unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n"}));
  // Unlinked before it is deleted, so the step's list never points to a freed entry.
  s->dispatch_part.make().reject_list.delete_first();
  delete rejected;
}

// --- Adapter usage checks ---

class AdapterCheck : public SchedFixture {
 protected:
  // Two switch adapters with different window counts, 4 on ib0 and 2 on ib1, so a result shows
  // which of them set the limit.
  void SetUp() override {
    SchedFixture::SetUp();
    m1 = machine("m1");
    a = addSwitchAdapter(m1, "ib0", "InfiniBand", 4);
    b = addSwitchAdapter(m1, "ib1", "InfiniBand", 2);
    alloc.machine = m1;
  }
  cmMachine* m1 = nullptr;
  ZqSwitchAdapter* a = nullptr;
  ZqSwitchAdapter* b = nullptr;
  Machine_Allocation alloc;
};

// The result is an adapter's own count, not that count divided by the instances: 4 windows with 2
// instances give 4. It drops to 0 when one requirement finds no adapter, even if ib0 met another,
// or when the instances outnumber the windows.
TEST_F(AdapterCheck, NonStartedStepTakesTheSmallestCountOfTheAdaptersAsked) {
  struct Case {
    const char* name;
    std::vector<const char*> reqs;
    // 2 still fits ib1 exactly; 5 is more than either adapter has.
    int tasks;  // instances of the node's one task
    int result;
    int asked_b;  // requirements met on ib1
    bool reason;
  } cases[] = {
      {"the first adapter meets everything: the second is not asked", {"ib0"}, 2, 4, 0, false},
      {"two requirements, one per adapter: the smaller count", {"ib0", "ib1"}, 2, 2, 1, false},
      {"one requirement no adapter meets", {"ib0", "ethernet"}, 2, 0, 0, true},
      {"too few windows anywhere", {"sn_all"}, 5, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = arrived(("m1.6" + std::to_string(n++) + ".0").c_str(), "small", {c.tasks});
    for (const char* r : c.reqs) s->addAdapterReq(new AdapterReq(r, "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0));
    // A stale commitment of ib1 is forgotten when ib1 is not needed.
    ZqAdapter_Allocation* onB = alloc.getAdapterAllocation(*b);
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    // Planted before the check. In the case that does use ib1 the count expected is 1, not 2, so
    // the old entry is replaced rather than added to.
    onB->addSatisfied(s->nextAdapterReq(cur));
    SchedulingReasons::clear();
    EXPECT_EQ(sched->check_adapter_usage(s, firstNode(s), &alloc, ZqAdapter::NOW, 0), c.result);
    EXPECT_EQ(alloc.getAdapterAllocation(*b)->satisfiedCount(), c.asked_b);
    EXPECT_EQ(reasons().size(), c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_EQ(reasons()[0], "Machine m1 cannot be used: cannot meet the adapter requirement.\n");
    }
    // The allocation is a member shared by the cases, so what one case committed must go before
    // the next one starts.
    alloc.clearAdpAllocations();
  }
}

TEST_F(AdapterCheck, StartedStepsAskTheAdaptersTheyUse) {
  cmStep* s = arrived("m1.7.0", "small", {1});
  s->addAdapterReq(new AdapterReq("ib0", "MPI", AdapterReq::SUBSYSTEM_US, 0, 1, 0));
  Node* node = firstNode(s);
  // The usage recorded for the node on m1 names ib0, and that record ties the running step to the
  // adapter whose readiness is switched below.
  NodeMachineUsage* usage = node->addMachine(m1);
  auto* u = new ZqAdapterUsage;
  u->adapterName = "ib0";
  u->mode = ZqAdapterUsage::MODE_US;
  u->window = 1;
  usage->addAdapterUsage(u);
  s->state = Step::RUNNING;
  a->ready = 0;  // a running step's adapter went away: it cannot go on there
  struct Case {
    ZqAdapter::_can_service_when when;
    int result;
  } cases[] = {{ZqAdapter::NOW, 0}, {ZqAdapter::PREEMPT, 0}, {ZqAdapter::VECTOR_MAP, 0}};
  for (const Case& c : cases) EXPECT_EQ(sched->check_adapter_usage(s, node, &alloc, c.when, 0), c.result);
  a->ready = 1;
  // The step already holds its window, so a ready adapter sets no limit, whereas a step that has
  // not started would get the count of 4.
  EXPECT_EQ(sched->check_adapter_usage(s, node, &alloc, ZqAdapter::NOW, 0), INT_MAX);
  // Asked as if not started ("when" 1), the busy windows count: ib0 still has 4 free.
  EXPECT_EQ(sched->check_adapter_usage(s, node, &alloc, ZqAdapter::VECTOR_MAP, 0), 4);
  a->ready = 0;
  // The same call with ib0 not ready gave 0 above. With the resources marked as taken, the
  // adapter's state no longer matters.
  s->resources_taken = 1;
  EXPECT_EQ(sched->check_adapter_usage(s, node, &alloc, ZqAdapter::NOW, 0), INT_MAX) << "already carried";
  s->state = Step::IDLE;
}

}  // namespace
