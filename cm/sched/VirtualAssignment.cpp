// What the backfill scheduler plans for a step and the start order relies on: the machines
// node selection chose, recorded on the step (its machine array, each node's machines with
// the CPU and adapter usages the affinity check reserved, its adapter requests assigned on
// the adapters) for the spaces from the current one to the last its run interferes with; the
// check that the machines it was planned on are still there, and the undoing of the plan
// when the step does not start after all.
#include <algorithm>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

// Bit of the step flags word: an "sn_all" request is assigned on every network.
constexpr int kAllNetworks = 0x400000;

// The step's nodes in list order.
std::vector<Node*> nodesOf(cmStep* step) {
  std::vector<Node*> out;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) out.push_back(n);
  return out;
}

// Every allocation of the accumulator's run lists, entry by entry.
template <class Fn>
void eachRunAllocation(Accumulator* acc, int entries, Fn fn) {
  for (int i = 0; i < entries && i < acc->entries; ++i) {
    UiList<Machine_Allocation>& list = acc->runlist[static_cast<size_t>(i)];
    UiLink<Machine_Allocation>* at = nullptr;
    for (Machine_Allocation* a = list.next(at); a; a = list.next(at)) fn(i, a);
  }
}

void refusePlan(const string& text) {
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
}

}  // namespace

int Hard::virtual_assign_step(cmStep* step, Accumulator* acc) {
  if (!step->isCoscheduled() || step->job == nullptr) return virtual_assign_single_step(step, acc);
  static const char* const fn = "int Hard::virtual_assign_step(cmStep*, Accumulator*)";
  // The k-th step of the group from the k-th accumulator of the chain; one refusal undoes
  // the steps planned before it, so the group is planned whole or not at all.
  std::vector<cmStep*> planned;
  int rc = 0;
  Accumulator* a = acc;
  UiLink<Step>* link = nullptr;
  for (Step* each = step->job->getFirstCoscheduleStep(link); each && rc == 0;
       each = step->job->getNextCoscheduleStep(link)) {
    auto* s = dynamic_cast<cmStep*>(each);
    if (s == nullptr) continue;
    if (s != step) Step::writeLock(s, fn, __LINE__);
    if (a == nullptr) {
      string text;
      dprintfToBuf(text, 3, "Step %s cannot be planned: its coscheduled group has no machines for it.\n",
                   s->id().data());
      refusePlan(text);
      rc = -1;
    } else {
      rc = virtual_assign_single_step(s, a);
      if (rc == 0) planned.push_back(s);
      a = a->next;
    }
    if (s != step) Step::unlock(s, fn, __LINE__);
  }
  if (rc != 0)
    for (cmStep* s : planned) {
      if (s != step) Step::writeLock(s, fn, __LINE__);
      virtual_unassign_single_step(s);
      if (s != step) Step::unlock(s, fn, __LINE__);
    }
  return rc;
}

