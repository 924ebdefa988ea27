#pragma once
// The job queue daemon's runtime records: ScheddJob and ScheddStep, which its job and step
// trees hold (one tree reference each), each keeping a reference on its persistent record;
// and ScheddMachine, the machine record the library makes for this daemon.
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Context.h"
#include "lib/util/UiList.h"

class ScheddJob : public Context {
 public:
  // Takes a reference on job.
  explicit ScheddJob(Job* job);
  ~ScheddJob() override;

  Job* job() const { return job_; }
  // The job id, "host.job".
  const string& id() const { return job_->name; }

 private:
  Job* job_;
};

class ScheddStep : public Context {
 public:
  // Takes a reference on step.
  explicit ScheddStep(Step* step);
  ~ScheddStep() override;

  Step* step() const { return step_; }
  const string& id() const { return step_->id(); }
  // Step references, traced with the holder's tag.
  int get_stepRef(const char* tag);
  int rel_stepRef(const char* tag);

 private:
  Step* step_;
};

// A machine as this daemon keeps it: the steps queued on it, and a counter of its own.
class ScheddMachine : public ZqMachine {
 public:
  UiList<ScheddStep> queuedSteps;
  int counter = 0;
};
