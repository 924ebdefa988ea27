// The Grallix job counts as the negotiator's step queues keep them: a Grallix step is counted
// as it enters the queues and uncounted by what was counted when it leaves, whatever state it
// left in; other steps are not counted.
#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxManager.h"
#include "tests/cm/QueuesFixture.h"

namespace {

class GxJobCountsTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    QueuesFixture::SetUp();
    // The manager is made even when no bridge library loads.
    daemon->initGrallix();
    ASSERT_NE(daemon->gxManager(), nullptr);
    prepare = [this](cmStep* s) { s->jobType = grallix ? Step::JOB_GRALLIX : Step::JOB_SERIAL; };
  }
  std::pair<int, int> counts() {
    int total = -1, running = -1;
    daemon->gxManager()->getGxJobCounts(total, running);
    return {total, running};
  }
  // The step moved to a new state as the negotiator moves it: off its queue, then on again.
  void move(cmStep* s, int state) {
    lock();
    daemon->dequeue_step(s);
    s->state = state;
    daemon->enqueue_step(s);
    unlock();
  }
  bool grallix = true;
};

TEST_F(GxJobCountsTest, StepsAreCountedOnceAndLeaveByWhatWasCounted) {
  cmJob* j = job("localhost.1", "alice");
  cmStep* idle = step(j, "localhost.1.0", Step::IDLE);
  EXPECT_EQ(counts(), std::make_pair(1, 0));
  cmStep* running = step(j, "localhost.1.1", Step::RUNNING, local);
  EXPECT_EQ(counts(), std::make_pair(2, 1));
  grallix = false;
  step(j, "localhost.1.2", Step::IDLE);
  EXPECT_EQ(counts(), std::make_pair(2, 1));  // not a Grallix step

  // Counted idle, leaving in another state: the running count keeps the running step.
  lock();
  idle->state = Step::RUNNING;
  daemon->dequeue_step(idle);
  idle->state = Step::IDLE;
  unlock();
  EXPECT_EQ(counts(), std::make_pair(1, 1));
  move(running, Step::VACATE_PENDING);
  EXPECT_EQ(counts(), std::make_pair(1, 1));
  lock();
  daemon->dequeue_step(running);
  daemon->dequeue_step(running);  // a second dequeue takes nothing
  unlock();
  EXPECT_EQ(counts(), std::make_pair(0, 0));
  lock();
  daemon->enqueue_step(running);
  unlock();
  EXPECT_EQ(counts(), std::make_pair(1, 1));
}

}  // namespace
