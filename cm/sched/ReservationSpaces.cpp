// Advance reservations on the backfill time line. A reservation that is still waiting (and
// each future occurrence of a recurring one) that a step's run or a top dog's search window
// would meet becomes an allocation that begins in a virtual space of its own at its set-up
// begin and keeps its machines' reservation counts taken up to its end, so that no step is
// placed to run into it. One that is set up or active holds its machines in their real
// amounts instead (ReservationQueues::change_reserved_machine_status), and is never entered
// here. The allocations live for one cycle: the post-processing drops them with the spaces.
//
// An occurrence is planned on the machines it will hold: the current one on its own (made
// with its alternate's, or changed alone), a later one on its alternate's when the series
// records one for its start, else on the series' own. The alternates are allocations of their
// own in the negotiator's list (alternate 1), kept from cycle to cycle out of any time line
// and entered again at each cycle's start; whatever changes a series' alternates or removes
// its occurrences renews them (renew_alternate_allocations), so the next cycle plans by them.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/ReservationSelectionSpace.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Reservation.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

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

bool over(const Reservation* r) { return r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE; }

// The machines of these names that the negotiator knows, each once, in their order.
std::vector<cmMachine*> machinesNamed(const Vector<string>& names) {
  std::vector<cmMachine*> out;
  for (int i = 0; i < names.size(); ++i)
    if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].data())))
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

ReservationAllocation* allocationFor(cmReservation* r, int64_t start, const std::vector<cmMachine*>& machines,
                                     int64_t ownDuration = -1) {
  auto* a = new ReservationAllocation(r, machines, r->setup_lead);
  a->start_time = start;
  a->own_duration = ownDuration;
  a->virtual_space = 0;
  return a;
}

// A later occurrence of series r starting at t: on its alternate's machines when one is
// recorded for t, else on the series' own.
std::vector<cmMachine*> laterOccurrenceMachines(cmReservation* r, int64_t t) {
  const int k = r->alternateIndex(t);
  return k >= 0 ? machinesNamed(r->alternateHosts(k)) : r->knownMachines();
}

// Whether an alternate allocation still stands, at time now, for an occurrence to come that
// its series records there: the series not over, the alternate still recorded, the occurrence
// not ended, not removed, and (the current one) not yet holding its machines really.
bool alternateStands(ReservationAllocation* a, int64_t now) {
  const Reservation* r = a->reservation;
  if (r == nullptr || !r->isRecurring() || r->isOccurrence || over(r)) return false;
  if (r->alternateIndex(a->start_time) < 0 || a->expectedEndTime() <= now) return false;
  const Reservation* current = r->getFirstOccurrence();
  if (current && current->startTime == a->start_time) return current->state == RESERVATION_WAITING;
  const int index = r->schedule->indexAtTime(a->start_time);
  return index >= 0 && !removedOccurrence(r, index);
}

// The window an allocation's counts are taken in: its own space up to the last space that
// begins before its end.
void setAllocationWindow(ReservationAllocation* a) {
  setSpaceWindow(a->virtual_space, std::max(a->virtual_space, lastSpaceBefore(a->expectedEndTime())));
}

}  // namespace

ReservationAllocation* Hard::reservation_in_resource_list(Reservation* r, int64_t start) {
  return ::reservation_in_resource_list(r, start);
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
      made.push_back(allocationFor(r, r->startTime, r->knownMachines()));
      continue;
    }
    const RecurringSchedule* s = r->schedule;
    auto* current = static_cast<cmReservation*>(r->getFirstOccurrence());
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
      const bool isCurrent = current && current->occurrenceId == i;
      // The current occurrence once set up holds its machines really.
      if (isCurrent && current->state != RESERVATION_WAITING) continue;
      const int64_t scheduled = s->timeAtIndex(i);
      if (scheduled == RecurringSchedule::NO_OCCURRENCE) break;
      // The current occurrence by its own record: a change of it alone may have moved it.
      const int64_t t = isCurrent ? current->startTime : scheduled;
      if (isCurrent && (current->setupBeginTime() >= to || from >= current->endTime())) continue;
      if (reservation_in_resource_list(r, t)) continue;
      if (++entered > kMaxOccurrencesPerInsert) {
        dprintfx(D_FULLDEBUG, "RES: insert_reservation_virtual_space: %s: occurrences after %d left out of the window.\n",
                 r->id.data(), i - 1);
        break;
      }
      made.push_back(isCurrent ? allocationFor(r, t, current->knownMachines(), current->duration)
                               : allocationFor(r, t, laterOccurrenceMachines(r, t)));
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
      // An alternate stands for its occurrence beyond this time line: kept out of it.
      if (a->alternate) {
        a->virtual_space = -1;
        d->resource_allocation_list.push_back(a);
      } else {
        delete a;
      }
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
  // An alternate kept between cycles is in no time line: it has nothing to give back.
  if (a->virtual_space >= 0) {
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
    removeOccurrenceAllocation(r);
  }
  dprintfx(D_SCHED_CALLS, "cancel_reservation: Exiting(%d)\n", 1);
}

