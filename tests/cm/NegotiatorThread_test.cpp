// The negotiator thread's timing on a fake clock: when the next dispatching cycle starts for
// a given interval, minimum delay and cycle length, what a tap does during each wait, the
// event-driven mode of an interval of 0, and the pending work that takes no write lock when
// nothing is pending. A fake scheduler marks each cycle's start and makes it last as long as
// the case says by moving the fake clock.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "cm/daemon/cm.h"
#include "lib/thread/Clock.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"

namespace {

class FakeScheduler : public Scheduler {
 public:
  FakeScheduler(FakeClock& clock, std::vector<int64_t> lengths)
      : Scheduler(HOLD_AND_DEFER, 1, nullptr, 32), clock_(clock), lengths_(std::move(lengths)) {}

  void do_dispatching() override {
    int64_t length;
    {
      std::lock_guard<std::mutex> g(m_);
      starts_.push_back(clock_.now_s());
      starts_ms_.push_back(clock_.now_ms());
      length = lengths_.empty() ? 0 : lengths_[std::min(starts_.size(), lengths_.size()) - 1];
    }
    if (length > 0) clock_.advance(length * 1000);
  }
  void processNewJobs(std::vector<cmJob*>* out) override {
    {
      std::lock_guard<std::mutex> g(m_);
      job_threads_.push_back(std::this_thread::get_id());
    }
    Scheduler::processNewJobs(out);
  }
  std::vector<int64_t> starts() {
    std::lock_guard<std::mutex> g(m_);
    return starts_;
  }
  std::vector<int64_t> startsMs() {
    std::lock_guard<std::mutex> g(m_);
    return starts_ms_;
  }
  std::vector<std::thread::id> jobThreads() {
    std::lock_guard<std::mutex> g(m_);
    return job_threads_;
  }

 private:
  FakeClock& clock_;
  std::vector<int64_t> lengths_;
  std::mutex m_;
  std::vector<int64_t> starts_;
  std::vector<int64_t> starts_ms_;
  std::vector<std::thread::id> job_threads_;
};

class NegotiatorThread : public CaptureTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS | D_NEGOTIATE);
    Clock::install(&clock);
    daemon = new cm;
  }
  void TearDown() override {
    delete daemon;
    Clock::install(nullptr);
    CaptureTest::TearDown();
  }
  // A new daemon object and log, on the same clock.
  void fresh() {
    delete daemon;
    install(D_ALWAYS | D_NEGOTIATE);
    daemon = new cm;
  }
  // Starts the thread with a scheduler whose cycles last lengths[i] seconds (the last one
  // for every later cycle).
  void start(int interval, int minimum, std::vector<int64_t> lengths) {
    daemon->max_cycle_delay = interval;
    daemon->min_cycle_delay = minimum;
    sched = new FakeScheduler(clock, std::move(lengths));
    daemon->scheduler = sched;
    t0 = clock.now_s();
    ASSERT_EQ(daemon->startNegotiatorThread(), 1);
  }
  // The thread has run n cycles and waits on its dispatch event.
  bool waitingAfter(int n) {
    return zqtest::within(10, [&] {
      return daemon->cycles.load() == n && daemon->dispatch_event.waiter_count() == 1;
    });
  }
  bool cyclesReach(int n) {
    return zqtest::within(10, [&] { return daemon->cycles.load() >= n; });
  }
  bool logged(const std::string& text) { return contains(lines(), text); }
  void tap() {
    daemon->cycle_requested = 1;
    daemon->tapNegotiatorThread();
  }

  FakeClock clock;
  cm* daemon = nullptr;
  FakeScheduler* sched = nullptr;  // owned by the daemon
  int64_t t0 = 0;
};

// Interval, minimum delay, the first cycle's length; the timer the thread arms after it, and
// when (from the first cycle's start) the second cycle starts once that timer ran out.
struct TimingCase {
  int interval, minimum;
  int64_t length;
  int timer_s;
  int64_t second_start;
};

