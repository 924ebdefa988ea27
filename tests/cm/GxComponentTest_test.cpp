// Whether a step may have a partition: the partition's state against the step, then each
// component in turn, with the reasons a waiting step shows, on models loaded from the
// simulator.
#include "cm/sched/SchedulingReasons.h"
#include "tests/cm/GxStepFixture.h"

namespace {

using GxComponentTest = GxStepFixture;

using R = std::vector<std::string>;

// Throughout these tests 0 means the step may have the partition and 1 means it may not. One
// partition of whole base partitions and one small one are tried, since the two are judged by
// different components.
TEST_F(GxComponentTest, AFreePartitionOfFreeComponentsPassesWithoutAReason) {
  EXPECT_EQ(test(whole()), 0);
  EXPECT_TRUE(reasons_.empty());
  EXPECT_EQ(test(sixteen()), 0);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(GxComponentTest, TheStepsOwnBootedPartitionPassesUnlessOwnershipIsIgnored) {
  cmGxPartition* p = whole(2);
  take(p);
  // Ownership is recorded on both sides, in the step and in the partition, so both links are set.
  step_->gxPartition(p);
  p->step = step_;
  EXPECT_EQ(test(p), 0);
  EXPECT_TRUE(reasons_.empty());

  // With ownership ignored, the partition's own use of its components counts against it, and the
  // first one checked is reported busy.
  EXPECT_EQ(test(p, true), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P1\" is not available.\n"}));

  // Another step's booted partition: its use refuses the components.
  EXPECT_EQ(test(p, false, 0, false, newStep()), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P1\" is not available.\n"}));
  // Booted and nobody's: free for the step.
  p->step = nullptr;
  // The components are still taken, yet a booted partition without a step passes, so this use is
  // not held against it.
  EXPECT_EQ(test(p, false, 0, false, newStep()), 0);
  // Drops the link to this test's partition before the fixture is torn down.
  step_->gxPartition(nullptr);
}

TEST_F(GxComponentTest, ThePartitionsStateDecides) {
  // Starts with the closing quote of the state's name, because each row puts the name in front of
  // it.
  const std::string notOwned =
      "\" state and step is being scheduled in FUTURE but Zorqen does not own this partition so it cannot be used.\n";
  // One state with the step's wanted type and the partition's type, then the expected result and
  // reasons. For states 5 and 6 ignoreState does not lift the refusal; it only changes the reason
  // to "unrecognizable", as for the unknown state 9.
  struct Case {
    int state;
    bool ignoreState;
    int wantedType, partitionType;
    int rc;
    R why;
  } cases[] = {
      {1, false, 0, 0, 1, {"partition \"P1\" is in \"CONFIGURING" + notOwned}},
      {3, false, 0, 0, 1, {"partition \"P1\" is in \"BUSY" + notOwned}},
      {4, false, 0, 0, 1, {"partition \"P1\" is in \"DEALLOCATING" + notOwned}},
      {5, false, 0, 0, 1, {"partition \"P1\" is in \"ERROR\" state so it can not be used.\n"}},
      {6, false, 0, 0, 1, {"partition \"P1\" is in \"NAV\" state so it can not be used.\n"}},
      {5, true, 0, 0, 1, {"partition \"P1\" has unrecognizable state 5 and can not be used.\n"}},
      {6, true, 0, 0, 1, {"partition \"P1\" has unrecognizable state 6 and can not be used.\n"}},
      {9, false, 0, 0, 1, {"partition \"P1\" has unrecognizable state 9 and can not be used.\n"}},
      {2, false, 1, 1, 1, {"partition \"P1\" is NOT in FREE state, so can not be used for HTC mode.\n"}},
      {0, false, 1, 1, 0, {}},
      // A booted partition of another mode is refused without a reason.
      {2, false, 0, 3, 1, {}},
      {2, false, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " ignoreState " << c.ignoreState << " types "
                                    << c.wantedType << "/" << c.partitionType);
    cmGxPartition* p = whole(c.state);
    p->partitionType = c.partitionType;
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    // Each row gets a new step that has no link to the partition, so ownership cannot let a
    // changing state through.
    EXPECT_EQ(test(p, false, 0, c.ignoreState, newStep(c.wantedType)), c.rc);
    EXPECT_EQ(reasons(), c.why);
    // An unrecognized state must also log exactly one error, and the other rows none. Whether to
    // expect it is read from the reason's text, so the table needs no extra column.
    const bool unrecognized = !c.why.empty() && c.why[0].find("unrecognizable") != std::string::npos;
    EXPECT_EQ(log.count("GX: ERROR in int cmGxMachine::test_schedule_with_requirements("), unrecognized ? 1 : 0);
  }
}

