// Advance reservations on the backfill time line. A reservation that is still waiting (and
// each future occurrence of a recurring one) that a step's run or a top dog's search window
// would meet becomes an allocation that begins in a virtual space of its own at its set-up
// begin and keeps its machines' reservation counts taken up to its end, so that no step is
// placed to run into it. One that is set up or active holds its machines in their real
// amounts instead (ReservationQueues::change_reserved_machine_status), and is never entered
// here. The allocations live for one cycle: the post-processing drops them with the spaces.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Reservation.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

long long ll(int64_t t) { return static_cast<long long>(t); }

// An every-minute series would otherwise bring one space per minute of a long window. A step
// that would reach past this many occurrences already meets the first of them, so placing
// it now is decided by the first ones; the rest only refine plans beyond.
constexpr int kMaxOccurrencesPerInsert = 1024;

bool excluded(const string* excludeId, const Reservation* r) {
  return excludeId != nullptr && strcmpx(excludeId->data(), r->id.data()) == 0;
}

bool removedOccurrence(const Reservation* r, int index) {
  for (int i = 0; i < r->cancelledOccurrences.size(); ++i)
    if (r->cancelledOccurrences[i] == index) return true;
  return false;
}

ReservationAllocation* allocationFor(cmReservation* r, int64_t start) {
  auto* a = new ReservationAllocation(r, r->knownMachines(), r->setup_lead);
  a->start_time = start;
  a->virtual_space = 0;
  return a;
}

// The window an allocation's counts are taken in: its own space up to the last space that
// begins before its end.
void setAllocationWindow(ReservationAllocation* a) {
  setSpaceWindow(a->virtual_space, std::max(a->virtual_space, lastSpaceBefore(a->expectedEndTime())));
}

}  // namespace

ReservationAllocation* Hard::reservation_in_resource_list(Reservation* r, int64_t start) {
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return nullptr;
  for (ResourceAllocation* a : d->resource_allocation_list)
    if (auto* ra = dynamic_cast<ReservationAllocation*>(a))
      if (reservation_compare(ra->reservation, r) == 0 && ra->start_time == start) return ra;
  return nullptr;
}

ReservationAllocation* Hard::reservation_in_resource_list(Reservation* r) {
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return nullptr;
  for (ResourceAllocation* a : d->resource_allocation_list)
    if (auto* ra = dynamic_cast<ReservationAllocation*>(a))
      if (reservation_compare(ra->reservation, r) == 0) return ra;
  return nullptr;
}

int Hard::insert_reservation_virtual_space(int64_t from, int64_t to, const string* excludeId, int excludeFrom,
                                           int includeStarted) {
  static const char* const fn = "void Hard::insert_reservation_virtual_space(time_t, time_t, string*, int, int)";
  cm* d = cm::thecm;
  if (d == nullptr || from >= to) return 0;
  dprintfx(D_SCHED_CALLS, "insert_reservation_virtual_space: Entered\n");
  std::vector<cmReservation*> all;
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_reservation_path.lock\n", fn);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        r->get_ref("insert_reservation_virtual_space");
        static_cast<std::vector<cmReservation*>*>(v)->push_back(r);
      },
      &all, nullptr);
  std::vector<ResourceAllocation*> made;
  for (cmReservation* r : all) {
    const bool skipped = excluded(excludeId, r);
    if (skipped && excludeFrom == -1) continue;
    if (!r->isRecurring()) {
      // Only a reservation still to come: one set up or active holds its machines really,
      // and a cancelled or completed one holds nothing any more.
      if (r->state != RESERVATION_WAITING) continue;
      const int64_t setup = r->setupBeginTime();
      if (setup >= to || from >= r->endTime()) continue;
      // One whose set-up time has come while it still waits (its set-up waits for "Update
      // Queues", which the cycle holds) holds nothing really yet: it is in the plan from now,
      // else a step could start on its machines in between.
      (void)includeStarted;
      if (reservation_in_resource_list(r, r->startTime)) continue;
      made.push_back(allocationFor(r, r->startTime));
      continue;
    }
    const RecurringSchedule* s = r->schedule;
    const auto* current = static_cast<const cmReservation*>(r->getFirstOccurrence());
    if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) continue;
    int first = includeStarted ? s->getFirstIncludeInterruptID(from, r->expiration, r->duration)
                               : s->getFirstInterruptID(from, r->expiration, r->setup_lead);
    if (includeStarted && current && first != -1) {
      if (first == current->occurrenceId && current->state != RESERVATION_WAITING) first += 1;
      else if (first - 1 == current->occurrenceId && current->state == RESERVATION_WAITING &&
               from < current->endTime())
        first -= 1;
    }
    const int last = s->getLastInterruptID(to, r->expiration, r->setup_lead);
    if (first == -1 || last == -1) continue;
    int entered = 0;
    for (int i = first; i <= last; ++i) {
      if (skipped && i >= excludeFrom) break;
      if (removedOccurrence(r, i)) continue;
      // The current occurrence once set up holds its machines really.
      if (current && current->occurrenceId == i && current->state != RESERVATION_WAITING) continue;
      const int64_t t = s->timeAtIndex(i);
      if (t == RecurringSchedule::NO_OCCURRENCE) break;
      if (reservation_in_resource_list(r, t)) continue;
      if (++entered > kMaxOccurrencesPerInsert) {
        dprintfx(D_FULLDEBUG, "RES: insert_reservation_virtual_space: %s: occurrences after %d left out of the window.\n",
                 r->id.data(), i - 1);
        break;
      }
      made.push_back(allocationFor(r, t));
    }
  }
  dprintfx(D_LOCKING, "%s: Released read lock for global_reservation_path.lock\n", fn);
  for (cmReservation* r : all) r->rel_ref("insert_reservation_virtual_space");
  const int n = static_cast<int>(made.size());
  addReservationVirtualSpace(made);
  dprintfx(D_SCHED_CALLS, "insert_reservation_virtual_space: Exiting(%d)\n", n);
  return n;
}

