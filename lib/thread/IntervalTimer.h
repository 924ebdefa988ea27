#pragma once
// Periodic timers and time-ordered queues of records.
//
// IntervalTimer: update_interval(ms) with ms > 0 makes the timer's own thread call
// IntervalAction() every ms milliseconds (the period counts from each expiry); 0 stops it.
// wakeup() runs the action at once. Around each action the timer's thread holds the
// process-wide execution lock (Thread::gainControl), and also the "interval timer" lock when
// lock_needed() answers nonzero. An action may give the execution lock up and need not take
// it back; it returns holding the "interval timer" lock if it held it on entry.
// The destructor stops the timer and waits for a running action to end before anything is
// freed. A subclass whose action uses members of its own calls stop() first in its destructor,
// since those members are gone by the time the base's destructor runs. Neither stop() nor the
// destructor may run inside the timer's own action.
//
// TimeDelayQueue: records (never dereferenced here) ordered by the comparison function; the
// subclass stamps, dates and processes them. Each firing processes, in order, every record
// whose time stamp (seconds since the epoch) is not after the time, read again before each
// record (a process() may wait), releasing the "interval timer" lock around each process();
// process() takes the record off the queue (dequeue): one it leaves there still due is an
// internal error and ends the process at the re-arm, rather than being processed over and
// over. Then the timer is re-armed for the earliest remaining record at min(its time stamp -
// now, 86400) seconds, now being the last time read, or 86400 s when the queue is empty. enqueue() arms the timer for a record that becomes the
// earliest. enqueue(), dequeue() and scan() take the "interval timer" lock themselves, so a
// scan callback must not call them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "lib/thread/Semaphore.h"
#include "lib/thread/Timer.h"

class Context;
class IntervalWorker;

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer();
  ~IntervalTimer() override;
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // The timer's expiry: wakes the timer's thread.
  void post_ready() override;
  virtual void update_interval(int ms);
  virtual int lock_needed() { return 0; }
  virtual void IntervalAction() = 0;

  // Returns when no action is running.
  void wait_till_inactive();
  void wakeup();
  // update_interval(0), wait_till_inactive(), and the timer's thread ended; idempotent.
  void stop();
  int interval();

 protected:
  std::mutex state_m_;  // guards the three integers, the wake request and worker_
  std::condition_variable state_cv_;
  int interval_ = 0;         // milliseconds, 0 = not running
  int active_ = 0;           // 1 while the action runs
  int thread_ = -1;          // 1 while the timer's thread exists
  Semaphore lock_{1, 0, 0};  // "interval timer"
  Timer timer_;
  Semaphore synch_{0, 0, 0};  // "interval timer synch"
  IntervalWorker* worker_ = nullptr;

 private:
  friend class IntervalWorker;
  void ensure_worker();  // caller holds state_m_
  void run_once(const std::atomic<bool>& quit);
  bool wake_requested_ = false;
};

class TimeDelayQueue : public IntervalTimer {
 public:
  explicit TimeDelayQueue(int (*compare)(void*, void*));
  ~TimeDelayQueue() override;

  int lock_needed() override { return 1; }
  void IntervalAction() override;
  virtual void set_timestamp(Context* rec) = 0;
  virtual int64_t get_timestamp(Context* rec) = 0;  // seconds since the epoch
  virtual int process(Context* rec) = 0;

  // 1 when queued; 0 when the record is already in the queue (or null).
  int enqueue(Context* rec);
  // 1 when removed; 0 when it was not there.
  int dequeue(Context* rec);
  // fn(rec, a, b) for every record in queue order, under the "interval timer" lock.
  void scan(int (*fn)(Context*, void*, void*), void* a, void* b);
  int count();

 protected:
  // For an IntervalAction of a subclass, which holds the "interval timer" lock: the earliest
  // record (null when empty), and the re-arm from it; an interval of 0 or less there is fatal.
  Context* first_record();
  void rearm(int64_t now);

 private:
  struct Order {
    int (*compare)(void*, void*);
    bool operator()(const std::pair<Context*, uint64_t>& a,
                    const std::pair<Context*, uint64_t>& b) const;
  };
  using Queue = std::set<std::pair<Context*, uint64_t>, Order>;
  Queue queue_;
  std::map<Context*, Queue::iterator> members_;  // erased by position: keys may have moved
  uint64_t seq_ = 0;
};
