// Finished jobs in a negotiator daemon object's step queues: once the last active step of a job
// ends, the job waits on the daemon's inactive-job queue for the remove-completed interval (on
// the fake clock), then its steps end Terminated and the job leaves the negotiator; a step that
// arrives for it first keeps it.
#include <gtest/gtest.h>

#include "cm/queues/cmTimeDelayQueues.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

class InactiveJobs : public zqtest::QueuesFixture {
 protected:
  // The step's state changes as a status update changes it.
  void change(cmStep* s, int to) {
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->changeState(to, cmModel::now());
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
  }
  bool inJobPath(cmJob* j) {
    cmJob* found = cmModel::the().jobpath.find(&j->name);
    if (found) found->rel_ref(nullptr);
    return found != nullptr;
  }
  // Moves the fake clock and waits until the queue's firing at that moment has ended.
  template <class Pred>
  void advanceUntil(FakeClock& clock, int64_t ms, Pred done) {
    InactiveQueue& q = daemon->time_delay_queues.inactive_queue;
    ASSERT_TRUE(advance_settled(clock, ms));
    ASSERT_TRUE(spin_until(done));
    q.wait_till_inactive();
  }
  static int64_t now() { return Clock::current()->wall_s(); }
};

TEST_F(InactiveJobs, AJobWhoseLastActiveStepEndsIsForgottenAfterTheInterval) {
  FakeClockScope fc;
  InactiveQueue& q = daemon->time_delay_queues.inactive_queue;
  q.set_delay(300);
  cmJob* j = job("localhost.20", "alice");
  cmStep* ran = step(j, "localhost.20.0", Step::RUNNING, local);
  cmStep* waiting = step(j, "localhost.20.1");

  change(ran, Step::COMPLETED);
  EXPECT_EQ(q.count(), 0) << "a step of the job is still active";
  change(waiting, Step::REMOVED);
  ASSERT_EQ(q.count(), 1);
  EXPECT_EQ(q.inactiveUntil(j), now() + 300);

  ASSERT_TRUE(advance_settled(fc.clock, 299 * 1000));
  q.wait_till_inactive();
  EXPECT_EQ(ran->state, Step::COMPLETED) << "not before the interval has passed";
  EXPECT_TRUE(inJobPath(j));

  advanceUntil(fc.clock, 1000, [&] { return q.count() == 0; });
  EXPECT_EQ(ran->state, Step::TERMINATED);
  EXPECT_EQ(waiting->state, Step::TERMINATED);
  EXPECT_FALSE(inJobPath(j)) << "the job left with its last step";
  EXPECT_EQ(q.interval(), 86400000);
}

TEST_F(InactiveJobs, AStepThatArrivesFirstKeepsTheJob) {
  FakeClockScope fc;
  InactiveQueue& q = daemon->time_delay_queues.inactive_queue;
  q.set_delay(60);
  cmJob* j = job("localhost.21", "alice");
  cmStep* first = step(j, "localhost.21.0", Step::RUNNING, local);
  change(first, Step::COMPLETED);
  ASSERT_EQ(q.count(), 1);

  cmStep* later = step(j, "localhost.21.1");
  advanceUntil(fc.clock, 60 * 1000, [&] { return q.count() == 0; });
  EXPECT_EQ(first->state, Step::COMPLETED);
  EXPECT_EQ(later->state, Step::IDLE);
  EXPECT_TRUE(inJobPath(j));

  // Its end makes the job inactive again, a full interval from then.
  change(later, Step::CANCELED);
  ASSERT_EQ(q.count(), 1);
  EXPECT_EQ(q.inactiveUntil(j), now() + 60);
}

TEST_F(InactiveJobs, AJobWhoseStepsAllLeaveWaitsNoMore) {
  InactiveQueue& q = daemon->time_delay_queues.inactive_queue;
  q.set_delay(600);
  cmJob* j = job("localhost.22", "alice");
  cmStep* s = step(j, "localhost.22.0");
  change(s, Step::REMOVED);
  ASSERT_EQ(q.count(), 1);
  change(s, Step::TERMINATED);
  EXPECT_EQ(q.count(), 0);
  EXPECT_FALSE(inJobPath(j));
}

}  // namespace
