#pragma once
// The negotiator's smaller administrative commands: move a job to another cluster (143, from
// zqmovejob), clean machines that went down (21, from zqcancel -f) and run a dispatching
// cycle on request (134, from zqrunscheduler). Each acts only for an administrator (the
// proven user against ZORQ_ADMIN); clean-machine also for a daemon of the cluster.
#include <cstdio>
#include <string>

#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"
#include "cm/trans/UserCommand.h"

class ZqMoveJobParms;

// Replies one integer: 0 taken (the move then goes to the job's job queue daemon), -1 not an
// administrator, -2 no such job, MOVE_REFUSED a step may not move: a second record then holds
// the reason's text (the message the negotiator also logs).
class MoveJobInboundTransaction : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  ~MoveJobInboundTransaction() override;
  void do_command() override;
  // Every step of the job is taken.
  int check_step(cmStep* step) override;
  // Marks every step of the selection as moving when all of them may move; 0 then, else the
  // negative result of the first step that may not (its reason logged), nothing changed.
  int process_step_list(Vector<cmStep*>* list, ZqMoveJobParms* parms);
  static constexpr int MOVE_REFUSED = -3;

 private:
  // Logs a refusal's catalogued text and keeps it for the answer.
  template <class... A>
  void refuse(int set, int number, const char* fmt, A... args) {
    dprintfx(0x83, set, number, fmt, args...);
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, args...);
    refusal_ = buf;
  }
  Vector<cmStep*> selection_{0, 5};
  std::string refusal_;
};

// Declares the listed machines down and tells each affected step's job queue daemon which of
// its machines went (MachineDown, 2). No reply.
class CleanMachCommand : public UserCommand {
 public:
  using UserCommand::UserCommand;
  ~CleanMachCommand() override;
  void do_command() override;
};

// Replies one integer: 0 a cycle is started, -4 the negotiator runs a cycle timer
// (NEGOTIATOR_INTERVAL is not 0), -7 the sender is not an administrator.
class RunSchedulerInboundTransaction : public UserCommand {
 public:
  enum { RUN_OK = 0, RUN_INTERVAL_NOT_ZERO = -4, RUN_NOT_ADMINISTRATOR = -7 };
  using UserCommand::UserCommand;
  void do_command() override;
};
