/*
 * Works out how many tasks of a step fit on a machine's multi-chip modules and picks their CPUs
 * and adapters. check_usage fills per-module tables once, then walks over single modules and, for
 * preferences, over groups of modules, taking placements out of the tables as it goes. When the
 * combinations run out it loosens the preferences step by step and walks again with what is left.
 * The tables live in a Work object that the helpers share for one call. A module's id is its
 * position in mcms_ and also its index in those tables, so the two must stay in step.
 */
#include "cm/machine/cmMcmManager.h"

#include <algorithm>

#include "cm/machine/cmCpuManager.h"
#include "cm/machine/cmMachineAffinity.h"
#include "cm/machine/cmPCoreManager.h"
#include "lib/model/StepScheduleResult.h"
#include "zqapi/log/Debug.h"

namespace {

// The loop over module combinations stops after this many rounds, so that a request without
// a task limit on shared CPUs ends.
constexpr int kMaxRounds = 100000;

// Adds in 64 bits and stops at kNoTaskLimit, so a module without a limit (2147483647) plus 5 more
// tasks stays at 2147483647 and still fits an int.
int64_t clampedSum(int64_t a, int b) { return std::min<int64_t>(a + b, kNoTaskLimit); }

// The single-module lists are kept reversed, so that taking from the front is cheap.
template <class T>
T* takeFront(std::vector<T*>& reversed) {
  // The list must not be empty. With placements A, B, C stored as C, B, A this yields A, and its
  // reference passes to the caller.
  T* x = reversed.back();
  reversed.pop_back();
  return x;
}

}  // namespace

// Scratch state of one check_usage call. The lists hold references to usages not yet given out,
// which deleteSingleMcmUsages releases at the end.
struct cmMcmManager::Work {
  int consumable = 0;
  // Tasks each module can still take, indexed by module id; lowered as tasks are given out.
  std::vector<int> single;
  std::vector<std::vector<CpuUsage*>> singleUsages;
  std::vector<int> adp;
  std::vector<std::vector<ZqAdapterUsage*>> adpUsages;
  // Placements that may span the modules of the current combination, made only when the
  // single-module ones do not suffice.
  std::vector<CpuUsage*> multi;
  // CPUs already given to tasks in this call; grows only when CPUs are consumable, as shared CPUs
  // may be handed out again.
  BitArray consumed;
  // Ids of the modules being tried together.
  std::vector<int> comb;
};

void cmMcm::increaseRequirementsOnResources(CpuUsage* u) {
  // Counts one task per module touched, however many CPUs overlap. A usage across two modules
  // therefore counts in both, and the decrease must be given the same usage to balance it.
  if (u && cpuSetsMeet(u->cpus, cpus)) taskCount.increaseRequirement(1);
}
void cmMcm::decreaseRequirementsOnResources(CpuUsage* u) {
  if (u && cpuSetsMeet(u->cpus, cpus)) taskCount.decreaseRequirement(1);
}
// Used counts: taking the module raises them in the real state and in every space.
void cmMcm::decreaseRealResources(CpuUsage* u) {
  if (u && cpuSetsMeet(u->cpus, cpus)) taskCount.increaseReal(1, virtual_spaces()->count - 1);
}
void cmMcm::increaseRealResources(CpuUsage* u) {
  if (u && cpuSetsMeet(u->cpus, cpus)) taskCount.decreaseReal(1, virtual_spaces()->count - 1);
}

cmMcm::operator string() const {
  const int running = const_cast<ResourceAmount<int>&>(taskCount).getReal();
  return owner ? owner->usageText(cpus, running) : BitArray(cpus.size()).to_string();
}

// Orders by running tasks, so that check_usage tries the least loaded modules first.
bool cmMcm::operator<(const cmMcm& other) const {
  return const_cast<ResourceAmount<int>&>(taskCount).getReal() <
         const_cast<ResourceAmount<int>&>(other.taskCount).getReal();
}

