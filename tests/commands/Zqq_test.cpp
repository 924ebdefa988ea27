// zqq's parts below the driver: the state names and summary classes, the sort of the saved
// rows, the identifier and date texts, the plain records copied from a job, and the standard
// listing's columns (cut, trimmed, widened) as the report dispatch prints them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "tests/commands/Capture.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/IdText.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "commands/zqq/ReportDispatch.h"
#include "commands/zqq/StandardListing.h"
#include "commands/zqq/StepStatus.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/query/ZqQuery.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace {

// Each row feeds one state, flag word and output mode to GetStepStatus. Mode 1 asks for the long
// name; modes 2, 4 and 8 give short ones. For state 0 the hold flags change the name but not the
// marks: it stays idle even when it reads "User & System Hold". State 17 is a hold by itself and
// is neither active nor idle.
TEST(ZqqStatus, NamesAbbreviationsAndMarksOfEachState) {
  struct Case {
    int state, flags, mode;
    const char* preempt;
    const char* name;
    int active, idle;
  } cases[] = {
      {0, 0, 2, "", "I", 0, 1},
      {0, 0, 1, "", "Idle", 0, 1},
      {15, 0, 1, "", "Idle", 0, 1},
      {0, 0x8000008, 1, "", "System Hold (MoveJob)", 0, 1},
      {0, 0x8, 1, "", "System Hold", 0, 1},
      {0, 0x800000C, 1, "", "User & System Hold (Move Job)", 0, 1},
      {0, 0xC, 1, "", "User & System Hold", 0, 1},
      {0, 0x8000008, 4, "", "S", 0, 1},
      {0, 0xC, 4, "", "HS", 0, 1},
      {0, 0x4, 2, "", "H", 0, 1},
      {17, 0, 1, "", "User Hold", 0, 0},
      {17, 0, 8, "", "H", 0, 0},
      {17, 0x8, 2, "", "S", 0, 0},
      {1, 0, 2, "", "P", 1, 0},
      {2, 0, 2, "", "ST", 1, 0},
      {3, 0x800000, 1, "", "Checkpointing", 1, 0},
      {3, 0x800000, 2, "", "CK", 1, 0},
      {3, 0, 2, "", "R", 1, 0},
      {8, 0, 2, "", "C", 0, 0},
      {10, 0, 1, "", "Removed", 0, 0},
      {20, 0, 1, "", "Preempted (user-initiated)", 0, 0},
      {20, 0, 1, "abc", "Preempted (system-initiated-abc)", 0, 0},
      {20, 0, 2, "abc", "E", 0, 0},
      {21, 0, 1, "abc", "Preempt Pending (system-initiated)", 0, 0},
      {21, 0, 1, "", "Preempt Pending (user-initiated)", 0, 0},
      {22, 0, 2, "", "MP", 0, 0},
      {23, 0, 2, "", "?", 0, 0},
      {-1, 0, 1, "", "Unknown", 0, 0},
  };
  for (const Case& c : cases) {
    // Flags print in decimal, so 0x8 shows as 8. The preemption text is not part of the trace, so
    // the two rows for state 20 in mode 1 share the label 20/0/1.
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.flags) + "/" +
                 std::to_string(c.mode));
    // Both start at 7, a value no row expects, so a call that leaves either mark unwritten fails
    // the comparisons below.
    int active = 7, idle = 7;
    EXPECT_STREQ(GetStepStatus(c.state, c.flags, c.mode, &active, &idle, c.preempt), c.name);
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(idle, c.idle);
  }
  // A preemption text too long for the name is cut to the buffer, never written past it.
  int a, i;
  const std::string longText(200, 'x');
  std::string name = GetStepStatus(20, 0, 1, &a, &i, longText.c_str());
  // The fixed part "Preempted (system-initiated-" takes 28 characters, so 35 of the 200 x's fit in
  // the 63 and the closing parenthesis is lost.
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(name.rfind("Preempted (system-initiated-xxx", 0), 0u);
}

