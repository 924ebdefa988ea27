#pragma once
// Job intake from job queue daemons: 7 JobNew brings new jobs (and jobs sent again), 171
// RecurringJobArrived a job bound to a recurring reservation whose earlier occurrence ended.
// The listener reads the job sequence (cm::receive_steps), hands the jobs to the negotiator
// thread on new_jobs_list and answers; the negotiator thread enters them
// (cm::process_received_steps) before its next cycle. Under the API scheduler the listener
// enters them at once.
//
// Jobs are filed only under the proven sender: a job that names another job queue daemon is
// refused. A daemon marked down gets the answer JOB_INTAKE_REFUSED and nothing is filed.
#include "cm/trans/ScheddTracking.h"

class JobNewCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void set_thread_control() override;
  void do_command() override;
};

class RecurringJobArrivedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void set_thread_control() override;
  void do_command() override;
};
