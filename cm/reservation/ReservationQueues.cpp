/*
 * Drives reservations through their life with four timed queues: set-up, start, end and removal. A
 * queue's process() takes "Update Queues", takes the reservation out, checks that it is still due
 * and not over, changes its state and files it in the next queue. For a recurring reservation the
 * series stands on the global path while its current occurrence passes through the timers, and the
 * end of one occurrence creates the next. State changes also mark the machines as reserved, using
 * a shared list of holds. Removal finishes when the daemon acknowledges the order.
 */
#include "cm/grallix/cmGxStart.h"
#include "cm/reservation/ReservationQueues.h"

#include <algorithm>
#include <climits>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/Compare.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationMessages.h"
#include "cm/sched/Scheduler.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;

cmReservation* R(Context* rec) { return static_cast<cmReservation*>(rec); }
int64_t now() { return Clock::current()->wall_s(); }
// The limits are tested before adding, because signed overflow is undefined. A start of 1000 with
// a duration of INT64_MAX gives INT64_MAX, so the reservation sorts last instead of appearing to
// have ended long ago.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}
bool over(const cmReservation* r) { return r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE; }
const char* ok(int rc) { return rc ? "OK" : "FAILED"; }

// Orders by the time at which set-up begins, the same value get_timestamp returns, so the head of
// the queue is the next one due. Equal times are decided by the start time comparison.
int res_setup_compare(void* a, void* b) {
  const auto* x = static_cast<cmReservation*>(a);
  const auto* y = static_cast<cmReservation*>(b);
  if (x->setupBeginTime() != y->setupBeginTime()) return x->setupBeginTime() < y->setupBeginTime() ? -1 : 1;
  return reservation_start_time_compare(a, b);
}
// Orders by actual end time alone although the queue fires remove_delay later: the delay is the
// same for each entry, so it does not alter the order.
int res_remove_compare(void* a, void* b) {
  const auto* x = static_cast<cmReservation*>(a);
  const auto* y = static_cast<cmReservation*>(b);
  if (x->actualEndTime != y->actualEndTime) return x->actualEndTime < y->actualEndTime ? -1 : 1;
  return reservation_end_time_compare(a, b);
}

// A change re-files a reservation under a later time while its firing waits for "Update
// Queues": it goes back and fires then.
bool movedLater(ReservationQueue& q, cmReservation* r) {
  // If a start filed for 1000 was changed to 1600 while the firing waited for the lock,
  // get_timestamp now gives 1600, and at 1000 the reservation is filed again. The caller must
  // already have dequeued it, and must do nothing more with it when this returns true.
  if (q.get_timestamp(r) <= now()) return false;
  dprintfx(kRes, "RES: %s: Reservation %s has been moved to %lld.\n", q.name(), r->id.data(),
           static_cast<long long>(q.get_timestamp(r)));
  q.enqueueRes(r);
  return true;
}

}  // namespace

// Null until the daemon object exists, so callers test the result.
ReservationQueues* reservationQueues() { return cm::thecm ? &cm::thecm->reservation_queues : nullptr; }

// --- The queues ---

ReservationQueue::~ReservationQueue() {}

// The queue owns one reference to each reservation it contains. It is taken before the insertion,
// so the entry is covered from the moment the queue's thread can see it, and is given back when
// the insertion is refused.
int ReservationQueue::enqueueRes(cmReservation* r) {
  r->get_ref(name_);
  const int rc = enqueue(r);
  if (!rc) r->rel_ref(name_);
  return rc;
}

// The reference is given back only when the reservation was really in this queue. That lets
// cancel() call this on each queue without knowing which one contains the reservation.
int ReservationQueue::dequeueRes(cmReservation* r) {
  const int rc = dequeue(r);
  if (rc) r->rel_ref(name_);
  return rc;
}

ReservationSetupQueue::ReservationSetupQueue(DelayQueueEnv* env, ReservationQueues* owner)
    : ReservationQueue(res_setup_compare, env, owner, "reservationsetupqueue") {}
int64_t ReservationSetupQueue::get_timestamp(Context* rec) { return R(rec)->setupBeginTime(); }

ReservationStartQueue::ReservationStartQueue(DelayQueueEnv* env, ReservationQueues* owner)
    : ReservationQueue(reservation_start_time_compare, env, owner, "reservationstartqueue") {}
