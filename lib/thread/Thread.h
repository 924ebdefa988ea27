#pragma once
// Threads of the library's thread package, the process-wide execution lock and the delivery of
// signals in normal thread context.
//
// Execution lock ("thread control"): at most one thread holds it. gainControl() by the holder
// changes nothing (it does not count), loseControl() by the holder gives it up, and
// loseControl() by any other thread changes nothing. So a holder may call gainControl() again
// after work that may or may not have given control up, and a thread may give up control it
// never had. A thread started by start() that ends while holding control gives it up.
//
// Interval-timer actions run with control held (see IntervalTimer.h); work that blocks gives it
// up around the blocking part.
//
// Signals: register_signal_handler(sig, fn) makes fn(sig) run on the library's signal thread
// (or, while SingleThread::dispatcher runs, on the dispatcher's thread) for every delivery of
// sig; the signal handler itself only records the signal. Threads started here start with the
// asynchronous signals blocked, so such signals reach the signal thread or threads the
// library did not start.
#include <cstddef>

class TransAction;

struct ThreadAttrs {
  size_t stack_size = 0;  // 0: the system's default
};

class Thread {
 public:
  using Function = void (*)(void*);
  using Function2 = void (*)(void*, void*);

  // The object of the process's initial thread.
  static Thread* origin_thread;
  // The library's default attributes.
  static ThreadAttrs default_attrs;

  // Starts fn(arg) (or fn(arg, arg2)) on a new thread named name (null: no name). Returns the
  // new thread's number (1 or more), or -errno when no thread could be started; never -99.
  // Every thread started here is detached; flags is kept for the callers' form. A failure is
  // logged (D_ALWAYS), a success when D_THREAD is enabled.
  static int start(ThreadAttrs& attrs, Function fn, void* arg, int flags, const char* name);
  static int start(ThreadAttrs& attrs, Function2 fn, void* arg, void* arg2, int flags,
                   const char* name);

  // The calling thread's object; threads the library did not start get one on first use.
  static Thread* self();
  // Threads started by start() that have not yet ended.
  static int running_count();
  // Returns once every thread started so far has begun running its function.
  static void synchronize();

  static void gainControl();
  static void loseControl();
  static int hasControl();  // 1 when the calling thread holds the execution lock

  // 0, or -1 for a signal that cannot be handled (out of range, SIGKILL, SIGSTOP).
  static int register_signal_handler(int sig, void (*fn)(int));
  // The function registered for sig, or null.
  static void (*signal_handler(int sig))(int);
  // Sets a signal to be ignored by every thread of the process (daemons do this for SIGPIPE).
  // Children started by Process get the default action back.
  void ignore_signal(int sig);

  // Stops and joins the library's own service threads (signal thread, timer thread); they are
  // started again when needed.
  static void shutdown();

  int number() const { return number_; }
  const char* name() const { return name_; }
  // The transaction the thread runs (with its peer), for code that needs its context.
  TransAction* transaction() const { return transaction_; }
  void set_transaction(TransAction* t) { transaction_ = t; }

  constexpr Thread(int number, const char* name) : number_(number), name_{}, transaction_(nullptr) {
    for (size_t i = 0; name && name[i] && i + 1 < sizeof name_; ++i) name_[i] = name[i];
  }

 private:
  int number_;
  char name_[128];
  TransAction* transaction_;
};
