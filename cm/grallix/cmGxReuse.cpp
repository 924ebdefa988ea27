// Reuse weights: which reusable partitions a candidate would disturb, the comparison of two
// candidates by them, the copy of a partition's weight onto its components, the partitions
// an assigned step takes down, and whether they are gone.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "zqapi/log/Debug.h"

// Works out which reusable partitions a Grallix candidate would disturb and uses that to choose
// between candidates. compute_reuse_weight_vector gathers the weights and partition ids found on
// the candidate's hardware, and evaluate_and_compare_grallix_solutions keeps the candidate that
// disturbs less. Those weights are the ones update_reuse_weights copies from a partition onto its
// components, so they must be in place before a candidate is weighed. Once a step is assigned,
// get_interfering_partitions lists the ids it touches, and interferingPartitionsAreFree tests that
// list against the partition manager.
void insert_unique(const string& text, std::vector<string>& list) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Starts from empty lists, so it can be run again on the same partition. The vector holds distinct
// weights only; how many partitions stand behind weights 1 and 2 is kept in the two id lists.
void cmGxPartition::compute_reuse_weight_vector() {
  reuseWeightVector.clear();
  reuseWeight1Partitions.clear();
  reuseWeight2Partitions.clear();
  for (cmGxBP* bp : bps) {
    reuse_weight_vector_insert(bp->reuseWeight, bp->currentPartitionId);
    // A full partition takes whole BPs, so the node cards inside them count too. A small one
    // counts just its own cards, in the last loop.
    if (!small) bp->forEachNodeCard([this](cmGxNodeCard* nc) { reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId); });
  }
  for (cmGxWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartitionId);
  for (cmGxNodeCard* nc : nodeCards) reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
}

// Keeps the vector ascending and free of duplicates. Inserting weights 2, 1, 2 for ids A, B, C
// gives {1, 2}, with B in the weight 1 list and A and C in the weight 2 list. Weight 0 leaves no
// trace, so an empty vector means nothing reusable is touched.
void cmGxPartition::reuse_weight_vector_insert(int weight, const string& id) {
  if (weight == 0) return;
  if (weight == 1) insert_unique(id, reuseWeight1Partitions);
  if (weight == 2) insert_unique(id, reuseWeight2Partitions);
  auto at = std::lower_bound(reuseWeightVector.begin(), reuseWeightVector.end(), weight);
  if (at == reuseWeightVector.end() || *at != weight) reuseWeightVector.insert(at, weight);
}

// True when the candidate is to be preferred to this partition; a full tie gives false, so the
// earlier find stays.
bool cmGxPartition::compare_reuse_weight_vector(const cmGxPartition& candidate) const {
  const std::vector<int>& p = reuseWeightVector;
  const std::vector<int>& c = candidate.reuseWeightVector;
  const size_t a = p.size(), b = c.size(), m = std::min(a, b);
  if (m == 0) return a > b;
  // Compares from the highest weight down. {1, 3} against a candidate {2} gives 3 > 2, so the
  // candidate wins.
  for (size_t i = 1; i <= m; ++i)
    if (p[a - i] != c[b - i]) return p[a - i] > c[b - i];
  // One vector is the tail of the other here, and the shorter disturbs fewer kinds: {1, 2} loses
  // to {2}.
  if (a != b) return a > b;
  // With equal vectors the number of partitions decides. One partition of weight 2 and three of
  // weight 1 score 10003, two of weight 2 score 20000, and the lower score is preferred.
  auto score = [](const cmGxPartition& x) {
    const bool has1 = std::find(x.reuseWeightVector.begin(), x.reuseWeightVector.end(), 1) != x.reuseWeightVector.end();
    const bool has2 = std::find(x.reuseWeightVector.begin(), x.reuseWeightVector.end(), 2) != x.reuseWeightVector.end();
    return uint64_t(has1 ? x.reuseWeight1Partitions.size() : 0) + 10000u * uint64_t(has2 ? x.reuseWeight2Partitions.size() : 0);
  };
  return score(*this) > score(candidate);
}

string cmGxPartition::reuse_weight_vector_string() const {
  string out = "{";
  for (size_t i = 0; i < reuseWeightVector.size(); ++i) {
    if (i) out += ", ";
    out += string(reuseWeightVector[i]);
  }
  out += "},|W2|=" + string(static_cast<int>(reuseWeight2Partitions.size())) +
         ",|W1|=" + string(static_cast<int>(reuseWeight1Partitions.size()));
  return out;
}

// A small partition marks its node cards and leaves the BP's own weight alone, since the BP is not
// wholly its own.
void cmGxPartition::update_reuse_weights() {
  if (!componentsCurrent()) return;
  if (small) {
    for (cmGxNodeCard* nc : nodeCards) nc->reuseWeight = reuseWeight;
    return;
  }
  for (cmGxBP* bp : bps) bp->reuseWeight = reuseWeight;
  for (cmGxWire* w : wires) w->reuseWeight = reuseWeight;
}

