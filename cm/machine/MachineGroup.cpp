/*
 * Sorts execute machines into groups of equals by comparing a machine's attributes and summaries
 * with the copies a group took from its founding machine. groupMachine drives the rest: under the
 * machine's lock it lets the machine stay or takes it out, asks the other groups under the shared
 * table lock, and under the exclusive one drops an emptied group or founds one. Group and member
 * hold references on each other and the table holds one more per group, so the order in which
 * references and locks are given up decides whether an object still exists for the next line.
 */
#include "cm/machine/MachineGroup.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "zqapi/log/Debug.h"

// Goes up by one with each init, so a higher index means a later founding and the table's index
// order is also its order of age. Index 0 is left to a group that init has not filled yet.
std::atomic<int> cmMachineGroup::nameCount{1};
std::atomic<int> cmMachineGroup::config_enforce_resources{0};

namespace {
// The result points into the policy's own string, so it is good only as long as the machine keeps
// that policy. Without a policy the mode reads as empty and the machine counts as not exclusive.
const char* modeOf(const cmMachine* m) {
  const ZqRunpolicy* p = m->runpolicy();
  return p ? p->machine_mode.data() : "";
}
bool exclusive(const cmMachine* m) { return strcmpx(modeOf(m), "exclusive") == 0; }

// Logs a differing attribute (both values as text) under D_FULLDEBUG; false.
template <class T>
bool differs(const char* what, const T& mine, const T& group) {
  // The texts are built only when they will be printed, since a machine may be compared with many
  // groups in one walk.
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    string a, b;
    if constexpr (std::is_same_v<T, string>) {
      a = mine;
      b = group;
    } else if constexpr (std::is_floating_point_v<T>) {
      char x[64], y[64];
      // Seventeen significant digits are enough to tell two different doubles apart; the default
      // six would print 1.0000001 and 1.0 both as 1.
      snprintf(x, sizeof x, "%.17g", static_cast<double>(mine));
      snprintf(y, sizeof y, "%.17g", static_cast<double>(group));
      a = x;
      b = y;
    } else {
      a = string(std::to_string(static_cast<long long>(mine)).c_str());
      b = string(std::to_string(static_cast<long long>(group)).c_str());
    }
    dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", what, a.data(),
             b.data(), 1);
  }
  return false;
}

template <class T>
bool same(const char* what, const T& mine, const T& group) {
  if constexpr (std::is_same_v<T, string>) {
    if (strcmpx(mine.data(), group.data()) == 0) return true;
  } else {
    if (mine == group) return true;
  }
  return differs(what, mine, group);
}

// The caller has already compared the two summaries, so the log can name the one that differs but
// not show its contents.
bool sameSummary(const char* what, bool equal) {
  if (equal) return true;
  dprintfx(D_FULLDEBUG, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", what, 1);
  return false;
}
}  // namespace

// --- group

cmMachineGroup::cmMachineGroup() {
  dprintfx(D_FULLDEBUG, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() {
  // delMachine erases from machines_, which would invalidate an iterator walking it, so the
  // members are copied out first.
  std::vector<cmMachine*> left;
  for (auto& e : machines_) left.push_back(e.second);
  for (cmMachine* m : left) delMachine(m);
  machines_.clear();
  cleanAllSummary();
  dprintfx(D_FULLDEBUG, "destroy cmMachineGroup %s\n", name_.data());
}

// A new group starts at 0 references, so whoever creates one must see that a reference is taken
// before anything releases one. The count is copied to n under the mutex, so the log and the
// result show this call's own value.
int cmMachineGroup::get_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_m_);
    n = static_cast<int>(++ref_count_);
  }
  dprintfx(D_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n",
           name_.data(), n, label ? label : "NULL");
  return n;
}

int cmMachineGroup::rel_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_m_);
    // A release without a matching get_ref stops the process here, before the unsigned count could
    // wrap round to a huge value.
    if (ref_count_ == 0) abort();
    n = static_cast<int>(--ref_count_);
  }
  dprintfx(D_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n",
           name_.data(), n, label ? label : "NULL");
  // The delete waits until the guard above has let go of ref_m_, because the mutex is destroyed
  // with the group. After it only the local n may be touched, and callers must treat a result of 0
  // as the group being gone.
  if (n == 0) delete this;
  return n;
}

int cmMachineGroup::display_ref() {
  std::lock_guard<std::mutex> g(ref_m_);
  return static_cast<int>(ref_count_);
}

