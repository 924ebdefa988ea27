#pragma once
// The hierarchical fan-out at a master: 103 carries a communique down the tree of masters,
// 102 brings the failures of a fan-out back to its originator. The master delivers no data
// record of its own, so it reports each it is given as not applicable (0x8) and passes the
// communique on to its children.
#include "lib/trans/TransAction.h"

class MasterHierarchicalMessageIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class MasterHierarchicalFailureIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
