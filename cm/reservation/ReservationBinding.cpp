/*
 * Ties job steps to reservations: on a step's entry it chooses between the reservation's own
 * queues and the orphan path, and on its exit it undoes that choice. Two ids on the step carry the
 * state: requestedReservationId is a request not yet granted, reservationId a binding. The exit
 * reads both ids and the step's state to find the queue the step is on, so none of them may change
 * between the end of the entry and the exit. The free functions look the reservation up and
 * decide; the cmReservation methods keep its bound list and its two paths under its write lock.
 */
#include "cm/reservation/ReservationBinding.h"

#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/PreemptBind.h"
#include "cm/trans/UserCommand.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;

// The path is keyed by the id without its occurrence part, so an id naming one occurrence finds
// the whole series. What is found comes with a reference, which the caller gives back with
// rel_ref. Null for an empty id, for an unknown reservation and while there is no daemon object.
cmReservation* find(const string& id) {
  cm* d = cm::thecm;
  if (d == nullptr || id.length() == 0) return nullptr;
  string key = cut_occurrence_id(id);
  return d->global_reservation_path.find(&key);
}

// Compares without the occurrence parts: a step bound to one occurrence belongs to the series,
// whatever the number.
bool sameBase(const string& a, const string& b) {
  return strcmpx(cut_occurrence_id(a).data(), cut_occurrence_id(b).data()) == 0;
}

// A step without a job has the owner "", and that is what canUse is then asked about.
const char* ownerOf(cmStep* s) { return s->cm_job ? s->cm_job->credential().userName.data() : ""; }

// Another scheduler than backfill is in force (none yet, before the configuration was read,
// is not another).
bool otherScheduler() {
  cm* d = cm::thecm;
  return d && d->scheduler && !d->scheduler->isBackfill();
}

// Base partitions are the only mark of a Grallix reservation here; a step is matched against it by
// its job type.
bool grallixReservation(const cmReservation* r) { return r->basePartitions.size() > 0; }

void setMessage(cmStep* s, const string& text) {
  s->setMessages(text.data());
}

// Onto the orphan path with its reason; an idle step that is counted queued becomes
// NotQueued (it waits there until the reservation is entered).
void park(cmStep* s, const string& message) {
  ReservationQueues* q = reservationQueues();
  if (q) q->orphanpath.enqueue(s, nullptr);
  setMessage(s, message);
  // A step in another state, or idle but not counted queued, is parked with its state unchanged.
  if (s->state == Step::IDLE && (s->step_flags & cmStep::COUNTED_QUEUED)) {
    s->changeState(Step::NOT_QUEUED, Clock::current()->wall_s());
    dprintfx(kRes, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
             s->id().data());
  }
}

// Lets the inbound bind transaction reach the functions here through its own interface. The
// leading :: is needed: without it each method would call itself. The reference taken by find
// passes on to the transaction.
struct NegotiatorReservations : BindReservations {
  Reservation* find(const string& id) override { return ::find(id); }
  void unbind_step(cmStep* step) override { ::unbind_step(step); }
};

}  // namespace

cmReservation* reservationOf(cmStep* step) { return step ? find(step->reservationId) : nullptr; }

// The result carries one reference for the caller to give back, whether it is the reservation
// itself or an occurrence. Null when the step has no known reservation or its series has no
// occurrence left.
cmReservation* cmStep::getCurrentReservation() {
  cmReservation* r = reservationOf(this);
  if (r == nullptr || !r->isRecurring()) return r;
  // A series runs by its current occurrence: its start, its end and its state are that
  // occurrence's, not the first start the series was made with.
  auto* now = static_cast<cmReservation*>(r->getFirstOccurrence());
  // The caller's reference moves from the series to the occurrence. It is taken before the series
  // is let go, so the occurrence cannot go away with the series in between.
  if (now) now->get_ref("BTreeManager::find");
  r->rel_ref("BTreeManager::find");
  return now;
}

void installBindReservations() {
  // Static, so the pointer stored in the transaction class stays valid after this returns; a
  // second call stores the same pointer again.
  static NegotiatorReservations reservations;
  JobBindInboundTransaction::reservations = &reservations;
}

