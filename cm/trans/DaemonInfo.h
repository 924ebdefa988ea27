#pragma once
// The daemon-information request (82): an administrator asks the negotiator to write the
// state of its preemption bookkeeping to its log (the tracker's analysis, the start
// collection, the global step path with each step's machines, the inventory of counters).
// Nothing is sent back.
#include "cm/trans/UserCommand.h"

class QueryParms;

class DaemonInfoInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  ~DaemonInfoInboundTransaction() override;
  void do_command() override;

 private:
  QueryParms* parms_ = nullptr;
};
