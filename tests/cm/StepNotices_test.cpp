// Step limit (90) and checkpoint (93) notices, run through the transaction driver with chosen
// proven senders: the answer, the limit order relayed to the fake execute-node daemon, the
// wall-clock supervision and end times a checkpoint changes, and the senders refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/trans/StepNotices.h"
#include "lib/object/Element.h"
#include "tests/cm/QueuesFixture.h"

namespace {

using zqtest::FakeStartd;

std::vector<char> limitRequest(const char* step_id, int type) {
  return zqtest::records([&](ZqStream& out) {
    string id = step_id;
    out.route(id);
    out.route(type);
  });
}

std::vector<char> ckptRequest(const char* step_id, int event, int64_t start, int64_t end) {
  return zqtest::records([&](ZqStream& out) {
    auto* d = new CkptUpdateData;
    d->get_ref(nullptr);
    d->stepId = step_id;
    d->event = event;
    d->startTime = start;
    d->endTime = end;
    Element* e = d;
    Element::route_element(out, e);
    d->rel_ref(nullptr);
  });
}

class StepNoticesTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    QueuesFixture::SetUp();
    CmCkptUpdateData::leave_wallclock_queues = [this](cmStep* s) { left.push_back(s->id().data()); };
    CmCkptUpdateData::manage_wallclockqueue = [this](cmStep* s) { managed.push_back(s->id().data()); };
  }
  void TearDown() override {
    CmCkptUpdateData::leave_wallclock_queues = nullptr;
    CmCkptUpdateData::manage_wallclockqueue = nullptr;
    QueuesFixture::TearDown();
  }
  int limit(const char* id, int type, const ProvenIdentity& who) {
    return zqtest::answerOf(zqtest::runInbound<StepLimitInboundTransaction>(
        90, limitRequest(id, type), who, who.machine ? who.machine : local));
  }
  void ckpt(const char* id, int event, int64_t start, int64_t end, const ProvenIdentity& who) {
    zqtest::runInbound<CmCkptUpdateInboundTransaction>(93, ckptRequest(id, event, start, end), who,
                                                       who.machine ? who.machine : local);
  }
  // The orders the fake daemon got so far, once the given number of them arrived.
  std::vector<FakeStartd::Order> ordersAfter(size_t n) {
    zqtest::within(10, [&] { return startd->orders().size() >= n; });
    return startd->orders();
  }
  std::vector<std::string> left, managed;
};

// One test: the machine queues of a daemon object stop with it.
TEST_F(StepNoticesTest, StepLimitRelaysTheKindOfItsTypeOnlyForKnownStepsAndTheirMachines) {
  cmMachine* other = machine("other.example.org");
  cmStep* s = step(job("localhost.1", "alice"), "localhost.1.0", Step::RUNNING, local);
  const size_t before = startd->orders().size();
  struct Refused {
    const char* what;
    const char* step;
    ProvenIdentity who;
  } refused[] = {
      {"unknown step", "localhost.1.9", zqtest::provenSender(local)},
      {"a machine that does not run the step", "localhost.1.0", zqtest::provenSender(other)},
      {"a user's program on the machine", "localhost.1.0", zqtest::provenSender(local, 4242)},
      {"an unproven sender", "localhost.1.0", ProvenIdentity{}},
  };
  for (Refused& c : refused) {
    EXPECT_EQ(limit(c.step, 1, c.who), 0) << c.what;
    EXPECT_EQ(s->soft_limit_reached, 0) << c.what;
  }
  struct Case {
    int type;
    int kind;
    int flag;
  } cases[] = {{2, 2, 0}, {1, 3, 1}, {0, 3, 1}, {7, 3, 1}};
  for (const Case& c : cases) {
    s->soft_limit_reached = 0;
    EXPECT_EQ(limit("localhost.1.0", c.type, zqtest::provenSender(local)), 1) << c.type;
    EXPECT_EQ(s->soft_limit_reached, c.flag) << c.type;
  }
  // Only the four accepted notices were relayed, in order.
  std::vector<FakeStartd::Order> got = ordersAfter(before + 4);
  ASSERT_EQ(got.size(), before + 4);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[before + i].number, 90);
    EXPECT_EQ(got[before + i].step_id, "localhost.1.0");
    EXPECT_EQ(got[before + i].kind, cases[i].kind) << cases[i].type;
  }
}

TEST_F(StepNoticesTest, UnreadableLimitIsNotAnswered) {
  step(job("localhost.3", "alice"), "localhost.3.0", Step::RUNNING, local);
  auto truncated = zqtest::records([](ZqStream& out) {
    string id = "localhost.3.0";
    out.route(id);
  });
  EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<StepLimitInboundTransaction>(
                90, truncated, zqtest::provenSender(local), local)),
            -1);
}

TEST_F(StepNoticesTest, CheckpointSuspendsAndResumesSupervisionAndStretchesTheEndsOnce) {
  // The step's job queue daemon runs elsewhere: it reports the checkpoint.
  cmStep* s = step(job("localhost.4", "alice", "schedd2.example.org"), "localhost.4.0",
                   Step::RUNNING, local);
  s->expected_end_time = 5000;
  s->soft_end_time = 4000;
  ProvenIdentity schedd = zqtest::provenSender(machine("schedd2.example.org"));
  struct Event {
    const char* what;
    int event;
    int64_t start, end;
    int64_t expected, soft;
    size_t left, managed;  // wall-clock queue departures and returns so far
  } events[] = {
      {"an end without a checkpoint", CkptUpdateData::END, 500, 900, 5000, 4000, 0, 0},
      {"the start", CkptUpdateData::START, 1000, 0, 5000, 4000, 1, 0},
      {"its end", CkptUpdateData::END, 1000, 1300, 5300, 4300, 2, 1},
      {"the same end again", CkptUpdateData::END, 1000, 1300, 5300, 4300, 2, 1},
      {"another start", CkptUpdateData::START, 2000, 0, 5300, 4300, 3, 1},
      {"an end not after its start", CkptUpdateData::END, 3000, 2500, 5300, 4300, 4, 2},
      {"a failed one's end, repeated", CkptUpdateData::FAILED, 3000, 3900, 5300, 4300, 4, 2},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    ckpt("localhost.4.0", e.event, e.start, e.end, schedd);
    EXPECT_EQ(s->expected_end_time, e.expected);
    EXPECT_EQ(s->soft_end_time, e.soft);
    // Every change of the end times happens off the queues sorted on them.
    EXPECT_EQ(left.size(), e.left);
    EXPECT_EQ(managed.size(), e.managed);
  }
}

TEST_F(StepNoticesTest, CheckpointOfAnUnknownStepOrFromAStrangerChangesNothing) {
  cmMachine* other = machine("other.example.org");
  cmStep* s = step(job("localhost.5", "alice"), "localhost.5.0", Step::RUNNING, local);
  s->expected_end_time = 5000;
  ckpt("localhost.5.9", CkptUpdateData::END, 1000, 1300, zqtest::provenSender(local));
  ckpt("localhost.5.0", CkptUpdateData::END, 1000, 1300, zqtest::provenSender(other));
  ckpt("localhost.5.0", CkptUpdateData::START, 1000, 0, zqtest::provenSender(local, 4242));
  EXPECT_EQ(s->expected_end_time, 5000);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(managed.empty());
}

}  // namespace
