#pragma once
// The negotiator's record of one job: the shared job plus two counters, the steps the
// negotiator holds (the job leaves the job path when the last one leaves) and the steps still
// active (the job waits in the inactive-job set while none is).
#include "lib/model/Job.h"

class cmJob : public Job {
 public:
  enum { RECEIVED_AGAIN = 0x1, RECEIVED_IN_SEND_ALL = 0x2 };
  // The route flags of a distributed copy's maps: the job map, and the credential map (the
  // second form for a job whose credential carries CREDENTIAL_MAP_FLAG).
  static constexpr RouteFlag_t JOB_MAP = 0x3A000069;
  static constexpr RouteFlag_t CREDENTIAL_MAP = 0x3A00006A;
  static constexpr RouteFlag_t CREDENTIAL_MAP_FLAGGED = 0x3A00006B;
  static constexpr int CREDENTIAL_MAP_FLAG = 0x2000;
  // The largest map a receiver takes.
  static constexpr uint32_t MAX_MAP_BYTES = 4u << 20;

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

  // The job routed with flag into a new buffer (a complete record stream, bytes from new[]):
  // a local cluster's changes to a distributed copy, kept at its job queue daemon and
  // applied again when the job comes back (cm/scale/Distribution.h). Null, logged, when the
  // job cannot be routed or its map would exceed what a receiver takes.
  datum* prepareMap(RouteFlag_t flag);

  // The job's lock ("job lock"), traced with where; also taken by the spool moves.
  void lockJob(const char* where);
  void unlockJob(const char* where);
};
