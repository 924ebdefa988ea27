#pragma once
// The negotiator's smaller orders to the job queue daemon that owns a step: its flags (4),
// its user priority (5), a modify request (35), preempt (95), resume (96), and the move of a
// job to another cluster (143). Each is queued on a machine's schedd queue; the daemon
// answers one integer, to all but the modify request. Flags, priority, preempt and resume
// fail their delivery unless that integer is 1 (the queue then asks reInit); preempt and
// resume answered 0 were refused for the step's state and are not tried again. A move only
// reads it. Flags and priority read their step at delivery, under its read lock for the
// reading alone.
#include "cm/trans/StepTransactions.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Element;
class ZqMoveJobParms;
class cmMachine;
class cmStep;

// 4: step id; the flag word masked with FLAGS_MASK; to a daemon of version 160 or later the
// accumulated user-hold time and the start of the current user hold; from 161 on also the
// start of the system hold. The times travel as 32-bit integers, clamped.
class JobFlagsCommand : public OutboundStepTransAction {
 public:
  // The bits the job queue daemon keeps of the flag word: 0 to 4, 12 and 14 to 24.
  static constexpr int FLAGS_MASK = 0x1ffd01f;
  // step: not null.
  explicit JobFlagsCommand(cmStep* step) : OutboundStepTransAction(4, SOCKET_STREAM, step) {}
  void do_command() override;
};

// 5: step id and the step's user priority.
class JobPrioCommand : public OutboundStepTransAction {
 public:
  // step: not null.
  explicit JobPrioCommand(cmStep* step) : OutboundStepTransAction(5, SOCKET_STREAM, step) {}
  void do_command() override;
};

// 35: a modify request's parameter record, routed whole; nothing is read back.
class ModifyJobOutboundTransaction : public OutboundTransAction {
 public:
  // Takes parms over (freed with the order).
  explicit ModifyJobOutboundTransaction(Element* parms);
  ~ModifyJobOutboundTransaction() override;
  void do_command() override;

 private:
  Element* parms_;
};

// 95: step id and who preempted it (the step the system preempted it for; empty for a user's
// order).
class PreemptJobOutboundTransaction : public OutboundTransAction {
 public:
  PreemptJobOutboundTransaction(const string& step_id, const string& preempting_party);
  void do_command() override;
  // 0 after a refusal (answer 0): the step's state will not change by asking again.
  int reInit(int attempts) override { return refused_ ? 0 : OutboundTransAction::reInit(attempts); }

 private:
  string step_id_;
  string preempting_party_;
  bool refused_ = false;
};

// 96: step id.
class ResumeJobOutboundTransaction : public OutboundTransAction {
 public:
  explicit ResumeJobOutboundTransaction(const string& step_id);
  void do_command() override;
  // As the preempt order's: a refusal is final.
  int reInit(int attempts) override { return refused_ ? 0 : OutboundTransAction::reInit(attempts); }

 private:
  string step_id_;
  bool refused_ = false;
};

// 143: the move parameters, routed whole, to the job queue daemon of target. A failed
// delivery is retried RETRY_LIMIT times while that daemon is marked up; then the move is
// abandoned and its steps, no longer moving, go back into the negotiator's queues.
class MoveJobOutboundTransaction : public OutboundTransAction {
 public:
  enum { RETRY_LIMIT = 3 };
  // Takes a reference on parms, on target and on each step.
  MoveJobOutboundTransaction(ZqMoveJobParms* parms, cmMachine* target, Vector<cmStep*>& steps);
  ~MoveJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

  int retryCount() const { return retry_count_; }

 private:
  // Puts every step back, under "Update Queues".
  void requeueSteps();

  ZqMoveJobParms* parms_;
  cmMachine* target_;
  int retry_count_ = 0;
  int retry_limit_ = RETRY_LIMIT;
  Vector<cmStep*> steps_{0, 5};
};