int64_t ReservationStartQueue::get_timestamp(Context* rec) { return R(rec)->startTime; }

ReservationEndQueue::ReservationEndQueue(DelayQueueEnv* env, ReservationQueues* owner)
    : ReservationQueue(reservation_end_time_compare, env, owner, "reservationendqueue") {}
int64_t ReservationEndQueue::get_timestamp(Context* rec) { return addSat(R(rec)->startTime, R(rec)->duration); }

ReservationRemoveQueue::ReservationRemoveQueue(DelayQueueEnv* env, ReservationQueues* owner)
    : ReservationQueue(res_remove_compare, env, owner, "reservationremovequeue") {}
// Due remove_delay after the actual end, which set_timestamp records; the planned end plays no
// part.
int64_t ReservationRemoveQueue::get_timestamp(Context* rec) {
  return addSat(R(rec)->actualEndTime, owner_->remove_delay);
}

int ReservationSetupQueue::process(Context* rec) {
  cmReservation* r = R(rec);
  const char* id = r->id.data();
  dprintfx(kRes, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n", id);
  lockQueues("ReservationSetupQueue::process");
  // A result of 0 means that another thread took the reservation out while this one waited for the
  // lock, for example by cancelling it. The firing is then stale and nothing is done.
  if (dequeueRes(r) && !movedLater(*this, r)) {
    dprintfx(kRes, "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n", id);
    if (over(r)) {
      dprintfx(kRes, "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not continue.\n",
               id, reservation_state(r->state));
    } else {
      // Marks the machines as reserved and runs the set-up before the start timer is armed, so the
      // start finds the reservation in SETUP.
      owner_->setReservationStatus(r, RESERVATION_SETUP);
      dprintfx(kRes, "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n", id);
      const int rc = owner_->start_queue.enqueueRes(r);
      dprintfx(kRes, "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
               id, ok(rc));
    }
  }
  unlockQueues("ReservationSetupQueue::process");
  // Messages gathered under "Update Queues" are sent after it is released, so that a slow mailer
  // does not hold up everything that waits for the queues.
  owner_->deliverMail();
  return 0;
}

int ReservationStartQueue::process(Context* rec) {
  cmReservation* r = R(rec);
  const char* id = r->id.data();
  dprintfx(kRes, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n", id);
  lockQueues("ReservationStartQueue::process");
  const int rc = dequeueRes(r);
  bool active = false;
  // The same two guards as at set-up: the reservation must still have been in this queue, and its
  // start must not have been moved later in the meantime.
  if (rc && !movedLater(*this, r)) {
    dprintfx(kRes, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n", id, ok(rc));
    if (over(r)) {
      dprintfx(kRes, "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not become active.\n",
               id, reservation_state(r->state));
    } else {
      owner_->setReservationStatus(r, RESERVATION_ACTIVE);
      r->incrementReservationUpdateCount();
      r->setActualReservationStartTime(now());
      // The order encodes the reservation when it is constructed, so the state, the update count
      // and the actual start time must be set before this call or the daemon would receive the old
      // values.
      owner_->sendReservationData(r);
      dprintfx(kRes, "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n", id);
      const int e = owner_->end_queue.enqueueRes(r);
      dprintfx(kRes, "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n", id,
               ok(e));
      const int a = owner_->active_reservation_path.enqueue(r, nullptr);
      dprintfx(kRes,
               "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(%s). "
               "Actual start time=%lld.\n",
               id, ok(a), static_cast<long long>(r->actualStartTime));
      active = true;
    }
  }
  unlockQueues("ReservationStartQueue::process");
  // Asked for after the lock is released, because asking for a cycle can do pending work at once,
  // which takes "Update Queues" itself.
  if (active) requestCycle("ReservationStartQueue:process");
  return 0;
}

int ReservationEndQueue::process(Context* rec) {
  cmReservation* r = R(rec);
  const char* id = r->id.data();
  dprintfx(kRes, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n", id);
  lockQueues("ReservationEndQueue::process");
  const int rc = dequeueRes(r);
  if (rc && !movedLater(*this, r)) {
    dprintfx(kRes, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n", id, ok(rc));
    if (over(r)) {
      dprintfx(kRes, "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not continue.\n",
               id, reservation_state(r->state));
    } else {
      // Gives back the machines first. The steps are unbound later, when the remove queue records
      // the actual end.
      owner_->setReservationStatus(r, RESERVATION_COMPLETE);
      r->incrementReservationUpdateCount();
      dprintfx(kRes, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n", id);
      const int a = owner_->active_reservation_path.dequeue(r);
      dprintfx(kRes, "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n",
               id, ok(a));
      // An occurrence's removal order names it by number: when occurrence 7 ends, the list becomes
      // just 7, replacing whatever it held. The write lock is needed because the removal order
      // reads this list under the read lock from another thread.
      if ((r->isRecurring() || r->isOccurrence) && r->occurrenceId != -1) {
        r->writeLock("ReservationEndQueue::process");
        r->pendingRemoval.clear();
        r->pendingRemoval.insert(r->occurrenceId);
        r->unlock("ReservationEndQueue::process");
      }
      // Filed before the series moves on, since makeOccurrence then puts a new occurrence in this
      // one's place. The remove queue's own reference keeps the ended one until its removal order
      // has been queued.
      const int q = owner_->remove_queue.enqueueRes(r);
      dprintfx(kRes, "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n", id,
               ok(q));
      // The series goes on with its next occurrence.
      if (r->isOccurrence) owner_->processRecurringReservation(r->id);
    }
  }
  unlockQueues("ReservationEndQueue::process");
  return 0;
}

// Tells a real end from a partial one. A series with pending removals only reports removed
// occurrences and lives on, so its end time, bound steps and machines are left alone. An
// occurrence, a plain reservation or a series with an empty list is over: its end is stamped and
// its steps and machines are let go.
void ReservationRemoveQueue::set_timestamp(Context* rec) {
  cmReservation* r = R(rec);
  r->get_ref("ReservationRemoveQueue::set_timestamp");
  if (!r->isRecurring() || r->isOccurrence || r->pendingRemoval.size() == 0) {
    r->setActualReservationEndTime(now());
    dprintfx(kRes,
             "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue. "
             "Actual end time = %lld.\n",
             r->id.data(), static_cast<long long>(r->actualEndTime));
    r->unbind_all_steps();
    r->removeAllMachines();
  }
  // Only the dispatch event: the enqueuer holds "Update Queues", which a tap without an
  // interval would take again to do the pending work at once.
  if (cm* d = cm::thecm) d->cycle_requested = 1;
  owner_->requestCycle("ReservationRemoveQueue::set_timestamp");
  r->rel_ref("ReservationRemoveQueue::set_timestamp");
}

int ReservationRemoveQueue::process(Context* rec) {
  cmReservation* r = R(rec);
  const char* id = r->id.data();
  dprintfx(kRes, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n", id);
  lockQueues("ReservationRemoveQueue::process");
  // dequeueRes gives back the queue's reference, which may be the last one, while the reservation
  // is still needed to build the order. This extra reference covers that gap; the order then takes
  // its own.
  r->get_ref("ReservationRemoveQueue::process");
  const int rc = dequeueRes(r);
  if (rc) {
    dprintfx(kRes, "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n", id, ok(rc));
    owner_->sendReservationRemoveOrder(r);
  }
  unlockQueues("ReservationRemoveQueue::process");
  r->rel_ref("ReservationRemoveQueue::process");
  return 0;
}

// --- The reservations' life ---

ReservationQueues::ReservationQueues(DelayQueueEnv* env)
    : active_reservation_path(reservation_start_time_compare),
      orphanpath(step_compare),
      setup_queue(env, this),
      start_queue(env, this),
      end_queue(env, this),
      remove_queue(env, this),
      env_(env) {}

ReservationQueues::~ReservationQueues() { stop(); }

// Empties the queues and paths so that their references are returned before they are destroyed.
// The destructor calls it too, so it can run twice; the second time it finds nothing left to
// release.
void ReservationQueues::stop() {
  // The queues' threads first: a process() still running takes and gives back holds, and
  // one given back here as well would lose a reference the reservation's other holders own.
  setup_queue.stop();
  start_queue.stop();
  end_queue.stop();
  remove_queue.stop();
  releaseHolds();
  for (ReservationQueue* q : std::vector<ReservationQueue*>{&setup_queue, &start_queue, &end_queue, &remove_queue}) {
    std::vector<Context*> held;
    // The entries are collected first and dequeued afterwards, because dequeuing during the scan
    // would change the structure being walked. The collecting callback's reference is released
    // separately from the queue's own.
    q->scan(insert_context, &held, nullptr);
    for (Context* rec : held) {
      q->dequeueRes(R(rec));
      rec->rel_ref("insert_context");
    }
  }
  std::vector<cmReservation*> active;
  active_reservation_path.scan(
      [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); }, &active,
      nullptr);
  for (cmReservation* r : active) active_reservation_path.dequeue(r);
  std::vector<cmStep*> orphans;
  orphanpath.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &orphans,
                  nullptr);
  for (cmStep* s : orphans) orphanpath.dequeue(s);
}

void ReservationQueues::requestCycle(const char* who) { setup_queue.askCycle(who); }

// Builds one occurrence as a copy of the series with its own id, start and state, and makes it the
// series' current one. Index 3 appends ".3" to the series' id, which cut_occurrence_id later
// splits off again. The caller gets no reference of its own: the series keeps the occurrence.
cmReservation* ReservationQueues::makeOccurrence(cmReservation* r, int index, int64_t t) {
  static const char* const fn = "int cmReservation::createFirstOccurrence(int)";
  auto* o = new cmReservation;
  o->get_ref(fn);
  o->setData(r);
  o->isOccurrence = 1;
  o->occurrenceId = index;
  o->id = r->id;
  o->id += ".";
  o->id += string(std::to_string(index).c_str());
  o->startTime = t;
  o->state = RESERVATION_WAITING;
  o->setup_lead = r->setup_lead;
  o->actualStartTime = 0;
  o->actualEndTime = 0;
  // setData copied the series' record, so what belongs to the series or to an earlier run is
  // reset: actual times, pending removals and, below, the list of alternates.
  o->pendingRemoval.clear();
  // The listings show an occurrence's last change: the series' until the occurrence's own.
  o->modifiedBy = r->modifiedBy;
  o->modificationTime = r->modificationTime;
  o->creationTime = r->creationTime;
  o->alternateTimes.clear();
  o->alternateHostCounts.clear();
  o->alternateMachines.clear();
  // An occurrence whose usual machines were taken at its time has an alternate for it.
  const int k = r->alternateIndex(t);
  // A copy is needed because without an alternate the names come from o->machines itself, which is
  // cleared before they are added again through addMachines.
  Vector<string> names = k >= 0 ? r->alternateHosts(k) : o->machines;
  if (k >= 0) dprintfx(kRes, "RES: Occurrence %s uses alternate machines.\n", o->id.data());
  o->machines.clear();
  o->addMachines(names);
  r->setFirstOccurrence(o);
  o->rel_ref(fn);
  return o;
}

namespace {
bool removedOccurrence(const cmReservation* r, int index) {
  for (int i = 0; i < r->cancelledOccurrences.size(); ++i)
    if (r->cancelledOccurrences[i] == index) return true;
  return false;
}
}  // namespace

namespace {
// The current occurrence a job queue daemon kept with its series can go on as it was (its
// own start, duration, machines and shared and remove-on-idle modes, which a change of that
// occurrence alone may have set): one of the schedule's, not removed, not ended, not past the
// expiration.
bool keptOccurrenceGoesOn(const cmReservation* r, const Reservation* kept, int64_t now) {
  // An occurrence removed from the series while its daemon still had it must not come back.
  if (kept == nullptr || kept->occurrenceId < 0 || removedOccurrence(r, kept->occurrenceId)) return false;
  if (kept->state < RESERVATION_WAITING || kept->state > RESERVATION_ACTIVE_SHARED) return false;
  if (kept->duration < 1 || kept->startTime < 0 || kept->startTime >= RecurringSchedule::NO_OCCURRENCE) return false;
  // An end equal to the present counts as ended: a start of 1000 with a duration of 600 is refused
  // at 1600 and accepted at 1599.
  if (kept->startTime + kept->duration <= now) return false;
  // An expiration of 0 or less means that the series has none. A start exactly at the expiration
  // still counts.
  return r->expiration <= 0 || kept->startTime <= r->expiration;
}
}  // namespace

// Puts a new or restored reservation on the global path and into the timer that fits its state. A
// series first gets its current occurrence, either the one the daemon kept or one worked out from
// the schedule. Returns false when no occurrence is left or the id is already on the path.
bool ReservationQueues::enqueue_reservation(cmReservation* r, const Reservation* kept) {
  static const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return false;
  r->setup_lead = setup_time;
  cmReservation* cur = r;
  if (r->isRecurring() && !r->isOccurrence && keptOccurrenceGoesOn(r, kept, now())) {
    cur = makeOccurrence(r, kept->occurrenceId, kept->startTime);
    dprintfx(kRes, "RES:%s: Occurrence %s goes on as its job queue daemon kept it.\n", fn, cur->id.data());
    // Its binding method, owner, group and lists are the series' (a change of one occurrence
    // cannot set the first three and sets the lists on the series); the modes it can set
    // are its own.
    constexpr int own = RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE;
    cur->writeLock(fn);
    cur->duration = kept->duration;
    cur->state = kept->state;
    // Takes the shared and remove-on-idle bits from the kept occurrence and the rest from the
    // series. If the series is shared and the kept occurrence is not, the result is not shared.
    cur->mode = (r->mode & ~own) | (kept->mode & own);
    cur->modifiedBy = kept->modifiedBy;
    cur->modificationTime = kept->modificationTime;
    cur->unlock(fn);
    Vector<string> names = kept->machines;
    // makeOccurrence has already given it the series' or an alternate's machines; they go first so
    // that only the kept ones remain.
    cur->removeAllMachines();
    cur->removeReservedNodes();
    cur->addMachines(names);
  } else if (r->isRecurring() && !r->isOccurrence) {
    // The current occurrence: the first that has not ended and is not removed.
    const int64_t from = std::max(r->startTime, now() - r->duration + 1);
    // The search begins one duration back, less a second, to include an occurrence still running.
    // With a duration of 600, one that started at 1000 is found at 1599 (from = 1000) but no
    // longer at 1600 (from = 1001).
    int64_t t = r->schedule->nextOccurrence(from);
    int index = r->schedule->indexAtTime(t);
    // Steps past removed occurrences, searching again from 60 seconds after the last one. The
    // bound on rounds and the test that time advances make the loop end even if the schedule keeps
    // returning the same time.
    for (int rounds = 0; index >= 0 && removedOccurrence(r, index) && rounds <= r->cancelledOccurrences.size(); ++rounds) {
      const int64_t next = r->schedule->nextOccurrence(t + 60);
      if (next <= t) break;
      t = next;
      index = r->schedule->indexAtTime(t);
    }
    // The removal test is repeated because the loop can also stop on its bound or on a schedule
    // that no longer advances, with a removed occurrence still selected.
    if (index < 0 || removedOccurrence(r, index) || t >= RecurringSchedule::NO_OCCURRENCE ||
        (r->expiration > 0 && t > r->expiration)) {
      dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", fn, r->id.data());
      return false;
    }
    cur = makeOccurrence(r, index, t);
  }
  string key = r->id;
  if (!d->global_reservation_path.enqueue(r, &key)) {
    dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", fn, r->id.data());
    // Undoes the link made by makeOccurrence, so that a refused series does not keep an occurrence
    // that no timer knows.
    if (cur != r) r->setFirstOccurrence(nullptr);
    return false;
  }
  dprintfx(kRes, "RES:%s: Reservation %s has been added to global_reservation_path.\n", fn, r->id.data());
  // The global path has the series under its own id; from here on the timers, the active path and
  // the machine marks deal with the occurrence.
  if (cur != r) {
    r = cur;
    dprintfx(kRes, "RES:%s: Occurrence %s starts at %lld.\n", fn, r->id.data(), static_cast<long long>(r->startTime));
  }
  // A restored reservation resumes in the state it had. The machine marks are set directly here,
  // since the timer that would have set them has already passed, and without setReservationStatus
  // the set-up work is not run a second time. An ACTIVE_SHARED one gets no marks.
  switch (r->state) {
    case RESERVATION_WAITING:
      if (setup_queue.enqueueRes(r))
        dprintfx(kRes | D_QUEUE, "RES:%s: Reservation %s has been added to reservationsetupqueue.\n", fn, r->id.data());
      break;
    case RESERVATION_SETUP:
      change_reserved_machine_status(r, 1);
      if (start_queue.enqueueRes(r))
        dprintfx(kRes | D_QUEUE, "RES:%s: Reservation %s has been added to reservationstartqueue.\n", fn, r->id.data());
      break;
    case RESERVATION_ACTIVE:
    case RESERVATION_ACTIVE_SHARED:
      r->preemptInvadingSteps();
      if (r->state == RESERVATION_ACTIVE) change_reserved_machine_status(r, 1);
      if (active_reservation_path.enqueue(r, nullptr))
        dprintfx(kRes | D_QUEUE, "RES:%s: Reservation %s has been added to active_reservation_path.\n", fn, r->id.data());
      if (end_queue.enqueueRes(r))
        dprintfx(kRes | D_QUEUE, "RES:%s: Reservation %s has been added to reservationendqueue.\n", fn, r->id.data());
      break;
    default: break;
  }
  // Comes last, so that the steps queued again meet a reservation that is already on its path and
  // in its queue.
  requeueOrphans(r);
  return true;
}

// Marks the machines of a reservation as held (1) or free (0). A series is skipped because its
// current occurrence does the holding. Calling it twice with the same status is harmless: the
// partition flag stops a second count, and hold() replaces the earlier entry instead of adding
// one.
void ReservationQueues::change_reserved_machine_status(cmReservation* r, int status) {
  static const char* const fn = "void Hard::change_reserved_machine_status(cmReservation*, int)";
  if (r == nullptr || (status != 0 && status != 1) || (r->isRecurring() && !r->isOccurrence)) return;
  dprintfx(D_FULLDEBUG, "change_reserved_machine_status: Entered\n");
  // Held really from now on, it has no place in the plan any more: an occurrence's alternate
  // would otherwise hold its machines a second time, and on after its end.
  if (status == 1)
    if (cm* d = cm::thecm)
      if (auto* hard = dynamic_cast<Hard*>(d->scheduler)) hard->removeOccurrenceAllocation(r);
  // Set-up and start both hold: the partition is taken once and given back once.
  if (r->gx_partition_held != (status == 1)) {
    gxReservedPartitionCounts(r, status == 1);
    r->gx_partition_held = status == 1;
  }
  ReservationQueues* q = reservationQueues();
  // Without the queues there is no list of holds to count, so the status itself becomes each
  // machine's mark.
  if (q == nullptr) {
    for (cmMachine* m : r->knownMachines()) {
      m->writeLock(fn);
      m->reservation_count.setReal(status);
      m->unlock(fn);
    }
  } else {
    q->hold(r, status == 1);
  }
  dprintfx(D_FULLDEBUG, "change_reserved_machine_status: Exiting(%d)\n", status);
}

// Replaces the reservation's entry in holds_ and recounts the marks of the machines it touched. If
// A and B both name a machine and A ends after B began, B's entry remains and the mark stays 1
// instead of dropping to 0.
void ReservationQueues::hold(cmReservation* r, bool holding) {
  static const char* const fn = "void Hard::change_reserved_machine_status(cmReservation*, int)";
  // Two reservations can hold a machine at once (one's set-up begins the second the other
  // ends, and either timer may fire first): each machine's mark is the number of holds that
  // name it, never what the last of them said.
  std::vector<cmMachine*> before;
  // The old entry goes even when the reservation is to hold again, as when SETUP becomes ACTIVE:
  // the machine list may have changed in between, and two entries would count it twice. Its
  // machines move to before, together with their references.
  for (auto it = holds_.begin(); it != holds_.end(); ++it) {
    if (it->reservation != r) continue;
    before = std::move(it->machines);
    holds_.erase(it);
    r->rel_ref("ReservationQueues::hold");
    break;
  }
  std::vector<cmMachine*> touched = before;
  if (holding) {
    Hold h{r, r->knownMachines()};
    r->get_ref("ReservationQueues::hold");
    for (cmMachine* m : h.machines) {
      // One reference for each machine in the entry, given back when the entry is replaced,
      // dropped or released at shutdown.
      m->get_ref("ReservationQueues::hold");
      touched.push_back(m);
    }
    holds_.push_back(std::move(h));
  }
  // A machine in both the old and the new list appears twice in touched; sorting and removing
  // duplicates has each one recounted once. Those only in the old list are recounted too, which is
  // how their marks fall.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (cmMachine* m : touched) {
    int holders = 0;
    for (const Hold& h : holds_) holders += static_cast<int>(std::count(h.machines.begin(), h.machines.end(), m));
    m->writeLock(fn);
    m->reservation_count.setReal(holders);
    m->unlock(fn);
  }
  // Released only now, because the loop above still wrote to these machines.
  for (cmMachine* m : before) m->rel_ref("ReservationQueues::hold");
}

// Gives back the references of the entries and leaves the machines' marks as they are.
void ReservationQueues::releaseHolds() {
  for (Hold& h : holds_) {
    for (cmMachine* m : h.machines) m->rel_ref("ReservationQueues::hold");
    h.reservation->rel_ref("ReservationQueues::hold");
  }
  holds_.clear();
}

// Sets the state together with its effect on machines, counts and the scheduler's plan. Going
// around it would leave the machine marks out of step with the state.
void ReservationQueues::setReservationStatus(cmReservation* r, int state) {
  static const char* const fn = "void cmReservation::setReservationStatus(Reservation_State_t)";
  if (state < RESERVATION_WAITING || state > RESERVATION_COMPLETE) {
    dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", fn, state);
    return;
  }
  // Read before the change, because a cancellation must know whether the reservation was holding
  // machines.
  const int before = r->state;
  r->setReservationStatus(state);
  switch (state) {
    case RESERVATION_SETUP:
      change_reserved_machine_status(r, 1);
      r->setupReservation();
      break;
    case RESERVATION_ACTIVE: change_reserved_machine_status(r, 1); break;
    case RESERVATION_ACTIVE_SHARED: change_reserved_machine_status(r, 0); break;
    case RESERVATION_CANCEL:
      r->uncount();
      // A waiting reservation has not taken its machines yet and an ACTIVE_SHARED one has already
      // given them back, so only these two states have something to release.
      if (before == RESERVATION_SETUP || before == RESERVATION_ACTIVE) change_reserved_machine_status(r, 0);
      // Cancelled within a cycle (an idle REMOVE_ON_IDLE one), it holds nothing in the plan
      // of the steps still to be decided.
      if (cm* d = cm::thecm)
        if (auto* hard = dynamic_cast<Hard*>(d->scheduler)) hard->cancel_reservation(r);
      break;
    case RESERVATION_COMPLETE:
      r->uncount();
      // Also correct after ACTIVE_SHARED: hold() then finds no entry for the reservation and
      // touches no machine.
      change_reserved_machine_status(r, 0);
      break;
    default: break;
  }
}

// Creates the occurrence that follows the given one, or completes the series when none is left.
// The lookup returns the series with a reference, which each path out of the function gives back.
void ReservationQueues::processRecurringReservation(const string& occurrenceId) {
  static const char* const fn = "void processRecurringReservation(String, bool)";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  int occ = -1;
  const string base = cut_occurrence_id(occurrenceId, occ);
  string key = base;
  cmReservation* r = d->global_reservation_path.find(&key);
  if (r == nullptr) return;
  // A series that was cancelled or completed in the meantime gets no further occurrence.
  if (!r->isRecurring() || occ < 0 || over(r)) {
    r->rel_ref("BTreeManager::find");
    return;
  }
  int i = occ + 1;
  int64_t t = r->schedule->timeAtIndex(i);
  // Passes over removed occurrences. When 4 ends and 5 and 6 were removed, i goes from 5 to 6 to 7
  // and stops there. If time does not advance or the rounds run out, i becomes -1, which ends the
  // series below.
  for (int rounds = 0; i >= 0 && removedOccurrence(r, i); ++rounds) {
    const int64_t next = r->schedule->nextOccurrence(t + 60);
    if (next <= t || rounds >= r->cancelledOccurrences.size()) {
      i = -1;
      break;
    }
    t = next;
    i = r->schedule->indexAtTime(t);
  }
  if (i < 0 || t >= RecurringSchedule::NO_OCCURRENCE || (r->expiration > 0 && r->expiration < t)) {
    // The series is over.
    setReservationStatus(r, RESERVATION_COMPLETE);
    r->incrementReservationUpdateCount();
    r->writeLock(fn);
    // The empty list marks this as the end of the whole series: set_timestamp then unbinds its
    // steps, and the acknowledgement takes it off the global path.
    r->pendingRemoval.clear();
    r->unlock(fn);
    remove_queue.enqueueRes(r);
    dprintfx(kRes, "RES: processRecurringReservation: Reservation %s is complete.\n", r->id.data());
    r->rel_ref("BTreeManager::find");
    return;
  }
  // Set again for each occurrence, so that a changed set-up time applies from the next one on;
  // makeOccurrence copies it.
  r->setup_lead = setup_time;
  // Alternates of occurrences that are over serve no one any more.
  for (int k = r->alternateCount() - 1; k >= 0; --k)
    if (r->alternateTime(k) < t) r->removeAlternate(r->alternateTime(k));
  cmReservation* o = makeOccurrence(r, i, t);
  r->incrementReservationUpdateCount();
  dprintfx(kRes, "RES: processRecurringReservation: Create a new occurrence %s .\n", o->id.data());
  if (setup_queue.enqueueRes(o))
    dprintfx(kRes, "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue Successful.\n",
             o->id.data());
  else
    dprintfx(kRes, "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu Failed!\n",
             o->id.data());
  r->rel_ref("BTreeManager::find");
}

// Works from any state, since dequeuing from a queue that does not contain the reservation does
// nothing. Only the reservation passed in goes to the remove queue; the current occurrence of a
// cancelled series is just taken out and marked cancelled.
void ReservationQueues::cancel(cmReservation* r) {
  if (r->isRecurring() && !r->isOccurrence) {
    // Its current occurrence leaves the queues with it.
    if (auto* o = static_cast<cmReservation*>(r->getFirstOccurrence())) {
      // Held across the dequeues, each of which may give back a reference while the occurrence is
      // still in use.
      o->get_ref("ReservationQueues::cancel");
      setup_queue.dequeueRes(o);
      start_queue.dequeueRes(o);
      end_queue.dequeueRes(o);
      active_reservation_path.dequeue(o);
      setReservationStatus(o, RESERVATION_CANCEL);
      o->rel_ref("ReservationQueues::cancel");
    }
  }
  setup_queue.dequeueRes(r);
  start_queue.dequeueRes(r);
  end_queue.dequeueRes(r);
  active_reservation_path.dequeue(r);
  // Must come before the remove queue, whose set_timestamp clears the machine list: releasing the
  // machines from the plan and the partition still works from the reservation as it was.
  setReservationStatus(r, RESERVATION_CANCEL);
  r->incrementReservationUpdateCount();
  remove_queue.enqueueRes(r);
}

// The record is encoded within this call, so changes meant for the daemon have to be finished
// first.
void ReservationQueues::sendReservationData(cmReservation* r) { queueReservationOrder(r, new ChangeReservationOutboundTransaction(r)); }

void ReservationQueues::sendReservationRemoveOrder(cmReservation* r) {
  queueReservationOrder(r, new RemoveReservationOutboundTransaction(r));
}

// Called once the daemon has confirmed a removal. An occurrence needs nothing here, because only
// its series stands on the global path. An empty pending list means that the whole reservation is
// gone; otherwise only the listed occurrences are, and the series stays.
void ReservationQueues::removalAcknowledged(cmReservation* r) {
  static const char* const fn = "RemoveReservationOutboundTransaction::do_command";
  cm* d = cm::thecm;
  if (d == nullptr || r->isOccurrence) return;
  if (r->pendingRemoval.size() == 0) {
    string key = r->id;
    // Keeps the reservation alive for the log line after the path has let go of it. The count
    // printed is one less than the real one, to leave this temporary reference out.
    r->get_ref(fn);
    d->global_reservation_path.dequeue(&key);
    dprintfx(kRes, "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", fn,
             r->id.data(), r->display_ref() - 1);
    r->rel_ref(fn);
  } else {
    r->writeLock(fn);
    r->pendingRemoval.clear();
    r->unlock(fn);
    dprintfx(kRes, "RES: %s: Reservation %s has removed some occurrence.\n", fn, r->id.data());
  }
}

// Only stores the message, under a mutex of its own, so it can be called while "Update Queues" is
// held.
void ReservationQueues::mail(const MailMessage& m) {
  std::lock_guard<std::mutex> g(mail_m_);
  mails_.push_back(m);
}

void ReservationQueues::deliverMail() {
  std::vector<MailMessage> out;
  {
    std::lock_guard<std::mutex> g(mail_m_);
    // Swapping empties the shared list in one step, so each message is taken by a single caller
    // and the mutex is free during sending. Messages added meanwhile wait for the next call.
    out.swap(mails_);
  }
  for (const MailMessage& m : out) {
    LocalMailer mailer;
    mailer.initialize(m.to, m.from, m.subject);
    mailer.append_line(m.body.data());
    mailer.send();
  }
}
