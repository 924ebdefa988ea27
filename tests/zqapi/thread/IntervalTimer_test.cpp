#include "lib/thread/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <thread>
#include <vector>

#include "lib/thread/Thread.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

class CountingTimer : public IntervalTimer {
 public:
  ~CountingTimer() override { stop(); }
  int lock_needed() override { return need_lock; }
  void IntervalAction() override {
    had_control = Thread::hasControl();
    lock_value = lock_.internal()->value();
    if (stretch) update_interval(interval() * 2);
    runs.inc();
  }
  Counter runs;
  int need_lock = 0;
  bool stretch = false;
  std::atomic<int> had_control{-1};
  std::atomic<int> lock_value{99};
};

class IntervalTimerTest : public ::testing::Test {
 protected:
  void advance(int64_t ms) { ASSERT_TRUE(advance_settled(fc.clock, ms)); }
  FakeClockScope fc;
};

TEST_F(IntervalTimerTest, RunsOncePerPeriodAndStopsOnZero) {
  CountingTimer t;
  t.update_interval(1000);
  advance(999);
  EXPECT_EQ(t.runs.get(), 0);
  advance(1);
  ASSERT_TRUE(t.runs.wait_for(1));
  advance(1000);
  ASSERT_TRUE(t.runs.wait_for(2));
  t.update_interval(0);
  EXPECT_EQ(t.interval(), 0);
  advance(10000);
  t.wait_till_inactive();
  EXPECT_EQ(t.runs.get(), 2);
}

TEST_F(IntervalTimerTest, AnActionCanStretchItsOwnPeriod) {
  CountingTimer t;
  t.stretch = true;
  t.need_lock = 1;
  t.update_interval(1000);
  advance(1000);
  ASSERT_TRUE(t.runs.wait_for(1));
  advance(1999);
  EXPECT_EQ(t.runs.get(), 1);
  advance(1);
  ASSERT_TRUE(t.runs.wait_for(2));
  EXPECT_EQ(t.interval(), 4000);
}

TEST_F(IntervalTimerTest, WakeupRunsTheActionAtOnce) {
  CountingTimer t;
  t.wakeup();
  EXPECT_TRUE(t.runs.wait_for(1));
}

TEST_F(IntervalTimerTest, ActionsHoldControlAndTheTimerLockWhenAsked) {
  CountingTimer plain;
  plain.wakeup();
  ASSERT_TRUE(plain.runs.wait_for(1));
  EXPECT_EQ(plain.had_control.load(), 1);
  EXPECT_EQ(plain.lock_value.load(), 1);

  CountingTimer locked;
  locked.need_lock = 1;
  locked.wakeup();
  ASSERT_TRUE(locked.runs.wait_for(1));
  EXPECT_EQ(locked.lock_value.load(), -1);
  // Control is given back after the action.
  Thread::gainControl();
  Thread::loseControl();
}

// The blocking action touches only these, never its (half-destroyed) timer.
Counter g_started, g_release, g_dtor_entered;
std::atomic<bool> g_deleted{false};
std::atomic<int> g_deleted_seen_by_action{-1};

class BlockingTimer : public IntervalTimer {
 public:
  ~BlockingTimer() override { g_dtor_entered.inc(); }  // no stop(): the base must wait
  void IntervalAction() override {
    g_started.inc();
    g_release.wait_for(1);
    g_deleted_seen_by_action = g_deleted.load() ? 1 : 0;
  }
};

TEST_F(IntervalTimerTest, DestroyingWaitsForTheRunningAction) {
  auto* t = new BlockingTimer;
  t->wakeup();
  ASSERT_TRUE(g_started.wait_for(1));
  std::thread deleter([&] {
    delete t;
    g_deleted = true;
  });
  ASSERT_TRUE(g_dtor_entered.wait_for(1));
  g_release.inc();
  deleter.join();
  EXPECT_EQ(g_deleted_seen_by_action.load(), 0);
}

