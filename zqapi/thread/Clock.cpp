#include "lib/thread/Clock.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "zqapi/thread/TimerList.h"

namespace {

// The system clock is never destroyed: service threads may still read it while the process
// exits. Null in g_clock stands for it.
Clock& system_clock() {
  static Clock* c = new SystemClock;
  return *c;
}
std::atomic<Clock*> g_clock{nullptr};

int64_t read_clock(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll(2) timeout for a deadline, capped so a far deadline is simply re-checked.
int poll_timeout(int64_t now, int64_t deadline) {
  if (deadline == Clock::FOREVER) return -1;
  if (deadline <= now) return 0;
  return int(std::min<int64_t>(deadline - now, 3600000));
}

}  // namespace

Clock* Clock::current() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? c : &system_clock();
}

Clock* Clock::install(Clock* c) {
  Clock* prev = g_clock.exchange(c == &system_clock() ? nullptr : c, std::memory_order_acq_rel);
  timer_list_clock_changed();
  return prev ? prev : &system_clock();
}

int64_t Clock::deadline_in(int64_t ms) {
  int64_t now = current()->now_ms();
  if (ms < 0) ms = 0;
  return (ms >= FOREVER - now) ? FOREVER : now + ms;
}

int64_t SystemClock::now_ms() { return read_clock(CLOCK_MONOTONIC); }
int64_t SystemClock::wall_ms() { return read_clock(CLOCK_REALTIME); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                             int64_t deadline_ms) {
  if (deadline_ms == FOREVER) {
    cv.wait(lk);
    return false;
  }
  int64_t now = now_ms();
  if (now >= deadline_ms) return true;
  // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline carries over directly.
  cv.wait_for(lk, std::chrono::milliseconds(deadline_ms - now));
  return now_ms() >= deadline_ms;
}

int SystemClock::poll(struct pollfd* fds, nfds_t n, int64_t deadline_ms) {
  for (;;) {
    int64_t now = now_ms();
    int timeout = poll_timeout(now, deadline_ms);
    int rc = ::poll(fds, n, timeout);
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
    if (rc == 0 && timeout == 0) return 0;
    if (rc == 0 && now_ms() >= deadline_ms) return 0;
  }
}

FakeClock::FakeClock(int64_t mono_ms, int64_t wall_ms)
    : mono_(mono_ms), wall_(wall_ms), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeClock::~FakeClock() {
  // Threads may still wait here (a timer thread outlives a test's clock): wake them and let
  // them leave; they go on with whatever clock is installed now.
  std::unique_lock<std::mutex> g(mu_);
  dying_ = true;
  while (!waiters_.empty() || pollers_ > 0) {
    std::vector<Waiter*> snapshot = waiters_;
    ++notifying_;
    g.unlock();
    for (Waiter* w : snapshot) {
      std::lock_guard<std::mutex> wg(*w->m);
      w->cv->notify_all();
    }
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
    g.lock();
    --notifying_;
    settled_.notify_all();
    size_t w = waiters_.size();
    int p = pollers_;
    settled_.wait(g, [&] {
      return waiters_.size() < w || pollers_ < p || (waiters_.empty() && pollers_ == 0);
    });
  }
  g.unlock();
  if (wake_fd_ >= 0) close(wake_fd_);
}

int64_t FakeClock::now_ms() {
  std::lock_guard<std::mutex> g(mu_);
  return mono_;
}

int64_t FakeClock::wall_ms() {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                           int64_t deadline_ms) {
  Waiter me{lk.mutex(), &cv};
  {
    // Checking the time and registering under one lock: an advance either is seen here or
    // finds this waiter registered (and then waits for lk's mutex, held until cv.wait).
    std::lock_guard<std::mutex> g(mu_);
    if (mono_ >= deadline_ms) return true;
    waiters_.push_back(&me);
  }
  cv.wait(lk);
  // Leave the list only once no advance is still notifying through it; lk's mutex is
  // released meanwhile so such an advance can finish.
  lk.unlock();
  bool passed;
  {
    std::unique_lock<std::mutex> g(mu_);
    settled_.wait(g, [&] { return notifying_ == 0; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    passed = !dying_ && mono_ >= deadline_ms;
    settled_.notify_all();  // under mu_: a destructor waiting for this may free the clock next
  }
  lk.lock();
  return passed;
}

int FakeClock::poll(struct pollfd* fds, nfds_t n, int64_t deadline_ms) {
  std::vector<struct pollfd> all(fds, fds + n);
  all.push_back({wake_fd_, POLLIN, 0});
  {
    std::lock_guard<std::mutex> g(mu_);
    ++pollers_;
  }
  struct Leave {
    FakeClock* c;
    ~Leave() {
      std::lock_guard<std::mutex> g(c->mu_);
      --c->pollers_;
      c->settled_.notify_all();
    }
  } leave{this};
  for (;;) {
    bool dying;
    {
      std::lock_guard<std::mutex> g(mu_);
      dying = dying_;
    }
    if (dying || now_ms() >= deadline_ms) {
      // The deadline passed (or the clock is going away): report only what is ready now.
      int rc = ::poll(fds, n, 0);
      if (rc < 0 && errno == EINTR) continue;
      return rc;
    }
    for (auto& p : all) p.revents = 0;
    int rc = ::poll(all.data(), all.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (all.back().revents) {
      uint64_t v;
      ssize_t r = read(wake_fd_, &v, sizeof v);
      (void)r;
      --rc;
    }
    if (rc > 0) {
      for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
      return rc;
    }
  }
}

void FakeClock::advance(int64_t ms) {
  std::vector<Waiter*> snapshot;
  {
    std::lock_guard<std::mutex> g(mu_);
    mono_ += ms;
    wall_ += ms;
    ++notifying_;
    snapshot = waiters_;
  }
  for (Waiter* w : snapshot) {
    std::lock_guard<std::mutex> g(*w->m);
    w->cv->notify_all();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    --notifying_;
  }
  settled_.notify_all();
  uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;
}
