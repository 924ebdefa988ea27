#include "cm/sched/Scheduler.h"

#include <algorithm>
#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmJob.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

JobStartPreemptCollection* JobStartPreemptCollection::instance() {
  static std::once_flag made;
  std::call_once(made, [] { me = new JobStartPreemptCollection; });
  return me;
}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
  static const char* const fn = "virtual void Scheduler::processNewJobs(std::vector<cmJob*>*)";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  lock_write(daemon->new_jobs_lock, fn, "new_jobs_list");
  SimpleVector<cmJob*>& jobs = daemon->new_jobs_list;
  daemon->process_received_steps(&jobs);
  for (int i = 0; i < jobs.size(); ++i) {
    if (jobs[i] == nullptr) continue;
    if (out != nullptr)
      out->push_back(jobs[i]);
    else
      jobs[i]->rel_ref(fn);
  }
  jobs.clear();
  lock_release(daemon->new_jobs_lock, fn, "new_jobs_list");
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step == nullptr) return;
  const int st = step->state;
  const bool off = st == Step::IDLE || st == Step::COMPLETED || st == Step::REMOVED;
  const bool on = st == Step::PENDING || st == Step::RUNNING;
  if (!off && !on) return;
  ZqLimit* limit = step->stepVars().wallClock();
  struct Kind {
    int64_t limit;
    WallClockQueue& queue;
    int64_t end;
    const char* name;
  } kinds[] = {
      {limit ? limit->hard : -1, daemon->time_delay_queues.wallclock_hard_queue, step->hard_end_time,
       "wallclockhardqueue"},
      {limit ? limit->soft : -1, daemon->time_delay_queues.wallclock_soft_queue, step->soft_end_time,
       "wallclocksoftqueue"},
  };
  for (Kind& k : kinds) {
    if (k.limit == -1) continue;
    if (on) {
      if (k.queue.enqueue(step))
        dprintfx(D_FULLDEBUG,
                 "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to %s\n",
                 step->id().data(), i64toi32(k.end), k.name);
    } else if (k.queue.dequeue(step)) {
      dprintfx(D_FULLDEBUG, "Scheduler::manage_wallclockqueue:: removed Step %s removed from %s\n",
               step->id().data(), k.name);
    }
  }
}

int JobStartPreemptCollection::drop(std::vector<cmStep*>& set, cmStep* step) {
  static const char* const fn = "int JobStartPreemptCollection::drop(std::vector<cmStep*>&, cmStep*)";
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i] != step) continue;
    set.erase(set.begin() + static_cast<std::ptrdiff_t>(i));
    step->rel_ref(fn);
    return static_cast<int>(i);
  }
  return -1;
}

void JobStartPreemptCollection::addStarting(cmStep* step) {
  step->get_ref("void JobStartPreemptCollection::addStarting(cmStep*)");
  starting_.push_back(step);
  step->in_start_collection = 1;
}

void JobStartPreemptCollection::addPending(cmStep* step) {
  step->get_ref("void JobStartPreemptCollection::addPending(cmStep*)");
  pending_.push_back(step);
  step->in_start_collection = 1;
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
  drop(starting_, step);
  if (std::find(pending_.begin(), pending_.end(), step) == pending_.end()) step->in_start_collection = 0;
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
  drop(pending_, step);
  drop(starting_, step);
  step->in_start_collection = 0;
}

int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  drop(pending_, step);
  const int position = drop(starting_, step);
  step->in_start_collection = 0;
  return position;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, int position) {
  (void)step;
  (void)position;
}
