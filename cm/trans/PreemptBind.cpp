/*
 * Carries out two requests against job steps: preempting or resuming them, and binding them to or
 * unbinding them from an advance reservation. Each do_command decodes the request, takes the
 * proven user and checks the arguments before any step is touched. The steps are then selected,
 * with check_step deciding for each one whether it qualifies, and only afterwards is the queue
 * lock taken and process_step run on those accepted. Because selection runs before that lock,
 * state that matters is looked at again once it is held. Changes to a step are made under its
 * write lock, and cycle_requested is set when the negotiator has something new to consider.
 */
#include "cm/trans/PreemptBind.h"

#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ReservationId.h"

namespace {

bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

int schedulerType() { return cmModel::the().scheduler_type; }

// The preemption record of a step an administrator preempts; situation 1 when it was
// preempted by the system already.
void recordUserPreemption(cmStep* s, int situation) {
  // The entry is filled in completely before generatePreemptionLog is called, so the generated log
  // has the new record to work from. The caller holds the step's write lock.
  cmStepPreemptLog& entry = s->preempt_log.make();
  entry.preempting_steps = "user";
  entry.preempt_log_time = cmModel::now();
  entry.resume_log_time = -1;
  entry.preempt_log_source = situation;
  entry.preempt_log_kind = 0;
  s->generatePreemptionLog();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 95

void PreemptJobInboundTransaction::do_command() {
  static const char* const fn = "PreemptJobInboundTransaction::do_command";
  dprintfx(D_ALWAYS, "Got Preempt command\n");
  dprintfx(D_ENTRY, "@@@ PreemptJob\n");
  ZqPreemptParms parms;
  // The user is taken only after a successful decode. A failure of either sets status to 0 and
  // returns without a reply, unlike the refusals below, which answer -1.
  if (!decode_request(parms) || !take_proven_user("Preempt")) {
    dprintfx(D_ALWAYS, "Error found processing Preempt command\n");
    status = 0;
    return;
  }
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "Zorqen administrator must issue PREEMPT command\n");
    reply(-1);
    return;
  }
  type = parms.preemptType;
  // The tool sends -1 when no method was named: suspension.
  method_ = parms.method == -1 ? ZqPreemptParms::METHOD_SUSPEND : parms.method;
  // The type is checked before the method because it decides whether the method counts at all.
  if (type != ZqPreemptParms::PREEMPT_HOLD && type != ZqPreemptParms::PREEMPT_RESUME &&
      type != ZqPreemptParms::PREEMPT_NO_HOLD) {
    dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
    reply(-1);
    return;
  }
  // A resume never uses method_, so its value is not checked there. For the other two types the
  // default has been applied already: -1 has become suspension and passes, while -2 or a value
  // above METHOD_USER_HOLD is refused.
  if (type != ZqPreemptParms::PREEMPT_RESUME &&
      (method_ < ZqPreemptParms::METHOD_SUSPEND || method_ > ZqPreemptParms::METHOD_USER_HOLD)) {
    dprintfx(D_ALWAYS, "Unknown preempt method %d.\n", parms.method);
    reply(-1);
    return;
  }
  user_list = parms.users;
  host_list = parms.hosts;
  step_list = parms.steps;
  job_list = parms.jobs;
  // A single step id wins over everything else in the request. All four lists are emptied first,
  // so that selection finds this one step and nothing left over from the lists.
  if (parms.stepId.length() > 0) {
    user_list.clear();
    host_list.clear();
    job_list.clear();
    step_list.clear();
    step_list.insert(parms.stepId);
  }
  Vector<cmStep*> selection(0, 5);
  if (!select_steps(&selection)) {
    dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
    reply(-1);
    return;
  }
  cm& daemon = *cm::thecm;
  // From here on the queues stay still until unlockQueues. Every return above happens before this
  // lock, so none of them has to release it.
  daemon.lockQueues(fn);
  check_for_coschedule_steps(&selection);
  process_step_list(&selection);
  daemon.unlockQueues(fn);
  if (daemon.cycle_requested) dprintfx(D_FULLDEBUG, "Tapping the negotiator thread.\n");
  // 0 means the request was worked through, not that each step was preempted: process_step and
  // preempt can still pass over a step, and then only the log tells why.
  reply(0);
}