void cmMachineGroup::writeLock(const char* fn) {
  dprintfx(D_LOCKING, "%s: Requesting lock for machine group %p.\n", fn, static_cast<void*>(this));
  lock_.p();
  dprintfx(D_LOCKING, "%s: Acquired lock for machine group %p.\n", fn, static_cast<void*>(this));
}

void cmMachineGroup::readLock(const char* fn) {
  dprintfx(D_LOCKING, "%s: Requesting shared lock for machine group %p.\n", fn,
           static_cast<void*>(this));
  lock_.pr();
  dprintfx(D_LOCKING, "%s: Acquired shared lock for machine group %p.\n", fn,
           static_cast<void*>(this));
}

void cmMachineGroup::unlock(const char* fn) {
  lock_.v();
  dprintfx(D_LOCKING, "%s: Released lock for machine group %p.\n", fn, static_cast<void*>(this));
}

char cmMachineGroup::tag(cmMachine* m) { return exclusive(m) ? 'E' : 'S'; }

void cmMachineGroup::init(cmMachine& machine) {
  // Only an empty group may become a new image: members already inside were compared with the old
  // copies and might not match the new ones.
  if (count_all_ != 0) ZQEXCEPT("countAll == 0");
  // A reused group gets a fresh index too, so a thread that passed it over under its old index
  // will not take it for one already asked. Index 7 gives a name such as machGroup_7[0x...].
  index_ = nameCount.fetch_add(1);
  char addr[32];
  snprintf(addr, sizeof addr, "[%p]", static_cast<void*>(this));
  name_ = string("machGroup_") + string(std::to_string(index_).c_str()) + string(addr);
  dprintfx(D_FULLDEBUG, "name cmMachineGroup %s\n", name_.data());
  cleanAllSummary();
  // The machine's summaries have to be computed before takeFrom below moves them into the group.
  machine.summaries.doAllSummary(machine);
  enforcement_ = machine.enforcement;
  rset_support_ = machine.affinity.rsetSupport;
  architecture_ = machine.architecture;
  cpus_ = machine.cpus;
  machine_speed_ = machine.machine_speed;
  master_node_exclusive_ = machine.master_node_exclusive;
  opsys_ = machine.opsys;
  real_memory_ = machine.real_memory;
  // Stored as 1 or 0, the same form isGroupable_static gives the machine's side of the comparison.
  avail_state_ = machine.check_state_avail() ? 1 : 0;
  large_page_size_ = machine.large_page_size;
  large_page_count_ = machine.large_page_count;
  total_real_memory_ = machine.total_real_memory;
  smt_state_ = machine.affinity.smt;
  level_ = machine.level();
  // Without a policy the mode and task limits would keep their former values; groupMachine calls
  // init only for a machine that has one.
  if (const ZqRunpolicy* p = machine.runpolicy()) {
    machine_mode_ = p->machine_mode;
    max_tasks_ = p->get_max_tasks_per_machine();
    dstg_max_tasks_ = p->get_dstg_max_tasks_per_machine();
  }
  summaries_.takeFrom(machine.summaries);
  dprintfx(D_FULLDEBUG, "initialize cmMachineGroup %s, initial machine %s\n", name_.data(),
           machine.name().data());
}

void cmMachineGroup::addMachine(cmMachine* m) {
  // Adding a member again changes nothing, so neither counts nor references double. A machine that
  // belongs to another group must be taken out of it first, because the next line moves only the
  // machine's pointer and leaves that group's table as it was.
  if (isGrouped(m)) return;
  m->setMachineGroup(this);
  machines_[m->machine_index] = m;
  m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
  // Both bit arrays start at 32 bits and grow together, so checking one is enough. Index 31 still
  // fits; index 40 makes both 72 long, leaving room for later machines.
  if (members_.size() <= m->machine_index) {
    members_.resize(m->machine_index + 32);
    pending_.resize(m->machine_index + 32);
  }
  members_.set(m->machine_index);
  count_all_ += 1;
  if (exclusive(m)) exclusive_count_ += 1;
  dprintfx(D_FULLDEBUG, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().data(),
           tag(m), name_.data(), count_all_, exclusive_count_);
}

