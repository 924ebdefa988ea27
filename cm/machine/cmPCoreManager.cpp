/*
 * Fits a step's tasks onto the cores of a machine and keeps, per core, how many tasks use it and
 * how many hold it whole. check_usage turns away requests that the SMT state rules out, works out
 * the cores each task needs, then tries core combinations and lets the CPU manager build the
 * usages inside the CPUs of each one. The counting verbs take finished usages: requirements gather
 * per core and are then moved into or out of the virtual or real counts. SMT state and CPU manager
 * come from the owner, which each core copies when it joins, so it must be set on the manager
 * first.
 */
#include "cm/machine/cmPCoreManager.h"

#include <algorithm>
#include <cmath>

#include "cm/machine/cmCpuManager.h"
#include "cm/machine/cmMachineAffinity.h"
#include "lib/model/StepScheduleResult.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kCoreAffinity = "processor core affinity";
const char* const kR1 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  "
    "the following reason : \" %s \".  The resource requirement can be satisfied for only %d of "
    "the %d tasks requested.\n";
// Differs from kR1 by a single space before the second sentence, so merging the two would change a
// message text.
const char* const kR2 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  "
    "the following reason : \" %s \". The resource requirement can be satisfied for only %d of "
    "the %d tasks requested.\n";

// Every format passed here must take two strings and then two ints, in the order what, why, got,
// needed. The marker goes only into the trace line; the result is 0 whatever the code.
int refuse(int code, const char* fmt, const char* what, const char* why, int got, int needed,
           int marker) {
  StepScheduleResult::storeMachineResult(code, fmt, what, why, got, needed);
  dprintfx(kExitTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", marker);
  return 0;
}

}  // namespace

void cmPCore::initializeRequirementsOnResources() {
  tasks.resetRequirement();
  wholeCore.resetRequirement();
}
// A task always counts in tasks, but in wholeCore only if it asks for cores or CPUs unshared. The
// matching decrease must get the same request, or wholeCore drifts away from tasks.
void cmPCore::increaseRequirementsOnResources(CpuUsage*, const PCoreReq& req) {
  tasks.increaseRequirement(1);
  if (holdsWhole(req)) wholeCore.increaseRequirement(1);
}
void cmPCore::decreaseRequirementsOnResources(CpuUsage*, const PCoreReq& req) {
  tasks.decreaseRequirement(1);
  if (holdsWhole(req)) wholeCore.decreaseRequirement(1);
}
void cmPCore::increaseVirtualResourcesByRequirements() {
  tasks.increaseVirtualResourcesByRequirements();
  wholeCore.increaseVirtualResourcesByRequirements();
}
void cmPCore::decreaseVirtualResourcesByRequirements() {
  tasks.decreaseVirtualResourcesByRequirements();
  wholeCore.decreaseVirtualResourcesByRequirements();
}
void cmPCore::increaseRealResourcesByRequirements() {
  tasks.increaseRealResourcesByRequirements();
  wholeCore.increaseRealResourcesByRequirements();
}
void cmPCore::decreaseRealResourcesByRequirements() {
  tasks.decreaseRealResourcesByRequirements();
  wholeCore.decreaseRealResourcesByRequirements();
}
// Used counts: taking the core raises them in the real state and in every space.
void cmPCore::decreaseRealResources(CpuUsage*, const PCoreReq& req) {
  const int all = virtual_spaces()->count - 1;
  tasks.increaseReal(1, all);
  if (holdsWhole(req)) wholeCore.increaseReal(1, all);
}
// Gives back what decreaseRealResources took, hence the lowered used counts. It needs the request
// the core was taken with, since that decides whether wholeCore changes too.
void cmPCore::increaseRealResources(CpuUsage*, const PCoreReq& req) {
  const int all = virtual_spaces()->count - 1;
  tasks.decreaseReal(1, all);
  if (holdsWhole(req)) wholeCore.decreaseReal(1, all);
}
void cmPCore::initializeVirtualResources(int n) {
  tasks.resetVirtual(n);
  wholeCore.resetVirtual(n);
}

cmPCore::operator string() const {
  const int running = const_cast<ResourceAmount<int>&>(tasks).getReal();
  return owner ? owner->usageText(threads, running) : BitArray(threads.size()).to_string();
}

void cmPCoreManager::addCore(cmPCore* core) {
  core->owner = owner;
  ContextList<ZqPCore>::cursor_t cursor = nullptr;
  cores.insert_last(core, cursor);
  cores_.push_back(core);
}