// A timer stopped while others wake it: a wake-up meant for the worker being stopped may be
// taken by the next worker the timer makes, and the stop must still end. A stop that never
// ends ends the test process.
TEST(IntervalTimerStop, AStopRacingWakeupsEnds) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      fprintf(stderr, "a stop of the interval timer never ended\n");
      _exit(1);
    }
  });
  CountingTimer t;
  std::atomic<bool> stop_waking{false};
  // Setting a period makes a worker without waking it, so the new worker waits with no
  // wake-up to take but the one meant for the worker being stopped.
  std::thread waker([&] {
    while (!stop_waking) t.update_interval(100000);
  });
  for (int i = 0; i < 3000; ++i) t.stop();
  stop_waking = true;
  waker.join();
  t.stop();
  done = true;
  watchdog.join();
}

// Records for the queue: a due time and an id; the queue never looks inside.
struct Rec {
  int64_t due;
  int id;
};
Context* C(Rec* r) { return reinterpret_cast<Context*>(r); }
Rec* R(Context* c) { return reinterpret_cast<Rec*>(c); }

int by_due_then_id(void* a, void* b) {
  Rec* x = static_cast<Rec*>(a);
  Rec* y = static_cast<Rec*>(b);
  if (x->due != y->due) return x->due < y->due ? -1 : 1;
  return x->id - y->id;
}

class TestQueue : public TimeDelayQueue {
 public:
  TestQueue() : TimeDelayQueue(by_due_then_id) {}
  ~TestQueue() override { stop(); }
  void set_timestamp(Context* c) override {
    ++stamps;
    if (delay >= 0) R(c)->due = Clock::current()->wall_s() + delay;
  }
  int64_t get_timestamp(Context* c) override { return R(c)->due; }
  int process(Context* c) override {
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back(R(c)->id);
    }
    if (hook) hook(c);
    if (takes_off) dequeue(c);
    processed.inc();
    return 0;
  }
  std::vector<int> ids() {
    std::vector<int> out;
    scan(
        [](Context* c, void* v, void*) {
          static_cast<std::vector<int>*>(v)->push_back(R(c)->id);
          return 1;
        },
        &out, nullptr);
    return out;
  }
  std::vector<int> processed_order() {
    std::lock_guard<std::mutex> g(m);
    return order;
  }

  int delay = -1;  // -1: keep the record's own due time
  bool takes_off = true;
  std::atomic<int> stamps{0};
  std::function<void(Context*)> hook;
  Counter processed;

 private:
  std::mutex m;
  std::vector<int> order;
};

class TimeDelayQueueTest : public IntervalTimerTest {
 protected:
  int64_t now() { return fc.clock.wall_s(); }
};