// Returns 1 to accept the step and 0 to leave it out. A step outside the host filter is dropped
// before examined is set, so it does not count as one the request looked at.
int PreemptJobInboundTransaction::check_step(cmStep* step) {
  static const char* const fn = "int PreemptJobInboundTransaction::check_step(cmStep*)";
  if (!passes_host_filter(step)) return 0;
  examined = 1;
  // The state is copied under the read lock and judged after it is released. It may change before
  // process_step runs, which is why preempt reads step->state again under the write lock.
  Step::readLock(step, fn, __LINE__);
  const int state = step->state;
  Step::unlock(step, fn, __LINE__);
  // For a resume the state alone decides; the staging, preemptable and suspendable tests below do
  // not apply to it.
  if (type == ZqPreemptParms::PREEMPT_RESUME) {
    if (state == Step::PREEMPTED) return 1;
    dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", step->id().data());
    return 0;
  }
  if (state != Step::PENDING && state != Step::STARTING && state != Step::RUNNING &&
      state != Step::PREEMPTED && state != Step::RESUME_PENDING) {
    dprintfx(D_ALWAYS,
             "Step %s found not running, pending, resume pending, system preempted, or starting by "
             "Preempt command, so cannot preempt this step.\n",
             step->id().data());
    return 0;
  }
  const int sched = schedulerType();
  // The remaining tests hold for the backfill and API schedulers only. With another scheduler a
  // step in a fitting state is accepted here.
  if (sched != ZqCluster::SCHED_BACKFILL && sched != ZqCluster::SCHED_API) return 1;
  if (StepAccounting::isDataStaging(step)) {
    dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", step->id().data());
    return 0;
  }
  if (!step->isStepPreemptable()) {
    dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n",
             step->id().data());
    return 0;
  }
  // Only a suspension needs a suspendable step, and only backfill checks it. The same step can
  // still be vacated or removed, since those methods end it instead of stopping it in place.
  if (sched == ZqCluster::SCHED_BACKFILL && method_ == ZqPreemptParms::METHOD_SUSPEND && !step->suspendable) {
    dprintfx(D_ALWAYS,
             "Step %s is not suspendable (running on non-ondix machine?), the step will not be preempted.\n",
             step->id().data());
    return 0;
  }
  return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
  static const char* const fn = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";
  if (scaleAcross(step)) {
    dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", step->id().data());
    return;
  }
  // Tested again because check_step returns before its own staging test for a resume and for
  // schedulers other than backfill and API.
  if (StepAccounting::isDataStaging(step)) {
    dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", step->id().data());
    return;
  }
  // The collection is used under backfill only; elsewhere the pointer stays null and both lock
  // calls are skipped. Its lock is taken before the step's lock and released after it. Keep that
  // order, since taking the two the other way round elsewhere could deadlock.
  JobStartPreemptCollection* collection =
      schedulerType() == ZqCluster::SCHED_BACKFILL ? JobStartPreemptCollection::instance() : nullptr;
  if (collection) lock_write(collection->lock, fn, "JobStartPreemptCollection");
  Step::writeLock(step, fn, __LINE__);
  preempt(step);
  Step::unlock(step, fn, __LINE__);
  if (collection) lock_release(collection->lock, fn, "JobStartPreemptCollection");
}

