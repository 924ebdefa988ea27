/*
 * Cancels reservations in two passes. The first gathers counted entries into the selected list, by
 * id or by a filter scan, without holding the queues' lock. The second walks that list under the
 * lock, where state and ownership are tested and the changes are made. An entry's occurrence list
 * steers the second pass: a one-time reservation is cancelled outright, while a recurring one
 * loses either the whole series or the listed occurrence numbers. Mail is delivered once the
 * queues are unlocked.
 */
#include "cm/trans/ReservationRemove.h"

#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/Reservations.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;
const char* const kFn = "RES: RemoveReservationInboundTransaction::do_command";

// Takes the reservation's read lock itself, so call it with that lock released; selectById unlocks
// first. Code that already holds the write lock, as in remove, searches the list directly instead.
bool cancelledAlready(cmReservation* r, int occurrence) {
  r->readLock("RemoveReservationInboundTransaction::select");
  bool found = false;
  for (int i = 0; i < r->cancelledOccurrences.size() && !found; ++i) found = r->cancelledOccurrences[i] == occurrence;
  r->unlock("RemoveReservationInboundTransaction::select");
  return found;
}

bool listed(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// Off the set-up, start and end queues and the active path, each logged.
void takeOffQueues(ReservationQueues& q, cmReservation* r) {
  // The four results serve the log alone. A reservation missing from one queue gives NOTOK there
  // and is still taken off the others.
  const int s = q.setup_queue.dequeueRes(r);
  const int st = q.start_queue.dequeueRes(r);
  const int e = q.end_queue.dequeueRes(r);
  const int a = q.active_reservation_path.dequeue(r);
  dprintfx(kRes,
           "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
           "queues(%s) and active_reservation_path(%s).\n",
           r->id.data(), s ? "OK" : "NOTOK", st ? "OK" : "NOTOK", e ? "OK" : "NOTOK", a ? "OK" : "NOTOK");
}

void logCancel(const cmReservation* r) {
  dprintfx(kRes, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n", r->id.data());
}

// Onto the removal queue afresh, so that entering it (its actual end, the unbinding) runs now.
void toRemoval(ReservationQueues& q, cmReservation* r) {
  q.remove_queue.dequeueRes(r);
  q.remove_queue.enqueueRes(r);
}

}  // namespace

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
  // Drops the references that do_command did not get to. do_command clears each pointer after
  // releasing it, so no entry is released twice.
  for (Selected& s : selected)
    if (s.reservation) s.reservation->rel_ref("RemoveReservationCmd");
}

void RemoveReservationInboundTransaction::do_command() {
  static const char* const fn = "RES: RemoveReservationInboundTransaction::do_command";
  dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n");
  dprintfx(D_ENTRY, "@@@ RemoveReservation\n");
  const int decoded = decode_request(request);
  const int sched = cmModel::the().scheduler_type;
  // Tested before the decoding result, so under another scheduler even an unreadable request gets
  // this refusal.
  if (sched != ZqCluster::SCHED_BACKFILL) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), reservationSchedulerName(sched));
    reply(RESERVATION_SCHEDULER_NOT_SUPPORTED);
    return;
  }
  if (!decoded || !take_proven_user("RemoveReservationCmd")) {
    dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
    status = 0;
    return;
  }
  if (dprintf_flag_is_set(kRes)) request.printData(kRes);
  reply(0);
  admin = isAdministrator();
  dprintfx(kRes, "RES: RemoveReservationCmd: requestor=%s, isZQadmin=%d, securityId=%s\n", userName().data(), admin,
           identity().user.data());
  // Runs before the queues are locked. The reference held by each entry keeps its reservation
  // alive until the second pass, but its state may change in between, which is why remove tests
  // the state again.
  select();
  dprintfx(kRes, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n", static_cast<int>(selected.size()));
  cm* d = cm::thecm;
  d->lockQueues(fn);
  for (Selected& s : selected) {
    remove(s);
    s.reservation->rel_ref("RemoveReservationCmd");
    s.reservation = nullptr;
  }
  d->unlockQueues(fn);
  if (ReservationQueues* q = reservationQueues()) q->deliverMail();
}

void RemoveReservationInboundTransaction::select() {
  cm* d = cm::thecm;
  const Vector<string>& ids = request.ids;
  // "all" has this meaning only as the sole id. Next to other ids it is looked up like any
  // reservation name.
  const bool all = ids.size() == 1 && strcmpx(ids[0].data(), "all") == 0;
  // Once ids are given, the user, group, host and base partition filters are not consulted.
  if (ids.size() > 0 && !all) {
    for (int i = 0; i < ids.size(); ++i) selectById(ids[i]);
    return;
  }
  struct Scan {
    RemoveReservationInboundTransaction* self;
    bool all;
  } scan{this, all};
  dprintfx(D_LOCKING, "%s: Attempting to lock global_reservation_path.lock for read\n", kFn);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        auto* sc = static_cast<Scan*>(v);
        const ZqRemoveReservationParms& p = sc->self->request;
        if (!sc->all && !r->selectReservation(p.users, p.groups, p.hosts, p.basePartitions)) return;
        // The reference is taken inside the scan callback, before the scan has ended and the
        // path's lock is released.
        r->get_ref("RemoveReservationCmd");
        sc->self->selected.push_back(Selected{r, {}});
      },
      &scan, nullptr);
  dprintfx(D_LOCKING, "%s: Released lock on global_reservation_path.lock\n", kFn);
}

