#include "lib/thread/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/thread/ThreadInternal.h"

namespace {

struct Started {
  Counter ran;
  int arg_seen = 0;
  int second_seen = 0;
  std::string name;
  Counter release;
};

void body1(void* p) {
  auto* s = static_cast<Started*>(p);
  s->arg_seen = 1;
  s->name = Thread::self()->name();
  s->ran.inc();
}

void body2(void* p, void* q) {
  auto* s = static_cast<Started*>(p);
  s->second_seen = *static_cast<int*>(q);
  s->ran.inc();
}

TEST(ThreadTest, StartRunsTheFunctionUnderItsName) {
  Started s;
  int n = Thread::start(Thread::default_attrs, body1, &s, 0, "worker one");
  ASSERT_GE(n, 1);
  ASSERT_TRUE(s.ran.wait_for(1));
  EXPECT_EQ(s.arg_seen, 1);
  EXPECT_EQ(s.name, "worker one");

  int forty_two = 42;
  int m = Thread::start(Thread::default_attrs, body2, &s, &forty_two, 2, "worker two");
  ASSERT_GT(m, n);
  ASSERT_TRUE(s.ran.wait_for(2));
  EXPECT_EQ(s.second_seen, 42);
}

TEST(ThreadTest, AnImpossibleStackSizeFailsWithMinusErrno) {
  ThreadAttrs attrs;
  attrs.stack_size = 1;  // below the system's minimum
  Started s;
  EXPECT_EQ(Thread::start(attrs, body1, &s, 0, "never"), -EINVAL);
}

void held(void* p) {
  auto* s = static_cast<Started*>(p);
  s->ran.inc();
  s->release.wait_for(1);
}

TEST(ThreadTest, SynchronizeWaitsForTheStartNotTheEnd) {
  Started s;
  ASSERT_TRUE(spin_until([] { return Thread::running_count() == 0; }));  // earlier tests' threads
  int before = 0;
  for (int i = 0; i < 4; ++i)
    ASSERT_GE(Thread::start(Thread::default_attrs, held, &s, 0, "held"), 1);
  Thread::synchronize();  // returns although none of them may end yet
  EXPECT_EQ(Thread::running_count(), before + 4);
  EXPECT_TRUE(s.ran.wait_for(4));
  s.release.inc();
  EXPECT_TRUE(spin_until([&] { return Thread::running_count() == before; }));
}

TEST(ThreadTest, TheInitialThreadIsTheOriginThread) {
  EXPECT_EQ(Thread::self(), Thread::origin_thread);
  EXPECT_EQ(Thread::origin_thread->number(), 0);
  Thread* other = nullptr;
  std::thread t([&] { other = Thread::self(); });
  t.join();
  EXPECT_NE(other, Thread::origin_thread);
}

TEST(ExecutionLockTest, AtMostOneHolder) {
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Thread::gainControl();
        if (inside.fetch_add(1) != 0) ++overlap;
        inside.fetch_sub(1);
        Thread::loseControl();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(ExecutionLockTest, GainDoesNotCountAndForeignLoseIsANoOp) {
  Thread::gainControl();
  Thread::gainControl();  // already held: no second count
  EXPECT_EQ(Thread::hasControl(), 1);
  std::thread other([] {
    Thread::loseControl();  // not its hold: nothing happens
    EXPECT_EQ(Thread::hasControl(), 0);
  });
  other.join();
  EXPECT_EQ(Thread::hasControl(), 1);
  Thread::loseControl();
  EXPECT_EQ(Thread::hasControl(), 0);
  Thread::loseControl();  // not held: nothing happens
  EXPECT_EQ(Thread::hasControl(), 0);
}

// Waiters get the lock in the order they asked for it, and a holder that gives it up and asks
// again at once queues behind them rather than taking it back before any of them runs.
TEST(ExecutionLockTest, ReleaseHandsTheLockToTheLongestWaiter) {
  Thread::gainControl();
  std::mutex m;
  std::vector<int> order;
  auto took = [&](int who) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(who);
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      Thread::gainControl();
      took(i);
      Thread::loseControl();
    });
    ASSERT_TRUE(spin_until([&] { return control_waiter_count() == i + 1; }));
  }
  Thread::loseControl();
  Thread::gainControl();
  took(-1);
  Thread::loseControl();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, -1}));
}

