/*
 * Runs timers, signal handlers and descriptor callbacks in one loop, on the thread that calls
 * dispatcher(). Each round delivers the due timers, runs the queued signals, then polls the
 * registered descriptors until a deadline. Other threads reach the loop through state guarded by
 * one mutex, and a byte in the wake pipe, polled along with the descriptors, ends a poll already
 * under way. hold_signals() and hold_timers() may be called first, so that signals and timers wait
 * for the loop to begin.
 */
#include "lib/thread/SingleThread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "lib/thread/Clock.h"
#include "lib/thread/Timer.h"
#include "zqapi/thread/ThreadInternal.h"
#include "zqapi/thread/TimerList.h"

namespace {

struct Callback {
  void (*fn)(void*);
  void* data;
};

// Reached from other threads at any time, also while the process exits: never destroyed.
struct State {
  std::mutex m;
  bool running = false;
  bool held = false;  // hold_signals(): signals wait for the next dispatcher
  bool stop = false;
  std::vector<int> signals;
  std::map<int, Callback> fds;
};
State& st() {
  static State* s = new State;
  return *s;
}
int g_wake[2] = {-1, -1};  // lives as long as the process: any thread may write to it

// Caller holds st().m.
void ensure_wake_pipe() {
  if (g_wake[0] >= 0) return;
  // Non-blocking at both ends: the drain loop stops once the pipe is empty, and a full pipe cannot
  // stall a waker, as the bytes already in it end the poll.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
}

void drain_wake_pipe() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void dispatcher_wake() {
  int fd;
  {
    std::lock_guard<std::mutex> g(st().m);
    fd = g_wake[1];
  }
  if (fd < 0) return;
  char b = 1;
  ssize_t r = write(fd, &b, 1);
  (void)r;
}

bool dispatcher_take_signal(int sig) {
  {
    std::lock_guard<std::mutex> g(st().m);
    if (!st().running && !st().held) return false;
    st().signals.push_back(sig);
  }
  dispatcher_wake();
  return true;
}

void dispatcher_register_fd(int fd, void (*cb)(void*), void* data) {
  {
    std::lock_guard<std::mutex> g(st().m);
    ensure_wake_pipe();
    st().fds[fd] = {cb, data};
  }
  dispatcher_wake();
}

// Needs no wake: a poll under way may still report fd, but the dispatcher looks the callback up
// again before calling it.
void dispatcher_forget_fd(int fd) {
  std::lock_guard<std::mutex> g(st().m);
  st().fds.erase(fd);
}

void SingleThread::dispatcher() {
  {
    std::lock_guard<std::mutex> g(st().m);
    if (st().running) return;
    ensure_wake_pipe();
    if (g_wake[0] < 0) return;
    st().running = true;
    st().stop = false;
  }
  timer_list_set_dispatcher(true);
  std::vector<struct pollfd> polls;
  std::vector<int> signals;
  for (;;) {
    TimerMgr* mgr = TimerMgr::current();
    mgr->refetchTod();
    int64_t next = timer_list_run_due();
    {
      std::lock_guard<std::mutex> g(st().m);
      // Swapped out so that handlers run without the mutex, which stop() and
      // dispatcher_register_fd() take.
      signals.swap(st().signals);
    }
    for (int s : signals) run_signal_handler(s);
    signals.clear();

    polls.clear();
    {
      std::lock_guard<std::mutex> g(st().m);
      // Signals queued since the swap are run before the thread sleeps. The stop flag is read only
      // here, so a stop() from a descriptor callback still gets one more pass over timers and
      // signals.
      if (st().stop || !st().signals.empty()) {
        if (st().stop) break;
        continue;
      }
      polls.push_back({g_wake[0], POLLIN, 0});
      for (auto& f : st().fds) polls.push_back({f.first, POLLIN, 0});
    }
    int64_t now = Clock::current()->now_ms();
    // With 2500 ms left, window_time becomes 2 s and 500000 us; it is 0 when the timer is overdue
    // or none is armed.
    int64_t window = next == Clock::FOREVER ? 0 : std::max<int64_t>(next - now, 0);
    Timer::window_time.tv_sec = window / 1000;
    Timer::window_time.tv_usec = (window % 1000) * 1000;
    mgr->ready();
    int64_t deadline = Clock::FOREVER;
    // A null select_timer leaves the poll without a deadline, even with a timer armed.
    if (next != Clock::FOREVER && Timer::select_timer)
      deadline = now + Timer::select_timer->tv_sec * 1000 + Timer::select_timer->tv_usec / 1000;
    int rc = Clock::current()->poll(polls.data(), polls.size(), deadline);
    if (rc <= 0) continue;
    if (polls[0].revents) drain_wake_pipe();
    for (size_t i = 1; i < polls.size(); ++i) {
      if (!polls[i].revents) continue;
      Callback cb;
      {
        // One-shot: unregistered before the call, which may register it again.
        std::lock_guard<std::mutex> g(st().m);
        auto it = st().fds.find(polls[i].fd);
        if (it == st().fds.end()) continue;
        cb = it->second;
        st().fds.erase(it);
      }
      cb.fn(cb.data);
    }
  }
  {
    std::lock_guard<std::mutex> g(st().m);
    st().running = false;
    st().held = false;
  }
  timer_list_set_dispatcher(false);
}

void SingleThread::hold_signals() {
  std::lock_guard<std::mutex> g(st().m);
  ensure_wake_pipe();
  st().held = true;
}

void SingleThread::hold_timers() { timer_list_set_dispatcher(true); }

void SingleThread::stop() {
  {
    std::lock_guard<std::mutex> g(st().m);
    st().stop = true;
  }
  dispatcher_wake();
}

int SingleThread::running() {
  std::lock_guard<std::mutex> g(st().m);
  return st().running ? 1 : 0;
}
