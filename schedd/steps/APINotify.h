#pragma once
// The notices to an interactive job's API process, the program on the job's submit host that
// waits for the job's answers on the job's API port: each state change of one of the job's
// steps goes there as a step event (29; lib/model/StepEvent.h), tried at most three times.
// Each interactive job has a queue of its own to its API port, made with its first notice and
// stopped when the job's runtime record goes. Batch jobs get none of this.
#include <sys/types.h>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class MachineQueue;
class ScheddJob;
class ScheddStep;

class TavekEventOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 29, RETRY_LIMIT = 2 };
  // Holds a reference on the runtime step and on its runtime job until it is let go.
  explicit TavekEventOutboundTransaction(ScheddStep* step);
  ~TavekEventOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 protected:
  ScheddStep* step_;
  ScheddJob* job_;
  string host_;
  int port_;
  int retries_ = 0;
};

// The hand-over of a step that runs without machine allocation (NO_ALLOCATE) to the API
// process, which runs it itself: when the queue is done with the notice (delivered or given
// up) and the API host is one of the step's machines, the job's completion counts as asked
// for, its heartbeat stops and the step is removed there.
class APINotifyOutboundTransaction : public TavekEventOutboundTransaction {
 public:
  explicit APINotifyOutboundTransaction(ScheddStep* step) : TavekEventOutboundTransaction(step) {}
  ~APINotifyOutboundTransaction() override;
};

namespace apinotify {

// Queues the step's current state to its job's API process; nothing for a batch job, a step
// without its records or a job without a submit host or API port.
void tellAPI(ScheddStep* step);
// Hands a NO_ALLOCATE step of an interactive job to the job's API process (the same notice,
// without the qualifiers); nothing for a batch job or a job the notices cannot reach.
void tellISS(ScheddStep* step);
// The job's runtime record goes: its queue to the API process is stopped.
void dropQueue(const string& jobId);
// Queues waiting for or delivering notices (for tests).
int queueCount();
}  // namespace apinotify
