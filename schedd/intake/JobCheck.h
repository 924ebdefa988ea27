#pragma once
// JobCheck (72): whether a job is still queued. The request is the job id and its submission
// time (seconds, an XDR int); the reply one int, 0 when the job with that id is queued and
// was submitted at that very second, -1 otherwise.
#include "lib/trans/TransAction.h"

class JobCheckInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
