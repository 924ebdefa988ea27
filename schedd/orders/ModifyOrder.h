#pragma once
// The central manager's modify order (35): one parameter record naming steps and changes by
// kind (consumable CPUs and memory, wall-clock extension, class, account, preemptable mark,
// system priority, the Grallix request, task, node and data staging resources, cluster
// option). Every change is applied to every listed
// step this daemon holds, under the step's write lock, and stored; a store that refuses puts
// the step's old values back. Nothing is answered. A wall-clock extension of a running step
// goes on to the execute-node daemon of its primary machine when the central manager says its
// scheduler needs it (WallClockOrder.h).
#include "lib/trans/TransAction.h"

class JobModifyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
