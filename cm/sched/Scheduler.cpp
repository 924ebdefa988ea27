/*
 * Does the scheduler's work outside the machine search: grouping classes into domains, marking
 * machine changes, reading affinity requests, taking in new jobs, keeping the wall-clock queues
 * and tracing resource inventories. Initialisation first numbers the classes and then merges the
 * numbers of classes that meet on a machine, each phase under its own lock. Jobs pass from the
 * daemon's list through its intake to the caller, together with their references. The inventory
 * traces share one routine for machines and cluster, which counts planned use only for machines.
 */
#include "cm/sched/Scheduler.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/RSetReq.h"
#include "cm/sched/Machine_Allocation.h"
#include "lib/model/Node.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

ZqCluster* Scheduler::cluster = nullptr;

Scheduler::Scheduler(int kind, int flag, void* data, int bits)
    : scheduler_type(kind), NumberOfBits(bits > 0 ? bits : 32), flag_(flag), data_(data) {
  (void)flag_;
  (void)data_;
}

std::vector<cmMachine*> Scheduler::machineTree() {
  std::vector<cmMachine*> out;
  for (Machine* each : Machine::machines()) {
    auto* m = dynamic_cast<cmMachine*>(each);
    if (m != nullptr && m->isCurrent()) out.push_back(m);
  }
  // scheduler_init merges domains in this order, so sorting by index keeps its result independent
  // of the order in which the machines were stored.
  std::sort(out.begin(), out.end(),
            [](cmMachine* a, cmMachine* b) { return a->machine_index < b->machine_index; });
  return out;
}

namespace {

struct DomainWalk {
  int next = 1;
};

// Gives the scanned classes 1, 2, 3 and so on, so that each starts in a domain of its own before
// scheduler_init merges them.
void numberClass(ClassRec* c, void* walk, void*) { c->domain = static_cast<DomainWalk*>(walk)->next++; }

}  // namespace

void Scheduler::scheduler_init() {
  static const char* const fn = "virtual void Scheduler::scheduler_init()";
  cmModel& model = cmModel::the();
  lock_write(model.classpath.lock(), fn, "classpath");
  DomainWalk walk;
  model.classpath.do_scan(numberClass, &walk, nullptr);
  lock_release(model.classpath.lock(), fn, "classpath");

  std::vector<int> domains;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  // Say classes A, B and C have domains 1, 2 and 3. A machine running A and B takes the minimum,
  // 1, for both. The next, running B and C, finds B's 1 already listed, so C becomes 1 as well and
  // the count stays at one domain.
  for (cmMachine* m : machineTree()) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().data());
    m->writeLock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().data());
    bool existing = false;
    int candidate = 99999999;
    const std::vector<RunClassRec*> runclasses = m->runclassList();
    for (RunClassRec* r : runclasses) {
      if (r->class_rec == nullptr) continue;
      const int d = r->class_rec->domain;
      if (std::find(domains.begin(), domains.end(), d) != domains.end()) {
        existing = true;
        // A listed domain wins over a smaller unlisted one seen earlier in the loop: with 2
        // unlisted and 5 listed, the machine's classes get 5.
        candidate = d;
        break;
      }
      candidate = std::min(candidate, d);
    }
    // The class records are shared between machines, so the new number is what later machines in
    // this pass will see.
    for (RunClassRec* r : runclasses)
      if (r->class_rec) r->class_rec->domain = candidate;
    if (!existing) domains.push_back(candidate);
    dprintfx(D_FULLDEBUG, "For machine %s, existing domain is %d, its domain is %d\n",
             m->name().data(), existing ? 1 : 0, candidate);
    m->unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n",
             m->name().data());
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  number_of_domains = static_cast<int>(domains.size());
  dprintfx(D_FULLDEBUG, "Number of domains is %d\n", number_of_domains);
}

void Scheduler::inform_changes(cmMachine* machine) {
  const int64_t now = cmModel::now();
  // Without a machine only the domain time moves. It is stored after the machine's own time, so a
  // thread that sees the new domain time does not find the old machine time behind it.
  if (machine) machine->changed_time = now;
  domain_changed_time.store(now);
  dprintfx(D_FULLDEBUG,
           "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
           machine ? machine->name().data() : "", i64toi32(now));
}

