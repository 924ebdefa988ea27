#pragma once
// 67 from this machine's master: the central manager is now the machine it names (an
// alternate took over, or the primary came back). The daemon re-aims its queues towards the
// central manager there and tells it of itself and of its jobs, which the new negotiator
// fetches then.
#include "lib/trans/TransAction.h"

class CMnotifyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