// Tells the user why a bound step is not starting yet. Nothing is written when the reservation is
// active or when a series has no occurrence, and the step then keeps the message it had.
void setStepBindMessage(const string& id, cmStep* step, cmReservation* r) {
  if (step == nullptr || r == nullptr || (r->isRecurring() && r->isOccurrence)) return;
  // Stays -1 when the id names no occurrence, so the comparison with the current occurrence below
  // cannot hold and only the state decides.
  int n = -1;
  cut_occurrence_id(id, n);
  string text;
  if (!r->isRecurring()) {
    if (r->state != RESERVATION_ACTIVE && r->state != RESERVATION_ACTIVE_SHARED)
      dprintfToBuf(text, 3,
                   "The reservation ID of this job step is %s. The job step can not start since the reservation is not "
                   "active yet.\n",
                   id.data());
  } else if (const Reservation* cur = r->getFirstOccurrence()) {
    // With an id naming occurrence 4 and a series now at 2, 2 < 4 gives "has not arrived yet".
    // Once the series is at 4 the test fails and the state of that occurrence decides.
    if (cur->occurrenceId < n)
      dprintfToBuf(text, 3,
                   "The reservation ID of this job step is %s. The job step can not start since the occurrence has not "
                   "arrived yet.\n",
                   id.data());
    else if (cur->state != RESERVATION_ACTIVE && cur->state != RESERVATION_ACTIVE_SHARED)
      dprintfToBuf(text, 3,
                   "The reservation ID of this job step is %s. The job step can not start since the reservation is not "
                   "active yet.\n",
                   id.data());
  }
  if (text.length() > 0) setMessage(step, text);
}

