#pragma once
// Steps bound to advance reservations. The step queues call enqueue_step_reservation for
// every step they queue and dequeue_step_reservation for every step they dequeue, so that a
// bound step follows its state between the reservation's waiting and running paths. A step
// that names a reservation it cannot be bound to (unknown, refused, or a Grallix step and a
// reservation of the other kind) waits on the orphan path with the reason in its message; an
// idle one becomes NotQueued until the reservation is entered. Every change of a step's
// binding goes to its job queue daemon (126). Callers hold "Update Queues".
//
// A step that arrives bound (its reservation id set by its job queue daemon) stays bound only
// when the reservation already binds it or its owner may use the reservation: anyone could
// otherwise run in anyone's reservation.
#include "lib/util/String.h"

class cmReservation;
class cmStep;

void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
// Takes the step off the reservation named by its reservation id and clears its names (the
// caller has dequeued it and queues it again).
void unbind_step(cmStep* step);
// The reason a bound step cannot start yet, when its reservation is not active.
void setStepBindMessage(const string& id, cmStep* step, cmReservation* r);
// The reservation named by the step's reservation id, with a reference; null when unbound
// or unknown.
cmReservation* reservationOf(cmStep* step);
// The orphan steps naming the reservation, queued again (which binds them).
void requeueOrphans(cmReservation* r);
// Installs the negotiator's reservations for the bind command (126 from zqbind).
void installBindReservations();
