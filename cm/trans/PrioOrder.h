#pragma once
// The commands that change the order in which idle steps are considered:
//
//   38 Prio       a step's user priority set to a value or moved by it (0 to 100), by the
//                 step's owner or an administrator; JobPrio (5) to its job queue daemon.
//   42 OrderJob   an administrator favours steps or takes the favour away; JobFlags (4).
//   41 OrderUser  an administrator favours every step of whole users, or takes it away.
//
// Each acts for the user the transport proved. A request that names nothing, has a type the
// command does not know, or comes from someone it does not admit, is answered -1 before
// anything changes; a priority request that names another user's step is refused whole, as
// hold is, and one whose names match no step is answered -1 too. Otherwise each changed
// step leaves the queues, changes and comes back (the orderings see the change), and the one
// integer of the reply, 0, goes after the work.
#include <cstdint>

#include "cm/trans/UserCommand.h"

class UserRec;

class PrioCommand : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
  // The new user priority from the old: the value, or old + value added in 64 bits; then
  // held within 0 to 100.
  int calc_new_prio(int old) const;

 private:
  int any_examined_ = 0;
  // 0 after a step was refused for lack of permission.
  int permitted_ = 1;
};

class OrderJobCommand : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
};

class OrderUserCommand : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  // Every step of the user is taken (the scan of the user's class queues asks this).
  int check_step(cmStep*) override { return 1; }
  // The user's steps off their group-in-class queues (and the negotiator's waiting queues
  // where their state puts them there), and back after the user's mark changed.
  int order_user_dequeue(Vector<cmStep*>* steps);
  int order_user_enqueue(Vector<cmStep*>* steps);

 private:
  void orderUser(UserRec* user, const string& name);
  const char* user_ = "";
};
