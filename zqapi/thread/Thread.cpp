#include "lib/thread/Thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "zqapi/log/Debug.h"
#include "zqapi/thread/ThreadInternal.h"
#include "zqapi/thread/TimerList.h"

namespace {

constinit Thread g_origin(0, "origin");
thread_local Thread* tls_self = nullptr;
std::atomic<int> g_next_number{1};

struct ControlWaiter;

// Shared with threads that may still run while the process exits, so never destroyed.
struct State {
  std::mutex count_m;
  std::condition_variable count_cv;
  int running = 0;
  long started = 0;  // threads created
  long entered = 0;  // threads that began their function

  // The execution lock is handed over: a release gives it to the longest waiter, and only
  // that one is woken. Waking every waiter (notify_all) let each release start a stampede of
  // dozens of threads that went back to sleep, and let the releaser take it again before any.
  std::mutex ctl_m;
  Thread* ctl_holder = nullptr;  // null only while nobody waits
  ControlWaiter* ctl_first = nullptr;
  ControlWaiter* ctl_last = nullptr;

  // Signals: the handler only writes the signal number to a pipe that lives as long as the
  // process; the signal thread reads it and runs the registered function.
  std::mutex sig_m;
  void (*handlers[NSIG])(int) = {};
  std::thread* sig_thread = nullptr;
  bool sig_stop = false;
};
State& st() {
  static State* s = new State;
  return *s;
}

// A thread waiting for the execution lock; lives on its stack while it waits.
struct ControlWaiter {
  Thread* who;
  const std::atomic<bool>* stop;  // null: waits until it is handed the lock
  std::condition_variable cv;
  ControlWaiter* next = nullptr;
};

// The callers below hold st().ctl_m.
void enqueue_waiter(ControlWaiter* w) {
  State& s = st();
  if (s.ctl_last)
    s.ctl_last->next = w;
  else
    s.ctl_first = w;
  s.ctl_last = w;
}

void unlink_waiter(ControlWaiter* w) {
  State& s = st();
  ControlWaiter* prev = nullptr;
  for (ControlWaiter* c = s.ctl_first; c; prev = c, c = c->next) {
    if (c != w) continue;
    (prev ? prev->next : s.ctl_first) = c->next;
    if (s.ctl_last == c) s.ctl_last = prev;
    c->next = nullptr;
    return;
  }
}

// The holder gives the lock up: to the first waiter if there is one. The waiter is notified
// with the mutex held, since it may return and end its stack frame as soon as it sees itself
// the holder.
void hand_over_control() {
  State& s = st();
  ControlWaiter* w = s.ctl_first;
  if (!w) {
    s.ctl_holder = nullptr;
    return;
  }
  s.ctl_first = w->next;
  if (!s.ctl_first) s.ctl_last = nullptr;
  w->next = nullptr;
  s.ctl_holder = w->who;
  w->cv.notify_one();
}

// The Thread of the calling thread (one the library started, or one it did not, made on first
// use), kept to the thread's very end: the thread's other thread-local objects go before it,
// also when one of them takes the execution lock in its destructor. A thread that ends
// holding the lock in any way (its function returned or threw, or the thread was ended in
// its middle) passes it on here: left to a Thread that is gone, every later gainControl would
// wait for ever.
struct OwnThread {
  std::unique_ptr<Thread> thread;
  ~OwnThread() {
    if (!thread) return;
    {
      std::lock_guard<std::mutex> g(st().ctl_m);
      if (st().ctl_holder == thread.get()) hand_over_control();
    }
    tls_self = nullptr;
  }
};
thread_local OwnThread tls_own;

// Read by the signal handler and in forked children: plain data only.
volatile sig_atomic_t g_library_owned[NSIG];  // handled or ignored by us: reset in children
int g_sig_pipe[2] = {-1, -1};
pid_t g_owner_pid = 0;

const char* const START_SIGNATURE =
    "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, const char*)";

struct StartRecord {
  Thread* thread;
  Thread::Function fn;
  Thread::Function2 fn2;
  void* arg;
  void* arg2;
};

void async_signals(sigset_t* set) {
  sigfillset(set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE})
    sigdelset(set, s);
}

