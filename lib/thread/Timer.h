#pragma once
// One-shot timers and the timer manager.
//
// Timer::enable(ms, event) arms the timer: when ms milliseconds have passed on the library's
// clock, the timer thread (or the single-threaded dispatcher while it runs) calls
// event->post_ready(). Arming an armed timer replaces its earlier arming.
// Timer::cancel() disarms it. When the event is an Event and the timer was still armed, a
// thread waiting on that Event is woken with the code Timer::CANCELLED instead of the
// timer's post, so it can tell it was not the expiry; other events are not posted at all.
// cancel() returns only after an expiry being delivered for this timer on another thread has
// finished, so the timer and its event can be destroyed right after it.
#include <sys/time.h>

#include <cstdint>

#include "lib/thread/Semaphore.h"

class Timer {
 public:
  enum { CANCELLED = -2 };

  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // 1 when armed; -1 for a period of 0 or less (nothing to wait for: the caller goes on at
  // once); 0 without an event.
  int enable(int64_t ms, SynchronizationEvent* event);
  void cancel();
  // Nonzero while armed and not yet expired.
  int armed() const;
  // 1 when the last arming ran out (rather than being cancelled or replaced).
  int fired() const;
  // Milliseconds until an armed timer runs out on the library's clock; 0 when it is not
  // armed or its time has come.
  int64_t remaining_ms() const;

  // The dispatcher's poll time-out: TimerMgr::ready() points it at window_time, the time to
  // the next expiry.
  static struct timeval* select_timer;
  static struct timeval window_time;
  // Time of day as last refreshed by TimerMgr::refetchTod().
  static struct timeval tod;

 private:
  friend struct TimerAccess;
  SynchronizationEvent* event_ = nullptr;
  int64_t deadline_ = 0;
  uint64_t seq_ = 0;
  bool armed_ = false;
  bool fired_ = false;
};

// The timer manager's hooks. The library calls init() once when its timer machinery starts,
// lock()/unlock() around each delivery of expired timers, refetchTod() before computing
// deadlines in the dispatcher, ready() before the dispatcher waits, and cancelPost(event)
// after cancel() disarmed an armed timer. A program may install a subclass.
class TimerMgr {
 public:
  virtual ~TimerMgr() = default;
  virtual void init() {}
  virtual void lock() {}
  virtual void unlock() {}
  virtual void ready() { Timer::select_timer = &Timer::window_time; }
  virtual void refetchTod();
  virtual void cancelPost(SynchronizationEvent*) {}

  static TimerMgr* current();
  // Installs m (null: the default manager); returns the previous one.
  static TimerMgr* install(TimerMgr* m);
};
