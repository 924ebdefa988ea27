// What the negotiator does with Grallix partitions around the search: the start defines,
// boots and shares the step's partition, the end frees or keeps it, each cycle ties steps to
// their partitions again and ranks the reusable ones, and a reservation's partition reaches
// the reservation counts and include marks.
#include <cfloat>
#include <cstring>

#include "cm/grallix/cmGxStart.h"
#include "cm/model/cmFairShare.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "tests/cm/GxStepFixture.h"

namespace {

// Drives the partition code of the start, the end, the scheduling cycle and the reservations
// against the simulated control system, then compares what the manager's records, the step's
// fields and the control system say afterwards. Most cases of the start, the end and the cycle
// first call with(), which sets the machine up again from text lines and loads a new partition
// manager from it. The step and the manager's records point at each other, so tests untie them
// before the manager goes. The reservation tests fill partition records by name and watch counts
// and marks on the machine, while the selection tests run the whole search and check that it
// defines and boots nothing.
const char* const kOurs1 = "ZQ26123000000001";
const char* const kOurs2 = "ZQ26123000000002";
const char* const kOurs3 = "ZQ26123000000003";
// Builds one line of the simulator's state file. ours(kOurs3, "R000,R100") gives a partition over
// two BPs in state 2, since bps takes a comma-separated list as it stands. State 2 is also what
// the start test expects of a partition it has just booted.
std::string ours(const char* id, const char* bps, int state = 2) {
  return std::string("partition ") + id + " state " + std::to_string(state) + " desc \"Zorqen Partition\" bps " + bps;
}

// Declares its own manager_, the partition manager, which hides the cmGxManager of the same name
// in GxFixture. Code here that needs the other one has to write GxFixture::manager_.
class GxCycleTest : public GxStepFixture {
 protected:
  void SetUp() override {
    GxStepFixture::SetUp();
    step_->stepId = "host.1.0";
    step_->owner = "alice";
  }
  // The partition manager was built on machine_.get(), and the base tear-down destroys that
  // machine, so the manager has to go first.
  void TearDown() override {
    manager_.reset();
    GxStepFixture::TearDown();
  }
  // The machine with these partition lines, and a partition manager holding their records.
  void with(const std::vector<std::string>& lines) {
    // The old manager points at the machine that SetUpAgain is about to replace, so it is dropped
    // before and a new one is made after.
    manager_.reset();
    SetUpAgain(lines);
    // The same identity as in SetUp, given again because the machine and its step are set up anew.
    // Job lines in the state text refer to the step as host.1.0.
    step_->stepId = "host.1.0";
    step_->owner = "alice";
    manager_ = std::make_unique<cmGxPartitionManager>(machine_.get());
    // A failing ASSERT_EQ returns from with() alone; the calling test still runs on, so its later
    // failures may only follow from this one.
    ASSERT_EQ(manager_->loadPartitions(), 0);
  }
  // A new partition of one BP as the search plans it: not defined yet, no id given.
  cmGxPartition* planned(const char* bpId) {
    // Fills by hand what a search would leave in a record. The BP goes in twice, as a name and as
    // a pointer, and both must mean the same BP; 512 c-nodes belong to one whole BP, so the shape
    // is 1x1x1.
    cmGxPartition* p = record("", 0);
    p->setDefaultParameters();
    // The generated name is the key under which the tests ask the control system about the
    // partition, both after a start that worked and after one that was refused.
    p->name = generatePartitionID();
    p->bpNames.insert(bpId);
    p->bps = {bp(bpId)};
    p->shape = Size3D(1, 1, 1);
    p->cnodes = 512;
    return p;
  }
  // The partition's state in the control system; -1 when it has none of that id.
  int stateThere(const string& id) {
    // Reads through a throwaway record that carries nothing but the id, so the answer comes from
    // the control system and not from what the manager remembers. Any failed read turns into -1,
    // which differs from 0, the state of a partition that is defined but not booted.
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.name = id;
    return p.loadResources() == 0 ? p.state : -1;
  }
  std::unique_ptr<cmGxPartitionManager> manager_;
};

// ---- the start ----

TEST_F(GxCycleTest, TheStartBootsThePartitionAndTheStepShowsIt) {
  with({ours(kOurs1, "R100"), ours(kOurs2, "R100")});
  manager_->findPartition(kOurs2)->step = newStep();  // another step took it since the plan
  cmGxPartition* p = planned("R000");
  step_->gxPartition(p);
  // Three kinds of id in one list: one that may be removed, one taken by a step in the meantime,
  // and one that has no record at all. The last must neither fail the start nor create a record.
  step_->gx_interfering = {kOurs1, kOurs2, "UNKNOWN"};
  ASSERT_EQ(gxStartStepPartition(step_, manager_.get()), 0);
  EXPECT_EQ(stateThere(p->name), 2);
  EXPECT_EQ(p->step, step_);
  // The whole list is cleared, including the id whose partition was kept, so a later start does
  // not work through it again.
  EXPECT_TRUE(step_->gx_interfering.empty());
  EXPECT_EQ(stateThere(kOurs1), -1);  // ours and reusable: removed
  EXPECT_EQ(stateThere(kOurs2), 2);   // in use: kept
  EXPECT_EQ(manager_->findPartition("UNKNOWN"), nullptr);
  const StepGrallix& g = step_->grallix.view();
  EXPECT_EQ(g.gxPartitionId, p->name);
  // Size and shape come from planned(): one BP of 512 c-nodes.
  EXPECT_EQ(g.gxSize, 512);
  EXPECT_EQ(g.gxShape, "1x1x1");
  ASSERT_EQ(g.gxBPs.size(), 1);
  EXPECT_EQ(g.gxBPs[0], "R000");
  // The step outlives the manager's records in this test, so the tie is undone before TearDown
  // drops them.
  step_->gxPartition(nullptr);
}

TEST_F(GxCycleTest, ARefusedStartLeavesTheStepItsMessage) {
  // The fault line makes the bridge refuse to create a partition, so the start fails before
  // anything could boot.
  with({"fail create_partition rc 2"});
  cmGxPartition* p = planned("R000");
  step_->gxPartition(p);
  // Opened after the set-up, so the count of one below covers the lines of the start alone.
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(gxStartStepPartition(step_, manager_.get()), 1);
  EXPECT_EQ(stateThere(p->name), -1);  // the definition taken away again
  EXPECT_EQ(log.count("GX: ERROR booting partition or adding user. Step returned back to idle queue"), 1);
  const std::string want = "Error booting partition or adding user" + std::string(p->name.data()) + ". Step returned to idle.\n";
  // Searched for as a part of the messages, because the step may carry other text around it.
  EXPECT_NE(std::string(step_->getMessages().data()).find(want), std::string::npos) << step_->getMessages().data();
  step_->gxPartition(nullptr);
  // A step with no partition gets the same code 1 as a refused one, so the caller has one failure
  // to handle.
  EXPECT_EQ(gxStartStepPartition(step_, manager_.get()), 1);  // no partition planned
}

TEST_F(GxCycleTest, TheEndFreesThePartitionOrKeepsItForReuse) {
  // Freeing depends on three inputs: the partition stays booted only with reuse on, no preemption
  // and type 0, and changing any one of them frees it. The list entry does not depend on them
  // here, because the job line keeps a job on the partition in all four cases.
  const struct {
    const char* what;
    bool reuse, preempted;
    int type;
    bool freed, listed;
  } cases[] = {
      {"reuse on, HPC: kept booted", true, false, 0, false, true /* its job still runs there */},
      {"reuse off", false, false, 0, true, true},
      {"preempted", true, true, 0, true, true},
      {"high-throughput", true, false, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set up again for each case, since the previous one may have freed the partition and put both
    // ids on the manager's list. The job line is what makes the partition count as still occupied.
    with({ours(kOurs1, "R000"), ours(kOurs2, "R100"), "job host.1.0 partition " + std::string(kOurs1) + " state 2"});
    cmGxPartition* p = manager_->findPartition(kOurs1);
    step_->gxPartition(p);
    // The tie is made by hand in both directions, step to partition and partition to step, as the
    // end has to undo it from either side.
    p->step = step_;
    p->jobName = "host.1.0";
    // The type is read from the request in stepVars(), while the partition id set below lies in
    // the step's own Grallix data; the two are separate objects.
    step_->stepVars().grallix.make().gxPartitionType = c.type;
    // The step ends with an interfering partition still noted. Its id must reach the manager's
    // list whatever happens to the step's own partition.
    step_->gx_interfering = {kOurs2};
    step_->gx_partition_assigned = 1;
    step_->grallix.make().gxPartitionId = kOurs1;
    gxStepEnded(step_, manager_.get(), c.reuse, c.preempted);
    // A freed partition is still defined and reads as state 0; -1 here would mean that it had been
    // removed altogether.
    EXPECT_EQ(stateThere(kOurs1), c.freed ? 0 : 2);
    EXPECT_EQ(manager_->isOnTerminatingAndAvailablePartitions(kOurs1), c.listed);
    EXPECT_TRUE(manager_->isOnTerminatingAndAvailablePartitions(kOurs2));
    // The step (back to idle when it was vacated) holds nothing the next set-up would tie again.
    EXPECT_EQ(step_->gxPartition(), nullptr);
    EXPECT_EQ(step_->gx_partition_assigned, 0);
    EXPECT_EQ(step_->grallix.view().gxPartitionId.length(), 0);
  }
  // A reusable partition that nothing runs on any more is not listed: the next step takes it.
  with({ours(kOurs1, "R000")});
  // The same inputs as the first case, reuse on and no preemption, but without a job line and
  // without a job name on the record.
  cmGxPartition* p = manager_->findPartition(kOurs1);
  step_->gxPartition(p);
  p->step = step_;
  gxStepEnded(step_, manager_.get(), true, false);
  EXPECT_FALSE(manager_->isOnTerminatingAndAvailablePartitions(kOurs1));
  EXPECT_EQ(stateThere(kOurs1), 2);
  step_->gxPartition(nullptr);
}

// ---- the cycle ----

TEST_F(GxCycleTest, AStepFindsItsPartitionAgainOrSaysItIsLost) {
  with({ours(kOurs1, "R000", 3)});
  step_->grallix.make().gxPartitionId = kOurs1;
  step_->gx_partition_assigned = 1;
  // The last two arguments end up in the step's gxDbJobId and gxJobState, while the partition
  // state 3 is taken from the record.
  Hard::tieStepToPartition(step_, manager_.get(), 77, 2);
  cmGxPartition* p = manager_->findPartition(kOurs1);
  EXPECT_EQ(step_->gxPartition(), p);
  EXPECT_EQ(p->step, step_);
  EXPECT_EQ(step_->grallix.view().gxPartitionState, 3);
  EXPECT_EQ(step_->grallix.view().gxDbJobId, 77);
  EXPECT_EQ(step_->grallix.view().gxJobState, 2);

  // Next cycle the record is a fresh load's: the step lets the old one go and takes the new.
  ASSERT_EQ(manager_->loadPartitions(), 0);
  // Compared with a new lookup and not with p, because the reload replaced the records and p may
  // no longer be valid.
  Hard::tieStepToPartition(step_, manager_.get(), -1, 0);
  EXPECT_EQ(step_->gxPartition(), manager_->findPartition(kOurs1));

  cmStep* lost = newStep();
  lost->stepId = "host.2.0";
  // No partition of this id is in the state text, so the lookup fails although the step says it
  // was assigned one.
  lost->grallix.make().gxPartitionId = "ZQ26123000000099";
  lost->gx_partition_assigned = 1;
  LogCapture log(D_FULLDEBUG);
  Hard::tieStepToPartition(lost, manager_.get(), -1, 0);
  // Nothing is tied on a failed lookup, and both messages below appear exactly once for it.
  EXPECT_EQ(lost->gxPartition(), nullptr);
  EXPECT_EQ(log.count("GX: ERROR in void Hard::initializeGrallixResources(): cannot load step's host.2.0 partition "
                      "ZQ26123000000099. Maybe it is not in database."),
            1);
  EXPECT_EQ(log.count("GX: partition ZQ26123000000099 was not found in database."), 1);
  step_->gxPartition(nullptr);
}

// The busy partitions leave the real counts once a cycle: every state from 1 to 6 and any
// partition a step runs on, except one whose step is being started; every partition takes
// its job's name.
TEST_F(GxCycleTest, BusyPartitionsLeaveTheRealCountsUnlessTheirStepIsStarting) {
  // The fields are the partition's state, whether the step runs on it, whether that step is being
  // started, and the units expected on the BP. {3, true, true} takes 0 because the starting step
  // is on the partition; {2, false, true} takes 1 because a starting step elsewhere changes
  // nothing for this partition.
  struct Case {
    int state;
    bool onStep, starting;
    int taken;
  } cases[] = {{0, false, false, 0}, {1, false, false, 1}, {6, false, false, 1}, {0, true, false, 1},
               {3, true, true, 0},   {2, false, true, 1}};
  for (const Case& c : cases) {
    with({ours(kOurs1, "R000", c.state), "job J1 partition " + std::string(kOurs1) + " state 2"});
    // Parallel lists with one entry per job, matched by position.
    std::vector<string> names{string("J1")};
    std::vector<int> ids{-1}, states{0};
    // The jobs are loaded into the cmGxManager, which is then handed to setupPartitionData; that
    // is where the job name J1 checked below comes from, so this must run first.
    ASSERT_EQ(GxFixture::manager_->loadJobs(names, ids, states), 0);
    cmGxPartition* p = manager_->findPartition(kOurs1);
    if (c.onStep) p->step = step_;
    step_->in_start_collection = c.starting;
    // Cleaned before counting, so that the 0 or 1 read below comes from this one pass.
    machine_->cleanPartitionData();
    // The manager asks the caller which steps are being started, through this predicate, and
    // leaves their partitions uncounted.
    manager_->setupPartitionData(GxFixture::manager_.get(), [](cmStep* s) { return s->in_start_collection != 0; });
    EXPECT_EQ(bp("R000")->exclusive.getReal(), c.taken) << c.state << c.onStep << c.starting;
    // R100 is not part of the partition and must stay untouched in all cases.
    EXPECT_EQ(bp("R100")->exclusive.getReal(), 0);
    EXPECT_STREQ(p->jobName.data(), "J1");
    // The tie and the flag are taken back before the next case replaces the records.
    p->step = nullptr;
    step_->in_start_collection = 0;
  }
}

// Orders the idle queue by step id as text. That is enough for h.1.0 to h.4.0, but h.10.0 would
// sort before h.2.0.
int byId(void* a, void* b) {
  return strcmp(static_cast<cmStep*>(a)->id().data(), static_cast<cmStep*>(b)->id().data());
}

// Three claims start at weight 5 and go down by one for each later step, which keeps the last at
// 3, above the 2 of a partition nobody claims. The sizes must fit: h.1 and h.2 ask for 512 and
// share out the two single BPs, h.3 asks for 1024 and gets the pair.
TEST_F(GxCycleTest, EarlierIdleStepsClaimReusablePartitionsWithHigherWeights) {
  with({ours(kOurs1, "R000"), ours(kOurs2, "R100"), ours(kOurs3, "R000,R100")});
  BTreeManager<cmStep, cmStep> idle(byId);
  std::vector<cmStep*> steps;
  const std::pair<const char*, int> asks[] = {{"h.1.0", 512}, {"h.2.0", 512}, {"h.3.0", 1024}, {"h.4.0", 512}};
  for (const auto& [id, size] : asks) {
    cmStep* s = newStep();
    s->stepId = id;
    s->jobType = Step::JOB_GRALLIX;
    s->stepVars().grallix.make().gxSize = size;
    idle.enqueue(s, nullptr);
    steps.push_back(s);
  }
  steps[3]->in_start_collection = 1;  // being started: claims nothing
  Hard hard;
  hard.preschedule_grallix_reusable_partitions(idle, manager_.get(), machine_.get());
  std::vector<cmGxPartition*> order;
  // Holds the manager's own records, which are not reloaded in this test, so the same list serves
  // again after the second ranking.
  manager_->getReusablePartitions(order);
  ASSERT_EQ(order.size(), 3u);
  // Claims in the order h.1, h.2, h.3: the earliest weighs 5, the last 3.
  std::vector<int> halves;
  for (cmGxPartition* p : order)
    if (p->cnodes == 512) halves.push_back(p->reuseWeight);
  // The order in the vector matters: among the partitions of 512 c-nodes the manager gives the
  // heavier one first. Where the one of 1024 stands is left open.
  EXPECT_EQ(halves, (std::vector<int>{5, 4}));
  EXPECT_EQ(manager_->findPartition(kOurs3)->reuseWeight, 3);

  // One step for one partition: weight 3; the partitions nobody claims keep 2.
  for (size_t i = 1; i < steps.size(); ++i) idle.dequeue(steps[i]);
  hard.preschedule_grallix_reusable_partitions(idle, manager_.get(), machine_.get());
  halves.clear();
  for (cmGxPartition* p : order)
    if (p->cnodes == 512) halves.push_back(p->reuseWeight);
  // Read through the old list, so this also says that h.1.0 claims the same partition as before.
  EXPECT_EQ(halves, (std::vector<int>{3, 2}));
  EXPECT_EQ(manager_->findPartition(kOurs3)->reuseWeight, 2);
  idle.dequeue(steps[0]);
}

TEST_F(GxCycleTest, TheFairShareComputeNodesCountInSixtyFourBits) {
  // These are process-wide values that other tests use too, so they are saved here and put back at
  // the end.
  const bool wasOn = FairShare::isOn.load();
  const int wasShares = FairShare::fair_share_total_shares.load(), wasInterval = FairShare::fair_share_interval.load();
  FairShare::isOn = true;
  FairShare::fair_share_interval = 10000000;
  // With no shares there is nothing to divide by, and the result is the largest double in place of
  // a division by zero.
  FairShare::fair_share_total_shares = 0;
  cmFairShare::number_of_GX_cnodes = 0;
  Hard::countGrallixComputeNodes(machine_.get());
  // Two BPs of 512 c-nodes each.
  EXPECT_EQ(cmFairShare::number_of_GX_cnodes, 1024);
  EXPECT_EQ(cmFairShare::cnode_seconds_per_share, DBL_MAX);  // no shares at all
  FairShare::fair_share_total_shares = 10;
  cmFairShare::number_of_GX_cnodes = 0;
  Hard::countGrallixComputeNodes(machine_.get());
  // 1024 x 10,000,000 x 1200 / 10: past what an int holds on the way.
  EXPECT_DOUBLE_EQ(cmFairShare::cnode_seconds_per_share, 1024.0 * 10000000.0 * 1200.0 / 10);
  // Only EXPECT checks stand above, so these lines are reached even when one of them fails.
  FairShare::isOn = wasOn;
  FairShare::fair_share_total_shares = wasShares;
  FairShare::fair_share_interval = wasInterval;
}

// ---- reservations ----

class GxReservedTest : public GxCycleTest {
 protected:
  // A reservation's partition record: BPs, cards, I/O nodes and wires by name.
  cmGxPartition* reservedOf(std::vector<const char*> bps, std::vector<std::string> cards, int64_t cnodes,
                            std::vector<std::string> ions = {}, std::vector<std::string> wires = {}) {
    // Gives names and no pointers, as the code under test has to find each component in the
    // machine by its name.
    cmGxPartition* p = record("R.1.r", 2);
    for (const char* b : bps) p->bpNames.insert(b);
    for (const std::string& c : cards) p->nodeCardNames.insert(c.c_str());
    for (const std::string& i : ions) p->ioNodeNames.insert(i.c_str());
    for (const std::string& w : wires) p->wireIds.push_back(w.c_str());
    p->cnodes = cnodes;
    // A partition counts as small as soon as it names node cards; without any it covers whole BPs.
    p->small = !cards.empty();
    return p;
  }
  // Two-digit card names from N00 upward: cards(2) gives N00 and N01, and from ten on no zero is
  // put in front.
  static std::vector<std::string> cards(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back((i < 10 ? "N0" : "N") + std::to_string(i));
    return out;
  }
  int real(GxAmount& a) { return a.getReal(); }
};

// The size decides where the unit goes. Below a whole BP the BP takes it in reservedSmall, and a
// partition below a whole card does the same to the card, so reserved is kept for components that
// are taken entirely.
TEST_F(GxReservedTest, AReservedPartitionTakesOneUnitOnWhatItReaches) {
  cmGxNodeCard* n0 = card("R000", "N00");
  cmGxNodeCard* n7 = card("R000", "N07");
  // I/O nodes are named with their card in front, because the reservation's list does not say
  // otherwise which card they belong to.
  const std::string io0 = std::string("N00-") + n0->ioNodes[0]->id.data();
  {
    SCOPED_TRACE("16 c-nodes: one I/O node of one card");
    cmGxPartition* p = reservedOf({"R000"}, {"N00"}, 16, {io0});
    ASSERT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 0);
    EXPECT_EQ(real(bp("R000")->reservedSmall), 1);
    EXPECT_EQ(real(bp("R000")->reserved), 0);
    EXPECT_EQ(real(n0->reservedSmall), 1);
    EXPECT_EQ(real(n0->reserved), 0);
    EXPECT_EQ(real(n0->ioNodes[0]->reserved), 1);
    EXPECT_EQ(real(n0->ioNodes[1]->reserved), 0);
    // Giving back must undo exactly what was taken. The blocks of this test share one machine, so
    // a unit left here would show up in the next one.
    ASSERT_EQ(machine_->increaseRealResourcesByReservedPartition(p), 0);
    EXPECT_EQ(real(n0->ioNodes[0]->reserved), 0);
    EXPECT_EQ(real(bp("R000")->reservedSmall), 0);
  }
  {
    SCOPED_TRACE("64 c-nodes: two cards and their quarter");
    cmGxPartition* p = reservedOf({"R000"}, cards(2), 64);
    ASSERT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 0);
    EXPECT_EQ(real(bp("R000")->reservedSmall), 1);
    EXPECT_EQ(real(n0->reserved), 1);
    EXPECT_EQ(real(card("R000", "N01")->reserved), 1);
    // Two cards are enough for the quarter to take its unit, though they do not fill it.
    EXPECT_EQ(real(n0->quarter->reserved), 1);
    ASSERT_EQ(machine_->increaseRealResourcesByReservedPartition(p), 0);
  }
  {
    SCOPED_TRACE("256 c-nodes: eight cards over two quarters, the last card's quarter counted");
    cmGxPartition* p = reservedOf({"R000"}, cards(8), 256);
    ASSERT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 0);
    EXPECT_EQ(real(n7->reserved), 1);
    EXPECT_EQ(real(n7->quarter->reserved), 1);
    EXPECT_EQ(real(n0->quarter->reserved), 0);
    ASSERT_EQ(machine_->increaseRealResourcesByReservedPartition(p), 0);
  }
  {
    SCOPED_TRACE("whole BPs and their cables; twice gives 2");
    cmGxPartition* p = reservedOf({"R000", "R100"}, {}, 1024, {}, {"CX_R000_R100_2", "CX_R100_R000_2"});
    wire("CX_R000_R100_2")->reserved.increaseRequirement(5);  // a requirement left over changes nothing
    ASSERT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 0);
    // The counts add up and are not flags, so two overlapping reservations can each be given back
    // on their own.
    ASSERT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 0);
    EXPECT_EQ(real(bp("R000")->reserved), 2);
    EXPECT_EQ(real(bp("R100")->reserved), 2);
    EXPECT_EQ(real(wire("CX_R000_R100_2")->reserved), 2);
    // A partition of whole BPs leaves the counts of the cards below them alone.
    EXPECT_EQ(real(n0->reserved), 0);
    EXPECT_EQ(real(bp("R000")->reservedSmall), 0);
  }
}

