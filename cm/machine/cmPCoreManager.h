#pragma once
// The negotiator's physical core manager of one machine: one cmPCore per core, each owning
// one or more CPUs (hardware threads under SMT). It finds how many tasks of a core request fit,
// trying combinations of cores and building each task's CpuUsage through the machine's CPU
// list manager, and counts per core the tasks that use it (the resource verbs of the CPU list
// manager, on task counts).
#include <vector>

#include "lib/model/RSetReq.h"
#include "lib/model/CpuManager.h"
#include "lib/model/ResourceAmount.h"

class cmMachineAffinity;

class cmPCore : public ZqPCore {
 public:
  static ZqPCore* allocPCore() { return new cmPCore; }

  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRealResources(CpuUsage* u, const PCoreReq& req);
  void initializeVirtualResources(int n);

  // "Tasks Running = <n>" on a machine with consumable CPUs, else the bits of the machine's
  // real used CPUs on this core.
  operator string() const;

  ResourceAmount<int> tasks{1};      // tasks using a CPU of the core
  ResourceAmount<int> wholeCore{1};  // tasks holding the whole core
  const cmMachineAffinity* owner = nullptr;

 private:
  static int holdsWhole(const PCoreReq& req) { return req.kind != PCoreReq::NONE && !req.shared; }
};

class cmPCoreManager : public PCoreManager {
 public:
  static PCoreManager* allocPCoreMgr() { return new cmPCoreManager; }

  // Appends a core (taken over).
  void addCore(cmPCore* core);
  // After a decode filled the base list: the cores are taken in list order. 0 when an element
  // is not a cmPCore (the manager then has no core).
  int adoptDecodedCores();
  // The same cores with the same CPUs, in the same order.
  bool sameCores(const cmPCoreManager& other) const;
  const std::vector<cmPCore*>& coreList() const { return cores_; }

  // The usage verbs touch the cores whose CPUs the usage meets (none for a null usage); the
  // others every core.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRealResources(CpuUsage* u, const PCoreReq& req);
  void initializeVirtualResources(int n);

  // The number of tasks of the request placed (their usages appended to out), 0 when the
  // request cannot be met, with the reason in the schedule result and the count the search
  // reached in found.
  int check_usage(const PCoreReq& req, const int& minTasks, const int& maxTasks,
                  std::vector<CpuUsage*>& out, const BitArray* mask, const int& when,
                  int& found) const;
  // The CPUs a request for cpusPerCore CPUs per core may use: from every core that has that
  // many usable CPUs, its lowest usable ones (0: every usable CPU).
  BitArray getCpusPerPCoreMask(int cpusPerCore, int when) const;
  // The union of the cores' CPU sets, sized to the machine's CPU set.
  void getPCoreCpuArray(const std::vector<ZqPCore*>& list, BitArray& into) const;

  const cmMachineAffinity* owner = nullptr;

 private:
  BitArray machineCpus() const;
  BitArray usableCpus(int when) const;

  std::vector<cmPCore*> cores_;  // in the base list's order, owned by it
};
