#pragma once
// The local cluster's side of dividing a scale-across step: the share its node selection
// could run (createMap), sent to the main cluster, and on an assignment the selection cut
// down to the share the main cluster chose (trim). The machines of each node group stay here
// (LocalMetaShare); only the groups' counts travel.
//
// A step that a share cannot describe (MetaScheduler::refusal: a host list, a task geometry,
// nothing to divide) gets null from both, logged, instead of ending the daemon (the
// assignment is another cluster's message).
#include <vector>

#include "cm/sched/Accumulator.h"
#include "lib/model/MetaResourceAllocation.h"

class cmStep;

// A share built from a node selection with the machine allocations of each group, in the
// order the selection held them. Reference-counted; holds a reference on the share and on
// each allocation.
class LocalMetaShare : public AccumulatorHeld {
 public:
  explicit LocalMetaShare(MetaResourceAllocation* share);
  ~LocalMetaShare() override;
  LocalMetaShare(const LocalMetaShare&) = delete;
  LocalMetaShare& operator=(const LocalMetaShare&) = delete;
  int get_ref(const char*) override { return ++refs_; }
  int rel_ref(const char*) override;

  MetaResourceAllocation* share() const { return share_; }
  // The allocations of the group with the node set id (null: no such group).
  std::vector<Machine_Allocation*>* machinesOf(int node_set_id);
  // Adds the allocation to the group of tasks_per_node, made (node set id = tasks per node)
  // when there is none; the allocation gets a reference.
  void add(int tasks_per_node, Machine_Allocation* allocation);

 private:
  struct Group {
    int node_set_id;
    std::vector<Machine_Allocation*> machines;
  };
  MetaResourceAllocation* share_;
  std::vector<Group> groups_;
  int refs_ = 0;
};

// The share attached to a selection by createMap or trim, or null.
MetaResourceAllocation* shareOf(Accumulator* selection);
// 1 when the step can be divided among clusters; else 0 with the reason logged.
int metaShareable(cmStep* step, const char* fn);
// The share the selection describes, attached to it; null for a step that cannot be shared.
// The caller gets a reference on the share (both deltas 0; the caller sets them).
MetaResourceAllocation* createMap(cmStep* step, Accumulator* selection);
// A new selection holding only the machines of assigned, cut from saved (whose own share
// createMap attached); assigned is attached to it. Null when the step cannot be shared or
// saved carries no share of its own. The caller frees both selections.
Accumulator* trim(MetaResourceAllocation* assigned, cmStep* step, Accumulator* saved);
