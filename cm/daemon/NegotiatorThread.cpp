// The negotiator thread: its loop of dispatching cycles and the waits between them, the tap
// with which other threads ask for a cycle, and the pending work every cycle applies first.
// All times come from the library's clock.
#include <vector>

#include "cm/sched/Scheduler.h"
#include "cm/daemon/cm.h"
// cmStep before cmJob: the job's step accessors return the negotiator's steps.
#include "cm/model/cmStep.h"
#include "cm/model/cmJob.h"
#include "lib/thread/Clock.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

int64_t nowMs() { return Clock::current()->now_ms(); }

}  // namespace

void cm::startNegotiations() {
  static const char* const fn = "void cm::startNegotiations()";
  Timer timer;
  int64_t last_orphan_check = 0;
  SemaphoreConfig& config_lock = ZqConfig::configLock();
  // Waits on the dispatch event with the timer armed for ms; how the wait ended. A timer that
  // cannot be armed (0 or fewer ms) does not wait at all. After every wait the event is
  // reset: the posted mark is cleared, so the next wait waits for a new post.
  // The waits are counted in milliseconds from the cycle's own start and end: counted in
  // whole seconds, a tap just after a cycle made the thread wait the whole minimum delay again
  // from the tap, up to a second more than the delay asks. The log gives whole seconds.
  enum Wait { TIMED_OUT, INTERRUPTED, NOT_ARMED };
  auto timedWait = [&](int64_t ms) {
    dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n",
             static_cast<int>(ms > 0 ? (ms + 999) / 1000 : ms / 1000));
    const int rc = timer.enable(ms, &dispatch_event);
    if (rc == 0 || rc == -1) return NOT_ARMED;
    const int code = dispatch_event.wait();
    timer.cancel();
    dispatch_event.reset();
    dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", code == 0 ? "timed out" : "was interrupted");
    return code == 0 ? TIMED_OUT : INTERRUPTED;
  };

  while (!negotiator_stop_.load()) {
    // Top of the loop.
    if (max_cycle_delay >= 1) {
      performPendingReconfig();
    } else {
      dispatch_event.wait();
      dispatch_event.reset();
      if (negotiator_stop_.load()) break;
    }
    dprintfx(D_NEGOTIATE, "Dispatching.\n");

    // The cycle.
    const int64_t start = nowMs();
    config_read(config_lock, fn);
    int interval = max_cycle_delay;
    if (start / 1000 - last_orphan_check >= interval) {
      last_orphan_check = start / 1000;
      check_orphan();
    }
    processPendingWork();
    // The backfill scheduler reloads the Grallix machine in its cycle's set-up; the others
    // schedule no Grallix step but keep the machine's state current for its query.
    if (gxManager() != nullptr && dynamic_cast<Hard*>(scheduler) == nullptr) loadGxMachine();
    if (scheduler != nullptr) scheduler->do_dispatching();
    config_release(config_lock, fn);
    cycles.fetch_add(1);

    interval = max_cycle_delay;
    if (interval < 1) continue;
    const int64_t end = nowMs();
    const int64_t rest = interval * 1000LL - (end - start);
    if (rest > min_cycle_delay * 1000LL) {
      const Wait w = timedWait(rest);
      if (w != INTERRUPTED) continue;
    }

    // Waiting for the minimum delay after the cycle's end.
    while (!negotiator_stop_.load()) {
      config_read(config_lock, fn);
      processPendingWork();
      config_release(config_lock, fn);
      performPendingReconfig();
      if (interactive_steps.size() > 0) break;
      if (fastpath_arrived.load()) {
        fastpath_arrived.store(0);
        break;
      }
      const int64_t wait = min_cycle_delay * 1000LL - (nowMs() - end);
      if (timedWait(wait) != INTERRUPTED) break;
    }
  }
}

void cm::tapNegotiatorThread() {
  if (cycle_requested.exchange(0) == 0) return;
  dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
  if (max_cycle_delay < 1) {
    processPendingWork();
    return;
  }
  dispatch_event.lock.p();
  if (!dispatch_event.posted) dispatch_event.do_post(1);
  dispatch_event.lock.v();
}

