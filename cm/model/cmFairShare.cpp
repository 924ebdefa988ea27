#include "cm/model/cmFairShare.h"

#include <cfloat>

#include "zqapi/log/Debug.h"

namespace cmFairShare {
double cpu_per_share = 0;
double cnode_seconds_per_share = 0;
int number_of_processors = 0;
int number_of_GX_cnodes = 0;

namespace {
void update(const char* caller, const char* what, const char* total, double& value, int units) {
  const int shares = FairShare::fair_share_total_shares.load();
  // Without shares the total is taken as 0.
  const double numerator =
      shares == 0 ? 0.0 : units * FairShare::fair_share_interval.load() * 1200.0;
  const double fresh = shares == 0 ? DBL_MAX : numerator / shares;
  if (fresh != value)
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g "
             "seconds.\n",
             caller, what, value, fresh, total, numerator);
  value = fresh;
}
}  // namespace

void computePerShare(const char* caller) {
  update(caller, "cpu_per_share", "total_effective_cpu", cpu_per_share, number_of_processors);
  update(caller, "cnode_seconds_per_share", "total_effective_cnode_seconds",
         cnode_seconds_per_share, number_of_GX_cnodes);
}
}  // namespace cmFairShare

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", this->name().data());
}

void cmFairShareHashtable::update_ALL(const char* caller) {
  writeLock(caller);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", caller, name().data());
  releaseLock(caller);
}
