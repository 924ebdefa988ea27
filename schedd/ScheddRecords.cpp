#include "schedd/ScheddRecords.h"

#include <atomic>

#include "schedd/Heartbeat.h"
#include "zqapi/log/Debug.h"

namespace {
std::atomic<ScheddJob::Gone> gone{nullptr};
}  // namespace

void ScheddJob::setGone(Gone g) { gone.store(g); }

ScheddJob::ScheddJob(Job* job) : job_(job), step_count_(job->stepCount()) {
  job_->get_ref("ScheddJob::ScheddJob(ZmJob*)");
  if (job_->interactive) {
    heartbeat = new HeartbeatTimer(this);
    heartbeat->update_interval(HeartbeatTimer::FIRST_MS);
  }
}

ScheddJob::~ScheddJob() {
  delete heartbeat;  // stopped, and no beat runs any more
  // No notice is under way: each holds a reference on this record.
  if (job_->interactive)
    if (Gone g = gone.load()) g(job_->name);
  job_->rel_ref("virtual ScheddJob::~ScheddJob()");
}

int ScheddJob::dropRef(const char* caller) {
  // The id is read before the record may go.
  string id = this->id();
  const int left = display_ref() - 1;
  if (left == 0)
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", caller,
             id.data(), left);
  else
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", caller, id.data(), left);
  return rel_ref(caller);
}

ScheddStep::ScheddStep(Step* step, ScheddJob* job) : step_(step), job_(job), id_(step->id()) {
  step_->get_ref("ScheddStep::ScheddStep(ZmStep*)");
  if (job_) job_->get_ref("ScheddStep::ScheddStep(ZmStep*)");
}

ScheddStep::~ScheddStep() {
  static const char* const fn = "virtual ScheddStep::~ScheddStep()";
  if (job_) job_->dropRef(fn);
  step_->rel_ref(fn);
}

int ScheddStep::get_stepRef(const char* tag) {
  int n = get_ref(tag);
  dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", tag ? tag : "",
           id_.data(), n);
  return n;
}

int ScheddStep::rel_stepRef(const char* tag) {
  // The id goes with the record when this is the last reference.
  string name = id_;
  const char* t = tag ? tag : "";
  dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", t, name.data(),
           display_ref() - 1);
  if (display_ref() == 1)
    dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", t,
             name.data());
  return rel_ref(tag);
}
