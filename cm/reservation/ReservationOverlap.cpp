// Whether a running step, run longer than planned, would run into a reservation: the modify
// command asks before it extends a wall-clock limit and before it makes a step
// non-preemptable.
//
// The negotiator keeps no Grallix machine model, so a step holds no partition to compare and
// only machines collide. An occurrence of a recurring reservation is held on its alternate's
// machines when one is recorded for its start, else on the reservation's own machines or on
// its place in the time line.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <unordered_set>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/machine/cmMachine.h"
#include "lib/model/ZqMachine.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;
constexpr const char* kFn = "bool cmStep::overlapWithReservation(int)";
constexpr int64_t kHorizonSeconds = 200LL * 366 * 86400;

bool sharesName(const std::vector<string>& mine, const Vector<string>& theirs) {
  for (const string& m : mine)
    for (int i = 0; i < theirs.size(); ++i)
      if (strcmpx(m.data(), theirs[i].data()) == 0) return true;
  return false;
}

bool sharesMachine(const std::vector<string>& mine, const std::vector<cmMachine*>& theirs) {
  for (const string& m : mine)
    for (cmMachine* t : theirs)
      if (t && strcmpx(m.data(), t->name().data()) == 0) return true;
  return false;
}

struct Scan {
  cmStep* step;
  std::vector<string> machines;
  string boundBase;  // the base id of the reservation the step is bound to ("" none)
  int boundOccurrence = -1;
  int64_t end = 0;
  int64_t now = 0;
  bool found = false;
};

// The occurrences of a recurring reservation the step's run from now to its end can meet.
bool occurrenceRange(const cmReservation* r, const Scan& s, int& first, int& last) {
  const Reservation* cur = r->isOccurrence ? r : r->getFirstOccurrence();
  const int curID = cur ? cur->occurrenceId : -1;
  const int64_t curSetup = cur ? cur->startTime - r->setup_lead : 0;
  first = r->schedule->getFirstInterruptID(s.now, r->expiration, r->setup_lead);
  // The schedule numbers occurrences only so far from its reference one: a later end is
  // taken at that horizon, which every occurrence that can be numbered precedes. (Left as it
  // is, the last occurrence would be none and the longest extension would meet nothing.)
  const int64_t horizon = addSaturating(s.now, kHorizonSeconds);
  last = r->schedule->getLastInterruptID(std::min(s.end, horizon), r->expiration, r->setup_lead);
  if (last != -1 && cur != nullptr) {
    if (last == curID && s.end <= curSetup)
      last = curID - 1;
    else if (last + 1 == curID && curSetup < s.end)
      last = curID;
  }
  return first != -1 && last != -1 && last >= first;
}

// Whether any occurrence of the series is placed in the backfill time line.
bool placedOnTimeLine(const cmReservation* r) {
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra && ra->reservation && strcmpx(cut_occurrence_id(ra->reservation->id).data(), r->id.data()) == 0) return true;
  }
  return false;
}