int Hard::virtual_assign_single_step(cmStep* step, Accumulator* acc) {
  dprintfx(D_SCHED_CALLS, "virtual_assign_single_step: Entered\n");
  dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s)\n", step->id().data());
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  const int entries = static_cast<int>(nodes.size());
  string text;
  if (acc == nullptr) {
    dprintfToBuf(text, 3, "Step %s cannot be planned: no machines were selected for it.\n", id);
    refusePlan(text);
    dprintfx(D_SCHED_CALLS, "virtual_assign_single_step: Exiting(%d)\n", -1);
    return -1;
  }
  // The machine array holds one slot per node instance; a plan that needs more (or a step
  // whose array could not be made) is refused before anything is recorded.
  int machines = 0;
  std::vector<cmMachine*> held;
  eachRunAllocation(acc, entries, [&](int, Machine_Allocation* a) {
    ++machines;
    if (a->machine) held.push_back(a->machine);
  });
  // Machines that joined after the step arrived may give it more slots than its array was
  // made with, never more than it asks for.
  if (step->has_run_mach && machines > static_cast<int>(step->run_mach.size()) && machines <= step->instanceTotal())
    step->run_mach.resize(static_cast<size_t>(machines), nullptr);
  if (!step->has_run_mach || machines > static_cast<int>(step->run_mach.size())) {
    dprintfToBuf(text, 3, "Step %s cannot be planned on %d machines: its machine array holds %d.\n", id, machines,
                 step->has_run_mach ? static_cast<int>(step->run_mach.size()) : 0);
    refusePlan(text);
    dprintfx(D_SCHED_CALLS, "virtual_assign_single_step: Exiting(%d)\n", -1);
    return -1;
  }
  SavedSpaceWindow saved;
  virtual_spaces()->last = computeLastInterferingVirtualSpace(step);
  // Each machine once, in index order, whatever nodes share it.
  PreemptResourcesTracker::lockMachinesOf(held);
  step->assigned_count = 0;
  int rc = 0;
  for (int i = 0; i < entries && i < acc->entries && rc == 0; ++i) {
    Node* node = nodes[static_cast<size_t>(i)];
    const int T = acc->task_count;
    UiList<Machine_Allocation>& list = acc->runlist[static_cast<size_t>(i)];
    UiLink<Machine_Allocation>* at = nullptr;
    for (Machine_Allocation* a = list.next(at); a && rc == 0; a = list.next(at)) {
      cmMachine* m = a->machine;
      if (m == nullptr) continue;
      step->run_mach[static_cast<size_t>(step->assigned_count)] = m;
      if (step->assigned_count == 0) step->first_machine = m;
      step->assigned_count += 1;
      int first = 0;
      for (int t = 0; t < a->num_tasks && rc == 0; ++t) {
        NodeMachineUsage* u = node->addMachine(m);
        const int count = node->initiatorCount(0);
        virtual_assign_cpus_adps(u, a, count, first);
        first += count;
        if (!u->skip) rc = virtual_assign_adapters(step, node, a, u, T);
      }
    }
    node->compactMachines();
  }
  virtual_free_res_adapters(step);
  PreemptResourcesTracker::unlockMachinesOf(held);
  // A Grallix step runs its script on its machine and its program on the partition the
  // search chose.
  if (rc == 0 && step->jobType == Step::JOB_GRALLIX) rc = virtual_assign_grallix(step, acc);
  // An adapter that refused a request leaves no half plan: the step would start without
  // its windows.
  if (rc != 0) virtual_unassign_single_step(step);
  dprintfx(D_SCHED_CALLS, "virtual_assign_single_step: Exiting(%d)\n", rc);
  return rc;
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* alloc, int count, int first) {
  if (usage == nullptr || alloc == nullptr) return;
  usage->assignAffinityUsages(alloc->cpu_usages, alloc->adp_usages, count, first);
}

int Hard::virtual_assign_adapters(cmStep* step, Node* node, Machine_Allocation* alloc, NodeMachineUsage* usage,
                                  int task_count) {
  dprintfx(D_SCHED_CALLS, "virtual_assign_adapters: Entered\n");
  if (alloc == nullptr || alloc->machine == nullptr || usage == nullptr)
    ZQEXCEPT("virtual_assign_adapters: no machine allocation for step %s.", step->id().data());
  cmMachine* m = alloc->machine;
  const char* id = step->id().data();
  dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n", id,
           m->name().data(), task_count);
  const int tasks = node->initiatorCount(0);
  int rc = 0;
  auto refused = [&](ZqError* err) {
    err->explain(D_ALWAYS);
    delete err;
    string text;
    dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name().data());
    refusePlan(text);
    rc = -1;
  };
  if (step->adapterReqCount() > 0) {
    for (int t = 0; t < tasks && rc == 0; ++t) {
      ContextList<ZqAdapter>::cursor_t cursor = nullptr;
      for (ZqAdapter* a = m->adapters.list.next(cursor); a && rc == 0; a = m->adapters.list.next(cursor)) {
        if (!a->isUsableForAssignment()) continue;
        ZqAdapter_Allocation* aa = alloc->getAdapterAllocation(*a);
        for (int k = 0; k < aa->satisfiedCount() && rc == 0; ++k) {
          AdapterReq* req = aa->satisfiedReq(k);
          if (req == nullptr || !a->serves(*req)) continue;
          if ((step->flags & kAllNetworks) && req->isAllNetworks()) req->allNetworks = 1;
          ZqError* err = a->assignVirtual(*req, *usage, aa);
          req->allNetworks = 0;
          if (err) {
            refused(err);
            break;
          }
          adapter_holds_.push_back({a, req});
          dprintfx(D_FULLDEBUG,
                   "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n", id,
                   req->sharing == AdapterReq::NOT_SHARED ? 1 : 0, req->subsystem == AdapterReq::SUBSYSTEM_US ? 1 : 0,
                   req->protocol.data(), tasks);
        }
      }
    }
  } else if (step->jobType == Step::JOB_PARALLEL) {
    // The interface the step names for this node, else the machine's own (its host name).
    const char* ifname = m->name().data();
    if (step->hostList.size() > 0 && node->hostIndex >= 0 && node->hostIndex < step->hostList.size())
      ifname = step->hostList[node->hostIndex].data();
    if (ZqAdapter* a = m->get_adapter_by_ifname(ifname)) {
      AdapterReq ip(a->name.data(), "NOT SPECIFIED", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 1, 0);
      for (int t = 0; t < tasks && rc == 0; ++t)
        if (ZqError* err = a->assignVirtual(ip, *usage, nullptr)) refused(err);
      dprintfx(D_FULLDEBUG, "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
               id, ip.protocol.data(), tasks);
    }
  }
  dprintfx(D_SCHED_CALLS, "virtual_assign_adapters: Exiting(%d)\n", rc);
  return rc;
}