// A timer's waiter told to stop leaves the queue without the lock; the release after it goes
// to the next waiter, not to the one that left.
TEST(ExecutionLockTest, AWaiterToldToStopLeavesTheQueue) {
  Thread::gainControl();
  std::atomic<bool> stop{false};
  std::atomic<int> stopped_result{-1};
  std::thread quitter([&] { stopped_result = gain_control_unless(stop) ? 1 : 0; });
  ASSERT_TRUE(spin_until([] { return control_waiter_count() == 1; }));
  Counter got;
  std::thread next([&] {
    Thread::gainControl();
    got.inc();
    Thread::loseControl();
  });
  ASSERT_TRUE(spin_until([] { return control_waiter_count() == 2; }));
  stop = true;
  control_wake_all();
  quitter.join();
  EXPECT_EQ(stopped_result.load(), 0);
  EXPECT_EQ(control_waiter_count(), 1);
  EXPECT_EQ(got.get(), 0);
  Thread::loseControl();
  EXPECT_TRUE(got.wait_for(1));
  next.join();
  EXPECT_EQ(control_waiter_count(), 0);
  Thread::gainControl();  // free again: taken at once
  Thread::loseControl();
}

void take_control_and_end(void* p) {
  Thread::gainControl();
  static_cast<Counter*>(p)->inc();
}

TEST(ExecutionLockTest, AThreadEndingWithControlGivesItUp) {
  Counter took;
  ASSERT_GE(Thread::start(Thread::default_attrs, take_control_and_end, &took, 0, "ender"), 1);
  ASSERT_TRUE(took.wait_for(1));
  Counter got;
  std::thread t([&] {
    Thread::gainControl();
    got.inc();
    Thread::loseControl();
  });
  EXPECT_TRUE(got.wait_for(1));
  t.join();
}

// A thread of the library that ends holding the lock without its function returning (ended in
// its middle), or that takes the lock again in a thread-local object's destructor after its
// function returned, gives it up as well: the next taker gets it.
// Whether a thread that asks for the lock now gets it (bounded: a waiter told to stop).
bool nextTakerGetsTheLock() {
  std::atomic<bool> stop{false};
  Counter got;
  std::thread t([&] {
    if (gain_control_unless(stop)) {
      got.inc();
      Thread::loseControl();
    }
  });
  const bool taken = got.wait_for(1);
  stop = true;
  control_wake_all();
  t.join();
  return taken;
}

struct TakesControlAtItsEnd {
  ~TakesControlAtItsEnd() { Thread::gainControl(); }
};

void take_control_and_leave(void* p) {
  Thread::gainControl();
  static_cast<Counter*>(p)->inc();
  pthread_exit(nullptr);
}

void take_control_after_return(void* p) {
  thread_local TakesControlAtItsEnd at_end;
  (void)&at_end;
  static_cast<Counter*>(p)->inc();
}

TEST(ExecutionLockTest, ALibraryThreadEndingWithControlInAnyWayGivesItUp) {
  const struct {
    const char* how;
    Thread::Function body;
  } cases[] = {
      {"ended in the middle of its function", take_control_and_leave},
      {"took it in a thread-local destructor", take_control_after_return},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Counter took;
    ASSERT_GE(Thread::start(Thread::default_attrs, c.body, &took, 0, "ender"), 1);
    ASSERT_TRUE(took.wait_for(1));
    // Left to a Thread that is gone, the lock could not be taken by the cases after this one.
    ASSERT_TRUE(nextTakerGetsTheLock()) << "the lock stayed with a thread that had ended";
  }
}

// A thread the library did not start that ends holding the lock gives it up too: the next
// taker gets it.
TEST(ExecutionLockTest, AForeignThreadEndingWithControlGivesItUp) {
  std::thread ender([] { Thread::gainControl(); });
  ender.join();
  EXPECT_TRUE(nextTakerGetsTheLock()) << "the lock stayed with a thread that had ended";
}

Counter g_usr1;
std::atomic<Thread*> g_usr1_thread{nullptr};

void on_usr1(int sig) {
  if (sig != SIGUSR1) return;
  g_usr1_thread = Thread::self();
  g_usr1.inc();
}

TEST(SignalTest, HandlersRunOnTheSignalThread) {
  EXPECT_EQ(Thread::register_signal_handler(SIGKILL, on_usr1), -1);
  EXPECT_EQ(Thread::register_signal_handler(0, on_usr1), -1);
  ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, on_usr1), 0);
  EXPECT_EQ(Thread::signal_handler(SIGUSR1), on_usr1);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(g_usr1.wait_for(1));
  EXPECT_NE(g_usr1_thread.load(), Thread::self());
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_TRUE(g_usr1.wait_for(2));
  Thread::shutdown();
}

TEST(SignalTest, IgnoredSignalsAreIgnoredByTheProcess) {
  Thread::origin_thread->ignore_signal(SIGPIPE);
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
