// What the job queue daemon keeps of a dispatch beside the fixed wire form: a machine's saved
// code, start time, SMT state and pending-update flag, and the step's own start count and
// the SMT state of each machine. They travel after everything else, in both forms, so that
// the store keeps them.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

class DispatchFields : public ::testing::Test {
 protected:
  void SetUp() override { register_shared_records(); }
};

// The words of a record in the numbered form.
template <class R>
std::vector<uint32_t> numbered(R& record) {
  Wire wire;
  EXPECT_TRUE(record.route(wire.out()));
  return wire.words();
}

TEST_F(DispatchFields, AStatusKeepsItsLaterFieldsInBothForms) {
  Status sent;
  sent.state_code = Status::MACHINE_FAILED;
  sent.machineName = "m1";
  sent.savedState = Status::RUNNING;
  sent.startTime = 1700000200;
  sent.smtState = 2;
  sent.pendingUpdate = 1;
  auto* usage = new DispatchUsage;
  usage->eventCount = 4;
  sent.dispatchUsage(usage);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "positional" : "numbered");
    Status* back = roundTrip<Status>(sent, fast);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->state_code, Status::MACHINE_FAILED);
    EXPECT_EQ(back->savedState, Status::RUNNING);
    EXPECT_EQ(back->startTime, 1700000200);
    EXPECT_EQ(back->smtState, 2);
    EXPECT_EQ(back->pendingUpdate, 1);
    ASSERT_NE(back->dispatchUsage(), nullptr);
    EXPECT_EQ(back->dispatchUsage()->eventCount, 4);
    back->rel_ref("test");
  }
  // Numbered: after the dispatch usage, the four in their order.
  const std::vector<uint32_t> words = numbered(sent);
  const std::vector<uint32_t> tail = {40908, 29, Status::RUNNING, 40909, 29, 1700000200,
                                      40910, 29, 2,               40911, 29, 1};
  auto at = std::search(words.begin(), words.end(), tail.begin(), tail.end());
  ASSERT_NE(at, words.end());
  auto usageAt = std::find(words.begin(), words.end(), 40907u);
  EXPECT_LT(usageAt, at);
}

TEST_F(DispatchFields, AStepKeepsItsStartCountAndTheMachinesSmtStates) {
  Step* sent = new JobStep;
  sent->get_ref("test");
  sent->stepId = "h.1.0";
  sent->startCount = 2;
  sent->updateSmtStatus(string("m1"), 1);
  sent->updateSmtStatus(string("m2"), 0);
  // A later report of a machine replaces its entry.
  sent->updateSmtStatus(string("m1"), 2);
  EXPECT_EQ(sent->dispatchPart.view().smtMachines.size(), 2);
  EXPECT_EQ(sent->smtStatus(string("m1")), 2);
  EXPECT_EQ(sent->smtStatus(string("m2")), 0);
  EXPECT_EQ(sent->smtStatus(string("m3")), -1);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "positional" : "numbered");
    Step* back = roundTrip<Step>(*sent, fast);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->startCount, 2);
    EXPECT_EQ(back->smtStatus(string("m1")), 2);
    EXPECT_EQ(back->smtStatus(string("m2")), 0);
    EXPECT_EQ(back->oldestZqVersion, sent->oldestZqVersion);
    back->rel_ref("test");
  }
  // Numbered: the start count comes after the usage total.
  const std::vector<uint32_t> words = numbered(*sent);
  const std::vector<uint32_t> count = {41203, 29, 2};
  auto at = std::search(words.begin(), words.end(), count.begin(), count.end());
  ASSERT_NE(at, words.end());
  EXPECT_LT(std::find(words.begin(), words.end(), 40162u), at);
  sent->rel_ref("test");
}

// A new step's lowest protocol level is this build's, so that the central manager, which
// only ever lowers it to its machines' levels, reports the real lowest one.
TEST_F(DispatchFields, ANewStepsLowestProtocolLevelIsThisBuilds) {
  Step s;
  EXPECT_EQ(s.oldestZqVersion, ZqStream::CURRENT_VERSION);
}

}  // namespace
