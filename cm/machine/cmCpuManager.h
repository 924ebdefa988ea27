#pragma once
// The negotiator's CPU list manager of one machine: which of the machine's CPUs are used now
// (the base's used set), in each virtual space of the scheduler's time line and by the step
// being planned (the requirement); how many tasks of a CPU request fit, with one CpuUsage per
// task; whether a CPU set can be taken beside the planned ones.
//
// The resource verbs are named from the side of availability: an increase gives CPUs back.
// Real-state verbs change every virtual space too; the virtual "ByRequirements" verbs only
// the scheduler's window (current .. last). No verb checks availability: check_usage and
// test_schedule_with_requirements are asked first.
//
// No lock of its own: callers hold the machine's lock or run on the negotiator thread.
#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/model/CpuUsage.h"

class cmMachineAffinity;

// CPU walks and placement searches stop after this many steps.
constexpr int kMaxPlacementSteps = 10002;
// The trace category of the scheduler functions' exit lines.
constexpr uint64_t kExitTrace = 0x40000000000ULL;

// New usage of the CPUs, holding the one reference of the container it is put in.
CpuUsage* newCpuUsage(const BitVector& cpus);
// 1 when the two sets share a CPU.
int cpuSetsMeet(const BitVector& a, const BitVector& b);
// a |= b, growing a to b's size first.
void cpuSetUnite(BitArray& a, const BitVector& b);

class cmCpuManager : public CpuManager {
 public:
  cmCpuManager();
  static CpuManager* allocCpuMgr() { return new cmCpuManager; }

  // The machine's CPUs (numbered 0 .. n-1 in set), none in use anywhere.
  void setMachineCpus(const BitArray& set);
  const BitArray& availCpusBArray() const { return cpus; }
  const BitArray& realUsed() const { return used; }
  // The used set of virtual space k (empty when the space has no set yet).
  BitArray virtualUsed(int k) const;
  const BitArray& requirement() const { return requirement_; }
  int lastReleasedCpu() const { return lastReleased_; }

  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u);
  void decreaseRequirementsOnResources(CpuUsage* u);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResources(CpuUsage* u);
  void decreaseRealResources(CpuUsage* u);
  void initializeVirtualResources(int n);

  // 1 when u is free in every space of the window, the planned CPUs are too, and u does not
  // overlap the planned CPUs.
  int test_schedule_with_requirements(CpuUsage* u);

  // How many tasks of cpusPerTask CPUs each fit (0 .. maxTasks); when that reaches minTasks
  // the tasks' usages are appended to out. when: 0 against the CPUs free in the window, 1
  // against the whole CPU set (capacity), anything else finds none. A mask limits the
  // search to its CPUs and keeps the shortfall message out of the schedule result.
  int check_usage(const int& cpusPerTask, const int& minTasks, const int& maxTasks,
                  std::vector<CpuUsage*>& out, const BitArray* mask, const int& when) const;

  // The CPUs used in any space of the window, and the machine's CPUs outside them.
  BitArray usedInWindow() const;
  BitArray freeInWindow() const;
  int consumable() const;

  const cmMachineAffinity* owner = nullptr;

 private:
  // Every slot of the virtual-space table has a set as long as the machine's CPU set, and
  // every set is at least len long.
  void grow(int len);
  BitArray& slotSet(int k);
  template <class F>
  void eachSpace(int from, int to, F f);

  std::vector<BitArray> virtual_;  // by slot
  BitArray requirement_;
  int lastReleased_ = -1;
};
