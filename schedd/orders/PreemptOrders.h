#pragma once
// The central manager's preempt (95) and resume (96) orders on a step this daemon holds: the
// step moves to preempt pending (21) or resume pending (22), is stored, and the order goes on
// to the execute-node daemons of all its machines: down the fan-out, or one by one to each
// machine when the step's oldest execute-node daemon predates the fan-out's job commands
// (protocol 139 and older). The answer comes after
// the step was examined: 1 carried out (or a step this daemon does not hold, which the central
// manager is told to forget), 0 a step in a state that does not take the order, -1 a change
// the store refused (nothing changed).
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddStep;

class JobPreemptInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobResumeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The order sent straight to one execute-node daemon (95 or 96 on its stream port): the step
// id, then the end of the record; nothing is read back.
class StartdPreemptOutboundTransaction : public OutboundTransAction {
 public:
  // Holds a reference on step for the life of the order; index is the machine's place in the
  // step's machine list.
  StartdPreemptOutboundTransaction(ScheddStep* step, int index, const string& machine,
                                   int command = 95);
  ~StartdPreemptOutboundTransaction() override;
  void do_command() override;

  const int index;
  const string machineName;

 private:
  ScheddStep* step_;
  string stepId_;
};

class StartdResumeOutboundTransaction : public StartdPreemptOutboundTransaction {
 public:
  StartdResumeOutboundTransaction(ScheddStep* step, int index, const string& machine)
      : StartdPreemptOutboundTransaction(step, index, machine, 96) {}
};