TEST_F(NegotiatorThread, NextCycleFollowsIntervalCycleLengthAndMinimumDelay) {
  const TimingCase cases[] = {
      {300, 30, 10, 290, 300},   // the rest of the interval is above the minimum
      {300, 30, 280, 30, 310},   // a rest of 20 s is not: the minimum counts from the end
      {60, 60, 0, 60, 60},       // equal: straight to the minimum-delay wait
      {60, 5, 70, 5, 75},        // a cycle longer than the interval still waits the minimum
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << ", minimum " << c.minimum
                                    << ", cycle " << c.length);
    fresh();
    start(c.interval, c.minimum, {c.length, 0});
    ASSERT_TRUE(waitingAfter(1));
    EXPECT_TRUE(logged("Enabling dispatching timer for " + std::to_string(c.timer_s) +
                       " seconds."));
    clock.advance(c.timer_s * 1000LL - 1);
    EXPECT_EQ(daemon->cycles.load(), 1) << "no cycle before the timer runs out";
    clock.advance(1);
    ASSERT_TRUE(cyclesReach(2));
    EXPECT_EQ(sched->starts()[1] - t0, c.second_start);
    EXPECT_TRUE(logged("Dispatching event wait timed out."));
  }
}

TEST_F(NegotiatorThread, TapAfterTheMinimumStartsTheNextCycleAtOnce) {
  start(300, 30, {10, 0});
  ASSERT_TRUE(waitingAfter(1));
  clock.advance(100 * 1000);
  EXPECT_EQ(daemon->cycles.load(), 1);
  tap();
  ASSERT_TRUE(cyclesReach(2));
  EXPECT_EQ(sched->starts()[1] - t0, 110);
  EXPECT_TRUE(logged("Dispatching event wait was interrupted."));
  EXPECT_TRUE(logged("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"));
}

TEST_F(NegotiatorThread, TapBeforeTheMinimumWaitsOutTheMinimum) {
  start(300, 30, {10, 0});
  ASSERT_TRUE(waitingAfter(1));
  clock.advance(15 * 1000);  // 15 s after the cycle's end
  tap();
  ASSERT_TRUE(zqtest::within(10, [&] { return logged("Enabling dispatching timer for 15 seconds."); }));
  ASSERT_TRUE(waitingAfter(1));
  clock.advance(15 * 1000);
  ASSERT_TRUE(cyclesReach(2));
  EXPECT_EQ(sched->starts()[1] - t0, 40);
}

// The demo's timing (interval 2, minimum 1) with a cycle that ends inside a second: a job that
// arrives 300 ms later starts the next cycle 1 s after that end, not 1 s after its arrival.
TEST_F(NegotiatorThread, MinimumDelayCountsFromTheCycleEndToTheMillisecond) {
  clock.advance(600);
  start(2, 1, {0});
  ASSERT_TRUE(waitingAfter(1));
  const int64_t end = sched->startsMs()[0];
  clock.advance(300);
  tap();
  ASSERT_TRUE(zqtest::within(10, [&] { return logged("Enabling dispatching timer for 1 seconds."); }));
  ASSERT_TRUE(waitingAfter(1));
  clock.advance(699);
  EXPECT_EQ(daemon->cycles.load(), 1) << "the minimum delay has not passed yet";
  clock.advance(1);
  ASSERT_TRUE(cyclesReach(2));
  EXPECT_EQ(sched->startsMs()[1] - end, 1000);
}

TEST_F(NegotiatorThread, FastPathArrivalDuringTheMinimumWaitStartsACycleAndClearsTheFlag) {
  start(60, 30, {40, 0});  // a rest of 20 s: the thread waits the 30 s minimum
  ASSERT_TRUE(waitingAfter(1));
  EXPECT_TRUE(logged("Enabling dispatching timer for 30 seconds."));
  daemon->fastpath_arrived = 1;
  tap();
  ASSERT_TRUE(cyclesReach(2));
  EXPECT_EQ(sched->starts()[1] - t0, 40) << "no time passed";
  EXPECT_EQ(daemon->fastpath_arrived.load(), 0);
}

