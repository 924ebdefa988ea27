#include "schedd/ScheddRecords.h"

#include "zqapi/log/Debug.h"

ScheddJob::ScheddJob(Job* job) : job_(job) { job_->get_ref("ScheddJob::ScheddJob(Job*)"); }

ScheddJob::~ScheddJob() { job_->rel_ref("virtual ScheddJob::~ScheddJob()"); }

ScheddStep::ScheddStep(Step* step) : step_(step) {
  step_->get_ref("ScheddStep::ScheddStep(Step*)");
}

ScheddStep::~ScheddStep() { step_->rel_ref("virtual ScheddStep::~ScheddStep()"); }

int ScheddStep::get_stepRef(const char* tag) {
  int n = get_ref(tag);
  dprintfx(D_REFCOUNT, "+REF(SCHEDDSTEP): %s: count incremented to %d, label %s.\n", id().data(), n,
           tag ? tag : "");
  return n;
}

int ScheddStep::rel_stepRef(const char* tag) {
  // The id goes with the record when this is the last reference.
  string name = id();
  int n = rel_ref(tag);
  dprintfx(D_REFCOUNT, "-REF(SCHEDDSTEP): %s: count decremented to %d, label %s.\n", name.data(), n,
           tag ? tag : "");
  return n;
}