TEST_F(GxComponentTest, AChangingPartitionIsOursWhenAStepHasItOrItIsBeingFreed) {
  cmGxPartitionManager manager(machine_.get());
  // State 4 is refused while nothing ties the partition to us; putting its name on the manager's
  // list is the only change before it passes.
  cmGxPartition* p = whole(4);
  EXPECT_EQ(test(p), 1);
  manager.addTerminatingAndAvailablePartition("P1");
  EXPECT_EQ(test(p), 0);
  cmGxPartition* q = whole(3);
  // The name must differ from "P1", which is now on the manager's list. That way only the step
  // link set next can explain the pass.
  q->name = "P2";
  q->step = newStep();
  EXPECT_EQ(test(q), 0);
}

TEST_F(GxComponentTest, TakenLaterInAWindowThatStartsNowIsForATopDogElseBusy) {
  // Three spaces are used so that the resource is free in 0 and 1 and taken in 2. Whether the
  // window begins at space 0 or at a later one then decides the reason.
  virtual_spaces()->reset(3);
  cmGxPartition* other = whole(0);
  other->name = "OTHER";
  // Taken in space 2 only.
  machine_->initializeRequirementsOnResources(nullptr);
  // The demand is first gathered from the partition and then charged to whichever space is
  // current, so current must be 2 before the decrease.
  machine_->increaseRequirementsOnResourcesBy(other);
  virtual_spaces()->current = 2;
  machine_->decreaseVirtualResourcesByRequirements(nullptr);
  // Clears the gathered demand, since a requirement still carried would itself make the components
  // look overbooked, as the end of this test shows.
  machine_->initializeRequirementsOnResources(nullptr);

  virtual_spaces()->current = 0;
  // From space 0 the base partition is free now but taken later, so it is reported as set aside
  // for a top dog.
  EXPECT_EQ(test(whole()), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is set aside for top-dog.\n", "BP \"R000\" of Partition \"P1\" is not available.\n"}));
  // From space 1 the same shortage is reported as plain busy.
  virtual_spaces()->current = 1;
  EXPECT_EQ(test(whole()), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P1\" is not available.\n"}));
  // A requirement still carried overbooks even a component free in every space.
  virtual_spaces()->reset(1);
  machine_->cleanPartitionData();
  // Nothing uses the base partition in the single space left, so this requirement alone causes the
  // refusal.
  bp("R000")->exclusive.increaseRequirement(1);
  EXPECT_EQ(test(whole()), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P1\" is not available.\n"}));
}

