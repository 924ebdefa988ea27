#pragma once
// Removing advance reservations (125, from the removal tool through the library): named ones
// (an id, an id with an occurrence, or "all" alone), or those of the listed owners, groups,
// hosts and base partitions; for a recurring reservation single occurrences and the
// occurrences of a time range.
//
// The request is answered 0 as soon as it is read (-14 without the backfill scheduler); the
// tool learns the outcome by a query. The selection gathers (reservation, occurrences) in the
// transaction and changes nothing; every change is made afterwards under "Update Queues",
// only for a requester who owns the reservation or administers the cluster: a removed
// reservation goes CANCEL onto the removal queue, a cancelled occurrence is recorded for good
// in the reservation's removed occurrences and kept pending until the job queue daemon has
// written it to the history. Cancelling occurrences leaves the owner's counts alone.
#include <vector>

#include "cm/trans/UserCommand.h"
#include "lib/model/ReservationParms.h"

class cmReservation;

class RemoveReservationInboundTransaction : public TappingUserCommand {
 public:
  // At most this many occurrences are cancelled by one time range (the job queue daemon
  // takes no more in one order); a range beyond it cancels none.
  enum { MAX_RANGE_OCCURRENCES = 1000 };

  using TappingUserCommand::TappingUserCommand;
  ~RemoveReservationInboundTransaction() override;
  void do_command() override;

  // One selected reservation: with no occurrences listed the whole of it goes.
  struct Selected {
    cmReservation* reservation = nullptr;  // counted
    std::vector<int> occurrences;
  };

 private:
  void select();
  void selectById(const string& id);
  void remove(Selected& s);
  // The occurrences of the request's time range, added to s; false when the range names
  // none (the reservation is then left alone).
  bool addRange(Selected& s);

  ZqRemoveReservationParms request;
  std::vector<Selected> selected;
  int admin = 0;
};
