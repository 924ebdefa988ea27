/*
 * Weighs a step's resource-set request against one machine and lists where its tasks would go.
 * checkRSetUsage first turns away requests whose type or core demand does not suit the machine,
 * then passes the rest to the CPU, module or core manager. The module manager reads the machine's
 * settings back through its owner pointer and returns here for the adapter part,
 * checkAffinityAdapterUsage. Results travel as a return code, a task count in tasksMet and
 * placements appended to the caller's list.
 */
#include "cm/machine/cmMachineAffinity.h"

#include <algorithm>

#include "lib/model/Step.h"
#include "lib/model/StepScheduleResult.h"
#include "zqapi/log/Debug.h"

namespace {

void tellStep(Step* step, const char* text) {
  if (step) step->addMessage(text);
}

}  // namespace

cmMachineAffinity::~cmMachineAffinity() {
  delete mcm_;
  delete pcore_;
  delete cpu_;
}

void cmMachineAffinity::setCpuManager(cmCpuManager* m) {
  // Handing in the manager already held must not delete it, hence the comparison; the owner is
  // then simply set again.
  if (m != cpu_) delete cpu_;
  cpu_ = m;
  if (cpu_) cpu_->owner = this;
}

void cmMachineAffinity::setMcmManager(cmMcmManager* m) {
  if (m != mcm_) delete mcm_;
  mcm_ = m;
  if (mcm_) {
    mcm_->owner = this;
    // A module added before this handover carries whatever owner its manager had then, so the
    // modules are bound again here, not just the manager.
    for (cmMcm* x : mcm_->mcmList()) x->owner = this;
  }
}

void cmMachineAffinity::setPCoreManager(cmPCoreManager* m) {
  if (m != pcore_) delete pcore_;
  pcore_ = m;
  siblingCnt_ = -1;
  if (pcore_) {
    pcore_->owner = this;
    for (cmPCore* c : pcore_->coreList()) c->owner = this;
  }
}

string cmMachineAffinity::usageText(const BitArray& cpus, int tasks) const {
  if (consumableCpus) {
    string out("Tasks Running = ");
    out += string(tasks);
    return out;
  }
  BitArray mine = cpus;
  if (cpu_) mine &= cpu_->realUsed();
  else mine.reset(0);
  return mine.to_string();
}

// The count is worked out anew on every call and written to the same member, so a reference kept
// from an earlier call changes with the next one.
int& cmMachineAffinity::getPCoreMgrSiblingCnt() {
  if (pcore_ == nullptr)
    siblingCnt_ = -1;
  else if (pcore_->coreList().empty())
    siblingCnt_ = 0;
  else
    siblingCnt_ = pcore_->coreList().front()->threads.ones();
  return siblingCnt_;
}

int switchAdapterAffinityTasks(ZqSwitchAdapter& adapter, const AdapterReq& req, int tasks,
                               std::vector<ZqAdapterUsage*>& usages, int when) {
  if (tasks <= 0 || !adapter.serves(req)) return 0;
  int n = tasks;
  if (req.subsystem == AdapterReq::SUBSYSTEM_US) {
    const int windows = when == 1 ? adapter.total_windows : adapter.freeWindowsVirtual();
    // Whole tasks only: 10 windows at 4 instances per task serve 2 tasks. A negative window count
    // is taken as 0, and an instance count below 1 as 1, which also avoids dividing by zero.
    n = std::min(n, std::max(windows, 0) / std::max(req.instances, 1));
  }
  // Each task gets its usage; an unlimited count of IP tasks is not spelled out one by one.
  for (int t = 0; t < n && t < kMaxPlacementSteps; ++t) {
    auto* u = new ZqAdapterUsage;
    u->adapterName = adapter.name;
    u->device = adapter.adapter_name;
    u->protocol = req.protocol;
    u->mode = req.subsystem == AdapterReq::SUBSYSTEM_US ? ZqAdapterUsage::MODE_US
                                                        : ZqAdapterUsage::MODE_IP;
    u->exclusive = req.sharing == AdapterReq::NOT_SHARED;
    u->networkId = adapter.network_id;
    u->instances = req.instances;
    // This reference belongs to the usages list; whoever empties the list has to give it up.
    u->get_ref("container");
    usages.push_back(u);
  }
  // May be larger than the number of usages appended, because the loop above stops at
  // kMaxPlacementSteps.
  return n;
}