void* trampoline(void* p) {
  std::unique_ptr<StartRecord> rec(static_cast<StartRecord*>(p));
  tls_own.thread.reset(rec->thread);
  tls_self = rec->thread;
  // The kernel keeps 15 characters of a thread's name: the rest is cut here on purpose.
  char short_name[16];
  const char* name = tls_self->name();
  const size_t length = name ? strnlen(name, sizeof short_name - 1) : 0;
  memcpy(short_name, name ? name : "", length);
  short_name[length] = '\0';
  if (short_name[0]) pthread_setname_np(pthread_self(), short_name);
  {
    std::lock_guard<std::mutex> g(st().count_m);
    ++st().entered;
  }
  st().count_cv.notify_all();
  if (rec->fn)
    rec->fn(rec->arg);
  else
    rec->fn2(rec->arg, rec->arg2);
  Thread::loseControl();
  {
    std::lock_guard<std::mutex> g(st().count_m);
    --st().running;
  }
  return nullptr;
}

int start_common(ThreadAttrs& attrs, StartRecord* rec, const char* name) {
  rec->thread = new Thread(g_next_number.fetch_add(1), name ? name : "");
  int number = rec->thread->number();
  pthread_attr_t pa;
  pthread_attr_init(&pa);
  pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (attrs.stack_size > 0) rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
  if (rc == 0) {
    sigset_t block, old;
    async_signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    {
      std::lock_guard<std::mutex> g(st().count_m);
      ++st().running;
      ++st().started;
    }
    pthread_t tid;
    rc = pthread_create(&tid, &pa, trampoline, rec);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
      std::lock_guard<std::mutex> g(st().count_m);
      --st().running;
      --st().started;
    }
  }
  pthread_attr_destroy(&pa);
  if (rc != 0) {
    delete rec->thread;
    delete rec;
    char buf[128];
    const char* reason = strerror_r(rc, buf, sizeof buf);
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             START_SIGNATURE, Thread::running_count(), reason);
    return -rc;
  }
  if (dprintf_flag_is_set(D_THREAD))
    dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", START_SIGNATURE,
             Thread::running_count());
  return number;
}