void Scheduler::parseMcmOptions(const char* text, McmReq& mcm) {
  struct Option {
    const char* word;
    int McmReq::*group;
    int value;
  };
  static const Option options[] = {
      {"mcm_mem_req", &McmReq::memAffinity, McmReq::MEM_REQ},
      {"mcm_mem_pref", &McmReq::memAffinity, McmReq::MEM_PREF},
      {"mcm_mem_none", &McmReq::memAffinity, McmReq::MEM_NONE},
      {"mcm_sni_req", &McmReq::adpAffinity, McmReq::SNI_REQ},
      {"mcm_sni_pref", &McmReq::adpAffinity, McmReq::SNI_PREF},
      {"mcm_sni_none", &McmReq::adpAffinity, McmReq::SNI_NONE},
      {"mcm_accumulate", &McmReq::allocation, McmReq::ACCUMULATE},
      {"mcm_distribute", &McmReq::allocation, McmReq::DISTRIBUTE},
  };
  if (text == nullptr) return;
  const std::string all(text);
  size_t at = 0;
  while (at < all.size()) {
    const size_t from = all.find_first_not_of(" \t", at);
    if (from == std::string::npos) break;
    // The last word may have no blank after it; the search then gives npos, which the minimum
    // turns into the length of the text.
    const size_t to = std::min(all.find_first_of(" \t", from), all.size());
    const std::string word = all.substr(from, to - from);
    at = to;
    // A group is written only while it is NOT_GIVEN, so the caller must pass it in that state.
    // From "mcm_mem_pref mcm_mem_req mcm_sni_none" the memory group keeps MEM_PREF, the adapter
    // group gets SNI_NONE and the distribution group stays unset.
    for (const Option& o : options)
      if (stricmp(word.c_str(), o.word) == 0 && mcm.*o.group == McmReq::NOT_GIVEN) mcm.*o.group = o.value;
  }
}

bool Scheduler::fillRSetReq(cmStep& step, RSetReq& req) {
  const char* text = step.stepVars().rare.view().rset.data();
  // Set before the early return, so a step without a resource set still leaves a definite
  // RSET_NONE in the request.
  req.step = &step;
  req.type = RSET_NONE;
  if (text == nullptr || *text == 0 || stricmp(text, "RSET_NONE") == 0) return false;
  if (stricmp(text, "RSET_MCM_AFFINITY") == 0) {
    req.type = RSET_MCM_AFFINITY;
    parseMcmOptions(step.stepVars().rare.view().mcmAffinity.data(), req.mcm);
  } else if (stricmp(text, "RSET_CONSUMABLE_CPUS") == 0)
    req.type = RSET_CONSUMABLE_CPUS;
  else
    req.type = RSET_USER_DEFINED;
  return true;
}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
  static const char* const fn = "virtual void Scheduler::processNewJobs(std::vector<cmJob*>*)";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  lock_write(daemon->new_jobs_lock, fn, "new_jobs_list");
  SimpleVector<cmJob*>& jobs = daemon->new_jobs_list;
  // Counted only for a list that is not empty, so idle calls do not make earlier search results
  // look outdated.
  if (jobs.size() > 0) ++intake_count;
  daemon->process_received_steps(&jobs);
  for (int i = 0; i < jobs.size(); ++i) {
    if (jobs[i] == nullptr) continue;
    if (out != nullptr)
      out->push_back(jobs[i]);
    else
      jobs[i]->rel_ref(fn);
  }
  // Cleared under the lock that guarded the walk; after an earlier release, a job added in between
  // would be lost.
  jobs.clear();
  lock_release(daemon->new_jobs_lock, fn, "new_jobs_list");
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step == nullptr) return;
  const int st = step->state;
  const bool off = st == Step::IDLE || st == Step::COMPLETED || st == Step::REMOVED;
  const bool on = st == Step::PENDING || st == Step::RUNNING;
  if (!off && !on) return;
  ZqLimit* limit = step->stepVars().wallClock();
  // One row each for the hard and the soft limit; the queue is held by reference so that the loop
  // changes the daemon's own queues.
  struct Kind {
    int64_t limit;
    WallClockQueue& queue;
    int64_t end;
    const char* added;
    const char* removed;
  } kinds[] = {
      {limit ? i64toi32(limit->hard) : -1, daemon->time_delay_queues.wallclock_hard_queue,
       step->hard_end_time,
       "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
       "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n"},
      {limit ? i64toi32(limit->soft) : -1, daemon->time_delay_queues.wallclock_soft_queue,
       step->soft_end_time,
       "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
       "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n"},
  };
  for (Kind& k : kinds) {
    // Without a limit record both rows carry -1 and nothing is queued. With a hard limit of 3600
    // and a soft one of -1, a running step enters the hard queue only.
    if (k.limit == -1) continue;
    if (on) {
      if (k.queue.enqueue(step)) dprintfx(D_FULLDEBUG, k.added, step->id().data(), i64toi32(k.end));
    } else if (k.queue.dequeue(step)) {
      dprintfx(D_FULLDEBUG, k.removed, step->id().data());
    }
  }
}