// Runs with the queue lock and the step's write lock held, and under backfill with the
// collection's lock too. A return before the end leaves cycle_requested alone, except for a resume
// that succeeded.
void PreemptJobInboundTransaction::preempt(cmStep* step) {
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  const char* id = step->id().data();
  if (type == ZqPreemptParms::PREEMPT_RESUME) {
    // A cycle is requested only when preempt_unhold reports success; otherwise nothing has changed
    // that the scheduler could act on.
    if (queues.preempt_unhold(step)) {
      daemon.cycle_requested = 1;
      dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id, userName().data());
    }
    return;
  }
  // Three outcomes for a step that is preempted already: type 2 leaves it alone whatever the
  // method, type 0 with suspension takes it over from the system, and type 0 with another method
  // falls through, so that the suspended step is vacated, held or removed below.
  if (step->state == Step::PREEMPTED) {
    if (type == ZqPreemptParms::PREEMPT_NO_HOLD || method_ == ZqPreemptParms::METHOD_SUSPEND) {
      // A suspended step is not suspended again (no daemon would report it preempted twice,
      // so it would wait in Preempt Pending for good); with type 0 the system's suspension
      // becomes the administrator's, held until resumed.
      if (type == ZqPreemptParms::PREEMPT_NO_HOLD) {
        dprintfx(D_ALWAYS, "Step %s is preempted already\n", id);
        return;
      }
      // The dequeue doubles as the test for who preempted the step. If it is not in the system's
      // queue it is left as it is, and since this comes before the record is made, no log entry is
      // written for it.
      if (!queues.dequeue_systempreempted(step)) {
        dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id);
        return;
      }
      // Situation 1 marks the takeover. The empty preemptOrigin is the same value a fresh
      // suspension of type 0 gets below, so both kinds of administrator's hold look alike.
      recordUserPreemption(step, 1);
      step->preemptOrigin = "";
      dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", id);
      queues.enqueue_userpreempted(step);
      return;
    }
  }
  recordUserPreemption(step, 0);
  // A local copy, because method_ serves all steps of the request. Changing method_ for one
  // interactive step would turn the vacate of the steps after it into a removal as well.
  int method = method_;
  // Vacate and both holds become a removal for an interactive step; suspend and remove stay as
  // asked. For example, a request to vacate one batch and one interactive step vacates the first
  // and removes the second.
  if (step->job && step->job->interactive == 1 &&
      (method == ZqPreemptParms::METHOD_VACATE || method == ZqPreemptParms::METHOD_SYS_HOLD ||
       method == ZqPreemptParms::METHOD_USER_HOLD)) {
    dprintfx(D_ALWAYS,
             "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n", id);
    method = ZqPreemptParms::METHOD_REMOVE;
  }
  switch (method) {
    case ZqPreemptParms::METHOD_SUSPEND:
      // This is the access that process_step takes the collection's lock for; the scheduler test
      // must stay the same in both places.
      if (schedulerType() == ZqCluster::SCHED_BACKFILL)
        JobStartPreemptCollection::instance()->getPreemptPendingCMStepContainer(step);
      // Held until an administrator resumes it (type 0), or left to the scheduler (type 2).
      step->preemptOrigin = type == ZqPreemptParms::PREEMPT_HOLD ? "" : "Zorqen";
      queues.suspend(step);
      break;
    // The last argument of terminate is not the method number. In the numbering of the header,
    // remove is method 2 but passes 0, and a user hold is method 4 but passes 2, so method cannot
    // simply be handed on.
    case ZqPreemptParms::METHOD_VACATE: queues.terminate(step, userName(), 1); break;
    case ZqPreemptParms::METHOD_REMOVE: queues.terminate(step, userName(), 0); break;
    case ZqPreemptParms::METHOD_SYS_HOLD: queues.terminate(step, userName(), 3); break;
    case ZqPreemptParms::METHOD_USER_HOLD: queues.terminate(step, userName(), 2); break;
    default: return;
  }
  daemon.cycle_requested = 1;
  dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id,
           ZqPreemptParms::preemptMethodName(method), userName().data());
}

// ---------------------------------------------------------------------------------------------
// 126

BindReservations* JobBindInboundTransaction::reservations = nullptr;

void sendJobBindInfo(cmStep* step) {
  // A step without a schedd machine has no daemon to tell, so nothing is queued. The binding is
  // read from the step here, so call this after the change and while the step is still locked.
  if (step == nullptr || step->schedd_machine == nullptr) return;
  cmModel::the().queue_to_schedd(
      step->schedd_machine, new JobBindOutboundTransaction(step->id(), step->reservationId, step->reservationBinding));
}

JobBindInboundTransaction::~JobBindInboundTransaction() {
  // Gives back the reference that BindReservations::find handed over. reservation_ is null for an
  // unbind and for a bind whose reservation was not found.
  if (reservation_) reservation_->rel_ref("JobBindInboundTransaction");
}

// A reservation counts as a GX one when it has at least one base partition; without a reservation
// the answer is no.
bool JobBindInboundTransaction::holdsGrallix() const {
  return reservation_ && reservation_->basePartitions.size() > 0;
}

