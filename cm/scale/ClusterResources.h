#pragma once
// What the main cluster knows of each local cluster's resources for one scale-across step:
// the shares a cluster offered for an immediate start, their projections onto the step's
// candidate start times, and the cluster's last scheduling aid (when its resources become
// used and free). Pure bookkeeping on the records: nothing here sends or locks.
#include <cstdint>
#include <vector>

#include "lib/model/MetaData.h"

class ZqMCluster;

// One local cluster's record for one step. It holds a reference on every record it keeps.
class ClusterMetaResourceAllocations {
 public:
  explicit ClusterMetaResourceAllocations(ZqMCluster* cluster);
  ~ClusterMetaResourceAllocations();
  ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations&) = delete;
  ClusterMetaResourceAllocations& operator=(const ClusterMetaResourceAllocations&) = delete;

  ZqMCluster* cluster() const { return cluster_; }
  // Keeps share among the shares for an immediate start, in ascending order of start time
  // delta; one for a delta already held replaces it.
  void addAllocation(MetaResourceAllocation* share);
  const std::vector<MetaResourceAllocation*>& allocations() const { return allocations_; }
  // Keeps the cluster's last scheduling aid (null: none) in place of the one before.
  void setSchedulingAid(MetaResponseSchedulingAid* aid);
  MetaResponseSchedulingAid* schedulingAid() const { return aid_; }

  // Marks every candidate start time (ascending, seconds after the time base) for which the
  // cluster's free resources are known to be those at the share's start: candidates between
  // the same two resource releases whose end (candidate + duration) falls between the same
  // two resource consumptions; without a scheduling aid every candidate. A marked slot of
  // projections holds the share. Sums are in 64 bits.
  void projectMetaResourceAllocation(MetaResourceAllocation* share, const std::vector<int>& candidates,
                                     int64_t duration);
  // One slot per candidate start time; null where nothing is known yet.
  const std::vector<MetaResourceAllocation*>& projections() const { return projections_; }
  void clearProjections();
  // The projections become n empty slots, one per candidate start time of a new search.
  void emptyProjections(size_t n);

 private:
  ZqMCluster* cluster_;
  std::vector<MetaResourceAllocation*> allocations_;
  std::vector<MetaResourceAllocation*> projections_;
  MetaResponseSchedulingAid* aid_ = nullptr;
};

// A step's records, one per cluster.
class ScaleAcrossClusterResources {
 public:
  ScaleAcrossClusterResources() = default;
  ~ScaleAcrossClusterResources();
  ScaleAcrossClusterResources(const ScaleAcrossClusterResources&) = delete;
  ScaleAcrossClusterResources& operator=(const ScaleAcrossClusterResources&) = delete;

  // The record of the cluster, made (empty, with a reference on the cluster) when there is
  // none yet.
  ClusterMetaResourceAllocations* do_get(ZqMCluster* cluster);
  const std::vector<ClusterMetaResourceAllocations*>& clusters() const { return clusters_; }
  // Every record goes, with what it holds: the exchange about the step is over.
  void clear();

 private:
  std::vector<ClusterMetaResourceAllocations*> clusters_;
};
