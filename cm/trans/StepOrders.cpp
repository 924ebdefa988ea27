/*
 * Carries out six kinds of order on the stream to a job queue daemon: each do_command encodes its
 * fields, ends the record and leaves the outcome in status. Flags, priority, preempt and resume go
 * through endAndReadAck, which tells a failed send from a missing answer so that each can log its
 * own message. Preempt and resume also keep a refusal in refused_, which their reInit consults.
 * The move holds references on its parameters, target and steps from construction to destruction,
 * and its reInit either asks for another attempt or puts the steps back into the queues.
 */
#include "cm/trans/StepOrders.h"

#include "cm/queues/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

// The orders that a job queue daemon may route to another cluster's daemons.
constexpr int kRelayQualifier1 = 3;
constexpr int kRelayQualifier2 = 2;
// A hold by the system that the flag word marks besides SYSTEM_HOLD.
constexpr int kSystemHold2 = 0x8000;

const char* machineName(const TransAction* t) {
  return t->peerMachine() ? t->peerMachine()->name().data() : "an unknown machine";
}

// Where an exchange stopped.
enum Outcome { DELIVERED, NOT_SENT, NOT_ACKNOWLEDGED };

// Ends the record of fields routed so far (routed 0: their routing failed) and reads the one
// integer answered, skipping the rest of the reply.
Outcome endAndReadAck(ZqStream* s, int routed, int& ack) {
  // The caller routed the fields in the argument expression, before this runs; a 0 there stops the
  // exchange without ending the record.
  if (!routed || !s->endofrecord(1)) return NOT_SENT;
  s->decode();
  // skiprecord moves past whatever follows the integer; if it fails, the answer counts as not
  // received even though ack is already filled.
  if (!s->route(ack) || !s->skiprecord()) return NOT_ACKNOWLEDGED;
  return DELIVERED;
}

}  // namespace

// --- 4

void JobFlagsCommand::do_command() {
  static const char* const fn = "virtual void JobFlagsCommand::do_command()";
  cmStep* st = step();
  // The lock covers only the copying, so the values belong to one moment and a slow connection
  // does not keep writers of the step waiting.
  Step::readLock(st, fn, __LINE__);
  string id = st->id();
  int flags = st->flags & FLAGS_MASK;
  int held_total = i64toi32(st->user_hold_total);
  int user_hold = i64toi32(st->userHoldTime);
  int system_hold = i64toi32(st->system_hold_time);
  Step::unlock(st, fn, __LINE__);

  dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", number(), id.data());
  dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.data());
  const int version = remoteVersion();
  ZqStream* s = transactionStream();
  s->encode();
  int ok = s->route(id) && s->route(flags);
  // The peer's version decides how many fields it gets: version 159 gets id and flags, 160 gets
  // the two user-hold times as well, and 161 gets all five. ok carries an earlier failure along,
  // so nothing more is routed after one.
  if (ok && version >= 160) ok = s->route(held_total) && s->route(user_hold);
  if (ok && version >= 161) ok = s->route(system_hold);
  int ack = -1;
  switch (endAndReadAck(s, ok, ack)) {
    case NOT_SENT:
      dprintfx(D_ALWAYS, "Cannot send JOB_FLAGS data to schedd on %s\n", machineName(this));
      status = 0;
      return;
    case NOT_ACKNOWLEDGED:
      dprintfx(D_ALWAYS, "Error receiving JOB_FLAGS ack from %s\n", machineName(this));
      status = 0;
      return;
    // Only an answer of 1 is success; an ack of 0 or 2 sets status to 0 just as a failed send
    // does.
    case DELIVERED: status = ack == 1; return;
  }
}

// --- 5

void JobPrioCommand::do_command() {
  static const char* const fn = "virtual void JobPrioCommand::do_command()";
  cmStep* st = step();
  Step::readLock(st, fn, __LINE__);
  string id = st->id();
  int prio = st->stepVars().userPriority;
  Step::unlock(st, fn, __LINE__);

  dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", number(), id.data());
  ZqStream* s = transactionStream();
  s->encode();
  int ack = -1;
  switch (endAndReadAck(s, s->route(id) && s->route(prio), ack)) {
    case NOT_SENT:
      dprintfx(D_ALWAYS, "Cannot send JOB_PRIO data to schedd on %s\n", machineName(this));
      status = 0;
      return;
    case NOT_ACKNOWLEDGED:
      dprintfx(D_ALWAYS, "Error receiving JOB_PRIO ack from %s\n", machineName(this));
      status = 0;
      return;
    case DELIVERED: status = ack == 1; return;
  }
}

// --- 35

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(Element* parms)
    : OutboundTransAction(35, SOCKET_STREAM), parms_(parms) {
  setQualifiers(kRelayQualifier1, kRelayQualifier2);
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() { Element::free_elem(parms_); }

void ModifyJobOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
  ZqStream* s = transactionStream();
  s->encode();
  // Null parms counts as a failure. Since no answer is read, a status of 1 says that the record
  // was sent, not that the daemon accepted it.
  status = parms_ && parms_->route(*s) && s->endofrecord(1);
  if (!status)
    dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

// --- 95

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& step_id,
                                                             const string& preempting_party)
    : OutboundTransAction(95, SOCKET_STREAM),
      step_id_(step_id),
      preempting_party_(preempting_party) {
  setQualifiers(kRelayQualifier1, kRelayQualifier2);
}

void PreemptJobOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  int ack = -1;
  switch (endAndReadAck(s, s->route(step_id_) && s->route(preempting_party_), ack)) {
    case NOT_SENT:
      dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", machineName(this));
      status = 0;
      return;
    case NOT_ACKNOWLEDGED:
      dprintfx(D_ALWAYS, "Error receiving Preempt command ack from %s\n", machineName(this));
      status = 0;
      return;
    case DELIVERED:
      status = ack == 1;
      // Answer 1 gives status 1. Answer 0 gives status 0 and refused_ true, so reInit returns 0
      // without asking the base class. Any other answer, say 2, gives status 0 with refused_
      // false, and the base class decides on a retry.
      refused_ = ack == 0;
      if (refused_)
        dprintfx(D_ALWAYS, "Preempt command for step %s refused by schedd on %s\n", step_id_.data(),
                 machineName(this));
      return;
  }
}

// --- 96

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& step_id)
    : OutboundTransAction(96, SOCKET_STREAM), step_id_(step_id) {
  setQualifiers(kRelayQualifier1, kRelayQualifier2);
}

void ResumeJobOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  int ack = -1;
  // When the exchange fails before an answer arrives, refused_ keeps its value, so a first failure
  // of this kind still leaves the retry to the base class.
  switch (endAndReadAck(s, s->route(step_id_), ack)) {
    case NOT_SENT:
      dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", machineName(this));
      status = 0;
      return;
    case NOT_ACKNOWLEDGED:
      dprintfx(D_ALWAYS, "Error receiving Resume command ack from %s\n", machineName(this));
      status = 0;
      return;
    case DELIVERED:
      status = ack == 1;
      refused_ = ack == 0;
      if (refused_)
        dprintfx(D_ALWAYS, "Resume command for step %s refused by schedd on %s\n", step_id_.data(),
                 machineName(this));
      return;
  }
}

// --- 143

MoveJobOutboundTransaction::MoveJobOutboundTransaction(ZqMoveJobParms* parms, cmMachine* target,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(143, SOCKET_STREAM), parms_(parms), target_(target) {
  static const char* const fn =
      "MoveJobOutboundTransaction::MoveJobOutboundTransaction(ZqMoveJobParms*, cmMachine*, "
      "Vector<cmStep*>&)";
  if (parms_) parms_->get_ref(fn);
  if (target_) target_->get_ref(fn);
  // The order keeps its own list, so the caller's vector may change afterwards; the step pointers
  // must not be null.
  for (int i = 0; i < steps.size(); ++i) {
    steps[i]->get_ref(fn);
    steps_.insert(steps[i]);
  }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
  static const char* const fn = "virtual MoveJobOutboundTransaction::~MoveJobOutboundTransaction()";
  for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref(fn);
  if (target_) target_->rel_ref(fn);
  if (parms_) parms_->rel_ref(fn);
}

void MoveJobOutboundTransaction::do_command() {
  static const char* const fn = "virtual void MoveJobOutboundTransaction::do_command()";
  const char* machine = machineName(this);
  dprintfx(D_FULLDEBUG, "%s: Sending MoveJob data to Schedd on %s.\n", fn, machine);
  ZqStream* s = transactionStream();
  s->encode();
  if (!parms_ || !parms_->route(*s)) {
    dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", fn, machine);
    status = 0;
    return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", fn, machine);
    status = 0;
    return;
  }
  s->decode();
  int ack = -1;
  // The value of ack is not tested: an answer of 0 still leaves status at 1, and only a failed
  // send or a missing answer counts as a failed delivery.
  status = s->route(ack) && s->skiprecord();
  if (!status) dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", fn, machine);
}

int MoveJobOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int MoveJobOutboundTransaction::reInit(int)";
  const char* host = target_ ? target_->name().data() : machineName(this);
  ++retry_count_;
  // The count is raised before the test, so with a limit of 3 the calls see 1, 2 and 3 and ask for
  // a retry, and the fourth gives up. A target that is null or no longer marked up ends the
  // retries at once, whatever the count.
  if (retry_count_ <= retry_limit_ && target_ && target_->hasFlag(cmMachine::SCHEDD_UP)) {
    dprintfx(D_MUSTER,
             "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", fn,
             host, retry_count_);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
           parms_ ? parms_->jobId.data() : "", host);
  requeueSteps();
  return 0;
}

void MoveJobOutboundTransaction::requeueSteps() {
  static const char* const fn = "void MoveJobOutboundTransaction::requeueSteps()";
  cm* daemon = cm::thecm;
  if (!daemon) return;
  // The queues' lock is held over the whole loop, with each step's write lock nested inside it, so
  // no other holder of the queues' lock sees only part of the steps put back.
  daemon->lockQueues(fn);
  for (int i = 0; i < steps_.size(); ++i) {
    cmStep* st = steps_[i];
    Step::writeLock(st, fn, __LINE__);
    // The step leaves its queue before its flags change and is queued again after, so enqueue_step
    // works on the flags without MOVING.
    daemon->dequeue_step(st);
    st->flags &= ~Step::MOVING;
    const bool held = st->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD | kSystemHold2);
    // A step parked while it moved is admitted anew; one that stayed admitted is placed as it
    // is (taking it off the not queued side it is not on would end the daemon).
    if (!held && st->state == Step::IDLE && !(st->step_flags & cmStep::COUNTED_QUEUED))
      daemon->stepQueues().release_deferred(st);
    daemon->enqueue_step(st);
    Step::unlock(st, fn, __LINE__);
  }
  daemon->unlockQueues(fn);
}