// In each case a component that exists comes before the missing one. All names therefore have to
// be found before the first count changes, or a refused call would leave units behind that nobody
// gives back.
TEST_F(GxReservedTest, AMissingComponentChangesNoCount) {
  const struct {
    const char* what;
    std::vector<const char*> bps;
    std::vector<std::string> cards;
    std::vector<std::string> wires;
    const char* message;
  } cases[] = {
      {"a wire", {"R000"}, {}, {"CX_R000_R100_2", "NOWIRE"},
       "RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"NOWIRE\" not found in gx machine"},
      {"a BP after the wires", {"R000", "R999"}, {}, {"CX_R000_R100_2"},
       "RES: decreaseRealResourcesByReservedPartition() ERROR: bp \"R999\" not found in gx machine"},
      {"a card", {"R000"}, {"N00", "N99"}, {},
       "RES: decreaseRealResourcesByReservedPartition() ERROR: nc \"N99\" not found in bp \"R000\" of gx machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with cards are 64 c-nodes, which goes down the path for small partitions; the others
    // are sized as a whole BP.
    cmGxPartition* p = reservedOf(c.bps, c.cards, c.cards.empty() ? 512 : 64, {}, c.wires);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(machine_->decreaseRealResourcesByReservedPartition(p), 1);
    EXPECT_EQ(log.count(c.message), 1);
    EXPECT_EQ(real(wire("CX_R000_R100_2")->reserved), 0);
    EXPECT_EQ(real(bp("R000")->reserved), 0);
    EXPECT_EQ(real(bp("R000")->reservedSmall), 0);
    EXPECT_EQ(real(card("R000", "N00")->reserved), 0);
  }
  // No partition at all is refused with the same code.
  EXPECT_EQ(machine_->decreaseRealResourcesByReservedPartition(nullptr), 1);
}

TEST_F(GxReservedTest, IncludeMarksFollowTheReservationsPartition) {
  cmReservation res;
  res.id = "c1.1.r";
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(machine_->addReservationToIncludeResources(&res), 1);
  EXPECT_EQ(log.count("RES: addReservationToIncludeResources() ERROR: invoked with reservation c1.1.r which has NULL "
                      "partition object"),
            1);
  // A partition of a whole BP marks everything below it as well: cards, their I/O nodes and
  // quarters, and the wires it names.
  res.setReservationGxPartition(reservedOf({"R000"}, {}, 512, {}, {"CX_R000_R100_2"}));
  ASSERT_EQ(machine_->addReservationToIncludeResources(&res), 0);
  cmGxNodeCard* n5 = card("R000", "N05");
  EXPECT_TRUE(bp("R000")->reservationInclude);
  EXPECT_TRUE(n5->reservationInclude);
  EXPECT_TRUE(n5->ioNodes[1]->reservationInclude);
  EXPECT_TRUE(n5->quarter->reservationInclude);
  EXPECT_TRUE(wire("CX_R000_R100_2")->reservationInclude);
  EXPECT_FALSE(bp("R100")->reservationInclude);
  // This partition does not set the small mark, so it is set by hand to see that the clearing
  // covers it too.
  n5->reservationIncludeSmall = true;
  machine_->initializeReservationIncludeResources();
  EXPECT_FALSE(bp("R000")->reservationInclude);
  EXPECT_FALSE(n5->reservationInclude);
  EXPECT_FALSE(n5->reservationIncludeSmall);
  EXPECT_FALSE(n5->ioNodes[1]->reservationInclude);
  EXPECT_FALSE(n5->quarter->reservationInclude);
  EXPECT_FALSE(wire("CX_R000_R100_2")->reservationInclude);

  // 16 c-nodes: the card's small mark and that I/O node only.
  cmGxNodeCard* n0 = card("R000", "N00");
  // Replaces the reservation's first partition. The marks of that one were cleared above, so what
  // is seen now comes from the new one alone.
  res.setReservationGxPartition(reservedOf({"R000"}, {"N00"}, 16, {std::string("N00-") + n0->ioNodes[0]->id.data()}));
  ASSERT_EQ(machine_->addReservationToIncludeResources(&res), 0);
  EXPECT_TRUE(bp("R000")->reservationIncludeSmall);
  EXPECT_FALSE(bp("R000")->reservationInclude);
  EXPECT_TRUE(n0->reservationIncludeSmall);
  EXPECT_FALSE(n0->reservationInclude);
  EXPECT_TRUE(n0->ioNodes[0]->reservationInclude);
  EXPECT_FALSE(n0->ioNodes[1]->reservationInclude);
  // The reservation lets the record go before either of them is destroyed.
  res.setReservationGxPartition(nullptr);
}

TEST_F(GxReservedTest, ACopyOfAReservationsPartitionFindsEveryComponent) {
  cmGxNodeCard* n0 = card("R000", "N00");
  // Takes the second I/O node, so a copy that simply picked the first of the card would be
  // noticed.
  cmGxPartition* src = reservedOf({"R000"}, {"N00"}, 16, {std::string("N00-") + n0->ioNodes[1]->id.data()});
  src->shape = Size3D(1, 1, 1);
  src->owner = "alice";
  cmGxPartition* copy = record("", 0);
  // The names are copied and then looked up in the machine; the pointer lists compared below are
  // the result of that lookup.
  ASSERT_TRUE(copy->initializeFromGxPartition(*src));
  EXPECT_EQ(copy->name, "R.1.r");
  EXPECT_EQ(copy->owner, "alice");
  EXPECT_EQ(copy->cnodes, 16);
  EXPECT_TRUE(copy->resourcesLoaded);
  EXPECT_EQ(copy->bps, std::vector<cmGxBP*>{bp("R000")});
  EXPECT_EQ(copy->nodeCards, std::vector<cmGxNodeCard*>{n0});
  EXPECT_EQ(copy->ioNodes, std::vector<cmGxIONode*>{n0->ioNodes[1]});

  cmGxPartition* bad = reservedOf({"R000"}, {"N00"}, 16, {"N00-NOPE"});
  LogCapture log(D_ALWAYS);
  // One name that can not be found makes the whole copy fail, even though the BP and the card were
  // there.
  EXPECT_FALSE(record("", 0)->initializeFromGxPartition(*bad));
  EXPECT_EQ(log.count("cmGxPartition::initializeFromGxPartition() ERROR: IONode \"N00-NOPE\" not found in NC \"N00\" of "
                      "gx_mach"),
            1);
  // A record built with nullptr has no machine to look the names up in, so the copy is refused.
  cmGxPartition lone(nullptr);
  lone.get_ref(nullptr);
  EXPECT_FALSE(lone.initializeFromGxPartition(*src));
}

}  // namespace

