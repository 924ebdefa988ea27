#include "lib/thread/IntervalTimer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"
#include "zqapi/thread/ThreadInternal.h"

// The timer's thread: waits on "interval timer synch" and runs one action per wake-up.
class IntervalWorker {
 public:
  explicit IntervalWorker(IntervalTimer* owner) : owner_(owner) {
    thread_ = start_service_thread([this] { body(); });
  }
  ~IntervalWorker() {
    quit_ = true;
    control_wake_all();
    // A wake-up may be taken by the timer's next worker (one made by a wakeup() while this
    // one was being stopped), which goes back to waiting: wake again until this one has seen
    // that it is to end. A spare wake-up costs a later worker one empty round.
    std::unique_lock<std::mutex> lk(exit_m_);
    do {
      lk.unlock();
      owner_->synch_.v();
      lk.lock();
    } while (!exit_cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return exited_; }));
    lk.unlock();
    thread_.join();
  }
  std::atomic<bool> quit_{false};

 private:
  void body() {
    for (;;) {
      owner_->synch_.p();
      if (quit_) break;
      owner_->run_once(quit_);
    }
    std::lock_guard<std::mutex> g(exit_m_);
    exited_ = true;
    exit_cv_.notify_all();
  }
  IntervalTimer* owner_;
  std::mutex exit_m_;
  std::condition_variable exit_cv_;
  bool exited_ = false;
  std::thread thread_;
};

IntervalTimer::IntervalTimer() = default;

IntervalTimer::~IntervalTimer() {
  stop();
  if (dprintf_flag_is_set(D_LOCKING)) {
    string text = lock_trace_text(LockTrace::Release, "virtual IntervalTimer::~IntervalTimer()",
                                  "interval timer synch", synch_.internal()->snapshot());
    dprintfx(D_LOCKING, "%s", text.data());
  }
  synch_.v();
}

void IntervalTimer::post_ready() {
  if (dprintf_flag_is_set(D_LOCKING)) {
    string text = lock_trace_text(LockTrace::Release, "virtual void IntervalTimer::post_ready()",
                                  "interval timer synch", synch_.internal()->snapshot());
    dprintfx(D_LOCKING, "%s", text.data());
  }
  synch_.v();
}

void IntervalTimer::ensure_worker() {
  if (worker_) return;
  worker_ = new IntervalWorker(this);
  thread_ = 1;
}

void IntervalTimer::update_interval(int ms) {
  if (ms < 0) ms = 0;
  {
    std::lock_guard<std::mutex> g(state_m_);
    interval_ = ms;
    if (ms > 0) ensure_worker();
  }
  if (ms > 0)
    timer_.enable(ms, this);
  else
    timer_.cancel();
}

int IntervalTimer::interval() {
  std::lock_guard<std::mutex> g(state_m_);
  return interval_;
}

void IntervalTimer::wakeup() {
  {
    std::lock_guard<std::mutex> g(state_m_);
    wake_requested_ = true;
    ensure_worker();
  }
  synch_.v();
}

void IntervalTimer::wait_till_inactive() {
  std::unique_lock<std::mutex> lk(state_m_);
  state_cv_.wait(lk, [&] { return active_ == 0; });
}

void IntervalTimer::stop() {
  update_interval(0);
  wait_till_inactive();
  IntervalWorker* w;
  {
    std::lock_guard<std::mutex> g(state_m_);
    w = worker_;
    worker_ = nullptr;
    thread_ = -1;
  }
  delete w;
}

void IntervalTimer::run_once(const std::atomic<bool>& quit) {
  int period;
  {
    std::lock_guard<std::mutex> g(state_m_);
    // An expiry that was already on its way when the timer was stopped runs nothing.
    if (interval_ == 0 && !wake_requested_) return;
    wake_requested_ = false;
    period = interval_;
  }
  // Re-arm first, so the period counts from this expiry rather than from the action's end.
  if (period > 0 && !timer_.armed()) timer_.enable(period, this);
  if (!gain_control_unless(quit)) return;
  bool locked = lock_needed() != 0;
  if (locked) lock_.p();
  if (quit) {
    if (locked) lock_.v();
    Thread::loseControl();
    return;
  }
  {
    std::lock_guard<std::mutex> g(state_m_);
    active_ = 1;
  }
  IntervalAction();
  if (locked) lock_.v();
  {
    std::lock_guard<std::mutex> g(state_m_);
    active_ = 0;
  }
  state_cv_.notify_all();
  Thread::loseControl();
}

