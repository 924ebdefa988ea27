// What a step uses and what the scheduler found for it: consumable resources resolved, used
// and given back on the cluster and its machines, the schedule result, the virtual-space
// order, the step's usage per machine and as fair-share records, hybrid machine kinds.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/ZqCluster.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// Holds one step with a single node whose task runs twice, a machine record and a cluster. The
// amounts expected in the resource tests follow from those two task instances; the owner and group
// set here are the names charged in the fair-share test.
class StepResourcesTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    step = new JobStep;
    step->get_ref("test");
    step->stepId = "h.1.0";
    step->owner = "ann";
    step->stepVars().group = "dev";
    node = new Node;
    task = new Task;
    task->instanceCount = 2;
    node->addTask(task);
    step->addNode(node);
    // The record comes from the machine registry, which TearDown clears, so a test must not delete
    // it. The model kinds are registered first because the cast needs a ZqMachine.
    m = dynamic_cast<ZqMachine*>(Machine::get_machine("m1"));
  }
  void TearDown() override {
    // The current result is static and would outlive a test that stopped before transferring it,
    // so it is deleted and cleared for the next one.
    delete StepScheduleResult::_current_schedule_result;
    StepScheduleResult::_current_schedule_result = nullptr;
    step->rel_ref("test");
    Machine::clear_registry();
    CaptureTest::TearDown();
  }
  // The list receives the new resource, and the returned pointer lets the test watch its amounts
  // afterwards.
  ZqResource* resource(ContextList<ZqResource>& list, const char* name, uint64_t total,
                       int flags = 0) {
    auto* r = new ZqResource(name, total);
    r->flags = flags;
    ContextList<ZqResource>::cursor_t at = nullptr;
    list.insert_last(r, at);
    return r;
  }
  Step* step = nullptr;
  Node* node = nullptr;
  Task* task = nullptr;
  ZqMachine* m = nullptr;
  ZqCluster cluster;
};

}  // namespace

TEST_F(StepResourcesTest, ResolutionBooksAndUndoesAndUseAndReleaseRoundTrip) {
  ZqResource* licenses = resource(cluster.resources, "Licenses", 10, ZqResource::RELEASED_ON_PREEMPT);
  ZqResource* memory = resource(m->resources, "ConsumableMemory", 1000);
  task->addResourceReq("licenses", 3);  // per task: 6 per node instance
  task->addResourceReq("ConsumableMemory", 100);
  task->addResourceReq("Elsewhere", 1);  // neither set holds it: not theirs to meet

  // This is the need of a single task, not yet multiplied by the two task instances. The request
  // says "licenses" and the resource "Licenses", so names match whatever their case.
  EXPECT_EQ(licenses->amountUsedByTask(step), 3u);
  EXPECT_EQ(memory->amountUsedByTask(step), 100u);
  // Without a machine the cluster's own resources count: 10 licenses at 6 per instance allow 1.
  // With m1, 1000 of memory at 200 per instance allows 5.
  EXPECT_EQ(cluster.resolveHowManyResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL), 1);
  EXPECT_EQ(cluster.resolveHowManyResources(node, 0, m, 0, ZqResource::TYPE_ALL), 5);
  // This machine holds none of the requested resources, so it sets no limit and the answer is
  // INT_MAX.
  EXPECT_EQ(cluster.resolveHowManyResources(node, 0, dynamic_cast<ZqMachine*>(
                                                          Machine::get_machine("bare")),
                                            0, ZqResource::TYPE_ALL),
            INT_MAX);

  // One instance fits the floating licenses; a second resolution finds nothing left to meet,
  // and after the states are reset the held 6 leave no room for another 6.
  cluster.initializeResourceReqState(node, ZqResource::TYPE_ALL);
  EXPECT_EQ(cluster.resolveResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL), 0);
  EXPECT_EQ(licenses->amount.getAmountRequirement(), 6u);
  EXPECT_EQ(cluster.resolveResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL), 0);
  // Resetting the states makes the requirements unmet again but does not give back the 6 already
  // booked. The next call therefore needs 12 of 10 and fails.
  cluster.initializeResourceReqState(node, ZqResource::TYPE_ALL);
  EXPECT_EQ(cluster.resolveResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL), -1);
  cluster.undoResolveResources(node, nullptr, ZqResource::TYPE_ALL);  // nothing met: no change
  EXPECT_EQ(licenses->amount.getAmountRequirement(), 6u);
  // The memory requirement is still unmet after the failed license round, so 2 * 100 is booked on
  // the machine.
  EXPECT_EQ(cluster.resolveResources(node, 0, m, 0, ZqResource::TYPE_ALL), 0);
  EXPECT_EQ(memory->amount.getAmountRequirement(), 200u);
  // Undoing for a machine takes back what was booked there, and the 200 returns to 0.
  cluster.undoResolveResources(node, m, ZqResource::TYPE_ALL);
  EXPECT_EQ(memory->amount.getAmountRequirement(), 0u);

  // Charged to the step on both sets, then given back.
  EXPECT_EQ(cluster.useResources(node, 1, m, ZqResource::TYPE_ALL), 1);
  EXPECT_EQ(licenses->amountUsedByStep(step), 6u);
  EXPECT_EQ(memory->amountUsedByStep(step), 200u);
  // With 6 of 10 licenses used, the 4 that are left cannot serve another instance.
  EXPECT_EQ(cluster.resolveHowManyResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL), 0);
  EXPECT_EQ(cluster.useResources(node, 1, m, ZqResource::TYPE_ALL), 0);  // licenses run out
  // The call above returned 0, yet the machine's memory was charged again, from 200 to 400. A 0
  // here does not mean that nothing was charged.
  EXPECT_EQ(memory->amountUsedByStep(step), 400u);
  // Gives back all 400 that the step holds on the machine, not just one instance's 200. The
  // licenses are given back by the call for the whole step further down.
  EXPECT_EQ(cluster.releaseResources(node, m, ZqResource::TYPE_ALL), 1);
  EXPECT_EQ(memory->used(), 0u);
  EXPECT_EQ(cluster.releaseResources(step, ZqResource::TYPE_PREEMPTABLE), 1);
  EXPECT_EQ(licenses->used(), 0u);
  // Nothing is held any more, and 0 reports that there was nothing to release.
  EXPECT_EQ(cluster.releaseResources(step, ZqResource::TYPE_ALL), 0);

  // Preemptable resources only: memory is not of that type.
  EXPECT_EQ(cluster.useResources(node, 1, m, ZqResource::TYPE_PREEMPTABLE), 1);
  EXPECT_EQ(memory->used(), 0u);
  EXPECT_EQ(licenses->used(), 6u);
}

