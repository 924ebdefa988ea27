/*
 * Keeps the CPU bookkeeping of one machine as bit sets, one bit per CPU number, where a set bit
 * means taken. Three kinds of set work together: used for the present, one set per slot of the
 * virtual-space table for the planned time line, and requirement_ for the step being planned.
 * Charging is set union and giving back is set difference, with no count per CPU, so a CPU charged
 * twice is free after one return. Placement first narrows a candidate set, then cuts it into one
 * CpuUsage per task.
 */
#include "cm/machine/cmCpuManager.h"

#include <algorithm>

#include "cm/machine/cmMachineAffinity.h"
#include "lib/model/ResourceAmount.h"
#include "lib/model/StepScheduleResult.h"
#include "zqapi/log/Debug.h"

// The bits are collected into a set of the usage's own, so the caller may go on changing its set,
// as check_usage does when it resets got after each task. Whoever takes the usage over has to
// release the one reference made here.
CpuUsage* newCpuUsage(const BitVector& cpus) {
  CpuUsage* u = new CpuUsage;
  u->cpus = BitArray(cpus.size());
  u->cpus |= cpus;
  u->get_ref("container");
  return u;
}

int cpuSetsMeet(const BitVector& a, const BitVector& b) {
  BitArray both(a.size());
  both |= a;
  both &= b;
  return both.ones() > 0;
}

void cpuSetUnite(BitArray& a, const BitVector& b) {
  if (a.size() < b.size()) a.resize(b.size());
  a |= b;
}

cmCpuManager::cmCpuManager() {
  used.reset(0);
  // Makes the sets of the virtual slots that the loop below clears; at least one exists even when
  // the table counts no spaces.
  grow(0);
  for (BitArray& s : virtual_) s.reset(0);
}

void cmCpuManager::setMachineCpus(const BitArray& set) {
  cpus = set;
  used = BitArray(set.size());
  requirement_ = BitArray(set.size());
  // The old virtual sets must go before grow runs: grow keeps every set it finds and only
  // lengthens it, so charges made against the former CPU set would otherwise live on.
  virtual_.clear();
  grow(set.size());
}

void cmCpuManager::grow(int len) {
  len = std::max(len, cpus.size());
  const VirtualSpaceTable* vs = virtual_spaces();
  size_t slots = static_cast<size_t>(std::max(vs->count, 1));
  // virtual_ is indexed by slot number, not by space number, so the highest slot decides its size:
  // slots 0, 4 and 2 need five sets. A slot of -1 wraps round to 0 after the + 1 and asks for
  // nothing.
  for (int k = 0; k < vs->slots.size(); ++k)
    slots = std::max(slots, static_cast<size_t>(vs->slots[k]) + 1);
  if (virtual_.size() < slots) virtual_.resize(slots);
  for (BitArray& s : virtual_)
    if (s.size() < len) s.resize(len);
  if (used.size() < len) used.resize(len);
  if (requirement_.size() < len) requirement_.resize(len);
}

// The reference points into virtual_, which a later grow may move, so use it at once and do not
// keep it over another call that can grow.
BitArray& cmCpuManager::slotSet(int k) {
  const int slot = virtual_spaces()->slots[k];
  if (slot < 0 || static_cast<size_t>(slot) >= virtual_.size()) grow(0);
  return virtual_[slot];
}

// Both bounds are inclusive and are clipped to the table: -1 to 9 on a table of four visits spaces
// 0 to 3. Two spaces that share a slot have it visited twice, which changes nothing for the unions
// and differences passed in here.
template <class F>
void cmCpuManager::eachSpace(int from, int to, F f) {
  const VirtualSpaceTable* vs = virtual_spaces();
  for (int k = std::max(from, 0); k <= to && k < vs->slots.size(); ++k) f(slotSet(k));
}

BitArray cmCpuManager::virtualUsed(int k) const {
  const VirtualSpaceTable* vs = virtual_spaces();
  if (k < 0 || k >= vs->slots.size()) return BitArray();
  const int slot = vs->slots[k];
  return slot >= 0 && static_cast<size_t>(slot) < virtual_.size() ? virtual_[slot] : BitArray();
}

void cmCpuManager::initializeRequirementsOnResources() { requirement_.reset(0); }

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
  if (u == nullptr) return;
  cpuSetUnite(requirement_, u->cpus);
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
  if (u == nullptr) return;
  if (requirement_.size() < u->cpus.size()) requirement_.resize(u->cpus.size());
  requirement_ -= u->cpus;
}

