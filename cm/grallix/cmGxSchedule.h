#pragma once
// The search for a Grallix step's partition (Hard::schedule_grallix and its helpers, declared
// with the backfill scheduler in cm/sched/Scheduler.h): what it works on, its constants and
// the size rule that the search by size and the reusable-partition check share.
//
// Files: cmGxSchedule.cpp (the order of decisions, by size, by shapes, by shape),
// cmGxFit.cpp (the fit of a shape, the wiring, the requirement test), cmGxSmall.cpp (small
// partitions), cmGxReuse.cpp (reuse weights and their comparison), cmGxNamed.cpp (named and
// reusable partitions).
#include <cstdint>

#include "lib/util/String.h"

#include <vector>

class cmGxMachine;
class cmGxPartitionManager;
class cmStep;
class ZqCluster;

// The Grallix objects one search works on. The dispatching cycle's search takes the
// negotiator's (GxSearchScope::daemon()); a caller with a model or a manager of its own (a
// test, a reservation's selection) hands them in.
struct GxSearchScope {
  cmGxMachine* machine = nullptr;
  cmGxPartitionManager* partitions = nullptr;
  const ZqCluster* cluster = nullptr;
  // A record of the caller's own that a request naming it gets in place of the manager's
  // record of that name: a reservation placed again has its partition's copy tested without
  // the shared manager ever holding it. Consulted by one search only (null: none).
  class cmGxPartition* own = nullptr;
  // The negotiator's scheduling model, partition manager and cluster record (null members
  // when Grallix support is off).
  static GxSearchScope daemon();
  bool reuse() const;
  // The cluster's minimum partition size in c-nodes (0: none).
  int minimumPartitionSize() const;
};

// A shape's longest side the wirings are computed for.
constexpr int kGxMaxShapeSide = 11;
// The sizes of small partitions, in c-nodes.
constexpr int kGxSmallSizes[] = {16, 32, 64, 128, 256};
// A reusable MESH partition above this many c-nodes is set aside while a PREFER_TORUS step
// looks for a torus.
constexpr int64_t kGxPreferTorusSetAside = 128;

// The size a request of gxSize c-nodes is given: the needed size (the largest of the
// machine's smallest partition, the cluster's minimum and gxSize) rounded up to the first
// small size not below it; above 256, gxSize rounded up to whole BPs of cpb c-nodes (a
// gxSize below cpb gives cpb). 64-bit: a large request never wraps.
struct GxAllowedSize {
  int64_t needed = 0;
  int64_t allowed = 0;
};
GxAllowedSize gxAllowedSize(int64_t gxSize, int64_t machineMinimum, int64_t clusterMinimum, int64_t cpb);
// That rule on a machine: the size, the c-nodes of one BP, the BPs the size takes (0: a
// small partition) and the BPs of the machine; the request fits when n <= bps.
struct GxSizeFit {
  GxAllowedSize size;
  int64_t cpb = 0, n = 0, bps = 0;
  bool fits() const { return n <= bps; }
};
GxSizeFit gxSizeFit(cmGxMachine& machine, const GxSearchScope& scope, int64_t gxSize);

// A Grallix step's request as the search reads it (no request: every field empty or 0).
struct GxStepRequest {
  string partition;
  int size = 0;
  int x = 0, y = 0, z = 0;  // the shape in BPs; x 0: none
  int connection = 0;       // MESH 0, TORUS 1, PREFER_TORUS 3
  bool rotate = false;
  string requirements;
  int partitionType = 0;
  std::vector<string> userList;
  bool boundToReservation = false;
  string owner;  // the owner of the step's job
};
GxStepRequest gxRequestOf(cmStep* step);