void cmMachineGroup::delMachine(cmMachine* m) {
  if (!isGrouped(m)) return;
  // This drops the machine's reference on the group. The caller must hold another one, or the
  // lines below would work on a deleted group.
  m->setMachineGroup(nullptr);
  machines_.erase(m->machine_index);
  members_.clear(m->machine_index);
  // A leaving machine takes its pending mark with it, so it is not pending if it joins again
  // later.
  pending_.clear(m->machine_index);
  count_all_ -= 1;
  if (exclusive(m)) exclusive_count_ -= 1;
  dprintfx(D_FULLDEBUG, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().data(),
           tag(m), name_.data(), count_all_, exclusive_count_);
  // Comes last because the lines above still read the machine, and this reference may be the one
  // that keeps it alive.
  m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
}

bool cmMachineGroup::isGrouped(cmMachine* m) { return members_.test(m->machine_index) != 0; }

void cmMachineGroup::setPending(cmMachine* m) {
  // A pending mark makes sense for members only, and pending_ is grown only when a member is
  // added.
  if (!isGrouped(m)) ZQEXCEPT("false");
  pending_.set(m->machine_index);
  dprintfx(D_FULLDEBUG, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
           m->name().data(), tag(m), name_.data(), count_all_, exclusive_count_);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
  if (!isGrouped(m)) ZQEXCEPT("false");
  pending_.clear(m->machine_index);
  dprintfx(D_FULLDEBUG, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n",
           m->name().data(), tag(m), name_.data(), count_all_, exclusive_count_);
}

// Does not require membership, unlike the two setters; a machine that has left reads as not
// pending because delMachine cleared its bit.
bool cmMachineGroup::isPending(cmMachine* m) { return pending_.test(m->machine_index) != 0; }

cmMachine* cmMachineGroup::getFirstMachine(iterator& it) {
  it = machines_.begin();
  return getNextMachine(it);
}

cmMachine* cmMachineGroup::getNextMachine(iterator& it) {
  if (it == machines_.end()) return nullptr;
  cmMachine* m = it->second;
  // The iterator moves on before the machine is returned, so the caller may remove that machine
  // from the group and still continue: erasing from a std::map leaves iterators to other entries
  // valid.
  ++it;
  return m;
}

bool cmMachineGroup::canGroup(cmMachine* m) {
  if (m->getMachineGroup() != nullptr) ZQEXCEPT("cm_machine->getMachineGroup()==__null");
  // The checks stop at the first that fails, so the log shows one differing attribute and not all
  // of them. The dynamic check comes first and already refuses a machine without a policy.
  const bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
  dprintfx(D_FULLDEBUG, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
           m->name().data(), tag(m), name_.data(), count_all_, exclusive_count_,
           rc ? "true" : "false");
  return rc;
}

bool cmMachineGroup::isIn(cmMachine* m) {
  if (m->getMachineGroup() == nullptr) ZQEXCEPT("cm_machine->getMachineGroup()!=__null");
  // Enforcement settings are left out, so a change in them alone does not move a machine that is
  // already grouped; they count only when it looks for a new group.
  const bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
  dprintfx(D_FULLDEBUG, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n",
           m->name().data(), tag(m), name_.data(), count_all_, exclusive_count_,
           rc ? "true" : "false");
  return rc;
}

bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
  dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)",
           m->name().data(), name_.data());
  const ZqRunpolicy* p = m->runpolicy();
  if (!p) return false;
  MachineSummaries& s = m->summaries;
  // The limits and summaries compared here are those of the run policy, run classes and adapters;
  // a change in one of them is enough to make isIn fail and send the machine to another group.
  return same("get_max_tasks_per_machine()", p->get_max_tasks_per_machine(), max_tasks_) &&
         same("get_dstg_max_tasks_per_machine()", p->get_dstg_max_tasks_per_machine(),
              dstg_max_tasks_) &&
         sameSummary("getRunclassSummary()", s.getRunclassSummary(*m) == summaries_.runclass()) &&
         sameSummary("getAdapterSummary()", s.getAdapterSummary(*m) == summaries_.adapter());
}

