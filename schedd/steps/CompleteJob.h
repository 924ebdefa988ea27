#pragma once
// The completion of an interactive job, ordered by its API process (89): from then on the
// job's ended steps count towards its termination; steps still out on machines are completed
// there (89 to each machine's execute-node daemon) and end as their machines report; a job
// whose steps have all ended leaves the queue at once. A second order for the same job is
// refused.
#include <cstdint>

#include "lib/trans/Identity.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ScheddStep;
class ZmDaemon;

namespace completejob {

// 0 done, -1 refused: unknown job, completion already ordered, a submission time (not 0)
// that is not the job's, a requester that is neither the job's owner nor a daemon of the
// cluster, or a step of the job that cannot be found.
int completeJobCommand(ZmDaemon& d, const string& id, int64_t submitTime, const ProvenIdentity& who);
// The same on this daemon's own account (the job's API process stopped answering).
int completeJobByDaemon(ZmDaemon& d, const string& id, int64_t submitTime);

// The complete order (89) to machine index of the step; 1 when queued.
int queueCompleteOrder(ScheddStep* r, int index);

}  // namespace completejob

// 89 from the API process of an interactive job: the job's step id and (from protocol
// version 80) the job's submission time; one int back, 0 done or -1.
class CompleteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