void enqueue_step_reservation(cmStep* step) {
  // Softly bound steps are passed over here. bind_step may itself make a step soft, but it calls
  // cmReservation::enqueue_step directly and so does not meet this test.
  if (step->reservationBinding == Step::BIND_SOFT) return;
  if (step->requestedReservationId.length() == 0 && step->reservationId.length() == 0) return;
  const char* sid = step->id().data();
  if (otherScheduler()) {
    cm* d = cm::thecm;
    // With both ids cleared the step carries on as one without a reservation, and
    // dequeue_step_reservation will find nothing to undo.
    step->reservationId = "";
    step->requestedReservationId = "";
    dprintfx(kRes, "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n", sid,
             d && d->scheduler && d->scheduler->kind() == Scheduler::HOLD_AND_DEFER ? "HOLD_AND_DEFER" : "API");
    return;
  }
  // Only logged, not ended here: a terminated step already bound must still reach
  // cmReservation::enqueue_step, which takes it off the bound list.
  if (step->state == Step::TERMINATED)
    dprintfx(kRes, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid);
  string id;
  // A request goes before an existing binding, the same order in which dequeue_step_reservation
  // looks at the two ids.
  if (step->requestedReservationId.length() > 0) {
    id = step->requestedReservationId;
    dprintfx(kRes, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n", sid, id.data());
  } else {
    id = step->reservationId;
    dprintfx(kRes, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n", sid, id.data());
  }
  cmReservation* r = find(id);
  const bool grallixStep = step->jobType == Step::JOB_GRALLIX;
  // Doubles as the outcome: a text means the step was refused and is to be parked, an empty one
  // that the reservation took it.
  string message;
  if (r == nullptr) {
    dprintfToBuf(message, 3, "Reservation %s does not exist.\n", id.data());
    dprintfx(kRes, "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n",
             id.data(), sid);
  } else if (grallixStep && !grallixReservation(r)) {
    dprintfToBuf(message, 3, "This Grallix step cannot be bound to non-GX reservation %s.\n", id.data());
    dprintfx(kRes,
             "RES: enqueue_step_reservation: A GX step can not be bound to non-GX Reservation %s. Step %s has been added "
             "to the orphanpath.\n",
             id.data(), sid);
  } else if (!grallixStep && grallixReservation(r)) {
    dprintfToBuf(message, 3, "This non-GX step cannot be bound to Grallix reservation %s.\n", id.data());
    dprintfx(kRes,
             "RES: enqueue_step_reservation: A non-GX step can not be bound to GX Reservation %s. Step %s has been added "
             "to the orphanpath.\n",
             id.data(), sid);
  } else {
    const bool requested = step->requestedReservationId.length() > 0;
    // A step that arrives bound is ours when the reservation binds it already (our own
    // bindings enter its list first); otherwise only its owner's right to use it keeps it.
    r->readLock("enqueue_step_reservation");
    const bool known = r->locate_bound_step(step->id().data()) >= 0;
    // Given up before the step is bound or queued, since cmReservation::enqueue_step takes this
    // lock for writing.
    r->unlock("enqueue_step_reservation");
    const char* owner = ownerOf(step);
    // A request always needs the owner's permission, even if the step is on the bound list. A step
    // that arrives bound and known stays, even if its owner has lost the permission since.
    if ((!requested && known) || r->canUse(owner)) {
      // Gets the id as the step gave it, with its occurrence number; the reservation's own id
      // would not tell which occurrence is awaited.
      setStepBindMessage(id, step, r);
      if (requested)
        r->bind_step(step);
      else
        r->enqueue_step(step);
    } else {
      dprintfToBuf(message, 3, "The step owner %s has no permission to use reservation %s.\n", owner, id.data());
      dprintfx(kRes,
               "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s has "
               "been added to the orphanpath.\n",
               owner, id.data(), sid);
      if (!requested) {
        // Parked as a request: the reservation does not bind it, and a later entry or
        // permission may.
        step->requestedReservationId = step->reservationId;
        // Moving the id also steers the later exit: a step with a request is looked for on the
        // orphan path, not in the reservation. On its next entry it is bound through bind_step,
        // which reports the binding.
        step->reservationId = "";
      }
    }
  }
  if (r) r->rel_ref("enqueue_step_reservation");
  // A terminated step leaves the negotiator: parked, it would stay on the orphan path (and be
  // held there) for good.
  if (message.length() > 0 && step->state != Step::TERMINATED) park(step, message);
}

// Has to run while the step still has the ids and the state it was queued with. The binding itself
// stays: only the place in a queue is given up, so the step can enter again as a known one.
void dequeue_step_reservation(cmStep* step) {
  ReservationQueues* q = reservationQueues();
  const char* sid = step->id().data();
  if (step->requestedReservationId.length() > 0) {
    const int rc = q ? q->orphanpath.dequeue(step) : 0;
    dprintfx(kRes,
             "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the orphanpath "
             "(rc=%d).\n",
             sid, step->requestedReservationId.data(), rc);
    step->clearMessages();
  } else if (step->reservationId.length() > 0) {
    dprintfx(kRes, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", sid, step->reservationId.data());
    if (cmReservation* r = find(step->reservationId)) {
      r->dequeue_step(step);
      r->rel_ref("dequeue_step_reservation");
    } else {
      // A binding to a reservation that does not exist was parked under its reservationId, so the
      // orphan path is the place to look.
      const int rc = q ? q->orphanpath.dequeue(step) : 0;
      dprintfx(kRes,
               "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
               "(rc=%d).\n",
               step->reservationId.data(), sid, rc);
    }
    step->clearMessages();
  }
}

// Removes the binding, not the queue place. A step still on one of the reservation's paths has to
// be dequeued first: afterwards cmReservation::dequeue_step turns it away, because its id is empty
// and it is no longer on the bound list.
void unbind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(kRes, "RES: unbind_step: cm_step==NULL\n");
    return;
  }
  step->clearMessages();
  step->requestedReservationId = "";
  if (step->reservationId.length() > 0) {
    if (cmReservation* r = find(step->reservationId)) {
      dprintfx(kRes, "RES: unbind_step: Unbind step %s from reservation %s.\n", step->id().data(), r->id.data());
      r->unbind_step(step);
      r->rel_ref("unbind_step");
    } else {
      dprintfx(kRes, "RES: unbind_step: step %s: reservation %s does not exist.\n", step->id().data(),
               step->reservationId.data());
    }
    // Cleared also when the reservation is gone, so the step does not stay tied to an id that
    // leads nowhere.
    step->reservationId = "";
  }
}

// Gives the parked steps that name this reservation a new entry. A step refused once more may be
// parked again; it is not visited twice, because the walk goes over a list made beforehand.
void requeueOrphans(cmReservation* r) {
  static const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
  ReservationQueues* q = reservationQueues();
  cm* d = cm::thecm;
  if (q == nullptr || d == nullptr) return;
  struct Walk {
    cmReservation* r;
    std::vector<cmStep*> found;
  } walk{r, {}};
  // The scan only collects, as the loop below takes steps off this very path. The reference keeps
  // each step alive until its turn. Both ids are compared, since a step may be parked under a
  // request or under a binding whose reservation did not exist.
  q->orphanpath.scan(
      [](cmStep* s, void* v, void*) {
        auto* w = static_cast<Walk*>(v);
        if (sameBase(s->reservationId, w->r->id) || sameBase(s->requestedReservationId, w->r->id)) {
          s->get_ref("requeueOrphans");
          w->found.push_back(s);
        }
      },
      &walk, nullptr);
  for (cmStep* s : walk.found) {
    Step::writeLock(s, fn, __LINE__);
    dprintfx(kRes, "RES:%s: Step %s has been removed from the orphanpath.\n", fn, s->id().data());
    // The exit comes first, while the ids still say where the step is; a new entry may turn its
    // request into a binding.
    d->dequeue_step(s);
    leave_admission(s);
    d->stepQueues().add_to_user(s);
    d->enqueue_step(s);
    Step::unlock(s, fn, __LINE__);
    s->rel_ref("requeueOrphans");
  }
}

// --- One reservation's side ---

void cmReservation::enqueue_step(cmStep* step) {
  static const char* const fn = "void cmReservation::enqueue_step(cmStep*)";
  if (step == nullptr) {
    dprintfx(kRes, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", id.data());
    return;
  }
  const char* sid = step->id().data();
  if (!sameBase(step->reservationId, id)) {
    dprintfx(kRes, "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid, step->reservationId.data(), id.data());
    return;
  }
  // Held to the end, so that the bound list, the occurrence numbers beside it and the two paths
  // change as one.
  writeLock(fn);
  const int at = locate_bound_step(sid);
  if (at < 0) {
    // Records the occurrence from which the step is bound, or -1 when its id names none.
    int n = -1;
    cut_occurrence_id(step->reservationId, n);
    insert_bound_step(sid, n);
    dprintfx(kRes, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n", sid, id.data());
  } else if (step->state == Step::TERMINATED) {
    boundSteps.remove(at);
    // Runs parallel to boundSteps, so the same index goes from both. It may be the shorter list,
    // hence the check.
    if (at < boundStepFirstOccurrence.size()) boundStepFirstOccurrence.remove(at);
    dprintfx(kRes, "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", sid,
             id.data());
    unlock(fn);
    return;
  }
  // The state picks the path: idle steps wait, running ones are followed separately. A step in
  // some other state stays bound without being on either.
  if (step->isIdleLike()) {
    if (reswaitpath.enqueue(step, nullptr))
      dprintfx(kRes, "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n", sid,
               id.data());
  } else if (step->isRunningLike()) {
    if (resrunningstepspath.enqueue(step, nullptr))
      dprintfx(kRes, "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
               sid, id.data());
  } else {
    dprintfx(kRes, "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
             sid, Step::stateName(step->state), id.data());
  }
  unlock(fn);
}

void cmReservation::dequeue_step(cmStep* step) {
  static const char* const fn = "void cmReservation::dequeue_step(cmStep*)";
  if (step == nullptr) {
    dprintfx(kRes, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", id.data());
    return;
  }
  const char* sid = step->id().data();
  if (!sameBase(step->reservationId, id)) {
    dprintfx(kRes, "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid, step->reservationId.data(), id.data());
    return;
  }
  writeLock(fn);
  if (locate_bound_step(sid) < 0) {
    dprintfx(kRes, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n", sid, id.data());
  } else if (step->isIdleLike()) {
    if (reswaitpath.dequeue(step))
      dprintfx(kRes, "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n", sid,
               id.data());
  } else if (resrunningstepspath.dequeue(step)) {
    dprintfx(kRes, "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
             sid, id.data());
  }
  unlock(fn);
}

// Turns a request into a binding. The permission is not checked here; enqueue_step_reservation has
// done so before calling.
void cmReservation::bind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(kRes, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n", id.data());
    return;
  }
  dprintfx(kRes, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", step->id().data(), id.data());
  // A binding method the step already has is kept; only an unset one follows the reservation's
  // mode.
  if (step->reservationBinding == Step::BIND_NONE) {
    step->reservationBinding = (mode & RESERVATION_FIRM) ? Step::BIND_FIRM : Step::BIND_SOFT;
    dprintfx(kRes, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
             reservation_mode(step->reservationBinding));
  }
  int n = -1;
  const string base = cut_occurrence_id(step->requestedReservationId, n);
  // A request that names an occurrence of this reservation is kept whole, so that its number
  // reaches insert_bound_step. One without a number (n = -1) becomes the plain reservation id.
  // This must precede enqueue_step, which turns away a step whose id does not match.
  step->reservationId = (n >= 0 && strcmpx(base.data(), id.data()) == 0) ? step->requestedReservationId : id;
  // Left in place, it would send the later exit to the orphan path instead of this reservation.
  step->requestedReservationId = "";
  enqueue_step(step);
  sendJobBindInfo(step);
}

void cmReservation::unbind_step(cmStep* step) {
  static const char* const fn = "void cmReservation::unbind_step(cmStep*)";
  writeLock(fn);
  const int at = locate_bound_step(step->id().data());
  if (at >= 0) {
    boundSteps.remove(at);
    if (at < boundStepFirstOccurrence.size()) boundStepFirstOccurrence.remove(at);
    dprintfx(kRes, "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
             step->id().data(), id.data());
  } else {
    dprintfx(kRes, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
             step->id().data(), id.data());
  }
  unlock(fn);
}

// Works in two stages: under the reservation's lock it notes the steps and empties the bound list,
// then it handles each step under that step's own write lock.
void cmReservation::unbind_all_steps() {
  static const char* const fn = "void cmReservation::unbind_all_steps()";
  dprintfx(kRes,
           "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
           "resrunningstepspath.count()=%d.\n",
           id.data(), static_cast<int>(reswaitpath.count()), static_cast<int>(resrunningstepspath.count()));
  auto collect = [](cmStep* s, void* v, void*) {
    // Keeps the step alive after the reservation's lock is released, until the matching rel_ref in
    // the loops below.
    s->get_ref("unbind_all_steps");
    static_cast<std::vector<cmStep*>*>(v)->push_back(s);
  };
  std::vector<cmStep*> waiting, running;
  writeLock(fn);
  reswaitpath.scan(collect, &waiting, nullptr);
  resrunningstepspath.scan(collect, &running, nullptr);
  boundSteps.clear();
  boundStepFirstOccurrence.clear();
  // Released before the step locks are taken, so the reservation's lock is not held while waiting
  // for a step.
  unlock(fn);
  cm* d = cm::thecm;
  for (cmStep* s : waiting) {
    Step::writeLock(s, fn, __LINE__);
    dprintfx(kRes, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n", s->id().data(),
             Step::stateName(s->state));
    if (d) d->dequeue_step(s);
    // Cleared between exit and entry: the exit may still need the id, and the entry must no longer
    // find it, or the step would go back to this reservation.
    s->reservationId = "";
    s->clearMessages();
    if (d) d->enqueue_step(s);
    sendJobBindInfo(s);
    Step::unlock(s, fn, __LINE__);
    // Taken off the path directly, because cmReservation::dequeue_step no longer accepts a step
    // whose bound entry and id are gone.
    reswaitpath.dequeue(s);
    s->rel_ref("unbind_all_steps");
  }
  // Running steps are not sent through the daemon's queues again; they lose the id, the change is
  // reported, and they leave the path.
  for (cmStep* s : running) {
    Step::writeLock(s, fn, __LINE__);
    dprintfx(kRes, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n", s->id().data(),
             Step::stateName(s->state));
    s->reservationId = "";
    sendJobBindInfo(s);
    Step::unlock(s, fn, __LINE__);
    resrunningstepspath.dequeue(s);
    s->rel_ref("unbind_all_steps");
  }
}