// Two separate rules are checked: which counter a state and its flags fall into, and how saved
// rows compare. Hold flags move states 0 and 15 from waiting to held, while states such as 8 and
// 10 belong to no counter.
TEST(ZqqStatus, SummaryClassesAndRowOrders) {
  EXPECT_EQ(SummaryClass(0, 0), SUMMARY_WAITING);
  EXPECT_EQ(SummaryClass(0, 0x4), SUMMARY_HELD);
  EXPECT_EQ(SummaryClass(15, 0x8), SUMMARY_HELD);
  EXPECT_EQ(SummaryClass(0, 0x8000000), SUMMARY_WAITING) << "the summary looks at 0x4 and 0x8";
  for (int s : {1, 2, 21, 22}) EXPECT_EQ(SummaryClass(s, 0), SUMMARY_PENDING) << s;
  EXPECT_EQ(SummaryClass(3, 0), SUMMARY_RUNNING);
  for (int s : {17, 18, 19}) EXPECT_EQ(SummaryClass(s, 0), SUMMARY_HELD) << s;
  EXPECT_EQ(SummaryClass(20, 0), SUMMARY_PREEMPTED);
  for (int s : {4, 8, 10, 14, 16}) EXPECT_EQ(SummaryClass(s, 0), SUMMARY_NONE) << s;

  // The sequence of states the orders give: 3, 2, 1, 0, 15, 17, 19, the rest, 6, 10, 8.
  const std::vector<int> sequence = {3, 2, 1, 0, 15, 17, 19, 4, 6, 10, 8};
  // Only neighbours are compared. Because the comparison is strict, ten of them fix the order of
  // the eleven listed states; state 4 stands for the states without a place of their own.
  for (size_t k = 1; k < sequence.size(); ++k)
    EXPECT_GT(StateOrder(sequence[k - 1]), StateOrder(sequence[k])) << sequence[k];

  auto row = [](int order, int prio, int64_t date) {
    return ZQQ_STATUS_LINE{order, prio, date, nullptr};
  };
  // The larger order value comes first, then the larger priority, then the earlier date. With
  // order 6 and priority 5 on both sides, date 100 against 200 gives -1, so the older row is
  // listed first; full equality gives 0.
  struct Case {
    ZQQ_STATUS_LINE a, b;
    int expected;
  } cases[] = {
      {row(15, 0, 0), row(12, 0, 0), -1},
      {row(12, 0, 0), row(15, 0, 0), 1},
      {row(6, 7, 0), row(6, 5, 0), -1},
      {row(6, 5, 0), row(6, 7, 0), 1},
      {row(6, 5, 100), row(6, 5, 200), -1},
      {row(6, 5, 200), row(6, 5, 100), 1},
      {row(6, -5, 100), row(6, -5, 100), 0},
  };
  for (Case& c : cases) {
    ZQQ_STATUS_LINE *pa = &c.a, *pb = &c.b;
    // The comparator receives the addresses of row pointers, which is what qsort passes when it
    // sorts an array of pointers instead of the rows themselves.
    EXPECT_EQ(Comp_QS_Lines(&pa, &pb), c.expected);
  }
}

// Only the three fields that form an identifier are set; the rest are zero. The host text is
// borrowed from the caller, here a string literal with its const cast away, so this record must
// not be freed or its text written to.
ZQQ_STEP idStep(const char* host, int job, int step) {
  ZQQ_STEP s{};
  s.id_host = const_cast<char*>(host);
  s.job_number = job;
  s.step_number = step;
  return s;
}

