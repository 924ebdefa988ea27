#include "lib/thread/SingleThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "lib/thread/Thread.h"
#include "lib/thread/Timer.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

// What ran, and whether it ran on the dispatcher's thread (the test's own).
struct Seen {
  std::atomic<int> fd_calls{0}, timer_posts{0}, signals{0}, ends{0};
  std::atomic<int> off_thread{0};
  Counter fd_called;
  void check_thread() {
    if (Thread::self() != Thread::origin_thread) ++off_thread;
  }
  void maybe_stop() {
    if (timer_posts && signals && ends) SingleThread::stop();
  }
} g_seen;

struct TimerEvent : SynchronizationEvent {
  void post_ready() override {
    g_seen.check_thread();
    ++g_seen.timer_posts;
    g_seen.maybe_stop();
  }
};

struct Child : Process {
  void terminated() override {
    g_seen.check_thread();
    ++g_seen.ends;
    g_seen.maybe_stop();
  }
};

Child* g_child = nullptr;

void on_readable(void*) {
  g_seen.check_thread();
  ++g_seen.fd_calls;
  g_seen.fd_called.inc();
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  g_child->spawnv(nullptr, -1, nullptr, "/bin/true", argv);
}

void on_usr2(int) {
  g_seen.check_thread();
  ++g_seen.signals;
  g_seen.maybe_stop();
}

TEST(SingleThreadTest, EverythingRunsOnTheDispatchersThread) {
  FakeClockScope fc;
  Child child;
  g_child = &child;
  Timer timer;
  TimerEvent ev;
  ASSERT_EQ(timer.enable(1000, &ev), 1);
  ASSERT_EQ(Thread::register_signal_handler(SIGUSR2, on_usr2), 0);
  ProcessQueuedInterrupt::process_manager->init();
  FileDesc* p[2];
  ASSERT_EQ(FileDesc::pipe(p), 0);
  ASSERT_EQ(p[1]->write("x", 1), 1);  // stays readable: the callback must still run once
  ASSERT_EQ(p[0]->register_fd(on_readable, nullptr), 0);

  std::thread driver([&] {
    // The callback runs inside the dispatcher, so from here on it owns timers and signals.
    ASSERT_TRUE(g_seen.fd_called.wait_for(1));
    for (int i = 0; i < 2000 && !g_seen.timer_posts; ++i) fc.clock.advance(1000);
    kill(getpid(), SIGUSR2);
  });
  SingleThread::dispatcher();
  driver.join();
  EXPECT_EQ(SingleThread::running(), 0);
  EXPECT_EQ(g_seen.fd_calls.load(), 1);
  EXPECT_EQ(g_seen.timer_posts.load(), 1);
  EXPECT_EQ(g_seen.signals.load(), 1);
  EXPECT_EQ(g_seen.ends.load(), 1);
  EXPECT_EQ(g_seen.off_thread.load(), 0);
  delete p[0];
  delete p[1];
  Thread::shutdown();
}

std::atomic<int> g_held_runs{0}, g_held_off_thread{0};
void on_held_usr2(int) {
  if (Thread::self() != Thread::origin_thread) ++g_held_off_thread;
  ++g_held_runs;
}

// A program that signals itself (or whose child ends) before it enters the dispatcher: the
// handler waits for the dispatcher and runs on its thread, which holds the transactions a
// handler sends; run on the signal thread it would wait for the dispatcher's control forever.
TEST(SingleThreadTest, ASignalBeforeTheDispatcherWaitsForIt) {
  ASSERT_EQ(Thread::register_signal_handler(SIGUSR2, on_held_usr2), 0);
  SingleThread::hold_signals();
  kill(getpid(), SIGUSR2);
  // The signal thread has its chance to run the handler meanwhile.
  usleep(200000);
  EXPECT_EQ(g_held_runs.load(), 0) << "ran before the dispatcher";
  std::thread driver([] {
    for (int i = 0; i < 500 && (!SingleThread::running() || g_held_runs == 0); ++i) usleep(10000);
    SingleThread::stop();
  });
  SingleThread::dispatcher();
  driver.join();
  EXPECT_EQ(g_held_runs.load(), 1);
  EXPECT_EQ(g_held_off_thread.load(), 0);
  Thread::shutdown();
}

std::atomic<int> g_timer_runs{0}, g_timer_off_thread{0}, g_timer_entered{0};
struct ControlTimerEvent : SynchronizationEvent {
  // Delivers as a transaction would: under the execution lock.
  void post_ready() override {
    ++g_timer_entered;
    Thread::gainControl();
    if (Thread::self() != Thread::origin_thread) ++g_timer_off_thread;
    ++g_timer_runs;
    Thread::loseControl();
  }
};

// Stops the dispatcher once the timer ran; ends the test process when it never does (a hang
// is the fault these tests show).
void stopOnceTimerRan() {
  for (int i = 0; i < 1000 && (!SingleThread::running() || g_timer_runs == 0); ++i) usleep(10000);
  if (g_timer_runs == 0) {
    fprintf(stderr, "the timer's event never ran\n");
    _exit(1);
  }
  SingleThread::stop();
}

// A timer armed before the dispatcher starts, while the timers are held for it: its event
// waits for the dispatcher and runs on its thread.
TEST(SingleThreadTest, AHeldTimerWaitsForTheDispatcher) {
  g_timer_runs = g_timer_off_thread = g_timer_entered = 0;
  Thread::gainControl();
  SingleThread::hold_timers();
  ControlTimerEvent ev;
  Timer t;
  ASSERT_EQ(t.enable(1, &ev), 1);
  usleep(200000);
  EXPECT_EQ(g_timer_entered.load(), 0) << "fired before the dispatcher";
  std::thread driver(stopOnceTimerRan);
  SingleThread::dispatcher();
  driver.join();
  EXPECT_EQ(g_timer_runs.load(), 1);
  EXPECT_EQ(g_timer_off_thread.load(), 0);
  Thread::loseControl();
}

// A timer that fired on the timer thread just before the dispatcher starts, whose event waits
// for the execution lock the starting dispatcher holds: the dispatcher lets go while the timer
// thread ends, so both go on.
TEST(SingleThreadTest, ATimerFiringAsTheDispatcherStartsDoesNotHangIt) {
  g_timer_runs = g_timer_off_thread = g_timer_entered = 0;
  Thread::gainControl();
  ControlTimerEvent ev;
  Timer t;
  ASSERT_EQ(t.enable(1, &ev), 1);
  for (int i = 0; i < 500 && g_timer_entered == 0; ++i) usleep(10000);
  ASSERT_EQ(g_timer_entered.load(), 1);
  std::thread driver(stopOnceTimerRan);
  SingleThread::dispatcher();
  driver.join();
  EXPECT_EQ(g_timer_runs.load(), 1);
  Thread::loseControl();
}

}  // namespace
