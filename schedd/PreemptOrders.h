#pragma once
// The central manager's preempt (95) and resume (96) orders on a step this daemon holds: the
// step moves to preempt pending (21) or resume pending (22), is stored, and the order goes on
// to the execute-node daemons of all its machines down the fan-out. The answer comes after
// the step was examined: 1 carried out (or a step this daemon does not hold, which the central
// manager is told to forget), 0 a step in a state that does not take the order, -1 a change
// the store refused (nothing changed).
#include "lib/trans/TransAction.h"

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