TEST_F(StepResourcesTest, ClusterAndMachineResourcesTravelWithTheirRecords) {
  ZqResource* licenses = resource(cluster.resources, "Licenses", 10);
  licenses->consume(4, "h.1.0");
  ZqResource* alone = roundTrip<ZqResource>(*licenses, true);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->used(), 4u);
  EXPECT_EQ(alone->amountUsedByStep("h.1.0"), 4u);
  // The copies in this test carry no reference, so they are deleted directly.
  delete alone;
  licenses->usage_amounts[0] = -4;  // damaged: no negative use
  EXPECT_EQ(roundTrip<ZqResource>(*licenses, true), nullptr);
  // The valid amount is put back because the same resource travels again inside the cluster below.
  licenses->usage_amounts[0] = 4;
  cluster.cluster_name = "c1";
  resource(m->resources, "ConsumableCpus", 8);
  task->addResourceReq("Licenses", 2);
  task->taskVars().setExecutable(string("/bin/sh"));
  task->taskVars().execArgs = "-c true";
  {
    auto* copy = roundTrip<ZqCluster>(cluster, false);
    ASSERT_NE(copy, nullptr);
    ZqResource* r = copy->getResource("licenses");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->initial, 10u);
    EXPECT_EQ(r->amountUsedByStep("h.1.0"), 4u);
    delete copy;
  }
  for (bool fast : {false, true}) {
    auto* copy = roundTrip<Task>(*task, fast);
    ASSERT_NE(copy, nullptr) << fast;
    ZqResourceReq* req = copy->resourceReqs.getResourceReq("LICENSES");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->amount, 2u);
    // Setting the executable to "/bin/sh" also yields its base name, which must be present in the
    // copy.
    EXPECT_STREQ(copy->taskVars().execBase.data(), "sh") << fast;
    EXPECT_STREQ(copy->taskVars().execArgs.data(), "-c true") << fast;
    delete copy;
  }
}

