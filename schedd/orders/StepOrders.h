#pragma once
// The central manager's orders on the steps this daemon holds: new hold flags (4), new user
// priority (5), remove (6), not runnable (65), terminate (133), and the release of the queues towards the
// central manager (118, 182). Each reads its fields, changes the step under its write lock,
// stores it before answering, and acknowledges on the same stream. Also the status report
// this daemon sends back about a step (8 JobRemoved, 10 JobCompleted).
#include <cstdint>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class JobFlagsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobPrioInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobRemoveInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobNotrunInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 133: remove (type 0), vacate (1), vacate and user hold (2), vacate and system hold (3).
class JobTerminateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 118 (this cluster's central manager) and 182 (another cluster's).
class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

