/*
 * Keeps armed timers in a set ordered by deadline and posts a timer's event once its deadline has
 * passed. Either a timer thread, started when first needed, or a dispatcher calling
 * timer_list_run_due() does the posting, and timer_list_set_dispatcher() switches between them.
 * One mutex guards the set and the timers' fields; it is released during a post, so cancel() waits
 * for a post of its timer to finish.
 */
#include "lib/thread/Timer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "lib/thread/Clock.h"
#include "lib/thread/Event.h"
#include "lib/thread/Thread.h"
#include "zqapi/thread/ThreadInternal.h"
#include "zqapi/thread/TimerList.h"

struct timeval* Timer::select_timer = nullptr;
struct timeval Timer::window_time = {0, 0};
struct timeval Timer::tod = {0, 0};

struct TimerAccess {
  static int64_t& deadline(Timer* t) { return t->deadline_; }
  static uint64_t& seq(Timer* t) { return t->seq_; }
  static bool& armed(Timer* t) { return t->armed_; }
  static bool& fired(Timer* t) { return t->fired_; }
  static SynchronizationEvent*& event(Timer* t) { return t->event_; }
};

namespace {

using A = TimerAccess;

struct ByDeadline {
  bool operator()(Timer* a, Timer* b) const {
    // The sequence number keeps timers with equal deadlines apart: of two due at 5000, the one
    // enabled first fires first.
    return std::tie(A::deadline(a), A::seq(a)) < std::tie(A::deadline(b), A::seq(b));
  }
};

// Used by the timer thread, which may still run while the process exits: never destroyed.
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable firing_done;
  std::set<Timer*, ByDeadline> armed;
  uint64_t seq = 0;
  // Set only while the mutex is released for a post; firing_thread lets cancel() recognise a call
  // made from inside that post.
  Timer* firing = nullptr;
  std::thread::id firing_thread;
  std::thread* thread = nullptr;
  bool quit = false;
  bool dispatcher = false;
  bool mgr_inited = false;
};
State& st() {
  static State* s = new State;
  return *s;
}

// Never destroyed: the timer thread may still use it while the process exits. Null in g_mgr
// stands for it.
TimerMgr& default_mgr() {
  static TimerMgr* m = new TimerMgr;
  return *m;
}
std::atomic<TimerMgr*> g_mgr{nullptr};

// Delivers every timer due now, one at a time so that a cancel() in between still stops it.
int64_t run_due_locked(std::unique_lock<std::mutex>& lk) {
  // Read once per batch: timers that come due during the posts are left for the next call, so the
  // returned deadline may already have passed.
  int64_t now = Clock::current()->now_ms();
  bool mgr_locked = false;
  while (!st().armed.empty() && A::deadline(*st().armed.begin()) <= now) {
    Timer* t = *st().armed.begin();
    st().armed.erase(st().armed.begin());
    A::armed(t) = false;
    A::fired(t) = true;
    SynchronizationEvent* ev = A::event(t);
    st().firing = t;
    st().firing_thread = std::this_thread::get_id();
    lk.unlock();
    // Taken at the first due timer and kept for the batch, with the list mutex released: the
    // manager's lock comes first in the locking order.
    if (!mgr_locked) {
      TimerMgr::current()->lock();
      mgr_locked = true;
    }
    ev->post_ready();
    lk.lock();
    // The timer is not touched after its post, since code run by the post may have cancelled and
    // destroyed it.
    st().firing = nullptr;
    st().firing_done.notify_all();
  }
  if (mgr_locked) {
    lk.unlock();
    TimerMgr::current()->unlock();
    lk.lock();
  }
  return st().armed.empty() ? Clock::FOREVER : A::deadline(*st().armed.begin());
}

void timer_thread_body() {
  std::unique_lock<std::mutex> lk(st().m);
  while (!st().quit && !st().dispatcher) {
    int64_t next = st().armed.empty() ? Clock::FOREVER : A::deadline(*st().armed.begin());
    if (next == Clock::FOREVER || Clock::current()->now_ms() < next) {
      Clock::current()->wait_until(lk, st().cv, next);
      continue;
    }
    run_due_locked(lk);
  }
}

// Caller holds st().m.
void ensure_runner() {
  if (st().dispatcher || st().thread) return;
  if (!st().mgr_inited) {
    st().mgr_inited = true;
    // Runs with the list mutex held, so init() must not enable or cancel a timer.
    TimerMgr::current()->init();
  }
  st().thread = new std::thread(start_service_thread(timer_thread_body));
}

}  // namespace

