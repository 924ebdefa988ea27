#pragma once
// Locks and signalling semaphores.
//
// A Semaphore created with value 1 is a reader-writer lock: p() takes it for writing
// (exclusive), pr() for reading (shared), v() releases whichever hold the calling thread has.
// Any other value makes a counting semaphore: v() adds one and wakes a waiter, p() waits until
// the count is above 0 and takes one; value 0 therefore starts blocked.
//
// State texts of a lock (used in the lock traces), with value 1 when free, 0 while shared,
// -1 while exclusive, and one less for every thread waiting on it:
//   "Unlocked (value = 1)"
//   "Shared Lock (value = 0)"          (-n with n waiters)
//   "Locked Exclusive (value = -1)"    (-1-n with n waiters)
// Of a counting semaphore, whose value is its count less its waiters:
//   "Unlocked (value = 2)" while the value is above 0, else "Locked (value = 0)".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/util/String.h"

class Thread;

// Anything a timer can wake.
class SynchronizationEvent {
 public:
  virtual ~SynchronizationEvent() {}
  virtual void post_ready() = 0;
};

// The implementation object behind a Semaphore.
class SemInternal {
 public:
  explicit SemInternal(int value);
  ~SemInternal();

  void p();
  // p() that gives up at the monotonic deadline (Clock): true when the lock was taken.
  bool p_until(int64_t deadline_ms);
  void pr();
  void v();
  void v(Thread* t);
  // A shared hold that may later be promoted without giving it up; one such holder at a time.
  void pr_promote();
  // Turns the caller's shared hold into an exclusive one. 1 when that happened without giving
  // the lock up; 0 when another promotion was pending, so the shared hold was released first
  // and the caller must re-check what it read. Either way the caller ends holding it
  // exclusively. A caller already holding it exclusively gets 1; one holding nothing waits
  // for the exclusive hold and gets 0.
  int promote();
  // Turns the caller's exclusive hold into a shared one; nothing when it holds none.
  void demote();

  struct Snapshot {
    int value;
    int shared;  // count of shared holds
    string state;
  };
  int value();
  int shared_count();
  string state();
  Snapshot snapshot();

 private:
  struct Holder {
    Thread* thread;
    int count;
  };
  int value_locked() const;
  string state_locked() const;
  Holder* reader(Thread* t);
  void drop_reader(Thread* t);
  void release(Thread* t);
  bool take_write(std::unique_lock<std::mutex>& lk, Thread* self, int64_t deadline_ms);

  std::mutex m_;
  std::condition_variable cv_;
  bool rw_;
  int count_ = 0;  // counting semaphore only
  Thread* writer_ = nullptr;
  std::vector<Holder> readers_;
  int shared_ = 0;
  Thread* promotable_ = nullptr;  // holder of the pr_promote() hold
  Thread* promoting_ = nullptr;   // a promote() waiting for the other readers to leave
  int waiting_ = 0;
  int waiting_writers_ = 0;
};

// A handle on a SemInternal; every operation forwards to it. The SemInternal is made on first
// use: every record has a lock that most records never take, and a SemInternal costs about
// 150 bytes.
class Semaphore : public SynchronizationEvent {
 public:
  // second and kind select nothing here; they are kept for the callers' form.
  Semaphore(int value, int second = 0, int kind = 0);
  ~Semaphore() override { delete internal_.load(std::memory_order_acquire); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void post_ready() override { internal()->v(); }
  virtual void p() { internal()->p(); }
  bool p_until(int64_t deadline_ms) { return internal()->p_until(deadline_ms); }
  virtual void pr() { internal()->pr(); }
  virtual void v() { internal()->v(); }
  virtual void v(Thread* t) { internal()->v(t); }
  virtual void pr_promote() { internal()->pr_promote(); }
  virtual int promote() { return internal()->promote(); }
  virtual void demote() { internal()->demote(); }

  SemInternal* internal() const {
    SemInternal* s = internal_.load(std::memory_order_acquire);
    return s != nullptr ? s : make();
  }

 private:
  SemInternal* make() const;

  mutable std::atomic<SemInternal*> internal_{nullptr};
  int value_;
};

// The "Configuration" lock: a reader-writer lock with traces of its own (below).
class SemaphoreConfig : public Semaphore {
 public:
  SemaphoreConfig() : Semaphore(1, 0, 0) {}
};

// The texts of the lock traces (debug category D_LOCKING).
enum class LockTrace {
  ReadAttempt,   // "LOCK: (fn) Attempting to lock name for read.  Current state is ..."
  ReadGot,       // "fn : Got name read lock.  state = ..."
  WriteAttempt,  // "LOCK: (fn) Attempting to lock name for write.  Current state is ..."
  WriteGot,      // "fn : Got name write lock.  state = ..."
  Release,       // "LOCK: (fn) Releasing lock on name.  state = ..."
  ConfigReadAttempt,
  ConfigReadGot,
  ConfigWriteAttempt,
  ConfigWriteGot,
  ConfigUnlock,
};
string lock_trace_text(LockTrace kind, const char* fn, const char* name,
                       const SemInternal::Snapshot& s);

// Take or release a named lock, writing its traces when D_LOCKING is enabled. fn is the
// caller's signature text, name the lock's name as the traces print it.
void lock_read(Semaphore& sem, const char* fn, const char* name);
void lock_write(Semaphore& sem, const char* fn, const char* name);
void lock_release(Semaphore& sem, const char* fn, const char* name);

// The same for the "Configuration" lock, with its own trace forms; the unlock trace shows
// the state after the release.
void config_read(SemaphoreConfig& sem, const char* fn);
void config_write(SemaphoreConfig& sem, const char* fn);
// config_write that gives up after ms milliseconds: true when the lock was taken.
bool config_write_within(SemaphoreConfig& sem, const char* fn, int64_t ms);
// lock_write that gives up after ms milliseconds: true when the lock was taken.
bool lock_write_within(Semaphore& sem, const char* fn, const char* name, int64_t ms);
void config_release(SemaphoreConfig& sem, const char* fn);
