#pragma once
// Jobs this cluster sends to another one, at the job queue daemon that holds them.
//
// A user's job for another cluster (`zqsubmit -X <cluster>`) is taken in here like any job
// (34), with a cluster record that this daemon fills from what it proved: this cluster as the
// submitting and sending one, the proven user, this machine, the tool's host. The job is
// stored, but it is never announced to this cluster's central manager: it is kept, marked as
// being sent (its cluster record names the cluster it goes to), until the other cluster's
// inbound job queue daemon has given its last answer, and sent again after a restart. Then it
// goes. A daemon that is not an outbound one hands the job to one (138, ForwardJob.h).
//
// RemoteJobCmd (137) to an inbound daemon of the other cluster, opened with the proof between
// clusters; each answer record is an int and, to peers above version 179, the text the
// inbound daemon has for the user (empty when none):
//   out  peers above 179: the distributing flag (int: 1 for a scale-across job's copy for
//        scheduling only, DistributeJob.h); the job record
//   in   first answer: 1 go on, 2 invalid copy, 3 cannot insert, 4 not found, 5 not an inbound
//        daemon for this cluster, 6 drained, 7 the job is held there already (a delivery
//        whose last answer was lost: taken as accepted)
//   out  the executables (not with a copy for scheduling), then the job command file
//        (spool files, one record each)
//   in   second answer: 1, or 0 (mapping, re-parse or files failed)
//   both the cluster input files, through the owner's zquserproxy on each side (not with a
//        copy for scheduling)
//   in   peers above 179: third answer: 0 queued there, 1 refused
// The user's tool hears each text in order (lib/query/SubmitReturn.h): "assigned to local
// outbound Schedd", "assigned to remote inbound Schedd", then the other cluster's outcome.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;
class ScheddJob;
struct ProvenIdentity;

namespace remotesubmit {

enum { NUMBER = 137, FORWARD_NUMBER = 138 };
// First answers of the inbound daemon.
enum {
  ACCEPTED = 1,
  INVALID_COPY = 2,
  NOT_INSERTED = 3,
  NOT_FOUND = 4,
  NOT_INBOUND = 5,
  DRAINED = 6,
  ALREADY_HELD = 7
};
// Peers above this version send the distributing flag and the third answer.
constexpr int DISTRIBUTING_VERSION = 179;
// The most clusters one job may be submitted for (the cluster metric chooses among them).
constexpr int MAX_CLUSTERS = 64;

// This cluster's name, and this daemon's machine as the cluster names it.
string thisCluster();
string selfName();
// The cluster the job is held here to be sent to; empty for a job that stays here.
string boundFor(Job& job);
// The daemon's own fields of a job that user who submits here for another cluster: 0, or -1
// with why (the cluster is not configured, or is this one).
int admitSubmitted(Job& job, const ProvenIdentity& who, string& why);
// Sends the stored job on (its first order queued, the user told): 0; else the user has been
// told why and the caller drops the job. A moved job (its record's move flag) goes to the
// cluster its record names first, command "zqmovejob".
int sendRemoteJob(ScheddJob* runtime, const char* command);
// The stored job submitted for other clusters goes on: to the cluster metric's choice when it
// names several (ClusterMetric.h), else as sendRemoteJob. 0, or the user was told why and the
// caller drops the job.
int sendOn(ScheddJob* runtime);
// The job and its spool files leave this daemon (under the execution lock, which the caller
// does not hold).
void dropJob(Job* job, const char* caller);
// Every stored job still bound for another cluster is sent again (at start-up).
void resendBoundJobs();
// A message of the catalogue (set, number) with its default text fmt.
string catalogued(int set, int number, const char* fmt, ...);
// A text for the tool that submitted job (return kind 1: from this cluster's daemon).
void tellSubmitter(Job& job, int kind, int command, int rc, const string& text);

}  // namespace remotesubmit

class SubmitRemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  enum { RETRY_LIMIT = 5 };
  SubmitRemoteJobOutboundTransaction(ScheddJob* runtime, const SimpleVector<string>& machines,
                                     const string& cluster, int port, const string& command);
  ~SubmitRemoteJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  // A copy of a scale-across job for scheduling only (DistributeJob, 173): no executables,
  // no cluster input files, nothing told to the user; a refusal is reported to the central
  // manager (183) and the job stays here, with its owner.
  void setDistributing() { distributing_ = true; }
  bool distributing() const { return distributing_; }

 private:
  // Reads one answer record: 1 with the answer and its text, 0 when it did not come.
  int answer(int& value, string& text, bool first);
  // Done with the job here: it leaves this daemon, except a moved job at its own job queue
  // daemon, which stays until the move ends (the move's to end), and a distributed job,
  // whose copy's failure (failed >= 0, the reason of 183) is reported instead. taken: the
  // other cluster holds the job; what its output files need to come back is kept (SentJobs.h).
  void cleanupJob(bool taken = false, int failed = -1);
  // tellSubmitter for a job of a user; a distributed copy's texts are only logged.
  void tell(int kind, int command, int rc, const string& text);
  // 143 for a moved job, else 34: the command the user's answers belong to.
  int returnCommand();
  ScheddJob* runtime_;
  SimpleVector<string> machines_;
  string cluster_;
  int port_;
  string command_;
  int index_ = 0;
  int tries_ = 0;
  bool ended_ = false;
  bool distributing_ = false;
};
