#pragma once
// Checkpoint orders for steps under the checkpoint product (94): the master runs the
// product's helper zq_vesk-checkpoint as the job's owner on a thread of its own and tells the
// execute-node daemon that asked when it started and how it ended (93); an abort order
// interrupts the helper running for the step.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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
  // In the child, still as root: the helper's trace log, ZQ_VESK_LOG, made here for the owner
  // (a new file, never through a link, mode 0600), so that the log directory need not be open
  // to users and no user can aim the log at another file. No trace log when it cannot be made.
  // The child of a threaded master may only make async-signal-safe calls (another thread may
  // have held the allocator's or the environment's lock at the fork): everything it writes
  // into was allocated by prepare() before the fork.
  void initialize() override;
  void execIt() override;
  // In the parent, before the start: the helper's environment (the master's, without any
  // ZQ_VESK_LOG of its own) and the room for the trace log's name.
  void prepare();
  // Set by an abort order sent because a checkpoint limit was exceeded.
  int limitAbort = 0;
  // Where the helper traces, followed by its process id; empty: no trace log. Set before
  // the start, while checkpoint tracing is on.
  std::string veskLogPrefix;
  uid_t ownerUid = 0;
  gid_t ownerGid = 0;

 private:
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char> logEntry_;  // "ZQ_VESK_LOG=" + prefix + room for the process id
  size_t logSlot_ = 0;          // envp_'s entry that names the trace log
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

// The helpers that run are kept in a state file of the log directory (one line each: process
// id, its start time, the requesting machine, the step), rewritten whole and atomically as each
// starts and ends. At start-up the master ends every helper a killed predecessor left running
// (with its process group) and tells its execute-node daemon that the step's checkpoint ended
// (event 3, return code -1), so no step stays checkpointing for good.
void recoverCheckpointHelpers();
// The state file of the log directory log_dir ("" without one).
std::string checkpointStatePath(const string& log_dir);

// The tag of the current checkpoint in dir: 0 when its ckpt_0 is the newer subdirectory, else
// 1 (also when there is none), so that a new checkpoint never overwrites the current one.
int getDrovaneCkptTag(const string& dir);