void cmMcmManager::addMcm(cmMcm* mcm) {
  // The id is taken before the module is appended, which makes it the module's index in mcms_;
  // getMCM relies on this.
  mcm->id = static_cast<int>(mcms_.size());
  mcm->owner = owner;
  ContextList<ZqMcm>::cursor_t cursor = nullptr;
  mcms.insert_last(mcm, cursor);
  mcms_.push_back(mcm);
}

// Rebuilds the index from the mcms list and renumbers the modules. An element that is not a cmMcm
// empties the index and gives 0; an empty list counts as success.
int cmMcmManager::adoptDecodedMcms() {
  mcms_.clear();
  ContextList<ZqMcm>::cursor_t cursor = nullptr;
  for (ZqMcm* z = mcms.list.next(cursor); z; z = mcms.list.next(cursor)) {
    auto* m = dynamic_cast<cmMcm*>(z);
    if (m == nullptr) {
      mcms_.clear();
      return 0;
    }
    m->id = static_cast<int>(mcms_.size());
    m->owner = owner;
    mcms_.push_back(m);
  }
  return 1;
}

// Compares by position, so the same modules in a different order are not equal.
bool cmMcmManager::sameModules(const cmMcmManager& other) const {
  if (mcms_.size() != other.mcms_.size()) return false;
  for (size_t i = 0; i < mcms_.size(); ++i)
    if (mcms_[i]->cpus != other.mcms_[i]->cpus) return false;
  return true;
}

cmMcm* cmMcmManager::getMCM(int id) const {
  return id >= 0 && static_cast<size_t>(id) < mcms_.size() ? mcms_[id] : nullptr;
}

// Appends to ids without clearing it, in ascending order; a usage that spans modules yields
// several ids.
void cmMcmManager::getMcmIds(const CpuUsage* u, std::vector<int>& ids) const {
  if (u == nullptr) return;
  for (const cmMcm* m : mcms_)
    if (cpuSetsMeet(u->cpus, m->cpus)) ids.push_back(m->id);
}

void cmMcmManager::initializeRequirementsOnResources() {
  for (cmMcm* m : mcms_) m->initializeRequirementsOnResources();
}
// Goes to every module, and each one ignores a usage that shares no CPU with it.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
  for (cmMcm* m : mcms_) m->increaseRequirementsOnResources(u);
}
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
  for (cmMcm* m : mcms_) m->decreaseRequirementsOnResources(u);
}
void cmMcmManager::increaseVirtualResourcesByRequirements() {
  for (cmMcm* m : mcms_) m->increaseVirtualResourcesByRequirements();
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
  for (cmMcm* m : mcms_) m->decreaseVirtualResourcesByRequirements();
}
void cmMcmManager::increaseRealResourcesByRequirements() {
  for (cmMcm* m : mcms_) m->increaseRealResourcesByRequirements();
}
void cmMcmManager::decreaseRealResourcesByRequirements() {
  for (cmMcm* m : mcms_) m->decreaseRealResourcesByRequirements();
}
void cmMcmManager::increaseRealResources(CpuUsage* u) {
  for (cmMcm* m : mcms_) m->increaseRealResources(u);
}
// Fewer free resources means higher used counts: this adds a running task to the modules touched,
// and increaseRealResources takes it off again.
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
  for (cmMcm* m : mcms_) m->decreaseRealResources(u);
}
void cmMcmManager::initializeVirtualResources(int n) {
  for (cmMcm* m : mcms_) m->initializeVirtualResources(n);
}

int cmMcmManager::machineSize() const {
  const cmCpuManager* cpu = owner ? owner->cpuManager() : nullptr;
  // The length of the CPU bit array, not the number of available CPUs, since it is used to size
  // masks.
  return cpu ? cpu->availCpusBArray().size() : 0;
}

