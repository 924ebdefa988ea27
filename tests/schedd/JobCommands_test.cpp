// Which machines of a step a job command goes to, by the machine's code, and the code each
// machine is left with; and the per-machine codes that queue a step on a machine.
#include <gtest/gtest.h>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/schedd/ScheddRecordsFixture.h"

namespace {

class JobCommands : public ScheddRecordsTest {
 protected:
  // A step on one machine at code, with its runtime record.
  ScheddStep* stepAt(int code, int stepFlags = 0) {
    step_ = new Step;
    step_->stepId = "node1.example.1.0";
    step_->flags = stepFlags;
    ZqMachine* m = machine("exec1");
    step_->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
    status_ = step_->machines.associations.last->elem->attribute;
    status_->state_code = code;
    record_ = new ScheddStep(step_, nullptr);
    record_->get_stepRef("test");
    dispatch::createMachineList(record_);
    return record_;
  }
  void TearDown() override {
    if (record_) record_->rel_stepRef("test");
    ScheddRecordsTest::TearDown();
  }
  Step* step_ = nullptr;
  Status* status_ = nullptr;
  ScheddStep* record_ = nullptr;
};

enum List { NONE, DEST, DONE };

TEST_F(JobCommands, DestinationsByCommandAndCode) {
  struct Case {
    int command, code, stepFlags, machineFlags;
    int answer, after;
    List list;
  } cases[] = {
      // remove: idle and failed machines end at once; busy ones get the order.
      {53, 0, 0, 0, 1, 13, DONE},
      {53, 14, 0, 0, 1, 13, DONE},
      {53, 11, 0, 0, 1, 11, DONE},
      {53, 2, 0, 0, 0, 8, DEST},
      {53, 12, 0, 0, 0, 12, NONE},
      {53, 2, dispatch::NO_ALLOCATE, 0, 1, 2, NONE},
      // verify: codes never change; a verify still queued sends nothing.
      {55, 2, 0, 0, 1, 2, DEST},
      {55, 13, 0, 0, 1, 13, DONE},
      {55, 2, 0, ScheddStep::VERIFY_QUEUED, 1, 2, NONE},
      // vacate.
      {56, 11, 0, 0, 1, 0, DONE},
      {56, 14, 0, 0, 1, 0, DONE},
      {56, 0, 0, 0, 1, 0, DONE},
      {56, 3, 0, 0, 0, 10, DEST},
      {56, 12, 0, 0, 0, 12, DONE},
      {56, 15, 0, 0, 0, 15, DONE},
      {56, 13, 0, 0, 0, 13, NONE},
      // complete: machines that never ran the step are finished at once.
      {89, 0, 0, 0, 1, 11, NONE},
      {89, 13, 0, 0, 1, 11, NONE},
      {89, 11, 0, 0, 1, 11, NONE},
      {89, 4, 0, 0, 0, 4, DEST},
      // any other command needs nothing.
      {17, 2, 0, 0, 1, 2, NONE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("command " + std::to_string(k.command) + " at code " + std::to_string(k.code));
    if (record_) record_->rel_stepRef("test");
    ScheddStep* r = stepAt(k.code, k.stepFlags);
    r->machineFlags[0] = k.machineFlags;
    Vector<string> dest, done;
    EXPECT_EQ(dispatch::getDestinationNodes(k.command, r, r->machines[0], status_, dest, done), k.answer);
    EXPECT_EQ(status_->state_code, k.after);
    EXPECT_EQ(dest.size(), k.list == DEST ? 1 : 0);
    EXPECT_EQ(done.size(), k.list == DONE ? 1 : 0);
    if (k.list == DEST) {
      EXPECT_EQ(std::string(dest[0].data()), "exec1");
    }
  }
}

TEST_F(JobCommands, OnlyWorkCodesQueueTheStepOnTheMachine) {
  // The daemon's machine records, as its registry makes them.
  Machine::_allocFcn = &ZmDaemon::allocateMachine;
  ScheddStep* r = stepAt(0);
  auto* m = dynamic_cast<ScheddMachine*>(r->machines[0]);
  ASSERT_NE(m, nullptr);
  ScheddMachine& own = *m;
  for (int code : {1, 2, 4, 8, 10, 20}) {
    EXPECT_EQ(dispatch::requeueMachine(r, &own, status_, code), code);
    EXPECT_EQ(own.queuedSteps.count, 1) << code;
  }
  for (int code : {0, 11, 13}) {
    dispatch::requeueMachine(r, &own, status_, 2);
    EXPECT_EQ(dispatch::requeueMachine(r, &own, status_, code), code);
    EXPECT_EQ(own.queuedSteps.count, 0) << code;
  }
  // Codes that are not entered leave the machine as it was.
  for (int code : {3, 12, 15, 21}) {
    EXPECT_EQ(dispatch::requeueMachine(r, &own, status_, code), 13);
    EXPECT_EQ(own.queuedSteps.count, 0) << code;
  }
}

}  // namespace
