#pragma once
// The extension of a running step's wall-clock limits, sent to the execute-node daemon of the
// step's primary machine (35 on its stream port), which enforces the limits: step id, the
// seconds to add (64 bits), whether the hard and the soft limit grow; nothing is read back.
#include <cstdint>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddStep;

class ExtendWallClockLimitsOutboundTransaction : public OutboundTransAction {
 public:
  // Holds a reference on step for the life of the order.
  ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int64_t seconds, int extendHard,
                                           int extendSoft, const string& machine);
  ~ExtendWallClockLimitsOutboundTransaction() override;
  void do_command() override;

  const int64_t seconds;
  const int extendHard;
  const int extendSoft;
  const string machineName;

 private:
  ScheddStep* step_;
  string stepId_;
};

// Queues the order on machine's queue to the execute-node daemons' port as configured now;
// 1 when queued.
int queueWallClockExtension(ScheddStep* step, int64_t seconds, int extendHard, int extendSoft,
                            Machine* machine);
