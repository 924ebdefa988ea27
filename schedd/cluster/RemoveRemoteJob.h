#pragma once
// A job that lives on in another cluster leaves this job queue daemon:
//   148 RemoveDuplicateRemoteJob: this cluster's central manager found the job's name taken
//       by another copy; taken only from the central manager (the door) and only for a job
//       that came from another cluster (it has a cluster record): a job of this cluster is
//       never cancelled so. Its steps end without a report back to the central manager.
//   144 RemoveMovedJob: the outcome of a move, from a daemon of this cluster: 0 the job now
//       lives in the other cluster and is cancelled here, any other code releases it from
//       the hold it kept while it was moved.
// Both answer 1 once the request was read (also for a job not found), -1 when it was not.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddJob;
class ZmDaemon;

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace remoteremoval {
// Mails the job's user the two lines (after the step line) through the cluster the job was
// submitted on, then removes every step; duplicate: the steps' ends are not reported to the
// central manager. Takes over the caller's reference on job.
void removeJob(ZmDaemon& d, ScheddJob* job, const string& first, const string& second,
               bool duplicate);
}  // namespace remoteremoval
