// What the query tool lists of a step beside its older fields: the preemption wait list, the
// scheduler's last look, the start tree's fan-out, the checkpoint history, the preemption
// records, the requested reservation, the Grallix partition's state, I/O nodes and error text
// and the Drovane job id; of its variables the checkpoint file, the data-staging dependency,
// the MCM affinity options and a Grallix request; of an adapter usage its rCxt blocks and its
// further count. They travel in both forms. The preemption records are written by the step
// itself: one per preemption, completed at the resumption, bounded.
#include <gtest/gtest.h>

#include <string>

#include "lib/model/JobStep.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqAdapter.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

class ListingFields : public ::testing::Test {
 protected:
  void SetUp() override { register_shared_records(); }
};

TEST_F(ListingFields, TheListedFieldsOfAStepTravelInBothForms) {
  Step* sent = new JobStep;
  sent->get_ref("test");
  sent->stepId = "h.1.0";
  sent->consideredTime = 1700000100;
  sent->preemptWaitList.insert(string("h.2.0"));
  sent->preemptWaitList.insert(string("h.3.1"));
  sent->hicFanout = 3;
  sent->goodCkptTime = 1700000200;
  sent->failCkptTime = 1700000300;
  sent->ckptElapseTime = 12;
  sent->ckptAccumTime = 34;
  sent->preemptHistory = "1#01/05 09:04:07#h.6.0##E\n";
  sent->requestedReservationId = "h.4.r";
  sent->grallix.make().gxPartitionState = 2;
  sent->grallix.make().gxIONodes.insert(string("io1"));
  sent->grallix.make().gxErrorText = "boot failed";
  sent->drovaneJobId = "77";
  StepVars& v = sent->stepVars();
  v.rare.make().ckptFile = "ckpt.f";
  v.rare.make().dstgDependency = "(s0 == 0)";
  v.rare.make().mcmAffinity = "MCM_MEM_REQ";
  v.grallix.make().gxSize = 128;
  v.grallix.make().gxShape = "2x1x1";
  v.grallix.make().gxConnection = 3;
  v.grallix.make().gxPartition = "R00";
  v.grallix.make().gxPartitionType = 1;
  v.grallix.make().gxRequirements = "(Memory >= 512)";
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "positional" : "numbered");
    Step* back = roundTrip<Step>(*sent, fast);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->consideredTime, 1700000100);
    ASSERT_EQ(back->preemptWaitList.size(), 2);
    EXPECT_STREQ(back->preemptWaitList[1].data(), "h.3.1");
    EXPECT_EQ(back->hicFanout, 3);
    EXPECT_EQ(back->goodCkptTime, 1700000200);
    EXPECT_EQ(back->failCkptTime, 1700000300);
    EXPECT_EQ(back->ckptElapseTime, 12);
    EXPECT_EQ(back->ckptAccumTime, 34);
    EXPECT_STREQ(back->preemptHistory.data(), "1#01/05 09:04:07#h.6.0##E\n");
    EXPECT_STREQ(back->requestedReservationId.data(), "h.4.r");
    EXPECT_EQ(back->grallix.view().gxPartitionState, 2);
    ASSERT_EQ(back->grallix.view().gxIONodes.size(), 1);
    EXPECT_STREQ(back->grallix.view().gxErrorText.data(), "boot failed");
    EXPECT_STREQ(back->drovaneJobId.data(), "77");
    StepVars& w = back->stepVars();
    EXPECT_STREQ(w.rare.view().ckptFile.data(), "ckpt.f");
    EXPECT_STREQ(w.rare.view().dstgDependency.data(), "(s0 == 0)");
    EXPECT_STREQ(w.rare.view().mcmAffinity.data(), "MCM_MEM_REQ");
    EXPECT_EQ(w.grallix.view().gxSize, 128);
    EXPECT_STREQ(w.grallix.view().gxShape.data(), "2x1x1");
    EXPECT_EQ(w.grallix.view().gxConnection, 3);
    EXPECT_STREQ(w.grallix.view().gxPartition.data(), "R00");
    EXPECT_EQ(w.grallix.view().gxPartitionType, 1);
    EXPECT_STREQ(w.grallix.view().gxRequirements.data(), "(Memory >= 512)");
    back->rel_ref("test");
  }
  sent->rel_ref("test");

  ZqAdapterUsage usage;
  usage.rcxtBlocks = 5;
  usage.further = 7;
  for (bool fast : {false, true}) {
    ZqAdapterUsage* back = roundTrip<ZqAdapterUsage>(usage, fast);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->rcxtBlocks, 5);
    EXPECT_EQ(back->further, 7);
    delete back;
  }
}

TEST_F(ListingFields, APreemptionIsRecordedAndItsResumptionCompletesIt) {
  setenv("TZ", "UTC", 1);
  tzset();
  Step s;
  s.recordResumption(1704445447);
  EXPECT_STREQ(s.preemptHistory.data(), "") << "nothing to complete";
  s.recordPreemption(1704445447, "h.6.0");  // 2024-01-05 09:04:07
  EXPECT_STREQ(s.preemptHistory.data(), "1#01/05 09:04:07#h.6.0##E\n");
  s.recordResumption(1704446048);
  EXPECT_STREQ(s.preemptHistory.data(), "1#01/05 09:04:07#h.6.0#01/05 09:14:08#R\n");
  // A record already completed stays as it is.
  s.recordResumption(1704446100);
  EXPECT_STREQ(s.preemptHistory.data(), "1#01/05 09:04:07#h.6.0#01/05 09:14:08#R\n");
  // A user's preemption names no step; a name cannot split its record.
  s.recordPreemption(1704449047, "");
  s.recordPreemption(1704449048, "a#b\nc");
  EXPECT_STREQ(s.preemptHistory.data(),
               "1#01/05 09:04:07#h.6.0#01/05 09:14:08#R\n2#01/05 10:04:07#user##E\n"
               "3#01/05 10:04:08#a_b_c##E\n");
  // The oldest records make room; the numbering goes on.
  for (int i = 0; i < 1000; ++i) s.recordPreemption(1704449048, "h.7.0");
  EXPECT_LE(static_cast<size_t>(s.preemptHistory.length()), Step::MAX_PREEMPT_HISTORY);
  const std::string text = s.preemptHistory.data();
  EXPECT_NE(text.rfind("\n1003#01/05 10:04:08#h.7.0##E\n"), std::string::npos);
  EXPECT_EQ(text.find("h.6.0"), std::string::npos);
}

}  // namespace