namespace {

// ---- a reservation's partition chosen ----

class GxSelectTest : public GxCycleTest {
 protected:
  // Starts with no partitions defined, so the search has to plan a new one on the free machine.
  void SetUp() override {
    GxCycleTest::SetUp();
    cluster_.grallix_active = 1;
    with({});
  }
  // Holds plain pointers, so it has to be made after the last with(), which replaces the manager.
  GxSearchScope scope() { return GxSearchScope{machine_.get(), manager_.get(), &cluster_}; }
  Hard hard_;
};

TEST_F(GxSelectTest, AReservationBySizeGetsAPartitionAndKeepsItsReasonsToItself) {
  scope_.reset();  // the reasons of the calling thread go to the cycle's list
  // Emptied here so that the empty text checked further down speaks for this test alone.
  SchedulingReasons::clear();
  const GxSearchScope sc = scope();
  cmGxPartition* p = selectGrallixResourcesForReservation(512, 1000, 4600, nullptr, 0, &hard_, &sc);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cnodes, 512);
  EXPECT_EQ(p->bpNames.size(), 1);
  EXPECT_EQ(stateThere(p->name), -1);  // chosen, nothing defined or booted
  // The selection hands its caller a reference, which the caller has to release.
  p->rel_ref(nullptr);
  // Too large: none, and the cycle's list holds nothing of it.
  EXPECT_EQ(selectGrallixResourcesForReservation(4096, 1000, 4600, nullptr, 0, &hard_, &sc), nullptr);
  EXPECT_EQ(SchedulingReasons::joined(), "");
  // Size 0 stands for no request of its own and works only together with a reservation, from whose
  // partition the size is then taken.
  EXPECT_EQ(selectGrallixResourcesForReservation(0, 1000, 4600, nullptr, 0, &hard_, &sc), nullptr);
}

