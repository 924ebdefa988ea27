#pragma once
// The frame of the commands that users' programs send to the negotiator (queries, hold,
// remove, priority, order, modify, preempt, bind, move, start, run scheduler): an inbound
// user transaction with the selection lists its request fills, and a step scanner whose
// check_step and process_step each command supplies.
//
// The user a command acts for is the one the transport proved (userName()), never a name the
// request carries; a command that needs an administrator asks isAdministrator(), which holds
// that user against the configuration's ZORQ_ADMIN list.
#include "cm/model/ScanSteps.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Element;

class UserCommand : public ZqUserCommand, public ScanSteps {
 public:
  UserCommand(ZqStream& stream, Machine* peer);
  ~UserCommand() override;

  // Takes the proven user as the command's user; 0 (logged, naming what) when the sender
  // proved none: the command must then not act.
  int take_proven_user(const char* what);
  // 1 when the command's (proven) user is one of the configuration's administrators.
  int isAdministrator();

  // Releases the reference of every listed step and empties the list.
  static void release_refs(Vector<cmStep*>* list);

  // The selection lists a request fills (step and job ids, user, host, group and class
  // names) and the commands' own.
  Vector<string> user_list{0, 5};
  Vector<string> host_list{0, 5};
  Vector<string> step_list{0, 5};
  Vector<string> job_list{0, 5};
  Vector<string> group_list{0, 5};
  Vector<string> class_list{0, 5};
  Vector<string> extra_lists[5] = {Vector<string>(0, 5), Vector<string>(0, 5),
                                   Vector<string>(0, 5), Vector<string>(0, 5),
                                   Vector<string>(0, 5)};
  Vector<int> int_list{0, 5};
  Vector<Element*> element_list{0, 5};
};

// Base of the commands whose end may start a dispatching cycle (hold, priority, order,
// preempt, bind, modify, move, fair-share order, reservation changes): the destructor taps
// the negotiator thread, which runs a cycle only when the command set cycle_requested.
// Queries and the other commands derive from UserCommand itself and never tap.
class TappingUserCommand : public UserCommand {
 public:
  using UserCommand::UserCommand;
  ~TappingUserCommand() override;
};

// 1 when user is named by the configuration's ZORQ_ADMIN list (exact names). The caller need
// not hold the "Configuration" lock.
int is_administrator(const string& user);

// Takes a step off its user's and group's class queues before it is admitted again: the
// queued ones when it counts as queued, else the held-back ones (its limit marks cleared).
// A step missing from the queues it belongs to is an internal fault and ends the daemon.
void leave_admission(cmStep* s);