void cmCpuManager::increaseVirtualResourcesByRequirements() {
  const VirtualSpaceTable* vs = virtual_spaces();
  eachSpace(vs->current, vs->last, [&](BitArray& s) { s -= requirement_; });
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
  const VirtualSpaceTable* vs = virtual_spaces();
  // The requirement takes the length of the longest usage added to it and can outgrow the other
  // sets, so they are lengthened before the union.
  grow(requirement_.size());
  eachSpace(vs->current, vs->last, [&](BitArray& s) { s |= requirement_; });
}

void cmCpuManager::increaseRealResourcesByRequirements() {
  used -= requirement_;
  eachSpace(0, virtual_spaces()->count - 1, [&](BitArray& s) { s -= requirement_; });
}

void cmCpuManager::decreaseRealResourcesByRequirements() {
  grow(requirement_.size());
  used |= requirement_;
  eachSpace(0, virtual_spaces()->count - 1, [&](BitArray& s) { s |= requirement_; });
}

void cmCpuManager::increaseRealResources(CpuUsage* u) {
  if (u == nullptr) return;
  // The highest CPU given back is where check_usage later resumes its walk over shared CPUs: after
  // {2, 3, 5} comes back the walk starts at 6. An empty usage leaves the mark as it was.
  const int top = u->cpus.lastOne();
  if (top >= 0) lastReleased_ = top;
  grow(u->cpus.size());
  used -= u->cpus;
  eachSpace(0, virtual_spaces()->count - 1, [&](BitArray& s) { s -= u->cpus; });
}

void cmCpuManager::decreaseRealResources(CpuUsage* u) {
  if (u == nullptr) return;
  grow(u->cpus.size());
  used |= u->cpus;
  eachSpace(0, virtual_spaces()->count - 1, [&](BitArray& s) { s |= u->cpus; });
}

// Space n starts as a copy of the state just before it, space 0 from the real used set and the
// others from space n - 1, so spaces have to be initialized in ascending order.
void cmCpuManager::initializeVirtualResources(int n) {
  const VirtualSpaceTable* vs = virtual_spaces();
  if (n < 0 || n >= vs->slots.size()) return;
  grow(0);
  // Taken as a copy because the slotSet call on the next line may grow virtual_ and move the set
  // it came from.
  BitArray from = n == 0 ? used : slotSet(n - 1);
  slotSet(n) = from;
}

BitArray cmCpuManager::usedInWindow() const {
  const VirtualSpaceTable* vs = virtual_spaces();
  BitArray all(cpus.size());
  for (int k = std::max(vs->current, 0); k <= vs->last && k < vs->slots.size(); ++k) {
    const int slot = vs->slots[k];
    if (slot >= 0 && static_cast<size_t>(slot) < virtual_.size()) all |= virtual_[slot];
  }
  return all;
}

BitArray cmCpuManager::freeInWindow() const { return cpus - usedInWindow(); }

int cmCpuManager::consumable() const { return owner != nullptr && owner->consumableCpus; }

int cmCpuManager::test_schedule_with_requirements(CpuUsage* u) {
  const VirtualSpaceTable* vs = virtual_spaces();
  // The three sets can differ in length, so all are first brought into scratch sets of the longest
  // one.
  const int len = std::max({cpus.size(), requirement_.size(), u ? u->cpus.size() : 0});
  BitArray inUse(len);
  for (int k = std::max(vs->current, 0); k <= vs->last && k < vs->slots.size(); ++k) {
    const int slot = vs->slots[k];
    if (slot >= 0 && static_cast<size_t>(slot) < virtual_.size()) inUse |= virtual_[slot];
  }
  BitArray usage(len);
  if (u) usage |= u->cpus;
  BitArray req(len);
  req |= requirement_;
  const BitArray usedReq = inUse & req;
  const BitArray usedCu = usage & inUse;
  const BitArray reqCu = usage & req;
  if (dprintf_flag_is_set(D_FULLDEBUG))
    dprintfx(D_FULLDEBUG,
             "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s "
             "req_cu_cpus %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)",
             inUse.to_string().data(), usedReq.to_string().data(), usedCu.to_string().data(),
             reqCu.to_string().data());
  // Any one overlap refuses. With CPU 0 in use, CPU 1 planned and u asking for {1, 2}, reqCu is
  // {1} and the answer is 0. A null u leaves only the planned CPUs to be tested against those in
  // use.
  return (usedReq | usedCu | reqCu).ones() == 0;
}

