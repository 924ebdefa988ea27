#pragma once
// What a step could take by preemption, as resource-updating containers over the virtual
// spaces: the top dogs that stand in its way, the starting steps of the job start collection
// and the running, pending and ending steps its PREEMPT_CLASS rule covers (a coscheduled job
// as one list, admitted only as a whole). The preemption planner moves its current index
// along them: candidates 0..i count as preempted. Lives for one planning run; owns its
// containers.
#include "cm/sched/ClusterAvailabilitySpace.h"

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
 public:
  ClusterAvailabilityPreemptSpace(cmStep* step, Hard* scheduler);
  ~ClusterAvailabilityPreemptSpace() override;

  // Entered with the collection's lock (written) and the step held; gives both up, takes
  // "global_steppath", the collection's lock and the step again, releases "global_steppath"
  // and returns holding the collection's lock and the step. The starting steps are read
  // after the locks are taken again, so no container keeps an entry freed meanwhile.
  void retrieveResourceContainers() override;
  // Each container's line (category 0x100000).
  void printResourceContainers();
};
