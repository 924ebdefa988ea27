// zqq as a program on answers of a fake central manager, for what the fixture queue of the
// real daemons cannot hold: every diagnosis of the scheduling analysis by state and flag, the
// warning of the external scheduler, the Grallix lines and columns (no job command file makes
// a Grallix step yet), preemption records of every shape, and the per-job-queue-daemon
// records the central manager's answer to 147 builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

// A central manager that answers every job query (31, 147) with the jobs jobs() builds and
// keeps the requests it got.
class FakeCM {
 public:
  explicit FakeCM(std::function<std::vector<Job*>()> jobs)
      : jobs_(std::move(jobs)),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }) {}
  int port() const { return peer_.port(); }
  bool ready() const { return peer_.ready(); }
  // The transaction numbers and flag words of the requests, in order.
  std::vector<std::pair<int, int>> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  std::vector<int> fields() {
    std::lock_guard<std::mutex> g(m_);
    return fields_;
  }

 private:
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number != 31 && number != 147) return;
    QueryParms parms;
    s.decode();
    Element* e = &parms;
    if (!Element::route_decode(s, e) || e != &parms) return;
    {
      std::lock_guard<std::mutex> g(m_);
      requests_.emplace_back(number, parms.flags);
      fields_.clear();
      for (int i = 0; i < parms.fieldNumbers.size(); ++i) fields_.push_back(parms.fieldNumbers[i]);
    }
    s.encode();
    for (Job* j : jobs_()) {
      Element* je = j;
      Element::route_element(s, je);
      j->rel_ref("fake");
    }
    Element* end = Element::allocate_int(0);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  }

  std::function<std::vector<Job*>()> jobs_;
  std::mutex m_;
  std::vector<std::pair<int, int>> requests_;
  std::vector<int> fields_;
  FakePeer peer_;  // last: it serves until it goes
};

Job* newJob(const char* name, const char* schedd = "localhost") {
  auto* j = new Job;
  j->get_ref("fake");
  j->name = name;
  j->number = atoi(strrchr(name, '.') + 1);
  j->scheddHost = schedd;
  j->queueDate = 1704445380;
  j->credential().userName = "ann";
  return j;
}

Step* newStep(Job* j, int number, int state, unsigned flags = 0) {
  auto* s = new Step;
  s->stepId = (std::string(j->name.data()) + "." + std::to_string(number)).c_str();
  s->number = number;
  s->state = state;
  s->flags = static_cast<int>(flags);
  s->stepVars().className = "c1";
  s->stepVars().group = "g1";
  j->addStep(s);
  return s;
}

class ZqqAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
  void SetUp() override {
    register_shared_records();
    ZqMachine::register_model_kinds();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
  }
  ToolRun zqq(FakeCM& cm, std::vector<std::string> args, const std::string& extra = "") {
    return runTool(cluster, std::move(args),
                   "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
                       std::to_string(cm.port()) + "\n" + extra,
                   "commands/zqq");
  }
  TestCluster cluster;
};

