// The preemption resource tracker's counting: what each preempt method lays on every counter
// a step touches, the real and virtual applies with their windows and extra claims, the
// reservation bookings and the copy of a new virtual space, and the locking of a step's
// machines.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cm/sched/StepResources.h"
#include "lib/model/Reservation.h"
#include "tests/cm/TimelineFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using T = PreemptResourcesTracker;

// Requirements are what a step asks of a counter, kept apart from its real and virtual amounts.
// The helpers here lay and read only requirements, so the tests that use them need no apply and no
// space window.
class TrackerCountsTest : public zqtest::TimelineFixture {
 protected:
  // Initializing first clears what an earlier call left on the step's counters. The increase alone
  // adds up, so a second method laid without it would read as the sum of both.
  void lay(cmStep* s, T::_backfill_preempt_method m) {
    T::initializeRequirementsOnResources(s, m);
    T::increaseRequirementsOnResourcesBy(s, m);
  }
  // Step, task and window counters are signed, since a requirement can go below zero when other
  // steps are subtracted; resource amounts are unsigned 64-bit, hence the second overload.
  static int req(ResourceAmount<int>& a) { return a.getAmountRequirement(); }
  static uint64_t req(ZqResource* r) { return r->amount.getAmountRequirement(); }
  // The step's first (only) association's run class.
  static RunClassRec* runclass(cmMachine* m, cmStep* s) { return m->get_runclass(s->class_rec); }
};

// One step is laid by each of four methods, with and without kept windows. The step has 2 tasks,
// so mem at 5 per task asks 2 * 5 = 10 and lic at 1 per task asks 2.
TEST_F(TrackerCountsTest, EachMethodCountsItsItems) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}}, 2);  // 2 tasks on m
  ZqAdapter* en0 = adapter(m, "en0");
  window(s, m, "en0", 3);
  ZqResource* mem = resource(m->resources, "mem", 100);
  ZqResource* lic = resource(m->resources, "lic", 10, true);  // given back on preemption
  request(s, "mem", 5);
  request(s, "lic", 1);
  auto* dog = new TopDog(s, 1500, kNow);
  // The dog's use_count is reached through this pointer, so it must be set before the first lay.
  s->top_dog = dog;
  // The two ASSIGN methods leave out the owners' counts. The two methods for suspension leave out
  // mem. Keeping windows drops the window count to 0 for every method but TERMINATE, which asks
  // for the window in both settings.
  struct Row {
    T::_backfill_preempt_method method;
    bool keepWindows;  // the cluster keeps a preempted step's windows
    int owners;        // user's, group's and class's running steps, the schedd's scheduled
    int windows;
    uint64_t mem;
  } rows[] = {
      {SUSPEND, false, 1, 1, 0},  {TERMINATE, false, 1, 1, 10}, {ASSIGN_STEP, false, 0, 1, 10},
      {ASSIGN_SUSPENDED_STEP, false, 0, 1, 0}, {SUSPEND, true, 1, 0, 0},     {TERMINATE, true, 1, 1, 10},
      {ASSIGN_STEP, true, 0, 0, 10},           {ASSIGN_SUSPENDED_STEP, true, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(T::toString(r.method)) + (r.keepWindows ? " keeping windows" : ""));
    // The setting is read while requirements are laid, so it has to be in place before lay.
    cluster.preemption_support = r.keepWindows ? ZqCluster::PREEMPT_KEEP_WINDOWS : ZqCluster::PREEMPT_NONE;
    lay(s, r.method);
    EXPECT_EQ(req(s->user_rec->steps_running), r.owners);
    EXPECT_EQ(req(s->group_rec->steps_running), r.owners);
    EXPECT_EQ(req(s->class_rec->steps_running), r.owners);
    EXPECT_EQ(req(s->schedd_machine->steps_scheduled), r.owners);
    // This stays 1 even in the ASSIGN rows, where the user's, group's and class's own running
    // steps are 0.
    EXPECT_EQ(req(s->user_class_rec->steps_running), 1) << "every method counts the in-class record";
    for (ResourceAmount<int>* tasks : {&s->user_rec->cur_total_tasks, &s->group_rec->cur_total_tasks,
                                       &s->user_class_rec->cur_total_tasks, &s->class_rec->cur_total_tasks})
      EXPECT_EQ(req(*tasks), 2);
    EXPECT_EQ(req(m->steps_running), 1);
    EXPECT_EQ(req(m->tasks_running), 2);
    EXPECT_EQ(req(runclass(m, s)->steps), 2);
    EXPECT_EQ(req(en0->windowUse), r.windows);
    EXPECT_EQ(req(mem), r.mem) << "tasks times the amount, of every kind only for full counting";
    // lic was created with the flag that mem lacks, so it is counted under the suspending methods
    // too.
    EXPECT_EQ(req(lic), 2u);
    EXPECT_EQ(req(dog->use_count), 1);
  }
  // The step outlives the dog here, so the pointer is cleared before the delete to keep it from
  // dangling.
  s->top_dog = nullptr;
  delete dog;
}

