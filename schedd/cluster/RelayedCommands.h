#pragma once
// A request relayed from another cluster and taken here (142 answered 0), carried out in this
// cluster for the user it maps to (RemoteUserMap.h):
//   cancel, hold, priority  -> this cluster's central manager (39, 40, 38), each answered
//                              "sent to the central manager" once the negotiator acknowledged;
//   modify                  -> the central manager (35): its refusal comes back with its lists;
//   checkpoint              -> the job queue daemon of the step (94), one of this cluster's;
//   a query                 -> relayedqueries::carryOut.
// Every request ends in one final answer to the process that waits for it in the other
// cluster: the outcome, the refusal, or after the last failed attempt the text saying so.
#include <atomic>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"
#include "schedd/cluster/OwedAnswers.h"

class CmdParms;

namespace relayedcommands {

// The caller holds a reference on parms for the call.
void carryOut(CmdParms& parms);

}  // namespace relayedcommands

// A relayed command to a daemon of this cluster, answered once to the requester. Holds a
// reference on its record.
class RelayedCommandOutboundTransaction : public OutboundTransAction, public owedanswers::Debt {
 public:
  enum { ATTEMPT_LIMIT = 3 };  // failed attempts retried: four in all
  RelayedCommandOutboundTransaction(int number, CmdParms* parms);
  ~RelayedCommandOutboundTransaction() override;
  int reInit(int attempts) override;
  void cancel() override;
  int enqueued(MachineQueue* queue) override;
  void dequeued() override;
  // The daemon ends before the answer: the kind's give-up.
  void answerAtEnd() override;

 protected:
  // The one final answer (later calls do nothing).
  void answer(int rc, const string& text);
  // The answer when the command cannot be delivered. Each kind's destructor gives it too when
  // the transaction is let go unanswered (the queue stopped, or gave up by its own count).
  virtual void giveUp() = 0;
  bool answered() const { return answered_; }
  // True for the one caller that sends the final answer (the queue's thread and the
  // daemon's end may race).
  bool claim() { return !answered_.exchange(true); }
  CmdParms* parms_;
  std::atomic<int> tries_{0};

 private:
  std::atomic<bool> answered_{false};
};

// Cancel, hold and priority (39, 40, 38) to the central manager.
class UserCmdOutboundTransaction : public RelayedCommandOutboundTransaction {
 public:
  using RelayedCommandOutboundTransaction::RelayedCommandOutboundTransaction;
  ~UserCmdOutboundTransaction() override;
  void do_command() override;

 protected:
  void giveUp() override;
};

// Modify (35) to the central manager; a refusal's codes, steps and texts go back in a
// ModifyReturnData.
class ModifyCmdOutboundTransaction : public RelayedCommandOutboundTransaction {
 public:
  explicit ModifyCmdOutboundTransaction(CmdParms* parms)
      : RelayedCommandOutboundTransaction(35, parms) {}
  ~ModifyCmdOutboundTransaction() override;
  void do_command() override;

 protected:
  void giveUp() override;
};

// A checkpoint order (94) to the job queue daemon of the step.
class CkptCmdOutboundTransaction : public RelayedCommandOutboundTransaction {
 public:
  enum { MAX_REASON = 1024 };  // characters of a refusal's reason carried back
  CkptCmdOutboundTransaction(CmdParms* parms, const string& node)
      : RelayedCommandOutboundTransaction(94, parms), node_(node) {}
  ~CkptCmdOutboundTransaction() override;
  void do_command() override;

 protected:
  void giveUp() override;

 private:
  string node_;
};