int Timer::enable(int64_t ms, SynchronizationEvent* event) {
  if (!event) return 0;
  if (ms <= 0) return -1;
  bool wake_dispatcher;
  {
    std::lock_guard<std::mutex> g(st().m);
    // Must precede the new deadline and sequence number: the set finds its entries by both.
    if (armed_) st().armed.erase(this);
    event_ = event;
    deadline_ = Clock::deadline_in(ms);
    seq_ = ++st().seq;
    armed_ = true;
    fired_ = false;
    st().armed.insert(this);
    ensure_runner();
    wake_dispatcher = st().dispatcher;
  }
  st().cv.notify_all();
  if (wake_dispatcher) dispatcher_wake();
  return 1;
}

void Timer::cancel() {
  bool was_armed;
  SynchronizationEvent* ev;
  {
    std::unique_lock<std::mutex> lk(st().m);
    was_armed = armed_;
    if (armed_) {
      st().armed.erase(this);
      armed_ = false;
    }
    // Waits even when the timer is no longer armed, as its post may still be running. A cancel()
    // from inside the post goes on at once, or it would wait for itself.
    st().firing_done.wait(lk, [&] {
      return st().firing != this || st().firing_thread == std::this_thread::get_id();
    });
    ev = event_;
  }
  if (!was_armed || !ev) return;
  // Releases the event's waiters with CANCELLED; the check under the event's lock avoids a second
  // post.
  if (Event* e = dynamic_cast<Event*>(ev)) {
    e->lock.p();
    if (!e->posted) e->do_post(CANCELLED);
    e->lock.v();
  }
  TimerMgr::current()->cancelPost(ev);
}

int Timer::armed() const {
  std::lock_guard<std::mutex> g(st().m);
  return armed_ ? 1 : 0;
}

int Timer::fired() const {
  std::lock_guard<std::mutex> g(st().m);
  return fired_ ? 1 : 0;
}

int64_t Timer::remaining_ms() const {
  std::lock_guard<std::mutex> g(st().m);
  if (!armed_) return 0;
  int64_t left = deadline_ - Clock::current()->now_ms();
  return left > 0 ? left : 0;
}

void TimerMgr::refetchTod() {
  int64_t ms = Clock::current()->wall_ms();
  Timer::tod.tv_sec = ms / 1000;
  Timer::tod.tv_usec = (ms % 1000) * 1000;
}

TimerMgr* TimerMgr::current() {
  TimerMgr* m = g_mgr.load(std::memory_order_acquire);
  return m ? m : &default_mgr();
}

TimerMgr* TimerMgr::install(TimerMgr* m) {
  // The previous manager is returned as a real pointer, never null, so passing it back to
  // install() restores it.
  TimerMgr* prev = g_mgr.exchange(m == &default_mgr() ? nullptr : m, std::memory_order_acq_rel);
  return prev ? prev : &default_mgr();
}

int64_t timer_list_run_due() {
  std::unique_lock<std::mutex> lk(st().m);
  return run_due_locked(lk);
}

namespace {
void join(std::thread* t) {
  if (!t) return;
  t->join();
  delete t;
}
}  // namespace

void timer_list_set_dispatcher(bool on) {
  std::thread* old = nullptr;
  {
    std::lock_guard<std::mutex> g(st().m);
    st().dispatcher = on;
    if (on) {
      // Detached from the state under the mutex so that no other caller joins it too; the join
      // comes after unlocking, because the thread needs the mutex to leave its loop.
      old = st().thread;
      st().thread = nullptr;
    } else if (!st().armed.empty()) {
      ensure_runner();
    }
  }
  st().cv.notify_all();
  if (old == nullptr) return;
  // The timer thread may be delivering an event that waits for the execution lock: the
  // caller lets go of it while the thread ends, or neither would go on.
  const bool held = Thread::hasControl();
  if (held) Thread::loseControl();
  join(old);
  if (held) Thread::gainControl();
}

// The empty locked block makes sure the timer thread is not between reading the clock and starting
// its wait, where the notification would be lost.
void timer_list_clock_changed() {
  { std::lock_guard<std::mutex> g(st().m); }
  st().cv.notify_all();
  dispatcher_wake();
}

void timer_list_shutdown() {
  std::thread* old;
  {
    std::lock_guard<std::mutex> g(st().m);
    // Armed timers stay in the set; they are not cancelled.
    st().quit = true;
    old = st().thread;
    st().thread = nullptr;
  }
  st().cv.notify_all();
  join(old);
  std::lock_guard<std::mutex> g(st().m);
  st().quit = false;  // the next enable() starts the thread again
}
