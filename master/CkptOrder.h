#pragma once
// Checkpoint orders for steps under the checkpoint product (94): the master runs the
// product's helper zq_vesk-checkpoint as the job's owner on a thread of its own and tells the
// execute-node daemon that asked when it started and how it ended (93); an abort order
// interrupts the helper running for the step.
#include <cstdint>
#include <string>

#include "lib/trans/TransAction.h"
#include "master/DaemonProcess.h"

class CkptUpdateData;
class DrovaneCkptParms;
class Machine;

class MasterCkptOrderInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  ~MasterCkptOrderInboundTransaction() override;
  void do_command() override;
  // Runs the helper, waits for it and sends the end notice (on the order's thread).
  void runCkptProcess();
  static void ckptProcessThread(void* order);

 private:
  int64_t reception_time_ = 0;
  Machine* requesting_ = nullptr;
  DrovaneCkptParms* parms_ = nullptr;
};

// The helper's process, run as the order's owner; listed while it runs so that an abort order
// or the shutdown can signal it.
class MasterUserVeskCheckpointProcess : public MasterUserProcess {
 public:
  MasterUserVeskCheckpointProcess(const char* step_id)
      : MasterUserProcess("zq_vesk-checkpoint", step_id) {}
  int type() override { return 1; }
  // In the child: the helper's trace log, ZQ_VESK_LOG, unless one is set already.
  void initialize() override;
  // Set by an abort order sent because a checkpoint limit was exceeded.
  int limitAbort = 0;
  // Where the helper traces, followed by its process id; empty: no trace log. Set before
  // the start, while checkpoint tracing is on.
  std::string veskLogPrefix;
};

// 93: a checkpoint update for an execute-node daemon; holds a reference on its record.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;

 private:
  CkptUpdateData* data_;
};

// The tag of the current checkpoint in dir: 0 when its ckpt_0 is the newer subdirectory, else
// 1 (also when there is none), so that a new checkpoint never overwrites the current one.
int getDrovaneCkptTag(const string& dir);
