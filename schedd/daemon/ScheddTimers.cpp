/*
 * Holds the actions of the daemon's interval timers. Each action first marks its timer as running
 * on the calling thread, then does its work through the daemon object or, for JobQueueTimer, on
 * the registered stores. JobQueueTimer sets its own pace: consider() judges each store, and
 * nextInterval() turns the verdicts of a pass into the time until the next one.
 */
#include "schedd/daemon/ScheddTimers.h"

#include <algorithm>

#include "schedd/checkpoint/CkptFileList.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"

namespace {
thread_local IntervalTimer* tls_running = nullptr;
}

// Remembers the timer marked before, so that nested marks unwind in order and the outermost one
// restores null.
ScheddTimerAction::ScheddTimerAction(IntervalTimer* t) : outer_(tls_running) { tls_running = t; }
ScheddTimerAction::~ScheddTimerAction() { tls_running = outer_; }
IntervalTimer* ScheddTimerAction::running() { return tls_running; }

void ContextTimer::IntervalAction() {
  ScheddTimerAction mark(this);
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return;
  d->check_orphan();
  d->updateCentralManager();
}

void CountsTimer::IntervalAction() {
  ScheddTimerAction mark(this);
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  // Switched off before the flag is cleared. The other way round, a change in between could arm
  // the timer and have its interval wiped out here, with the flag left set.
  update_interval(0);
  if (d == nullptr) return;
  // Disarmed before the counts are read: a change from here on arms the next report.
  d->countsReportArmed.store(false);
  d->updateCentralManager();
}

void CkptCleanupTimer::IntervalAction() {
  ScheddTimerAction mark(this);
  if (ZmDaemon::theZmDaemon) ckptfiles::pass(*ZmDaemon::theZmDaemon);
}

JobQueueTimer::JobQueueTimer(int t) : threshold_(t <= 9 ? 10 : t >= 91 ? 90 : t), stores_(0, 5) {}

JobQueueTimer::~JobQueueTimer() {
  // Stopped before the list is emptied, so that no pass is still walking it.
  stop();
  stores_.clear();
}

int JobQueueTimer::registerStore(JobQueue* store) {
  const int at = stores_.size();
  // Growth is checked here: a list that cannot grow must not overwrite a registered store.
  if (store == nullptr || stores_.resize(at + 1) != at + 1) return -1;
  stores_[at] = store;
  return at;
}

// With t = 50 and a file above the minimum size, efficiency 20 gives COMPRESS_AND_HURRY (below
// 25), 40 gives COMPRESS, 60 gives LEAVE and 80 gives CLEAN (20 empty, below 25).
JobQueueTimer::Verdict JobQueueTimer::consider(int64_t fileSize, int efficiency, int t) {
  const int empty = 100 - efficiency;
  if (fileSize > MIN_COMPRESS_SIZE && empty > t)
    return efficiency < (100 - t) / 2 ? COMPRESS_AND_HURRY : COMPRESS;
  return empty < t / 2 ? CLEAN : LEAVE;
}

int JobQueueTimer::nextInterval(int ms, bool hurried, int clean, int stores) {
  int next = ms;
  // Two thirds of the interval: 12 hours become 8, while 75 minutes would become 50 and are held
  // at the one-hour minimum.
  if (hurried) next = std::max(MIN_HURRIED_INTERVAL_MS, int(double(ms) / 3 * 2));
  // Growth by half turns 12 hours into 18. At 1431655763 the result, 2147483644, still fits an
  // int; anything above goes straight to the maximum.
  if (clean == stores)
    next = ms > 1431655763 ? MAX_INTERVAL_MS : int(double(ms) * 0.5 * 3);
  return next;
}

void JobQueueTimer::IntervalAction() {
  static const char* const fn = "virtual void JobQueueTimer::IntervalAction()";
  ScheddTimerAction mark(this);
  const int current = interval();
  const int t = threshold_;
  bool hurried = false;
  int clean = 0;
  for (int i = 0; i < stores_.size(); ++i) {
    JobQueue* store = stores_[i];
    const int e = store->efficiency();
    const int64_t file = store->fileSize();
    const int64_t data = store->dataSize();
    dprintfx(D_SPOOL,
             "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency "
             "%d, Empty %d, Threshhold %d.\n",
             fn, store->path(), static_cast<long long>(data), static_cast<long long>(file), e,
             100 - e, t);
    const Verdict v = consider(file, e, t);
    if (v == CLEAN) ++clean;
    if (v != COMPRESS && v != COMPRESS_AND_HURRY) continue;
    dprintfx(D_SPOOL, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
             fn, e, 100 - t);
    if (store->compress() != 0) {
      // The store keeps its files as they were; the next pass tries again.
      dprintfx(D_ALWAYS, "%s: compression of %s failed; the store is left as it was.\n", fn,
               store->path());
      continue;
    }
    dprintfx(D_SPOOL, "%s: JobQueue changed from %lld bytes to %lld\n", fn,
             static_cast<long long>(file), static_cast<long long>(store->fileSize()));
    // Set only after a compression that worked, so a failed one does not shorten the interval.
    if (v == COMPRESS_AND_HURRY) hurried = true;
  }
  const int next = nextInterval(current, hurried, clean, stores_.size());
  if (next != current) {
    dprintfx(D_SPOOL, "%s: JobQueue compression interval being changed from %d to %d\n", fn,
             current, next);
    update_interval(next);
  }
  dprintfx(D_SPOOL, "%s: Queues will be re-examined in %d seconds.\n", fn, interval() / 1000);
}
