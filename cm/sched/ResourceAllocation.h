#pragma once
// Planned future uses of resources on the backfill time line: a top dog's reserved start, an
// advance reservation placed in the virtual spaces, and a data-staging schedule window. Each
// begins in a virtual space (its number is kept current as spaces move) at a start time, and
// makes the container that stands for it on the availability time line. The negotiator's
// resource allocation list holds the allocations of the cycle (cm.h), and between cycles the
// alternates of recurring reservations' occurrences, out of any time line (space -1).
//
// Times are 64-bit seconds; sums saturate instead of wrapping.
#include <cstdint>
#include <vector>

#include "lib/model/ResourceAmount.h"

class Reservation;
class ResourceUpdatingContainer;
class cmMachine;
class cmStep;

class ResourceAllocation {
 public:
  ResourceAllocation() = default;
  virtual ~ResourceAllocation() = default;
  ResourceAllocation(const ResourceAllocation&) = delete;
  ResourceAllocation& operator=(const ResourceAllocation&) = delete;

  virtual int64_t expectedEndTime() = 0;
  virtual int64_t getStartTime() { return start_time; }
  virtual void setStartTime(int64_t t) { start_time = t; }
  // A new, active container for the time line (the caller owns it).
  virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;

  // The number of the virtual space where the allocation begins (-1: none).
  int virtual_space = -1;
  int64_t start_time = 0;
};

// A step that cannot start now but keeps a reserved future start. One reference on the step.
class TopDog : public ResourceAllocation {
 public:
  TopDog(cmStep* step, int64_t start, int64_t reservedAt);
  // Clears the step's top-dog pointer (when it is this one) and releases the step.
  ~TopDog() override;

  // The step's expected end when started at the top dog's start.
  int64_t expectedEndTime() override;
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;

  // Enters the top dog everywhere: the negotiator's allocation list, each of its step's
  // machines' top-dog lists, its class's top-dog count (once per coscheduled group), its use
  // count (0 everywhere), the availability space, the step's top-dog pointer. The caller set
  // its virtual space and start time and planned the step.
  void recordUsage();
  // The reverse; the class's count is lowered only when recordUsage raised it.
  void removeUsage();
  // removeUsage, then the top dog's virtual space goes when no other allocation begins there.
  void preempt();

  cmStep* step;
  // Its presence, counted by the tracker: real and per virtual space.
  ResourceAmount<int> use_count{1};
  // V0's time in the cycle that set its start.
  int64_t reserved_at;
  // Carried into the next cycle.
  unsigned char persistent = 0;

 private:
  // Whether recordUsage raised the class's top-dog count: the coscheduled-follower mark it
  // read may change before removeUsage, which lowers by what was done.
  bool counted_in_class_ = false;
  class ClassRec* counted_class_ = nullptr;
};

// An advance reservation's place on the time line: its record and its machines, or the
// Grallix partition the reservation holds, each with a reference held. Its hold begins the
// reservation's lead time before its start.
class ReservationAllocation : public ResourceAllocation {
 public:
  ReservationAllocation(Reservation* reservation, const std::vector<cmMachine*>& machines,
                        int64_t leadTime = 0);
  ~ReservationAllocation() override;

  // The start less the lead time.
  int64_t getStartTime() override;
  // The start plus the duration, saturated.
  int64_t expectedEndTime() override;
  // A container that does not own the allocation, its end fixed now.
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;

  // 1 for an occurrence's alternate (machines of its own instead of the series'): it stays in
  // the negotiator's list from cycle to cycle, entered anew at each cycle's start; 0 for those
  // a cycle places for the windows its steps look at (dropped at the cycle's end).
  unsigned char alternate = 0;
  std::vector<cmMachine*> machines;
  // The reservation's Grallix partition when it holds one (null: machines only).
  class cmGxPartition* gx_partition = nullptr;
  Reservation* reservation;
  int64_t lead_time;
  // The occurrence's own duration when it is not the reservation's (-1: the reservation's).
  int64_t own_duration = -1;
};

// The allocation in the negotiator's resource allocation list that places reservation r (or
// one of its occurrences) at the given start time; null when none. No reference is taken.
ReservationAllocation* reservation_in_resource_list(const Reservation* r, int64_t start);

// A data-staging schedule window's use of resources: the window's start (when the allocation
// has a window) and its step, with a reference held on each. An allocation made on a window
// finds its time with computeNewStartTime (a virtual space of its own at the window's start)
// and holds the window's resources on the time line from recordUsage until it is deleted.
class SchedWindowAllocation : public ResourceAllocation {
 public:
  SchedWindowAllocation(cmStep* step, int64_t windowStart, int64_t end, bool hasWindow = true);
  explicit SchedWindowAllocation(class SchedWindow* window);
  // removeUsage, then the references go.
  ~SchedWindowAllocation() override;

  int64_t expectedEndTime() override;
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;

  bool hasWindow() const { return window != nullptr || has_window_; }
  int64_t windowStart() const;
  // The window goes (its step stays the allocation's).
  void dropWindow();

  // Places the window's step in a virtual space at the window's start (made when the
  // allocation has none; moved to the start when V0 has reached it): 1 placed, the
  // placement kept in the window; 0 not.
  int computeNewStartTime(class Hard* hard);
  // Enters the allocation in the negotiator's allocation list, in the window list of each
  // machine its step is planned on, and its container in the availability space; removeUsage
  // takes it out of all three again and deletes its virtual space.
  void recordUsage();
  void removeUsage();
  // The machines whose lists it stands in.
  const std::vector<class cmMachine*>& machines() const { return machines_; }
  // The window's idle step planned on acc for this cycle, as a top dog is, and its needs taken
  // from the window's spaces, so that no step placed meanwhile runs into the window; given
  // back with the usage. The caller holds the step's write lock for both.
  void holdPlacement(class Hard* hard, class Accumulator* acc);
  bool holdsPlacement() const { return held_; }

  cmStep* step;
  class SchedWindow* window = nullptr;  // one reference
  // Entered from an earlier cycle's placement rather than placed in this one.
  bool entered = false;

 private:
  void releasePlacement();

  int64_t window_start_;
  int64_t end_;
  bool has_window_;
  bool recorded_ = false;
  bool held_ = false;
  // Kept rather than read from the step at removal: giving the plan back detaches the step
  // from those machines first.
  std::vector<class cmMachine*> machines_;
};
