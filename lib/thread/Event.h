#pragma once
// A wake-up event: posting it with a code wakes every waiter with that code and marks it
// posted; it stays posted until its owner clears the mark (reset()), and a wait on a posted
// event returns its code at once.
//
// do_post(code) is called with lock held for writing; post_ready(), reset() and the destructor
// take it themselves. Codes used by the library: 0 from post_ready() (timers), -1 when the
// event is destroyed unposted, Timer::CANCELLED when the timer that was to post it is
// cancelled.
#include "lib/thread/Semaphore.h"

class Event : public SynchronizationEvent {
 public:
  Event() = default;
  ~Event() override {
    lock.p();
    if (!posted) do_post(-1);
    lock.v();
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void post_ready() override {
    lock.p();
    if (!posted) do_post(0);
    lock.v();
  }

  // Blocks until the event is posted; the posted code.
  int wait();
  // wait() that gives up at the monotonic deadline (Clock): true with code set when the event
  // was posted, false when the deadline passed first.
  bool wait_until(int64_t deadline_ms, int& code);
  // As wait(), then clears the posted mark, so the next wait waits for the next post.
  int simple_wait();
  void do_post(int c);
  // Under the lock: an unposted event is posted with code 0 (waking any waiter), then the
  // posted mark is cleared.
  void reset();
  // Threads blocked in wait() now.
  int waiter_count();

  Semaphore lock{1, 0, 0};
  int code = 0;
  int posted = 0;

 private:
  struct Waiter {
    Semaphore wake{0, 0, 0};
    int code = 0;
    Waiter* next = nullptr;
  };
  Waiter* waiters_ = nullptr;
};
