#pragma once
// The job queue daemon's three clocked duties, each an interval timer of the daemon object:
// ContextTimer reports the daemon to the central manager every SCHEDD_INTERVAL (CountsTimer
// also soon after its step counts change),
// JobQueueTimer compresses the spool stores when too much of their files is dead space, and
// CkptCleanupTimer runs the checkpoint clean-up every CKPT_CLEANUP_INTERVAL.
#include <cstdint>

#include "lib/thread/IntervalTimer.h"
#include "lib/util/SimpleVector.h"

class JobQueue;

// Marks the timer whose action the calling thread runs, so that a shutdown started inside
// an action (an orphaned daemon exits from its status report) does not wait for itself.
class ScheddTimerAction {
 public:
  explicit ScheddTimerAction(IntervalTimer* t);
  ~ScheddTimerAction();
  // The timer whose action the calling thread runs; null outside timer actions.
  static IntervalTimer* running();

 private:
  IntervalTimer* outer_;
};

class ContextTimer : public IntervalTimer {
 public:
  ~ContextTimer() override { stop(); }
  // The daemon's orphan check, then its machine report to the collector.
  void IntervalAction() override;
};

// Reports the daemon to the central manager soon after its step counts changed (armed by
// the change, once; disarmed by its own action), so that the counts the tools show do not
// wait for the next SCHEDD_INTERVAL.
class CountsTimer : public IntervalTimer {
 public:
  // How long after a change the report goes: the changes of a burst go in one report.
  static constexpr int DELAY_MS = 1000;
  ~CountsTimer() override { stop(); }
  void IntervalAction() override;
};

class CkptCleanupTimer : public IntervalTimer {
 public:
  ~CkptCleanupTimer() override { stop(); }
  void IntervalAction() override;
};

class JobQueueTimer : public IntervalTimer {
 public:
  // Default interval: 12 hours; longest: the largest int.
  static constexpr int BASE_INTERVAL_MS = 43200000;
  static constexpr int MAX_INTERVAL_MS = 2147483647;
  // Never sooner than an hour after a pass that found a store mostly empty.
  static constexpr int MIN_HURRIED_INTERVAL_MS = 3600000;
  // Stores of this many bytes or fewer are never compressed.
  static constexpr int64_t MIN_COMPRESS_SIZE = 20000;

  // The threshold t, clamped to 10 ... 90.
  explicit JobQueueTimer(int t);
  ~JobQueueTimer() override;

  int threshold() const { return threshold_; }
  // Set as given (the wake-up set-up uses 50).
  void setThreshold(int t) { threshold_ = t; }
  // Registers a store (not owned): its index, or -1 when the list cannot grow.
  int registerStore(JobQueue* store);
  int storeCount() const { return stores_.size(); }
  void clearStores() { stores_.clear(); }

  // One store's verdict under threshold t, from its file size and its live percentage.
  enum Verdict { LEAVE = 0, CLEAN = 1, COMPRESS = 2, COMPRESS_AND_HURRY = 3 };
  static Verdict consider(int64_t fileSize, int efficiency, int t);
  // The next interval after a pass over stores stores at interval ms: hurried when a
  // compressed store was mostly empty, grown by half when every store was clean.
  static int nextInterval(int ms, bool hurried, int clean, int stores);

  // One compression pass over the registered stores.
  void IntervalAction() override;

 private:
  int threshold_;
  SimpleVector<JobQueue*> stores_;
};