// A refusal leaves two reasons, the component's own and then the one naming the partition.
// Checking stops at the first refused component: without a class both base partitions would fail,
// but only R000 is reported.
TEST_F(GxComponentTest, EachComponentsRefusalLeavesItsOwnReasonAndTheMachines) {
  const R bp0 = {"BP \"R000\" of Partition \"P1\" is not available.\n"};
  // The setters look components up when they run and not when the table is built, so they reach
  // the models rebuilt for their own row.
  struct Case {
    const char* what;
    std::function<void()> set;
    bool ignoreState;
    R why;
  } cases[] = {
      {"BP down", [this] { bp("R000")->state = 1; }, false,
       {"BP \"R000\" is not UP (state=\"DOWN\").\n", bp0[0]}},
      {"BP down, state ignored", [this] { bp("R000")->state = 1; }, true, {}},
      {"drained", [this] { bp("R000")->drained = true; }, false,
       {"BP \"R000\" is on drain list.\n", bp0[0]}},
      {"class excludes it", [this] { classRec_->exclude_gx = {"R000"}; }, false,
       {"BP \"R000\" cannot be used by job class.\n", bp0[0]}},
      {"class includes another", [this] { classRec_->include_gx = {"R100"}; }, false,
       {"BP \"R000\" cannot be used by job class.\n", bp0[0]}},
      {"no class", [this] { step_->class_rec = nullptr; }, false,
       {"BP \"R000\" cannot be used by job class.\n", bp0[0]}},
      {"requirements fail",
       [this] { step_->stepVars().grallix.make().gxRequirements = "(Memory < 0)"; }, false,
       {"BP \"R000\" does not pass gx_requirements check.\n", bp0[0]}},
      {"BP reserved", [this] { bp("R000")->reserved.increaseReal(1); }, false,
       {"BP \"R000\" is set aside for advance reservation.\n", bp0[0]}},
      {"a small partition in it reserved", [this] { bp("R000")->reservedSmall.increaseReal(1); },
       false, {"BP \"R000\" is set aside for advance reservation.\n", bp0[0]}},
      {"a small partition runs in it", [this] { bp("R100")->steps_running.increaseReal(1); }, false,
       {"BP \"R100\" is busy.\n", "BP \"R100\" of Partition \"P1\" is not available.\n"}},
      {"cable busy", [this] { wire("CX_R100_R000_2")->exclusive.increaseReal(1); }, false,
       {"Wire \"CX_R100_R000_2\" is busy.\n", "Wire \"CX_R100_R000_2\" of Partition \"P1\" is not available.\n"}},
      {"cable down", [this] { wire("CX_R000_R100_2")->state = 1; }, false,
       {"Wire \"CX_R000_R100_2\" is not UP (state = DOWN).\n",
        "Wire \"CX_R000_R100_2\" of Partition \"P1\" is not available.\n"}},
      {"cable reserved", [this] { wire("CX_R000_R100_2")->reserved.increaseReal(1); }, false,
       {"Wire \"CX_R000_R100_2\" is set aside for advance reservation.\n",
        "Wire \"CX_R000_R100_2\" of Partition \"P1\" is not available.\n"}},
      {"cable's end switch down", [this] { machine_->switchTable.find("SX_R100")->value->state = 1; },
       false,
       {"Switch \"SX_R100\" is not UP (state = DOWN).\n",
        "Wire \"CX_R000_R100_2\" of Partition \"P1\" is not available.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the models so that one row's damage does not reach the next; it must come before
    // the setter, or the change would be lost.
    SetUpAgain();
    c.set();
    // The result follows from the reasons: a row that expects none must pass.
    EXPECT_EQ(test(whole(), false, 0, c.ignoreState), c.why.empty() ? 0 : 1);
    EXPECT_EQ(reasons(), c.why);
  }
}

TEST_F(GxComponentTest, AWireFromABPToADownSwitchNamesTheSwitch) {
  machine_->switchTable.find("SX_R000")->value->state = 1;
  cmGxPartition* p = whole();
  // Leaves this wire as the partition's only one, so the refusal cannot come from a cable between
  // base partitions.
  p->wires = {wire("WX_R000_in")};
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  EXPECT_EQ(test(p), 1);
  EXPECT_EQ(reasons(), (R{"Switch \"SX_R000\" is not UP (state = DOWN).\n",
                          "Wire \"WX_R000_in\" of Partition \"P1\" is not available.\n"}));
  // The down switch is also logged, and only once for the one wire that leads to it.
  EXPECT_EQ(log.count("cmGxSwitch is not UP (Switch=\"SX_R000\" state=\"DOWN\""), 1);
}

// The blocks share one set of models and run in order, so those followed by another undo what
// would disturb it. Size decides the judge: at 16 c-nodes the I/O nodes' reservations count, at 32
// and 64 the node card's.
TEST_F(GxComponentTest, SmallPartitionsAreJudgedByTheirCardsAndIONodes) {
  cmGxNodeCard* nc = card("R000", "N00");
  {
    SCOPED_TRACE("a BP that is not up only warns");
    // The same state refuses a partition of whole base partitions, but here it gives only a
    // warning in the log.
    bp("R000")->state = 1;
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    EXPECT_EQ(test(sixteen()), 0);
    EXPECT_EQ(log.count("WARNING! cmGxBP is not UP (BP=\"R000\" state=\"DOWN\")"), 1);
    bp("R000")->state = 0;
  }
  {
    SCOPED_TRACE("16 c-nodes: an I/O node level reservation on the card does not refuse the card");
    nc->reservedSmall.increaseReal(1);
    EXPECT_EQ(test(sixteen()), 0);
    nc->ioNodes[0]->reserved.increaseReal(1);
    EXPECT_EQ(test(sixteen()), 1);
    // The first reason names the I/O node by id and the second by name, so both are read from the
    // model.
    const std::string io = nc->ioNodes[0]->id.data();
    EXPECT_EQ(reasons(), (R{"IONode \"" + io + "\" of NC \"N00\" is set aside for advance reservation.\n",
                            "IONode \"" + std::string(nc->ioNodes[0]->name.data()) +
                                "\" of Partition \"S1\" is not available.\n"}));
    nc->ioNodes[0]->reserved.decreaseReal(1);
  }
  {
    SCOPED_TRACE("64 c-nodes: the card's I/O node level reservation refuses it");
    cmGxPartition* p = sixteen();
    p->cnodes = 64;
    // Without I/O nodes in the partition, the refusal can only come from the card.
    p->ioNodes.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons(), (R{"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is set aside for advance reservation.\n",
                            "NodeCard \"N00\" of BP \"R000\" of Partition \"S1\" is not available.\n"}));
    // Takes back the reservation made in the previous block, which was kept on purpose for this
    // one.
    nc->reservedSmall.decreaseReal(1);
  }
  {
    SCOPED_TRACE("a card in use");
    nc->steps_running.increaseReal(1);
    EXPECT_EQ(test(sixteen()), 0);  // below a card only its exclusive count matters
    cmGxPartition* p = sixteen();
    p->cnodes = 32;
    p->ioNodes.clear();
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons(), (R{"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n",
                            "NodeCard \"N00\" of BP \"R000\" of Partition \"S1\" is not available.\n"}));
    // The card is still in use as well, so the first reason shows that its state is checked before
    // its use.
    nc->state = 1;
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons()[0], "NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is not UP at the moment (state=\"DOWN\").\n");
  }
}

