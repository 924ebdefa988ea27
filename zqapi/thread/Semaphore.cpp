/*
 * Implements one lock type with two modes: a counting semaphore, or a read/write lock that knows
 * its holders, allows nested reads and can turn a read hold into a write hold. Waiters of both
 * modes sleep on a single condition variable under m_, and in read/write mode shared_ is the sum
 * of the counts in readers_. Semaphore builds the SemInternal behind it on demand. The lock_ and
 * config_ functions wrap the calls with trace lines when D_LOCKING is set.
 */
#include "lib/thread/Semaphore.h"

#include "lib/thread/Clock.h"

#include <algorithm>
#include <cstdio>

#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"

// A value of 1 selects the read/write mode, which starts free and leaves count_ at 0. Another
// value gives a counting semaphore starting there: with 0, the first p() sleeps until a v().
SemInternal::SemInternal(int value) : rw_(value == 1), count_(value == 1 ? 0 : value) {}

SemInternal::~SemInternal() = default;

// The pointer leads into readers_ and is good only until that vector changes. Caller holds m_.
SemInternal::Holder* SemInternal::reader(Thread* t) {
  for (Holder& h : readers_)
    if (h.thread == t) return &h;
  return nullptr;
}

// Removes the thread with its nested holds at once: a count of 3 lowers shared_ by 3. A promotable
// claim goes with it, so that another thread can take one.
void SemInternal::drop_reader(Thread* t) {
  Holder* h = reader(t);
  if (!h) return;
  shared_ -= h->count;
  readers_.erase(readers_.begin() + (h - readers_.data()));
  if (promotable_ == t) promotable_ = nullptr;
}

// Caller holds lk and has no hold of its own. False comes only from a passed deadline, and then
// nothing is held.
bool SemInternal::take_write(std::unique_lock<std::mutex>& lk, Thread* self,
                             int64_t deadline_ms) {
  ++waiting_;
  // Counted before the wait: pr() holds new readers back while this is above 0, so a stream of
  // readers cannot starve a writer.
  ++waiting_writers_;
  auto free = [&] { return !writer_ && shared_ == 0 && !promoting_; };
  bool got = true;
  if (deadline_ms == Clock::FOREVER)
    cv_.wait(lk, free);
  else
    got = Clock::current()->wait_until(lk, cv_, deadline_ms, free);
  --waiting_;
  --waiting_writers_;
  if (!got) {
    // Readers held back by this writer may go on.
    cv_.notify_all();
    return false;
  }
  writer_ = self;
  return true;
}

void SemInternal::p() {
  std::unique_lock<std::mutex> lk(m_);
  if (!rw_) {
    ++waiting_;
    cv_.wait(lk, [&] { return count_ > 0; });
    --waiting_;
    --count_;
    return;
  }
  Thread* self = Thread::self();
  // Waiting for a hold of one's own can never end.
  if (writer_ == self || reader(self))
    ZQEXCEPT("Semaphore: thread %d waits for a write lock it already holds.\n", self->number());
  take_write(lk, self, Clock::FOREVER);
}

// After false the caller holds nothing and must not call v().
bool SemInternal::p_until(int64_t deadline_ms) {
  if (!rw_) {
    std::unique_lock<std::mutex> lk(m_);
    ++waiting_;
    auto up = [&] { return count_ > 0; };
    bool got = true;
    if (deadline_ms == Clock::FOREVER)
      cv_.wait(lk, up);
    else
      got = Clock::current()->wait_until(lk, cv_, deadline_ms, up);
    --waiting_;
    if (got) --count_;
    return got;
  }
  std::unique_lock<std::mutex> lk(m_);
  Thread* self = Thread::self();
  if (writer_ == self || reader(self))
    ZQEXCEPT("Semaphore: thread %d waits for a write lock it already holds.\n", self->number());
  return take_write(lk, self, deadline_ms);
}

// In counting mode a read is an ordinary p() and takes one unit.
void SemInternal::pr() {
  if (!rw_) {
    p();
    return;
  }
  std::unique_lock<std::mutex> lk(m_);
  Thread* self = Thread::self();
  if (writer_ == self)
    ZQEXCEPT("Semaphore: thread %d waits for a read lock while holding it for write.\n",
             self->number());
  if (Holder* h = reader(self)) {
    // A nested shared hold never waits: queued writers wait for this thread anyway.
    ++h->count;
    ++shared_;
    return;
  }
  ++waiting_;
  cv_.wait(lk, [&] { return !writer_ && waiting_writers_ == 0 && !promoting_; });
  --waiting_;
  readers_.push_back({self, 1});
  ++shared_;
}

// A shared hold that also reserves the right to promote. Plain readers may share the lock with it,
// but a second promotable request waits, so two such holders never wait for each other to leave.
void SemInternal::pr_promote() {
  if (!rw_) {
    p();
    return;
  }
  std::unique_lock<std::mutex> lk(m_);
  Thread* self = Thread::self();
  if (writer_ == self || reader(self))
    ZQEXCEPT("Semaphore: thread %d asks for a promotable lock while holding it.\n", self->number());
  ++waiting_;
  cv_.wait(lk, [&] { return !writer_ && waiting_writers_ == 0 && !promoting_ && !promotable_; });
  --waiting_;
  readers_.push_back({self, 1});
  ++shared_;
  promotable_ = self;
}

