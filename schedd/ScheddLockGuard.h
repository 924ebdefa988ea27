#pragma once
// The trace-keeping guard of the job queue daemon's tree locks: every take and release of
// globalScheddTreeLock (and count_lock) is logged under D_LOCKING with the holder's name and
// the lock's value.
#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"

class ScheddLockGuard {
 public:
  // How the lock is taken, and how its trace names it.
  enum Mode { EXCLUSIVE, SHARED, COUNTER };
  ScheddLockGuard(Semaphore& s, const char* fn, const char* name, Mode mode = EXCLUSIVE)
      : s_(s), fn_(fn), name_(name) {
    const bool share = mode == SHARED;
    dprintfx(D_LOCKING, "%s: Attempting to get %s%s, value = %d\n", fn_, share ? "share of " : "",
             name_, value());
    if (share)
      s_.pr();
    else
      s_.p();
    dprintfx(D_LOCKING, mode == COUNTER ? "%s: Got %s%s, value = %d\n" : "%s: Got %s%s lock, value = %d\n",
             fn_, share ? "share of " : "", name_, value());
  }
  ~ScheddLockGuard() {
    s_.v();
    dprintfx(D_LOCKING, "%s: Releasing %s, value = %d\n", fn_, name_, value());
  }
  ScheddLockGuard(const ScheddLockGuard&) = delete;
  ScheddLockGuard& operator=(const ScheddLockGuard&) = delete;

 private:
  int value() { return s_.internal()->value(); }
  Semaphore& s_;
  const char* fn_;
  const char* name_;
};

// Takes the execution lock for the scope unless the thread holds it already.
class ExecutionLock {
 public:
  ExecutionLock() : taken_(Thread::hasControl() == 0) {
    if (taken_) Thread::gainControl();
  }
  ~ExecutionLock() {
    if (taken_) Thread::loseControl();
  }
  ExecutionLock(const ExecutionLock&) = delete;
  ExecutionLock& operator=(const ExecutionLock&) = delete;

 private:
  bool taken_;
};

// Gives the execution lock up for a wait on the peer and takes it again at the end of the
// scope; nothing shared is touched in between.
class WithoutExecutionLock {
 public:
  WithoutExecutionLock() : held_(Thread::hasControl() != 0) {
    if (held_) Thread::loseControl();
  }
  ~WithoutExecutionLock() {
    if (held_) Thread::gainControl();
  }
  WithoutExecutionLock(const WithoutExecutionLock&) = delete;
  WithoutExecutionLock& operator=(const WithoutExecutionLock&) = delete;

 private:
  bool held_;
};
