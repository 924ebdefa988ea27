#pragma once
// Scope guards of the step handlers: a found runtime step's reference, and the step's write
// lock, each traced with the handler's name and let go at the end of the scope.
#include "lib/model/Step.h"
#include "schedd/ScheddRecords.h"

// The step's write lock for the life of the scope, traced with the handler's name.
class StepWriteLock {
 public:
  StepWriteLock(Step* step, const char* fn) : step_(step), fn_(fn) {
    Step::writeLock(step_, fn_, __LINE__);
  }
  ~StepWriteLock() { release(); }
  StepWriteLock(const StepWriteLock&) = delete;
  StepWriteLock& operator=(const StepWriteLock&) = delete;
  void release() {
    if (step_) Step::unlock(step_, fn_, __LINE__);
    step_ = nullptr;
  }

 private:
  Step* step_;
  const char* fn_;
};

// A found runtime step's reference, dropped at the end of the scope.
class StepRef {
 public:
  StepRef(ScheddStep* s, const char* tag) : s_(s), tag_(tag) {}
  ~StepRef() {
    if (s_) s_->rel_stepRef(tag_);
  }
  StepRef(const StepRef&) = delete;
  StepRef& operator=(const StepRef&) = delete;
  ScheddStep* get() const { return s_; }

 private:
  ScheddStep* s_;
  const char* tag_;
};
