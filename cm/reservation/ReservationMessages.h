#pragma once
// The reservation orders to a reservation's job queue daemon (the machine of its schedd
// host): 124 carries the whole reservation after a change the daemon must show (as it was
// when the change was queued), 125 orders its removal once it is over. Each copies what it
// sends under the reservation's read lock, sending without it: a daemon that stops reading
// must not hold the lock (and behind it "Update Queues"). Each reads the daemon's answer;
// an answer other than 0 is a failed delivery that the machine queue tries again.
#include <vector>

#include "lib/util/String.h"
#include "lib/trans/TransAction.h"

class cmReservation;

class ChangeReservationOutboundTransaction : public OutboundTransAction {
 public:
  explicit ChangeReservationOutboundTransaction(cmReservation* r);
  ~ChangeReservationOutboundTransaction() override;
  void do_command() override;

 private:
  string id_;
  // The reservation's record as it was when the change was queued.
  std::vector<char> encoded_;
  bool encoded_ok_ = false;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoveReservationOutboundTransaction(cmReservation* r);
  ~RemoveReservationOutboundTransaction() override;
  void do_command() override;

 private:
  cmReservation* reservation_;
};

// Queues the order on the outbound queue of the reservation's job queue daemon (the order
// is dropped, logged, when the reservation names no known machine).
void queueReservationOrder(cmReservation* r, OutboundTransAction* tx);
