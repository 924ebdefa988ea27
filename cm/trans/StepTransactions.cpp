/*
 * Ties an order to its step in both directions: the order holds a reference on the step, and the
 * step's list holds one on the order while it is queued. The enqueued and dequeued hooks add and
 * remove the list entry, and purgeTransActions empties the list for a step that terminates. The
 * step's dispatch part keeps the list and the lock that guards it. JobTerminateCommand is such an
 * order, sent with copies of what it needs.
 */
#include "cm/trans/StepTransactions.h"

#include <vector>

#include "cm/model/cmStep.h"
#include "lib/model/Job.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"

OutboundStepTransAction::OutboundStepTransAction(int number, SocketType socketType, cmStep* step)
    : OutboundTransAction(number, socketType), step_(step) {
  if (step_) step_->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_) step_->rel_ref(nullptr);
}

int OutboundStepTransAction::enqueued(MachineQueue* queue) {
  const int rc = OutboundTransAction::enqueued(queue);
  // With a step, the list's result replaces the frame's rc, which is returned only for an order
  // without a step.
  return step_ ? step_->enqueued(this) : rc;
}

void OutboundStepTransAction::dequeued() {
  if (step_) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

namespace {
const char* const kEnqueuedFn = "int cmStep::enqueued(OutboundTransAction*)";
const char* const kDequeuedFn = "void cmStep::dequeued(OutboundTransAction*)";
const char* const kPurgeFn = "void cmStep::purgeTransActions()";

void lockList(Semaphore& lock, const char* fn) {
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
           lock.internal()->value());
  lock.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn,
           lock.internal()->value());
}

void unlockList(Semaphore& lock, const char* fn) {
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn,
           lock.internal()->value());
  lock.v();
}
}  // namespace

int cmStep::enqueued(OutboundTransAction* t) {
  // The first order creates the dispatch part; the other methods use find and take null to mean
  // that nothing was ever enqueued.
  cmStepDispatch& d = dispatch_part.make();
  lockList(d.transaction_lock, kEnqueuedFn);
  // This reference belongs to the list entry. Whoever takes the entry off, dequeued or
  // purgeTransActions, has to release it, once.
  const int n = t->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kEnqueuedFn, n);
  UiList<OutboundTransAction>::cursor_t cursor = nullptr;
  d.pending_transactions.insert_last(t, cursor);
  unlockList(d.transaction_lock, kEnqueuedFn);
  return 1;
}

int cmStep::pendingTransactionCount() {
  static const char* const fn = "int cmStep::pendingTransactionCount()";
  cmStepDispatch* d = dispatch_part.find();
  if (d == nullptr) return 0;
  // The queues' threads take their orders off the list while another thread counts it.
  lockList(d->transaction_lock, fn);
  const int n = d->pending_transactions.count;
  unlockList(d->transaction_lock, fn);
  return n;
}

void cmStep::dequeued(OutboundTransAction* t) {
  cmStepDispatch* d = dispatch_part.find();
  if (d == nullptr) return;  // never enqueued
  lockList(d->transaction_lock, kDequeuedFn);
  bool removed = false;
  UiList<OutboundTransAction>::cursor_t cursor = nullptr;
  for (OutboundTransAction* e = d->pending_transactions.next(cursor); e;
       e = d->pending_transactions.next(cursor)) {
    if (e == t) {
      d->pending_transactions.delete_next(cursor);
      removed = true;
      break;
    }
  }
  unlockList(d->transaction_lock, kDequeuedFn);
  // Not found can mean that a purge has already taken the entry together with its reference;
  // releasing here as well would drop one that someone else holds.
  if (!removed) return;
  // The count is logged before the release, minus one, because the release may destroy the order.
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kDequeuedFn,
           t->display_ref() - 1);
  t->rel_ref(nullptr);
}

void cmStep::purgeTransActions() {
  cmStepDispatch* d = dispatch_part.find();
  if (d == nullptr || d->pending_transactions.count == 0) return;
  dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n",
           job ? job->name.data() : stepId.data(), d->pending_transactions.count);
  std::vector<OutboundTransAction*> taken;
  // Moving the entries to taken under the lock hands their references over, so a dequeued that
  // runs meanwhile finds nothing and leaves the release to the loop below.
  lockList(d->transaction_lock, kPurgeFn);
  while (OutboundTransAction* t = d->pending_transactions.delete_first()) taken.push_back(t);
  unlockList(d->transaction_lock, kPurgeFn);
  // Outside the list's lock: a purge takes the queue's lock and the last release destroys the
  // order, which releases this step.
  for (OutboundTransAction* t : taken) {
    t->purge();
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kPurgeFn,
             t->display_ref() - 1);
    t->rel_ref(nullptr);
  }
}

// The id is copied here, so delivery needs no lock on the step; a null step gives a
// default-constructed string.
JobTerminateCommand::JobTerminateCommand(cmStep* step, const string& requester, int mode)
    : OutboundStepTransAction(133, SOCKET_STREAM, step),
      step_id_(step ? step->id() : string()),
      requester_(requester),
      mode_(mode) {}

void JobTerminateCommand::do_command() {
  const char* label = mode_ ? "JOB_VACATE" : "JOB_REMOVE";
  const char* machine = peerMachine() ? peerMachine()->name().data() : "an unknown machine";
  ZqStream* s = transactionStream();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", label, number(), step_id_.data(),
           requester_.data());
  s->encode();
  int mode = mode_;
  status = s->route(step_id_) && s->route(requester_) && s->route(mode) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", label, machine);
    return;
  }
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", label, machine);
    return;
  }
  // An answer other than 1 arrives intact but still fails the order, without a message.
  if (ack != 1) status = 0;
}
