/*
 * Turns the division of a step into orders, and for a start now also places and registers the step
 * here. Under the step's lock each share is paired by name with a cluster from the step's arrival
 * states, and the orders are only collected; they are queued once the lock is free. The order of
 * the calls matters: arrival states are reset before the chosen clusters are marked, and the step
 * is placed on its own node and its totals are written before the start collection gets it.
 */
#include "cm/scale/MainStart.h"

#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/scale/MainFlow.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

using namespace ScaleAcross;

namespace ScaleAcrossMain {

void assign_and_start_step_main(Hard& hard, cmStep* step, MetaScheduler::Shares& result, int delta) {
  static const char* const fn = "void MetaScheduler::assign_and_start_step_main()";
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr) return;
  const bool now = delta == 0;
  if (now) {
    // One dispatch time for the step on every cluster (and a fresh job key).
    step->dispatched(virtual_spaces()->timeOf(0));
    // Back to NOT_SENT for every cluster first, so that after the loop below only the clusters
    // that get a share now stand at RECEIVED.
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    std::vector<ZqMCluster*> all = sa->arrival_states.clusters();
    for (ZqMCluster* c : all) sa->arrival_states.state(c, NOT_SENT);
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
    releaseAll(all);
  }
  auto* start = new MetaOrderStartStep;
  start->_dispatch_time = step->dispatchTime;
  // The start order is built for a future start too, but then it is not queued and only its
  // reference is given back at the end.
  MetaOrderForScheduling* start_wrapper = orderFor(step, start);

  // Summed in 64 bits with saturation and clamped to int only when stored, so huge shares cannot
  // wrap the totals.
  int64_t nodes = 0, tasks = 0;
  std::vector<std::pair<ZqMCluster*, MetaOrderForScheduling*>> orders;
  lock_write(step->scale_across_lock, fn, "_scale_across_lock");
  // A start that is ordered again (the step came back idle) names only this start's clusters.
  if (now) sa->run_clusters.clear();
  std::vector<ZqMCluster*> arrived = sa->arrival_states.clusters();
  ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
  for (MetaResourceAllocation* share = result.list.next(at); share; share = result.list.next(at)) {
    ZqMCluster* target = nullptr;
    for (ZqMCluster* c : arrived)
      if (strcmpx(c->name.data(), share->cluster_name.data()) == 0) target = c;
    // A share whose cluster is not found gets no order, and its nodes and tasks stay out of the
    // step's totals.
    if (target == nullptr) {
      dprintfx(D_ALWAYS, "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
               share->cluster_name.data());
      continue;
    }
    const int64_t n = share->getNodeCount(), t = share->computeTotalTasks();
    nodes = addSaturating(nodes, n);
    tasks = addSaturating(tasks, t);
    share->_start_time_delta = delta;
    auto* assign = new MetaOrderAssignResources;
    assign->setAllocation(share);
    MetaOrderForScheduling* wrapper = orderFor(step, assign);
    if (now) {
      sa->run_clusters.push_back(target->name);
      sa->arrival_states.state(target, RECEIVED);
    }
    // releaseAll(arrived) below gives up the list's references before the orders are queued, so
    // each target needs one of its own until then.
    target->get_ref(fn);
    orders.emplace_back(target, wrapper);
    dprintfx(D_FULLDEBUG,
             "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, tasks/nodes "
             "[%d/%d], start_time_delta %d\n",
             target->name.data(), clampInt(t), clampInt(n), delta);
    string text, indent("\t>>");
    share->format(text, indent);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, "%s:\nResource Allocation is\n%s\n", fn, text.data());
  }
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  releaseAll(arrived);

  // The assignment first, then the start, in one list: the local cluster takes both at once.
  for (auto& o : orders) {
    if (now)
      queueMessages(o.first, {o.second, start_wrapper});
    else
      queueMessages(o.first, {o.second});
    o.second->rel_ref(fn);
    o.first->rel_ref(fn);
  }
  start_wrapper->rel_ref(fn);

  if (now) assign_step_main_node(hard, step);
  lock_write(step->scale_across_lock, fn, "_scale_across_lock");
  sa->total_nodes = clampInt(nodes);
  sa->total_tasks = clampInt(tasks);
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  if (now) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    collection->addStartingCMStep(step);
    Hard::registerStart(step, collection);
  }
}

void assign_step_main_node(Hard& hard, cmStep* step) {
  cm* d = cm::thecm;
  Machine* own = d ? d->centralManager() : nullptr;
  if (own == nullptr && d) own = d->localMachine();
  // dynamic_cast yields null for a null pointer as well as for another type of machine, so the one
  // test below covers both.
  cmMachine* self = dynamic_cast<cmMachine*>(own);
  if (self == nullptr) {
    dprintfx(D_ALWAYS, "SA: step %s has no main node: the negotiator's own machine is not known.\n",
             step->id().data());
    return;
  }
  auto* alloc = new Machine_Allocation;
  alloc->machine = self;
  alloc->num_tasks = 1;
  // Only entry 0 gets a run, one task on this machine, though the accumulator has as many entries
  // as the step has nodes, and at least one.
  const int entries = step->nodeCount() > 0 ? step->nodeCount() : 1;
  Accumulator acc(entries);
  acc.addRun(0, alloc);
  if (hard.virtual_assign_single_step(step, &acc) != 0)
    dprintfx(D_ALWAYS, "SA: step %s could not be planned on its main node %s.\n", step->id().data(),
             self->name().data());
  step->refreshMachineList();
}

}  // namespace ScaleAcrossMain
