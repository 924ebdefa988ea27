#pragma once
// Where the backfill scheduler meets the reservations. While a reservation is set up or
// active its machines' reservation counts are 1, which keeps every other step off them ("would
// overlap with reservation"); for the placement of a step bound to it that hold is lifted and
// put back afterwards, so that the step can use what the reservation keeps from the rest.
#include <vector>

#include "lib/util/String.h"

class Hard;
class Reservation;
class ResourceAllocation;
class cmMachine;
class cmReservation;
class cmStep;

class ReservationPlacement {
 public:
  // dispatching: the reservation whose bound steps the cycle places, or null; a softly bound
  // step brings its own. Its waiting allocations on the time line from the step's occurrence
  // on are lifted, and the real hold of one in SETUP or ACTIVE.
  ReservationPlacement(cmStep* step, Reservation* dispatching);
  ~ReservationPlacement();
  ReservationPlacement(const ReservationPlacement&) = delete;
  ReservationPlacement& operator=(const ReservationPlacement&) = delete;

 private:
  cmReservation* held_ = nullptr;  // counted
  bool lifted_ = false;
  Hard* hard_ = nullptr;
  std::vector<ResourceAllocation*> removed_;
};

// The scheduler's transitions of an active reservation: a SHARED one whose bound steps can
// use no more of it becomes ACTIVE_SHARED (its machines freed, its job queue daemon told); a
// REMOVE_ON_IDLE one that became idle is cancelled and queued for removal.
void reservationShared(Reservation* r);
void reservationIdle(Reservation* r);

// The reservation that holds the machine in the virtual space where its reservation count
// failed: in V0 the first active reservation that reserves it, later the reservation whose
// allocation of the time line holds it in that space, else the first reservation of the
// machine's own list (one being set up); empty when none is found (or the space is none).
string overlapReservationId(cmMachine* machine, int space);