TEST_F(TimeDelayQueueTest, OrdersByTheComparisonAndRefusesDuplicates) {
  TestQueue q;
  Rec r1{now() + 10, 1}, r2{now() + 10, 2}, r3{now() + 50, 3}, r4{now() + 99, 4};
  for (Rec* r : {&r3, &r2, &r4, &r1}) EXPECT_EQ(q.enqueue(C(r)), 1);
  EXPECT_EQ(q.ids(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.enqueue(C(&r2)), 0);
  EXPECT_EQ(q.stamps.load(), 4);  // a duplicate is not stamped again
  EXPECT_EQ(q.enqueue(nullptr), 0);
  EXPECT_EQ(q.dequeue(C(&r3)), 1);
  EXPECT_EQ(q.dequeue(C(&r3)), 0);
  EXPECT_EQ(q.count(), 3);
}

TEST_F(TimeDelayQueueTest, EnqueueStampsTheRecordAndArmsForTheEarliest) {
  TestQueue q;
  q.delay = 30;
  Rec r{0, 1};
  q.enqueue(C(&r));
  EXPECT_EQ(r.due, now() + 30);
  EXPECT_EQ(q.interval(), 30000);
}

TEST_F(TimeDelayQueueTest, ProcessesDueRecordsInOrderOnTheFakeClock) {
  TestQueue q;
  Rec a{now() + 5, 1}, b{now() + 10, 2}, c{now() + 10, 3}, d{now() + 100, 4};
  for (Rec* r : {&d, &c, &b, &a}) q.enqueue(C(r));
  EXPECT_EQ(q.interval(), 5000);
  advance(4999);
  EXPECT_EQ(q.processed.get(), 0);
  advance(1);
  ASSERT_TRUE(q.processed.wait_for(1));
  q.wait_till_inactive();  // re-armed from the fake time of this firing
  advance(5000);
  ASSERT_TRUE(q.processed.wait_for(3));
  q.wait_till_inactive();
  EXPECT_EQ(q.processed_order(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.ids(), (std::vector<int>{4}));
  EXPECT_EQ(q.interval(), 90000);  // re-armed for the remaining record
}

TEST_F(TimeDelayQueueTest, ReArmIsCappedAtOneDay) {
  TestQueue q;
  Rec soon{now() + 5, 1}, far{now() + 90000, 2};
  q.enqueue(C(&far));
  EXPECT_EQ(q.interval(), 86400000);
  q.enqueue(C(&soon));
  EXPECT_EQ(q.interval(), 5000);
  advance(5000);
  ASSERT_TRUE(q.processed.wait_for(1));
  q.wait_till_inactive();
  EXPECT_EQ(q.interval(), 86400000);
  // An empty queue re-arms for a day as well.
  q.dequeue(C(&far));
  Rec mid{now() + 7, 3};
  q.enqueue(C(&mid));
  EXPECT_EQ(q.interval(), 7000);
  q.dequeue(C(&mid));
  Rec now_due{now(), 4};
  q.enqueue(C(&now_due));
  ASSERT_TRUE(q.processed.wait_for(2));
  q.wait_till_inactive();
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.interval(), 86400000);
}

TEST_F(TimeDelayQueueTest, ARecordAlreadyDueIsProcessedWithoutWaiting) {
  TestQueue q;
  Rec late{now() - 1, 1};
  q.enqueue(C(&late));
  EXPECT_TRUE(q.processed.wait_for(1));
}

TEST_F(TimeDelayQueueTest, TheLockIsReleasedWhileARecordIsProcessed) {
  TestQueue q;
  Counter in_process, release, enqueued;
  q.hook = [&](Context*) {
    in_process.inc();
    release.wait_for(1);
  };
  Rec first{now(), 1}, second{now() + 100, 2};
  q.enqueue(C(&first));
  ASSERT_TRUE(in_process.wait_for(1));
  std::thread other([&] {
    q.enqueue(C(&second));
    enqueued.inc();
  });
  EXPECT_TRUE(enqueued.wait_for(1));  // not blocked by the processing
  release.inc();
  other.join();
  ASSERT_TRUE(q.processed.wait_for(1));
  q.wait_till_inactive();
  EXPECT_EQ(q.ids(), (std::vector<int>{2}));
}

// A process() that waited (for a lock) while the clock moved on: what came due meanwhile is
// processed in the same firing, and the next record fires at its own time, not as late as the
// wait was long.
TEST_F(TimeDelayQueueTest, AProcessThatWaitedLetsWhatCameDueMeanwhileFireOnTime) {
  TestQueue q;
  Rec first{now() + 100, 1}, meanwhile{now() + 105, 2}, later{now() + 130, 3};
  q.hook = [&](Context* c) {
    if (R(c)->id == 1) fc.clock.advance(10000);  // now + 110 when it returns
  };
  for (Rec* r : {&later, &meanwhile, &first}) q.enqueue(C(r));
  advance(100000);
  ASSERT_TRUE(q.processed.wait_for(2)) << "the record due during the wait waited for another firing";
  q.wait_till_inactive();
  EXPECT_EQ(q.processed_order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(q.interval(), 20000) << "re-armed from the time after the wait";
}

TEST_F(TimeDelayQueueTest, ScanPassesItsArguments) {
  TestQueue q;
  Rec r{now() + 10, 7};
  q.enqueue(C(&r));
  int a = 0, b = 0;
  q.scan(
      [](Context* c, void* x, void* y) {
        *static_cast<int*>(x) = R(c)->id;
        *static_cast<int*>(y) = 1;
        return 1;
      },
      &a, &b);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 1);
}

// A process() that leaves its record queued: the re-arm finds it still due.
void leave_a_due_record(int64_t now) {
  TestQueue q;
  q.takes_off = false;
  Rec r{now, 1};
  q.enqueue(C(&r));
  Counter never;
  never.wait_for(1);
}

TEST_F(TimeDelayQueueTest, ARecordLeftDueAfterProcessingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(leave_a_due_record(now()), "Invalid interval value<=0");
}

}  // namespace
