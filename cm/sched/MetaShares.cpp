/*
 * Turns a node selection into a share counted by tasks per machine, and later cuts that selection
 * down to the counts assigned. createMap walks the run lists and files each machine allocation
 * through LocalMetaShare::add, which keeps the share's counts and the local machine lists in step.
 * The result hangs on the selection, where trim finds it again by dynamic_cast and moves machines
 * from its lists into a new selection. trim therefore depends on createMap having run on the same
 * selection, and it uses up the lists it reads.
 */
#include "cm/sched/MetaShares.h"

#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/scale/MetaScheduler.h"
#include "lib/model/Node.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// Blocking (a factor or packing) lets machines run different numbers of tasks; without it
// every machine of a node specification runs the specification's initiators.
bool byNodes(cmStep* step) { return step->stepVars().blocking == 0; }

const char* machineName(Machine_Allocation* a) {
  return a->machine ? a->machine->name().data() : "(none)";
}

// Lent nodes: the second specification's machines came from the first's, whose consumable
// resource requests were the ones checked. Each request of target takes, in every virtual
// space, the state of its namesake in reference (a request without one is left alone).
void refreshRequestStates(ResourceReqList& target, ResourceReqList& reference) {
  ContextList<ZqResourceReq>::cursor_t at = nullptr;
  for (ZqResourceReq* r = target.list.next(at); r; r = target.list.next(at)) {
    ZqResourceReq* from = reference.getResourceReq(r->name.data());
    if (from == nullptr) continue;
    for (int s = 0; s < from->req_state.size(); ++s) {
      // States the target already has are overwritten and further ones appended: with 3 in the
      // reference and 1 in the target, index 0 is replaced and 1 and 2 are added. Surplus target
      // states stay.
      if (s < r->req_state.size())
        r->req_state[s] = from->req_state[s];
      else
        r->req_state.insert(from->req_state[s]);
    }
  }
}

Task* firstTask(Node* node) {
  ContextList<Task>::cursor_t at = nullptr;
  return node->tasks.list.next(at);
}

Task* firstTaskWithInstances(Node* node) {
  ContextList<Task>::cursor_t at = nullptr;
  for (Task* t = node->tasks.list.next(at); t; t = node->tasks.list.next(at))
    if (t->instanceCount > 0) return t;
  return nullptr;
}

}  // namespace

LocalMetaShare::LocalMetaShare(MetaResourceAllocation* share) : share_(share) {
  share_->get_ref("LocalMetaShare");
}

// Only allocations still listed are released here; those trim took out have had their group
// reference dropped there.
LocalMetaShare::~LocalMetaShare() {
  for (Group& g : groups_)
    for (Machine_Allocation* a : g.machines) a->rel_ref("~LocalMetaShare");
  share_->rel_ref("~LocalMetaShare");
}

int LocalMetaShare::rel_ref(const char*) {
  int n = --refs_;
  if (n == 0) delete this;
  return n;
}

// The pointer leads into groups_, so it holds only until add makes another group.
std::vector<Machine_Allocation*>* LocalMetaShare::machinesOf(int id) {
  for (Group& g : groups_)
    if (g.node_set_id == id) return &g.machines;
  return nullptr;
}

// Machines with 4, 4 and 2 tasks give group 4 a count of 2 and group 2 a count of 1. The share's
// groups must have been made by this object: a group found in the share but absent from groups_
// would make machinesOf return null below.
void LocalMetaShare::add(int tasks, Machine_Allocation* a) {
  TaskNodeAllocation* group = nullptr;
  share_->forEachGroup([&](TaskNodeAllocation& g) {
    if (group == nullptr && g._tasks_per_node == tasks) group = &g;
  });
  if (group == nullptr) {
    group = share_->addGroup(0, tasks, tasks);
    groups_.push_back(Group{tasks, {}});
  }
  group->_node_count += 1;
  a->get_ref("LocalMetaShare::add");
  machinesOf(group->_node_set_id)->push_back(a);
}

// The cast also gives null when the selection holds some other kind of AccumulatorHeld. No
// reference is taken for the caller.
MetaResourceAllocation* shareOf(Accumulator* selection) {
  auto* local = dynamic_cast<LocalMetaShare*>(selection ? selection->meta_allocation : nullptr);
  return local ? local->share() : nullptr;
}

int metaShareable(cmStep* step, const char* fn) {
  const std::string why = MetaScheduler::refusal(DivisionStep::of(*step));
  if (why.empty()) return 1;
  dprintfx(D_ALWAYS, "%s: SA: %s\n", fn, why.c_str());
  return 0;
}

