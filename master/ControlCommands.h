#pragma once
// The administrator's control request (71) and the save-log failure notice (121) the master
// receives, and the orders it sends to the daemons of its own machine.
#include "lib/model/AdminParms.h"
#include "lib/trans/TransAction.h"

// 71: an administrator's control request (CtlParms). Answered with one int (0 accepted, -1
// not an administrator) before the verb is carried out.
class ControlCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 121: writing into the save-log directory failed; mailed once per configuration.
class DisableSavelogCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// An order to a local daemon: the bare transaction (45 drain, 46 resume, 47 flush,
// 48 suspend, 170 dump logs) or the request record routed (61 accounting event, 85 class
// drain, 86 class resume). Nothing is read back.
class MasterOrder : public OutboundTransAction {
 public:
  // Takes a reference on request when one is given.
  MasterOrder(int number, CtlParms* request = nullptr);
  ~MasterOrder() override;
  void do_command() override;
  // Dump-logs orders are not tried again.
  int reInit(int attempts) override;

 private:
  CtlParms* request_;
};

// 111, 112, 113, 145: a switch (logging, log saving, accounting, reservation accounting) on
// or off; one int is read back and ignored. Attempted at most retries + 1 times.
class BinaryControlCommand : public OutboundTransAction {
 public:
  BinaryControlCommand(int number, int value, int retries = 3);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  int value_;
  int retries_;
};

// 169: this machine runs neither a job queue daemon nor an execute-node daemon; the two
// runs-here flags go to the negotiator (retried by the queue).
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
 public:
  SendCMDaemonsRunsHereOutboundTransaction(int startd_runs_here, int schedd_runs_here)
      : OutboundTransAction(169, SOCKET_STREAM), startd_(startd_runs_here), schedd_(schedd_runs_here) {}
  void do_command() override;

 private:
  int startd_;
  int schedd_;
};

// 51: the cluster's scheduler type and preemption support, for a requester deciding how to
// talk to the negotiator. Runs without the execution lock.
class RequestSchedTypeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 36 in: a machine's protocol version is reset: applied to the master's own record of that
// machine, then passed to the local negotiator, execute-node daemon and job queue daemon.
class MasterProtocolResetCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 36 out: the host name and protocol version of a reset.
class OutProtocolResetCommand : public OutboundTransAction {
 public:
  OutProtocolResetCommand(const string& host, int version)
      : OutboundTransAction(36, SOCKET_STREAM), host_(host), version_(version) {}
  void do_command() override;

 private:
  string host_;
  int version_;
};
