#pragma once
// 25 from the central manager (181 from another cluster's): every job this daemon holds, as
// job records ended by an integer element that carries their count. The negotiator files the
// jobs it does not know and ends the steps it holds that the list no longer has.
#include "lib/trans/TransAction.h"

class SendAllJobsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // The queues towards the central manager are drained first: what they still hold about a
  // job would otherwise arrive after the list that already shows it.
  void log_trans_start() override;
  void do_command() override;
};
