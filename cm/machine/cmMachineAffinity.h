#pragma once
// What a negotiator machine knows of its processors for processor-affinity scheduling: its CPU
// list manager, multi-chip-module manager and core manager (each null when the machine
// reports none; owned), its SMT state, its resource-set support type and whether its CPUs are
// consumable; and the machine-level checks built on them: the resource-set check of a step's
// request, the hardware threads per core, and the adapter-affinity sum of a module.
//
// A machine record holds one of these; callers hold the machine's lock.
#include <vector>

#include "lib/model/RSetReq.h"
#include "cm/machine/cmCpuManager.h"
#include "cm/machine/cmMcmManager.h"
#include "cm/machine/cmPCoreManager.h"

class cmMachineAffinity {
 public:
  cmMachineAffinity() = default;
  ~cmMachineAffinity();
  cmMachineAffinity(const cmMachineAffinity&) = delete;
  cmMachineAffinity& operator=(const cmMachineAffinity&) = delete;

  // Take a manager over (replacing and deleting the previous one); null removes it. The
  // manager, its modules or cores, and those added to it later answer to this owner.
  void setCpuManager(cmCpuManager* m);
  void setMcmManager(cmMcmManager* m);
  void setPCoreManager(cmPCoreManager* m);
  cmCpuManager* cpuManager() const { return cpu_; }
  cmMcmManager* mcmManager() const { return mcm_; }
  cmPCoreManager* pcoreManager() const { return pcore_; }

  // How many tasks of the request (between minTasks and maxTasks) the machine can take; their
  // placements are appended to out. Answers 0 placed (or no limit: tasksMet 2147483647), -1
  // not enough for minTasks, -2 impossible on this machine, 1 CPUs enough but the adapter's
  // network is "sn_single". found gets the module manager's preference information or the
  // core manager's count found. Refusals are told in the schedule result (720, 791, 796,
  // 814, 815) and the two CPU-count refusals also in the step's messages.
  int checkRSetUsage(const RSetReq& req, int minTasks, int maxTasks, std::vector<RSetUsage*>& out,
                     int when, int& tasksMet, int& found) const;

  // Hardware threads per core: -1 without a core manager, 0 with no core, else the CPUs of
  // the first core; kept in a cache whose reference is returned.
  int& getPCoreMgrSiblingCnt();

  // The tasks the switch adapters can serve with affinity for the request (0 for none), their
  // usages appended to usages; stops adding adapters once tasks is reached.
  int checkAffinityAdapterUsage(const AdapterReq* req, int tasks,
                                std::vector<ZqAdapterUsage*>& usages,
                                const std::vector<ZqSwitchAdapter*>& adapters, int when) const;

  // A module's or core's state for traces: "Tasks Running = <tasks>" with consumable CPUs,
  // else the bits of the machine's real used CPUs within cpus.
  string usageText(const BitArray& cpus, int tasks) const;

  string name;  // the machine's, for messages
  int consumableCpus = 0;
  SmtStateType smt = SMT_NOT_SUPPORTED;
  RSetSupportType rsetSupport = RSET_NONE;

 private:
  // The CPU placement of a request wrapped into placements: the count, or -1 rc when none.
  int placeOnCpus(int cpusPerTask, int minTasks, int maxTasks, std::vector<RSetUsage*>& out,
                  int when, int& tasksMet) const;

  cmCpuManager* cpu_ = nullptr;
  cmMcmManager* mcm_ = nullptr;
  cmPCoreManager* pcore_ = nullptr;
  int siblingCnt_ = -1;
};

// How many tasks of the request the switch adapter can serve with affinity (user space: its
// free windows, or all its windows when when is 1, by the request's instances per task; IP:
// every task), with one usage per task appended.
int switchAdapterAffinityTasks(ZqSwitchAdapter& adapter, const AdapterReq& req, int tasks,
                               std::vector<ZqAdapterUsage*>& usages, int when);