int cmMcmManager::cpuCheck(const McmReq& req, int maxTasks, std::vector<CpuUsage*>& out,
                           const BitArray* mask, int when, bool coreCheck, int& found) const {
  const cmCpuManager* cpu = owner ? owner->cpuManager() : nullptr;
  const cmPCoreManager* cores = owner ? owner->pcoreManager() : nullptr;
  static const PCoreReq noCores;
  const PCoreReq& core = req.rset ? req.rset->pcore : noCores;
  if (cpu == nullptr) return 0;
  if (core.kind == PCoreReq::NONE) return cpu->check_usage(req.cpuReq(), 1, maxTasks, out, mask, when);
  if (coreCheck && cores) return cores->check_usage(core, 1, maxTasks, out, mask, when, found);
  return cpu->check_usage(core.count, 1, maxTasks, out, mask, when);
}

void cmMcmManager::createSingleMcmUsages(Work& w, const McmReq& req, int maxTasks,
                                         int when) const {
  const size_t n = mcms_.size();
  w.single.assign(n, 0);
  w.singleUsages.assign(n, {});
  w.adp.assign(n, 0);
  w.adpUsages.assign(n, {});
  const int smt = owner ? owner->smt : SMT_NOT_SUPPORTED;
  const int perCoreNamed = req.rset && req.rset->pcore.cpusPerCore > 0;
  // Each module is checked alone for up to maxTasks, so the counts together may exceed maxTasks;
  // the caller caps them.
  for (size_t i = 0; i < n; ++i) {
    BitArray mask(machineSize());
    mask |= mcms_[i]->cpus;
    int found = 0;
    w.single[i] = cpuCheck(req, maxTasks, w.singleUsages[i], &mask, when,
                           smt == SMT_ENABLED || perCoreNamed, found);
    // If adapters do not count, the adapter entries stay 0 and later steps leave them out.
    if (req.adapterCounts() && owner)
      w.adp[i] = owner->checkAffinityAdapterUsage(req.adpReq(), maxTasks, w.adpUsages[i],
                                                  mcms_[i]->switchAdapters, when);
    // Reversed for takeFront, which pops from the back; without this the placements would be given
    // out in the opposite order.
    std::reverse(w.singleUsages[i].begin(), w.singleUsages[i].end());
    std::reverse(w.adpUsages[i].begin(), w.adpUsages[i].end());
  }
}

int cmMcmManager::checkSingleMcmUsages(const Work& w, const McmReq& work) const {
  int64_t cpu = 0, adp = 0;
  for (int id : w.comb) {
    cpu = clampedSum(cpu, w.single[id]);
    adp = clampedSum(adp, w.adp[id]);
  }
  // Sums are compared over the whole combination, not per module. CPU counts 3 and 2 with adapter
  // counts 4 and 0 give min(5, 4) = 4 tasks, so a task may get its adapter from another module of
  // the group.
  return static_cast<int>(work.adapterCounts() ? std::min(cpu, adp) : cpu);
}

int cmMcmManager::check_createMultiMcmsUsages(Work& w, const McmReq& work, int maxTasks,
                                              int when) const {
  // A placement across modules breaks strict affinity, so none is made while work still requires
  // memory or adapter affinity.
  if (work.memAffinity == McmReq::MEM_REQ || work.adpAffinity == McmReq::SNI_REQ ||
      !work.hasPreference())
    return 0;
  BitArray set;
  mcmsCpuArray(w.comb.begin(), w.comb.end(), set);
  // CPUs given out earlier in this call must not be offered again.
  set -= w.consumed;
  // A counting-only pass leaves its placements in multi, so they are released before the list is
  // filled again.
  releaseUsages(w.multi);
  const int smt = owner ? owner->smt : SMT_NOT_SUPPORTED;
  const int perCoreNamed = work.rset && work.rset->pcore.cpusPerCore > 0;
  int found = 0;
  const int n = cpuCheck(work, maxTasks, w.multi, &set, when, smt == SMT_ENABLED || perCoreNamed,
                         found);
  for (CpuUsage* u : w.multi) {
    std::vector<int> ids;
    getMcmIds(u, ids);
    for (int id : ids) u->mcms.insert(id);
  }
  return n;
}

