// The backfill scheduler's virtual spaces: V0 (the present) and the future moments at which
// resources are counted as they will stand. Spaces are numbered in time order; each number
// maps to a slot of every counter's values, so moving a space only permutes the slot map.
// The numbers in the negotiator's resource allocations follow every change.
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ReservationId.h"

namespace {

std::vector<ResourceAllocation*>* allocations() {
  return cm::thecm ? &cm::thecm->resource_allocation_list : nullptr;
}

// Every allocation beginning in a space numbered from (or after) k moves by d.
void renumberFrom(int k, int d) {
  if (auto* list = allocations())
    for (ResourceAllocation* a : *list)
      if (a->virtual_space >= k) a->virtual_space += d;
}

// The number a slot stands at now (the space a saved window named, after spaces moved);
// fallback when the slot is no space in use.
int numberOfSlot(int slot, int fallback) {
  const VirtualSpaceTable* vs = virtual_spaces();
  for (int k = 0; k < vs->count; ++k)
    if (vs->slots[k] == slot) return k;
  return fallback;
}

// The window as spaces, not numbers: put back on the same spaces after numbers shifted.
class WindowBySlot {
 public:
  WindowBySlot() {
    const VirtualSpaceTable* vs = virtual_spaces();
    first_ = vs->current;
    last_ = vs->last;
    first_slot_ = first_ >= 0 && first_ < vs->slots.size() ? vs->slots[first_] : -1;
    last_slot_ = last_ >= 0 && last_ < vs->slots.size() ? vs->slots[last_] : -1;
  }
  int first() const { return first_slot_ < 0 ? first_ : numberOfSlot(first_slot_, first_); }
  int last() const { return last_slot_ < 0 ? last_ : numberOfSlot(last_slot_, last_); }

 private:
  int first_, last_, first_slot_, last_slot_;
};

}  // namespace

bool Hard::isEmptyVirtualSpace(int k) {
  const VirtualSpaceTable* vs = virtual_spaces();
  if (k <= 0 || k >= vs->count) return false;
  if (auto* list = allocations())
    for (ResourceAllocation* a : *list)
      if (a->virtual_space == k) return false;
  return true;
}

int Hard::addVirtualSpace(int64_t t) {
  VirtualSpaceTable* vs = virtual_spaces();
  if (t < vs->timeOf(0)) return -1;
  // The spaces move through the daemon's availability space.
  if (cm::thecm == nullptr) return -1;
  if (vs->count >= MAX_VIRTUAL_SPACES) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: add at time %lld failed - %d virtual spaces are in use already\n", ll(t),
             vs->count);
    return -1;
  }
  dprintfx(D_SCHED_CALLS, "addVirtualSpace: Entered\n");
  cm::thecm->getClusterAvailabilityVSpace();
  const WindowBySlot saved;
  vs->count += 1;
  if (vs->slots.size() < vs->count) takeSpaceSlot(*vs);
  int q = vs->count - 1;
  while (q > 1 && t < vs->timeOf(q - 1)) {
    vs->swapOrder(q - 1);
    --q;
  }
  setSpaceWindow(q, q);
  renumberFrom(q, 1);
  vs->setTime(q, vs->timeOf(q - 1));
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(q);
  const int d = moveVirtualSpace(q, t);
  if (d == -1) {
    dprintfx(D_ALWAYS,
             "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation. "
             "Aborting.\n");
    ZQEXCEPT("BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation.");
  }
  const int first = saved.first();
  setSpaceWindow(first, first);
  dprintfx(D_FULLDEBUG, "BF PR: VR add  V%d at time %lld\n", d, ll(t));
  dprintfx(D_SCHED_CALLS, "addVirtualSpace: Exiting(%d)\n", d);
  return d;
}

