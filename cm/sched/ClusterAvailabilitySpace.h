#pragma once
// The availability time line of the backfill cycle: the resource-updating containers ordered
// by the time at which each gives its resources back, and a current index (the containers
// whose release the virtual resources include; -1 none). The top-dog search moves along it
// (an iterator's dereference sets the index and asks whether the space's step fits there)
// and keeps the lowest index at which the step fitted.
//
// ClusterAvailabilityVSpace is the cycle's own: its time line holds the steps that hold
// machines, the steps about to start, the negotiator's resource allocations and the
// reservations being set up or active; its current index moves one virtual space (the
// current one, first..last) in time and carries every release and claim between the old and
// the new place. The negotiator holds at most one (cm::getClusterAvailabilityVSpace); the
// cycle's post-processing deletes it. It owns its containers.
//
// Negotiator thread, inside the dispatching cycle, with "Update Queues" held.
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

class Accumulator;
class Hard;
class ReservationAllocation;
class Reservation;
class ResourceUpdatingContainer;
class SchedWindowAllocation;
class TopDog;
class cmStep;

class ClusterAvailabilitySpace;

// A container index and the space it runs over.
struct ClusterAvailabilitySpaceIter {
  int index;
  ClusterAvailabilitySpace* space;
  // Makes the index the space's current one and answers whether the step fits there.
  int operator*() const;
};

class ClusterAvailabilitySpace {
 public:
  enum { NO_SOLUTION = 100000000 };
  explicit ClusterAvailabilitySpace(Hard* scheduler);
  virtual ~ClusterAvailabilitySpace();
  ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
  ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

  // Builds the time line; the current index -1. Answers -1.
  virtual int initialize();
  // Moving up, the containers after the current index up to the new one give their resources
  // back (in their own windows); moving down they take them again. Nothing for the current
  // index or an empty time line.
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
  virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { current_index = it.index; }
  virtual void setStep(cmStep* s) { step = s; }
  virtual cmStep* getStep() { return step; }
  // Back to index -1.
  virtual void reset();
  // No solution: the accumulator goes, the solution index is NO_SOLUTION.
  virtual void resetSchedulingState();
  // 0 without containers or when a fast-path step interrupts; 1 at the recorded solution
  // index; otherwise the space's step is scheduled here: a placement below the solution index
  // becomes the solution (1), one at or above it is dropped (1), none gives 0.
  virtual int solutionExistsAtCurrentIndex();
  virtual void retrieveResourceContainers() = 0;
  // The solution and the time line with its containers go.
  virtual void freeAllocatedData();
  virtual void addResourceContainer(ResourceUpdatingContainer*) {}

  // The first index from it's on whose container's end plus a is after b; the count when
  // none.
  int nextInterference(ClusterAvailabilitySpaceIter it, int64_t a, int64_t b);
  ClusterAvailabilitySpaceIter iter(int index) { return {index, this}; }
  int count() const { return container_count; }
  ResourceUpdatingContainer* container(int k) const {
    return k >= 0 && k < container_count ? containers[static_cast<size_t>(k)] : nullptr;
  }

  std::vector<ResourceUpdatingContainer*> containers;  // owned
  int empty = 1;
  cmStep* step = nullptr;
  int current_index = -1;
  int examined_index = -1;
  int solution_index = NO_SOLUTION;
  int64_t solution_time = 0;
  Accumulator* solution = nullptr;  // owned
  Hard* scheduler;
  int container_count = 0;

 protected:
  void deleteContainers();
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
 public:
  explicit ClusterAvailabilityVSpace(Hard* scheduler);
  ~ClusterAvailabilityVSpace() override;

  void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
  // Moves the current virtual space from its time to the end of container k (V0's time for
  // -1), or to time when it is not -1, past the spaces in between, and carries every release
  // and claim between the two places into it.
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it, int64_t time);
  // 1, or 0 for an index that is no container: the container leaves the time line (and the
  // consumers) and is deleted.
  virtual int removeResourceContainer(int k);
  // The first container of that kind wrapping x, or -1.
  virtual int findStartingCMStepContainer(cmStep* step);
  virtual int findCMStepContainer(cmStep* step);
  virtual int findCMReservationContainer(ReservationAllocation* allocation);
  virtual int findTopDogContainer(TopDog* dog);
  // The reservation container of an allocation of a reservation equal to r (by id) with the
  // same start.
  virtual int findCMReservationContainer(Reservation* r);
  virtual int findSchedWindowAllocationContainer(SchedWindowAllocation* allocation);
  // The largest index whose container ends at or before t, or -1.
  virtual int computeIndexAtTime(int64_t t);

  // Steps about to start, steps holding machines, the allocations and the reservations being
  // set up or active, sorted by end. Entered with the job start collection's lock (written)
  // and the space's step held; gives both up, takes "global_steppath", the collection's lock
  // and the step again, and returns holding the collection's lock and the step.
  void retrieveResourceContainers() override;
  void freeAllocatedData() override;
  // Onto the time line after every container that ends no later; a container that begins
  // after V0 also among the consumers.
  void addResourceContainer(ResourceUpdatingContainer* c) override;
  // Each container's line, then the totals (category 0x100000).
  void printResourceContainers();

  // The containers that begin after V0 (not owned).
  std::vector<ResourceUpdatingContainer*> consumers;
  int total_unique_end_times = 0;
  int total_running_steps = 0;

 private:
  // The index extended over the containers after it that end at the same time.
  int extendOverEqualEnds(int index);
};
