#pragma once
// Hold and release (40, from zqhold) and remove (39, from zqcancel): the steps the request
// names by users, hosts, jobs and steps are checked, and the accepted ones held, released or
// removed under "Update Queues"; each hold or release goes on to the step's job queue daemon
// as its flags (4), each removal as its terminate order (133).
//
// Both act for the user the transport proved. A user may act only on the steps of their own
// jobs, an administrator on any; when any named step is another's, the request is refused
// (-1) and nothing changes. The one integer of the reply goes after the work: 0 done, -1
// refused.
#include "cm/trans/UserCommand.h"

class HoldCommand : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

 private:
  int origin_ = 0;
  // 0 after a step was refused for lack of permission.
  int permitted_ = 1;
};

class RemoveCommand : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

 private:
  int permitted_ = 1;
};
