/*
 * Binds an object to one job: the constructor takes a labelled reference and copies out host and
 * ids, and the destructor gives the reference back.
 */
#include "lib/query/JobManagement.h"

#include "lib/model/Job.h"
#include "lib/model/Step.h"

namespace {
const char* const kLabel = "JobManagement";
}

JobManagement::JobManagement(Job* job, const char* monitor_program, const char* monitor_arg)
    : job_(job),
      monitorProgram_(monitor_program ? monitor_program : ""),
      monitorArg_(monitor_arg ? monitor_arg : "") {
  // Without a job the ids stay empty and the destructor releases nothing.
  if (job_ == nullptr) return;
  job_->get_ref(kLabel);
  scheddHost_ = job_->scheddHost.data() ? job_->scheddHost.data() : "";
  // Host nodea and number 12 give "nodea.12".
  jobId_ = scheddHost_ + "." + std::to_string(job_->number);
  UiLink<Step>* link = nullptr;
  for (Step* s = job_->getFirstJobStep(link); s; s = job_->getNextJobStep(link))
    stepIds_.push_back(s->stepId.data() ? s->stepId.data() : "");
}

JobManagement::~JobManagement() {
  if (job_) job_->rel_ref(kLabel);
}