TEST_F(TrackerCountsTest, MachineCountsOfExclusiveZeroTaskAndUnknownResourceAssociations) {
  cmMachine* m = exec("m1");
  cmStep* a = placed("m1.1.0", Step::IDLE, {{m}});
  cmStep* b = placed("m1.2.0", Step::IDLE, {{m}});
  a->machineSharing = b->machineSharing = 3;
  // Only one initialization for both steps: they share m and its counters, and initializing again
  // for b would wipe what a laid.
  T::initializeRequirementsOnResources(a, TERMINATE);
  T::increaseRequirementsOnResourcesBy(a, TERMINATE);
  T::increaseRequirementsOnResourcesBy(b, TERMINATE);
  // Exclusive use is a mark, not a tally. It reads 1 after both steps, and taking off b alone
  // brings it to 0, while the step count beside it goes 2 to 1.
  EXPECT_EQ(req(m->exclusive_use), 1) << "two exclusive steps on one machine count one";
  EXPECT_EQ(req(m->steps_running), 2);
  T::decreaseRequirementsOnResourcesBy(b, TERMINATE);
  EXPECT_EQ(req(m->exclusive_use), 0);
  EXPECT_EQ(req(m->steps_running), 1);

  // An association without tasks: one step, nothing else; a resource nobody has is skipped.
  cmStep* idle = placed("m1.3.0", Step::IDLE, {{m}});
  UiLink<Node>* link = nullptr;
  // The zero is written on the machine's usage in the node, which is what task-based counts
  // multiply by. Tasks and run class initiators therefore ask 0, while the association itself
  // still counts one step.
  idle->getFirstNode(link)->machineUsage(m)->task_count = 0;
  request(idle, "unknown", 7);
  lay(idle, TERMINATE);
  EXPECT_EQ(req(m->steps_running), 1);
  EXPECT_EQ(req(m->tasks_running), 0);
  EXPECT_EQ(req(runclass(m, idle)->steps), 0);
}

// A take followed by a give-back over three windows on V0 to V2. The vectors list the real value
// first, so the real entry must stay 0 throughout: virtual applies do not touch it.
TEST_F(TrackerCountsTest, TheWindowsApplyBoundedRequirementsAndMoveThePreemptedCountsFromVZeroOnly) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::RUNNING, {{m}});
  spacesAt({kNow, 1100, 1200});
  struct {
    int first, last;
    // For the window 0..1 the step adds 1 in V0 and V1 and leaves V2 alone, giving 0, 1, 1, 0.
    std::vector<int> steps;  // m's running steps, real and V0..V2, after the take
    // Goes to -1 on the take only when the window begins at V0; the window 1..2 leaves it at 0.
    int preempted;
  } rows[] = {
      {0, 1, {0, 1, 1, 0}, -1},
      {1, 2, {0, 0, 1, 1}, 0},
      {2, 1, {0, 0, 0, 0}, 0},  // empty window
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    setSpaceWindow(r.first, r.last);
    // A fresh capture for each row, opened before the take, so that an earlier row's trace cannot
    // satisfy the check.
    LogCapture log(D_NEGOTIATE);
    T::decreaseVirtualResourcesBy(s, TERMINATE, false);
    EXPECT_TRUE(log.contains("BF PR: VR -V" + std::to_string(r.first) + ".." + std::to_string(r.last) +
                             "(m1.1.0 by TERMINATE)"))
        << "traced also for an empty window";
    EXPECT_EQ(all(m->steps_running), r.steps);
    EXPECT_EQ(m->virtually_preempted_steps, r.preempted);
    // The give-back must run under the same window as the take. Had the window moved in between,
    // some spaces would keep the step and others would fall below zero.
    T::increaseVirtualResourcesBy(s, TERMINATE, false);
    EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(m->virtually_preempted_steps, 0);
  }
}

