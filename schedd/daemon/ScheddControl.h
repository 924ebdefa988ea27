#pragma once
// The administrators' orders to the job queue daemon: drain (45: no new jobs, no step
// starts), resume (46), flush (47: no step starts), each changing ScheddState and reported to
// the central manager at once; purge (71): what the daemon still has queued for the named
// machines is cancelled; dump logs (170): the lines the log kept in memory, of every
// category, are written to the log file; and the performance request (82): the daemon's
// step and transaction counts.
#include "lib/trans/TransAction.h"

class ScheddPerfData;
class ZmDaemon;

class DrainInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ResumeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class FlushInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// For an administrator whose proven name is the request's, purges each named machine; answers
// 1 once it purged them, -1 when it refused (an undecodable request gets no answer).
class ControlInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 170, from the master: nothing is read back.
class DumplogsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// A QueryParms record: with QUERY_PERFORMANCE (0x80) answered by one ScheddPerfData record;
// otherwise, or undecodable, not answered.
class DaemonInfoInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace perf {
// The sixteen figures: the steps by state and since start-up, the size of the step tree, and
// the transaction counters summed over every known machine, each sum held at the largest int.
void fill(ZmDaemon& d, ScheddPerfData& out);
}  // namespace perf