bool TimeDelayQueue::Order::operator()(const std::pair<Context*, uint64_t>& a,
                                       const std::pair<Context*, uint64_t>& b) const {
  if (compare) {
    int c = compare(a.first, b.first);
    if (c != 0) return c < 0;
  }
  return a.second < b.second;
}

TimeDelayQueue::TimeDelayQueue(int (*compare)(void*, void*)) : queue_(Order{compare}) {}

TimeDelayQueue::~TimeDelayQueue() {
  // The timer's thread may be walking the queue: stop it before the queue goes away.
  stop();
}

namespace {
const char* const ENQUEUE = "int TimeDelayQueue::enqueue(Context*)";
const char* const DEQUEUE = "int TimeDelayQueue::dequeue(Context*)";
const char* const SCAN = "void TimeDelayQueue::scan(int (*)(Context*, void*, void*), void*, void*)";
const char* const ACTION = "virtual void TimeDelayQueue::IntervalAction()";
const char* const LOCK_NAME = "interval timer";
const int64_t MAX_DELAY_S = 86400;
}  // namespace

int TimeDelayQueue::enqueue(Context* rec) {
  if (!rec) return 0;
  lock_write(lock_, ENQUEUE, LOCK_NAME);
  if (members_.count(rec)) {
    lock_release(lock_, ENQUEUE, LOCK_NAME);
    return 0;
  }
  set_timestamp(rec);
  auto it = queue_.insert({rec, ++seq_}).first;
  members_[rec] = it;
  bool earliest = queue_.begin() == it;
  int64_t due = earliest ? get_timestamp(rec) : 0;
  lock_release(lock_, ENQUEUE, LOCK_NAME);
  if (earliest) {
    int64_t delay = due - Clock::current()->wall_s();
    if (delay <= 0)
      wakeup();
    else
      update_interval(int(std::min(delay, MAX_DELAY_S) * 1000));
  }
  return 1;
}

int TimeDelayQueue::dequeue(Context* rec) {
  lock_write(lock_, DEQUEUE, LOCK_NAME);
  auto m = members_.find(rec);
  int found = m != members_.end();
  if (found) {
    queue_.erase(m->second);
    members_.erase(m);
  }
  lock_release(lock_, DEQUEUE, LOCK_NAME);
  return found;
}

void TimeDelayQueue::scan(int (*fn)(Context*, void*, void*), void* a, void* b) {
  lock_read(lock_, SCAN, LOCK_NAME);
  for (auto& e : queue_) fn(e.first, a, b);
  lock_release(lock_, SCAN, LOCK_NAME);
}

int TimeDelayQueue::count() {
  lock_read(lock_, "int TimeDelayQueue::count()", LOCK_NAME);
  int n = int(queue_.size());
  lock_release(lock_, "int TimeDelayQueue::count()", LOCK_NAME);
  return n;
}

Context* TimeDelayQueue::first_record() { return queue_.empty() ? nullptr : queue_.begin()->first; }

void TimeDelayQueue::rearm(int64_t now) {
  if (queue_.empty()) {
    update_interval(int(MAX_DELAY_S * 1000));
    return;
  }
  int64_t secs = std::min(get_timestamp(queue_.begin()->first) - now, MAX_DELAY_S);
  if (secs <= 0)
    ZQEXCEPT("Invalid interval value<=0, interval=%d.",
             int(std::max<int64_t>(secs, INT32_MIN / 1000) * 1000));
  update_interval(int(secs * 1000));
}

void TimeDelayQueue::IntervalAction() {
  int64_t now = 0;
  // A record process() left in the queue is not taken again in this firing; still due, it
  // makes the re-arm fail below rather than spin here.
  std::set<Context*> done;
  for (;;) {
    // Read at each pick: a process() that waited (for a lock) let the time move on, so what
    // came due meanwhile is processed now and the re-arm counts from now, not from when the
    // firing began (which would fire the next record that much late).
    now = Clock::current()->wall_s();
    Context* rec = nullptr;
    for (auto& e : queue_) {
      if (!done.count(e.first)) {
        rec = e.first;
        break;
      }
    }
    if (!rec || get_timestamp(rec) > now) break;
    done.insert(rec);
    lock_release(lock_, ACTION, LOCK_NAME);
    process(rec);
    lock_write(lock_, ACTION, LOCK_NAME);
  }
  rearm(now);
}
