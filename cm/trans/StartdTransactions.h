#pragma once
// What the negotiator exchanges with the execute-node daemon of a machine.
//
// In (the collector side): 20 StartdInfo and 120 SendAllAdapters carry the machine's record
// as an opaque buffer, which the listener only reads and hands to a local transaction on the
// machine's local queue, so that one machine's reports are applied one at a time, in arrival
// order; 27 StartdShutdown marks the daemon down. A report is accepted only from the machine's
// own execute-node daemon: a configured machine, proven by the transport, a daemon's user
// (root, the administrative user or the negotiator's own), and a record that names the
// sending machine. Anything else is logged and refused.
//
// Out (the machine's startd queue): 50 VerifyJobs (an empty record) and 90 StepLimit.
#include <sys/types.h>

#include <atomic>
#include <utility>
#include <vector>

#include "lib/stream/NetStream.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class cmMachine;

// 1 for the users the system's daemons run as: root, the administrative user (ZORQ_USERID)
// and the negotiator's own. The configuration is read: hold the "Configuration" lock.
int is_daemon_user(uid_t uid);

// Base of the transactions that daemons send to the negotiator's collector side: the sending
// machine is always known, and each such transaction marks it as heard from.
class InboundColTransAction : public InboundTransAction {
 public:
  InboundColTransAction(ZqStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void log_trans_start() override;
  // The sending machine as the negotiator's record (null when it is none).
  cmMachine* machine() const;

 protected:
  // 0 when the proven sender may speak for the execute-node daemon of its machine; otherwise
  // logs why, naming the transaction, and answers 1.
  int refuseUnlessStartd(const char* what);
  // Reads the report buffer of transaction what (cannot: the line for a read failure, with
  // the machine's name); null, status failed, when it cannot be read or names another
  // machine.
  datum* receiveReport(const char* what, const char* cannot);
};

// 20: the execute-node daemon's machine report.
class StartdInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override { return refuseUnlessStartd("StartdInfo"); }
  void do_command() override;
};

// 27: the execute-node daemon shuts down.
class StartdShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override { return refuseUnlessStartd("StartdShutdown"); }
  void do_command() override;
};

// 120: the machine record with its adapter list. A daemon of version 91 or later is answered
// with the cluster's scheduler type and preemption support.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override { return refuseUnlessStartd("SendAllAdapters"); }
  void do_command() override;
};

// A received report applied on the machine's local queue. Owns the buffer; holds a reference
// on the machine. A report that does not decode is not tried again.
class StartdReportLocalTransaction : public OutboundTransAction {
 public:
  StartdReportLocalTransaction(int number, cmMachine* machine, datum* buffer);
  ~StartdReportLocalTransaction() override;
  int reInit(int) override { return 0; }
  // Runs apply on a decoding stream over buffer, then frees the buffer's bytes (the record
  // stays the caller's); apply's answer.
  static int applyReport(cmMachine* machine, datum* buffer, int (*apply)(cmMachine*, ZqStream&));

 protected:
  // Runs apply on a decoding stream over the buffer, then frees the buffer's bytes.
  void applyBuffer(int (*apply)(cmMachine*, ZqStream&));
  cmMachine* machine_;
  datum* buffer_;
};

class StartdInfoLocalTransaction : public StartdReportLocalTransaction {
 public:
  StartdInfoLocalTransaction(cmMachine* machine, datum* buffer)
      : StartdReportLocalTransaction(20, machine, buffer) {}
  void do_command() override;
};

class SendAllAdaptersLocalTransaction : public StartdReportLocalTransaction {
 public:
  SendAllAdaptersLocalTransaction(cmMachine* machine, datum* buffer)
      : StartdReportLocalTransaction(120, machine, buffer) {}
  void do_command() override;
};

// What an execute-node report is compared with once it is decoded: the window counts of the
// machine's switch adapters, in list order, and its SMT state, taken before it is decoded. The
// caller holds the machine's lock throughout.
class StartdReportBaseline {
 public:
  explicit StartdReportBaseline(cmMachine& m);
  // 1 when the report changed the window count of a remembered switch adapter; the first such
  // adapter is logged and the comparison stops there.
  int adaptersChanged(cmMachine& m) const;
  // 1 when the report changed the SMT state (logged).
  int smtChanged(cmMachine& m) const;

 private:
  std::vector<std::pair<string, int>> windows_;
  int smt_;
};

// Lowers the consumable resources of a machine whose resources are enforced (in the
// configuration and on the machine) to what its execute-node daemon reported: ConsumableCpus to
// its processors, ConsumableMemory to its (total) real memory, ConsumableVirtualMemory to its
// real memory and swap, ConsumableLargePageMemory to its large pages. Machine lock held; 1 when
// the scheduler must be told.
int trimConsumables(cmMachine& m);
// The configuration's choice that ConsumableMemory follows the total real memory instead of the
// real memory.
extern std::atomic<int> consumable_memory_follows_total;

// 50: asks the execute-node daemon to verify its jobs; nothing is read back.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
 public:
  VerifyJobsOutboundTransaction() : OutboundTransAction(50, SOCKET_STREAM) {}
  void do_command() override;
};

// 90: a step passed a wall-clock limit; the daemon answers one integer, which is read and
// skipped.
class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  enum { HARD_LIMIT = 2, SOFT_LIMIT = 3 };
  StepLimitOutboundTransaction(int kind, const string& step_id)
      : OutboundTransAction(90, SOCKET_STREAM), kind_(kind), step_id_(step_id) {}
  void do_command() override;
  int kind() const { return kind_; }
  const string& stepId() const { return step_id_; }

 private:
  int kind_;
  string step_id_;
};
