#pragma once
// The negotiator's fair-share table and the values one share is worth. The fair-share
// commands and the usage bookkeeping build on these; the daemon core only creates the table,
// refreshes it on reconfiguration and recomputes the per-share values.
#include "lib/model/FairShare.h"

namespace cmFairShare {
// Seconds of processor time, and of Grallix compute-node time, that one share is worth.
extern double cpu_per_share;
extern double cnode_seconds_per_share;
// Processors and Grallix compute nodes of the cluster, counted by the machine model.
extern int number_of_processors;
extern int number_of_GX_cnodes;

// Recomputes both values from the fair-share settings (units x interval x 1200 / shares;
// with no shares the largest double) and logs each value that changed, led by caller.
void computePerShare(const char* caller);
}  // namespace cmFairShare

class cmFairShareHashtable : public FairShareHashtable {
 public:
  // Logs its creation (fair-share category).
  explicit cmFairShareHashtable(const char* name);
  // Under the table's write lock, brings every record up to date.
  void update_ALL(const char* caller);
};