// Returns 1 if the caller's hold was never interrupted, and 0 if the lock was given up on the way
// or not held at all. After 0 another writer may have been in, so what was read before must be
// read again.
int SemInternal::promote() {
  if (!rw_) return 1;
  std::unique_lock<std::mutex> lk(m_);
  Thread* self = Thread::self();
  if (writer_ == self) return 1;
  Holder* h = reader(self);
  if (!h) {
    take_write(lk, self, Clock::FOREVER);
    return 0;
  }
  if (promotable_ == self || (!promotable_ && !promoting_)) {
    // From here on new readers and writers stay out, while the present readers drain.
    promoting_ = self;
    // Copied before the wait: readers that leave are erased from readers_, so h may no longer
    // point at this thread. With 2 own holds and 1 foreign one shared_ is 3, and the wait ends at
    // 2.
    int own = h->count;
    ++waiting_;
    cv_.wait(lk, [&] { return shared_ == own; });
    --waiting_;
    // Nested shared holds become a single exclusive one, which one v() frees.
    drop_reader(self);
    promoting_ = nullptr;
    writer_ = self;
    return 1;
  }
  // Another thread is promoting: waiting here for it would deadlock, so give the shared hold
  // up and queue for the exclusive one.
  drop_reader(self);
  // The promoting thread is waiting for shared_ to fall to its own count.
  cv_.notify_all();
  take_write(lk, self, Clock::FOREVER);
  return 0;
}

// Swaps the exclusive hold for one shared hold under a single hold of m_, so no writer can get in
// between. Does nothing unless the caller is the writer.
void SemInternal::demote() {
  if (!rw_) return;
  std::lock_guard<std::mutex> g(m_);
  Thread* self = Thread::self();
  if (writer_ != self) return;
  writer_ = nullptr;
  readers_.push_back({self, 1});
  ++shared_;
  cv_.notify_all();
}

// Caller holds m_. The thread's own hold is looked for first; only without one is somebody else's
// given up, the writer's before a reader's.
void SemInternal::release(Thread* t) {
  if (writer_ == t) {
    writer_ = nullptr;
  } else if (Holder* h = reader(t)) {
    // Lowered here by one; when the count reaches 0, drop_reader() subtracts that 0 and merely
    // removes the entry.
    --shared_;
    if (--h->count == 0) drop_reader(t);
  } else if (writer_) {
    // Released by a thread that does not hold it: hand-off of the exclusive hold.
    writer_ = nullptr;
  } else if (!readers_.empty()) {
    // Entries are appended, so the front one has been listed longest.
    Thread* first = readers_.front().thread;
    --shared_;
    if (--readers_.front().count == 0) drop_reader(first);
  } else {
    return;  // already free: a surplus release changes nothing
  }
  // Readers, writers and promoters wait here for different conditions, so waking just one might
  // pick a thread that cannot go on.
  cv_.notify_all();
}

void SemInternal::v() {
  std::lock_guard<std::mutex> g(m_);
  if (!rw_) {
    ++count_;
    // One unit serves one waiter, and waiters in this mode share the same condition.
    cv_.notify_one();
    return;
  }
  release(Thread::self());
}