TEST_F(TrackerCountsTest, CoscheduledStepsSharingAMachineApplyItOnceWithBothRequirements) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmJob* j = job("m1.9", "alice");
  cmStep* a = placed("m1.9.0", Step::IDLE, {{m}}, 1, "alice", j, true);
  placed("m1.9.1", Step::IDLE, {{m, n}}, 1, "alice", j, true);
  setSpaceWindow(0, 0);
  // With true as the last argument, naming a also brings in the other step of its job. On m the
  // requirements add to 1 + 1 = 2 before a single apply; applying once per step would lay that sum
  // twice and give 4.
  T::decreaseVirtualResourcesBy(a, TERMINATE, true);
  EXPECT_EQ(m->steps_running.getVirtual(0), 2);
  EXPECT_EQ(n->steps_running.getVirtual(0), 1);
  EXPECT_EQ(a->user_rec->steps_running.getVirtual(0), 2) << "the one user record once, with both steps";
  EXPECT_EQ(m->virtually_preempted_steps, -1) << "once per machine";
}

// The claim is the starting step's need less what the steps it waits for will free. It needs 2
// tasks: waiting for small leaves 2 - 1 = 1, and waiting for big gives 2 - 3 = -1, which is
// applied as 0.
TEST_F(TrackerCountsTest, AStartingStepClaimsOnlyWhatItNeedsBeyondTheStepsItWaitsFor) {
  cmMachine* m = exec("m1");
  cmStep* starting = placed("m1.1.0", Step::IDLE, {{m}}, 2);
  cmStep* big = placed("m1.2.0", Step::RUNNING, {{m}}, 3);
  cmStep* small = placed("m1.3.0", Step::RUNNING, {{m}}, 1);
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  // The collection's lock is held from before the containers are inserted until they have all been
  // removed.
  lockCollection();
  auto* sc = new StartingCMStepContainer(c, starting, TERMINATE, kNow);
  StartingPos pos = c->insertStartingCMStepContainer(sc);
  auto waitFor = [&](cmStep* s) {
    PreemptPendingPos p = c->getPreemptPendingCMStepContainer(s);
    (*p)->method = 1;  // vacate: counted by TERMINATE
    sc->direct.push_back(p);
  };
  setSpaceWindow(0, 0);
  struct {
    cmStep* waited;
    int tasks;  // m's tasks in V0 after the claim
  } rows[] = {{small, 1}, {big, 0}};
  for (const auto& r : rows) {
    waitFor(r.waited);
    T::decreaseVirtualResourcesWithLockingByExtra(sc, nullptr);
    EXPECT_EQ(m->tasks_running.getVirtual(0), r.tasks) << "negative requirements apply as 0";
    // The window starts at V0, where an ordinary take would have moved this count to -1.
    EXPECT_EQ(m->virtually_preempted_steps, 0) << "never through the extra claim";
    T::increaseVirtualResourcesWithLockingByExtra(sc, nullptr);
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    // Each row waits for one step only. Left in the list, small would be subtracted again in big's
    // row.
    sc->direct.clear();
  }
  c->removeStartingCMStep(sc, pos);
  // Clearing direct emptied only the starting step's list; the pending entries belong to the
  // collection and are erased on their own.
  for (cmStep* s : {big, small}) c->erasePreemptPending(c->findPreemptPendingStep(s));
  unlockCollection();
}

