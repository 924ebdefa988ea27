// A pane record from the library's own job, step and machine objects, as a query decodes them.
#include <gtest/gtest.h>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "tests/zorq_monitor/lists/Fixtures.h"
#include "zorq_monitor/lists/ApiSources.h"

namespace zqlists_test {
namespace {

TEST(ApiSources, RecordFromJobAndStep) {
  Job* job = new Job;
  // The test takes its own reference under the label "test" and drops it with rel_ref at the end,
  // so job and the raw step pointer stay usable through both conversions.
  job->get_ref("test");
  job->name = "node1.example.org.12";
  job->number = 12;
  job->submitHost = "sub1";
  job->queueDate = 4102444800LL;  // 2100: beyond 32 bits of seconds
  job->credential().userName = "alice";
  job->credential().groupName = "staff";
  Step* step = new JobStep;
  // The host has dots of its own, so host.job.step splits from the right: 3 is the step, 12 the
  // job, and node1.example.org what is left.
  step->stepId = "node1.example.org.12.3";
  step->name = "s1";
  step->number = 3;
  step->state = 0;
  // The library's flag bits are translated to the PROC_ bits, and with state 0 the two holds
  // together show as HS rather than I.
  step->flags = Step::FAVORED | Step::USER_HOLD | Step::SYSTEM_HOLD;
  step->dispatchTime = 4102444801LL;
  step->completionDate = 0;
  step->sysPrio = 77;
  step->jobType = 1;
  step->reservationId = "r1.3";
  StepVars& v = step->stepVars();
  v.className = "batch";
  v.group = "physics";
  v.userPriority = 42;
  // Too large for 32 bits, so a narrowed copy would fail the check below.
  v.imageSize = 123456789012LL;
  job->addStep(step);

  Proc p;
  ASSERT_EQ(procFromStep(job, step, p), 0);
  // The host comes from the job's identity, not from submitHost, which is sub1.
  EXPECT_EQ(p.schedd_host, "node1.example.org");
  EXPECT_EQ(p.job_number, 12);
  EXPECT_EQ(p.step_number, 3);
  EXPECT_EQ(p.owner_name, "alice");
  // Two groups are kept apart: staff from the job's credential here, physics from the step's
  // variables in p.group.
  EXPECT_EQ(p.owner.unix_group, "staff");
  EXPECT_EQ(p.q_date, 4102444800LL);
  EXPECT_EQ(p.dispatch_date, 4102444801LL);
  EXPECT_EQ(p.class_name, "batch");
  EXPECT_EQ(p.group, "physics");
  EXPECT_EQ(p.user_priority, 42);
  EXPECT_EQ(p.sysprio, 77);
  EXPECT_EQ(p.step_image_size, 123456789012LL);
  EXPECT_EQ(p.job_type_name, "Parallel");
  EXPECT_EQ(p.reservation_id, "r1.3");
  EXPECT_EQ(p.step_flags, PROC_FAVORED | PROC_USER_HOLD | PROC_SYSTEM_HOLD);
  EXPECT_STREQ(stateAbbreviation(p), "HS");
  EXPECT_FALSE(p.has_run_machine);  // an idle step has none
  EXPECT_EQ(p.window_count, -1);

  // A step id that is not host.job.step is refused.
  step->stepId = "nodots";
  Proc bad;
  EXPECT_NE(procFromStep(job, step, bad), 0);
  job->rel_ref("test");
}

TEST(ApiSources, RecordFromMachine) {
  ZqMachine* m = new ZqMachine;
  m->get_ref("test");
  m->setName("n1.example.org");
  m->set_startd_state("Drain");
  // Drain reads as Draining while steps run, here 2, and as Drained once the count is 0.
  m->set_startd_running(2);
  m->schedd_state = ZqMachine::SCHEDD_FLUSHED;
  m->set_keyboard_idle(12000);
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  StatusLine s;
  statusLineFromMachine(m, s);
  EXPECT_EQ(s.name, "n1.example.org");
  EXPECT_EQ(s.startd_state, "Draining");
  EXPECT_EQ(s.schedd_state, "Flushed");
  // A flushed schedd still counts as available.
  EXPECT_EQ(s.schedd_avail, 1);
  EXPECT_EQ(s.free_windows, -1);
  m->set_startd_running(0);
  // The same StatusLine is filled again, so the second call must overwrite the earlier state text.
  statusLineFromMachine(m, s);
  EXPECT_EQ(s.startd_state, "Drained");
  m->rel_ref("test");
}

}  // namespace
}  // namespace zqlists_test
