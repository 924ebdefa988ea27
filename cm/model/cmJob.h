#pragma once
// The negotiator's record of one job: the shared job plus two counters, the steps the
// negotiator holds (the job leaves the job path when the last one leaves) and the steps still
// active (the job waits in the inactive-job set while none is).
#include "lib/model/Job.h"

class cmJob : public Job {
 public:
  enum { RECEIVED_AGAIN = 0x1, RECEIVED_IN_SEND_ALL = 0x2 };

  cmJob() = default;

  // A new step of the job arrived (the caller holds the job path's lock).
  void job_new();
  // A step stopped being active; the new active count. A count below 0 or a second entry
  // into the inactive set is an internal fault and ends the daemon.
  int job_completed();
  // A step left the negotiator; the last one takes the job out of the job path.
  void job_terminated();

  int steps_present = 0;
  int active_steps = 0;
  int job_receive_flags = 0;

  // The job's lock ("job lock"), traced with where; also taken by the spool moves.
  void lockJob(const char* where);
  void unlockJob(const char* where);
};