// The host loses its domain at the first dot, and a cut part ends in "-". With total 24, a
// 20-letter host and 12345.12, both parts are too long: 17 letters and "-" fill 18, the dot takes
// one, and "1234-" fills 5. When one part is short the other may use its room: beside "1.0" the
// host gets 20 characters instead of 18.
TEST(ZqqTexts, IdentifiersAreShortenedToTheirColumnUnlessWidened) {
  struct Case {
    const char* host;
    int job, step;
    int total, hostw, numw;
    int wide;
    const char* expected;
  } cases[] = {
      {"c1n05", 123, 0, 24, 18, 5, 0, "c1n05.123.0"},
      {"c1n05.example.org", 123, 0, 24, 18, 5, 0, "c1n05.123.0"},
      {"abcdefghijklmnopqrst", 12345, 12, 24, 18, 5, 0, "abcdefghijklmnopq-.1234-"},
      {"abcdefghijklmno", 1234567, 12, 24, 18, 5, 0, "abcdefghijklmno.1234567-"},
      {"abcdefghijklmnopqrstuvw", 1, 0, 24, 18, 5, 0, "abcdefghijklmnopqrs-.1.0"},
      {"abcdefghijklmnopqrst", 12345, 12, 24, 18, 5, 1, "abcdefghijklmnopqrst.12345.12"},
      {"abcdefghijklmno", 123, 4, 17, 12, 4, 0, "abcdefghijk-.123-"},
      {"", 7, 1, 24, 18, 5, 0, ".7.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // CreateIdString takes the widening choice from this global, not from an argument, so it has
    // to be set before the call.
    W_option = c.wide;
    ZQQ_STEP s = idStep(c.host, c.job, c.step);
    const std::string id = CreateIdString(&s, c.total, c.hostw, c.numw);
    EXPECT_EQ(id, c.expected);
    // The limit holds for the narrow form only; the widened row gives 29 characters for a column
    // of 24.
    if (!c.wide) {
      EXPECT_LE(static_cast<int>(id.size()), c.total);
    }
  }
  // Later tests in the same process read this global too, so it goes back to the narrow form.
  W_option = 0;
}

TEST(ZqqTexts, DatesInTheShortAndTheLongForm) {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ; the expected hour is right only in UTC.
  tzset();
  const int64_t march5 = 1709647620;  // 2024-03-05 14:07 UTC
  EXPECT_STREQ(CreateTimeString(&march5, 0), "03/05 14:07");
  EXPECT_STREQ(CreateTimeString(&march5, 1), "03/05/2024 14:07");
}

// A job of the library with steps as a daemon answers them.
Job* makeJob(const char* name, const char* owner, int64_t queued) {
  Job* j = new Job;
  // This reference belongs to the caller, who gives it back with rel_ref("test"). Two of the tests
  // check that this last release returns 0, which shows that nothing else still holds the job.
  j->get_ref("test");
  j->name = name;
  j->number = 12;
  j->queueDate = queued;
  j->credential().userName = owner;
  return j;
}

// Builds a step with one node and one task, and gives it a machine only if one is named. The step
// id is the job's name plus the number, so "node1.site.12" and 0 become "node1.site.12.0".
Step* addStep(Job* j, int number, int state, const char* cls, const char* machine = nullptr) {
  Step* s = new Step;
  s->stepId = (std::string(j->name.data()) + "." + std::to_string(number)).c_str();
  s->number = number;
  s->state = state;
  s->stepVars().className = cls;
  Node* n = new Node;
  Task* t = new Task;
  n->addTask(t);
  s->addNode(n);
  if (machine) {
    auto* m = new ZqMachine;
    // This local reference spans the hand-over to the node and the building of the step's list; it
    // is dropped once both are done.
    m->Context::get_ref("test");
    m->setName(machine);
    n->addMachine(m);
    // Has to follow addNode and addMachine, since the node must already be in the step and hold
    // its machine when the step's list is made.
    s->generateMachineList();
    m->Context::rel_ref("test");
  }
  j->addStep(s);
  return s;
}

// The three steps differ so that each conversion meets its edge cases. Blocking 0 and 1 become
// words, while 4 stays a number. One trailing slash is dropped from a checkpoint directory, so
// "/ckpt//" keeps one, and a lone "/" is left as it is.
TEST(ZqqRecords, AJobBecomesPlainRecordsThatOwnTheirTexts) {
  Job* j = makeJob("node1.site.12", "ann", 1000);
  Step* s0 = addStep(j, 0, Step::IDLE, "small");
  s0->flags = Step::USER_HOLD | Step::MOVING;
  s0->stepVars().blocking = 0;
  s0->stepVars().ckptDir = "/ckpt/";
  Step* s1 = addStep(j, 1, Step::RUNNING, "large", "exec1.site");
  s1->stepVars().blocking = 4;
  s1->stepVars().ckptDir = "/";
  // Counted in microseconds: the record splits it into 2 seconds and 500000 microseconds.
  s1->usageTotal.stepUserTime = 2500000;
  Step* s2 = addStep(j, 2, Step::IDLE, "small");
  s2->stepVars().blocking = 1;
  s2->stepVars().ckptDir = "/ckpt//";

  ZQQ_JOB* r = Create_ZQQ_JOB(j);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->version, 10);
  EXPECT_STREQ(r->owner, "ann");
  EXPECT_EQ(r->queue_date, 1000);
  ASSERT_EQ(r->step_count, 3);
  ZQQ_STEP* a = r->steps[0];
  ZQQ_STEP* b = r->steps[1];
  ZQQ_STEP* c = r->steps[2];
  // The job's name "node1.site.12" is split in the record: the host keeps its domain, and the 12
  // is carried separately as the job number.
  EXPECT_STREQ(a->id_host, "node1.site");
  EXPECT_EQ(a->job_number, 12);
  EXPECT_EQ(b->step_number, 1);
  EXPECT_EQ(a->job_record, r);
  // The job's MOVING flag comes out as two record flags, system hold and move hold, beside the
  // user hold that was set directly.
  EXPECT_EQ(a->flags, static_cast<uint32_t>(ZQQ_USER_HOLD | ZQQ_SYSTEM_HOLD | ZQQ_MOVE_HOLD));
  EXPECT_STREQ(a->blocking, "UNSPECIFIED");
  EXPECT_STREQ(b->blocking, "4");
  EXPECT_STREQ(c->blocking, "UNLIMITED");
  EXPECT_STREQ(a->ckpt_dir, "/ckpt");
  EXPECT_STREQ(b->ckpt_dir, "/");
  EXPECT_STREQ(c->ckpt_dir, "/ckpt/");
  EXPECT_STREQ(b->class_name, "large");
  // Machines and usage only for the step that has a machine.
  EXPECT_EQ(a->machine_count, 0);
  EXPECT_EQ(a->machines, nullptr);
  EXPECT_EQ(a->usage, nullptr);
  ASSERT_EQ(b->machine_count, 1);
  EXPECT_STREQ(b->machines[0]->name, "exec1.site");
  EXPECT_EQ(b->machines[0]->status, nullptr) << "built without a step";
  ASSERT_NE(b->usage, nullptr);
  EXPECT_STREQ(b->usage->running_host, "exec1.site");
  EXPECT_EQ(b->usage->step_rusage.ru_utime_sec, 2);
  EXPECT_EQ(b->usage->step_rusage.ru_utime_usec, 500000);
  // The node's machine carries its state in the step.
  ASSERT_EQ(b->node_count, 1);
  ASSERT_EQ(b->nodes[0]->machine_count, 1);
  EXPECT_NE(b->nodes[0]->machines[0]->status, nullptr);
  EXPECT_EQ(b->nodes[0]->task_count, 1);
  EXPECT_STREQ(a->recurring, "False");
  EXPECT_EQ(a->reservation_id, nullptr);

  // Frees what the record holds and clears its pointers but leaves the record itself, which is why
  // r can still be read below and needs its own free.
  Free_ZQQ_JOB(r);
  EXPECT_EQ(r->steps, nullptr);
  EXPECT_EQ(r->owner, nullptr);
  EXPECT_EQ(r->job, nullptr);
  free(r);
  Free_ZQQ_JOB(nullptr);
  Free_ZQQ_STEP(nullptr);
  // The records gave their references back: the test's is the last.
  EXPECT_EQ(j->rel_ref("test"), 0);
}