TEST_F(NegotiatorThread, InteractiveStepsWaitingDuringTheMinimumWaitStartACycle) {
  start(60, 30, {40, 0});
  ASSERT_TRUE(waitingAfter(1));
  daemon->interactive_steps.insert(nullptr);
  tap();
  ASSERT_TRUE(cyclesReach(2));
  EXPECT_EQ(sched->starts()[1] - t0, 40) << "no time passed";
  ASSERT_TRUE(waitingAfter(2));
  daemon->interactive_steps.clear();
}

TEST_F(NegotiatorThread, TapWithoutARequestDoesNothing) {
  start(300, 30, {10, 0});
  ASSERT_TRUE(waitingAfter(1));
  daemon->cycle_requested = 0;
  daemon->tapNegotiatorThread();
  daemon->dispatch_event.lock.p();
  EXPECT_EQ(daemon->dispatch_event.posted, 0);
  daemon->dispatch_event.lock.v();
  EXPECT_FALSE(logged("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"));
}

TEST_F(NegotiatorThread, IntervalZeroRunsOneCyclePerPostAndTapsWorkInTheTappingThread) {
  start(0, 30, {0});
  ASSERT_TRUE(waitingAfter(0));
  clock.advance(3600 * 1000);
  EXPECT_EQ(daemon->cycles.load(), 0) << "time alone starts no cycle";

  // A job waits: the tap applies it here, without a cycle.
  daemon->new_jobs_list.insert(nullptr);
  tap();
  ASSERT_EQ(sched->jobThreads().size(), 1u);
  EXPECT_EQ(sched->jobThreads()[0], std::this_thread::get_id());
  EXPECT_EQ(daemon->new_jobs_list.size(), 0);
  EXPECT_EQ(daemon->cycles.load(), 0);

  daemon->dispatch_event.lock.p();
  daemon->dispatch_event.do_post(1);
  daemon->dispatch_event.lock.v();
  ASSERT_TRUE(waitingAfter(1));
  EXPECT_FALSE(logged("Enabling dispatching timer"));
}

TEST_F(NegotiatorThread, ThreadStopsWhileWaitingOnItsTimer) {
  start(300, 30, {10});
  ASSERT_TRUE(waitingAfter(1));
  EXPECT_EQ(daemon->stopNegotiator(5000), 1);
  EXPECT_EQ(daemon->negotiatorRunning(), 0);
}

// Holds a lock for reading on a thread of its own until released.
class ReadHold {
 public:
  explicit ReadHold(Semaphore& s) : t_([this, &s] {
      s.pr();
      held_.set_value();
      release_.get_future().wait();
      s.v();
    }) {
    held_.get_future().wait();
  }
  ~ReadHold() {
    release_.set_value();
    t_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread t_;
};

TEST_F(NegotiatorThread, PendingWorkTakesNoWriteLockWhenNothingIsPending) {
  install(D_ALWAYS | D_LOCKING);
  {
    // A writer would wait for this reader: the call must end anyway.
    ReadHold reader(daemon->update_queues_lock);
    auto done = std::async(std::launch::async, [&] { daemon->processPendingWork(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_FALSE(logged("Update Queues lock requested"));

  daemon->scheduler = new FakeScheduler(clock, {});
  daemon->new_jobs_list.insert(nullptr);
  daemon->processPendingWork();
  EXPECT_TRUE(logged(" LOCK: Update Queues lock requested for void cm::processPendingWork()"));
  EXPECT_TRUE(logged(" LOCK: Queues lock was released for void cm::processPendingWork()"));
  EXPECT_EQ(daemon->new_jobs_list.size(), 0);
}

}  // namespace
