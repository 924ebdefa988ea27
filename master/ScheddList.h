#pragma once
// The active job queue daemon list: the request to the negotiator (14) and the hand-out of
// the public job queue daemons (15).
#include "lib/trans/TransAction.h"

// 14: the job queue daemons the negotiator knows to be up (host names, then an integer
// element). Not tried again: the timer's next tick asks anew.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, SOCKET_STREAM) {}
  void do_command() override;
  int reInit(int) override { return 0; }
};

// 15: the public job queue daemons as one array of host names.
class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