using zqtest::Capture;

// The listing of one job's steps, as the dispatch calls the standard listing.
std::string listing(Job* j, int query_options, bool wide) {
  setenv("TZ", "UTC", 1);
  tzset();
  init_default_disp_recs();
  W_option = wide ? 1 : 0;
  Capture cap;
  ZQQ_JOB* r = Create_ZQQ_JOB(j);
  // Widening needs a first pass over the steps with operation 8, before the heading is printed,
  // because the heading and underline already use the widened columns.
  if (wide)
    for (int i = 0; i < r->step_count; ++i) DisplayStepStandard(8, r->steps[i], query_options);
  DisplayStepStandard(1, nullptr, query_options);
  DisplayStepStandard(2, nullptr, query_options);
  for (int i = 0; i < r->step_count; ++i) DisplayStepStandard(4, r->steps[i], query_options);
  // With query option 1 rows are saved and come out here in sorted order; with option 2 they
  // appear in step order.
  if (query_status_lines.size() > 0) DisplayQueryStatusLines();
  // The saved rows are global, so they are cleared before the next listing begins.
  FreeQueryStatusLines();
  Free_ZQQ_JOB(r);
  free(r);
  W_option = 0;
  return cap.text();
}

// Sorting and display use different priorities: queueSysPrio orders rows of equal state, while the
// PRI column shows userPriority, cut from 1234 to 123. So step 1 (5) precedes step 4 (3) among the
// running ones, and step 5 (-1) follows step 0 among the idle ones.
TEST(ZqqListing, ColumnsCutTrimAndWidenAsTheLayoutsSay) {
  Job* j = makeJob("node1.site.12", "fourteenletter", 1704445380);  // 2024-01-05 09:03
  addStep(j, 0, Step::IDLE, "fifteencharclas", "exec1.site");
  Step* run = addStep(j, 1, Step::RUNNING, "small", "twelvechars1.site");
  run->stepVars().userPriority = 1234;
  run->queueSysPrio = 5;
  run->usageTotal.stepUserTime = 2500000;   // 2.5 s
  run->usageTotal.stepSystemTime = 1000000;  // and 1 s: 3.5 s, shown in whole seconds
  addStep(j, 2, Step::COMPLETED, "small", "exec3");
  // Without a machine this step has no usage record, so its Job CPU column reads "none recorded"
  // and not 00:00:00.
  addStep(j, 3, Step::PENDING, "small");
  // A running scale-across step shows "scale_across" in place of its machine's name; the idle one
  // below shows a blank where step 0, also idle with a machine, shows "(alloc)".
  Step* across = addStep(j, 4, Step::RUNNING, "small", "exec4");
  across->stepVars().flags |= StepVars::SCALE_ACROSS;
  across->queueSysPrio = 3;
  Step* across_idle = addStep(j, 5, Step::IDLE, "small", "exec5");
  across_idle->stepVars().flags |= StepVars::SCALE_ACROSS;
  across_idle->queueSysPrio = -1;

  EXPECT_EQ(listing(j, 1, false),
            "Id                       Owner      Submitted   ST PRI Class        Running On \n"
            "------------------------ ---------- ----------- -- --- ------------ -----------\n"
            "node1.12.1               fourteenle  1/5  09:03 R  123 small        twelvechars1\n"
            "node1.12.4               fourteenle  1/5  09:03 R  50  small        scale_across\n"
            "node1.12.3               fourteenle  1/5  09:03 P  50  small                   \n"
            "node1.12.0               fourteenle  1/5  09:03 I  50  fifteencharc (alloc)    \n"
            "node1.12.5               fourteenle  1/5  09:03 I  50  small                   \n"
            "node1.12.2               fourteenle  1/5  09:03 C  50  small                   \n");
  EXPECT_EQ(listing(j, 2, false),
            "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
            "----------------- --------- ----------- -- --- -------- ---------- -------------\n"
            "node1.12.0        fourteenl  1/5  09:03 I  50  fifteenc (alloc)    00:00:00     \n"
            "node1.12.1        fourteenl  1/5  09:03 R  123 small    twelvechar 00:00:03     \n"
            "node1.12.2        fourteenl  1/5  09:03 C  50  small               00:00:00     \n"
            "node1.12.3        fourteenl  1/5  09:03 P  50  small               none recorded\n"
            "node1.12.4        fourteenl  1/5  09:03 R  50  small    scale_acro 00:00:00     \n"
            "node1.12.5        fourteenl  1/5  09:03 I  50  small               00:00:00     \n");
  // Owner grows to 14, Class to 15 and Running On to 12, the longest value in each. The Id column
  // stays at 17 because the ids fit.
  EXPECT_EQ(listing(j, 2, true),
            "Id                Owner          Submitted   ST PRI Class           Running On   "
            "Job CPU      \n"
            "----------------- -------------- ----------- -- --- --------------- ------------ "
            "-------------\n"
            "node1.12.0        fourteenletter  1/5  09:03 I  50  fifteencharclas (alloc)      "
            "00:00:00     \n"
            "node1.12.1        fourteenletter  1/5  09:03 R  123 small           twelvechars1 "
            "00:00:03     \n"
            "node1.12.2        fourteenletter  1/5  09:03 C  50  small                        "
            "00:00:00     \n"
            "node1.12.3        fourteenletter  1/5  09:03 P  50  small                        "
            "none recorded\n"
            "node1.12.4        fourteenletter  1/5  09:03 R  50  small           scale_across "
            "00:00:00     \n"
            "node1.12.5        fourteenletter  1/5  09:03 I  50  small                        "
            "00:00:00     \n");
  // The Grallix layout lists only Grallix steps; its underline is made of "_".
  EXPECT_EQ(listing(j, 128, false),
            "Id                       Owner      Submitted   ZQ GX PT Partition        Size  \n"
            "________________________ __________ ___________ __ __ __ ________________ ______\n");
  j->rel_ref("test");
}

