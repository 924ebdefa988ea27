#pragma once
// The frame of the commands that users' programs send to the negotiator (queries, hold,
// remove, priority, order, modify, preempt, bind, move, start, run scheduler): an inbound
// user transaction with the selection lists its request fills, and a step scanner whose
// check_step and process_step each command supplies.
//
// The user a command acts for is the one the transport proved (userName()), never a name the
// request carries; a command that needs an administrator asks isAdministrator(), which holds
// that user against the configuration's ZORQ_ADMIN list.
#include <functional>
#include <vector>

#include "cm/model/ScanSteps.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/model/Step.h"
#include "lib/util/String.h"

class CmdParms;
class Element;
class Job;

// The states the step commands leave alone: Remove Pending, Completed, Removed, Canceled and
// Not Run ("Step %s is completed or removed").
inline bool completed_or_removed(int state) {
  return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
         state == Step::CANCELED || state == Step::NOT_RUN;
}

class UserCommand : public ZqUserCommand, public ScanSteps {
 public:
  UserCommand(ZqStream& stream, Machine* peer);
  ~UserCommand() override;

  // Takes the proven user as the command's user; 0 (logged, naming what) when the sender
  // proved none: the command must then not act.
  int take_proven_user(const char* what);
  // The same for a request that may come relayed from another cluster: one that carries the
  // relay's envelope and is sent by a daemon of this cluster (the inbound job queue daemon,
  // which mapped its user to one of this cluster) acts for the user it names, with that
  // name's rights. 0 when the sender proved none or a relayed request names nobody.
  int take_proven_user(const char* what, const CmdParms& request);
  // 1 when the command's (proven) user is one of the configuration's administrators.
  int isAdministrator();

  // Releases the reference of every listed step and empties the list.
  static void release_refs(Vector<cmStep*>* list);
  // The steps of the global step path in its order, each with a reference for the caller
  // (released by release_held), taken under the path's lock and handed out without it.
  static std::vector<cmStep*> held_steps();
  static void release_held(std::vector<cmStep*>& steps);

  // Selection by the job list (every step of each job that check_step accepts) and by the
  // step list; unknown ids are logged and skipped.
  void scan_cmdjoblist(Vector<cmStep*>* list);
  void scan_cmdsteplist(Vector<cmStep*>* list);
  // Selection by the host list (the steps each named job queue daemon's machine holds) and
  // by the user list (each step whose job's owner is named, once per naming).
  void scan_hostlist(Vector<cmStep*>* list);
  void scan_userlist(Vector<cmStep*>* list);
  // The selection of the commands that take users, hosts, jobs and steps (hold, remove,
  // preempt): users first (narrowed by hosts), else hosts alone, else jobs then steps
  // (narrowed by hosts). 0 when every list is empty: the request names nothing.
  int select_steps(Vector<cmStep*>* list);
  // With the host filter set: 1 when the step's job was submitted to a listed host.
  int passes_host_filter(cmStep* step);
  // 1 when the command's (proven) user owns the step's job or is an administrator.
  int check_permission(cmStep* step);
  // The check of the commands that act on any step their user may change: 1 when the user
  // may (else permitted becomes 0 and "User %s cannot <what> step %s" is logged) and the
  // step is not completed or removed (logged so). fn names the caller in the lock traces.
  int check_permitted_and_live(cmStep* step, const char* what, int& permitted, const char* fn);
  // Reads the request record into parms (the stream set to decode); 0 when none came whole.
  int decode_request(Element& parms);
  // Sends the one integer of an action command's reply and ends the record.
  int reply(int answer);
  // The rest of an action command once its request is read: selects the steps; with nothing
  // named logs unknown and refuses; when check_step refused a step for lack of permission
  // (permitted 0) refuses and changes nothing; else processes the selection under "Update
  // Queues" (fn names the caller in the lock traces). The reply goes after the work.
  void select_and_process(const char* fn, const char* unknown, const int& permitted);
  // Sends each distinct job of a selection once, in order of first appearance, with only
  // the selected steps (enableRoute consults routed_step_ids). 1 sent, 0 failed.
  int route_joblist(Vector<cmStep*>* list);
  // Sends one object of a reply: encode writes it (taking the locks that keep it still) on a
  // stream into memory with the route flag; then the bytes go to the reply with no lock
  // held, so a peer that stops reading holds up no other thread. One object is held in
  // memory at a time however long the reply. 1 sent, 0 failed.
  int send_encoded(const std::function<int(ZqStream&)>& encode, unsigned route_flag);
  // A job with the steps enableRoute lets through, encoded under "Update Queues".
  int send_job(Job* job, unsigned route_flag);
  // The integer that ends a reply (1 when the proven user is an administrator), then the
  // end of the record.
  int send_ending_integer();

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
  Vector<string> reservation_list{0, 5};
  // The ids of the steps a job query chose, consulted while their jobs are encoded.
  Vector<string> routed_step_ids{0, 5};
  Vector<int> int_list{0, 5};
  // The request's command type or query flags, and its numeric argument.
  int type = 0;
  int value = 0;
  // Set by check_step each time a step is examined (an id that named no step stays 0).
  int examined = 0;
  // 1 when a host list narrows a user, job or step list.
  int host_filter = 0;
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
