#pragma once
// The negotiator's multi-chip-module manager of one machine: one cmMcm per module (a group of
// CPUs sharing memory, with the switch adapters attached to it). It answers how many tasks of
// a step's module request fit, with memory affinity (a task's CPUs within one module) and
// adapter affinity (on a module its adapter is attached to), each required or preferred, the
// tasks distributed over the modules or packed; it relaxes preferences when the strict
// placement falls short and tells why in the step's schedule result. Per module it counts the
// tasks that use it (the resource verbs of the CPU list manager, on task counts).
#include <vector>

#include "lib/model/RSetReq.h"
#include "lib/model/CpuManager.h"
#include "lib/model/ResourceAmount.h"

class cmMachineAffinity;

class cmMcm : public ZqMcm {
 public:
  static ZqMcm* allocMcm() { return new cmMcm; }

  int mcmId() const { return id; }

  void initializeRequirementsOnResources() { taskCount.resetRequirement(); }
  void increaseRequirementsOnResources(CpuUsage* u);
  void decreaseRequirementsOnResources(CpuUsage* u);
  void increaseVirtualResourcesByRequirements() { taskCount.increaseVirtualResourcesByRequirements(); }
  void decreaseVirtualResourcesByRequirements() { taskCount.decreaseVirtualResourcesByRequirements(); }
  void increaseRealResourcesByRequirements() { taskCount.increaseRealResourcesByRequirements(); }
  void decreaseRealResourcesByRequirements() { taskCount.decreaseRealResourcesByRequirements(); }
  void increaseRealResources(CpuUsage* u);
  void decreaseRealResources(CpuUsage* u);
  void initializeVirtualResources(int n) { taskCount.resetVirtual(n); }

  // "Tasks Running = <n>" on a machine with consumable CPUs, else the bits of the machine's
  // real used CPUs on this module.
  operator string() const;
  // Modules with fewer running tasks come first, so that new tasks spread.
  bool operator<(const cmMcm& other) const;

  ResourceAmount<int> taskCount{1};
  std::vector<ZqSwitchAdapter*> switchAdapters;  // the machine's, not owned
  const cmMachineAffinity* owner = nullptr;
};

class cmMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr() { return new cmMcmManager; }

  // Appends a module (taken over); modules carry the ids 0 .. n-1 in list order.
  void addMcm(cmMcm* mcm);
  // After a decode filled the base list: the modules are taken in list order and numbered
  // 0 .. n-1. 0 when an element is not a cmMcm (the manager then has no module).
  int adoptDecodedMcms();
  // The same modules with the same CPUs, in the same order.
  bool sameModules(const cmMcmManager& other) const;
  const std::vector<cmMcm*>& mcmList() const { return mcms_; }
  cmMcm* getMCM(int id) const;
  // The ids of the modules the usage's CPUs touch.
  void getMcmIds(const CpuUsage* u, std::vector<int>& ids) const;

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

  // Places the request's tasks: 0 placed (or only a preference unmet), -1 not enough, -2 no
  // free CPU at all, 1 CPUs enough but the adapter request is on "sn_single" (try the next
  // fabric). tasksMet gets the tasks placed (0 on failure), their placements appended to out;
  // prefInfo minus the tasks placed only under a relaxed preference, or on a shortfall the
  // size of the last combination when the lack is of no named kind.
  int check_usage(const McmReq& req, const int& minTasks, const int& maxTasks,
                  std::vector<RSetUsage*>& out, cmMcm* unused, const int& when, int& tasksMet,
                  int& prefInfo) const;

  // Union of the CPU sets of the modules with the ids in [first, last), sized to the
  // machine's CPU set; ids of no module are skipped.
  template <class It>
  void mcmsCpuArray(It first, It last, BitArray& into) const {
    into = BitArray(machineSize());
    for (; first != last; ++first)
      if (const cmMcm* m = getMCM(*first)) into |= m->cpus;
  }

  const cmMachineAffinity* owner = nullptr;

 private:
  // The working tables of one check_usage call, by module position.
  struct Work;

  int machineSize() const;
  // One CPU check of the request within mask: by CPUs (no core request), else by cores when
  // coreCheck says so, else by CPUs with the core request's count.
  int cpuCheck(const McmReq& req, int maxTasks, std::vector<CpuUsage*>& out, const BitArray* mask,
               int when, bool coreCheck, int& found) const;
  void createSingleMcmUsages(Work& w, const McmReq& req, int maxTasks, int when) const;
  int checkSingleMcmUsages(const Work& w, const McmReq& work) const;
  int check_createMultiMcmsUsages(Work& w, const McmReq& work, int maxTasks, int when) const;
  void collectMcmUsages(std::vector<RSetUsage*>& out, Work& w, const McmReq& work, int& tasks,
                        int when) const;
  int getNextSingleMcmCombination(const std::vector<int>& all, std::vector<int>& comb) const;
  int getNextMultiMcmCombination(std::vector<int> all, std::vector<int>& comb) const;
  const char* determineLackingResource(const McmReq& req, const Work& w) const;
  void deleteSingleMcmUsages(Work& w) const;

  std::vector<cmMcm*> mcms_;  // in the base list's order, owned by it
};
