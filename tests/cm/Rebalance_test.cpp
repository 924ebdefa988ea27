// The priority recalculation on the fake clock: a pass recomputes the SYSPRIO of the waiting
// steps (here 0 - UserQueuedJobs, which changes as a user's steps arrive) and reorders the
// queues; starting, running and finished steps are left alone.
#include <gtest/gtest.h>

#include <string>

#include "cm/model/SysPrio.h"
#include "cm/model/UserRec.h"
#include "cm/daemon/cmTimers.h"
#include "lib/thread/Clock.h"
#include "tests/cm/QueuesFixture.h"

namespace {

// Drives the daemon's rebalance timer with a fake clock, or calls its selection and update
// routines directly, and compares each step's priority and queue position before and after. The
// priority expression is process-wide, so it is set before any step arrives and cleared
// afterwards. Steps take a value on arrival that goes stale as their user's queued count grows,
// which gives a pass something to change.
class RebalanceTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    QueuesFixture::SetUp();
    SysPrio::setText("0 - UserQueuedJobs");
  }
  void TearDown() override {
    // The timer stops first, while the fake clock and the daemon it works on still exist; the base
    // TearDown then deletes the daemon.
    daemon->rebalance.stop();
    Clock::install(nullptr);
    SysPrio::setText(nullptr);
    QueuesFixture::TearDown();
  }
  // Takes the queue lock itself and refreshes the positions before reading, since queue_position
  // is only as recent as the last update_queue_info.
  int positionOf(cmStep* s) {
    lock();
    queues().update_queue_info();
    const int p = s->queue_position;
    unlock();
    return p;
  }
  // The user needs a record already, so call this only after one of the user's steps has arrived:
  // the result of find is not checked.
  static int queuedOf(const char* user) {
    return cmModel::the().userpath.find(const_cast<char*>(user))->queued_count;
  }
  FakeClock clock;
};

TEST_F(RebalanceTest, PassFollowsTheChangedPrioritiesOnlyOfWaitingSteps) {
  LogCapture log(D_ENTRY | D_FULLDEBUG);
  Clock::install(&clock);
  cmJob* a = job("localhost.1", "alice");
  cmJob* b = job("localhost.2", "bob");
  cmStep* a1 = step(a, "localhost.1.1");
  cmStep* b1 = step(b, "localhost.2.0");
  cmStep* running = step(a, "localhost.1.0", Step::RUNNING, local);
  cmStep* a2 = step(a, "localhost.1.2");
  cmStep* a3 = step(a, "localhost.1.3");
  // Each took the value of its arrival.
  ASSERT_EQ(positionOf(a1), 1);
  // Both arrived with priority 0, so the earlier arrival stands first.
  ASSERT_EQ(positionOf(b1), 2);
  const int running_prio = running->sysPrio;
  const int stale = a1->sysPrio;

  daemon->rebalance.update_interval(60000);
  clock.advance(60000);
  // The pass runs on another thread; waiting for its exit message keeps the checks below from
  // reading half-updated priorities.
  ASSERT_TRUE(zqtest::within(10, [&] { return log.count("Rebalance::IntervalAction: Exiting") == 1; }));
  // Alice has several steps queued and bob one, so her value falls below his -1 and the order
  // flips.
  const int alice_now = -queuedOf("alice");
  EXPECT_NE(alice_now, stale);
  for (cmStep* s : {a1, a2, a3}) EXPECT_EQ(s->sysPrio, alice_now) << s->id().data();
  EXPECT_EQ(b1->sysPrio, -1);
  EXPECT_EQ(b1->queueSysPrio, -1);
  EXPECT_EQ(positionOf(b1), 1) << "bob's step now goes first";
  EXPECT_EQ(positionOf(a1), 2);
  EXPECT_TRUE(log.contains("Sysprio of step localhost.2.0 has changed from 0 to -1"));
  EXPECT_TRUE(log.contains("Changed sysprio of step localhost.2.0 to -1"));
  EXPECT_EQ(running->sysPrio, running_prio) << "a running step is never moved";
  EXPECT_FALSE(log.contains("Sysprio of step localhost.1.0 has changed"));

  // Nothing changed since: the next pass selects and logs nothing.
  const int changed = log.count("has changed from");
  clock.advance(60000);
  ASSERT_TRUE(zqtest::within(10, [&] { return log.count("Rebalance::IntervalAction: Exiting") == 2; }));
  EXPECT_EQ(log.count("has changed from"), changed);
}

TEST_F(RebalanceTest, OnlyWaitingStepsAreSelectedForMoving) {
  cmStep* s = step(job("localhost.3", "alice"), "localhost.3.0");
  // States are written directly without moving the step between queues, so the original is put
  // back before TearDown terminates it.
  const int placed = s->state;
  struct Case {
    int state;
    int wanted;
  } cases[] = {{Step::IDLE, 1},          {Step::HOLD, 1},         {Step::DEFERRED, 1},
               {Step::NOT_QUEUED, 1},    {Step::REJECTED, 1},     {Step::VACATED, 1},
               {Step::PENDING, 0},       {Step::STARTING, 0},     {Step::RUNNING, 0},
               {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0}, {Step::COMPLETED, 0},
               {Step::REMOVED, 0},       {Step::CANCELED, 0},     {Step::NOT_RUN, 0}};
  for (const Case& c : cases) {
    s->state = c.state;
    EXPECT_EQ(daemon->rebalance.check_step(s), c.wanted) << Step::stateName(c.state);
  }
  s->state = placed;
}

TEST_F(RebalanceTest, StepTerminatedBeforeItsMoveIsSkippedButReleased) {
  cmJob* a = job("localhost.4", "alice");
  cmStep* s = step(a, "localhost.4.0");
  step(a, "localhost.4.1");
  // Without a stale value, the unchanged priority checked below would prove nothing.
  ASSERT_NE(s->calculate_sysprio(), s->sysPrio) << "its value is stale";
  const int stale = s->sysPrio;
  // Counted before the list's own reference is taken, so equality at the end shows that
  // process_step_list released it even for the skipped step.
  const int refs = s->display_ref();
  Vector<cmStep*> list(0, 5);
  s->get_ref("ScanSteps::update_step_list");
  list.insert(s);
  s->state = Step::TERMINATED;
  lock();
  daemon->rebalance.process_step_list(&list);
  unlock();
  s->state = Step::IDLE;
  EXPECT_EQ(s->sysPrio, stale);
  EXPECT_EQ(s->display_ref(), refs);
  EXPECT_EQ(list.size(), 0);
}

}  // namespace
