#pragma once
// Bounded waits for tests: a test waits for another thread's progress, never for time to pass;
// the real-time bound only keeps a broken build from hanging.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/thread/Clock.h"

class Counter {
 public:
  void inc() {
    std::lock_guard<std::mutex> g(m_);
    ++n_;
    cv_.notify_all();
  }
  int get() {
    std::lock_guard<std::mutex> g(m_);
    return n_;
  }
  // True when the count reached target.
  bool wait_for(int target) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return n_ >= target; });
  }
  // For loops that move a fake clock until another thread reacts: a short real-time wait.
  bool wait_briefly(int target) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return n_ >= target; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Spins (yielding) until pred() holds; false after the real-time bound.
template <class Pred>
bool spin_until(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Installs a FakeClock for the life of the object.
class FakeClockScope {
 public:
  FakeClockScope() { prev_ = Clock::install(&clock); }
  ~FakeClockScope() { Clock::install(prev_); }
  FakeClock clock;

 private:
  Clock* prev_;
};

#include "lib/thread/Timer.h"

// Advances the fake clock by ms and returns once the timer thread has handled that moment: a
// probe timer due exactly then (and armed after every earlier timer) has been posted.
class ProbeEvent : public SynchronizationEvent {
 public:
  void post_ready() override { posts.inc(); }
  Counter posts;
};

inline bool advance_settled(FakeClock& clock, int64_t ms) {
  Timer probe;
  ProbeEvent seen;
  probe.enable(ms, &seen);
  clock.advance(ms);
  return seen.posts.wait_for(1);
}
