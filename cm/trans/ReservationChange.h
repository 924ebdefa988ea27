#pragma once
// Changing an advance reservation (124, from the change tool through the library): any mix of
// a set or shifted start, a duration, the machines (a count, a count more or fewer, a host
// list, hosts added or deleted, a job step's needs), the user and group lists, the owner
// (administrators only), the group, the modes, the binding method, the expiration and the
// recurrence, for the whole reservation or for the current occurrence of a recurring one.
//
// Who may: the owner or an administrator, checked before anything that costs; a change by
// job step then waits (up to ten seconds, without the execution lock) for its step to reach
// the negotiator. Then, under "serverpath", "Update Queues" and the job start collection's
// lock: the checks work out the new values, the limits hold them against the owner's and
// group's records, the machines are chosen for the new window (the reservation's own holds
// and bound steps do not count against it), and only then is anything changed. A refusal
// therefore leaves the reservation, its queues, the machines' holds and the counts as they
// were. A change of start or duration re-files the reservation in every queue and path
// ordered by them. The answer is one int; a made change is then sent to the reservation's
// job queue daemon (124).
#include <cstdint>
#include <string>
#include <vector>

#include "cm/reservation/ReservationSelection.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/ReservationParms.h"
#include "zqapi/util/RecurringSchedule.h"

class cmReservation;
class cmStep;
class UserRec;
class GroupRec;

class ChangeReservationInboundTransaction : public TappingUserCommand {
 public:
  // A change by job step waits this many rounds of a second for its step.
  enum { STEP_WAIT_ROUNDS = 10 };

  using TappingUserCommand::TappingUserCommand;
  ~ChangeReservationInboundTransaction() override;
  void do_command() override;

  int checkRight();
  int checkRequest();
  int checkLimits();
  int selectMachines();
  int changeReservation();

 private:
  void waitForStep();
  int checkJobStep();
  int checkTimesOneTime(int64_t now, int64_t advance);
  int checkTimesRecurring(int64_t now, int64_t advance);
  int checkResources();
  int selectOneTime(const ReservationWindow& window, int who);
  // A Grallix reservation's new window: its own partition placed again there.
  int selectGrallixResources(int who);
  int selectRecurring(const ReservationWindow& window, int who);
  // When the series' machines are not free for the whole series: the first occurrence's,
  // then alternates for the later ones (0, -13 or -38).
  int selectAltResourceForRecurringReservation(int who);
  // A step bound to the reservation (any occurrence) runs on the machine.
  bool runsBoundSteps(const ReservationWindow& w, const cmMachine* m) const;
  void applyMachines();

  ZqChangeReservationParms request;
  cmReservation* found = nullptr;   // counted: the reservation named
  cmReservation* target = nullptr;  // counted: found, or its current occurrence
  bool single = false;              // the current occurrence alone
  bool recurringWhole = false;
  int state = 0;
  int admin = 0;
  string requester;
  cmStep* job_step = nullptr;  // counted
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  bool newOwner = false, newGroup = false;
  bool startChange = false, durationChange = false;
  int64_t newStart = 0, newDuration = 0, setupBegin = 0, end = 0, setupUsed = 0;
  int64_t expiration = 0;
  bool expirationGiven = false;
  bool scheduleChanged = false;
  RecurringSchedule newSchedule;
  int newIndex = -1;  // the occurrence index of the new schedule's next occurrence
  int change_time_period = 0;
  int change_machine_resources = 0;
  int kind = -1;
  int newCount = 0, toAdd = 0, toDelete = 0;
  Vector<string> hostList{0, 5};
  int changes = 0;
  bool grallix = false;
  MachineChoice selected, added;
  std::vector<ReservationAlternate> alternates;  // of the whole series, once selected
  std::vector<cmMachine*> toRemove;  // counted
  std::vector<std::string> namesToRemove;
};
