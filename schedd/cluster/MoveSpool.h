#pragma once
// Spool moves at the job queue daemon that takes over the jobs of a lost one (156).
//
// zqmovespool hands the jobs of the lost daemon's spool over one at a time
// (MoveSpoolJobsInboundTransaction): each is taken into this daemon's trees, spool and store
// under a job queue key of this daemon, with this daemon as its job queue daemon. Then the
// negotiator is told (MoveSpoolJobsCMOutboundTransaction), the execute-node daemons of its
// active steps learn the new job queue daemon (MoveSpoolJobsStartdOutboundTransaction; a
// machine that does not know the step or cannot be reached has the step recovered), the
// waiting API process of an interactive job too (MoveSpoolJobsAPIOutboundTransaction), and
// the tool hears job by job how it ended (lib/query/ZqMoveSpool.h).
//
// What a move keeps while it runs (the tool's port and host, who asked, the last-job mark,
// the steps and machines still to answer) lives in this module, under its own lock, keyed
// by job id; it goes when the job's move ends.
#include <sys/types.h>

#include <cstdint>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class Job;
class ScheddJob;
class ZmDaemon;
class ZqMachine;

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Job id, former job queue daemon host, this host (strings); one int back: 1 found and
// updated, 2 not known, 4 the former daemon is not fenced, 5 this daemon is fenced.
class MoveSpoolJobsCMOutboundTransaction : public OutboundTransAction {
 public:
  enum { ATTEMPT_LIMIT = 3 };
  MoveSpoolJobsCMOutboundTransaction(const string& jobId, const string& formerHost, int lastJob);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string job_id_, former_host_;
  int last_job_;
  int attempts_ = 0;
};

// Step id, this host (strings), the dispatch time (int, only to peers above version 159);
// one int back: 1 updated, 2 step not found, 3 step already terminated.
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
 public:
  enum { ATTEMPT_LIMIT = 3 };
  MoveSpoolJobsStartdOutboundTransaction(const string& jobId, const string& stepId,
                                         int64_t dispatchTime, int lastJob, ZqMachine* machine);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string job_id_, step_id_, machine_;
  int64_t dispatch_time_;
  int last_job_;
  int attempts_ = 0;
};

// Job id, this host (strings); one int back, 1 accepted.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
 public:
  enum { ATTEMPT_LIMIT = 3 };
  explicit MoveSpoolJobsAPIOutboundTransaction(const string& jobId);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string job_id_;
  int attempts_ = 0;
};

namespace movespool {
// The return codes the tool hears.
enum { TRANSFERRED = 0, JOB_VANISHED = -33, NOT_FENCED = -44, FENCED = -1, DRAINED = -38,
       DUPLICATE = -1, FILES = -6, STORE = -34, HALTED = -1 };
}  // namespace movespool