int cmMachineAffinity::checkAffinityAdapterUsage(const AdapterReq* req, int tasks,
                                                 std::vector<ZqAdapterUsage*>& usages,
                                                 const std::vector<ZqSwitchAdapter*>& adapters,
                                                 int when) const {
  if (req == nullptr) return 0;
  int64_t sum = 0;
  for (ZqSwitchAdapter* a : adapters) {
    if (a == nullptr) continue;
    // Each adapter is asked only for the tasks still unserved: with 5 wanted and 3 served by the
    // first, the second is asked for 2. Hence the sum does not pass a positive tasks.
    sum += switchAdapterAffinityTasks(*a, *req, tasks - static_cast<int>(std::min<int64_t>(sum, tasks)),
                                      usages, when);
    if (sum >= tasks) break;
  }
  return static_cast<int>(std::min<int64_t>(sum, kNoTaskLimit));
}

int cmMachineAffinity::placeOnCpus(int cpusPerTask, int minTasks, int maxTasks,
                                   std::vector<RSetUsage*>& out, int when, int& tasksMet) const {
  std::vector<CpuUsage*> list;
  // Without a CPU manager nothing can be placed, which gives tasksMet 0 and the return code -1.
  tasksMet = cpu_ ? cpu_->check_usage(cpusPerTask, minTasks, maxTasks, list, nullptr, when) : 0;
  // Wrap first, release afterwards: the list's references have to last until the placements are
  // built.
  for (CpuUsage* u : list) out.push_back(new RSetUsage(u, nullptr));
  releaseUsages(list);
  return tasksMet == 0 ? -1 : 0;
}