// One answer through the report dispatch: every step is counted by its state, a step whose
// state has no name is neither listed nor counted (named by the debug line of -D), and the
// summary line follows the listing.
TEST(ZqqDispatch, AnAnswerIsCountedListedAndSummed) {
  zqtest::TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  setenv("ZORQ_CONFIG", cluster.writeConfig("CENTRAL_MANAGER_LIST = localhost\n").c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  MyName = const_cast<char*>("zqq");
  Job* j = makeJob("node1.12", "ann", 1704445380);
  addStep(j, 0, Step::IDLE, "small");
  Step* held = addStep(j, 1, Step::IDLE, "small");
  held->flags = Step::SYSTEM_HOLD;
  // The held step is still in the idle state, so this lower priority is what places it after step
  // 0 in the listing.
  held->queueSysPrio = -1;
  addStep(j, 2, Step::COMPLETED, "small");
  addStep(j, 3, 23, "small");
  addStep(j, 4, Step::PREEMPT_PENDING, "small");
  ZqQueryJobs* q = new ZqQueryJobs;
  init_default_disp_recs();
  first_trip = 1;
  query_all_jobs = 0;
  Cmd_Debug = 1;
  std::string out;
  {
    // The capture lasts only for this block, so its text is copied out before the block ends and
    // the checks below print normally.
    Capture cap;
    DisplayJobInfo(q, j, 1, nullptr, 0, 2, 1);
    out = cap.text();
  }
  FreeQueryStatusLines();
  Cmd_Debug = 0;
  query_all_jobs = 1;
  EXPECT_EQ(out,
            "Status of job step node1.12.3 can not be determined. Status = 23\n"
            "Id                       Owner      Submitted   ST PRI Class        Running On \n"
            "------------------------ ---------- ----------- -- --- ------------ -----------\n"
            "node1.12.0               ann         1/5  09:03 I  50  small                   \n"
            "node1.12.1               ann         1/5  09:03 S  50  small                   \n"
            "node1.12.4               ann         1/5  09:03 EP 50  small                   \n"
            "node1.12.2               ann         1/5  09:03 C  50  small                   \n"
            "\n"
            "3 job step(s) in query, 1 waiting, 1 pending, 0 running, 1 held, 0 preempted\n");
  // Five steps went in, but the total is one waiting, one pending and one held. The completed step
  // is listed yet belongs to no counter, and the step in state 23 is skipped altogether.
  EXPECT_EQ(TotalJobSteps_zqqx, 3);
  EXPECT_EQ(HeldJobSteps_zqqx, 1);
  delete q;
  // Checked after the query is deleted: a result of 0 means neither it nor the dispatch kept a
  // reference to the job.
  EXPECT_EQ(j->rel_ref("test"), 0);
}

}  // namespace