// Releases on behalf of t, which need not be the calling thread. Counting mode has no holders, so
// t is ignored there.
void SemInternal::v(Thread* t) {
  if (!rw_) {
    v();
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  release(t);
}

// Caller holds m_. Waiters push the value down: a count of 0 with two waiting gives -2. In
// read/write mode free is 1, shared 0 and exclusive -1, so a writer with three waiting gives -4.
int SemInternal::value_locked() const {
  if (!rw_) return count_ - waiting_;
  int base = writer_ ? -1 : (shared_ > 0 ? 0 : 1);
  return base - waiting_;
}

string SemInternal::state_locked() const {
  char buf[64];
  int v = value_locked();
  if (!rw_)
    snprintf(buf, sizeof buf, "%s (value = %d)", v > 0 ? "Unlocked" : "Locked", v);
  else if (writer_)
    snprintf(buf, sizeof buf, "Locked Exclusive (value = %d)", v);
  else if (shared_ > 0)
    snprintf(buf, sizeof buf, "Shared Lock (value = %d)", v);
  else
    snprintf(buf, sizeof buf, "Unlocked (value = %d)", v);
  return string(buf);
}

int SemInternal::value() {
  std::lock_guard<std::mutex> g(m_);
  return value_locked();
}

int SemInternal::shared_count() {
  std::lock_guard<std::mutex> g(m_);
  return shared_;
}

string SemInternal::state() {
  std::lock_guard<std::mutex> g(m_);
  return state_locked();
}

// Taken under one hold of m_, so the three parts agree; separate calls could mix two states. The
// _locked forms are needed because m_ is not recursive.
SemInternal::Snapshot SemInternal::snapshot() {
  std::lock_guard<std::mutex> g(m_);
  return {value_locked(), shared_, state_locked()};
}

Semaphore::Semaphore(int value, int, int) : value_(value) {}

// Made once even when two threads use the semaphore first at the same moment.
SemInternal* Semaphore::make() const {
  auto* fresh = new SemInternal(value_);
  SemInternal* expected = nullptr;
  // Only one thread's pointer gets in. The loser finds the winner's in expected, deletes its own
  // and returns that one.
  if (internal_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return expected;
}

// Text beyond the buffer is cut off. The Config kinds have the lock's name in their wording and
// ignore the name argument.
string lock_trace_text(LockTrace kind, const char* fn, const char* name,
                       const SemInternal::Snapshot& s) {
  char buf[1024];
  const char* st = s.state.data();
  switch (kind) {
    case LockTrace::ReadAttempt:
      snprintf(buf, sizeof buf,
               "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
               fn, name, st, s.shared);
      break;
    case LockTrace::ReadGot:
      snprintf(buf, sizeof buf, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name,
               st, s.shared);
      break;
    case LockTrace::WriteAttempt:
      snprintf(
          buf, sizeof buf,
          "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn,
          name, st, s.shared);
      break;
    case LockTrace::WriteGot:
      snprintf(buf, sizeof buf, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name,
               st, s.shared);
      break;
    case LockTrace::Release:
      snprintf(buf, sizeof buf, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
               fn, name, st, s.shared);
      break;
    case LockTrace::ConfigReadAttempt:
      snprintf(buf, sizeof buf,
               "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
               st);
      break;
    case LockTrace::ConfigReadGot:
      snprintf(buf, sizeof buf,
               "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
               st, s.shared);
      break;
    case LockTrace::ConfigWriteAttempt:
      snprintf(buf, sizeof buf,
               "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
               st);
      break;
    case LockTrace::ConfigWriteGot:
      snprintf(buf, sizeof buf, "%s: Got Configuration write lock, (Current state is %s)\n", fn,
               st);
      break;
    case LockTrace::ConfigUnlock:
      snprintf(buf, sizeof buf,
               "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = "
               "%d)\n",
               fn, st, s.shared);
      break;
  }
  return string(buf);
}

namespace {

// The state may change between the snapshot and the lock call it is printed for, so a trace line
// is a hint and no proof of what the call met.
void trace(LockTrace kind, Semaphore& sem, const char* fn, const char* name) {
  string text = lock_trace_text(kind, fn, name, sem.internal()->snapshot());
  dprintfx(D_LOCKING, "%s", text.data());
}

}  // namespace

void lock_read(Semaphore& sem, const char* fn, const char* name) {
  // Read once, so a flag switched during the wait cannot leave a "Got" line without its attempt.
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::ReadAttempt, sem, fn, name);
  sem.pr();
  if (on) trace(LockTrace::ReadGot, sem, fn, name);
}

void lock_write(Semaphore& sem, const char* fn, const char* name) {
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::WriteAttempt, sem, fn, name);
  sem.p();
  if (on) trace(LockTrace::WriteGot, sem, fn, name);
}

void lock_release(Semaphore& sem, const char* fn, const char* name) {
  // Traced before v(), so the state printed normally still includes the hold being released.
  if (dprintf_flag_is_set(D_LOCKING)) trace(LockTrace::Release, sem, fn, name);
  sem.v();
}

void config_read(SemaphoreConfig& sem, const char* fn) {
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::ConfigReadAttempt, sem, fn, "Configuration");
  sem.pr();
  if (on) trace(LockTrace::ConfigReadGot, sem, fn, "Configuration");
}

void config_write(SemaphoreConfig& sem, const char* fn) {
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::ConfigWriteAttempt, sem, fn, "Configuration");
  sem.p();
  if (on) trace(LockTrace::ConfigWriteGot, sem, fn, "Configuration");
}

bool config_write_within(SemaphoreConfig& sem, const char* fn, int64_t ms) {
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::ConfigWriteAttempt, sem, fn, "Configuration");
  // On a time-out the attempt line stays without a "Got" line, and config_release() must not
  // follow.
  if (!sem.p_until(Clock::deadline_in(ms))) return false;
  if (on) trace(LockTrace::ConfigWriteGot, sem, fn, "Configuration");
  return true;
}

// The limit ms counts from this call. Only after true does the caller hold the lock and owe a
// lock_release().
bool lock_write_within(Semaphore& sem, const char* fn, const char* name, int64_t ms) {
  bool on = dprintf_flag_is_set(D_LOCKING);
  if (on) trace(LockTrace::WriteAttempt, sem, fn, name);
  if (!sem.p_until(Clock::deadline_in(ms))) return false;
  if (on) trace(LockTrace::WriteGot, sem, fn, name);
  return true;
}

void config_release(SemaphoreConfig& sem, const char* fn) {
  // Released before the trace, unlike lock_release(): the line reports the shared locks that
  // remain, and another thread may already have the lock by then.
  sem.v();
  if (dprintf_flag_is_set(D_LOCKING)) trace(LockTrace::ConfigUnlock, sem, fn, "Configuration");
}