// Rebuilds cores_ from the base list, whose elements stay there even on failure. One element of
// another type empties cores_, so a half adopted list is never used.
int cmPCoreManager::adoptDecodedCores() {
  cores_.clear();
  ContextList<ZqPCore>::cursor_t cursor = nullptr;
  for (ZqPCore* z = cores.list.next(cursor); z; z = cores.list.next(cursor)) {
    auto* c = dynamic_cast<cmPCore*>(z);
    if (c == nullptr) {
      cores_.clear();
      return 0;
    }
    c->owner = owner;
    cores_.push_back(c);
  }
  return 1;
}

// Compares position by position: equal cores listed in another order do not count as the same.
bool cmPCoreManager::sameCores(const cmPCoreManager& other) const {
  if (cores_.size() != other.cores_.size()) return false;
  for (size_t i = 0; i < cores_.size(); ++i)
    if (cores_[i]->threads != other.cores_[i]->threads) return false;
  return true;
}

void cmPCoreManager::initializeRequirementsOnResources() {
  for (cmPCore* c : cores_) c->initializeRequirementsOnResources();
}
// A usage that spans cores counts as one task on each of them: with cores {0,1} and {2,3}, a usage
// of CPUs 1 and 2 adds one to both. The counts summed over the cores can therefore exceed the
// number of tasks.
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  if (u == nullptr) return;
  for (cmPCore* c : cores_)
    if (cpuSetsMeet(c->threads, u->cpus)) c->increaseRequirementsOnResources(u, req);
}
void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  if (u == nullptr) return;
  for (cmPCore* c : cores_)
    if (cpuSetsMeet(c->threads, u->cpus)) c->decreaseRequirementsOnResources(u, req);
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
  for (cmPCore* c : cores_) c->increaseVirtualResourcesByRequirements();
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
  for (cmPCore* c : cores_) c->decreaseVirtualResourcesByRequirements();
}
void cmPCoreManager::increaseRealResourcesByRequirements() {
  for (cmPCore* c : cores_) c->increaseRealResourcesByRequirements();
}
void cmPCoreManager::decreaseRealResourcesByRequirements() {
  for (cmPCore* c : cores_) c->decreaseRealResourcesByRequirements();
}
void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreReq& req) {
  if (u == nullptr) return;
  for (cmPCore* c : cores_)
    if (cpuSetsMeet(c->threads, u->cpus)) c->increaseRealResources(u, req);
}
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreReq& req) {
  if (u == nullptr) return;
  for (cmPCore* c : cores_)
    if (cpuSetsMeet(c->threads, u->cpus)) c->decreaseRealResources(u, req);
}
void cmPCoreManager::initializeVirtualResources(int n) {
  for (cmPCore* c : cores_) c->initializeVirtualResources(n);
}

BitArray cmPCoreManager::machineCpus() const {
  const cmCpuManager* cpu = owner ? owner->cpuManager() : nullptr;
  return cpu ? cpu->availCpusBArray() : BitArray();
}

// With when equal to 1 the CPUs in use are included, which asks whether the request could ever
// fit; any other value gives only the CPUs free in the window.
BitArray cmPCoreManager::usableCpus(int when) const {
  const cmCpuManager* cpu = owner ? owner->cpuManager() : nullptr;
  if (cpu == nullptr) return BitArray();
  return when == 1 ? cpu->availCpusBArray() : cpu->freeInWindow();
}

// For cpusPerCore 1 and a core {4,5} whose CPU 4 is not usable, the mask gets CPU 5. For
// cpusPerCore 2 that core adds nothing, since a core short of the count is left out entirely.
BitArray cmPCoreManager::getCpusPerPCoreMask(int cpusPerCore, int when) const {
  const BitArray usable = usableCpus(when);
  if (cpusPerCore == 0) return usable;
  BitArray result(usable.size());
  for (const cmPCore* c : cores_) {
    BitArray took(usable.size());
    int n = 0;
    for (int i = c->threads.firstOne(); i >= 0 && n < cpusPerCore; i = c->threads.firstOne(i + 1))
      if (usable.test(i)) {
        took.set(i);
        ++n;
      }
    if (n == cpusPerCore) result |= took;
  }
  return result;
}

void cmPCoreManager::getPCoreCpuArray(const std::vector<ZqPCore*>& list, BitArray& into) const {
  into = BitArray(machineCpus().size());
  for (const ZqPCore* c : list)
    if (c) into |= c->threads;
}

