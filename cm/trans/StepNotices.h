#pragma once
// Notices about running steps, applied on the listener thread under the execution lock:
//
//   90 StepLimit   an execute-node daemon says a step passed its hard (type 2) or soft (any
//                  other type) wall-clock limit; answered 1 (known step) or 0, and the limit
//                  order (90, kind 2 hard, 3 soft) is relayed to the execute-node daemon of
//                  the step's first machine.
//   93 CkptUpdate  a step's checkpoint started (the step leaves wall-clock supervision) or
//                  ended (its expected and soft-limit ends move by the checkpoint's length
//                  and it is supervised again).
//
// A notice is taken only from the daemons that can know: a proven sender that runs as a
// daemon user (root, the administrative user, the negotiator's own) on a machine that runs
// the step, or, for a checkpoint, on the machine of the step's job queue daemon. Anything
// else is logged and treated as a notice about an unknown step.
#include <functional>

#include "lib/model/CkptUpdateData.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class cmStep;

// 1 when the sender id may report on step: a daemon user on one of the step's machines, or
// (with schedd_too) on its job queue daemon's machine. Otherwise 0 and the reason logged
// for what.
int may_report_on_step(const ProvenIdentity& id, cmStep* step, bool schedd_too, const char* what);

class StepLimitInboundTransaction : public InboundTransAction {
 public:
  enum { HARD_LIMIT_TYPE = 2 };
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 private:
  int limit_type_ = 0;
  string step_id_;
  string limit_text_;
};

// A checkpoint event as the negotiator applies it; the caller holds "Update Queues" and the
// step's write lock.
class CmCkptUpdateData : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;

 private:
  // The wall-clock supervision a checkpoint suspends and resumes: the daemon's wall-clock
  // queues and its scheduler's rule (without a daemon object nothing is supervised).
  static void leave_wallclock_queues(cmStep* s);
  static void manage_wallclockqueue(cmStep* s);
};

class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  // The framework's start; a transaction without a sending machine is an internal fault.
  void log_trans_start() override;
  void do_command() override;

 private:
  // Reads the record into data; 0 when the stream holds none.
  int receiveData(CmCkptUpdateData* data);
};