int cmMachineAffinity::checkRSetUsage(const RSetReq& req, int minTasks, int maxTasks,
                                      std::vector<RSetUsage*>& out, int when, int& tasksMet,
                                      int& found) const {
  dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", name.data());
  // A copy, because the affinity settings are adjusted further down while the step's own request
  // must stay as it was.
  McmReq mcm = req.mcm;
  const PCoreReq core = req.pcore;
  const bool taskAffinity = core.kind != PCoreReq::NONE;
  const char* const mismatch =
      "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not "
      "match with this machine's rset support type\n";
  // A request without a resource set passes whatever the machine supports, and one with a core
  // demand is left to the next test.
  if (req.type != rsetSupport && req.type != RSET_NONE && !taskAffinity) {
    dprintfx(D_NEGOTIATE, "%s", mismatch);
    StepScheduleResult::storeMachineResult(
        StepScheduleResult::RSET_TYPE_MISMATCH,
        "This step cannot run on this machine since the step's rset request type %s does not "
        "match with this machine's rset support type %s\n",
        enum_to_string(static_cast<RSetSupportType>(req.type)), enum_to_string(rsetSupport));
    tasksMet = 0;
    return -2;
  }
  // A core demand needs a machine with module affinity, whatever resource-set type the request
  // names.
  if (taskAffinity && rsetSupport != RSET_MCM_AFFINITY) {
    dprintfx(D_NEGOTIATE, "%s", mismatch);
    StepScheduleResult::storeMachineResult(
        StepScheduleResult::REQUEST_NOT_MET,
        "This machine cannot not meet the %s request of this step. The number of tasks meeting "
        "the requirement = %d, needed = %d .\n",
        "Task Affinity", 0, minTasks);
    tasksMet = 0;
    return -2;
  }

  int rc = 0;
  // CPUs are placed here without regard to modules. Requests of type RSET_NONE on module-affinity
  // or user-defined machines are handled by later branches.
  if (req.type == RSET_CONSUMABLE_CPUS ||
      (req.type == RSET_NONE && rsetSupport != RSET_MCM_AFFINITY &&
       rsetSupport != RSET_USER_DEFINED)) {
    rc = placeOnCpus(req.cpuReq(), minTasks, maxTasks, out, when, tasksMet);
  } else if (req.type == RSET_MCM_AFFINITY) {
    if (taskAffinity && !consumableCpus) {
      string reason("ConsumableCpus is not configured on machine ");
      reason += name;
      char text[1024];
      snprintf(text, sizeof text,
               "The \" %s \"  requirement of this job step cannot be satisfied on this machine "
               "because of  the following reason : \" %s \".  The resource requirement can be "
               "satisfied for only %d of the %d tasks requested.\n",
               "processor core affinity", reason.data(), 0, minTasks);
      // The text goes through "%s" because it contains the machine's name, where a percent sign
      // would otherwise be read as a format.
      StepScheduleResult::storeMachineResult(StepScheduleResult::AFFINITY_REQUIREMENT, "%s", text);
      tellStep(req.step, text);
      dprintfx(D_ALWAYS, "%s.\n", text);
      tasksMet = 0;
      return -2;
    }
    if (cpu_) {
      int64_t total = cpu_->availCpusBArray().ones();
      // Only used CPUs that are also available are subtracted: 8 available and 3 in use, one of
      // those outside the available set, leave 6. When when is 1 usage is ignored.
      if (when != 1) total -= (cpu_->usedInWindow() & cpu_->availCpusBArray()).ones();
      int perTask = req.cpuReq();
      if (smt != SMT_ENABLED) {
        perTask = core.count;
        if (core.count < core.parallelThreads) {
          char text[512];
          snprintf(text, sizeof text,
                   "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                   name.data(), core.count, core.parallelThreads);
          tellStep(req.step, text);
          dprintfx(D_ALWAYS, "%s", text);
          tasksMet = 0;
          rc = -2;
        }
      }
      if (rc == 0) {
        // Computed in 64 bits, as the product of two ints could overflow.
        const int64_t needed = static_cast<int64_t>(minTasks) * perTask;
        dprintfx(D_NEGOTIATE, "Machine %s req_cpus %lld machine_total_cpus %lld.\n", name.data(),
                 static_cast<long long>(needed), static_cast<long long>(total));
        if (total < needed) {
          tasksMet = 0;
          // Tells a shortage from an impossibility. With 10 CPUs and 4 tasks of 4 CPUs, 16 are
          // needed but one task fits, so -1; at 12 CPUs per task not even one fits, so -2.
          rc = perTask <= total ? -1 : -2;
          dprintfx(D_NEGOTIATE, "Machine %s has only %lld cpus, needed %lld, reason %d.\n",
                   name.data(), static_cast<long long>(total), static_cast<long long>(needed), rc);
        }
      }
    }
    if (rc == 0) {
      // Has to come before the next test: adapter affinity dropped here counts as none there, so a
      // request with an allocation and no memory affinity becomes a memory preference.
      if (mcm.adpReq() && mcm.adpReq()->instances >= 2) mcm.adpAffinity = McmReq::SNI_NONE;
      if (mcm.memAffinity == McmReq::MEM_NONE && mcm.adpAffinity == McmReq::SNI_NONE &&
          mcm.allocation != McmReq::NOT_GIVEN)
        mcm.memAffinity = McmReq::MEM_PREF;
      if (mcm_) {
        rc = mcm_->check_usage(mcm, minTasks, maxTasks, out, nullptr, when, tasksMet, found);
      } else {
        // A machine that supports module affinity but reported no modules has none to give.
        tasksMet = 0;
        rc = -2;
      }
    }
  } else if (req.type == RSET_NONE && rsetSupport == RSET_MCM_AFFINITY) {
    if (taskAffinity) {
      std::vector<CpuUsage*> list;
      // The core manager does the placing here, so found receives its count; the plain CPU branch
      // below leaves found untouched.
      tasksMet = pcore_ ? pcore_->check_usage(core, minTasks, maxTasks, list, nullptr, when, found) : 0;
      for (CpuUsage* u : list) out.push_back(new RSetUsage(u, nullptr));
      releaseUsages(list);
      rc = tasksMet == 0 ? -1 : 0;
    } else if (consumableCpus && req.cpuReq() >= 1) {
      rc = placeOnCpus(req.cpuReq(), minTasks, maxTasks, out, when, tasksMet);
    } else {
      tasksMet = kNoTaskLimit;
    }
  } else if (req.type == RSET_USER_DEFINED || req.type == RSET_NONE) {
    tasksMet = kNoTaskLimit;
  } else {
    tasksMet = 0;
    rc = -2;
  }
  dprintfx(D_NEGOTIATE,
           "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
           name.data(), tasksMet, rc);
  return rc;
}
