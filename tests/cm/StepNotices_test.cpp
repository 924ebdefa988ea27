// Step limit (90) and checkpoint (93) notices, run through the transaction driver with chosen
// proven senders: the answer, the limit order relayed to the fake execute-node daemon, the
// wall-clock supervision and end times a checkpoint changes, and the senders refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/StepNotices.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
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
  // A running step under wall-clock supervision, its soft end at soft and its hard end 1000 s
  // later, both far ahead so that no limit comes due while the test runs.
  void supervise(cmStep* s, int64_t soft) {
    if (daemon->scheduler == nullptr) daemon->scheduler = new HoldandDefer;
    s->stepVars().wallClock()->hard = 3600;
    s->stepVars().wallClock()->soft = 1800;
    s->soft_end_time = soft;
    s->hard_end_time = s->expected_end_time = soft + 1000;
    daemon->scheduler->manage_wallclockqueue(s);
  }
  // The steps of the soft wall-clock queue in the order their limits come due.
  std::vector<std::string> softQueue() {
    std::vector<Context*> records;
    daemon->time_delay_queues.wallclock_soft_queue.scan(insert_context, &records, nullptr);
    std::vector<std::string> ids;
    for (Context* r : records) {
      auto* s = dynamic_cast<cmStep*>(r);
      ids.push_back(s ? s->id().data() : "?");
      r->rel_ref(nullptr);
    }
    return ids;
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
  // Another step's soft limit comes 500 s after this one's.
  cmStep* other = step(job("localhost.6", "alice"), "localhost.6.0", Step::RUNNING, local);
  const int64_t t = Clock::current()->wall_s() + 36000;
  supervise(s, t);
  supervise(other, t + 500);
  ProvenIdentity schedd = zqtest::provenSender(machine("schedd2.example.org"));
  const std::vector<std::string> both{"localhost.4.0", "localhost.6.0"};
  const std::vector<std::string> stretched{"localhost.6.0", "localhost.4.0"};
  const std::vector<std::string> otherOnly{"localhost.6.0"};
  struct Event {
    const char* what;
    bool report_first;  // a status report puts the step back under supervision before it
    int event;
    int64_t start, end;
    int64_t expected, soft;  // after t
    std::vector<std::string> soft_queue;
  } events[] = {
      {"an end without a checkpoint", false, CkptUpdateData::END, 500, 900, 1000, 0, both},
      {"the start", false, CkptUpdateData::START, 1000, 0, 1000, 0, otherOnly},
      {"its end", false, CkptUpdateData::END, 1000, 1300, 1300, 300, both},
      {"the same end again", false, CkptUpdateData::END, 1000, 1300, 1300, 300, both},
      {"another start", false, CkptUpdateData::START, 2000, 0, 1300, 300, otherOnly},
      // Stretched past the other step's limit while on the queue, the step is sorted after it.
      {"its end, the step back on the queues", true, CkptUpdateData::END, 2000, 2300, 1600, 600,
       stretched},
      {"a third start", false, CkptUpdateData::START, 3000, 0, 1600, 600, otherOnly},
      {"an end not after its start", false, CkptUpdateData::END, 3000, 2500, 1600, 600, stretched},
      {"a failed one's end, repeated", false, CkptUpdateData::FAILED, 3000, 3900, 1600, 600,
       stretched},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    if (e.report_first) daemon->scheduler->manage_wallclockqueue(s);
    ckpt("localhost.4.0", e.event, e.start, e.end, schedd);
    EXPECT_EQ(s->expected_end_time, t + e.expected);
    EXPECT_EQ(s->soft_end_time, t + e.soft);
    EXPECT_EQ(softQueue(), e.soft_queue);
    EXPECT_EQ(daemon->time_delay_queues.wallclock_hard_queue.count(),
              static_cast<int>(e.soft_queue.size()));
  }
}

TEST_F(StepNoticesTest, CheckpointOfAnUnknownStepOrFromAStrangerChangesNothing) {
  cmMachine* other = machine("other.example.org");
  cmStep* s = step(job("localhost.5", "alice"), "localhost.5.0", Step::RUNNING, local);
  const int64_t t = Clock::current()->wall_s() + 36000;
  supervise(s, t);
  ckpt("localhost.5.9", CkptUpdateData::END, 1000, 1300, zqtest::provenSender(local));
  ckpt("localhost.5.0", CkptUpdateData::END, 1000, 1300, zqtest::provenSender(other));
  ckpt("localhost.5.0", CkptUpdateData::START, 1000, 0, zqtest::provenSender(local, 4242));
  EXPECT_EQ(s->expected_end_time, t + 1000);
  EXPECT_EQ(softQueue(), std::vector<std::string>{"localhost.5.0"});
}


// A job queue daemon that restarted lost a running step: its full job list ends the step
// Terminated and frees it, with no report that took it off wall-clock supervision. The queues
// must let go of it, or their timer reads the freed step when its limit comes due.
TEST_F(StepNoticesTest, AStepTheJobQueueDaemonLostLeavesWallClockSupervision) {
  cmJob* j = job("localhost.7", "alice");
  cmStep* s = step(j, "localhost.7.0", Step::RUNNING, local);
  ASSERT_EQ(s->schedd_machine, local);
  supervise(s, Clock::current()->wall_s() + 36000);
  ASSERT_EQ(softQueue(), std::vector<std::string>{"localhost.7.0"});
  Step::writeLock(s, "test", __LINE__);
  s->step_flags |= cmStep::VERIFY_REQUESTED;
  Step::unlock(s, "test", __LINE__);
  lock();
  local->verify_steps();
  unlock();
  ASSERT_EQ(s->state, Step::TERMINATED);
  // The test's own hold goes too, so that the step is freed as in the daemon.
  j->removeStep(s);
  steps_.erase(std::find(steps_.begin(), steps_.end(), s));
  s->rel_ref("test");
  EXPECT_TRUE(softQueue().empty());
  EXPECT_EQ(daemon->time_delay_queues.wallclock_hard_queue.count(), 0);
}

}  // namespace