int cmCpuManager::check_usage(const int& cpusPerTask, const int& minTasks, const int& maxTasks,
                              std::vector<CpuUsage*>& out, const BitArray* mask,
                              const int& when) const {
  dprintfx(D_ENTRY, "cmCpuManager::check_usage: Entered\n");
  BitArray candidate = cpus;
  if (mask) candidate &= *mask;
  // An empty candidate set leaves here, ahead of the shortfall branch at the end, so no message is
  // stored in the schedule result.
  if (candidate.ones() == 0) {
    dprintfx(kExitTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 87);
    return 0;
  }
  const int cpt = cpusPerTask;
  const int isConsumable = consumable();
  int result = 0;
  if (when == 1) {
    result = maxTasks;
    // Eight candidate CPUs at three per task hold two tasks. Without consumable CPUs tasks may
    // share, so the capacity is simply maxTasks.
    if (isConsumable && cpt > 0) result = std::min(maxTasks, candidate.ones() / cpt);
  } else if (when == 0) {
    const BitArray free = freeInWindow();
    if (isConsumable) {
      if (cpt > 0) {
        candidate &= free;
        result = std::min(maxTasks, candidate.ones() / cpt);
      } else {
        result = maxTasks;
      }
    } else if (cpt > 0) {
      // Shared CPUs: when the free ones are too few, CPUs in use join them, starting after
      // the one last given back so that the load moves round the machine.
      BitArray pool = candidate & free;
      int tasks = pool.ones() / cpt;
      const int n = cpus.size();
      // Example: CPUs 0 to 7, {0, 1} free, two per task, three tasks wanted, CPU 4 last given
      // back. The pool holds one task; the walk adds 5 and 6 for the second, then 7 and, after
      // wrapping past 0 and 1, CPU 2 for the third.
      int added = 0;
      int i = lastReleased_ + 1;
      for (int walked = 0; tasks < maxTasks && walked < kMaxPlacementSteps; ++walked, ++i) {
        if (i >= n) {
          if (lastReleased_ < 0) break;
          i = 0;
        }
        if (lastReleased_ >= 0 && i == lastReleased_) break;
        if (candidate.test(i) && !pool.test(i)) {
          pool.set(i);
          if (++added % cpt == 0) ++tasks;
        }
      }
      if (tasks >= minTasks) candidate = pool;
      result = maxTasks;
    } else {
      result = maxTasks;
    }
  }

  if (result >= minTasks && result > 0) {
    const int n = candidate.size();
    if (cpt > 0) {
      BitArray got(n);
      int collected = 0, made = 0;
      // Tasks get CPUs in ascending order: {1, 2, 4, 6, 7} at two each gives {1, 2} and {4, 6},
      // and the incomplete rest is dropped. Consumable CPUs serve one task, so the end of the set
      // ends the search; shared ones wrap, so {0, 1, 2} gives {0, 1}, {0, 2}, {1, 2}.
      for (int walked = 0, i = 0; made < maxTasks && walked < kMaxPlacementSteps; ++walked) {
        if (i >= n) {
          if (isConsumable) break;
          i = 0;
        }
        if (candidate.test(i)) {
          got.set(i);
          if (++collected == cpt) {
            out.push_back(newCpuUsage(got));
            got.reset(0);
            collected = 0;
            ++made;
          }
        }
        ++i;
      }
    } else {
      // Every task may use the whole set; an unlimited count is not spelled out one by one.
      for (int t = 0; t < result && t < kMaxPlacementSteps; ++t) out.push_back(newCpuUsage(candidate));
    }
  }
  // Only a call without a mask turns a shortfall into 0; with a mask the caller gets the count
  // itself, even below minTasks.
  if (mask == nullptr && result < minTasks) {
    StepScheduleResult::storeMachineResult(
        StepScheduleResult::REQUEST_NOT_MET,
        "This machine cannot not meet the %s request of this step. The number of tasks meeting "
        "the requirement = %d, needed = %d.",
        "RSet/CPU", result, minTasks);
    result = 0;
  }
  dprintfx(kExitTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
  return result;
}
