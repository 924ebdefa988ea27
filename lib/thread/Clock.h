#pragma once
// The one time source of the library. Every timed wait (timers, interval timers, time-delay
// queues, descriptor time-outs) goes through the installed clock, so tests can install a
// FakeClock whose time moves only when the test advances it.
//
// Two readings: monotonic milliseconds (deadlines of waits) and wall-clock milliseconds since
// the epoch (time stamps of records). Both are 64-bit.
#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class Clock {
 public:
  static constexpr int64_t FOREVER = INT64_MAX;

  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;   // monotonic
  virtual int64_t wall_ms() = 0;  // since the epoch
  int64_t now_s() { return now_ms() / 1000; }
  int64_t wall_s() { return wall_ms() / 1000; }

  // Blocks on cv (lk held on entry and on return) until notified or until the monotonic
  // deadline has passed; spurious returns are allowed. True when the deadline has passed.
  virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          int64_t deadline_ms) = 0;

  // poll(2) on fds until one is ready or the monotonic deadline has passed: the count of ready
  // descriptors, 0 when the deadline passed, -1 with errno on failure (EINTR is retried).
  virtual int poll(struct pollfd* fds, nfds_t n, int64_t deadline_ms) = 0;

  // Waits until pred() holds or the deadline passes; the final value of pred(). After each
  // wake the wait goes on with the clock installed then: a test's clock that is going away
  // wakes its waiters, and waiting on it again would keep it from ever going.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  int64_t deadline_ms, Pred pred) {
    Clock* clock = this;
    while (!pred()) {
      if (clock->wait_until(lk, cv, deadline_ms)) return pred();
      clock = current();
    }
    return true;
  }

  // The installed clock (the system clock unless a test installed another).
  static Clock* current();
  // Installs c (null: the system clock again) and returns the previous one. Waiting timers
  // re-read their deadlines from the new clock.
  static Clock* install(Clock* c);
  // Deadline ms milliseconds from now on the current clock, saturating at FOREVER.
  static int64_t deadline_in(int64_t ms);
};

// The operating system's clocks: CLOCK_MONOTONIC and CLOCK_REALTIME.
class SystemClock : public Clock {
 public:
  int64_t now_ms() override;
  int64_t wall_ms() override;
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  int64_t deadline_ms) override;
  int poll(struct pollfd* fds, nfds_t n, int64_t deadline_ms) override;
};

// A clock for tests: both readings move together, and only through advance(). Waits whose
// deadline the advance passes are woken, and so are polls. Uninstall it before destroying it:
// the destructor wakes whoever still waits on it, and they carry on with the installed clock.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t mono_ms = 1000000, int64_t wall_ms = 1700000000000LL);
  ~FakeClock() override;
  int64_t now_ms() override;
  int64_t wall_ms() override;
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  int64_t deadline_ms) override;
  int poll(struct pollfd* fds, nfds_t n, int64_t deadline_ms) override;
  void advance(int64_t ms);

 private:
  struct Waiter {
    std::mutex* m;
    std::condition_variable* cv;
  };
  std::mutex mu_;
  std::condition_variable settled_;  // an advance finished notifying
  int64_t mono_;
  int64_t wall_;
  int notifying_ = 0;
  int pollers_ = 0;
  bool dying_ = false;
  std::vector<Waiter*> waiters_;
  int wake_fd_;  // eventfd written by advance() for poll()
};
