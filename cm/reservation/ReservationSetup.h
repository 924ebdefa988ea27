#pragma once
// What a reservation's set-up asks of machines and steps.
#include <cstdint>

#include "cm/reservation/cmReservation.h"

class cmMachine;
class cmStep;

// The machine's readiness for its reservation (the caller holds the machine's lock): its
// execute-node daemon's state, then the steps running there that are neither preemptable
// nor bound to a reservation. State texts compare exactly ("drain" is no state).
RESAvailability prepareForReservationUse(cmMachine* m);
// A step that holds machines collides with the reservation when, running addTime seconds
// longer, it ends at or after the reservation's setup begin on a reserved machine. A step
// bound to the reservation, and a reservation ACTIVE_SHARED, CANCEL or COMPLETE, never do.
bool overlapWith(cmStep* step, cmReservation* r, int64_t addTime);
// The default preemption of an invading step: the job start collection's pending-preemption
// container by DEFAULT_PREEMPT_METHOD, with the reservation's id as the preemptor. The
// collection's write lock held.
void preemptThroughCollection(cmStep* step, const string& reason);
