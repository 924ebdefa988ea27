/*
 * Keeps the allocations of each cluster, sorted by start delta, and spreads them over a list of
 * candidate start times. A scheduling aid, if set beforehand, limits which candidates an
 * allocation may be projected to. Every record stored here carries one reference, and
 * ScaleAcrossClusterResources owns the per-cluster objects.
 */
#include "cm/scale/ClusterResources.h"

#include <algorithm>

#include "lib/model/ZqMCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kLabel = "ClusterMetaResourceAllocations";

// Referencing the new record before releasing the old one keeps a record alive when it is put into
// the slot it already fills.
template <class T>
void hold(T*& slot, T* record) {
  if (record) record->get_ref(kLabel);
  if (slot) slot->rel_ref(kLabel);
  slot = record;
}

}  // namespace

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(ZqMCluster* cluster) : cluster_(nullptr) {
  hold(cluster_, cluster);
}

ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
  for (MetaResourceAllocation* s : allocations_) s->rel_ref(kLabel);
  clearProjections();
  hold(aid_, static_cast<MetaResponseSchedulingAid*>(nullptr));
  hold(cluster_, static_cast<ZqMCluster*>(nullptr));
}

// One allocation per start delta: with 0 and 60 stored, a new 30 goes between them and a new 60
// replaces the old one. The search needs the list sorted, so a stored delta must not change.
void ClusterMetaResourceAllocations::addAllocation(MetaResourceAllocation* share) {
  if (share == nullptr) return;
  auto at = std::lower_bound(allocations_.begin(), allocations_.end(), share->_start_time_delta,
                             [](const MetaResourceAllocation* s, int delta) { return s->_start_time_delta < delta; });
  share->get_ref(kLabel);
  if (at != allocations_.end() && (*at)->_start_time_delta == share->_start_time_delta) {
    (*at)->rel_ref(kLabel);
    *at = share;
  } else {
    allocations_.insert(at, share);
  }
}

void ClusterMetaResourceAllocations::setSchedulingAid(MetaResponseSchedulingAid* aid) { hold(aid_, aid); }

void ClusterMetaResourceAllocations::clearProjections() {
  for (MetaResourceAllocation*& s : projections_) hold(s, static_cast<MetaResourceAllocation*>(nullptr));
  projections_.clear();
}

void ClusterMetaResourceAllocations::emptyProjections(size_t n) {
  // Released first, because assign would overwrite the pointers without giving back their
  // references.
  clearProjections();
  projections_.assign(n, nullptr);
}

void ClusterMetaResourceAllocations::projectMetaResourceAllocation(MetaResourceAllocation* share,
                                                                   const std::vector<int>& candidates,
                                                                   int64_t duration) {
  if (share == nullptr || candidates.empty()) return;
  if (projections_.size() < candidates.size()) projections_.resize(candidates.size(), nullptr);
  const int64_t start = share->_start_time_delta;
  const int64_t end = addSaturating(start, duration);
  const int64_t last = candidates.back();
  // Without an aid these bounds let through every candidate from 0 to the last, which must be the
  // largest.
  int64_t r2 = last + 1, r1 = 0;
  int64_t c2 = addSaturating(addSaturating(duration, last), 1), c1 = 0;
  if (aid_) {
    // Both lists must ascend, as the first match ends each search. With start 100, end 150,
    // releases 80 and 120 and consumes 140 and 200, a candidate must start in 80 to 119 and end in
    // 140 to 199: 90 fits, 85 ends too early.
    const Vector<int>& consume = aid_->_resource_consume_time_deltas;
    const Vector<int>& release = aid_->_resource_release_time_deltas;
    for (int i = 0; i < consume.size(); ++i)
      if (consume[i] > end) {
        c2 = consume[i];
        break;
      }
    for (int i = consume.size() - 1; i >= 0; --i)
      if (consume[i] <= end) {
        c1 = consume[i];
        break;
      }
    for (int i = 0; i < release.size(); ++i)
      if (release[i] > start) {
        r2 = release[i];
        break;
      }
    for (int i = release.size() - 1; i >= 0; --i)
      if (release[i] <= start) {
        r1 = release[i];
        break;
      }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int64_t c = candidates[i];
    const int64_t cEnd = addSaturating(c, duration);
    if (c < r1 || c >= r2 || cEnd < c1 || cEnd >= c2) continue;
    dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d to %5d\n", share->_start_time_delta,
             candidates[i]);
    // A later share replaces an earlier one in the same slot, so the order of calls matters.
    hold(projections_[i], share);
  }
}

ScaleAcrossClusterResources::~ScaleAcrossClusterResources() { clear(); }

// Pointers handed out by do_get are invalid after this.
void ScaleAcrossClusterResources::clear() {
  for (ClusterMetaResourceAllocations* c : clusters_) delete c;
  clusters_.clear();
}

// Matches by pointer or by name, so two records of one cluster share an entry; a missing entry is
// created.
ClusterMetaResourceAllocations* ScaleAcrossClusterResources::do_get(ZqMCluster* cluster) {
  for (ClusterMetaResourceAllocations* c : clusters_)
    if (c->cluster() == cluster ||
        (c->cluster() && cluster && strcmpx(c->cluster()->name.data(), cluster->name.data()) == 0))
      return c;
  clusters_.push_back(new ClusterMetaResourceAllocations(cluster));
  return clusters_.back();
}