MetaResourceAllocation* createMap(cmStep* step, Accumulator* selection) {
  static const char* const fn =
      "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
  if (!metaShareable(step, fn)) return nullptr;
  auto* share = new MetaResourceAllocation;
  // This reference is the caller's; the LocalMetaShare built below takes a separate one.
  share->get_ref(fn);
  if (ZqConfig::this_cluster) share->cluster_name = ZqConfig::this_cluster->get_text("CLUSTER_NAME");
  auto* local = new LocalMetaShare(share);
  local->get_ref(fn);
  const bool nodes = byNodes(step);
  UiLink<Node>* link = nullptr;
  int i = 0;
  // Node specifications and run lists are paired by position, and the walk ends with the shorter
  // of the two.
  for (Node* node = step->getFirstNode(link); node && i < selection->entries;
       node = step->getNextNode(link), ++i) {
    UiLink<Machine_Allocation>* at = nullptr;
    UiList<Machine_Allocation>& list = selection->runlist[static_cast<size_t>(i)];
    for (Machine_Allocation* a = list.next(at); a; a = list.next(at)) {
      // By nodes, the allocation's own num_tasks is passed over, and every machine of the
      // specification counts with its initiators.
      const int tasks = nodes ? node->initiatorCount(0) : a->num_tasks;
      dprintfx(D_FULLDEBUG, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", fn, i, machineName(a),
               tasks);
      local->add(tasks, a);
    }
  }
  selection->setMetaResourceAllocation(local);
  local->rel_ref(fn);  // the selection's reference stands
  return share;
}

Accumulator* trim(MetaResourceAllocation* assigned, cmStep* step, Accumulator* saved) {
  static const char* const fn = "Accumulator* MetaResourceAllocation::trim(cmStep*, Accumulator*)";
  if (!metaShareable(step, fn)) return nullptr;
  auto* local = dynamic_cast<LocalMetaShare*>(saved ? saved->meta_allocation : nullptr);
  if (local == nullptr) {
    dprintfx(D_ALWAYS, "%s: SA: the saved selection of step %s carries no share.\n", fn,
             step->id().data());
    return nullptr;
  }
  auto* cut = new Accumulator(saved->entries);
  cut->fabric = saved->fabric;
  cut->fabric_count = saved->fabric_count;
  // The count starts at 0 and grows with each machine actually moved.
  cut->setTaskCount(0);
  const bool nodes = byNodes(step);
  UiLink<Node>* link = nullptr;
  Node* first = step->getFirstNode(link);
  const int first_initiators = first ? first->initiatorCount(0) : 0;
  assigned->forEachGroup([&](TaskNodeAllocation& g) {
    std::vector<Machine_Allocation*>* from = local->machinesOf(g._node_set_id);
    if (from == nullptr) {
      dprintfx(D_ALWAYS, "SA: CONFUSED! We did not find required node_set_id!\n");
      return;
    }
    const int has = static_cast<int>(from->size());
    // The return leaves only this group's callback; the remaining groups are still handled.
    // Checking the count first means the loop below never takes from an empty list.
    if (g._node_count < 0 || has < g._node_count) {
      dprintfx(D_ALWAYS,
               "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], "
               "has[%d]!\n",
               g._node_set_id, g._node_count, has);
      return;
    }
    // By nodes, a group whose tasks differ from the first specification's is the second's.
    int entry = nodes && g._tasks_per_node != first_initiators ? 1 : 0;
    // A selection with a single run list takes everything in entry 0.
    if (entry >= cut->entries) entry = cut->entries - 1;
    // Machines leave from the front, so the selection's order is kept: if the group holds 3 and 2
    // are assigned, the first two move and the third stays with saved.
    for (int k = 0; k < g._node_count; ++k) {
      Machine_Allocation* a = from->front();
      from->erase(from->begin());
      dprintfx(D_FULLDEBUG, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
               machineName(a), g._node_set_id);
      // The assigned group's tasks per node replace the number found at selection time, and must
      // do so before the task count below is raised. The allocation is shared, not copied, so
      // other holders see the new number too.
      if (!nodes) a->num_tasks = g._tasks_per_node;
      cut->addRun(entry, a);
      cut->incrementTaskCount(a->num_tasks);
      a->rel_ref(fn);  // the cut selection's reference stands
    }
  });
  Node* second = first ? step->getNextNode(link) : nullptr;
  // Lent nodes are recognised by exactly two node specifications, with the second's run list empty
  // in saved but filled in the cut.
  if (nodes && second && step->getNextNode(link) == nullptr && cut->entries > 1 &&
      saved->runlist[1].count == 0 && cut->runlist[1].count > 0) {
    refreshRequestStates(second->resourceReqs, first->resourceReqs);
    Task* to = firstTask(second);
    Task* from = firstTaskWithInstances(first);
    if (to && from) refreshRequestStates(to->resourceReqs, from->resourceReqs);
  }
  // The new holder starts without machine lists, so machinesOf finds nothing in it and the cut
  // selection cannot serve as saved for another trim.
  cut->setMetaResourceAllocation(new LocalMetaShare(assigned));
  return cut;
}
