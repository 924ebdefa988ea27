#pragma once
// A data-staging schedule window: the future time at which a step of a staging job (the
// application step, or an inbound step that cannot start now) is to run, with the placement
// the search found for it there. The window list of the data-staging scheduler holds one
// reference; each window allocation placed on the time line holds another, so a window is
// never freed while an allocation still points at it.
#include <cstdint>
#include <memory>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class Accumulator;
class cmStep;

class SchedWindow {
 public:
  // A window for no step, or for step (one reference on it), opening and closing now, or
  // opening at start and closing when the step's expected remaining run ends after it.
  SchedWindow();
  explicit SchedWindow(cmStep* step);
  SchedWindow(cmStep* step, int64_t start);
  SchedWindow(const SchedWindow&) = delete;
  SchedWindow& operator=(const SchedWindow&) = delete;

  int get_ref(const char* label);
  // At 0 the window is deleted.
  int rel_ref(const char* label);
  int display_ref() const { return ref_count_; }

  // The window becomes the step's (a reference on it): 0 when it already has a step.
  int assignStep(cmStep* step);
  // The step gives its window up: 0 when there is none.
  int unassignStep();

  // The placement at the window's start (owned; null until placed). A new one replaces and
  // frees the old.
  Accumulator* accumulator() const { return accumulator_.get(); }
  void setAccumulator(Accumulator* acc);

  cmStep* step = nullptr;
  string name{"No Name"};
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t created = 0;
  int64_t considered_at = 0;

 private:
  ~SchedWindow();
  struct AccumulatorDelete {
    void operator()(Accumulator* a) const;
  };

  Semaphore lock_{1, 0, 0};
  int ref_count_ = 0;
  std::unique_ptr<Accumulator, AccumulatorDelete> accumulator_;
};
