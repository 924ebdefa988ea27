#pragma once
// Status reports of job queue daemons: each tells the negotiator of one change of a step's
// state. The listener reads and checks a report, answers 1 at once and queues the pair
// (step, command) on the pending lists; the negotiator thread applies the queued pairs in
// order (fast-path steps first) through the class's do_work, under "Update Queues".
//
//   114 / 179  StartingJob     step id                                  -> Starting
//   9 / 175    JobStarted      step id, dispatch time                   -> Running
//   10 / 178   JobCompleted    step id, dispatch time, completion code  -> Completed
//   11 / 174   JobRejected     step id, dispatch time, machine name     -> Idle (machine avoided)
//   12 / 177   JobVacated      step id, dispatch time                   -> Idle
//   8 / 176    JobRemoved      step id, dispatch time                   -> Removed (or Canceled)
//   98         PreemptedJob    step id                                  -> Preempted
//   99         ResumedJob      step id                                  -> Running
//
// The dispatch time is sent only by daemons of protocol version above 5, as a 32-bit number.
// A report is queued only when it comes from the job queue daemon that owns the step (a
// daemon user on the step's schedd machine, as the transport proved it) and, where it carries
// a dispatch time, only when that time is the step's current one: a late report about an
// earlier run never touches the newer run.
#include "cm/trans/ScheddTracking.h"
// The base keeps a vector of jobs: every report class needs the job record complete.
#include "cm/model/cmJob.h"

class cmStep;

// What every status report shares: the reading of its fields, the answer, the step look-up,
// the checks and the queueing.
class StatusReport : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;

 protected:
  // The texts and rules of one command.
  struct Kind {
    int command;
    const char* name;         // "JobStarted"
    int last_set_state;       // the step's last-set state once accepted
    bool has_dispatch_time;   // sent by daemons above version 5
    const char* start;        // the start message
    const char* got_for;      // logged with the step id before it is read; null: none
    const char* no_step_id;
    const char* no_dispatch_time;
    const char* trace;
    const char* unknown_step;  // null: none logged
  };
  // Reads, answers, checks and queues. extra reads the command's own fields after the
  // dispatch time (false: stop without an answer); receipt logs the receipt line; accept
  // checks the step under its read lock (false: drop); store keeps the command's fields on
  // the step under its write lock.
  template <class Extra, class Receipt, class Accept, class Store>
  void report(const Kind& k, Extra extra, Receipt receipt, Accept accept, Store store);
  // 1 when the proven sender is the job queue daemon of the step, else logged and 0.
  int fromStepsSchedd(cmStep* step, const char* what);
  // For a step not found: true when the sender was sending all its jobs, after waiting (at
  // most kResyncWaitSeconds) until the list is in; the step is to be looked up again.
  bool awaitResync();
  static constexpr int kResyncWaitSeconds = 60;
  // 1 when the report's dispatch time is the step's (or none was sent), else logged and 0.
  int sameDispatch(cmStep* step, int reported);
  // A report relayed by another cluster's job queue daemon (174 to 179). Older builds of that
  // daemon sent every remote report in the plain form, ending after the dispatch time: their
  // completions carry no code and their rejections no machine, and both are still taken.
  bool remoteReport();
  // 1 when this cluster schedules scale-across and the step is its scale-across copy.
  static bool scaleAcrossStep(cmStep* step);

  string step_id_;
  int dispatch_time_ = 0;
  bool has_dispatch_time_ = false;
};

class JobStartingInboundTransaction : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobStartedCommand : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobCompletedCommand : public StatusReport {
 public:
  // The completion code when the report carries none readable.
  enum { NO_COMPLETION_CODE = 1000 };
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);

 private:
  int completion_code_ = NO_COMPLETION_CODE;
};

class JobRejectedCommand : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);

 private:
  string machine_name_;
};

class JobVacatedCommand : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobRemovedCommand : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobPreemptedInboundTransaction : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};

class JobResumedInboundTransaction : public StatusReport {
 public:
  using StatusReport::StatusReport;
  void do_command() override;
  static void do_work(cmStep* step);
};
