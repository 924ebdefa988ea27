/*
 * Sends the two reservation orders to a job queue daemon and reads its answer. Both leave status
 * at 0 until the exchange has got far enough to count as delivered, so an early return leaves the
 * order as a failed delivery. The change order is encoded in full when it is constructed and only
 * written out later, while the removal order keeps a reference and reads the live reservation when
 * it is sent. queueReservationOrder picks the daemon's machine and hands the transaction to its
 * outbound queue.
 */
#include "cm/reservation/ReservationMessages.h"

#include <climits>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "zqapi/log/Debug.h"

namespace {
constexpr uint64_t kRes = D_RES_TRACE;
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : OutboundTransAction(124, SOCKET_STREAM), id_(r->id) {
  static const char* const fn =
      "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)";
  setQualifiers(3, 2);
  // The reservation as it is now, when the change is queued: sent later, the live record may
  // already hold what a later order (a removal of occurrences) did, and the job queue daemon
  // would take that order's work as done before the order comes.
  ZqStream scratch(new MemoryConnection);
  r->readLock(fn);
  Element* e = r;
  // The result is kept rather than acted on, since a constructor cannot report it: do_command
  // checks encoded_ok_ first and sends no bytes of a record that failed to encode.
  encoded_ok_ = scratch.encodeApart([&](ZqStream& out) { return Element::route_element(out, e); }, routeFlag(),
                                    encoded_);
  r->unlock(fn);
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() = default;

void ChangeReservationOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  // Stays 0 on each early return below and becomes 1 only when the daemon has answered 0.
  status = 0;
  dprintfx(kRes, "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to Schedd.\n",
           id_.data());
  if (!encoded_ok_ || !s->putApart(encoded_)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to Schedd.\n");
    return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
    return;
  }
  s->decode();
  // Starts at -1, so an answer that never arrives cannot pass for the 0 that means success.
  int ack = -1;
  if (!s->route(ack) || !s->skiprecord())
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
             ack);
  else if (ack != 0)
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Schedd did not keep reservation %s. ack=%d.\n",
             id_.data(), ack);
  else
    status = 1;
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(cmReservation* r)
    : OutboundTransAction(125, SOCKET_STREAM), reservation_(r) {
  // The reference keeps the reservation alive while the order waits in the machine queue, because
  // do_command still reads its id, end time and pending removals then. The destructor gives it
  // back.
  reservation_->get_ref(
      "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)");
  setQualifiers(3, 2);
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
  reservation_->rel_ref(
      "virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
}

void RemoveReservationOutboundTransaction::do_command() {
  static const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
  reservation_->readLock(fn);
  string id = reservation_->id;
  dprintfx(kRes, "RES: %s: send reservation_id %s to Schedd.\n", fn, id.data());
  // The daemon reads the end in 32 bits: clamped, never wrapped.
  const int64_t actual = reservation_->actualEndTime;
  // An end of 5000000000 is sent as 2147483647; a plain cast would give 705032704, a time long
  // past.
  int end = actual > INT_MAX ? INT_MAX : actual < INT_MIN ? INT_MIN : static_cast<int>(actual);
  // An occurrence's removal is one of its series: the daemon keeps the reservation.
  int type = reservation_->isRecurring() || reservation_->isOccurrence ? 1 : 0;
  Vector<int> pending(0, 5);
  // Copied element by element into a local list, so that the lock can be released before the first
  // write to the stream.
  for (int i = 0; i < reservation_->pendingRemoval.size(); ++i) pending.insert(reservation_->pendingRemoval[i]);
  reservation_->unlock(fn);
  ZqStream* s = transactionStream();
  s->encode();
  status = 0;
  if (!s->route(id)) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", fn);
    return;
  }
  if (!s->route(end)) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", fn);
    return;
  }
  if (!s->route(type)) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation type to Schedd.\n", fn);
    return;
  }
  if (!s->route(pending)) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n", fn);
    return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", fn);
    return;
  }
  s->decode();
  int ack = -1;
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", fn);
    return;
  }
  status = 1;
  if (ack != 0) return;
  // Reached only on an answer of 0. The queues then take the reservation off its path or, for a
  // series with pending occurrences, just clear that list.
  if (ReservationQueues* q = reservationQueues()) q->removalAcknowledged(reservation_);
}

void queueReservationOrder(cmReservation* r, OutboundTransAction* tx) {
  cmMachine* m = r->schedd_machine;
  // Falls back to a lookup by host name when the reservation has no machine recorded. A machine
  // that is not a cmMachine gives null here and is treated as unknown.
  if (m == nullptr) m = dynamic_cast<cmMachine*>(Machine::find_machine(r->scheddHost.data()));
  if (m == nullptr || !cmModel::the().queue_to_schedd) {
    dprintfx(D_ALWAYS, "RES: Reservation %s names no known job queue daemon (%s); transaction %d is dropped.\n",
             r->id.data(), r->scheddHost.data(), tx->number());
    // No queue took the transaction, so this function takes a reference and releases it at once to
    // let go of it.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return;
  }
  cmModel::the().queue_to_schedd(m, tx);
}
