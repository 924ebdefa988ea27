#pragma once
// What the starters of a step ask of the job queue daemon while the step starts and runs:
// the job record with that step alone (88), the step's executable from the spool (59) and the
// job's credential (81); and an MPICH starter's fatal error ends the step (166). Each is
// served only to an execute node that runs the step, for that
// step: the proven sending machine must be one of the step's machines and still hold the step
// there; any other request is refused and logged, answered as for an unknown step.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddStep;
struct ProvenIdentity;

namespace starter_requests {
// 1 when the proven sender who is a machine of step r that holds the step (pending, starting,
// running, or with an order outstanding); else 0, logged with prefix.
int servesStarter(ScheddStep* r, const ProvenIdentity& who, const char* prefix);
// The spool index of the step's executable: the step's place in its job.
int executableIndex(ScheddStep* r);
}  // namespace starter_requests

// 88: the step id; back 0 (unknown or refused), or 1 and the job with only that step.
class SendJobStepInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // Routes of the job only the requested step.
  int enableRoute(Element* e) override;

 private:
  string stepId_;
};

// 59: the step id; back the status (1 the file follows, 0 none), then the file.
class SendExecutableInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 166: an MPICH starter ends its step with a fatal error: the step id and the message; the
// step is removed. Nothing is sent back.
class MpichTerminateStepInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 81: the step id; back the job's credential record (nothing for an unknown step or a
// refused requester).
class SendCredentialsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