// tasks goes in as the number wanted and comes out as the number given, which may be smaller or 0.
void cmMcmManager::collectMcmUsages(std::vector<RSetUsage*>& out, Work& w, const McmReq& work,
                                    int& tasks, int when) const {
  const bool adpCounts = work.adapterCounts();
  const bool adpRequired = work.adpAffinity == McmReq::SNI_REQ;
  int64_t sumCpu = 0, sumAdp = 0;
  for (int id : w.comb) {
    sumCpu = clampedSum(sumCpu, w.single[id]);
    sumAdp = clampedSum(sumAdp, w.adp[id]);
  }
  // What single-module placements can cover; those in multi fill the rest. With counts 2 and 1 and
  // 5 tasks wanted, limit is 3 and up to 2 come from multi.
  int limit = static_cast<int>(std::min<int64_t>(sumCpu, tasks));
  if (adpRequired) limit = static_cast<int>(std::min<int64_t>(limit, sumAdp));

  if (when != 0) {
    // Only counting: the tables' counts are lowered, nothing is placed.
    int taken = 0, adpTaken = 0;
    for (int id : w.comb) {
      const int c = std::min(limit - taken, w.single[id]);
      w.single[id] -= c;
      taken += c;
      if (adpCounts) {
        const int a = std::min(limit - adpTaken, w.adp[id]);
        w.adp[id] -= a;
        adpTaken += a;
      }
    }
    tasks = adpRequired ? std::min(taken, adpTaken) : taken;
    return;
  }

  std::vector<CpuUsage*> chosen;
  std::vector<ZqAdapterUsage*> chosenAdp;
  for (int id : w.comb) {
    std::vector<CpuUsage*>& mine = w.singleUsages[id];
    while (static_cast<int>(chosen.size()) < limit && !mine.empty()) {
      CpuUsage* u = takeFront(mine);
      chosen.push_back(u);
      // Recorded at once, so that the overlap test on the multi placements below sees the CPUs
      // just taken.
      if (w.consumable) cpuSetUnite(w.consumed, u->cpus);
      u->mcms.insert(id);
      --w.single[id];
    }
    if (adpCounts) {
      std::vector<ZqAdapterUsage*>& adps = w.adpUsages[id];
      while (static_cast<int>(chosenAdp.size()) < limit && !adps.empty()) {
        chosenAdp.push_back(takeFront(adps));
        --w.adp[id];
      }
    }
  }
  for (CpuUsage* u : w.multi) {
    // The multi placements were computed before the single-module ones were chosen, so with
    // consumable CPUs some may overlap them and are dropped.
    if (static_cast<int>(chosen.size()) >= tasks || (w.consumable && cpuSetsMeet(u->cpus, w.consumed)))
      u->rel_ref("cmMcmManager::collectMcmUsages");
    else
      chosen.push_back(u);
  }
  // Every entry was either released or moved to chosen, so the list is cleared without another
  // release.
  w.multi.clear();
  if (adpCounts) {
    for (int id : w.comb) {
      std::vector<ZqAdapterUsage*>& adps = w.adpUsages[id];
      // Adapters are topped up to tasks, not limit, so that tasks placed across modules can get
      // one too.
      while (static_cast<int>(chosenAdp.size()) < tasks && !adps.empty()) {
        chosenAdp.push_back(takeFront(adps));
        --w.adp[id];
      }
    }
  }
  const int taken = static_cast<int>(chosen.size());
  const int adpTaken = static_cast<int>(chosenAdp.size());
  // With 3 CPU placements and 2 adapter usages, a required adapter allows 2 tasks; otherwise all 3
  // are placed, the third without an adapter.
  tasks = adpRequired ? std::min(taken, adpTaken) : taken;
  for (int i = 0; i < tasks; ++i) {
    CpuUsage* u = i < taken ? chosen[i] : nullptr;
    if (u && w.consumable) cpuSetUnite(w.consumed, u->cpus);
    out.push_back(new RSetUsage(u, adpCounts && i < adpTaken ? chosenAdp[i] : nullptr));
  }
  // This also gives up the chosen usages beyond tasks, which no placement took.
  releaseUsages(chosen);
  releaseUsages(chosenAdp);
}