int cm::pendingStatusUpdates() {
  static const char* const fn = "int cm::pendingStatusUpdates()";
  lock_read(pending_status_lock, fn, "pending_status_update_lock");
  const int n = pending_status_steps.size() + fastpath_status_steps.size();
  lock_release(pending_status_lock, fn, "pending_status_update_lock");
  return n;
}

void cm::dropPendingWork() {
  static const char* const fn = "void cm::dropPendingWork()";
  std::vector<cmStep*> steps;
  lock_write(pending_status_lock, fn, "pending_status_update_lock");
  for (int i = 0; i < fastpath_status_steps.size(); ++i) steps.push_back(fastpath_status_steps[i]);
  for (int i = 0; i < pending_status_steps.size(); ++i) steps.push_back(pending_status_steps[i]);
  fastpath_status_steps.clear();
  fastpath_status_commands.clear();
  pending_status_steps.clear();
  pending_status_commands.clear();
  lock_release(pending_status_lock, fn, "pending_status_update_lock");
  std::vector<cmJob*> jobs;
  lock_write(new_jobs_lock, fn, "new_jobs_list");
  for (int i = 0; i < new_jobs_list.size(); ++i) jobs.push_back(new_jobs_list[i]);
  new_jobs_list.clear();
  lock_release(new_jobs_lock, fn, "new_jobs_list");
  if (!steps.empty() || !jobs.empty())
    dprintfx(D_ALWAYS, "%d status reports and %d received jobs were not applied before the stop.\n",
             static_cast<int>(steps.size()), static_cast<int>(jobs.size()));
  for (cmStep* s : steps) s->rel_ref(fn);
  for (cmJob* j : jobs) j->rel_ref(fn);
}

void cm::processPendingWork() {
  static const char* const fn = "void cm::processPendingWork()";
  lock_read(new_jobs_lock, fn, "new_jobs_list");
  const int jobs = new_jobs_list.size();
  lock_release(new_jobs_lock, fn, "new_jobs_list");
  const int updates = pendingStatusUpdates();
  if (jobs == 0 && updates == 0) return;

  // A report can start a step the collection holds, which raises its machines' loads on the
  // server path: "serverpath" comes before "Update Queues".
  const bool backfill = updates > 0 && scheduler != nullptr && scheduler->kind() == Scheduler::BACKFILL;
  if (backfill) lock_write(serverpath_lock, fn, "serverpath");
  lockQueues(fn);
  if (updates > 0) {
    JobStartPreemptCollection* collection = nullptr;
    if (backfill) {
      collection = JobStartPreemptCollection::instance();
      lock_write(collection->lock, fn, "JobStartPreemptCollection");
    }
    processPendingStatusUpdates();
    if (collection) lock_release(collection->lock, fn, "JobStartPreemptCollection");
  }
  if (jobs > 0 && scheduler != nullptr) scheduler->processNewJobs(nullptr);
  unlockQueues(fn);
  if (backfill) lock_release(serverpath_lock, fn, "serverpath");
}

int cm::processPendingStatusUpdates() {
  static const char* const fn =
      "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
  SimpleVector<cmStep*> steps(0, 5);
  SimpleVector<int> commands(0, 5);
  // The lists are held only while they are taken: listeners go on queueing meanwhile.
  lock_write(pending_status_lock, fn, "pending_status_update_lock");
  for (int i = 0; i < fastpath_status_commands.size(); ++i) {
    steps.insert(fastpath_status_steps[i]);
    commands.insert(fastpath_status_commands[i]);
  }
  for (int i = 0; i < pending_status_commands.size(); ++i) {
    steps.insert(pending_status_steps[i]);
    commands.insert(pending_status_commands[i]);
  }
  fastpath_status_steps.clear();
  fastpath_status_commands.clear();
  pending_status_steps.clear();
  pending_status_commands.clear();
  lock_release(pending_status_lock, fn, "pending_status_update_lock");
  for (int i = 0; i < steps.size(); ++i) processPendingStatusUpdate(steps[i], commands[i]);
  return steps.size();
}
