#pragma once
// Advance reservation requests to the negotiator: making one (123, relayed by the owner's job
// queue daemon), listing them (127, from any user) and an older job queue daemon's list
// exchange (132).
//
// Make: only the job queue daemon of the request's schedd host may relay it (the door admits
// daemons; the handler holds the proven machine against schedd_host). The administrator mark
// is recomputed from the owner against ZORQ_ADMIN, and a user who is no administrator may
// only name a group of his own. The request is checked (times, mode, names, list bounds,
// resources by type, the advance), then the limits (cluster, user, group, duration,
// expiration, overlap of a recurring one with itself, ownership), the machines are chosen for
// the window from set-up begin to end, and the reservation is made: entered, counted, its
// steps that asked for "MAKERES" bound, then answered 0 and sent to its job queue daemon
// (124). A refusal changes nothing; the answer is one int and the end of the record. The
// whole chain runs under "serverpath", "Update Queues" and the job start collection's lock.
//
// Query: every reservation chosen by the flags (0x800 the listed ids, else 0x1 every one,
// else owners, groups, hosts and base partitions together), each encoded under its lock
// before anything is written, then the count, the end of a record, the records and the end
// of the record. Everyone sees every reservation.
#include <cstdint>
#include <vector>

#include "cm/reservation/ReservationSelection.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/ReservationParms.h"

class cmReservation;
class UserRec;
class GroupRec;

class MakeReservationInboundTransaction : public TappingUserCommand {
 public:
  // Longest lists and names a request may carry.
  enum { MAX_LIST = 4096, MAX_NAME = 1024 };

  using TappingUserCommand::TappingUserCommand;
  ~MakeReservationInboundTransaction() override;
  void do_command() override;

  // The steps of the chain, each 0 to go on or the code that stops it.
  int checkSender();
  int checkRequest();
  int checkLimits();
  int selectMachines();
  int makeReservation();

  ZqMakeReservationParms request;
  string reservation_id;
  int already_created = 0;
  int grallix = 0;
  int is_admin = 0;
  cmStep* job_step = nullptr;  // counted
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  MachineChoice selected;
  // A recurring request's later occurrences whose usual machines are taken, with the machines
  // that serve them instead.
  std::vector<ReservationAlternate> alternates;
  cmReservation* made = nullptr;  // counted, once entered
  // A Grallix request's partition, with one reference until the reservation takes it.
  class cmGxPartition* gx_selected = nullptr;

 private:
  int checkJobStep();
  // When the usual machines are not free for the whole series: the first occurrence's, then
  // alternates for the later ones (0, -13 or -38).
  int selectAltResourceForRecurringReservation(int who);
  int64_t begin() const;
  int64_t end() const;
};

// Shared by the make, change and remove requests.
// The name of a scheduler type, for the refusal of a scheduler that keeps no reservations.
const char* reservationSchedulerName(int type);
// Every list within MAX_LIST names of at most MAX_NAME bytes, and (unique) no name twice in
// any case; a refusal is logged after prefix.
bool reservationListBounded(const Vector<string>& list, const char* what, bool unique, const char* prefix);
// Whether the user database puts user in group.
bool reservationUserInGroup(const string& user, const string& group);
// The machines for a step's nodes (each its least count) among the window's candidates that
// meet the step's requirements; false (nothing chosen) when too few do. The step is locked.
bool selectMachinesForJobStep(cmStep* step, const ReservationWindow& window, int who, MachineChoice& out);
// Binds the step a request named, or every step of its job that asked for "MAKERES" (or is
// recurring), to r; cmd names the request in the traces. Under "Update Queues".
void bindReservationSteps(cmStep* jobStep, cmReservation* r, const char* cmd);

class QueryReservationsInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
};

// 132: the list exchange opened by a job queue daemon of version 132 or older (131 is the
// negotiator's for newer ones): its list in, the negotiator's out, one integer back. The
// daemon is the proven machine; only its own reservations are taken.
class ReservationSyncInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
