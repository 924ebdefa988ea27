#pragma once
// The candidates of a preemption plan (StepPosition: a record holding resources the new step
// needs) and the sorters that order them once per constraining resource; a JobSortHeuristic
// owns both.
#include <cstdint>
#include <random>
#include <string>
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
  // Placed by the heuristic's merge.
  bool taken = false;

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
  explicit StepSorterImpl(const std::vector<StepPosition*>& positions, cmStep* step = nullptr)
      : step(step), positions_(positions) {}
  virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
  virtual string getWeightString(StepPosition* p) = 0;
  // Insertion in order: stable, and safe even with a comparison that is not a strict order.
  void sort() override;
  int size() override { return static_cast<int>(positions_.size()); }
  std::vector<StepPosition*>::iterator begin() override { return positions_.begin(); }
  std::vector<StepPosition*>::iterator end() override { return positions_.end(); }
  // Traces every weight and every triple that breaks the order's transitivity.
  void analyze() override;

  cmStep* step;  // the step that wants to preempt (not owned)

 protected:
  std::vector<StepPosition*> positions_;
  std::string name_;  // sorterName()'s text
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

// What a candidate step holds: the initiators of its node requirements (maximum machines
// times initiators each), their machine count, and the machines assigned to them.
int64_t stepInitiators(cmStep* s);
int64_t stepNodeCount(cmStep* s);
int64_t stepMachinesHeld(cmStep* s);

// Weights are the candidates' initiators unless the maker fills them.
class Global_initiators_Sorter : public WeightSorter<int> {
 public:
  using WeightSorter<int>::WeightSorter;
  Global_initiators_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int requirement,
                           bool initiatorWeights);
  const char* sorterName() override { return named("Global_initiators_Sorter req_inits="); }

 protected:
  const char* named(const char* text);
};

// Weight 1 for the candidates the predicate holds for, 0 for the others: those come first.
class Global_partition_Sorter : public Global_initiators_Sorter {
 public:
  Global_partition_Sorter(cmStep* step, const std::vector<StepPosition*>& positions)
      : Global_initiators_Sorter(step, positions, 1, false) {}
  using Global_initiators_Sorter::operator();
  virtual bool operator()(StepPosition* p) = 0;
  void sort() override;
  string getWeightString(StepPosition* p) override { return string((*this)(p) ? "1" : "0"); }
  const char* sorterName() override { return named("Global_partition_Sorter req="); }
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  const char* sorterName() override { return named("UserRec_stepsRunning_Sorter req="); }
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  const char* sorterName() override { return named("GroupRec_stepsRunning_Sorter req="); }
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  const char* sorterName() override { return named("Machine_stepsScheduled_Sorter req="); }
};

// The candidates the step's rule preempts ALL of first.
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  const char* sorterName() override { return named("ALL_ENOUGH_Sorter req="); }
};

// Only the candidates of the step's user (group) come before anything: the order is not a
// strict one once others are present, which the insertion sort tolerates.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  UserRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int need)
      : Global_initiators_Sorter(step, positions, need, true) {}
  bool operator()(StepPosition* a, StepPosition* b) override;
  const char* sorterName() override { return named("UserRec_tasksRunning_Sorter req_inits="); }
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  GroupRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int need)
      : Global_initiators_Sorter(step, positions, need, true) {}
  bool operator()(StepPosition* a, StepPosition* b) override;
  const char* sorterName() override { return named("GroupRec_tasksRunning_Sorter req_inits="); }
};

// Weight: the machines a candidate holds, against the step's node count.
class NumberNodes_Sorter : public Global_initiators_Sorter {
 public:
  NumberNodes_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int nodes)
      : Global_initiators_Sorter(step, positions, nodes, false) {}
  const char* sorterName() override { return named("NumberNodes_Sorter req_nodes="); }
};

// A floating resource the step is short of: the candidates' amounts of it against the
// shortage.
class ZqResource_floating_Sorter : public WeightSorter<unsigned long> {
 public:
  using WeightSorter<unsigned long>::WeightSorter;
  const char* sorterName() override {
    name_ = std::string("ZqResource_floating_Sorter name=") + resource.data() + " req=" + std::to_string(target);
    return name_.c_str();
  }
  string resource;
};

// Orders the candidates of a preemption plan: one sorter per limit that keeps the step from
// starting, plus ALL_ENOUGH_Sorter and NumberNodes_Sorter; the merge draws, for each next
// place, one sorter at random and takes its best candidate not yet placed.
class JobSortHeuristic {
 public:
  JobSortHeuristic() = default;
  // Nothing is built without candidates or with fewer than two.
  JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* candidates);
  ~JobSortHeuristic();
  JobSortHeuristic(const JobSortHeuristic&) = delete;
  JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

  // Sorts every sorter and rewrites the candidates in the merged order.
  void sort();

  // The seed of every later heuristic's draw; 0 (the default) seeds from the clock.
  static void setSeed(uint64_t seed) { seed_ = seed; }

  cmStep* step = nullptr;
  std::vector<StepPosition*> positions;  // owned
  std::vector<StepSorter*> sorters;      // owned
  std::vector<ResourceUpdatingContainer*>* candidates = nullptr;

 private:
  static uint64_t seed_;
  std::mt19937_64 draw_;
};