TEST_F(GxComponentTest, AStepOfAReservationMayOnlyUseWhatIsIncluded) {
  // A reservation id on the step makes the include marks count; none is set yet, so the first base
  // partition is refused.
  step_->reservationId = "c1.3.r";
  EXPECT_EQ(test(whole()), 1);
  EXPECT_EQ(reasons(), (R{"BP \"R000\" is not included in advance reservation.\n",
                          "BP \"R000\" of Partition \"P1\" is not available.\n"}));
  // Choosing for the reservation itself: the marks are not consulted.
  EXPECT_EQ(test(whole(), false, 1), 0);
  // Both base partitions are marked, so the refusal moves on to the first cable, which needs a
  // mark of its own.
  bp("R000")->reservationInclude = true;
  bp("R100")->reservationInclude = true;
  EXPECT_EQ(test(whole()), 1);
  EXPECT_EQ(reasons(), (R{"Wire \"CX_R000_R100_2\" is not included in advance reservation.\n",
                          "Wire \"CX_R000_R100_2\" of Partition \"P1\" is not available.\n"}));
  // The cables in the two directions are separate components and each must be marked.
  wire("CX_R000_R100_2")->reservationInclude = true;
  wire("CX_R100_R000_2")->reservationInclude = true;
  EXPECT_EQ(test(whole()), 0);

  // A 16-c-node partition: the card's small include mark and the I/O node's own.
  cmGxNodeCard* nc = card("R000", "N00");
  // Removing the full mark shows that a small partition relies on the small marks, and that the
  // I/O node is the last obstacle.
  bp("R000")->reservationInclude = false;
  bp("R000")->reservationIncludeSmall = true;
  nc->reservationIncludeSmall = true;
  EXPECT_EQ(test(sixteen()), 1);
  EXPECT_EQ(reasons()[0], "IONode \"" + std::string(nc->ioNodes[0]->id.data()) +
                              "\" of NC \"N00\" is not included in advance reservation.\n");
  nc->ioNodes[0]->reservationInclude = true;
  EXPECT_EQ(test(sixteen()), 0);
}

TEST_F(GxComponentTest, ReasonsGoToTheCyclesListOnceUnlessAScopeTakesThem) {
  // Ends the fixture's scope, which has been catching the reasons; from here on they go to the
  // cycle's shared list.
  scope_.reset();
  SchedulingReasons::clear();
  bp("R000")->drained = true;
  cmGxPartition* p = whole();
  EXPECT_EQ(machine_->test_schedule_with_requirements(step_, p, false, 0, false), 1);
  // The same refusal a second time must add nothing, so the joined text holds each line once.
  EXPECT_EQ(machine_->test_schedule_with_requirements(step_, p, false, 0, false), 1);
  EXPECT_EQ(SchedulingReasons::joined(), "BP \"R000\" is on drain list.\nBP \"R000\" of Partition \"P1\" is not available.\n");
  std::vector<string> own;
  {
    // While this scope lives, reasons go to own; the inner block ends it before the lists are
    // compared.
    GxReasonScope scope(own);
    EXPECT_EQ(machine_->test_schedule_with_requirements(step_, p, false, 0, false), 1);
  }
  EXPECT_EQ(own.size(), 2u);
  // The cycle's list still holds just the two lines from before the scope.
  EXPECT_EQ(SchedulingReasons::reasons.size(), 2u);
  // The list is static, so it is emptied to keep these reasons out of later tests.
  SchedulingReasons::clear();
}

}  // namespace
