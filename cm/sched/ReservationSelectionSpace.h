#pragma once
// The backfill time line of a reservation request's window, set while the request selects a
// Grallix partition: the other reservations that meet the window placed in it, a space of the
// request's own at the window's begin (the running steps that end before it have given back
// what they hold there) and the range from that space to the last one before the window's
// end. What it placed goes again when it ends, and the range is put back.
//
// The caller holds "Update Queues" and the start collection's lock, as the make and change
// requests do (the availability space's building gives that lock up and takes it again).
#include <cstdint>
#include <vector>

#include "cm/sched/VirtualSpaces.h"
#include "lib/util/String.h"

class Hard;
class ResourceAllocation;

class ReservationSelectionSpace {
 public:
  // excludeId: a reservation left out of the time line (the one a change works on), or null.
  ReservationSelectionSpace(Hard* hard, int64_t begin, int64_t end, const string* excludeId);
  ~ReservationSelectionSpace();
  ReservationSelectionSpace(const ReservationSelectionSpace&) = delete;
  ReservationSelectionSpace& operator=(const ReservationSelectionSpace&) = delete;

 private:
  SavedSpaceWindow saved_;
  Hard* hard_;
  int space_ = -1;
  bool madeAvailability_ = false;
  std::vector<ResourceAllocation*> placed_;
};
