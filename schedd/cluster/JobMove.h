#pragma once
// A job moved to another cluster (zqmovejob). The central manager marks the job's steps as
// being moved and orders the move (143 MoveJob); this daemon checks that every step is idle,
// marks them, points the job's cluster record at the destination and hands the job to the
// remote submission. The destination's final answer (136 with cmd 143 and flags 1) ends the
// move: 144 RemoveMovedJob to the job's home daemon cancels it there (0) or releases it from
// the move's hold (any other code). The job lives in exactly one cluster throughout: it is
// cancelled at home only once the destination took it.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class Job;
class ReturnData;
class ScheddJob;
class ZmDaemon;

namespace jobmove {
// 1 when one of the job's steps is marked as being moved.
int isBeingMoved(ScheddJob& job);
// Clears the steps' marks and has the central manager release its hold of the move.
void releaseMove(ZmDaemon& d, const string& jobId);
// A final answer of a move from cluster answering: taken only for a job this daemon holds
// that is being moved to that cluster; then 144 with the answer's code goes to the job's home
// daemon. 1 when it was sent.
int moveAnswered(const ReturnData& answer, const string& answering);
// Queues 144 for jobId with code to the job queue daemon on host.
int queueRemoveMoved(const string& host, const string& jobId, int code);
// The cluster a job being moved goes to (a step marked, its cluster record a move's); empty
// for any other job.
string destination(Job& job);
// 1 when job is a move that its own daemon, another one of this cluster, handed to this
// outbound daemon (138) to send on.
int handedHere(Job& job);
// The remote submission's final outcome for job (0 taken by the destination): for a job being
// moved, 144 to its home daemon with 0 or -1, and 1 (the job is the move's to end, not the
// submission's); 0 for any other job.
int submissionEnded(Job& job, int rc);
// Start-up: every job of this daemon's own still being moved is handed to the remote
// submission again (the destination answers a job it holds already as taken); a move handed
// here goes on with the jobs bound for other clusters (remotesubmit::resendBoundJobs).
void resendMoves(ZmDaemon& d);
}  // namespace jobmove

class MoveJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 144 to the job's home daemon: six attempts, then the job stays home as it was.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
 public:
  enum { ATTEMPT_LIMIT = 5 };
  RemoveMovedJobOutboundTransaction(const string& jobId, int code, const string& host);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string job_id_;
  int code_;
  string host_;
  int tries_ = 0;
};