TEST_F(StepResourcesTest, ScheduleResultRecordsPerMachineAndMovesIntoTheStep) {
  // Nothing happens without a current result.
  StepScheduleResult::setupMachineScheduleResult("m1");
  StepScheduleResult::storeMachineResult(StepScheduleResult::REQUEST_NOT_MET, "x");
  EXPECT_EQ(StepScheduleResult::_current_schedule_result, nullptr);

  // Opens a current result for this step; the store calls that follow write into it without naming
  // the step.
  StepScheduleResult::setupScheduleResult(step);
  StepScheduleResult::_current_schedule_phase = 1;
  struct Case {
    const char* machine;
    int code;
    int tasks;
  } cases[] = {
      {"m1", StepScheduleResult::RSET_TYPE_MISMATCH, 0},
      {"m2", StepScheduleResult::PARALLEL_THREADS, 0},
      {"m3", StepScheduleResult::AFFINITY_REQUIREMENT, 1},
      {"m4", StepScheduleResult::AFFINITY_PREFERENCE, 3},
      {"m5", StepScheduleResult::REQUEST_NOT_MET, 2},
  };
  for (const Case& c : cases) {
    // Selects the machine that the next two store calls write to, so it has to come first.
    StepScheduleResult::setupMachineScheduleResult(c.machine);
    StepScheduleResult::storeMachineResult(
        c.code, "This machine cannot meet the %s request. Tasks = %d, needed = %d.", "RSet",
        c.tasks, 4);
    StepScheduleResult::storeMachineTasksMet(c.tasks);
  }
  StepScheduleResult::setupMachineScheduleResult("m6");  // examined, nothing against it
  StepScheduleResult::storeGlobalScheduleResult(
      StepScheduleResult::NOT_ENOUGH_RESOURCES, "Not enough %s to start step %s, available = %d, needed = %d",
      "machines", "h.1.0", 2, 3);
  // A machine examined again starts over: with a new refusal, or with nothing against it.
  StepScheduleResult::setupMachineScheduleResult("m1");
  StepScheduleResult::storeMachineResult(StepScheduleResult::REQUEST_NOT_MET, "again");
  StepScheduleResult::setupMachineScheduleResult("m2");

  JobStep other;
  other.stepId = "h.1.1";
  // The current result belongs to the fixture's step, so this call leaves it in place for the next
  // transfer to move.
  StepScheduleResult::transferScheduleResult(&other);  // not its result
  EXPECT_EQ(other.scheduleResult, nullptr);
  StepScheduleResult::transferScheduleResult(step);
  // The result moves rather than being copied: the step now holds it and the static pointer is
  // empty.
  EXPECT_EQ(StepScheduleResult::_current_schedule_result, nullptr);
  StepScheduleResult* r = step->scheduleResult;
  ASSERT_NE(r, nullptr);
  // The codes are compared as plain numbers here and for m1 below, so renumbering the constants
  // would make this test fail.
  EXPECT_EQ(r->globalCode, 714);
  EXPECT_EQ(r->phase, 1);
  EXPECT_STREQ(r->globalMessage.data(),
               "Not enough machines to start step h.1.0, available = 2, needed = 3");
  // m1 to m6 have one entry each; examining m1 and m2 again replaced their entries instead of
  // adding more.
  EXPECT_EQ(r->machines().size(), 6u);
  for (const Case& c : cases) {
    const StepScheduleResult::MachineResult* got = r->machineResult(c.machine);
    ASSERT_NE(got, nullptr) << c.machine;
    EXPECT_STREQ(got->machine.data(), c.machine);
    if (std::string(c.machine) == "m1") {
      EXPECT_EQ(got->code, 815);
      EXPECT_STREQ(got->message.data(), "again");
      // No task count was stored in the second examination. The -1 says so, and the 0 from the
      // first has not survived.
      EXPECT_EQ(got->tasksMet, -1);
      continue;
    }
    if (std::string(c.machine) == "m2") {
      EXPECT_EQ(got->code, 0);
      EXPECT_STREQ(got->message.data(), "");
      EXPECT_EQ(got->tasksMet, -1);
      continue;
    }
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->tasksMet, c.tasks);
    EXPECT_EQ(std::string(got->message.data()),
              "This machine cannot meet the RSet request. Tasks = " + std::to_string(c.tasks) +
                  ", needed = 4.");
  }
  // A machine examined without a refusal has an entry with code 0, while one that was not examined
  // has no entry at all.
  EXPECT_EQ(r->machineResult("m6")->code, 0);
  EXPECT_EQ(r->machineResult("m7"), nullptr);
  string text;
  r->format(text);
  EXPECT_NE(std::string(text.data()).find("\n  m5: 815 This machine"), std::string::npos);
  // The text leaves out m6, which has nothing against it.
  EXPECT_EQ(std::string(text.data()).find("m6"), std::string::npos);

  // A new attempt's result replaces the step's earlier one.
  StepScheduleResult::setupScheduleResult(step);
  StepScheduleResult::transferScheduleResult(step);
  EXPECT_NE(step->scheduleResult, nullptr);
  // The new attempt examined no machine, so an empty result proves that the earlier six entries
  // were not merged in.
  EXPECT_EQ(step->scheduleResult->machines().size(), 0u);
}

