// The top-dog search: the earliest future time at which a step that cannot start now fits,
// found on the availability time line (the moments at which running and starting steps,
// top dogs and reservations give their resources back). The line is cut into sub-intervals
// within which no future allocation begins that a run starting there would reach; inside
// each, a binary search over the containers finds the lowest index at which the machine
// search succeeds, in a virtual space of the search's own moved along the time line. The step
// is then planned there and its top dog takes its resources from that space on.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cm/grallix/cmGxStart.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Job.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

// The step, or every step of its coscheduled group in the job's order.
std::vector<cmStep*> groupOf(cmStep* step) {
  std::vector<cmStep*> out;
  if (!step->isCoscheduled() || step->job == nullptr) {
    out.push_back(step);
    return out;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link))
    if (auto* c = dynamic_cast<cmStep*>(s)) out.push_back(c);
  return out;
}

}  // namespace

TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
  static const char* const fn = "TopDog* Hard::compute_top_dog_start_time(cmStep*)";
  cm* d = cm::thecm;
  const char* id = step->id().data();
  VirtualSpaceTable* vs = virtual_spaces();
  const int64_t v0 = vs->timeOf(0);
  if (d == nullptr) return nullptr;
  dprintfx(D_SCHED_CALLS, "compute_top_dog_start_time: Entered\n");
  ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
  space->printResourceContainers();
  const int savedCurrent = vs->current, savedLast = vs->last;
  if (space->empty || space->count() == 0) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %lld, NO SOLUTION :-(\n", id, ll(v0));
    return nullptr;
  }
  // The staging windows planned in earlier cycles hold their resources in this search too.
  DstgSchedHelper* dstg = DstgSchedHelper::instance();
  if (dstg->countOfSchedWindows() > 0) dstg->insertSchedWindowVirtualSpaces(this, step, v0, INT64_MAX);
  space->setStep(step);
  space->resetSchedulingState();
  // The search's own space begins with no release applied.
  space->setCurrentIndexNoUpdate(space->iter(-1));
  const int64_t limit = compute_top_dog_search_interval(*space);
  const int64_t remaining = step->expectedWallClockRemaining();
  // The reservations anywhere in the search's reach, before the search's own space: a start
  // found later must not run into one, and none is added while the search walks (the reach
  // of the longest member of a coscheduled group).
  int64_t reach = remaining;
  for (cmStep* s : groupOf(step)) reach = std::max(reach, s->expectedWallClockRemaining());
  insert_reservation_virtual_space(v0, addSaturating(limit, reach), nullptr, -1, 0);
  dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) now = %lld\n", id, ll(v0));
  const int k = addVirtualSpace(v0);
  if (k < 0) {
    space->setStep(nullptr);
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %lld, NO SOLUTION :-(\n", id, ll(v0));
    return nullptr;
  }
  setSpaceWindow(k, k);

  std::vector<int64_t> starts;
  for (ResourceAllocation* a : d->resource_allocation_list) starts.push_back(a->getStartTime());
  std::sort(starts.begin(), starts.end());
  size_t pos = 0;
  const int count = space->count();
  int lo = 0;
  while (lo < count && !interruptPending()) {
    const int64_t e = space->container(lo)->getExpectedEndTime();
    if (e > limit) {
      dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
               id);
      break;
    }
    dprintfx(D_FULLDEBUG, "RES: Time at beginning of sub-interval: %lld.\n", ll(e));
    // The allocations a run starting at e would reach.
    while (pos < starts.size() && starts[pos] <= addSaturating(e, remaining)) ++pos;
    int hi;
    if (pos == starts.size()) {
      hi = count;
      dprintfx(D_FULLDEBUG, "RES: This is the last sub-interval.\n");
    } else {
      hi = space->nextInterference(space->iter(lo), remaining, starts[pos]);
      dprintfx(D_FULLDEBUG, "RES: Time at end of sub-interval[%d]: %lld.\n", hi,
               hi < count ? ll(space->container(hi)->getExpectedEndTime()) : ll(limit));
    }
    // Every round moves on: the search ends within the container count.
    if (hi <= lo) hi = lo + 1;
    dprintfx(D_NEGOTIATE, "BF PR: binary searching region [%d, %d]\n", lo, hi);
    int a = lo, b = hi;
    while (a < b && !interruptPending()) {
      const int mid = a + (b - a) / 2;
      if (*space->iter(mid) < 1)
        a = mid + 1;
      else
        b = mid;
    }
    if (space->solution) break;
    lo = hi;
  }

  TopDog* made = nullptr;
  if (interruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, before "
             "virtual_assign)\n");
    space->resetSchedulingState();
    fastpath_interrupted_step = true;
  }
  if (space->solution) {
    const int found = space->solution_index;
    space->setCurrentIndex(space->iter(found));
    const bool idle = step->state == Step::IDLE;
    if (!idle || virtual_assign_step(step, space->solution) == 0) {
      const int at = vs->current;
      for (cmStep* s : groupOf(step)) {
        auto* dog = new TopDog(s, vs->timeOf(at), v0);
        gxMarkTopDogInterference(s);
        dog->virtual_space = at;
        dog->recordUsage();
        SavedSpaceWindow window;
        setSpaceWindow(at, computeLastInterferingVirtualSpace(s));
        if (s != step) Step::writeLock(s, fn, __LINE__);
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        PreemptResourcesTracker::decreaseVirtualResourcesBy(s, idle ? TERMINATE : SUSPEND, false);
        PreemptResourcesTracker::unlockMachinesOf(s);
        if (s != step) Step::unlock(s, fn, __LINE__);
        made = dog;
      }
    }
  }
  if (made == nullptr) {
    // The search's space goes with it: nothing begins there.
    const int mine = vs->current;
    if (isEmptyVirtualSpace(mine)) removeVirtualSpace(mine);
  }
  // Back to the present; the next search starts from the beginning of the time line.
  vs->current = savedCurrent;
  vs->last = savedLast;
  space->setStep(nullptr);
  space->resetSchedulingState();
  space->setCurrentIndexNoUpdate(space->iter(-1));
  if (fastpath_interrupted_step) {
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
    dprintfx(D_SCHED_CALLS, "compute_top_dog_start_time: Exiting(%d)\n", 1);
    return nullptr;
  }
  if (made)
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %lld, future = %lld, VS = %d\n", id, ll(v0), ll(made->getStartTime()),
             made->virtual_space);
  else
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %lld, NO SOLUTION :-(\n", id, ll(v0));
  dprintfx(D_SCHED_CALLS, "compute_top_dog_start_time: Exiting(%d)\n", 2);
  return made;
}