TEST_F(TrackerCountsTest, TheRealTakeCountsAMachineOnceAndItsGiveBackReturnsExactlyIt) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  // Without this flag the take charges nothing to n now and puts the step on its list of
  // unaccounted steps instead, which the give-back must also empty.
  n->clearFlag(cmMachine::STARTD_UPDATED);  // its processors are not counted yet
  // One task in each node makes two associations on m: 2 steps, 2 tasks and 2 * 5 = 10 of mem.
  cmStep* s = placed("m1.1.0", Step::PENDING, {{m, n}, {m}}, 1);  // m through two nodes
  ZqAdapter* en0 = adapter(m, "en0");
  window(s, m, "en0", 2);
  ZqResource* mem = resource(m->resources, "mem", 100);
  request(s, "mem", 5);
  spacesAt({kNow, 1100});
  struct {
    T::_backfill_preempt_method method;
    int scheduled;  // the job queue daemon machine's count
  } rows[] = {{ASSIGN_STEP, 0}, {TERMINATE, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(T::toString(r.method));
    T::decreaseRealResourcesBy(s, r.method);
    // The real take reaches the virtual spaces as well, so V0 and V1 show the same 2 as the real
    // value. A second apply for the second node would show 4.
    EXPECT_EQ(all(m->steps_running), (std::vector<int>{2, 2, 2})) << "two associations, applied once";
    EXPECT_EQ(m->tasks_running.getReal(), 2);
    EXPECT_EQ(en0->windowUse.getReal(), 1);
    EXPECT_TRUE(en0->windowsInUse.find(2));
    EXPECT_EQ(mem->amountUsedByStep(s), 10u);
    EXPECT_EQ(s->schedd_machine->steps_scheduled.getReal(), r.scheduled);
    EXPECT_EQ(s->user_class_rec->steps_running.getReal(), 1);
    // The flag records that a real take is outstanding; the give-back clears it.
    EXPECT_TRUE(s->step_flags & cmStep::REAL_COUNTED);
    EXPECT_EQ(n->unaccounted_recovery_steps.size(), 1u) << "charged when its daemon reports";
    EXPECT_EQ(m->hasFlag(cmMachine::STEP_ASSIGNED), 1);
    // No method is passed here, yet both rows must return to zero, including the scheduled count
    // that only TERMINATE took.
    T::increaseRealResourcesBy(s);
    EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(en0->windowUse.getReal(), 0);
    EXPECT_FALSE(en0->windowsInUse.find(2));
    EXPECT_EQ(mem->amountUsedByStep(s), 0u);
    EXPECT_EQ(s->schedd_machine->steps_scheduled.getReal(), 0);
    EXPECT_EQ(s->user_class_rec->steps_running.getReal(), 0);
    EXPECT_TRUE(n->unaccounted_recovery_steps.empty());
    EXPECT_FALSE(s->step_flags & cmStep::REAL_COUNTED);
    // A second give-back finds no take.
    T::increaseRealResourcesBy(s);
    // A repeated subtraction would show up as a negative count.
    EXPECT_EQ(m->steps_running.getReal(), 0);
  }
}

TEST_F(TrackerCountsTest, ReservationBookingsCountOneUseEachInTheirRange) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  auto* r = new Reservation;
  // The reference taken here is given back at the end of the test, so the reservation stays alive
  // through all the bookings.
  r->get_ref("test");
  r->id = "m1.1.r";
  r->machines.insert("m2");
  r->machines.insert("m1");
  spacesAt({kNow, 1100, 1200});
  setSpaceWindow(1, 2);
  T::decreaseVirtualResourcesWithLockingBy(r);
  T::decreaseVirtualResourcesWithLockingBy(r);
  EXPECT_EQ(all(m->reservation_count), (std::vector<int>{0, 0, 2, 2})) << "twice booked, twice counted";
  // The requirement is set to 1 for each booking rather than added to, otherwise the second
  // booking would have counted 2 and the spaces would show 3.
  EXPECT_EQ(req(n->reservation_count), 1) << "each booking carries exactly 1";
  // An empty range books nothing in the spaces; the real booking stops only below V0.
  setSpaceWindow(2, 1);
  T::increaseVirtualResourcesBy(std::vector<cmMachine*>{m, n});
  EXPECT_EQ(m->reservation_count.getVirtual(1), 2);
  // The window is still 2..1. A real booking ignores the first space and covers the real value and
  // V0 up to the last, V1, so 0, 0, 2, 2 becomes 1, 1, 3, 2.
  T::decreaseRealResourcesWithLockingBy(r);
  EXPECT_EQ(all(n->reservation_count), (std::vector<int>{1, 1, 3, 2})) << "real and spaces up to the last";
  // With the last space at -1 even the real give-back does nothing, so the count of 1 stays.
  setSpaceWindow(0, -1);
  T::increaseRealResourcesWithLockingBy(r);
  EXPECT_EQ(n->reservation_count.getReal(), 1);
  r->rel_ref("test");
}