void Hard::virtual_free_res_adapters(cmStep*) {
  dprintfx(D_SCHED_CALLS, "virtual_free_res_adapters: Entered\n");
  // Each assignment held its windows on the adapter while the step was being planned; the
  // plan itself is counted by the tracker from the usages recorded.
  for (auto& [adapter, req] : adapter_holds_) adapter->subtractRequirement(*req, 1);
  adapter_holds_.clear();
  dprintfx(D_SCHED_CALLS, "virtual_free_res_adapters: Exiting(%d)\n", __LINE__);
}

bool Hard::verify_assigned_resources(cmStep* step) {
  ZqCluster* cluster = Scheduler::cluster;
  if (cluster && cluster->isScaleAcrossMain()) return true;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      auto* m = dynamic_cast<cmMachine*>(a->object);
      if (m && m->onServerpath()) continue;
      dprintfx(D_NEGOTIATE, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
               a->object ? a->object->name().data() : "(null)");
      return false;
    }
  }
  return true;
}

void Hard::virtual_unassign_step(cmStep* step) {
  static const char* const fn = "static void Hard::virtual_unassign_step(cmStep*)";
  eachCoscheduledStep(step, fn, virtual_unassign_single_step);
}

void Hard::virtual_unassign_single_step(cmStep* step) {
  dprintfx(D_ENTRY, "virtual_unassign_single_step: Entered\n");
  dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().data());
  const char* id = step->id().data();
  if (ZqCluster* cluster = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = cluster->resources.list.next(rc); r; r = cluster->resources.list.next(rc))
      r->deleteUsage(id);
  }
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      if (a->object) {
        ContextList<ZqResource>::cursor_t rc = nullptr;
        for (ZqResource* r = a->object->resources.list.next(rc); r; r = a->object->resources.list.next(rc))
          r->deleteUsage(id);
      }
      if (a->attribute) a->attribute->unassignAffinityUsages();
    }
  }
  step->removeDispatchData();
  for (int i = 0; i < step->assigned_count && i < static_cast<int>(step->run_mach.size()); ++i)
    step->run_mach[static_cast<size_t>(i)] = nullptr;
  step->assigned_count = 0;
  // An idle step holds no machines but those its plan gave it: kept, the next plan would add
  // its machines on top of them. A preempted or running step's machines are its own.
  if (step->state == Step::IDLE) {
    step->removeMachines();
    step->first_machine = nullptr;
  }
  if (step->jobType == Step::JOB_GRALLIX) {
    if (StepGrallix* gx = step->grallix.find()) gx->gxPartitionId = "";
    step->virtually_counted = 0;
    step->gx_partition_assigned = 0;
  }
  dprintfx(D_ENTRY, "virtual_unassign_single_step: Exiting(%d)\n", __LINE__);
}