// One reservation: true when the step collides with it.
bool collides(cmReservation* r, Scan& s) {
  if (r->state == RESERVATION_ACTIVE_SHARED || r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
    dprintfx(kRes, "RES: Skip reservation %s which is in the %s state.\n", r->id.data(), reservation_state(r->state));
    return false;
  }
  const bool bound = s.boundBase.length() > 0 && strcmpx(s.boundBase.data(), r->id.data()) == 0;
  if (!r->isRecurring()) {
    if (bound) {
      dprintfx(kRes, "RES: Skip reservation %s to which step %s belongs.\n", r->id.data(), s.step->id().data());
      return false;
    }
    // Only a setup that begins before the step's end is met: one that begins at the end is not.
    if (r->setupBeginTime() >= s.end) return false;
    dprintfx(kRes, "RES: reservation %s start time %lld.\n", r->id.data(), static_cast<long long>(r->setupBeginTime()));
    if (sharesName(s.machines, r->machines)) {
      dprintfx(kRes, "RES: %s: step %s overlaps with reservation %s.\n", kFn, s.step->id().data(), r->id.data());
      return true;
    }
    return false;
  }
  // Bound to the series as a whole: every occurrence is the step's own.
  if (bound && s.boundOccurrence < 0) return false;
  // Its own machines are compared once: when they are not the step's, only an alternate or
  // an occurrence placed on the step's machines in the time line can collide, and without
  // either there is no occurrence to number (which costs a walk of the schedule as far as the
  // step's end).
  const bool own = sharesName(s.machines, r->machines);
  if (!own && r->alternateCount() == 0 && !placedOnTimeLine(r)) return false;
  int first = -1, last = -1;
  if (!occurrenceRange(r, s, first, last)) return false;
  // Bound from an occurrence on: that one and the later ones are the step's own.
  if (bound && s.boundOccurrence <= last) last = s.boundOccurrence - 1;
  if (last < first) return false;
  const Reservation* cur = r->isOccurrence ? r : r->getFirstOccurrence();
  const int curID = cur ? cur->occurrenceId : -1;
  auto startOf = [&](int id) { return (id == curID && cur) ? cur->startTime : r->schedule->timeAtIndex(id); };
  auto overlaps = [&](int id) {
    dprintfx(kRes, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", kFn, s.step->id().data(),
             r->id.data(), id);
    return true;
  };
  // Every occurrence not placed on the time line holds the reservation's own machines. The
  // walk goes on past an occurrence only when it was removed or placed elsewhere, so it ends
  // within those, however far the step's end lies.
  if (own) {
    for (int id = first; id <= last; ++id) {
      if (r->cancelledOccurrences.find(id)) continue;
      const int64_t t = startOf(id);
      if (t >= RecurringSchedule::NO_OCCURRENCE) return false;
      const int k = r->alternateIndex(t);
      if (k >= 0) {
        if (sharesName(s.machines, r->alternateHosts(k))) return overlaps(id);
        continue;
      }
      ReservationAllocation* placed = reservation_in_resource_list(r, t);
      if (placed == nullptr || sharesMachine(s.machines, placed->machines)) return overlaps(id);
    }
    return false;
  }
  // Its own machines are not the step's: an alternate on the step's machines can collide.
  for (int k = 0; k < r->alternateCount(); ++k) {
    const int id = r->schedule->indexAtTime(r->alternateTime(k));
    if (id < first || id > last || r->cancelledOccurrences.find(id)) continue;
    if (sharesName(s.machines, r->alternateHosts(k))) return overlaps(id);
  }
  // Nor an alternate's: only an occurrence placed on the step's can collide.
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra == nullptr || ra->reservation == nullptr ||
        strcmpx(cut_occurrence_id(ra->reservation->id).data(), r->id.data()) != 0)
      continue;
    const int id = (cur && ra->start_time == cur->startTime) ? curID : r->schedule->indexAtTime(ra->start_time);
    if (id < first || id > last || r->cancelledOccurrences.find(id)) continue;
    if (sharesMachine(s.machines, ra->machines)) return overlaps(id);
  }
  return false;
}

}  // namespace

bool cmStep::overlapWithReservation(int64_t addTime) {
  if (!isRunningLike()) return false;
  Scan s;
  s.step = this;
  MachineList::cursor_t link = nullptr;
  while (MachineList::AttributedAssociation* a = machines.associations.next(link))
    if (a->object) s.machines.push_back(a->object->name());
  dprintfx(kRes, "RES: %s: step %s is running on %d machines. add_time=%lld.\n", kFn, id().data(),
           static_cast<int>(s.machines.size()), static_cast<long long>(addTime));
  cm* d = cm::thecm;
  if (d == nullptr || s.machines.empty() || d->global_reservation_path.count() == 0) return false;
  // An end past every representable time reaches every later occurrence up to the expiration.
  // Past the year 9999 nothing occurs: such an end reaches every occurrence there is.
  s.end = std::min(addSaturating(expected_end_time, addTime), RecurringSchedule::NO_OCCURRENCE - 1);
  s.now = cmModel::now();
  if (reservationId.length() > 0) s.boundBase = cut_occurrence_id(reservationId, s.boundOccurrence);
  lock_read(d->global_reservation_path.lock(), kFn, "global_reservation_path.lock");
  d->global_reservation_path.do_scan(
      [](cmReservation* r, void* v, void*) {
        auto* scan = static_cast<Scan*>(v);
        if (!scan->found) scan->found = collides(r, *scan);
      },
      &s, nullptr);
  lock_release(d->global_reservation_path.lock(), kFn, "global_reservation_path.lock");
  return s.found;
}

namespace {
std::string lowered(const char* s) {
  std::string k = s ? s : "";
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

bool sharesAny(const Vector<string>& a, const Vector<string>& b, bool foldCase) {
  std::unordered_set<std::string> names;
  for (int i = 0; i < a.size(); ++i) names.insert(foldCase ? lowered(a[i].data()) : std::string(a[i].data()));
  for (int i = 0; i < b.size(); ++i)
    if (names.count(foldCase ? lowered(b[i].data()) : std::string(b[i].data()))) return true;
  return false;
}
}  // namespace

int overlap_resource(const Reservation* a, int64_t, const Reservation* b, int64_t) {
  // Every occurrence holds the reservation's own resources: the record keeps no others.
  if (a->basePartitions.size() > 0) {
    if (b->basePartitions.size() == 0) return 0;
    return sharesAny(a->basePartitions, b->basePartitions, false) ? 1 : 0;
  }
  return sharesAny(a->machines, b->machines, true) ? 1 : 0;
}
