/*
 * Drives timers on a fake clock, so a period of seconds passes without real waiting. The fixture
 * installs that clock before a test body arms anything. Each advance then waits for a probe timer
 * due at the new moment, so post counts read afterwards are settled, even when the expected count
 * is zero.
 */
#include "lib/thread/Timer.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/thread/Event.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

// Counts its posts.
class CountingEvent : public SynchronizationEvent {
 public:
  void post_ready() override { posts.inc(); }
  Counter posts;
};

class TimerTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, so after a failed advance the test body still runs on.
  void advance(int64_t ms) { ASSERT_TRUE(advance_settled(fc.clock, ms)); }
  FakeClockScope fc;
};

TEST_F(TimerTest, FiresOnlyOnceTheFakeTimeHasPassed) {
  Timer t;
  CountingEvent ev;
  ASSERT_EQ(t.enable(1000, &ev), 1);
  advance(999);
  EXPECT_EQ(ev.posts.get(), 0);
  EXPECT_EQ(t.armed(), 1);
  // 999 + 1 reaches the deadline exactly: a timer is due at its moment, not after it.
  advance(1);
  EXPECT_TRUE(ev.posts.wait_for(1));
  EXPECT_EQ(t.armed(), 0);
  EXPECT_EQ(t.fired(), 1);
  advance(5000);
  EXPECT_EQ(ev.posts.get(), 1);  // one shot
}

TEST_F(TimerTest, PeriodOfZeroOrLessEndsTheWaitAtOnce) {
  Timer t;
  CountingEvent ev;
  for (int64_t ms : {0, -1, -60000}) {
    EXPECT_EQ(t.enable(ms, &ev), -1) << ms;
    EXPECT_EQ(t.armed(), 0);
  }
  EXPECT_EQ(t.enable(1000, nullptr), 0);
}

TEST_F(TimerTest, ArmingAgainReplacesTheEarlierArming) {
  Timer t;
  CountingEvent ev;
  t.enable(1000, &ev);
  t.enable(3000, &ev);
  advance(1000);
  EXPECT_EQ(ev.posts.get(), 0);
  // Now at 3000, the second deadline; the first, at 1000, passed without a post.
  advance(2000);
  EXPECT_TRUE(ev.posts.wait_for(1));
  advance(10000);
  EXPECT_EQ(ev.posts.get(), 1);
}

TEST_F(TimerTest, CancelWakesTheWaiterWithoutTheTimersPost) {
  Timer t;
  Event ev;
  ASSERT_EQ(t.enable(5000, &ev), 1);
  int got = 99;
  std::thread waiter([&] { got = ev.wait(); });
  // Cancelling before the thread is inside wait() would not exercise the wake-up.
  ASSERT_TRUE(spin_until([&] { return ev.waiter_count() == 1; }));
  t.cancel();
  waiter.join();
  EXPECT_EQ(got, Timer::CANCELLED);
  EXPECT_EQ(t.fired(), 0);
}

TEST_F(TimerTest, CancelledTimerNeverActs) {
  Timer t;
  CountingEvent ev;
  t.enable(1000, &ev);
  t.cancel();
  advance(2000);
  EXPECT_EQ(ev.posts.get(), 0);  // neither the expiry nor the cancel posted it

  // Cancelling a timer that already ran out posts nothing more.
  Event done;
  t.enable(500, &done);
  advance(500);
  EXPECT_EQ(done.wait(), 0);
  t.cancel();
  // The expiry's result still stands after the late cancel.
  EXPECT_EQ(done.wait(), 0);
}

TEST_F(TimerTest, DueTimersFireInDeadlineOrder) {
  struct Ordered : SynchronizationEvent {
    Ordered(std::vector<int>* log, int id) : log(log), id(id) {}
    // Appends without a lock; the test reads the log only after the probe's post.
    void post_ready() override { log->push_back(id); }
    std::vector<int>* log;
    int id;
  };
  std::vector<int> log;
  Ordered a(&log, 1), b(&log, 2), c(&log, 3);
  Timer ta, tb, tc;
  // Armed as 3, 1, 2, so firing in arming order would show in the log.
  tc.enable(300, &c);
  ta.enable(100, &a);
  tb.enable(200, &b);
  advance(300);  // the probe is due with c, armed after it
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerTest, ManagerRefreshesTheTimeOfDayFromTheClock) {
  TimerMgr::current()->refetchTod();
  EXPECT_EQ(Timer::tod.tv_sec, fc.clock.wall_s());
}

}  // namespace