// Finds the reservation and settles the binding method for a bind request. do_command treats any
// nonzero result as the answer to send, so success has to be zero. reservation_ may be set even
// when a later test refuses the request; the destructor releases it then too.
int JobBindInboundTransaction::checkReservation() {
  static const char* const fn = "int JobBindInboundTransaction::checkReservation()";
  const char* rc17 = reservation_rc(RESERVATION_NOT_EXIST);
  // The lookup goes by the base id, while the occurrence number is split off into occurrence_. A
  // value of 0 or more there means the request named an occurrence.
  base_id_ = cut_occurrence_id(reservation_id_, occurrence_);
  dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id_.data());
  if (reservation_id_.length() == 0) return RESERVATION_NOT_EXIST;
  if (reservations) reservation_ = reservations->find(base_id_);
  if (reservation_ == nullptr) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", rc17, reservation_id_.data());
    return RESERVATION_NOT_EXIST;
  }
  // The fields are copied under one read lock so that they belong together, and the tests and log
  // lines below run without holding it. With no first occurrence, the reservation's own
  // occurrenceId stands in.
  reservation_->readLock(fn);
  const bool recurring = reservation_->isRecurring();
  const Reservation* current = reservation_->getFirstOccurrence();
  const int currentOccurrence = current ? current->occurrenceId : reservation_->occurrenceId;
  const int state = reservation_->state;
  const int mode = reservation_->mode;
  reservation_->unlock(fn);
  if (occurrence_ >= 0 && !recurring) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n", rc17,
             reservation_id_.data());
    return RESERVATION_NOT_EXIST;
  }
  // Only occurrences before the current one are refused. With 5 as the current occurrence, a
  // request for 3 is over, while 5 and 8 are accepted.
  if (occurrence_ >= 0 && occurrence_ < currentOccurrence) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n", rc17,
             reservation_id_.data(), currentOccurrence);
    return RESERVATION_NOT_EXIST;
  }
  if (state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
             reservation_rc(RESERVATION_WRONG_STATE), reservation_id_.data(), reservation_state(state));
    return RESERVATION_WRONG_STATE;
  }
  if (!admin_ && !reservation_->canUse(userName().data())) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
             reservation_rc(RESERVATION_NO_PERMISSION), userName().data(), reservation_id_.data());
    return RESERVATION_NO_PERMISSION;
  }
  // A request that named no method takes it from the reservation's mode: firm if the
  // RESERVATION_FIRM bit is set, soft otherwise. After a successful check, binding_method_ is
  // therefore firm or soft, which check_step relies on when it compares methods.
  if (binding_method_ == Step::BIND_NONE)
    binding_method_ = (mode & RESERVATION_FIRM) ? Step::BIND_FIRM : Step::BIND_SOFT;
  return RESERVATION_OK;
}

void JobBindInboundTransaction::do_command() {
  static const char* const fn = "JobBindInboundTransaction::do_command";
  dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got JobBindCmd from API\n");
  dprintfx(D_ENTRY, "@@@ JobBind\n");
  // The request is read whole first, so that no answer leaves an unread record behind.
  ZqBindParms parms;
  const int decoded = decode_request(parms);
  // The scheduler is tested before the result of the decode, so under another scheduler the sender
  // gets this answer even for a request that could not be read. The range test guards the index
  // into names.
  if (schedulerType() != ZqCluster::SCHED_BACKFILL) {
    const char* names[] = {"ZQ_DEFAULT", "BACKFILL", "API", "GANG"};
    const int t = schedulerType();
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), t >= 0 && t <= 3 ? names[t] : "UNKNOWN");
    reply(RESERVATION_SCHEDULER_NOT_SUPPORTED);
    return;
  }
  if (!decoded || !take_proven_user("JobBind")) {
    dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
             reservation_rc(RESERVATION_REQUEST_NOT_RECEIVED));
    reply(RESERVATION_REQUEST_NOT_RECEIVED);
    return;
  }
  job_list = parms.jobs;
  step_list = parms.steps;
  admin_ = isAdministrator();
  dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isZQadmin=%d, securityId=%s\n", userName().data(),
           admin_, userName().data());
  reservation_id_ = parms.reservationId;
  unbind_ = parms.unbind;
  binding_method_ = parms.bindingMethod;
  // BIND_NONE is let through here because checkReservation replaces it with the reservation's
  // default.
  if (binding_method_ != Step::BIND_NONE && binding_method_ != Step::BIND_FIRM &&
      binding_method_ != Step::BIND_SOFT) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: binding method %d is unknown.\n", binding_method_);
    reply(RESERVATION_REQUEST_DATA_NOT_VALID);
    return;
  }
  // An unbind needs no reservation id: each step is taken off whatever reservation it holds. So
  // checkReservation is skipped and reservation_ stays null.
  if (unbind_) {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: JobBindCmd: Unbind Request\n");
    if (reservations == nullptr) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: this negotiator keeps no reservations.\n");
      reply(-1);
      return;
    }
  } else if (const int rc = checkReservation()) {
    reply(rc);
    return;
  }
  Vector<cmStep*> selection(0, 5);
  if (job_list.size() > 0) scan_cmdjoblist(&selection);
  if (step_list.size() > 0) scan_cmdsteplist(&selection);
  cm& daemon = *cm::thecm;
  daemon.lockQueues(fn);
  // The reservation may have been canceled or completed since checkReservation looked, as the
  // scans ran without the queue lock. Its state is therefore read once more. For an unbind the
  // waiting default is kept and not used.
  int state = RESERVATION_WAITING;
  if (reservation_) {
    reservation_->readLock(fn);
    state = reservation_->state;
    reservation_->unlock(fn);
  }
  if (unbind_ || (state != RESERVATION_CANCEL && state != RESERVATION_COMPLETE)) {
    check_for_coschedule_steps(&selection);
    check_for_recurring_steps(&selection);
    process_step_list(&selection);
  } else {
    dprintfx(D_RESERVATION | D_FULLDEBUG,
             "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is ignored.\n",
             reservation_id_.data(), reservation_state(state));
    // These steps are not going to be processed, so the references that selection took on them
    // have to be given back here.
    release_refs(&selection);
  }
  daemon.unlockQueues(fn);
  reply(RESERVATION_OK);
}

