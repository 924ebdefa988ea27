#pragma once
// The negotiator's tracking of job queue daemons: their orders (all reservations, enable the
// negotiator queue, all jobs), their reset, shut-down and runs-here reports, and the
// resynchronisation that follows a reset: every step of the daemon is marked for
// verification, the daemon's full job list clears the marks of the steps it still holds, and
// the steps still marked end Terminated.
//
// The orders of one reset are queued in the order the daemon's protocol version expects:
// 133 and above get 131, 25, 118; 90 to 132 get 25, 182, 131; older ones 25, 182; a reset
// relayed from another cluster gets 181, 182.
#include <functional>

#include "cm/trans/StartdTransactions.h"
#include "lib/trans/TransAction.h"

class cmJob;

// 131: the exchange of advance reservations with a daemon of version 133 or later (an empty
// record, then its list in, the negotiator's out: cm/reservation/ReservationSync.h); an older
// one only acknowledges and later opens 132 itself.
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
 public:
  SendAllReservationsOutboundTransaction() : OutboundTransAction(131, SOCKET_STREAM) {}
  void do_command() override;
};

// 118 (after a local reset of a current daemon) or 182: lets the daemon's queue towards the
// negotiator run again; an empty record. Resent while the daemon is up.
class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
 public:
  explicit EnableNegotiatorQueueOutboundTransaction(int number)
      : OutboundTransAction(number, SOCKET_STREAM) {}
  void do_command() override;
  int reInit(int attempts) override;
};

// 25 (181 for a reset relayed from another cluster, which sends this cluster's name first):
// fetches the daemon's full job list and reconciles it under "Update Queues".
class SendAllJobsCommand : public OutboundTransAction {
 public:
  explicit SendAllJobsCommand(int number) : OutboundTransAction(number, SOCKET_STREAM) {}
  void do_command() override;
  // Resends (with fresh verify marks) while the daemon is up; gives up once it is down.
  int reInit(int attempts) override;

  // The job arrival code's part (installed by the daemon object): receive reads the reply's
  // jobs, each with a reference, accepting only jobs of the daemon on machine from, and
  // answers the reading status; process enters unknown jobs and reconciles known steps,
  // clearing their verify marks (under "Update Queues"). Until receive is installed the
  // reply is skipped and the marks are cleared without terminating anything.
  struct JobResync {
    std::function<int(ZqStream&, SimpleVector<cmJob*>&, int number, cmMachine* from)> receive;
    std::function<void(SimpleVector<cmJob*>&)> process;
  };
  static JobResync resync;
};

// 116: tells the daemon to fetch its jobs again from the scale-across clusters named (a flag,
// 1 when names follow, then the names). Retried while the daemon is up.
class RefetchJobsOutboundTx : public OutboundTransAction {
 public:
  RefetchJobsOutboundTx() : OutboundTransAction(116, SOCKET_STREAM), clusters(0, 5) {}
  void do_command() override;
  int reInit(int attempts) override;

  Vector<string> clusters;
};

// 19 and 23: the job queue daemon's machine report. 19 is applied on the machine's local
// queue, 23 at once; a daemon of version 130 or later is answered with the fair-share
// interval (0 while fair share is off). Only the machine's own daemon is heard, and a report
// that does not decode, or names another machine, changes nothing.
class ScheddInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override { return refuseUnlessStartd("ScheddInfo"); }
  void do_command() override;

 protected:
  // The fair-share answer.
  void answerInterval();
};

class ScheddInfoCommand : public ScheddInfoInboundTransaction {
 public:
  using ScheddInfoInboundTransaction::ScheddInfoInboundTransaction;
  void do_command() override;
};

class ScheddInfoLocalTransaction : public StartdReportLocalTransaction {
 public:
  ScheddInfoLocalTransaction(cmMachine* machine, datum* buffer)
      : StartdReportLocalTransaction(19, machine, buffer) {}
  void do_command() override;
};

// 1 when the transport proved the sender a daemon user (root, ZORQ_USERID, the negotiator's
// own) on the peer machine itself: only such a sender's transactions mark a machine's
// daemons in contact.
int proven_daemon_of(const ProvenIdentity& id, Machine* peer);
// A report or a reset from a job queue daemon of the main cluster (proven by its key) shows
// the main cluster in contact: it is marked up when it is not.
void mainClusterHeardFrom(const ProvenIdentity& id);

// Base of the other transactions a job queue daemon sends: each start from the proven daemon
// of the machine tells the machine that its daemon is in contact (cmMachine::schedd_up),
// unless the daemon is fenced or the transaction is a remote status one (174 to 179).
class InboundScheddTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Taps the negotiator thread: a report or intake that queued work set cycle_requested.
  ~InboundScheddTransAction() override;
  void log_trans_start() override;
  // The answer of a job intake from a daemon marked down (the jobs are not filed).
  enum { JOB_INTAKE_REFUSED = 0 };
  // Reads the job sequence (171 when recurring, else 7) into jobs, hands the jobs to the
  // negotiator thread and answers, while the daemon is up; see cm/trans/JobIntake.h.
  virtual void receive_steps(bool recurring);

 protected:
  // The jobs being received, each with a reference until handed on.
  Vector<cmJob*> jobs;
};

// 22 ScheddReset (local) and 180 RemoteScheddReset: the daemon (re)started.
// A 180 comes from another cluster's job queue daemon (its key proves the cluster, its
// configuration lists the machine) and acts only on that daemon's own machine record.
class ScheddResetCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 24: the job queue daemon shuts down.
class ScheddShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int commandFilter() override { return refuseUnlessStartd("ScheddShutdown"); }
  void do_command() override;
};

// 169: the machine's master says which of the two daemons runs there (two integers).
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