int cmMcmManager::getNextSingleMcmCombination(const std::vector<int>& all,
                                              std::vector<int>& comb) const {
  // Follows the load order of all and answers 0 after the last module or for a group, which tells
  // the caller to look elsewhere.
  if (comb.size() != 1) return 0;
  auto at = std::find(all.begin(), all.end(), comb[0]);
  if (at == all.end() || at + 1 == all.end()) return 0;
  comb[0] = *(at + 1);
  return 1;
}

// Takes all by value because it is sorted by id here, while the caller still needs its load order.
int cmMcmManager::getNextMultiMcmCombination(std::vector<int> all, std::vector<int>& comb) const {
  std::sort(all.begin(), all.end());
  std::sort(comb.begin(), comb.end());
  const size_t k = comb.size();
  // From single modules straight to the pairs.
  if (k > 1 && next_combination(all.begin(), all.end(), comb.begin(), comb.end(),
                                static_cast<int>(k)))
    return 1;
  // When a size is used up the next one starts with the lowest ids: after the last pair of modules
  // 0, 1, 2 comes {0, 1, 2}, and after that 0 is returned.
  if (k >= all.size()) return 0;
  comb.assign(all.begin(), all.begin() + k + 1);
  return 1;
}

const char* cmMcmManager::determineLackingResource(const McmReq& req, const Work& w) const {
  auto allZero = [](const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [](int x) { return x == 0; });
  };
  // The counts are what is left over, so they also read zero when a module's tasks have all been
  // given out.
  const bool cpuShort = req.memAffinity == McmReq::MEM_REQ && allZero(w.single);
  const bool adpShort = req.adpAffinity == McmReq::SNI_REQ && allZero(w.adp);
  if (cpuShort && adpShort) return "memory/adapter affinity(cpu & adapter)";
  if (cpuShort) return "memory/adapter affinity(cpu)";
  if (adpShort) return "memory/adapter affinity(adp)";
  // check_usage compares against this exact text to set prefInfo, so both places must change
  // together.
  return "memory/adapter affinity";
}

void cmMcmManager::deleteSingleMcmUsages(Work& w) const {
  for (auto& v : w.singleUsages) releaseUsages(v);
  for (auto& v : w.adpUsages) releaseUsages(v);
  releaseUsages(w.multi);
}