// Decides whether one step may be bound or unbound. The fields are copied under the read lock and
// judged afterwards. A refused step is only logged; it does not change the answer to the
// requester.
int JobBindInboundTransaction::check_step(cmStep* step) {
  static const char* const fn = "int JobBindInboundTransaction::check_step(cmStep*)";
  examined = 1;
  const char* id = step->id().data();
  if (!admin_ && !check_permission(step)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", userName().data(), id);
    return 0;
  }
  Step::readLock(step, fn, __LINE__);
  const int state = step->state;
  const bool idleLike = step->isIdleLike();
  const string bound = step->reservationId;
  const int method = step->reservationBinding;
  const bool recurring = step->recurring != 0;
  const bool grallix = step->jobType == Step::JOB_GRALLIX;
  Step::unlock(step, fn, __LINE__);
  if (!unbind_) {
    if (!idleLike) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
               id, Step::stateName(state));
      return 0;
    }
    // Both ids are compared without their occurrence, and the method has to match as well. A step
    // bound softly to the same reservation thus passes when firm binding is asked for, and is
    // bound anew.
    if (bound.length() && strcmpx(cut_occurrence_id(bound).data(), base_id_.data()) == 0 &&
        method == binding_method_) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
               id, reservation_id_.data());
      return 0;
    }
    if (recurring && binding_method_ == Step::BIND_SOFT) {
      dprintfx(D_ALWAYS,
               "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind request "
               "is ignored.\n",
               id, reservation_id_.data());
      return 0;
    }
  } else if (bound.length() == 0) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n", id);
    return 0;
  }
  if (scaleAcross(step)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", id);
    return 0;
  }
  // An unbind ends here. It does not need an idle-like step, only one that is bound and not yet
  // completed or removed, and the GX tests below concern a new binding only.
  if (unbind_) {
    if (completed_or_removed(state)) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", id);
      return 0;
    }
    return 1;
  }
  // GX steps and GX reservations go only with each other; this test and the next refuse the two
  // mixed cases.
  if (grallix && !holdsGrallix()) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding GX step %s to non-GX reservation %s. Bind request is ignored.\n",
             id, reservation_id_.data());
    return 0;
  }
  if (!grallix && holdsGrallix()) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding non-GX step %s to GX reservation %s. Bind request is ignored.\n",
             id, reservation_id_.data());
    return 0;
  }
  return 1;
}

void JobBindInboundTransaction::process_step(cmStep* step) {
  static const char* const fn = "virtual void JobBindInboundTransaction::process_step(cmStep*)";
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: JobBindCmd: step %s\n", step->id().data());
  Step::writeLock(step, fn, __LINE__);
  // The step leaves the queues before its binding changes and goes back afterwards, so that it is
  // filed by its new values.
  daemon.dequeue_step(step);
  leave_admission(step);
  step->clearMessages();
  // The old binding has to go before the new one is stored: unbind_step works on the reservation
  // the step still names and clears the binding, so calling it later would wipe out the new one.
  // For an unbind this is the whole change.
  if (reservations) reservations->unbind_step(step);
  if (!unbind_) {
    step->reservationId = reservation_id_;
    if (binding_method_ == Step::BIND_FIRM || binding_method_ == Step::BIND_SOFT)
      step->reservationBinding = binding_method_;
  }
  queues.add_to_user(step);
  daemon.enqueue_step(step);
  dprintfx(D_RESERVATION | D_QUEUE, "RES: Queues after JobBindInboundTransaction::do_command:\n");
  queues.show_queues(step);
  daemon.cycle_requested = 1;
  // Sent before the step is unlocked, so the id, reservation and method in the message are those
  // just set.
  sendJobBindInfo(step);
  Step::unlock(step, fn, __LINE__);
}
