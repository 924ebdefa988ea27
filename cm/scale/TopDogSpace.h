#pragma once
// The search for a common future start of a scale-across step across the clusters (its top
// dog). The candidates are the step's release time deltas (ascending, seconds after the
// cycle's time base T_NOW), at which some cluster frees resources. For a small ordered set of
// candidates the search space answers which is the first where the step fits: the main
// cluster's own resources at each (a virtual space moved to the candidate's time), the local
// clusters asked only about candidates they have not answered (at most one time per window
// of equal resources: a placeholder marks what was asked), and the division at each.
//
// Times and sums are 64-bit and saturate; a delta is a 32-bit field on the wire only.
#include <cstdint>
#include <vector>

#include "cm/scale/MetaScheduler.h"

class Hard;
class MetaOrderScheduleMaxSubStep;
class ZqMCluster;
class cmStep;

class nSearchSpace {
 public:
  virtual ~nSearchSpace() = default;
  // The position in candidates (ascending) of the first with a solution, or -1.
  virtual int lowestCandidate(const std::vector<int>& candidates) = 0;
};

// An n-ary search over the candidates begin..end, up to n tried per call of the space; the
// earliest candidate found with a solution, or -1. It relies on a later candidate having at
// least the free resources of an earlier one within the range (a region of the caller).
int n_search(int begin, int end, int n, nSearchSpace* space);

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
 public:
  // clusters: a copy, each with a reference of the space's own.
  ScaleAcrossTopDogSearchSpace(Hard& scheduler, cmStep* step, const std::vector<ZqMCluster*>& clusters,
                               int virtual_space);
  ~ScaleAcrossTopDogSearchSpace() override;
  ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace&) = delete;
  ScaleAcrossTopDogSearchSpace& operator=(const ScaleAcrossTopDogSearchSpace&) = delete;

  int lowestCandidate(const std::vector<int>& candidates) override;
  // The order's proposed deltas for one cluster; each chosen candidate is marked asked.
  void computeProposedStartTimeDeltas(const std::vector<int>& checked, MetaOrderScheduleMaxSubStep* order,
                                      ZqMCluster* cluster);

  int best_start_time_delta = 1000000000;
  MetaScheduler::Shares* best_solution = nullptr;  // owned
  int virtual_space;

 private:
  // The candidate index when the main cluster's own resources pass at it, else -1.
  std::vector<int> checkMainResources(const std::vector<int>& candidates);
  bool needToCheckCandidates(const std::vector<int>& candidates);
  void collectAnswers();
  int64_t tNow() const;

  Hard& scheduler_;
  cmStep* step_;
  std::vector<ZqMCluster*> clusters_;
};