void Hard::addReservationVirtualSpace(const std::vector<ResourceAllocation*>& list) {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  dprintfx(D_SCHED_CALLS, "addReservationVirtualSpace: Entered\n");
  const int64_t v0 = virtual_spaces()->timeOf(0);
  for (size_t k = 0; k < list.size(); ++k) {
    auto* a = dynamic_cast<ReservationAllocation*>(list[k]);
    if (a == nullptr) ZQEXCEPT("No ReservationAllocation in res_alloc_list[%d].", static_cast<int>(k));
    // One whose set-up begun before now holds from now on.
    const int64_t begin = a->getStartTime();
    const int space = begin <= v0 ? 0 : addVirtualSpace(begin);
    if (space < 0) {
      dprintfx(D_ALWAYS, "RES: addReservationVirtualSpace: no virtual space for %s at %lld; it is not planned.\n",
               a->reservation->id.data(), ll(begin));
      delete a;
      continue;
    }
    a->virtual_space = space;
    {
      SavedSpaceWindow saved;
      setAllocationWindow(a);
      PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(a);
    }
    d->resource_allocation_list.push_back(a);
    if (ClusterAvailabilityVSpace* cas = d->findClusterAvailabilityVSpace())
      cas->addResourceContainer(a->createResourceUpdatingContainer());
    dprintfx(D_FULLDEBUG, "RES: reservation %s planned from %lld in V%d to %lld\n", a->reservation->id.data(),
             ll(begin), space, ll(a->expectedEndTime()));
  }
  dprintfx(D_SCHED_CALLS, "addReservationVirtualSpace: Exiting(%d)\n", static_cast<int>(list.size()));
}

void Hard::removeReservationAllocation(ResourceAllocation* allocation) {
  cm* d = cm::thecm;
  if (allocation == nullptr || d == nullptr) return;
  auto* a = dynamic_cast<ReservationAllocation*>(allocation);
  if (a == nullptr) ZQEXCEPT("No ReservationAllocation in resource_alloc.");
  dprintfx(D_SCHED_CALLS, "removeReservationAllocation: Entered\n");
  {
    SavedSpaceWindow saved;
    setAllocationWindow(a);
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
  }
  auto& list = d->resource_allocation_list;
  list.erase(std::remove(list.begin(), list.end(), allocation), list.end());
  if (ClusterAvailabilityVSpace* cas = d->findClusterAvailabilityVSpace()) {
    const int k = cas->findCMReservationContainer(a);
    if (k >= 0) {
      cas->removeResourceContainer(k);
      dprintfx(D_FULLDEBUG, "BF PR: %s (s) removed from CAS\n", a->reservation->id.data());
    } else {
      dprintfx(D_FULLDEBUG, "ERROR: removeReservationAllocation() did not find %s in CAS.\n", a->reservation->id.data());
    }
  }
  if (a->virtual_space > 0 && isEmptyVirtualSpace(a->virtual_space)) removeVirtualSpace(a->virtual_space);
  a->virtual_space = -1;
  dprintfx(D_SCHED_CALLS, "removeReservationAllocation: Exiting(%d)\n", 1);
}

