#pragma once
// Small helpers over the process-wide table of virtual spaces (virtual_spaces()): the rule
// that finds the last space before a time, and the saving of the window (first..last) that
// an operation sets for itself and must put back on every path.
//
// The table and its window are the dispatching cycle's: whoever changes them holds "Update
// Queues" (a reservation request takes it too), so the negotiator thread's window cannot move
// under another thread's booking.
#include <cstdint>

#include "lib/model/ResourceAmount.h"

// The last virtual space that begins before t: for the first space k whose start is at or
// after t, k - 1 (0 when k is 0); the last space in use when none reaches t. A space that
// begins exactly at t does not count.
inline int lastSpaceBefore(int64_t t) {
  const VirtualSpaceTable* vs = virtual_spaces();
  for (int k = 0; k < vs->count; ++k)
    if (vs->timeOf(k) >= t) return k > 0 ? k - 1 : 0;
  return vs->count - 1;
}

// Saves the window and puts it back when it goes out of scope.
class SavedSpaceWindow {
 public:
  SavedSpaceWindow() : first_(virtual_spaces()->current), last_(virtual_spaces()->last) {}
  ~SavedSpaceWindow() {
    virtual_spaces()->current = first_;
    virtual_spaces()->last = last_;
  }
  SavedSpaceWindow(const SavedSpaceWindow&) = delete;
  SavedSpaceWindow& operator=(const SavedSpaceWindow&) = delete;
  int first() const { return first_; }
  int last() const { return last_; }

 private:
  int first_;
  int last_;
};

// Sets the window (first..last).
inline void setSpaceWindow(int first, int last) {
  virtual_spaces()->current = first;
  virtual_spaces()->last = last;
}

// Appends a slot to the order of spaces: one given up before (the last first), else a new
// one, its time 0 when it never had one.
inline void takeSpaceSlot(VirtualSpaceTable& vs) {
  int slot = vs.slots.size();
  if (vs.freeSlots.size() > 0) {
    slot = vs.freeSlots[vs.freeSlots.size() - 1];
    vs.freeSlots.remove(vs.freeSlots.size() - 1);
  }
  vs.slots.insert(slot);
  if (vs.times.size() <= slot) vs.times[slot] = 0;
}