bool cmMachineGroup::isGroupable_static(cmMachine* m) {
  dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_static(cmMachine*)",
           m->name().data(), name_.data());
  MachineSummaries& s = m->summaries;
  // Every attribute copied by init for this purpose needs its comparison in this chain or in one
  // of the sibling checks. One copied but not compared would let unequal machines share a group,
  // and with it each other's evaluation.
  if (!(sameSummary("getResourceListSummary()",
                    s.getResourceListSummary(*m) == summaries_.resourceList()) &&
        same("get_smt_state()", static_cast<int>(m->affinity.smt), smt_state_) &&
        same("get_cpus()", m->cpus, cpus_) &&
        sameSummary("getMcmMgrSummary()", s.getMcmMgrSummary(*m) == summaries_.mcmMgr()) &&
        same("getPCoreMgrSiblingCnt()", m->affinity.getPCoreMgrSiblingCnt(),
             summaries_.sibling_count) &&
        same("get_real_memory()", static_cast<int64_t>(m->real_memory), real_memory_) &&
        same("get_large_page_size()", static_cast<int64_t>(m->large_page_size), large_page_size_) &&
        same("get_large_page_count()", static_cast<int64_t>(m->large_page_count),
             large_page_count_) &&
        same("get_total_real_memory()", static_cast<int64_t>(m->total_real_memory),
             total_real_memory_) &&
        same("check_state_avail()", m->check_state_avail() ? 1 : 0, avail_state_) &&
        sameSummary("getFeatureListSummary()",
                    s.getFeatureListSummary(*m) == summaries_.featureList()) &&
        sameSummary("getPoolListSummary()", s.getPoolListSummary(*m) == summaries_.poolList()) &&
        same("get_rset_support_type()", static_cast<int>(m->affinity.rsetSupport), rset_support_) &&
        same("get_machine_speed()", m->machine_speed, machine_speed_) &&
        same("get_master_node_exclusive()", m->master_node_exclusive, master_node_exclusive_) &&
        same("get_opsys()", m->opsys, opsys_) &&
        same("get_architecture()", m->architecture, architecture_) &&
        same("level()", m->level(), level_)))
    return false;
  const ZqRunpolicy* p = m->runpolicy();
  if (!p) return false;
  return same("get_machine_mode()", p->machine_mode, machine_mode_) &&
         same("getSTARTExpr()", m->getSTARTExpr(), summaries_.start_expr);
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
  dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_config(cmMachine*)",
           m->name().data(), name_.data());
  if (config_enforce_resources.load() == 0) return true;
  const MachineEnforcement& e = m->enforcement;
  return same("enforceResources()", e.resources, enforcement_.resources) &&
         same("enforceCpu()", e.cpu, enforcement_.cpu) &&
         same("enforceMemory()", e.memory, enforcement_.memory) &&
         same("enforceVMemory()", e.vmemory, enforcement_.vmemory) &&
         same("enforceLargePageMemory()", e.large_page, enforcement_.large_page);
}

void cmMachineGroup::cleanAllSummary() { summaries_.clean(name_.data()); }

// --- path

MachineGroupPath::~MachineGroupPath() {
  static const char* const fn = "MachineGroupPath::~MachineGroupPath()";
  // Members and groups hold references on each other: part them, then let the groups go.
  for (auto& e : groups_) {
    cmMachineGroup* g = e.second;
    // The extra reference keeps the group alive while its members drop theirs and until the lock
    // is released. With two members the count goes from 3 to 4, down to 2 as they leave, then to 1
    // and, with the table's own reference, to 0.
    g->get_ref(fn);
    g->writeLock(fn);
    cmMachineGroup::iterator it;
    while (cmMachine* m = g->getFirstMachine(it)) g->delMachine(m);
    g->unlock(fn);
    g->rel_ref(fn);
    g->rel_ref(fn);
  }
}

// --- machine

void cmMachine::setMachineGroup(cmMachineGroup* group) {
  if (group == machine_group_) return;
  // The new group is referenced and the pointer switched before the old group is released, since
  // that release may delete the old group and nothing must point to it then.
  if (group) group->get_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
  cmMachineGroup* old = machine_group_;
  machine_group_ = group;
  if (old) old->rel_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
}

int MachineGroupPath::count() {
  lock_.pr();
  int n = static_cast<int>(groups_.size());
  lock_.v();
  return n;
}

cmMachineGroup* MachineGroupPath::find(int index) {
  lock_.pr();
  auto it = groups_.find(index);
  cmMachineGroup* g = it == groups_.end() ? nullptr : it->second;
  // Taken while the table lock is still held; after its release another thread could remove the
  // group and drop the last reference before the caller had one.
  if (g) g->get_ref("MachineGroupPath::find(int)");
  lock_.v();
  return g;
}