// Every diagnosis of -s, step by step: by its state, its reason bits, its preemption wait
// list, its reservations, the scheduler's messages and the time the scheduler considered it.
TEST_F(ZqqAnswers, TheAnalysisExplainsEachStepByItsStateAndFlags) {
  FakeCM cm([] {
    Job* j = newJob("h.5");
    newStep(j, 0, Step::RUNNING);
    newStep(j, 1, Step::IDLE);
    newStep(j, 2, Step::IDLE)->reservationId = "h.3.r";
    newStep(j, 3, Step::IDLE)->requestedReservationId = "h.4.r";
    Step* wait = newStep(j, 4, Step::IDLE);
    wait->preemptWaitList.insert(string("h.9.0"));
    wait->preemptWaitList.insert(string("h.9.1"));
    // A running limit alone is no queue reason: the central manager's reason is printed only
    // when the step also waits for preemptions.
    newStep(j, 5, Step::IDLE, 0x8000000u);
    newStep(j, 6, Step::IDLE, 0x8000000u)->preemptWaitList.insert(string("h.9.2"));
    Step* seen = newStep(j, 7, Step::IDLE);
    seen->setMessages("No machine can be used to run this job step.\n");
    seen->consideredTime = 1704445440;
    seen->dispatchPart.make().topDogStartTime = 1704449040;
    newStep(j, 8, Step::NOT_QUEUED, 0x20u);
    Step* dep = newStep(j, 9, Step::NOT_QUEUED, 0x40000000u);
    dep->dependency = "(s1 == 0)";
    Step* past = newStep(j, 10, Step::DEFERRED);
    past->stepVars().startDate = 1000;
    Step* future = newStep(j, 11, Step::DEFERRED);
    future->stepVars().startDate = 4102444800;
    newStep(j, 12, Step::HOLD, Step::SYSTEM_HOLD | 0x8000u);
    newStep(j, 13, Step::HOLD, Step::SYSTEM_HOLD);
    // The user's names reach the reason as text, never as a format.
    Job* k = newJob("h.6");
    k->credential().userName = "%n%s";
    newStep(k, 0, Step::NOT_QUEUED, 0x20u);
    return std::vector<Job*>{j, k};
  });
  ASSERT_TRUE(cm.ready());
  ToolRun r = zqq(cm, {"-s", "h.5", "h.6"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto banner = [](int n) {
    return "\n===== EVALUATIONS FOR JOB STEP h.5." + std::to_string(n) + " =====\n\n";
  };
  const std::string state = "Step state                       : ";
  const std::string wait821 = "This step is waiting to be scheduled.\n";
  const std::string notIdle =
      "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to "
      "determine why this job step has not been started.\n";
  const std::string expected =
      banner(0) + state + "Running\n" + notIdle +
      banner(1) + state + "Idle\n" + wait821 +
      banner(2) + state + "Idle\nReservation ID                   : h.3.r\n"
                          "The step can only start after the reservation becomes active.\n" +
      banner(3) + state + "Idle\nRequested reservation ID         : h.4.r\n"
                          "The reservation does not exist or cannot be used by the step due to "
                          "permission or resource type mismatch related to Grallix.\n" +
      banner(4) + state + "Idle\nThis job step is scheduled to run but is waiting for the "
                          "following job steps to be preempted:\n\th.9.0\n\th.9.1\n" +
      banner(5) + state + "Idle\n" + wait821 +
      banner(6) + state + "Idle\nUser = ann has reached the maximum number jobs allowed "
                          "running.\n" +
      banner(7) + state + "Idle\nConsidered for scheduling at     : Fri Jan  5 09:04:00 2024\n"
                          "Top dog estimated start time     : Fri Jan  5 10:04:00 2024\n\n"
                          "No machine can be used to run this job step.\n\n" +
      banner(8) + state + "Not Queued\nUser = ann has reached the maximum number of job steps "
                          "allowed in the queue.\n" +
      banner(9) + state + "Not Queued\nThis job step has a dependency which is not yet "
                          "resolved.\nThe following dependency expression is associated with "
                          "this job step: (s1 == 0)\n" +
      banner(10) + state + "Deferred\nThe zqq command is unable to determine the reason why "
                           "this job step is in this state.\n" +
      banner(11) + state + "Deferred\nThe job is being held until Fri Jan  1 00:00:00 2100\n" +
      banner(12) + "The status of job step is : System Hold\n\nThe ENFORCE_RESOURCE_SUBMISSION "
                   "keyword is true. \nThis job step does not have the required consumable "
                   "resources defined in either the\nresources or node_resources job command "
                   "file keywords.\n\nIssue the zqmodify -k command to define the required "
                   "consumable resources for those keywords.\n\n" +
      banner(13) + state + "System Hold\n" + notIdle +
      "\n===== EVALUATIONS FOR JOB STEP h.6.0 =====\n\n" + state +
      "Not Queued\nUser = %n%s has reached the maximum number of job steps allowed in the "
      "queue.\n";
  EXPECT_EQ(r.out, expected);
  // Without -l the request names the twenty fields the analysis reads.
  EXPECT_EQ(cm.fields(), (std::vector<int>{22013, 22001, 22009, 23003, 22010, 6001, 40006,
                                           23004, 40007, 40091, 40010, 40034, 40075, 40076,
                                           40078, 40107, 40108, 40109, 42073, 42045}));
  // With -l each step's long listing comes before its evaluation, and every field is asked.
  ToolRun l = zqq(cm, {"-s", "-l", "h.5"});
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_EQ(l.out.rfind("===== Job Step h.5.0 =====\n", 0), 0u) << l.out;
  EXPECT_NE(l.out.find("     Cluster Option: \n\n===== EVALUATIONS FOR JOB STEP h.5.0 =====\n"),
            std::string::npos)
      << l.out;
  EXPECT_TRUE(cm.fields().empty());
}

TEST_F(ZqqAnswers, UnderTheExternalSchedulerEachWaitingStepIsWarnedAbout) {
  FakeCM cm([] {
    Job* j = newJob("h.5");
    newStep(j, 0, Step::IDLE);
    newStep(j, 1, Step::RUNNING);
    newStep(j, 2, Step::NOT_QUEUED);
    return std::vector<Job*>{j};
  });
  ASSERT_TRUE(cm.ready());
  ToolRun r = zqq(cm, {"-s", "h.5"}, "SCHEDULER_TYPE = API\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string warning =
      "\nThe configuration keyword SCHEDULER_TYPE is set to API. zqq -s analysis may not be able "
      "to provide valid diagnostic information when an External Scheduler is used.\n\n";
  size_t n = 0;
  for (size_t at = r.out.find(warning); at != std::string::npos; at = r.out.find(warning, at + 1)) ++n;
  EXPECT_EQ(n, 2u) << r.out;
  EXPECT_NE(r.out.find("h.5.1 =====\n\nStep state                       : Running\n"),
            std::string::npos)
      << r.out;
}

// A Grallix step's request and allocation as the central manager answers them.
Job* grallixJob() {
  Job* j = newJob("h.8");
  Step* g = newStep(j, 0, Step::RUNNING);
  g->jobType = Step::JOB_GRALLIX;
  StepVars& v = g->stepVars();
  v.grallix.make().gxSize = 128;
  v.grallix.make().gxShape = "2x1x1";
  v.grallix.make().gxConnection = 2;
  v.grallix.make().gxPartition = "R00";
  v.grallix.make().gxPartitionType = 1;
  v.grallix.make().gxRequirements = "(Memory >= 512)";
  v.flags |= StepVars::GX_ROTATE;
  g->grallix.make().gxSize = 64;
  g->grallix.make().gxShape = "1x1x1";
  g->grallix.make().gxConnection = 1;
  g->grallix.make().gxJobState = 2;
  g->grallix.make().gxDbJobId = 4711;
  g->grallix.make().gxPartitionId = "RMP01";
  g->grallix.make().gxPartitionState = 2;
  g->grallix.make().gxBPs.insert(string("bp1"));
  g->grallix.make().gxBPs.insert(string("bp2"));
  g->grallix.make().gxIONodes.insert(string("io1"));
  g->grallix.make().gxErrorText = "none";
  // One that has asked and has nothing yet.
  Step* w = newStep(j, 1, Step::IDLE);
  w->jobType = Step::JOB_GRALLIX;
  w->stepVars().grallix.make().gxShape = "0x4x4";
  w->stepVars().grallix.make().gxConnection = 3;
  return j;
}

TEST_F(ZqqAnswers, AGrallixStepShowsWhatItAskedForAndWhatItGot) {
  FakeCM cm([] { return std::vector<Job*>{grallixJob()}; });
  ASSERT_TRUE(cm.ready());
  ToolRun r = zqq(cm, {"-l"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string granted =
      "          Step Type: Grallix\n"
      "     Size Requested: 128\n"
      "     Size Allocated: 64\n"
      "    Shape Requested: 2x1x1\n"
      "    Shape Allocated: 1x1x1\n"
      "   Wiring Requested: Unknown\n"
      "   Wiring Allocated: TORUS\n"
      "             Rotate: True\n"
      "     Grallix Status: Running\n"
      "     Grallix Job Id: 4711\n"
      "Partition Requested: R00\n"
      "Partition Allocated: RMP01\n"
      "  GX Partition Type: HTC_SMP\n"
      " GX Partition State: READY\n"
      "Base Partition List: bp1,bp2\n"
      "     IONodes Per BP: io1\n"
      "    GX Requirements: (Memory >= 512)\n"
      "         Error Text: none\n"
      "         Node Usage: shared\n";
  EXPECT_NE(r.out.find(granted), std::string::npos) << r.out;
  const std::string waiting =
      "          Step Type: Grallix\n"
      "     Size Requested: \n"
      "     Size Allocated: \n"
      "    Shape Requested: \n"
      "    Shape Allocated: \n"
      "   Wiring Requested: PREFER TORUS\n"
      "   Wiring Allocated: \n"
      "             Rotate: False\n"
      "     Grallix Status: Idle\n"
      "     Grallix Job Id: \n"
      "Partition Requested: \n"
      "Partition Allocated: \n"
      "  GX Partition Type: HPC\n"
      " GX Partition State: \n"
      "Base Partition List: \n"
      "     IONodes Per BP: \n"
      "    GX Requirements: \n"
      "         Error Text: \n";
  EXPECT_NE(r.out.find(waiting), std::string::npos) << r.out;
  // A Grallix step has its command lines and no allocated host line.
  EXPECT_EQ(r.out.find("     Allocated Host:"), std::string::npos) << r.out;

  ToolRun f = zqq(cm, {"-f", "%id", "%GX", "%PT", "%GP", "%GN"});
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_EQ(f.out.substr(0, f.out.find("\n\n")),
            "Step Id                  GX PT Partition        Size  \n"
            "------------------------ -- -- ---------------- ------\n"
            "h.8.0                    Ru RE RMP01            64    \n"
            "h.8.1" + std::string(49, ' '));
  ToolRun b = zqq(cm, {"-b"});
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_NE(b.out.find(" R  Ru RE RMP01            64    \n"), std::string::npos) << b.out;
}

TEST_F(ZqqAnswers, PreemptionRecordsOfEveryShape) {
  FakeCM cm([] {
    Job* j = newJob("h.5");
    Step* s = newStep(j, 0, Step::PREEMPTED);
    const std::string preemptor(70, 'p');
    s->preemptHistory = ("1#01/05 09:04:07#h.6.0#01/05 09:14:08#R#extra#more\n\n2#01/05 10:00:00#" +
                         preemptor + "##E\n3#01/05 11:00:00\n")
                            .c_str();
    newStep(j, 1, Step::IDLE);
    return std::vector<Job*>{j};
  });
  ASSERT_TRUE(cm.ready());
  ToolRun r = zqq(cm, {"-p", "h.5"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The five columns, each cut or padded to its width.
  auto row = [](std::vector<std::string> v) {
    const size_t widths[] = {5, 11, 64, 14, 2};
    std::string line;
    for (size_t i = 0; i < 5; ++i) {
      std::string cell = v[i].substr(0, widths[i]);
      cell.resize(widths[i], ' ');
      line += (i ? " " : "") + cell;
    }
    return line + "\n";
  };
  const std::string head = row({"Event", "Time", "Preemptor", "Preemptor End", "ST"}) +
                           row({"-----", std::string(11, '-'), std::string(64, '-'),
                                std::string(14, '-'), "--"});
  // Past five fields the rest is dropped, an empty record prints nothing, and a record of
  // fewer fields shows the columns it does not fill empty.
  EXPECT_EQ(r.out, "h.5.0:\n" + head +
                       row({"1", "01/05 09:04:07", "h.6.0", "01/05 09:14:08", "R"}) +
                       row({"2", "01/05 10:00:00", std::string(70, 'p'), "", "E"}) +
                       row({"3", "01/05 11:00:00", "", "", ""}) + "\n" +
                       "h.5.1:\n" + head + "\n\n" +
                       "2 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 1 "
                       "preempted\n");
}

// -x with ids: the central manager's answer to 147 names the job queue daemon of each job;
// one record per daemon, in the order first reached, with each id once.
TEST_F(ZqqAnswers, ThePerDaemonRecordsFollowTheCentralManagersAnswer) {
  FakeCM cm([] {
    return std::vector<Job*>{newJob("a.1", "s1"), newJob("a.2", "s1"), newJob("b.3", "s2"),
                             newJob("c.4", "127.0.0.9")};
  });
  ASSERT_TRUE(cm.ready());
  // Every daemon named is asked and none answers: each is reported, the run fails.
  ToolRun r = zqq(cm, {"-x", "b.3.0", "a.1", "a.2", "a.1", "x.9", "x.9.0", "a.2.1", "c.4"});
  EXPECT_EQ(r.status, 1) << r.out;
  auto failed = [](const char* host) {
    return std::string("zqq: 2512-301 An error occurred while receiving data from the "
                       "Zorq_schedd daemon on host ") + host + ".\n";
  };
  EXPECT_EQ(r.out, failed("s1") + failed("127.0.0.9") + failed("s2") +
                       "zqq: There is currently no job status to report.\n");
  ASSERT_FALSE(cm.requests().empty());
  // The central manager was asked with 147 for the job ids and the step ids.
  EXPECT_EQ(cm.requests().back(), (std::pair<int, int>{147, QueryParms::QUERY_JOBID |
                                                            QueryParms::QUERY_STEPID}));
}

}  // namespace
