#pragma once
// 156 MoveSpoolJobs: the job queue daemon that took over the spool of a failed one tells
// the negotiator, job by job, that the job is now its own. Request: job id, old schedd host,
// schedd host (texts). The negotiator re-attaches every step of the job it holds to the new
// daemon's machine and places the steps again on its queues (held-back steps are admitted
// anew, held and deferred ones decided anew); finished steps (Completed, Removed, Canceled,
// Not Run) are only re-attached.
//
// Reply, one integer: 1 moved (also when the job already is the new daemon's); 2 job unknown;
// 3 schedd host unknown; 4 the old daemon is not down (or its host is unknown, or never ran a
// job queue daemon); 5 the new daemon is down; REFUSED when the sender may not move jobs or
// the job is not the old daemon's; NOT_READY when the step queues cannot re-attach steps.
//
// Who may ask: an administrator (ZORQ_ADMIN), or a daemon user on the schedd host itself.
// A daemon counts as down when the negotiator has it marked down: neither connected nor up.

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class cmMachine;
class cmStep;

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
 public:
  enum { MOVED = 1, NO_JOB = 2, NO_SCHEDD = 3, OLD_NOT_DOWN = 4, NEW_DOWN = 5 };
  enum { REFUSED = -3, NOT_READY = -1 };
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  // 1 when the negotiator has the job queue daemon of m marked down.
  static int scheddDown(cmMachine* m);

 private:
  // The reply for the request, once it was read.
  int move();
  int reply(int value);
  int mayMove();

  string job_id_;
  string old_schedd_host_;
  string schedd_host_;
};