// Usages go to out only for tasks placed by a search. The early refusals leave found untouched, so
// the caller has to initialize it; only the shortfall at the end writes it.
int cmPCoreManager::check_usage(const PCoreReq& req, const int& minTasks, const int& maxTasks,
                                std::vector<CpuUsage*>& out, const BitArray* mask,
                                const int& when, int& found) const {
  dprintfx(D_ENTRY, "cmPCoreManager::check_usage: Entered\n");
  const int smt = owner ? owner->smt : SMT_NOT_SUPPORTED;
  const int cpc = req.cpusPerCore;
  // A shared request may pass without SMT support because it can still fall back to plain CPUs at
  // the end.
  if (!req.shared && smt == SMT_NOT_SUPPORTED)
    return refuse(StepScheduleResult::AFFINITY_REQUIREMENT, kR1, kCoreAffinity,
                  "SMT is not support on this machine", 0, minTasks, 169);
  // A null mask means no restriction, while a mask without any CPU can hold no task and ends the
  // check here.
  if (mask && mask->ones() == 0) {
    StepScheduleResult::storeMachineResult(
        StepScheduleResult::REQUEST_NOT_MET,
        "This machine cannot meet the \" %s \" request of this step. The number of tasks "
        "meeting the requirement = %d, needed = %d .\n",
        kCoreAffinity, 0, minTasks);
    dprintfx(kExitTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", 179);
    return 0;
  }
  if (cpc > 0 && smt != SMT_ENABLED)
    return refuse(StepScheduleResult::AFFINITY_REQUIREMENT, kR2, kCoreAffinity,
                  "SMT is not enabled on this machine", 0, minTasks, 189);
  // Without SMT every core has one CPU: CPUs per task are cores per task.
  const int kind = req.kind == PCoreReq::CPUS && smt == SMT_DISABLED ? PCoreReq::CORES : req.kind;
  const cmCpuManager* cpu = owner ? owner->cpuManager() : nullptr;
  const BitArray free = usableCpus(0);
  const int isConsumable = owner && owner->consumableCpus;
  // Here every wanted task is reported as fitting without a search, so maxTasks is returned while
  // out gains no usage.
  if (when == 1 && (!isConsumable || req.shared)) {
    dprintfx(kExitTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", 279);
    return maxTasks;
  }
  if (cpc > 2 && !req.shared) {
    dprintfx(D_FULLDEBUG, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
    return refuse(StepScheduleResult::AFFINITY_REQUIREMENT, kR1, kCoreAffinity,
                  "The number of cpus per core requested cannot be met", 0, minTasks, 297);
  }
  // A core binds two threads with SMT and one without: for a count of 2, 5 threads are refused
  // under SMT and 3 without it. The product is taken in 64 bits so that a large count cannot
  // overflow.
  if ((smt == SMT_ENABLED && req.parallelThreads > 2 * static_cast<int64_t>(req.count)) ||
      (smt == SMT_DISABLED && req.parallelThreads > req.count)) {
    dprintfx(D_FULLDEBUG,
             "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all "
             "Parallel Threads. \n");
    return refuse(StepScheduleResult::PARALLEL_THREADS, kR1, "Parallel Threads",
                  "The number of cpus from requested Cores are not enough to bind requested "
                  "Parallel Threads",
                  0, minTasks, 308);
  }

  int cpusPerTask = 0;
  int coresPerTask;
  if (kind == PCoreReq::CORES) {
    coresPerTask = std::max(req.count, 1);
  } else {
    cpusPerTask = std::max(req.count, 1);
    // Five CPUs per task need 3 cores at two CPUs per core and 5 cores at one. With no per-core
    // figure two per core are assumed, the smallest number of cores worth trying; the search
    // widens it when that fails.
    const float cores = cpc > 0 ? std::ceil(static_cast<float>(cpusPerTask) /
                                            static_cast<float>(std::min(cpc, 2)))
                                : std::ceil(static_cast<float>(cpusPerTask) * 0.5f);
    // A count near the top of the range rounds beyond it in single precision.
    coresPerTask = cores >= static_cast<float>(kNoTaskLimit) ? kNoTaskLimit : static_cast<int>(cores);
  }

  // A core qualifies with as many usable CPUs as the request wants per core, at least one. Partly
  // used cores can thus be candidates.
  std::vector<cmPCore*> candidates;
  for (cmPCore* c : cores_) {
    BitArray usable = c->threads;
    if (when != 1) usable &= free;
    if (mask) usable &= *mask;
    if (usable.ones() >= std::max(cpc, 1)) candidates.push_back(c);
  }

  // Marks where this call's usages begin, so that a shortfall releases these and leaves the
  // caller's earlier ones alone.
  const size_t start = out.size();
  int total = 0;
  if (cpu && static_cast<int>(candidates.size()) >= coresPerTask) {
    for (cmPCore* c : candidates) c->setTasksRunningAcc(0);
    std::vector<cmPCore*> comb(candidates.begin(), candidates.begin() + coresPerTask);
    const BitArray perCore = getCpusPerPCoreMask(cpc, when);
    const int machineSize = cpu->availCpusBArray().size();
    for (int passes = 1;; ++passes) {
      BitArray set(machineSize);
      for (const cmPCore* c : comb) cpuSetUnite(set, c->threads);
      if (cpc > 0) set &= perCore;
      // The count is taken before the mask is applied, on purpose for whole cores: two cores of 2
      // CPUs give 4, and if the mask leaves 3 of them the test below fails and the combination is
      // skipped. Counting afterwards would accept a task on part of its cores.
      if (kind == PCoreReq::CORES) cpusPerTask = set.ones();
      if (mask) set &= *mask;
      int got = 0;
      if (cpusPerTask > 0 && cpusPerTask <= set.ones()) {
        // The rest only: a combination never brings more tasks than are still wanted.
        const int want = maxTasks - total;
        got = cpu->check_usage(cpusPerTask, 1, want, out, &set, when);
        total += got;
      }
      if (total >= maxTasks) break;
      if (got == 0) {
        if (!next_combination(candidates.begin(), candidates.end(), comb.begin(), comb.end(),
                              coresPerTask)) {
          // Only a request for CPUs may spread over more cores. A task of 4 CPUs starts with 2
          // cores, and where each core has one free CPU it goes on to 3 and then 4. The wider size
          // stays in force for the remaining tasks.
          if (kind != PCoreReq::CPUS || coresPerTask >= static_cast<int>(candidates.size()))
            break;
          ++coresPerTask;
          comb.assign(candidates.begin(), candidates.begin() + coresPerTask);
        }
      } else {
        // Cores that received tasks leave the candidates, so no later combination can draw on
        // their CPUs again. One combination may have taken several tasks, for instance two tasks
        // of one CPU on a core with two free.
        for (cmPCore* c : comb) {
          c->setTasksRunningAcc(c->tasks_running_acc + 1);
          candidates.erase(std::find(candidates.begin(), candidates.end(), c));
        }
        if (static_cast<int>(candidates.size()) < coresPerTask) break;
        comb.assign(candidates.begin(), candidates.begin() + coresPerTask);
      }
      // Bounds the search, since combinations grow fast: choosing 4 of 32 cores gives 35960. Tasks
      // placed so far are kept and judged against minTasks below.
      if (passes >= kMaxPlacementSteps) {
        dprintfx(D_FULLDEBUG,
                 "AFNT:#cmPCoreManager# The maximium iterations (%d) over processor core "
                 "combinations reached. Could not find enough processor cores.\n",
                 kMaxPlacementSteps);
        break;
      }
    }
  }

  // Fewer than minTasks is a failure as a whole, so the partial placement is released before
  // anything else is tried.
  if (total < minTasks) {
    releaseUsages(out, start);
    // A shared request gets a second chance by CPU count alone, without regard to cores but still
    // within the mask.
    if (req.shared && cpu) {
      const int perTask = smt == SMT_ENABLED ? req.cpuReq() : req.count;
      std::vector<CpuUsage*> plain;
      const int n = cpu->check_usage(perTask, minTasks, maxTasks, plain, mask, when);
      // Appended before the count is judged, so that the release below also covers these usages
      // when they are too few.
      out.insert(out.end(), plain.begin(), plain.end());
      if (n >= minTasks && n > 0) {
        dprintfx(kExitTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", 649);
        return n;
      }
      releaseUsages(out, start);
    }
    // Reports what the core search reached, not the count of the plain CPU attempt.
    found = total;
    return refuse(StepScheduleResult::AFFINITY_REQUIREMENT, kR1, kCoreAffinity,
                  "not enough processor cores available on this machine", total, minTasks, 649);
  }
  dprintfx(kExitTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", 649);
  return total;
}
