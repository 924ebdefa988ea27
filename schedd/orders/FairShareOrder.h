#pragma once
// The central manager's fair-share orders (155): RESET empties the daemon's fair-share table,
// RESTORE replaces it by the table that follows the order. The new table is in the fair-share
// store before the answer, so a restart cannot bring the old usage back.
#include "lib/trans/TransAction.h"

// The order (int); for RESTORE the table's name (text) and records. Answered 0 once the order
// is carried out (another order changes nothing); -1 when the order or its table cannot be
// read, or the table cannot be stored, and then the daemon's table is as it was.
class FairShareOrderInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