// Returns 0 with tasksMet set, or a refusal: -1 too few, -2 no CPU for any task, 1 when CPUs
// suffice but the adapter is "sn_single". After the module walk prefInfo is the negated number of
// tasks placed under loosened affinity, or, if minTasks was missed, the size of the last
// combination or 0.
int cmMcmManager::check_usage(const McmReq& req, const int& minTasks, const int& maxTasks,
                              std::vector<RSetUsage*>& out, cmMcm*, const int& when,
                              int& tasksMet, int& prefInfo) const {
  dprintfx(D_ENTRY, "cmMcmManager::check_usage: Entered\n");
  const char* name = owner ? owner->name.data() : "";
  const int smt = owner ? owner->smt : SMT_NOT_SUPPORTED;
  static const PCoreReq noCores;
  const PCoreReq& core = req.rset ? req.rset->pcore : noCores;
  const int rsetCpus = req.rset ? req.rset->cpuReq() : req.cpuReq();
  Work w;
  w.consumable = rsetCpus != 0 && owner && owner->consumableCpus;

  // Without strict affinity module borders do not matter when when is 1, so the whole machine is
  // counted with no mask and nothing is added to out.
  if (when == 1 && req.memAffinity != McmReq::MEM_REQ && req.adpAffinity != McmReq::SNI_REQ) {
    if (!w.consumable) {
      tasksMet = maxTasks;
    } else {
      std::vector<CpuUsage*> tmp;
      int found = 0;
      const bool coreCheck = smt != SMT_NOT_SUPPORTED || core.cpusPerCore > 0;
      tasksMet = cpuCheck(req, maxTasks, tmp, nullptr, when, coreCheck, found);
      if (tasksMet == 0 && core.kind != PCoreReq::NONE && coreCheck) prefInfo = found;
      releaseUsages(tmp);
    }
    dprintfx(kExitTrace, "cmMcmManager::check_usage: Exiting(%d)\n", 163);
    return tasksMet > 0 ? 0 : -1;
  }

  // Entries already in out belong to the caller; a refusal withdraws only those from here on.
  const size_t start = out.size();
  createSingleMcmUsages(w, req, maxTasks, when);
  int64_t cpuTotal = 0;
  // Summed before any placement lowers the counts, because the refusal code below depends on the
  // original capacity.
  for (int c : w.single) cpuTotal = clampedSum(cpuTotal, c);
  w.consumed = BitArray(machineSize());

  std::vector<int> all;
  for (const cmMcm* m : mcms_) all.push_back(m->id);
  // Stable, so equally loaded modules keep their id order.
  std::stable_sort(all.begin(), all.end(),
                   [this](int a, int b) { return *mcms_[a] < *mcms_[b]; });
  const int nMods = static_cast<int>(all.size());

  // work is the affinity currently enforced, req the one asked for. Preferences start out as
  // requirements and are loosened only when the combinations run out, so the best placements are
  // taken first.
  McmReq work = req;
  if (req.adpAffinity != McmReq::SNI_NONE && req.adpAffinity != McmReq::NOT_GIVEN)
    work.adpAffinity = McmReq::SNI_REQ;
  const bool bothNone = req.memAffinity == McmReq::MEM_NONE && req.adpAffinity == McmReq::SNI_NONE;
  const bool bothUnset = req.memAffinity == McmReq::NOT_GIVEN && req.adpAffinity == McmReq::NOT_GIVEN;
  if (!bothNone && !bothUnset) work.memAffinity = McmReq::MEM_REQ;
  const bool distribute = req.allocation == McmReq::DISTRIBUTE;

  int met = 0, prefMet = 0, misses = 0;
  bool done = false;
  if (nMods > 0) w.comb = {all[0]};
  for (int round = 0; nMods > 0 && round < kMaxRounds; ++round) {
    int found = checkSingleMcmUsages(w, work);
    if (work.hasPreference() && met + found < maxTasks && w.comb.size() >= 2)
      found = static_cast<int>(
          clampedSum(found, check_createMultiMcmsUsages(w, work, maxTasks, when)));
    if (found >= 1) {
      // Distribution takes one task per visit: 4 tasks on two modules go 0, 1, 0, 1, where
      // otherwise module 0 would be filled first.
      if (distribute && w.comb.size() == 1) found = std::min(found, 1);
      found = std::min(found, maxTasks - met);
      collectMcmUsages(out, w, work, found, when);
    }
    // A combination whose usages have all been given out counts as a miss, not a success.
    if (found < 1) {
      ++misses;
    } else {
      met += found;
      if (work.hasPreference() ||
          (req.adpAffinity == McmReq::SNI_PREF && work.adpAffinity == McmReq::SNI_NONE))
        prefMet += found;
      --misses;
    }
    if (met >= maxTasks) {
      done = true;
      break;
    }
    bool more = getNextSingleMcmCombination(all, w.comb);
    if (!more) {
      // Starts another pass over the modules unless every one of them missed, which is the only
      // way misses reaches nMods; that ends the cycle.
      if (distribute && misses < nMods && w.comb.size() == 1) {
        misses = 0;
        w.comb = {all[0]};
        more = true;
      } else if (work.hasPreference() && nMods >= 2) {
        // Limits the number of groups tried. Five modules give 5 singles, 10 pairs, the one triple
        // {0, 1, 2} and then all five together.
        if (w.comb.size() < 3) {
          more = getNextMultiMcmCombination(all, w.comb);
        } else if (static_cast<int>(w.comb.size()) < nMods) {
          w.comb = all;
          more = true;
        }
      }
    }
    if (more) continue;
    // One step looser per walk. If both affinities are preferences, the adapter goes from required
    // to preferred, then memory does, then the adapter is dropped, making four walks in all. Tasks
    // already placed stay, and the tables keep just the remainder.
    if (req.adpAffinity == McmReq::SNI_PREF && work.adpAffinity == McmReq::SNI_REQ)
      work.adpAffinity = McmReq::SNI_PREF;
    else if (req.memAffinity == McmReq::MEM_PREF && work.memAffinity == McmReq::MEM_REQ)
      work.memAffinity = McmReq::MEM_PREF;
    else if (req.adpAffinity == McmReq::SNI_PREF && work.adpAffinity == McmReq::SNI_PREF)
      work.adpAffinity = McmReq::SNI_NONE;
    else
      break;
    w.comb = {all[0]};
    misses = 0;
  }

  // Releases the usages not given out. The counts in w are untouched, and determineLackingResource
  // still reads them.
  deleteSingleMcmUsages(w);
  prefInfo = -prefMet;
  if (!done && met < minTasks) {
    const char* lacking = determineLackingResource(req, w);
    prefInfo = strcmpx(lacking, "memory/adapter affinity") == 0 ? static_cast<int>(w.comb.size()) : 0;
    // A core demand makes the whole request binding, even if its affinities are mere preferences.
    const bool requirement = !req.hasPreference() || req.memAffinity == McmReq::MEM_REQ ||
                             req.adpAffinity == McmReq::SNI_REQ || core.kind != PCoreReq::NONE;
    const char* smtText = enum_to_string(static_cast<SmtStateType>(smt));
    if (requirement) {
      releaseUsages(out, start);
      StepScheduleResult::storeMachineResult(
          StepScheduleResult::REQUEST_NOT_MET,
          "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
          "resource requirement can be satisfied for only %d of the %d tasks requested. The SMT "
          "status for this machine is \" %s \". \n",
          lacking, 0, minTasks, smtText);
      const AdapterReq* adp = req.adpReq();
      int rc;
      // For 4 tasks, a total of 0 gives -2 and a total of 2 gives -1. A total of 6 means CPUs were
      // not the obstacle, giving 1 for "sn_single" and -1 otherwise.
      if (cpuTotal < minTasks && cpuTotal < 1) {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", name);
        rc = -2;
      } else if (cpuTotal < minTasks) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can "
                 "provid) < %d (minimal required).\n",
                 name, met, minTasks);
        rc = -1;
      } else if (adp && strcmpx(adp->name.data(), "sn_single") == 0) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next "
                 "fabric.\n",
                 name);
        rc = 1;
      } else {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n",
                 name, adp ? adp->name.data() : "<NULL>");
        rc = -1;
      }
      tasksMet = 0;
      dprintfx(kExitTrace, "cmMcmManager::check_usage: Exiting(%d)\n", 405);
      return rc;
    }
    // A mere preference does not refuse the machine: the message is stored, the placements stay in
    // out and the result is 0.
    StepScheduleResult::storeMachineResult(
        StepScheduleResult::AFFINITY_PREFERENCE,
        "The \" %s \"  preference of this job step cannot be satisfied on this machine. The "
        "resource preference can be satisfied for only %d of the %d tasks requested. This job "
        "step can run on this machine because the request is a preference. The SMT status for "
        "this machine is \" %s \". \n",
        lacking, 0, minTasks, smtText);
  }
  dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
           name, met);
  tasksMet = met;
  dprintfx(kExitTrace, "cmMcmManager::check_usage: Exiting(%d)\n", 412);
  return 0;
}
