/*
 * Handles two kinds of notice about running steps: a passed wall-clock limit and a checkpoint
 * event. Both handlers read the notice from the stream, look the step up with a reference held,
 * and drop it again if may_report_on_step refuses the sender, so a refused notice ends like one
 * for an unknown step. A limit notice is acknowledged first and then relayed to the step's first
 * machine. A checkpoint notice gets no acknowledgement here; its record is applied to the step
 * under the queue lock and the step's write lock, which the CmCkptUpdateData overrides need while
 * they change queue membership and end times.
 */
#include "cm/trans/StepNotices.h"

#include <cerrno>

#include "cm/trans/ScheddTracking.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

void CmCkptUpdateData::leave_wallclock_queues(cmStep* s) {
  if (cm* daemon = cm::thecm) daemon->time_delay_queues.leave_wallclock_queues(s);
}

void CmCkptUpdateData::manage_wallclockqueue(cmStep* s) {
  if (cm* daemon = cm::thecm; daemon && daemon->scheduler) daemon->scheduler->manage_wallclockqueue(s);
}

namespace {
// The step of id in the global step path, with a reference; null when unknown.
cmStep* findStep(string& id, const char* fn) {
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
  // The find leaves a reference on the step, so every path of a caller that gets a non-null step
  // must end in rel_ref.
  cmStep* s = cmModel::the().global_steppath.find(&id);
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
  return s;
}
}  // namespace

int may_report_on_step(const ProvenIdentity& id, cmStep* step, bool schedd_too, const char* what) {
  const char* why = nullptr;
  auto* from = dynamic_cast<ZqMachine*>(id.machine);
  // A null machine fails this cast too, so a sender without one is refused here. From here on a
  // null reason means permission: is_daemon_sender has to fill it in when it says no.
  if (from == nullptr)
    why = "the sender is not a proven machine";
  else if (is_daemon_sender(id, &why) && !step->usesMachine(from) &&
           !(schedd_too && step->schedd_machine != nullptr && from == step->schedd_machine))
    why = "the machine does not run the step";
  if (why == nullptr) return 1;
  dprintfx(D_ALWAYS, "%s for step %s from %s (user %s) refused: %s.\n", what, step->id().data(),
           id.host.length() ? id.host.data() : "an unknown host",
           id.user.length() ? id.user.data() : "unknown", why);
  return 0;
}

void StepLimitInboundTransaction::do_command() {
  static const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
  ZqStream& s = stream();
  s.decode();
  if (!s.route(step_id_)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
    status = 0;
    return;
  }
  if (!s.route(limit_type_)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    status = 0;
    return;
  }
  // Any value but 2 counts as soft: type 7, say, sets soft_limit_reached and relays a SOFT_LIMIT
  // order.
  const bool hard = limit_type_ == HARD_LIMIT_TYPE;
  limit_text_ = hard ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_FULLDEBUG,
           "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
           limit_text_.data(), step_id_.data());

  cmStep* step = findStep(step_id_, fn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", step_id_.data());
  } else if (!may_report_on_step(identity(), step, false, "StepLimit")) {
    step->rel_ref(fn);
    step = nullptr;
  }

  s.encode();
  int ack = step ? 1 : 0;
  // A failed acknowledgement only marks the transaction; for an accepted step the limit order is
  // still relayed below.
  if (!(s.route(ack) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    status = 0;
  }
  if (step == nullptr) return;

  dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", step_id_.data(), limit_text_.data());
  auto* order = new StepLimitOutboundTransaction(
      hard ? StepLimitOutboundTransaction::HARD_LIMIT : StepLimitOutboundTransaction::SOFT_LIMIT,
      step_id_);
  if (!hard) step->soft_limit_reached = 1;
  // The cast gives null both for a step without a first machine and for a machine that is not a
  // cmMachine.
  auto* first = dynamic_cast<cmMachine*>(step->first_machine);
  if (first == nullptr) {
    dprintfx(D_ALWAYS, "StepLimit: step %s has no first machine; the %s order is not sent.\n",
             step_id_.data(), limit_text_.data());
    // The order was never handed to a queue, so it is still owned here.
    delete order;
  } else if (first->queueStartd(order)) {
    dprintfx(D_FULLDEBUG,
             "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd "
             "on machine %s\n",
             step_id_.data(), first->name().data());
  }
  step->rel_ref(fn);
}

