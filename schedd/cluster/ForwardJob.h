#pragma once
// A job for another cluster submitted at a job queue daemon of this cluster that does not send
// jobs out itself: it is handed to one of this cluster's outbound daemons (ForwardRemoteJobCmd,
// 138), which takes it in as if submitted there and sends it on (RemoteJobCmd, 137).
//
// The submitting daemon keeps the job, stored and marked as bound for the other cluster, until
// the outbound daemon has given its last answer (and sends it again after a restart); then it
// keeps no copy. The outbound daemon takes 138 only from a daemon of this cluster, for a job
// whose id and record name that daemon as its submitting one; a job it holds already from the
// same daemon (a delivery whose last answer was lost) is answered as held, never taken twice.
//
// The exchange is that of a submission (34), from daemon to daemon:
//   out  the job record
//   in   1 go on, 0 refused, 7 held here already (taken as accepted)
//   out  the executables, the int 1 (a command file follows), the job command file
//   in   1 stored, 0 refused
// The outbound daemon's texts for the user (where the job went, the other cluster's outcome)
// come back to the submitting daemon as 136 records (ReturnData with the job id), which hands
// them to the waiting tool: the tool takes texts only from the daemon it submitted to.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;
class ReturnData;
class ScheddJob;
class ZmDaemon;
struct ProvenIdentity;

namespace forwardjob {

// At the outbound daemon, before the forwarded job is admitted: 1 when sender may hand it
// this job (the job then has a job queue key of this daemon's); ALREADY_HELD when this daemon
// holds the job from that sender already; 0 refused, with why.
int takeForwarded(ZmDaemon& d, Job& job, const ProvenIdentity& sender, string& why);
// At the submitting daemon: hands the stored job bound for cluster to the first of this
// cluster's outbound daemons. 0 when the order was queued; else the user was told why.
int queueForward(ScheddJob* runtime, const char* command, const string& cluster);
// Whether this cluster has an outbound job queue daemon other than this machine.
int hasOtherOutbound();
// At the outbound daemon: a text for the user of a job forwarded here goes to its submitting
// daemon. 1 when the job was forwarded (the text is on its way there), 0 otherwise.
int tellThroughSubmitting(Job& job, int kind, int command, int rc, const string& text);
// At the submitting daemon: an outbound daemon's text (136) for the tool of a job this daemon
// forwarded to it, handed to the tool. 1 when the record was such a text (taken or refused),
// 0 when it is none of this module's.
int relayText(const ReturnData& record, const ProvenIdentity& sender);

}  // namespace forwardjob

// 138 at the outbound daemon: the arrival of a submission, from a daemon of this cluster.
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 138 from the submitting daemon: RETRY_LIMIT more tries on each outbound daemon, in turn.
class ForwardRemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  enum { RETRY_LIMIT = 5 };
  ForwardRemoteJobOutboundTransaction(ScheddJob* runtime, const SimpleVector<string>& machines,
                                      int index, const string& command);
  ~ForwardRemoteJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  // Queued on machines[index]'s job queue daemon queue: 1.
  int queue();

 private:
  // The order ended; failed: the user is told text. The job leaves this daemon (a moved job
  // at its own job queue daemon stays until the move ends).
  void end(bool failed, const string& text);
  ScheddJob* runtime_;
  SimpleVector<string> machines_;
  int index_;
  string command_;
  int tries_ = 0;
  bool ended_ = false;
};