// Resolves one id, with or without an occurrence, into at most one entry per reservation. n stays
// -1 when no occurrence is named, which stands for the whole reservation.
void RemoveReservationInboundTransaction::selectById(const string& id) {
  int n = -1;
  string key = cut_occurrence_id(id, n);
  // find returns a counted reference, released on both ways out below. The entry takes its own, so
  // the two must stay balanced separately.
  cmReservation* r = cm::thecm->global_reservation_path.find(&key);
  if (r == nullptr) {
    dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.data());
    return;
  }
  // A reservation named twice must share one entry, otherwise it would be processed twice in the
  // second pass.
  auto known = std::find_if(selected.begin(), selected.end(), [r](const Selected& s) { return s.reservation == r; });
  if (!r->isRecurring()) {
    if (known == selected.end()) {
      r->get_ref("RemoveReservationCmd");
      selected.push_back(Selected{r, {}});
    }
    r->rel_ref("BTreeManager::find");
    return;
  }
  // The current occurrence, the expiration and the scheduled time are read under one lock, so that
  // they belong together.
  r->readLock("RemoveReservationInboundTransaction::selectById");
  const Reservation* first = r->getFirstOccurrence();
  const int cur = first ? first->occurrenceId : 0;
  const int64_t expiration = r->expiration;
  const int64_t at = n >= 0 ? r->schedule->timeAtIndex(n) : 0;
  r->unlock("RemoveReservationInboundTransaction::selectById");
  bool take = true;
  // With current occurrence 5, a request for 3 is dropped here, while 5 or 8 goes on to the
  // expiration test. An expiration of -1 means none, and an occurrence exactly at the expiration
  // still counts.
  if (n >= 0 && n < cur) {
    take = false;  // an occurrence that is over
  } else if (n >= 0 && expiration != -1 && at > expiration) {
    dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n", id.data());
    take = false;
  }
  if (take && known != selected.end()) {
    // Named again: without an occurrence the whole of it goes.
    std::vector<int>& occ = known->occurrences;
    // An empty list already means the whole series, so a later single occurrence must not narrow
    // it. Naming 4, then the series, then 7 gives {4}, then empty, and it stays empty.
    if (!occ.empty()) {
      if (n == -1)
        occ.clear();
      else if (!listed(occ, n) && !cancelledAlready(r, n))
        occ.push_back(n);
    }
  } else if (take) {
    if (n >= 0 && cancelledAlready(r, n)) {
      dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s has been removed.\n", id.data());
    } else {
      r->get_ref("RemoveReservationCmd");
      selected.push_back(Selected{r, n == -1 ? std::vector<int>{} : std::vector<int>{n}});
    }
  }
  r->rel_ref("BTreeManager::find");
}

// Turns the time range into occurrence indexes and adds them to those named by id. A bound of zero
// or less is open. The schedule gives the first guess, which is then corrected by the current
// occurrence's own start time.
bool RemoveReservationInboundTransaction::addRange(Selected& s) {
  cmReservation* r = s.reservation;
  const int64_t begin = request.beginTime, end = request.endTime;
  if (begin <= 0 && end <= 0) return true;
  const Reservation* o = r->getFirstOccurrence();
  const int cur = o ? o->occurrenceId : 0;
  const int64_t oStart = o ? o->startTime : r->startTime;
  const int64_t oSetup = oStart - r->setup_lead;
  const RecurringSchedule& sch = *r->schedule;
  int first = -1;
  if (begin > 0) {
    first = sch.getFirstIncludeInterruptID(begin, r->expiration, r->duration);
    if (first == -1) {
      dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s has no occurrence after %lld.\n", r->id.data(),
               static_cast<long long>(begin));
      return false;
    }
    // Say occurrence 5 is current, starts at 1000 and lasts 100. A begin of 1100 moves first from
    // 5 to 6, because the occurrence is over by then. A begin of 1099 with first at 6 moves it
    // back to 5. The two conditions exclude each other, so the second never undoes the first.
    if (first == cur && oStart + r->duration <= begin) first = cur + 1;
    if (first - 1 == cur && oStart + r->duration > begin) first = cur;
  }
  if (end <= 0) return true;
  int last = sch.getLastInterruptID(end, r->expiration, r->setup_lead);
  if (last == -1) {
    dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s has no occurrence before %lld.\n", r->id.data(),
             static_cast<long long>(end));
    return false;
  }
  // The end is held against the set-up time, not the start. With a start of 1000 and a lead of 60,
  // an end of 940 leaves the current occurrence out and 941 takes it in.
  if (last == cur && end <= oSetup) last = cur - 1;
  if (last + 1 == cur && oSetup < end) last = cur;
  // Occurrences before the current one are never added; with an open begin, first is -1 and the
  // range starts at the current one.
  const int from = std::max(first, cur);
  // Years of an every-minute series are not cancelled by one request: it would be refused
  // by the job queue daemon, and the negotiator would hold them all.
  if (last >= from && static_cast<int64_t>(last) - from + 1 > MAX_RANGE_OCCURRENCES) {
    dprintfx(D_ALWAYS,
             "RES: RemoveReservationCmd: the time range names %lld occurrences of reservation %s, more than %d: none "
             "is cancelled.\n",
             static_cast<long long>(last) - from + 1, r->id.data(), static_cast<int>(MAX_RANGE_OCCURRENCES));
    return false;
  }
  for (int i = from; i <= last; ++i) {
    bool gone = false;
    for (int k = 0; k < r->cancelledOccurrences.size() && !gone; ++k) gone = r->cancelledOccurrences[k] == i;
    if (!gone && !listed(s.occurrences, i)) s.occurrences.push_back(i);
  }
  return true;
}

