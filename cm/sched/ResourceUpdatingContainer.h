#pragma once
// What holds resources over a stretch of the backfill time line: a running step, a starting
// step of the job start collection, a top dog, an advance reservation's allocation, a
// data-staging schedule window, or a list of such. A container knows when its hold begins
// and when it is expected to end, and gives its resources back to (increase) or takes them
// from (decrease) a window of virtual spaces through the preemption resource tracker. The
// availability spaces keep containers on their time lines, ordered by expected end.
//
// The ranged operations set the process-wide window to the range, call the tracker's locking
// form for what they wrap and put the window back; an inactive container changes nothing.
// The unranged ones use the container's own window: from the space where its hold begins (V0
// for steps) to the last space that begins before its expected end. Callers hold "Update
// Queues" (the window is the cycle's).
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

class ReservationAllocation;
class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;
class cmStep;

class ResourceUpdatingContainer {
 public:
  enum Type {
    LIST = 0,
    STEP = 1,
    STARTING_STEP = 2,
    TOP_DOG = 3,
    RESERVATION = 4,
    SCHED_WINDOW = 5
  };
  ResourceUpdatingContainer() = default;
  virtual ~ResourceUpdatingContainer() = default;
  ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
  ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

  virtual int64_t getStartTime() const = 0;
  virtual int64_t getExpectedEndTime() const = 0;
  virtual void increaseVirtualResources();
  virtual void decreaseVirtualResources();
  virtual void increaseVirtualResources(int i, int j);
  virtual void decreaseVirtualResources(int i, int j);
  virtual string name() const = 0;
  virtual int type() const = 0;
  // Its trace line (debug category 0x100000).
  virtual void dprintfMe() const = 0;

  // The step the container stands for: a step's own, a starting step record's or a top
  // dog's; null for the other kinds.
  virtual cmStep* containerStep() const { return nullptr; }
  // A list's first element; null for other kinds and an empty list.
  virtual ResourceUpdatingContainer* firstElement() const { return nullptr; }

  // An inactive container changes nothing.
  bool active = true;

 protected:
  // The space where the hold begins: V0 for steps, the allocation's space otherwise.
  virtual int firstSpace() const { return 0; }
  // The tracker's locking form for the wrapped object, on the window already set.
  virtual void give() = 0;
  virtual void take() = 0;

 private:
  void onWindow(int i, int j, bool giving);
};

// A step that holds machines now (one reference held).
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMStepContainer(cmStep* step, int64_t start, int64_t end, int method);
  ~ResourceUpdatingCMStepContainer() override;
  int64_t getStartTime() const override { return start_; }
  int64_t getExpectedEndTime() const override { return end_; }
  string name() const override;
  int type() const override { return STEP; }
  void dprintfMe() const override;
  cmStep* containerStep() const override { return step_; }
  int method() const { return method_; }

 protected:
  void give() override;
  void take() override;

 private:
  cmStep* step_;
  int64_t start_;
  int64_t end_;
  int method_;
};

// A step of the job start collection that is about to start (the record is the
// collection's): only what it needs beyond the steps it waits for is counted.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
 public:
  // The preempt method is the starting record's.
  ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c, int64_t start, int64_t end);
  ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c, int64_t start, int64_t end,
                                          int method);
  int64_t getStartTime() const override { return start_; }
  int64_t getExpectedEndTime() const override { return end_; }
  string name() const override;
  int type() const override { return STARTING_STEP; }
  void dprintfMe() const override;
  cmStep* containerStep() const override;
  StartingCMStepContainer* starting() const { return container_; }

 protected:
  void give() override;
  void take() override;

 private:
  StartingCMStepContainer* container_;
  int64_t start_;
  int64_t end_;
  int method_;
};

// A top dog's reserved future start (the top dog is not owned).
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
 public:
  explicit ResourceUpdatingTopDogContainer(TopDog* dog, int method = 1);
  int64_t getStartTime() const override;
  int64_t getExpectedEndTime() const override;
  // The given step's expected end when started at the top dog's start.
  virtual int64_t getExpectedEndTime(cmStep* step) const;
  string name() const override;
  int type() const override { return TOP_DOG; }
  void dprintfMe() const override;
  cmStep* containerStep() const override;
  TopDog* topDog() const { return dog_; }

 protected:
  int firstSpace() const override;
  void give() override;
  void take() override;

 private:
  TopDog* dog_;
  int method_;
};

// An advance reservation's allocation; deleted with the container only when it owns it.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMReservationContainer(ReservationAllocation* a, int64_t end, bool owning);
  ~ResourceUpdatingCMReservationContainer() override;
  int64_t getStartTime() const override;
  int64_t getExpectedEndTime() const override { return end_; }
  string name() const override;
  int type() const override { return RESERVATION; }
  void dprintfMe() const override;
  ReservationAllocation* allocation() const { return allocation_; }

 protected:
  int firstSpace() const override;
  void give() override;
  void take() override;

 private:
  ReservationAllocation* allocation_;
  int64_t end_;
  bool owning_;
};

// A data-staging schedule window's allocation (not owned).
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* a, int64_t end, int method = 1);
  // The window's start; the present when the allocation has no window.
  int64_t getStartTime() const override;
  int64_t getExpectedEndTime() const override { return end_; }
  string name() const override;
  int type() const override { return SCHED_WINDOW; }
  void dprintfMe() const override;
  SchedWindowAllocation* allocation() const { return allocation_; }

 protected:
  int firstSpace() const override;
  void give() override;
  void take() override;

 private:
  SchedWindowAllocation* allocation_;
  int64_t end_;
  int method_;
};

// The containers of one coscheduled group, owned, passed every operation in list order.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingContainerList() = default;
  ~ResourceUpdatingContainerList() override;
  void add(ResourceUpdatingContainer* c) { members_.push_back(c); }
  const std::vector<ResourceUpdatingContainer*>& members() const { return members_; }

  int64_t getStartTime() const override { return start_; }
  int64_t getExpectedEndTime() const override { return end_; }
  void setTimes(int64_t start, int64_t end) {
    start_ = start;
    end_ = end;
  }
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  void increaseVirtualResources(int i, int j) override;
  void decreaseVirtualResources(int i, int j) override;
  string name() const override { return "ResourceUpdatingContainerList"; }
  int type() const override { return LIST; }
  void dprintfMe() const override;
  ResourceUpdatingContainer* firstElement() const override {
    return members_.empty() ? nullptr : members_.front();
  }

 protected:
  void give() override {}
  void take() override {}

 private:
  std::vector<ResourceUpdatingContainer*> members_;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// Ascending expected end.
struct ResourceUpdatingContainerEndTimeLessThan {
  bool operator()(const ResourceUpdatingContainer* a, const ResourceUpdatingContainer* b) const {
    return a->getExpectedEndTime() < b->getExpectedEndTime();
  }
};
