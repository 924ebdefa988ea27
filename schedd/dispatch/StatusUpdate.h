#pragma once
// The execute nodes' reports on the steps they run: a machine's status (63), a batch of
// machines' statuses gathered up the fan-out (158), and the resource usage of a dispatch
// (60, 160). A report is taken only from a machine of the step (the proven sender): the
// status of 63 and 60 is that machine's own; 158 and 160 come from a machine of the step
// and name only machines of it. Anything else is refused and logged.
#include "lib/trans/TransAction.h"

class DispatchUsage;
class ScheddStep;
class Status;
class ZqMachine;

// 63 "JobStatus".
class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 158 "HierarchicalStatusCmd".
class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 60 "AcctUpdate".
class AcctUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 160 "HierarchicalAcctCmd".
class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace status_update {
// Takes the usage of machine m's present dispatch from received (the step lock held for
// write): opens the dispatch's usage record when the machine has none, and adds up the
// step's totals once every machine has reported. false when the step has no status for m.
bool takeUsage(ScheddStep* r, ZqMachine* m, const DispatchUsage& received);
}  // namespace status_update