// Adds to the list without clearing it, so ids already there stay and are not repeated. It visits
// the same components as compute_reuse_weight_vector.
void cmGxPartition::get_interfering_partitions(std::vector<string>& list) {
  for (cmGxBP* bp : bps) {
    if (bp->reuseWeight <= 0) continue;
    dprintfx(D_FULLDEBUG, "GX: add interfering part %s for BP %s\n", bp->currentPartitionId.data(), bp->name.data());
    insert_unique(bp->currentPartitionId, list);
  }
  if (!small)
    for (cmGxBP* bp : bps)
      bp->forEachNodeCard([&](cmGxNodeCard* nc) {
        if (nc->reuseWeight <= 0) return;
        dprintfx(D_FULLDEBUG, "GX: add interfering part %s for NC %s of BP %s\n", nc->currentPartitionId.data(),
                 nc->id.data(), bp->name.data());
        insert_unique(nc->currentPartitionId, list);
      });
  for (cmGxWire* w : wires) {
    if (w->reuseWeight <= 0) continue;
    dprintfx(D_FULLDEBUG, "GX: add interfering part %s for Wire %s\n", w->currentPartitionId.data(), w->name.data());
    insert_unique(w->currentPartitionId, list);
  }
  for (cmGxNodeCard* nc : nodeCards) {
    if (nc->reuseWeight <= 0) continue;
    dprintfx(D_FULLDEBUG, "GX: add interfering part %s for NC %s\n", nc->currentPartitionId.data(), nc->id.data());
    insert_unique(nc->currentPartitionId, list);
  }
  for (size_t i = 0; i < list.size(); ++i)
    dprintfx(D_FULLDEBUG, "GX: interfering_partition[%d]=%s\n", static_cast<int>(i), list[i].data());
}

// One unusable BP is enough for true. Without a step only the drain flags count; a step without a
// class record is refused at the first BP.
bool cmGxPartition::isOnDrain(cmStep* s) {
  if (machine == nullptr) return false;
  for (cmGxBP* bp : bps) {
    if (bp->drained) {
      dprintfx(D_FULLDEBUG, "GX: BP \"%s\" of partition \"%s\" is on drain list\n", bp->name.data(), name.data());
      return true;
    }
    if (s && (s->class_rec == nullptr || !s->class_rec->canUseGxClass(bp->name))) {
      dprintfx(D_FULLDEBUG, "GX: BP \"%s\" of partition \"%s\" cannot be used by job class.\n", bp->name.data(),
               name.data());
      return true;
    }
  }
  return false;
}

// True for an empty list and when there is no manager to ask.
bool cmStep::interferingPartitionsAreFree(cmGxPartitionManager* manager) const {
  if (manager == nullptr && cm::thecm) manager = cm::thecm->gxPartitionManager();
  if (manager == nullptr) return true;
  for (const string& id : gx_interfering) {
    // An id the manager no longer knows counts as gone; a known one blocks the step until its
    // state is 0.
    cmGxPartition* p = manager->findPartition(id);
    if (p && p->state != 0) return false;
  }
  return true;
}

// Consumes the candidate's reference: it moves to best or is released, and candidate is null on
// return. True tells the caller to stop searching. With reuse on, candidate must not be null.
bool Hard::evaluate_and_compare_grallix_solutions(cmGxPartition*& candidate, cmGxPartition*& best, const char* name) {
  auto drop = [](cmGxPartition*& p) {
    if (p) p->rel_ref(nullptr);
    p = nullptr;
  };
  // Without reuse there is nothing to weigh, so the first solution wins.
  if (!gx_scope.reuse()) {
    drop(best);
    best = candidate;
    candidate = nullptr;
    dprintfx(D_FULLDEBUG, "GX: %s: solution found!\n", name);
    return true;
  }
  if (candidate->reuseWeightVector.empty()) {
    drop(best);
    best = candidate;
    candidate = nullptr;
    dprintfx(D_FULLDEBUG, "GX: %s: cur solution not interfering with reusable partitions! Will use it.\n", name);
    return true;
  }
  if (best == nullptr) {
    best = candidate;
    candidate = nullptr;
    dprintfx(D_FULLDEBUG, "GX: %s: cur reuse_weight_vector=%s; remembered cur.\n", name,
             best->reuse_weight_vector_string().data());
    return false;
  }
  // Both texts are made before either partition is released, because the log lines below still
  // need them.
  const string cur = candidate->reuse_weight_vector_string(), prev = best->reuse_weight_vector_string();
  if (best->compare_reuse_weight_vector(*candidate)) {
    dprintfx(D_FULLDEBUG, "GX: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", name, cur.data(),
             prev.data());
    drop(best);
    best = candidate;
    candidate = nullptr;
  } else {
    dprintfx(D_FULLDEBUG, "GX: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", name, cur.data(),
             prev.data());
    drop(candidate);
  }
  return false;
}