int Hard::moveVirtualSpace(int k, int64_t t) {
  VirtualSpaceTable* vs = virtual_spaces();
  if (k < 0 || k >= vs->count) {
    dprintfx(D_ALWAYS,
             "BF PR: VR ERROR: move V%d to %lld failed - virtual space is outside currently allocated range [V%d, "
             "V%d]\n",
             k, ll(t), 0, vs->count - 1);
    return -1;
  }
  if (k == 0) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %lld failed - virtual space V0 is not allowed to be moved\n",
             k, ll(t));
    return -1;
  }
  if (!isEmptyVirtualSpace(k)) {
    dprintfx(D_ALWAYS,
             "BF PR: VR ERROR: move V%d to time %lld failed - ResourceAllocation present at this virtual space\n", k,
             ll(t));
    return -1;
  }
  if (t < vs->timeOf(0)) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %lld failed - requested time is before now, %lld\n", k,
             ll(t), ll(vs->timeOf(0)));
    return -1;
  }
  cm* d = cm::thecm;
  ClusterAvailabilityVSpace* space = d ? d->getClusterAvailabilityVSpace() : nullptr;
  if (space == nullptr) return -1;
  dprintfx(D_SCHED_CALLS, "moveVirtualSpace: Entered\n");
  const WindowBySlot saved;
  // The time line's index stands for the current space: it goes back with the window.
  const int savedIndex = space->current_index;
  setSpaceWindow(k, k);
  const int64_t from = vs->timeOf(k);
  space->setCurrentIndexNoUpdate(space->iter(space->computeIndexAtTime(from)));
  space->setCurrentIndex(space->iter(space->computeIndexAtTime(t)), t);
  const int moved = vs->current;
  vs->setTime(moved, t);
  space->setCurrentIndexNoUpdate(space->iter(savedIndex));
  setSpaceWindow(saved.first(), saved.last());
  dprintfx(D_FULLDEBUG, "BF PR: VR move V%d at time %lld to V%d at time %lld\n", k, ll(from), moved, ll(t));
  dprintfx(D_SCHED_CALLS, "moveVirtualSpace: Exiting(%d)\n", moved);
  return moved;
}

int Hard::removeVirtualSpace(int k) {
  VirtualSpaceTable* vs = virtual_spaces();
  if (k < 0 || k >= vs->count) {
    dprintfx(D_ALWAYS,
             "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n", k,
             0, vs->count - 1);
    return 1;
  }
  if (k == 0) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", k);
    return 1;
  }
  if (!isEmptyVirtualSpace(k)) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n", k);
    return 1;
  }
  dprintfx(D_SCHED_CALLS, "removeVirtualSpace: Entered\n");
  renumberFrom(k + 1, -1);
  // Its slot goes past the spaces in use, where the next space added takes it again.
  for (int p = k; p < vs->count - 1; ++p) vs->swapOrder(p);
  vs->count -= 1;
  if (vs->current >= vs->count) vs->current = vs->count - 1;
  if (vs->last >= vs->count) vs->last = vs->count - 1;
  dprintfx(D_FULLDEBUG, "BF PR: VR remove V%d\n", k);
  dprintfx(D_SCHED_CALLS, "removeVirtualSpace: Exiting(%d)\n", 1);
  return 1;
}

int Hard::computeLastInterferingVirtualSpace(cmStep* step) {
  const VirtualSpaceTable* vs = virtual_spaces();
  const int64_t end = addSaturating(vs->timeOf(vs->current), step->expectedWallClockRemaining());
  const int last = lastSpaceBefore(end);
  dprintfx(D_FULLDEBUG, "BF PR: last interfering virtual space for %s end=%lld is V%d..%d\n", step->id().data(),
           ll(end), vs->current, last);
  return last;
}

int Hard::computeLastInterferingVirtualSpace_coschedule(cmJob* job) {
  int last = 0;
  if (job == nullptr) return last;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link))
    if (auto* c = dynamic_cast<cmStep*>(s)) last = std::max(last, computeLastInterferingVirtualSpace(c));
  return last;
}

int64_t Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace& space) {
  const int64_t interval = cm::thecm ? cm::thecm->top_dog_interval : 0;
  ResourceUpdatingContainer* last = space.container(space.count() - 1);
  if (space.empty || last == nullptr) return interval;
  return addSaturating(last->getExpectedEndTime(), interval);
}

void Hard::calculateInterfereTime(cmStep* step, int mode) {
  if (mode == 1) return;
  VirtualSpaceTable* vs = virtual_spaces();
  const int64_t t = vs->timeOf(vs->current);
  if (cmReservation* bound = step->getCurrentReservation()) {
    // A bound step's own reservation is not in its way; from its occurrence on, a series'
    // occurrences are its own too.
    int occurrence = -1;
    const string id = cut_occurrence_id(step->reservationId, occurrence);
    if (step->reservationBinding == Step::BIND_SOFT) {
      // It may run outside the reservation, as long as its limit allows (no limit: for good).
      const int64_t limit = step->wallClockHardLimit();
      insert_reservation_virtual_space(t, limit < 0 ? INT64_MAX : addSaturating(t, limit), &id, occurrence, 0);
    } else if (step->reservationBinding == Step::BIND_FIRM) {
      const int64_t from = bound->endTime();
      const int64_t to = addSaturating(t, cm::thecm ? cm::thecm->top_dog_interval : 0);
      if (from > 0 && to > 0 && from < to) insert_reservation_virtual_space(from, to, &id, occurrence, 0);
    }
    bound->rel_ref("BTreeManager::find");
  } else {
    insert_reservation_virtual_space(t, addSaturating(t, step->expectedWallClockRemaining()), nullptr, -1, 0);
  }
  vs->last = computeLastInterferingVirtualSpace(step);
}
