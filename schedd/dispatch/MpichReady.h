#pragma once
// The master port of an MPICH step: its master starter reports the port its master task
// listens on (164); once every machine of the parallel step is ready (code 2) the port and
// the master machine go down the fan-out to all of them, so that their tasks can reach the
// master.
#include "lib/trans/TransAction.h"

class ScheddStep;
class ZmDaemon;

namespace mpich {
// Sends the step's master port to its machines when every one is ready and the step is
// parallel (the caller holds the step's write lock); 1 when it went out.
int tryToSendMasterPort(ZmDaemon& d, ScheddStep* r);
}  // namespace mpich

// 164 from the MPICH master starter: the step id and the master port. Nothing is sent back.
class MpichReadyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
