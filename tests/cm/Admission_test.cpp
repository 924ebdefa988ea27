// The admission limits: which idle steps the scheduler is shown, the marks of those held
// back, their release when a place frees up, and the rotation that keeps one user's steps in
// the user's own order on the system queues.
#include <gtest/gtest.h>

#include "cm/model/Compare.h"
#include "tests/cm/QueueFixture.h"

namespace {

const char* const kAdmin =
    "default: type = user\n"
    "bob: type = user\n\tmaxqueued = 0\n"
    "carol: type = user\n\tmaxidle = 2\n"
    "dave: type = user\n\tmaxidle = 1\n"
    "default: type = group\n"
    "tight: type = group\n\tmaxidle = 1\n"
    "pair: type = group\n\tmaxqueued = 2\n"
    "default: type = class\n"
    "small: type = class\n"
    "big: type = class\n";

class AdmissionTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    configure("", kAdmin);
  }
  cmStep* idleStep(const char* owner, const char* cls = "small", const char* grp = "staff",
                   int64_t date = 1000) {
    const std::string id = "h." + std::to_string(++jobs);
    cmJob* j = job(id.c_str(), owner, date);
    return arrive(step(j, (id + ".0").c_str(), cls, grp));
  }
  bool queued(cmStep* s) { return (s->step_flags & cmStep::COUNTED_QUEUED) != 0; }
  int jobs = 0;
};

TEST_F(AdmissionTest, WithoutLimitsEveryIdleStepIsQueued) {
  for (int i = 0; i < 5; ++i) idleStep("alice");
  EXPECT_EQ(queues->globalWaitCount(), 5);
  EXPECT_EQ(live[0]->user_rec->queued_count, 5);
  EXPECT_EQ(live[0]->group_rec->queued_count, 5);
  for (cmStep* s : live) EXPECT_EQ(s->flags & StepQueues::LIMIT_MARKS, 0);
}

TEST_F(AdmissionTest, UserWithNoQueuedPlacesKeepsIdleStepsBackButCountsRunningOnes) {
  cmStep* a = idleStep("bob");
  cmStep* b = idleStep("bob");
  for (cmStep* s : {a, b}) {
    EXPECT_EQ(s->state, Step::NOT_QUEUED);
    EXPECT_TRUE(s->flags & StepQueues::USER_MAX);
    EXPECT_FALSE(queued(s));
  }
  EXPECT_TRUE(a->user_rec->flags & StepQueues::USER_AT_MAX);
  EXPECT_EQ(queues->globalWaitCount(), 0);
  // A step its job queue daemon reports running is counted without a test.
  cmJob* j = job("h.run", "bob");
  cmStep* r = step(j, "h.run.0", "small", "staff", Step::RUNNING);
  assign(r, {"m1.example.org"});
  arrive(r);
  EXPECT_EQ(r->state, Step::RUNNING);
  EXPECT_TRUE(queued(r));
  EXPECT_EQ(r->user_rec->queued_count, 1);
}

TEST_F(AdmissionTest, IdleLimitHoldsTheThirdStepUntilOneStarts) {
  cmStep* a = idleStep("carol");
  cmStep* b = idleStep("carol");
  cmStep* c = idleStep("carol");
  EXPECT_TRUE(queued(a));
  EXPECT_TRUE(queued(b));
  EXPECT_FALSE(queued(c));
  EXPECT_EQ(c->flags & StepQueues::LIMIT_MARKS, StepQueues::USER_MAX);
  EXPECT_EQ(c->state, Step::NOT_QUEUED);
  move(a, Step::RUNNING, {"m1.example.org"});
  // The started-step update releases a user at its limit that no longer is.
  ASSERT_FALSE(StepQueues::userAtLimit(c->user_rec));
  queues->check_maxqueued_user(c->user_rec);
  EXPECT_TRUE(queued(c));
  EXPECT_EQ(c->state, Step::IDLE);
  EXPECT_EQ(c->flags & StepQueues::LIMIT_MARKS, 0);
  EXPECT_TRUE(queues->inGlobalWait(c));
  EXPECT_TRUE(c->user_rec->flags & StepQueues::USER_AT_MAX);  // full again: two idle
}

TEST_F(AdmissionTest, StepHeldByUserAndGroupCarriesBothMarks) {
  idleStep("dave", "small", "tight");
  cmStep* second = idleStep("dave", "small", "tight");
  EXPECT_EQ(second->flags & StepQueues::LIMIT_MARKS, StepQueues::USER_MAX | StepQueues::GROUP_MAX);
  EXPECT_TRUE(second->group_rec->group_flags & GroupRec::AT_MAX);
}