void MachineGroupPath::groupMachine(cmMachine* m) {
  static const char* const fn = "void Hard::groupMachine(cmMachine*)";
  static const char* const lockName = "globalMachineGroup_lock";
  dprintfx(D_ENTRY, "grouping machine %s entered \n", m->name().data());
  m->writeLock(fn);
  cmMachineGroup* cur = m->getMachineGroup();
  cmMachineGroup* found = nullptr;
  bool stayed = false;
  bool protecting = false;
  if (cur) {
    const bool in = cur->isIn(m);
    cur->writeLock(fn);
    if (in) {
      // The machine's new report has just been found equal to the group's copies, so the group's
      // evaluation holds for it again.
      cur->unsetPending(m);
      cur->unlock(fn);
      stayed = true;
    } else {
      // delMachine gives up the machine's reference and another thread may drop the table's, so
      // this one keeps cur valid up to the end of the function, where it may be reused.
      cur->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
      protecting = true;
      cur->delMachine(m);
      cur->unlock(fn);
    }
  }
  // A machine without a run policy fits no group: it stays ungrouped and is evaluated alone.
  const bool groupable = !stayed && m->runpolicy() != nullptr;
  // Indices of groups that need no second look: the one just left and those asked in the first
  // walk.
  std::vector<int> visited;
  if (cur) visited.push_back(cur->index());
  // The first group of the table, in index order, that is not skipped and accepts m takes it.
  auto join = [&](const std::function<bool(int, cmMachineGroup*)>& skip) -> cmMachineGroup* {
    // The caller holds the table lock, shared or exclusive, so no group can leave the table
    // between canGroup and addMachine. No reference is taken for the returned pointer;
    // groupMachine uses it only to know that a place was found.
    for (auto& e : groups_) {
      if (skip(e.first, e.second) || !e.second->canGroup(m)) continue;
      e.second->writeLock(fn);
      e.second->addMachine(m);
      e.second->unlock(fn);
      return e.second;
    }
    return nullptr;
  };
  if (groupable) {
    lock_read(lock_, "globalMachineGroup_lock, canGroup others?", lockName);
    found = join([&](int index, cmMachineGroup* g) {
      if (g == cur) return true;
      visited.push_back(index);
      return false;
    });
    lock_release(lock_, "globalMachineGroup_lock, canGroup others?", lockName);
  }

  cmMachineGroup* reuse = nullptr;
  if (!stayed && cur) {
    // Machines join groups of the table under its lock, so with the lock held exclusively none can
    // slip into cur between the count and its removal. If another thread's machine joined earlier,
    // the count is not 0 and the group stays.
    lock_write(lock_, "globalMachineGroup_lock, current group reusable?", lockName);
    cur->readLock(fn);
    const unsigned n = cur->countAll();
    cur->unlock(fn);
    if (n == 0) {
      auto it = groups_.find(cur->index());
      // Another thread may have taken the emptied group out already; only the one that erases the
      // entry gives back the table's reference.
      if (it != groups_.end() && it->second == cur) {
        groups_.erase(it);
        cur->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
      }
      if (!found && groupable) reuse = cur;
    }
    lock_release(lock_, "globalMachineGroup_lock, current group reusable?", lockName);
  }

  if (groupable && !found) {
    lock_write(lock_, "globalMachineGroup_lock, try reuse/new.", lockName);
    // binary_search needs sorted input, and cur's index was put in first: leaving group 9 and
    // walking 3 and 5 gives 9, 3, 5. If the table now also holds 12, only 12 is asked.
    std::sort(visited.begin(), visited.end());
    // Groups that other threads made since the walk above are asked first, oldest first.
    found = join([&](int index, cmMachineGroup*) {
      return std::binary_search(visited.begin(), visited.end(), index);
    });
    if (!found) {
      cmMachineGroup* g = reuse ? reuse : new cmMachineGroup;
      // The group is filled before it enters the table, so other threads, which compare without
      // the group lock, never see half-copied attributes.
      g->init(*m);
      g->writeLock(fn);
      g->addMachine(m);
      g->unlock(fn);
      groups_[g->index()] = g;
      // This is the table's reference, given back when the group is removed; the member's own was
      // taken in addMachine.
      g->get_ref(
          "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
    }
    lock_release(lock_, "globalMachineGroup_lock, try reuse/new.", lockName);
  }
  // If cur was emptied and not reused, this may be its last reference and delete it, so cur must
  // not be used below.
  if (protecting) cur->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
  m->summaries.clean(m->name().data());
  m->unlock(fn);
  dprintfx(D_ENTRY, "grouping machine %s exiting.\n", m->name().data());
}
