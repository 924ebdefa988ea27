#pragma once
// The start order of a step (3, or 110) from the central manager, its fan-out to the
// execute-node daemons of the step's machines, and the failure reports of the fan-out (102).
// A start calls down into the step's machines and states (schedd/steps/StepDispatch.h) and,
// when it is refused, into the stop of the step (schedd/steps/StopSteps.h).
#include "lib/hier/Hierarchical.h"
#include "lib/trans/TransAction.h"

class ScheddStep;
class ZmDaemon;

namespace dispatch {

// The start order of a step on its machines; reads and answers on stream (3 or 110).
void jobStartCommand(ZmDaemon& d, ZqStream& stream);
// 1 started, -1 refused (the step is rejected here, verified or left to its refuser).
int initiateStepStart(ZmDaemon& d, ScheddStep* r);
int markStepPending(ZmDaemon& d, ScheddStep* r);
void sendStartOrders(ZmDaemon& d, ScheddStep* r);

}  // namespace dispatch

// 3 and 110 from the central manager.
class JobStartInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 102: the failures of a fan-out this daemon sent, for the record's reportFailure.
class HierarchicalFailureIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The daemon's records of the start and of the MPICH master port down the fan-out, with what
// a failure of each does here (the job command's is ScheddJobCmd, StepDispatch.h).
class ScheddJobStartOrder : public JobStartOrder {
 public:
  using JobStartOrder::JobStartOrder;
  void reportFailure() override;
};
class ScheddMasterPort : public HierMasterPort {
 public:
  void reportFailure() override;
};
// Installs the three as the fan-out's decoders in this process.
void registerScheddHierarchicalData();
