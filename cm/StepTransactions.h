#pragma once
// Orders about one job step. A step transaction holds a counted reference on its step and,
// while a machine queue holds it, is listed on the step's active-transactions list, so that a
// step that terminates can purge the orders still waiting about it (cmStep::purgeTransActions).
//
// Orders copy what they send from the step when they are built and never take the step's
// lock while they are delivered. That is what lets a terminating step purge its orders while
// its caller holds the step's write lock: a purge never waits on a delivery, and a delivery
// never waits on the step. The step itself is not freed by a purge while in use, because the
// callers of the placement operations hold their own reference on it besides its lock.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class cmStep;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  // Takes a reference on step (may be null).
  OutboundStepTransAction(int number, SocketType socketType, cmStep* step);
  ~OutboundStepTransAction() override;
  OutboundStepTransAction(const OutboundStepTransAction&) = delete;
  OutboundStepTransAction& operator=(const OutboundStepTransAction&) = delete;

  // The frame's, then the step's list.
  int enqueued(MachineQueue* queue) override;
  // The step's list, then the frame's.
  void dequeued() override;

  cmStep* step() const { return step_; }

 private:
  cmStep* step_;
};

// 133 to the step's job queue daemon: remove (mode 0) or vacate (modes 1-3) the step, on
// behalf of requester.
class JobTerminateCommand : public OutboundStepTransAction {
 public:
  JobTerminateCommand(cmStep* step, const string& requester, int mode);
  void do_command() override;

  const string& stepId() const { return step_id_; }
  const string& requester() const { return requester_; }
  int mode() const { return mode_; }

 private:
  string step_id_;
  string requester_;
  int mode_;
};