// A group at its limit admits, when a place frees up, the best held-back step over all its
// classes.
TEST_F(AdmissionTest, GroupReleaseTakesTheBestStepAcrossItsClasses) {
  cmStep* e1 = idleStep("erin", "small", "pair", 1000);
  idleStep("frank", "big", "pair", 1000);
  cmStep* e2 = idleStep("erin", "small", "pair", 3000);
  cmStep* f2 = idleStep("frank", "big", "pair", 2000);
  EXPECT_EQ(e2->flags & StepQueues::LIMIT_MARKS, StepQueues::GROUP_MAX);
  EXPECT_EQ(f2->flags & StepQueues::LIMIT_MARKS, StepQueues::GROUP_MAX);
  leave(e1);
  EXPECT_TRUE(queued(f2));
  EXPECT_EQ(f2->state, Step::IDLE);
  EXPECT_FALSE(queued(e2));
  EXPECT_EQ(e2->state, Step::NOT_QUEUED);
}

// One user's steps of one class, its own order A, B; the keys of the system order are
// rotated so that the user's first step carries the best one.
class RotationTest : public AdmissionTest {
 protected:
  cmStep* keyed(const char* id, int userPrio, int key) {
    cmJob* j = job(id, "alice", 1000 + ++jobs);
    cmStep* s = step(j, (std::string(id) + ".0").c_str());
    s->stepVars().userPriority = userPrio;
    EXPECT_EQ(s->initialize(), 0);
    s->queueSysPrio = key;
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    queues->add_step_queue(s);
    live.push_back(s);
    return s;
  }
};

TEST_F(RotationTest, NewStepLastInTheUserOrderGivesUpTheBestKey) {
  cmStep* a = keyed("a", 30, 20);
  cmStep* b = keyed("b", 20, 10);
  cmStep* s = keyed("s", 10, 30);
  EXPECT_EQ(a->queueSysPrio, 30);
  EXPECT_EQ(b->queueSysPrio, 20);
  EXPECT_EQ(s->queueSysPrio, 10);
  EXPECT_TRUE(queues->inGlobalWait(a));
  EXPECT_TRUE(queues->inGlobalWait(b));
}

TEST_F(RotationTest, NewStepFirstInTheUserOrderTakesTheBestKey) {
  cmStep* a = keyed("a", 20, 30);
  cmStep* b = keyed("b", 10, 20);
  cmStep* s = keyed("s", 30, 10);
  EXPECT_EQ(s->queueSysPrio, 30);
  EXPECT_EQ(a->queueSysPrio, 20);
  EXPECT_EQ(b->queueSysPrio, 10);
}

// Jobs numbered past a power of ten, queued at the same date: each arrives last in its user's
// order too, so no key moves and the older steps keep the better ones.
TEST_F(RotationTest, EqualDatesKeepTheKeysInNumberOrder) {
  std::vector<cmStep*> steps;
  for (const char* id : {"h.8", "h.9", "h.10", "h.11", "h.100"}) {
    cmStep* s = step(job(id, "alice", 5000), (std::string(id) + ".0").c_str());
    ASSERT_EQ(s->initialize(), 0);
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    const unsigned seq = s->arrival_seq;
    queues->add_step_queue(s);
    live.push_back(s);
    EXPECT_EQ(s->arrival_seq, seq) << id << " took an older step's key";
    steps.push_back(s);
  }
  for (size_t i = 1; i < steps.size(); ++i)
    EXPECT_LT(step_prio_compare(steps[i - 1], steps[i]), 0) << steps[i]->id().data();
}

TEST_F(RotationTest, RunningAndFixedStepsKeepTheirKeys) {
  cmStep* a = keyed("a", 20, 30);
  cmStep* b = keyed("b", 10, 20);
  move(a, Step::RUNNING, {"m1.example.org"});
  b->flags |= Step::SYSPRIO_FIXED;
  cmStep* s = keyed("s", 30, 10);
  EXPECT_EQ(a->queueSysPrio, 30);  // passed over in the forward walk
  EXPECT_EQ(b->queueSysPrio, 20);  // fixed: no exchange
  EXPECT_EQ(s->queueSysPrio, 10);
  EXPECT_TRUE(queues->inRunning(machine("m1.example.org"), a));
}

}  // namespace