TEST_F(StepResourcesTest, VirtualSpacesKeepTheirTimesInOrderAcrossSwaps) {
  VirtualSpaceTable& t = *virtual_spaces();
  // The table is reached through virtual_spaces() rather than made here, so it is first brought to
  // a known size.
  t.reset(3);
  t.setTime(0, 100);
  t.setTime(1, 300);
  t.setTime(2, 200);
  EXPECT_STREQ(t.orderText().data(), "V0@100 V1@300 V2@200");
  t.swapOrder(1);  // V1 and V2 change places; their slots keep their times
  EXPECT_STREQ(t.orderText().data(), "V0@100 V1@200 V2@300");
  // A space finds its time through its slot. After the swap, space 1 points to slot 2, which still
  // holds 200, and space 2 points to slot 1 with 300. Nothing in the times themselves has moved.
  EXPECT_EQ(t.slots[1], 2);
  EXPECT_EQ(t.slots[2], 1);
  // Spaces are numbered 0 to 2 here; asking for one beyond them gives 0.
  EXPECT_EQ(t.timeOf(3), 0);
  // Position 2 is the last, so it has no following neighbour to change places with.
  t.swapOrder(2);  // beyond the map: nothing
  EXPECT_EQ(t.slots[2], 1);
  t.reset(1);
  EXPECT_EQ(t.times.size(), 1);
  EXPECT_EQ(t.freeSlots.size(), 0);
}

TEST_F(StepResourcesTest, UsageTotalsAndFairShareDataFromTheMachineUsages) {
  EXPECT_EQ(step->getFairShareData("test", 0), nullptr);  // nothing used
  // Each record counts as one event, so the event total below equals the number of dispatches. The
  // machine usage that receives the record takes it over.
  auto dispatch = [](int64_t user, int64_t sys) {
    auto* d = new DispatchUsage;
    d->stepUserTime = user;
    d->stepSystemTime = sys;
    d->eventCount = 1;
    return d;
  };
  // machineUsage makes the entry on first use and returns the same one afterwards, so both
  // dispatches gather under m1.
  step->machineUsage("m1")->addDispatchUsage(dispatch(1000000, 500000));
  step->machineUsage("m1")->addDispatchUsage(dispatch(2000000, 0));
  step->machineUsage("m2")->addDispatchUsage(dispatch(4000000, 0));
  EXPECT_EQ(step->machineUsage("m1"), step->findMachineUsage("m1"));
  step->recalcUsageTotal();
  // User time alone: 1000000 + 2000000 + 4000000. The 500000 of system time is kept apart from it.
  EXPECT_EQ(step->dispatchPart.view().usageTotal.stepUserTime, 7000000);
  EXPECT_EQ(step->dispatchPart.view().usageTotal.eventCount, 3);

  struct Case {
    int flag;
    double cpu;
  } cases[] = {{0, 7.5}, {1, 6.0}};  // the whole step; the last dispatch on each machine
  for (const Case& c : cases) {
    FairShareHashtable* table = step->getFairShareData("test", c.flag);
    ASSERT_NE(table, nullptr);
    // The lookups run while the table is locked, and the lock is released before the table is
    // deleted. The returned table belongs to the caller.
    table->writeLock("test");
    // The key combines the name with its kind, so a user and a group are separate records. Each is
    // charged the full amount; it is not divided between them.
    FairShareData* user = table->do_find(FairShare::formKey(string("ann"), FairShare::USER));
    FairShareData* group = table->do_find(FairShare::formKey(string("dev"), FairShare::GROUP));
    ASSERT_NE(user, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_DOUBLE_EQ(user->cpu(), c.cpu) << c.flag;
    EXPECT_DOUBLE_EQ(group->cpu(), c.cpu);
    table->releaseLock("test");
    delete table;
  }
}

namespace {

// A machine record of a kind of its own, as a daemon's subclass has.
class OtherMachine : public ZqMachine {
 public:
  // Differs from ZqMachine in its kind number alone, which is what isHybrid looks at.
  ZQ_Type sub_type() const override { return static_cast<ZQ_Type>(950); }
};

}  // namespace

TEST_F(StepResourcesTest, HybridMachineKindsKeepTheirValuesOnReInit) {
  auto* other = new OtherMachine;
  other->get_ref("test");
  other->max_starters = 9;
  EXPECT_EQ(ZqMachine::isHybrid(other->sub_type()), 0);
  EXPECT_EQ(other->reInit(), 0);  // no configuration installed
  ZqMachine::markHybridKind(other->sub_type());
  // Marking the same kind a second time does no harm and changes nothing.
  ZqMachine::markHybridKind(other->sub_type());
  EXPECT_EQ(ZqMachine::isHybrid(other->sub_type()), 1);
  // The mark applies to the exact kind number and does not spread to the base class's kind.
  EXPECT_EQ(ZqMachine::isHybrid(KIND_ZqMachine), 0);
  // Still no configuration is installed, but a hybrid kind now succeeds where it failed above and
  // keeps max_starters as it was.
  EXPECT_EQ(other->reInit(), 1);
  EXPECT_EQ(other->max_starters, 9);
  // An ordinary machine still gets 0, so marking the other kind did not change how this one is
  // handled.
  EXPECT_EQ(m->reInit(), 0);
  // This record was made with new rather than taken from the registry, so the test drops its own
  // reference.
  other->rel_ref("test");
}
