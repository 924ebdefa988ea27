/*
 * Drains the negotiator's new-jobs list under its write lock, and makes the single
 * JobStartPreemptCollection on first use.
 */
#include "cm/Scheduler.h"

#include <mutex>

#include "cm/cm.h"
#include "cm/cmStep.h"
#include "cm/cmJob.h"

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
  for (int i = 0; i < jobs.size(); ++i) {
    if (jobs[i] == nullptr) continue;
    // The list's reference goes to the caller with the pointer; without out it is dropped here, so
    // clearing the list loses none.
    if (out != nullptr)
      out->push_back(jobs[i]);
    else
      jobs[i]->rel_ref(fn);
  }
  jobs.clear();
  lock_release(daemon->new_jobs_lock, fn, "new_jobs_list");
}
