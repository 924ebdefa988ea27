#pragma once
// The candidates of a preemption plan (StepPosition: a record holding resources the new step
// needs) and the sorters that order them once per constraining resource; a JobSortHeuristic
// owns both.
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

class ResourceUpdatingContainer;
class cmStep;

class StepPosition {
 public:
  enum Kind { NONE = 0, RUNNING = 1, STARTING = 2, TOP_DOG = 3 };
  StepPosition(ResourceUpdatingContainer* c, int index);
  // 0; -1 for a container of a kind that stands for no step (kind NONE, step null).
  int status() const { return status_; }

  ResourceUpdatingContainer* container;
  cmStep* step = nullptr;
  int kind = NONE;
  int index;
  unsigned char planner_mark = 0;

 private:
  int status_ = 0;
};

// True when candidate step a belongs before b: fewer preemptions, then the earlier last
// preemption, then the lower step id.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);
// True when weight a belongs before weight b for the target (the amount the new step needs).
template <class T>
bool greater_than_heuristic(T target, T a, T b) {
  if (a < target) return b < a;
  return b < target || a < b;
}

class StepSorter {
 public:
  virtual ~StepSorter() = default;
  virtual void sort() = 0;
  virtual int size() = 0;
  virtual std::vector<StepPosition*>::iterator begin() = 0;
  virtual std::vector<StepPosition*>::iterator end() = 0;
  virtual void analyze() = 0;
  virtual const char* sorterName() = 0;
};

// A sorter over its positions (not owned) with a comparison of two positions.
class StepSorterImpl : public StepSorter {
 public:
  explicit StepSorterImpl(const std::vector<StepPosition*>& positions) : positions_(positions) {}
  virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
  virtual string getWeightString(StepPosition* p) = 0;
  // Insertion in order: stable, and safe even with a comparison that is not a strict order.
  void sort() override;
  int size() override { return static_cast<int>(positions_.size()); }
  std::vector<StepPosition*>::iterator begin() override { return positions_.begin(); }
  std::vector<StepPosition*>::iterator end() override { return positions_.end(); }
  // Traces every weight and every triple that breaks the order's transitivity.
  void analyze() override;

 protected:
  std::vector<StepPosition*> positions_;
};

template <class W>
class WeightSorter : public StepSorterImpl {
 public:
  WeightSorter(const std::vector<StepPosition*>& positions, W target)
      : StepSorterImpl(positions), target(target) {}
  bool operator()(StepPosition* a, StepPosition* b) override {
    const W wa = weight(a);
    const W wb = weight(b);
    if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic<W>(target, wa, wb);
  }
  string getWeightString(StepPosition* p) override { return string(weight(p)); }
  W weight(StepPosition* p) const {
    const size_t i = static_cast<size_t>(p->index);
    return p->index >= 0 && i < weights.size() ? weights[i] : W(0);
  }

  W target;
  std::vector<W> weights;  // by StepPosition::index
};

class Global_initiators_Sorter : public WeightSorter<int> {
 public:
  using WeightSorter<int>::WeightSorter;
  const char* sorterName() override { return "Global_initiators_Sorter"; }
};

class ZqResource_floating_Sorter : public WeightSorter<unsigned long> {
 public:
  using WeightSorter<unsigned long>::WeightSorter;
  const char* sorterName() override { return "ZqResource_floating_Sorter"; }
};

class JobSortHeuristic {
 public:
  JobSortHeuristic() = default;
  ~JobSortHeuristic();
  JobSortHeuristic(const JobSortHeuristic&) = delete;
  JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

  std::vector<StepPosition*> positions;  // owned
  std::vector<StepSorter*> sorters;      // owned
};
