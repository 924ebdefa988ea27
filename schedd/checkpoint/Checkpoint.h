#pragma once
#include <vector>
// Checkpoints at the job queue daemon. A checkpoint order (94) comes from a user's checkpoint
// command or from a daemon of the cluster: it is checked against the step and the user, the
// step is marked as being checkpointed, and the order goes on a thread of its own to the
// execute-node daemon of the step's first machine (94). The execute side reports the
// checkpoint's start, end or failed start (93, only from one of the step's machines): each is
// applied to the step, passed on to the central manager (93) and, when a command waits for the
// result, to that command (93 to the port it listens on, proving itself to the user who asked).
// A step that leaves its machines while a command waits tells it that the step ended first.
#include <sys/types.h>

#include <cstddef>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddStep;
class Step;
class ZmDaemon;

// One checkpoint order, with the machine it was sent to.
class ScheddCkptParms : public CkptParms {
 public:
  using CkptParms::CkptParms;
  string targetNode;
};

// One checkpoint update as this daemon applies it to a step (the caller holds the step's
// write lock): the step's marks, the central manager, the waiting command.
class ScheddCkptUpdateData : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;

  // Set before processData.
  ZmDaemon* daemon = nullptr;
  ScheddStep* runtime = nullptr;
  // Set by processData: the step ended (the caller runs stepEnded once the lock is let go).
  bool stepEnded = false;

 private:
  // The interactive Drovane rule and the removal the terminate order left to the end.
  void afterCheckpoint(Step* step, bool failed, int orderType);
};

namespace checkpoint {

// Longest message of an update kept in the step's messages.
constexpr size_t MAX_UPDATE_MESSAGE = 4096;

// The order of transaction 94 (request read whole), from who; 1 when it went on to the step's
// machine, 0 when it was refused or dropped (a refusal's text goes to the waiting command, and
// into refusal when given).
int takeOrder(ZmDaemon& d, ScheddCkptParms* parms, const ProvenIdentity& who, string* refusal = nullptr);
// The update of transaction 93 from who: applied when who is one of the step's machines.
void takeUpdate(ZmDaemon& d, ScheddCkptUpdateData* data, const ProvenIdentity& who);

// The step (write lock held) leaves its machines in newState: a command that waits for its
// checkpoint hears that the step ended first (tellCkptAPI), and the marks are cleared.
void stepLeaves(ZmDaemon& d, ScheddStep* r, int newState);
// The terminate order's removal of an interactive step whose checkpoint runs under the
// checkpoint product (write lock held): the abort goes to the step's first machine and the
// removal follows at the checkpoint's end. 0 when the abort was queued (the step is stored),
// -1 when it could not be, and the caller removes the step at once.
int abortForRemoval(ZmDaemon& d, ScheddStep* r);
// Start-up: a stored step's checkpoint marks are from before the stop; no checkpoint
// update is owed for them any more (the waiting command hears that the status is unknown).
// True when the step was to be removed at its checkpoint's end: removeRestored removes it.
bool dropRestoredMarks(ZmDaemon& d, ScheddStep* r);
// Start-up, once every stored step is back: the steps whose removal waited for a checkpoint
// that ended with the stop, or never will, are removed now.
void removeRestored(ZmDaemon& d, const std::vector<string>& ids);

}  // namespace checkpoint

// 94 in.
class ScheddCkptOrderInboundTransaction : public ZqUserCommand {
 public:
  using ZqUserCommand::ZqUserCommand;
  void do_command() override;
};

// 93 in, from the execute-node daemon of one of the step's machines.
class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  void do_command() override;
};

// 94 to the execute-node daemon of the step's first machine: the order, one int back (1 when
// it reached the step's starter). Tried 3 more times; an order that cannot be delivered
// clears the step's marks and tells the waiting command.
class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptOrderOutboundTransaction(ScheddCkptParms* parms);
  ~CkptOrderOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  enum { RETRY_LIMIT = 3 };

 private:
  ScheddCkptParms* parms_;
};

// 93 out: an update to the central manager (kinds 2 and 3) or to a waiting command (2 and 8);
// nothing comes back. Tried 3 more times.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  CkptUpdateOutboundTransaction(CkptUpdateData* data, int receiverKind);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override { return attempts <= RETRY_LIMIT; }
  enum { RETRY_LIMIT = 3 };

 private:
  CkptUpdateData* data_;
};
