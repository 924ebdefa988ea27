#pragma once
// Advance reservations at the job queue daemon. The central manager decides them, but each
// belongs to the daemon through which it was made: this daemon hands out its number, relays
// the user's make request (123) and waits, bounded, for the answer; it keeps a copy of every
// reservation the central manager sends (124) in its reservation tree and store, removes
// reservations or cancels occurrences of recurring ones (125, writing the reservation
// history), records the binding of steps (126), and exchanges all its reservations with a
// central manager that starts again (131). Every order but 123 comes from the central
// manager alone (the command table's sender class).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/trans/TransAction.h"

class RecurringSchedule;
class ZqMakeReservationParms;

// 123 from a user's tool: a ZqMakeReservationParms record; answered with the central
// manager's code (0 made, -8 no answer, -9 no number could be drawn), then, in a record of
// its own, the reservation number and this daemon's host name. 0 goes out only once the
// reservation the central manager sends for it (124) is stored here.
class MakeReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  // The requests that may wait for the central manager at once; more are answered -8 at once,
  // so that users cannot hold every transaction thread.
  static constexpr int MAX_WAITING = 32;
  // How long one request waits for the relay's answer, all its tries together.
  static constexpr int64_t ANSWER_WAIT_MS = 120 * 1000;
};

// What a make request and its relay share: the relay posts the central manager's code once,
// when it ends; the request waits for it up to a deadline on the library's clock.
class ReservationAnswer {
 public:
  // No answer from the central manager.
  enum { NO_ANSWER = -8 };
  // The first post wins; later ones change nothing.
  void post(int code);
  // The posted code, or NO_ANSWER when nothing was posted before the monotonic deadline.
  int wait(int64_t deadline_ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool posted_ = false;
  int code_ = NO_ANSWER;
};

// 123 to the central manager: the request record, then one int back. Tried at most three
// times; the answer is posted when it comes, when the tries are given up, and at the latest
// when the transaction ends (NO_ANSWER when none came).
class MakeReservationOutboundTransaction : public OutboundTransAction {
 public:
  enum { MAX_RETRIES = 2 };
  // Takes a reference on request.
  MakeReservationOutboundTransaction(ZqMakeReservationParms* request,
                                     std::shared_ptr<ReservationAnswer> answer);
  ~MakeReservationOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  ZqMakeReservationParms* request_;
  std::shared_ptr<ReservationAnswer> answer_;
  int tries_ = 0;
  int code_ = ReservationAnswer::NO_ANSWER;
};

// 124: a Reservation record. A whole reservation (occurrence -1) is stored, then it replaces
// the one of its id in the tree; an occurrence of a known reservation becomes its current
// occurrence (nothing stored). 0 when done, -1 when the store failed (the tree is as it was).
class ChangeReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 125: the id, the actual end time, the type (0 one-time, 1 recurring) and the canceled
// occurrences. 0 when done; -1 for an unreadable order, an unknown id, another type, too long a
// list or a store that failed (then nothing changed).
class RemoveReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  // Entries a list of canceled occurrences may hold.
  static constexpr int MAX_CANCELED = 1000;
};

// 126: step id, reservation id (empty: unbind) and binding method (8 soft, anything else
// firm). 0 once the step is bound and stored; -1 for an unknown step or a store that failed.
class JobBindInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 131: an empty record; this daemon sends every reservation it holds and the end marker (an
// integer element -1), then takes each reservation the central manager sends back, up to its
// first element that is no reservation.
class SendAllReservationsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace reservations {
// The occurrence of a recurring reservation that runs at now, else the next one; 0 when the
// schedule names none after now.
int currentOccurrence(const RecurringSchedule& schedule, int64_t duration, int64_t now);
}  // namespace reservations