void on_signal(int sig) {
  // A child between fork and exec still has this handler: its signals are not ours.
  if (getpid() != g_owner_pid) return;
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = write(g_sig_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void signal_thread_body() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (;;) {
    // Wait in poll, then read: a signal that arrives during the wait runs its handler at
    // once, also under sanitizers that defer signals while a thread sits in a plain read.
    pollfd pfd{g_sig_pipe[0], POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char b;
    ssize_t r = read(g_sig_pipe[0], &b, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (b == 0) {
      std::lock_guard<std::mutex> g(st().sig_m);
      if (st().sig_stop) return;
      continue;
    }
    if (!dispatcher_take_signal(b)) run_signal_handler(b);
  }
}

// Caller holds st().sig_m.
void ensure_signal_thread() {
  if (g_sig_pipe[0] < 0) {
    if (pipe2(g_sig_pipe, O_CLOEXEC) != 0) {
      dprintfx(D_ALWAYS, "Thread: cannot create the signal pipe: %s\n", strerror(errno));
      return;
    }
    fcntl(g_sig_pipe[1], F_SETFL, O_NONBLOCK);
    g_owner_pid = getpid();
  }
  if (!st().sig_thread) {
    st().sig_stop = false;
    st().sig_thread = new std::thread(signal_thread_body);
  }
}

}  // namespace

Thread* Thread::origin_thread = &g_origin;
ThreadAttrs Thread::default_attrs;

int Thread::start(ThreadAttrs& attrs, Function fn, void* arg, int, const char* name) {
  return start_common(attrs, new StartRecord{nullptr, fn, nullptr, arg, nullptr}, name);
}

int Thread::start(ThreadAttrs& attrs, Function2 fn, void* arg, void* arg2, int, const char* name) {
  return start_common(attrs, new StartRecord{nullptr, nullptr, fn, arg, arg2}, name);
}

Thread* Thread::self() {
  if (tls_self) return tls_self;
  if (gettid() == getpid()) {
    tls_self = &g_origin;
  } else {
    tls_own.thread = std::make_unique<Thread>(g_next_number.fetch_add(1), "");
    tls_self = tls_own.thread.get();
  }
  return tls_self;
}

int Thread::running_count() {
  std::lock_guard<std::mutex> g(st().count_m);
  return st().running;
}

void Thread::synchronize() {
  std::unique_lock<std::mutex> lk(st().count_m);
  long target = st().started;
  st().count_cv.wait(lk, [&] { return st().entered >= target; });
}

void Thread::gainControl() {
  Thread* me = self();
  std::unique_lock<std::mutex> lk(st().ctl_m);
  if (st().ctl_holder == me) return;
  if (st().ctl_holder == nullptr) {
    st().ctl_holder = me;
    return;
  }
  ControlWaiter w{me, nullptr, {}};
  enqueue_waiter(&w);
  w.cv.wait(lk, [&] { return st().ctl_holder == me; });
}

void Thread::loseControl() {
  Thread* me = self();
  std::lock_guard<std::mutex> g(st().ctl_m);
  if (st().ctl_holder != me) return;
  hand_over_control();
}

int Thread::hasControl() {
  Thread* me = self();
  std::lock_guard<std::mutex> g(st().ctl_m);
  return st().ctl_holder == me ? 1 : 0;
}

bool gain_control_unless(const std::atomic<bool>& stop) {
  Thread* me = Thread::self();
  std::unique_lock<std::mutex> lk(st().ctl_m);
  if (st().ctl_holder == me) return !stop;
  if (stop) return false;
  if (st().ctl_holder == nullptr) {
    st().ctl_holder = me;
    return true;
  }
  ControlWaiter w{me, &stop, {}};
  enqueue_waiter(&w);
  w.cv.wait(lk, [&] { return st().ctl_holder == me || stop; });
  if (st().ctl_holder != me) {
    unlink_waiter(&w);
    return false;
  }
  // Handed the lock just as it was told to stop: pass it on rather than keep it.
  if (stop) {
    hand_over_control();
    return false;
  }
  return true;
}

void control_wake_all() {
  std::lock_guard<std::mutex> g(st().ctl_m);
  for (ControlWaiter* w = st().ctl_first; w; w = w->next)
    if (w->stop) w->cv.notify_one();
}

int control_waiter_count() {
  std::lock_guard<std::mutex> g(st().ctl_m);
  int n = 0;
  for (ControlWaiter* w = st().ctl_first; w; w = w->next) ++n;
  return n;
}

std::thread start_service_thread(std::function<void()> body) {
  sigset_t block, old;
  async_signals(&block);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

int Thread::register_signal_handler(int sig, void (*fn)(int)) {
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) return -1;
  std::lock_guard<std::mutex> g(st().sig_m);
  ensure_signal_thread();
  if (g_sig_pipe[0] < 0) return -1;
  st().handlers[sig] = fn;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
  if (sigaction(sig, &sa, nullptr) != 0) return -1;
  g_library_owned[sig] = 1;
  return 0;
}

void (*Thread::signal_handler(int sig))(int) {
  if (sig <= 0 || sig >= NSIG) return nullptr;
  std::lock_guard<std::mutex> g(st().sig_m);
  return st().handlers[sig];
}

void Thread::ignore_signal(int sig) {
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) return;
  std::lock_guard<std::mutex> g(st().sig_m);
  signal(sig, SIG_IGN);
  st().handlers[sig] = nullptr;
  g_library_owned[sig] = 1;
}

void run_signal_handler(int sig) {
  void (*fn)(int);
  {
    std::lock_guard<std::mutex> g(st().sig_m);
    fn = st().handlers[sig];
  }
  if (fn) fn(sig);
}

void child_reset_signals() {
  for (int s = 1; s < NSIG; ++s)
    if (g_library_owned[s]) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void Thread::shutdown() {
  std::thread* t;
  {
    std::lock_guard<std::mutex> g(st().sig_m);
    t = st().sig_thread;
    st().sig_thread = nullptr;
    if (t) {
      st().sig_stop = true;
      unsigned char b = 0;
      ssize_t r = write(g_sig_pipe[1], &b, 1);
      (void)r;
    }
  }
  if (t) {
    t->join();
    delete t;
  }
  timer_list_shutdown();
}