// Needs the queues' lock, which do_command holds around it. A refusal is only logged, and the
// remaining entries are still processed.
void RemoveReservationInboundTransaction::remove(Selected& s) {
  static const char* const fn = "void RemoveReservationInboundTransaction::remove(Selected&)";
  cmReservation* r = s.reservation;
  ReservationQueues& q = *reservationQueues();
  if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
             r->id.data(), reservation_state(r->state));
    return;
  }
  if (!admin && strcmpx(userName().data(), r->owner.data()) != 0) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
             userName().data(), r->id.data());
    return;
  }
  if (!r->isRecurring()) {
    takeOffQueues(q, r);
    q.setReservationStatus(r, RESERVATION_CANCEL);
    r->incrementReservationUpdateCount();
    logCancel(r);
    // Entering the removal queue runs the reservation's end, so this comes last, when it is off
    // the other queues and already CANCEL.
    toRemoval(q, r);
    return;
  }
  if (!addRange(s)) return;
  auto* o = static_cast<cmReservation*>(r->getFirstOccurrence());
  // Keeps the current occurrence alive while it moves between queues; both later exits release it.
  // Without one, cur is -1 and matches no listed occurrence.
  if (o) o->get_ref(fn);
  const int cur = o ? o->occurrenceId : -1;
  if (s.occurrences.empty()) {
    // The whole series: its current occurrence goes with it.
    if (o) {
      takeOffQueues(q, o);
      logCancel(o);
      o->writeLock(fn);
      o->pendingRemoval.clear();
      o->pendingRemoval.insert(cur);
      o->unlock(fn);
      q.setReservationStatus(o, RESERVATION_CANCEL);
    }
    r->writeLock(fn);
    // Occurrences still pending from earlier single cancellations are dropped, since the series
    // now goes as a whole.
    r->pendingRemoval.clear();
    r->unlock(fn);
    q.setReservationStatus(r, RESERVATION_CANCEL);
    if (o) toRemoval(q, o);
    r->incrementReservationUpdateCount();
    logCancel(r);
    toRemoval(q, r);
    if (o) o->rel_ref(fn);
    return;
  }
  // Single occurrences: recorded for good, and pending until the job queue daemon wrote them.
  // The series stays counted once, whatever it loses.
  r->writeLock(fn);
  for (int n : s.occurrences) {
    // Searched again under the write lock, because the list may have grown since the selection
    // looked at it.
    bool gone = false;
    for (int k = 0; k < r->cancelledOccurrences.size() && !gone; ++k) gone = r->cancelledOccurrences[k] == n;
    if (gone) continue;
    r->cancelledOccurrences.insert(n);
    r->pendingRemoval.insert(n);
  }
  r->unlock(fn);
  string which;
  for (size_t i = 0; i < s.occurrences.size(); ++i)
    which += string(i ? "," : "") + string(static_cast<long>(s.occurrences[i]));
  // Only the current occurrence has queue places to give up here. Later ones are just numbers in
  // the two sets, and the series itself keeps its places and is not set to CANCEL.
  if (o && listed(s.occurrences, cur)) {
    takeOffQueues(q, o);
    o->writeLock(fn);
    o->pendingRemoval.clear();
    o->pendingRemoval.insert(cur);
    o->unlock(fn);
    q.setReservationStatus(o, RESERVATION_CANCEL);
    logCancel(o);
    toRemoval(q, o);
    // Called once the current occurrence is CANCEL and on the removal queue, so the series is
    // processed with that occurrence already out of the way.
    q.processRecurringReservation(o->id);
  }
  r->incrementReservationUpdateCount();
  // A removed occurrence's alternate holds nothing in the plan any more.
  Hard::renew_alternate_allocations(r);
  dprintfx(kRes, "RES: RemoveReservationCmd: occurrences %s of Reservation %s have been cancelled.\n", which.data(),
           r->id.data());
  // Its removal order tells the job queue daemon which occurrences went; a series that
  // completed meanwhile is on the queue already.
  if (r->state != RESERVATION_COMPLETE) q.remove_queue.enqueueRes(r);
  if (o) o->rel_ref(fn);
}
