#pragma once
// ControlAccounting (113) and ControlReservationAccounting (145): an administrator switches
// job or reservation accounting on (an integer element, nonzero) or off (0) while the daemon
// runs. The answer is the int 1; a request that cannot be read gets none, one whose element
// is not an integer changes nothing. Switching a kind on writes records only where the
// daemon has that kind's history file, which the configuration decides.
#include "lib/trans/TransAction.h"

class ControlAccountingCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ControlReservationAccountingCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