int CmCkptUpdateData::processCkptStart(Step* step) {
  const int rc = CkptUpdateData::processCkptStart(step);
  // No wall-clock limit fires while the checkpoint runs.
  if (auto* s = dynamic_cast<cmStep*>(step)) leave_wallclock_queues(s);
  return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* step) {
  const int rc = CkptUpdateData::processCkptEnd(step);
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr) return rc;
  // Only the end of a checkpoint in progress counts: a repeated or stray end stretches nothing.
  if (rc == 0) {
    // A result of 0 from the base class returns before the queues or the end times are touched.
    dprintfx(D_ALWAYS, "CkptUpdate: step %s has no checkpoint in progress; the end is ignored.\n",
             s->id().data());
    return rc;
  }
  // The wall-clock queues are sorted on the end times: the step leaves them before the times
  // change and rejoins them after.
  leave_wallclock_queues(s);
  // The time the checkpoint took is not counted against the step's limits.
  if (endTime > startTime) {
    // With a start of 1000 and an end of 1300 both limits move 300 later; an end equal to or
    // before the start moves neither.
    s->adj_expected_end_time(endTime - startTime);
    s->adj_soft_limit_end_time(endTime - startTime);
  }
  // Needed even when the times did not move, because the step was taken out of the queues above.
  manage_wallclockqueue(s);
  return rc;
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
  CkptUpdateInboundTransaction::log_trans_start();
  // do_command uses peer() without a check of its own and relies on this one.
  if (peer() == nullptr) ZQEXCEPT("CmCkptUpdateInboundTransaction created with zqmachine NULL.");
  // A notice from a job queue daemon means it is up; an execute machine that said it runs
  // none is not made one.
  auto* m = dynamic_cast<cmMachine*>(peer());
  if (m != nullptr && proven_daemon_of(identity(), m) && !m->fenced.load() &&
      m->schedd_runs_here != 0)
    m->schedd_up();
}

int CmCkptUpdateInboundTransaction::receiveData(CmCkptUpdateData* data) {
  ZqStream& s = stream();
  s.decode();
  Element* e = data;
  // Success also requires that decoding left the pointer on the caller's object, since the caller
  // goes on to use data and not e.
  return Element::route_decode(s, e) && e == data ? 1 : 0;
}

void CmCkptUpdateInboundTransaction::do_command() {
  static const char* const fn = "virtual void CmCkptUpdateInboundTransaction::do_command()";
  auto* data = new CmCkptUpdateData;
  data->get_ref(fn);
  if (!receiveData(data)) {
    dprintfx(D_ALWAYS, "CkptUpdate: Cannot receive the checkpoint record from %s.\n",
             peer()->name().data());
    status = 0;
    data->rel_ref(fn);
    return;
  }
  cmStep* step = findStep(data->stepId, fn);
  dprintfx(D_ENTRY, "@@@ CkptUpdate machine %s\n", data->stepId.data());
  if (step != nullptr && !may_report_on_step(identity(), step, true, "CkptUpdate")) {
    step->rel_ref(fn);
    step = nullptr;
  }
  if (step != nullptr) {
    cm* daemon = cm::thecm;
    // The queue lock is taken before the step lock and released after it. Without a daemon object
    // it is skipped, and the wall-clock helpers then do nothing either.
    if (daemon) daemon->lockQueues("CmCkptUpdate::do_command");
    Step::writeLock(step, fn, __LINE__);
    data->processData(step);
    Step::unlock(step, fn, __LINE__);
    if (daemon) daemon->unlockQueues("CmCkptUpdate::do_command");
    step->rel_ref(fn);
  }
  data->rel_ref(fn);
}
