#pragma once
// Orders about one job step. A step transaction holds a counted reference on its step and,
// while a machine queue holds it, is listed on the step's active-transactions list, so that a
// step that terminates can purge the orders still waiting about it (cmStep::purgeTransActions).
//
// Most orders copy what they send from the step when they are built, and those that read it
// at delivery (flags, priority) take its read lock for the reading alone. The start order is
// the exception: it encodes the whole step under the step's write lock, so a thread that wants
// the step waits for that one record (bounded by the connection's time-outs). A purge never
// waits on a delivery, and a delivery never waits on the queues, so a terminating step can
// purge its orders while its caller holds the step's write lock. The step itself is not freed by a purge
// while in use, because the callers of the placement operations hold their own reference on
// it besides its lock.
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