void Hard::removeOccurrenceAllocation(Reservation* r) {
  if (r == nullptr) return;
  // Found by its start among the allocations of its series (an alternate's too).
  if (ReservationAllocation* a = reservation_in_resource_list(r, r->startTime)) {
    removeReservationAllocation(a);
    delete a;
  }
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

void Hard::recover_alt_resource_reservation_occurrence(const string* excludeId) {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  dprintfx(D_SCHED_CALLS, "recover_alt_resource_reservation_occurence: Entered\n");
  const int64_t now = virtual_spaces()->timeOf(0);
  // The reservation allocations of the last time line leave the list with it; the alternates
  // that still stand for an occurrence to come are entered in this one.
  std::vector<ResourceAllocation*> rest, alternates, parked;
  int dropped = 0;
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra == nullptr) {
      rest.push_back(a);
      continue;
    }
    ra->virtual_space = -1;
    if (!ra->alternate) continue;
    if (!alternateStands(ra, now)) {
      dprintfx(D_FULLDEBUG, "RES: the alternate of %s at %lld serves no occurrence any more.\n",
               ra->reservation->id.data(), ll(ra->start_time));
      delete ra;
      ++dropped;
      continue;
    }
    (excluded(excludeId, ra->reservation) ? parked : alternates).push_back(ra);
  }
  d->resource_allocation_list = rest;
  addReservationVirtualSpace(alternates);
  // Those of the excluded reservation stay in the list, out of this time line.
  for (ResourceAllocation* a : parked) d->resource_allocation_list.push_back(a);
  dprintfx(D_FULLDEBUG, "RES: %d alternates entered, %d kept out, %d dropped.\n", static_cast<int>(alternates.size()),
           static_cast<int>(parked.size()), dropped);
  dprintfx(D_SCHED_CALLS, "recover_alt_resource_reservation_occurence: Exiting(%d)\n", static_cast<int>(alternates.size()));
}

void Hard::renew_alternate_allocations(Reservation* given) {
  cm* d = cm::thecm;
  // Reservations are planned only by the backfill scheduler.
  Hard* hard = d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
  if (hard == nullptr || given == nullptr) return;
  // An occurrence's alternate is its series'.
  Reservation* r = given;
  if (given->isOccurrence) {
    string key = cut_occurrence_id(given->id);
    r = d->global_reservation_path.find(&key);
    if (r == nullptr) return;
  }
  dprintfx(D_SCHED_CALLS, "renew_alternate_allocations: Entered\n");
  auto& list = d->resource_allocation_list;
  int gone = 0;
  for (size_t k = list.size(); k-- > 0;) {
    if (k >= list.size()) continue;
    auto* a = dynamic_cast<ReservationAllocation*>(list[k]);
    if (a == nullptr || !a->alternate || reservation_compare(a->reservation, r) != 0) continue;
    hard->removeReservationAllocation(a);
    delete a;
    ++gone;
  }
  std::vector<ResourceAllocation*> made;
  auto* series = dynamic_cast<cmReservation*>(r);
  if (series && series->isRecurring() && !over(series)) {
    const int64_t now = cmModel::now();
    const Reservation* current = series->getFirstOccurrence();
    for (int k = 0; k < series->alternateCount(); ++k) {
      const int64_t t = series->alternateTime(k);
      // The current occurrence keeps its own duration (a change of it alone may have set it).
      const int64_t own = current && current->startTime == t ? current->duration : -1;
      ReservationAllocation* a = allocationFor(series, t, machinesNamed(series->alternateHosts(k)), own);
      a->alternate = 1;
      if (alternateStands(a, now)) {
        made.push_back(a);
      } else {
        delete a;
      }
    }
  }
  // Between cycles they wait in the list for the next cycle's start; a time line in use (its
  // availability space made) takes them at once.
  if (d->findClusterAvailabilityVSpace() != nullptr) {
    hard->addReservationVirtualSpace(made);
  } else {
    for (ResourceAllocation* a : made) {
      a->virtual_space = -1;
      list.push_back(a);
    }
  }
  dprintfx(D_RES_TRACE, "RES: %s: %d alternate allocations replaced by %d.\n", r->id.data(), gone,
           static_cast<int>(made.size()));
  if (r != given) r->rel_ref("BTreeManager::find");
  dprintfx(D_SCHED_CALLS, "renew_alternate_allocations: Exiting(%d)\n", static_cast<int>(made.size()));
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

ReservationSelectionSpace::ReservationSelectionSpace(Hard* hard, int64_t begin, int64_t end, const string* excludeId)
    : hard_(hard) {
  cm* d = cm::thecm;
  if (hard_ == nullptr || d == nullptr || begin >= end) return;
  madeAvailability_ = d->findClusterAvailabilityVSpace() == nullptr;
  auto& list = d->resource_allocation_list;
  const size_t before = list.size();
  hard_->insert_reservation_virtual_space(begin, end, excludeId, -1, 1);
  for (size_t k = before; k < list.size(); ++k) placed_.push_back(list[k]);
  // A window that begins before now is judged from now.
  space_ = hard_->addVirtualSpace(begin);
  const int first = space_ > 0 ? space_ : 0;
  setSpaceWindow(first, std::max(first, lastSpaceBefore(end)));
  dprintfx(D_RES_TRACE, "RES: reservation selection window %lld..%lld: V%d..V%d, %d reservations placed\n", ll(begin),
           ll(end), virtual_spaces()->current, virtual_spaces()->last, static_cast<int>(placed_.size()));
}

ReservationSelectionSpace::~ReservationSelectionSpace() {
  cm* d = cm::thecm;
  if (hard_ == nullptr || d == nullptr) return;
  // Its own space first, while its index still names it (each removal renumbers the rest).
  if (space_ > 0 && hard_->isEmptyVirtualSpace(space_)) hard_->removeVirtualSpace(space_);
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    hard_->removeReservationAllocation(*it);
    delete *it;
  }
  if (madeAvailability_) d->deleteClusterAvailabilityVSpace();
}