// Every line logged while the selection runs looks into the shared manager: a record named
// after the reservation there would be seen by the collector and the query, on their threads.
class ManagerProbe : public PrinterObj {
 public:
  ManagerProbe(cmGxPartitionManager* m, const char* name) : manager_(m), name_(name) {}
  int open(const char*) override { return 0; }
  // Called for each printed line, on the thread that logs it, which is how the probe gets to look
  // in the middle of the selection. The text belongs to the printer object and is deleted here.
  int dprintfx(string* text) override {
    ++lines;
    if (manager_->findPartition(name_) != nullptr) ++seen;
    delete text;
    return 1;
  }
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &label_; }
  // lines shows that the probe ran at all; seen counts the lines at which the manager held the
  // name.
  int lines = 0, seen = 0;

 private:
  cmGxPartitionManager* manager_;
  string name_, label_{"probe"};
};

TEST_F(GxSelectTest, AReservationPlacedAgainIsTestedOnACopyTheSharedManagerNeverHolds) {
  const GxSearchScope sc = scope();
  cmGxPartition* p = selectGrallixResourcesForReservation(512, 1000, 4600, nullptr, 0, &hard_, &sc);
  ASSERT_NE(p, nullptr);
  cmReservation res;
  res.id = "c1.9.r";
  // The partition takes the reservation's id, the name that the probe looks for.
  p->name = res.id;
  res.setReservationGxPartition(p);
  // Releases the selection's reference. p is still read further down, so the reservation's own
  // reference must keep it alive.
  p->rel_ref(nullptr);
  auto* probe = new ManagerProbe(manager_.get(), "c1.9.r");
  auto* printer = new Printer(probe, ~(D_TERMLOG | D_NOHEADER));
  // An extra reference keeps the printer and its probe alive once the default printer is taken
  // away, so the counters can still be read.
  printer->get_ref();
  Printer::setDefPrinter(printer);
  cmGxPartition* again = selectGrallixResourcesForReservation(0, 2000, 5600, &res, 0, &hard_, &sc);
  Printer::setDefPrinter(nullptr);
  // Copied out before the release below, which may destroy the probe along with its printer.
  const int lines = probe->lines, seen = probe->seen;
  printer->rel_ref();
  ASSERT_NE(again, nullptr);
  // Without a fair number of lines, seen being 0 would prove nothing.
  EXPECT_GT(lines, 10);
  EXPECT_EQ(seen, 0) << "lines logged while the manager held the reservation's copy";
  EXPECT_EQ(again->name, "c1.9.r");
  EXPECT_EQ(again->bpNames.size(), 1);
  // Placed again on the same BP, for other times: the reservation's own partition must not stand
  // in its way.
  EXPECT_EQ(again->bpNames[0], p->bpNames[0]);
  EXPECT_EQ(manager_->findPartition("c1.9.r"), nullptr);
  again->rel_ref(nullptr);
  // A reservation without a partition can not be placed again.
  cmReservation none;
  none.id = "c1.8.r";
  EXPECT_EQ(selectGrallixResourcesForReservation(0, 2000, 5600, &none, 0, &hard_, &sc), nullptr);
  res.setReservationGxPartition(nullptr);
}

TEST_F(GxSelectTest, ANamedFreePartitionIsChosenWithoutABoot) {
  // The partition is defined but not booted and belongs to somebody else; the step asks for it by
  // name.
  with({"partition FREE1 state 0 desc \"theirs\" owner bob bps R000"});
  const GxSearchScope sc = scope();
  cmStep* s = newStep();
  s->stepId = "host.5.0";
  s->jobType = Step::JOB_GRALLIX;
  s->stepVars().grallix.make().gxPartition = "FREE1";
  s->stepVars().grallix.make().gxPartitionType = 1;  // high-throughput: a dispatch would boot it
  cmGxPartition* p = selectGrallixResourcesForReservation(s, 1000, 4600, nullptr, 0, &hard_, &sc);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "FREE1");
  // Still in state 0: choosing for a reservation must not boot, even for the type that a dispatch
  // would boot.
  EXPECT_EQ(stateThere("FREE1"), 0);
  p->rel_ref(nullptr);
  // The cast picks the form that takes a step, so this passes a missing step and not a size.
  EXPECT_EQ(selectGrallixResourcesForReservation(static_cast<cmStep*>(nullptr), 0, 1, nullptr, 0, &hard_, &sc), nullptr);
}

}  // namespace
