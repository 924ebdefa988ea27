#pragma once
// CopyOutputFilesCmd (58): the output files of a job that came from another cluster go back
// to it once the job's steps have ended here.
//
// Records: the job (self-describing element) → reply 1, or 2 (nothing is written) → per
// output file the cross-cluster transfer of the user proxy (docs/helpers.md) → a final reply
// 1 when every file arrived.
//
// At the submitting cluster (CopyOutputFilesInboundTx) the job that comes only names which
// job it is. Who writes (the owner) and where (the cluster_output_file local paths as
// submitted) come from this cluster's own record of the job, which must name the sender's
// cluster as the one it was sent to; a sender that is not a job queue daemon of that cluster,
// a job this daemon does not hold or never sent there, or a job without output files, is
// answered 2 and nothing is written. The bytes one job may take in are bounded
// (CLUSTER_MAX_RECEIVED_MB); past the bound the file fails, and the job with it.
//
// At the cluster that ran the job (CopyOutputFilesOutboundTx) the job stays until its files
// are back or cannot be: a cut link or a failed stream is a failed run that the queue tries
// again (TRIES_PER_MACHINE more times on each inbound job queue daemon of the submitting
// cluster, in turn); a file that one side refuses ends the return. The owner is mailed at the
// submitting cluster: the files returned (set 54, 11), not all returned (54, 10), no daemon
// reached (54, 9). Then the job and its files here are removed.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;
class ScheddJob;

class CopyOutputFilesInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class CopyOutputFilesOutboundTx : public OutboundTransAction {
 public:
  enum { TRIES_PER_MACHINE = 5 };
  // Takes a reference on job; machines: the submitting cluster's job queue daemons, tried
  // from index on, on port.
  CopyOutputFilesOutboundTx(ScheddJob* job, const SimpleVector<string>& machines, int port,
                            int index = 0);
  ~CopyOutputFilesOutboundTx() override;
  void do_command() override;
  int reInit(int attempts) override;
  // The job and its files leave this daemon (as at the end of a job of this cluster).
  void cleanupJob();
  // Queues the transaction on its current machine's queue: 1 when queued.
  int queue();

  const string& jobId() const { return id_; }

 private:
  // The owner mailed at the submitting cluster, the job id as the subject.
  void mailOwner(const string& text);
  // What the return of the files needs of the job, copied under the job record's lock: its
  // id, owner, submit host, cluster record and output file list.
  Job* snapshot();

  int tries_ = 0;
  int index_;
  SimpleVector<string> machines_;
  int port_;
  ScheddJob* job_;
  string message_;
  string id_;
  string remote_host_;
  string user_, submit_host_, submitting_cluster_;
  // The last daemon tried would not take the job (its first reply was not 1).
  bool refused_ = false;
};

namespace copyoutput {
// For a job of another cluster whose steps have all ended: queues the return of its output
// files to its submitting cluster and answers 1; the job is the transaction's from then on.
// 0 when the job has no output files or came from no other cluster. With no daemon of that
// cluster known, the owner is mailed (set 54, 15) and the job is cleaned up here: 1.
int returnOutputFiles(ScheddJob* job);
}  // namespace copyoutput