void Hard::removeReservationAllocationfromResourcesAllocationList(Reservation* r) {
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return;
  auto& list = d->resource_allocation_list;
  for (size_t k = list.size(); k-- > 0;) {
    if (k >= list.size()) continue;
    auto* a = dynamic_cast<ReservationAllocation*>(list[k]);
    if (a == nullptr || reservation_compare(a->reservation, r) != 0) continue;
    removeReservationAllocation(a);
    delete a;
    dprintfx(D_FULLDEBUG, "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
             r->id.data());
  }
}

void Hard::cancel_reservation(Reservation* r) {
  cm* d = cm::thecm;
  if (r == nullptr || d == nullptr) return;
  dprintfx(D_SCHED_CALLS, "cancel_reservation: Entered\n");
  if (!r->isOccurrence) {
    removeReservationAllocationfromResourcesAllocationList(r);
  } else {
    // One occurrence of a series: only its own allocation goes, the later ones stay.
    string key = cut_occurrence_id(r->id);
    if (Reservation* whole = d->global_reservation_path.find(&key)) {
      if (ReservationAllocation* a = reservation_in_resource_list(whole, r->startTime)) {
        removeReservationAllocation(a);
        delete a;
      }
      whole->rel_ref("BTreeManager::find");
    }
  }
  dprintfx(D_SCHED_CALLS, "cancel_reservation: Exiting(%d)\n", 1);
}

int Hard::removeReservationVirtualSpace(Reservation* r, int occurrence, std::vector<ResourceAllocation*>& removed) {
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return 0;
  dprintfx(D_SCHED_CALLS, "removeReservationVirtualSpace: Entered\n");
  // An occurrence object stands for its series; the series' allocations from the step's
  // occurrence on are lifted, the earlier ones are not the step's.
  Reservation* whole = r;
  if (r->isOccurrence) {
    string key = cut_occurrence_id(r->id);
    whole = d->global_reservation_path.find(&key);
    if (whole == nullptr) return 0;
  }
  int64_t cut = 0;
  if (whole->isRecurring() && occurrence != -1) {
    const Reservation* c = whole->getFirstOccurrence();
    cut = c && c->occurrenceId == occurrence ? c->startTime : whole->schedule->timeAtIndex(occurrence);
    if (cut == RecurringSchedule::NO_OCCURRENCE) cut = -1;
  }
  int n = 0;
  if (cut != -1) {
    auto& list = d->resource_allocation_list;
    for (size_t k = list.size(); k-- > 0;) {
      if (k >= list.size()) continue;
      auto* a = dynamic_cast<ReservationAllocation*>(list[k]);
      if (a == nullptr || reservation_compare(a->reservation, whole) != 0 || a->start_time < cut) continue;
      removeReservationAllocation(a);
      removed.push_back(a);
      ++n;
    }
  }
  if (whole != r) whole->rel_ref("BTreeManager::find");
  dprintfx(D_SCHED_CALLS, "removeReservationVirtualSpace: Exiting(%d)\n", n);
  return n;
}

bool Hard::arrivedOccurrenceDispatchingTime(cmStep* step, Reservation* r) {
  if (r == nullptr) return true;
  dprintfx(D_SCHED_CALLS, "arrivedOccurenceDispatchingTime: Entered\n");
  bool ok = true;
  if (r->isRecurring() || r->isOccurrence) {
    int n = -1;
    cut_occurrence_id(step->reservationId, n);
    const Reservation* current = r->isOccurrence ? r : r->getFirstOccurrence();
    const int a = current ? current->occurrenceId : -1;
    if (n != -1 && a != -1 && a < n) {
      if (step->recurring) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and follow, but now is "
                 "%d.\n",
                 r->id.data(), n, a);
        ok = false;
      } else if (step->reservationBinding == Step::BIND_FIRM) {
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now is %d.\n",
                 r->id.data(), n, a);
        ok = false;
      }
    }
  }
  dprintfx(D_SCHED_CALLS, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", ok ? 1 : 0);
  return ok;
}