TEST_F(TrackerCountsTest, ANewSpaceCopiesEveryCounterFromTheSpaceBeforeIt) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  ZqResource* floating = resource(cluster.resources, "licence", 9);
  spacesAt({kNow, 1100, 1200, 1300});
  // The values differ from space to space, so a copy from the wrong neighbour would show.
  m->steps_running.setReal(5, 0);
  m->steps_running.increaseVirtual(2, 2, 2);  // 5, V0 5, V1 0, V2 2, V3 0
  s->user_rec->cur_total_tasks.setReal(4, 0);
  // Sets the real amount and V0 to V2, leaving V3 at 0 for the copy to fill with 3.
  floating->amount.setReal(3, 2);
  for (int vs : {3, 0}) T::initializeVirtualResourcesFromVirtualSpace(vs);
  // V1 keeps its 0: only the spaces named in the loop are written.
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{5, 5, 0, 2, 2})) << "V3 from V2, V0 from the real value";
  EXPECT_EQ(s->user_rec->cur_total_tasks.getVirtual(0), 4);
  EXPECT_EQ(floating->amount.getVirtual(3), 3u);
}

// Requirements build up from one walk to the next, as nothing initializes them in between. The
// first walk, for 4 tasks, asks 4 * 3 = 12 licence of the machine and, as the machine has no tape,
// 4 * 2 = 8 of the cluster.
TEST_F(TrackerCountsTest, StepResourcesLooksWhereItsMaskSaysAndNeverWraps) {
  cmMachine* m = exec("m1");
  ZqResource* onMachine = resource(m->resources, "licence", 100);
  ZqResource* inCluster = resource(cluster.resources, "licence", 100);
  ZqResource* clusterOnly = resource(cluster.resources, "tape", 100, true);
  ResourceReqList reqs;
  reqs.add("licence", 3);
  reqs.add("tape", 2);
  StepResources(true, StepResources::MACHINE_THEN_CLUSTER, m, &cluster, 4, true).walk(reqs);
  EXPECT_EQ(req(onMachine), 12u);
  EXPECT_EQ(req(inCluster), 0u) << "found on the machine: never the cluster's too";
  EXPECT_EQ(req(clusterOnly), 8u);
  // The machine is passed but the mask leaves it out, so licence now lands on the cluster's own.
  // Tape rises from 8 to 10 here.
  StepResources(true, StepResources::CLUSTER_ONLY, m, &cluster, 1, true).walk(reqs);
  EXPECT_EQ(req(inCluster), 3u);
  // Only the kind given back on preemption without full counting.
  StepResources(false, StepResources::CLUSTER_ONLY, nullptr, &cluster, 1, false).walk(reqs);
  EXPECT_EQ(req(inCluster), 3u);
  // The last walk subtracted: tape went from 10 back to 8, while licence, not of the kind given
  // back, was passed over.
  EXPECT_EQ(req(clusterOnly), 8u);
  // A product past the largest amount is held there: it cannot wrap into a small one.
  ResourceReqList huge;
  // Half of UINT64_MAX equals INT64_MAX, so 3 tasks of it do not fit in 64 bits.
  huge.add("licence", UINT64_MAX / 2);
  StepResources(true, StepResources::MACHINE_ONLY, m, nullptr, 3, true).walk(huge);
  EXPECT_EQ(req(onMachine), uint64_t(INT64_MAX));
  StepResources(true, StepResources::MACHINE_ONLY, m, nullptr, 3, true).walk(huge);
  EXPECT_EQ(req(onMachine), uint64_t(INT64_MAX)) << "and the requirement saturates";
}

// Locking a step's machines: each once, in index order, whatever the nodes say.
class MachineLockTest : public zqtest::TimelineFixture {};

TEST_F(MachineLockTest, AMachineOfTwoNodesIsLockedOnce) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{n, m}, {m}});
  // The locking runs on another thread so that this one can time out if it blocks.
  auto done = std::async(std::launch::async, [&] {
    T::lockMachinesOf(s, nullptr, false);
    T::unlockMachinesOf(s);
    T::decreaseVirtualResourcesWithLockingBy(s, TERMINATE);
    T::increaseVirtualResourcesWithLockingBy(s, TERMINATE);
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a machine reached twice was locked twice";
    // Returning would not end the test: the destructor of a future from std::async waits for its
    // thread, which would be stuck on the lock.
    std::_Exit(1);
  }
  // Both can be taken again: every lock was given back.
  EXPECT_EQ(T::machinesOf({s}), (std::vector<cmMachine*>{m, n}));
  // The list form gets n twice and must also lock it once, or this thread would wait for itself.
  T::lockMachinesOf(std::vector<cmMachine*>{n, m, n});
  T::unlockMachinesOf(std::vector<cmMachine*>{n, m, n});
}

}  // namespace