// --- Inventory dumps ---

namespace {

constexpr uint64_t kConsMask = D_CONS | D_FULLDEBUG;
constexpr uint64_t kMachineMask = D_CONS | D_ADAPTER | D_FULLDEBUG;
constexpr uint64_t kClusterMask = D_CONS | D_NEGOTIATE | D_FULLDEBUG;

bool schedulingBy(const char* name) {
  if (Scheduler::cluster == nullptr) return false;
  const Vector<string>& names = Scheduler::cluster->schedule_by_resources;
  for (int i = 0; i < names.size(); ++i)
    if (stricmp(names[i].data(), name) == 0) return true;
  return false;
}

// The greatest use of the resource, real or in any virtual space.
uint64_t maximumUse(ZqResource& r, bool cluster) {
  uint64_t most = cluster ? r.amount.getReal() : r.used();
  // For the cluster, real use alone counts. For a machine with 2 in use and a peak of 5 over the
  // virtual spaces the result is 5; without spaces the range would end at -1, hence the count
  // test.
  if (!cluster) {
    VirtualSpaceTable* spaces = virtual_spaces();
    if (spaces->count > 0) most = std::max<uint64_t>(most, r.amount.getVirtual(0, spaces->count - 1));
  }
  return most;
}

void inventoryLines(ContextList<ZqResource>& list, bool cluster) {
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = list.list.next(cursor); r; r = list.list.next(cursor)) {
    const uint64_t use = maximumUse(*r, cluster);
    // The amounts are unsigned: a use of 10 against a total of 8 gives 0 available instead of
    // wrapping to a huge number.
    const uint64_t avail = use > r->initial ? 0 : r->initial - use;
    dprintfx(kConsMask, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name.data(),
             static_cast<long long>(avail), static_cast<long long>(r->initial),
             schedulingBy(r->name.data()) ? " " : "(NOT scheduling by)");
    if (use != 0) {
      const string usage = static_cast<string>(r->amount);
      dprintfx(kConsMask, "CONS| %s", usage.data());
    }
  }
}

}  // namespace

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
  if (machine == nullptr || !dprintf_flag_is_set(kConsMask)) return;
  dprintfx(kConsMask, "CONS| Consumable Resource inventory for machine %s: \n", machine->name().data());
  inventoryLines(machine->resources, false);
}

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
  if (machine == nullptr || !dprintf_flag_is_set(kMachineMask)) return;
  if (machine->adapters.list.count > 0) {
    dprintfx(kMachineMask, "adapter list size is %d\n", machine->adapters.list.count);
    ContextList<ZqAdapter>::cursor_t cursor = nullptr;
    for (ZqAdapter* a = machine->adapters.list.next(cursor); a; a = machine->adapters.list.next(cursor)) {
      if (a->isType(KIND_ZqSwitchAdapter) && (a->total_windows > 0 || a->memory > 0))
        dprintfx(kMachineMask,
                 "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                 a->name.data(), a->network_type.data(), a->used_windows, a->logical_id, 1,
                 a->total_windows, static_cast<unsigned long long>(a->memory));
      else
        dprintfx(kMachineMask, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                 a->name.data(), a->network_type.data(), a->used_windows, a->logical_id, 1);
    }
  }
  // Stands outside the adapter test so that a machine without adapters still gets its resource
  // lines.
  consumableResourceInventoryForMachine(machine);
}

void Scheduler::consumableResourceInventoryForCluster() {
  if (!dprintf_flag_is_set(kConsMask)) return;
  dprintfx(kConsMask, "CONS| Consumable Resource inventory for cluster:\n");
  if (cluster) inventoryLines(cluster->resources, true);
}

namespace {
void classInventory(ClassRec* c, void*, void*) {
  dprintfx(D_ALWAYS, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name,
           c->num_node_avail.getReal(), c->num_init_avail.getReal());
}
}  // namespace

void Scheduler::printResourceInventoryForCluster() {
  static const char* const fn = "static void Scheduler::printResourceInventoryForCluster()";
  if (!dprintf_flag_is_set(kClusterMask)) return;
  // Done before the classpath lock is taken, so the lock covers only the class scan.
  consumableResourceInventoryForCluster();
  dprintfx(D_ALWAYS, "ZQ: Resource inventory: \n");
  cmModel& model = cmModel::the();
  lock_write(model.classpath.lock(), fn, "classpath");
  model.classpath.do_scan(classInventory, nullptr, nullptr);
  lock_release(model.classpath.lock(), fn, "classpath");
}
