#include "lib/thread/Clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/zqapi/thread/TestSync.h"

namespace {

TEST(ClockTest, InstallReplacesAndRestoresTheClock) {
  Clock* system = Clock::current();
  FakeClock fake(5000, 1700000000000LL);
  EXPECT_EQ(Clock::install(&fake), system);
  EXPECT_EQ(Clock::current()->now_ms(), 5000);
  EXPECT_EQ(Clock::current()->wall_s(), 1700000000);
  fake.advance(2500);
  EXPECT_EQ(Clock::current()->now_ms(), 7500);
  EXPECT_EQ(Clock::current()->wall_ms(), 1700000002500LL);
  EXPECT_EQ(Clock::install(nullptr), &fake);
  EXPECT_EQ(Clock::current(), system);
}

TEST(ClockTest, FakeWaitEndsOnlyWhenTheDeadlinePasses) {
  FakeClockScope fc;
  std::mutex m;
  std::condition_variable cv;
  Counter done;
  bool timed_out = false;
  int64_t deadline = Clock::deadline_in(100);
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    timed_out = !Clock::current()->wait_until(lk, cv, deadline, [] { return false; });
    done.inc();
  });
  fc.clock.advance(99);
  fc.clock.advance(0);
  EXPECT_EQ(done.get(), 0);
  fc.clock.advance(1);
  ASSERT_TRUE(done.wait_for(1));
  t.join();
  EXPECT_TRUE(timed_out);
}

// A thread waiting for ever for its condition on a test's clock (a daemon's main thread
// waiting to be shut down) lets the clock go away and goes on waiting on the clock installed
// then, where the condition still ends its wait.
TEST(ClockTest, AWaitForeverOutlivesItsFakeClock) {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  Counter waiting, done;
  auto* fake = new FakeClock;
  Clock::install(fake);
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    waiting.inc();
    Clock::current()->wait_until(lk, cv, Clock::FOREVER, [&] { return stop; });
    done.inc();
  });
  ASSERT_TRUE(waiting.wait_for(1));
  { std::lock_guard<std::mutex> g(m); }  // taken once the waiter is inside its wait
  Clock::install(nullptr);
  std::thread ending([fake] { delete fake; });
  Counter deleted;
  std::thread watch([&] {
    ending.join();
    deleted.inc();
  });
  const bool gone = deleted.wait_for(1);
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_all();
  ASSERT_TRUE(done.wait_for(1));
  t.join();
  watch.join();
  EXPECT_TRUE(gone) << "the clock's end waited for a waiter that kept coming back";
}

TEST(ClockTest, FakePollReturnsAtTheDeadline) {
  FakeClockScope fc;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int rc = -2;
  Counter done;
  int64_t deadline = Clock::deadline_in(100);
  std::thread t([&] {
    struct pollfd pf = {p[0], POLLIN, 0};
    rc = Clock::current()->poll(&pf, 1, deadline);
    done.inc();
  });
  fc.clock.advance(100);
  ASSERT_TRUE(done.wait_for(1));
  t.join();
  EXPECT_EQ(rc, 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
