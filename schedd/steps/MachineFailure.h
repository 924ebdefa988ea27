#pragma once
// The central manager's report of machines that died under a step (2): each live machine of
// the step among them is marked failed (14), the failure is noted on the last of them and
// stored, and, once the answer went out, put through the step's life cycle (a batch step is
// vacated, an interactive one removed). A report that cannot be answered or stored is undone.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ScheddStep;
class ZmDaemon;
class ZqMachine;

namespace machinefailure {
// Marks the named machines of the step failed (its write lock held). 1 stored, 0 not stored
// (undone), -1 a name is not a machine of the step (nothing changed), -2 nothing to change.
// last: the last machine changed.
int updateStatusObjects(ZmDaemon& d, ScheddStep* r, const SimpleVector<string>& names,
                        ZqMachine*& last, SimpleVector<int>& saved,
                        SimpleVector<ZqMachine*>& changed);
// Gives the changed machines their codes back and stores the step.
void undo(ZmDaemon& d, ScheddStep* r, SimpleVector<int>& saved, SimpleVector<ZqMachine*>& changed);
}  // namespace machinefailure

class MachineFailureInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
