#pragma once
// The list exchange with a job queue daemon: its reservations come in (131 answered, or 132
// from an older daemon), the negotiator's go back. This is how a restarted negotiator gets its
// reservations back.
//
// A received reservation the negotiator knows is never applied: the negotiator's copy goes
// back when it is newer (a higher update count), and one that is over (CANCEL or COMPLETE)
// gets its removal order again instead. One it does not know is adopted unless it is over,
// ended, from another daemon, or malformed (a state outside 0-5, a duration below 1, a mode
// above 15), or it conflicts with a known reservation that wins: an active one always does,
// else the one created earlier unless the received one is active; a losing known one is
// cancelled. A discarded one gets a removal order (125) with now as its end. An adopted
// reservation is entered in the queue of its state; modes it can no longer honour are reset
// (its owner and the administrators are mailed) and it goes back to the daemon. Every known
// reservation of that daemon it did not send goes back too.
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

class Reservation;
class ZqStream;
class cmReservation;

namespace reservation_sync {

// The most reservations one list may carry.
constexpr int MAX_LIST = 100000;

// Whether received may stay as far as existing is concerned: true (no conflict, or existing
// lost and went into removals with a reference), false (received is discarded). The caller
// holds "Update Queues".
bool recover_reservation(Reservation* received, cmReservation* existing, std::vector<cmReservation*>& removals);

// Reconciles the list received from the job queue daemon on host; on return the list holds
// the reservations to send back, each with a reference. Takes "Update Queues".
void process_reservations(std::vector<Reservation*>& list, const string& host);

// One exchange on stream with the daemon on host: its list read, reconciled, the
// negotiator's list written (the caller ends that record). 1 on success.
int syncReservations(ZqStream& stream, const string& host);

}  // namespace reservation_sync
