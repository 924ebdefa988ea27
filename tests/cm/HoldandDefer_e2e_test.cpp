// Zorq_negotiator under the hold-and-defer scheduler, the real program on loopback: a fake
// execute-node daemon reports its machine with a run policy, a fake job queue daemon sends
// jobs; the negotiation assigns the machine and the start order reaches the fake job queue
// daemon with it; the daemon's status reports move the step to Running and Completed. A
// refused start order is not sent again, and a parallel step that collects machines holds
// its floating resources.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/ScheddPeer.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"
#include "tests/support/DaemonTest.h"

namespace {

// One step of a job as the job queue daemon announces it.
struct JobSpec {
  std::string id;  // the job's; its one step is id + ".0"
  int64_t queued = 1000;
  int min = 1, max = 1;  // machines
  const char* resource = nullptr;  // a floating resource each task needs one of
};

class HoldAndDeferProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start order's step arrives with its machines: their records decode here too.
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(schedd.ready());
  }
  void TearDown() override {
    if (!daemon) return;
    if (HasFailure()) fprintf(stderr, "---- negotiator output:\n%s\n", daemon->output().c_str());
    EXPECT_TRUE(daemon->signal(SIGTERM));
    const int status = daemon->waitExit(20);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Starts the negotiator (settings extra), reports the execute machine with classes and
  // brings the job queue daemon up, which has no jobs.
  void start(const std::string& extra, std::vector<zqtest::FakeStartd::RunClass> classes = {{"small", 2, 0, 0}}) {
    std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = class\nsmall: type = class\ndefault: type = user\n"
                      "default: type = group\ndefault: type = machine\nlocalhost: type = machine\n");
    std::string conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
        "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE D_PROC\n" + extra);
    daemon = std::make_unique<zqtest::DaemonProcess>("cm/Zorq_negotiator", conf,
                                                     std::vector<std::string>{"-f", "-c", cluster.comm()},
                                                     cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(zqtest::within(20, [&] {
      return zqtest::listening(stream_port) && zqtest::listening(collector_port);
    })) << daemon->output();

    zqtest::FakeStartd::Report report;
    report.configtime = 1000;
    report.runpolicy = true;
    report.max_tasks = 2;
    report.classes = classes;
    ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
    ASSERT_TRUE(daemon->waitOutput("Adding machine localhost to server list", 10)) << daemon->output();

    // The job queue daemon comes up (its report, 19) and is asked for its jobs; it has none.
    zqtest::sendAsSchedd(stream_port, 19, zqtest::routeScheddAvailable);
    ASSERT_TRUE(schedd.waitReceived(25, 10)) << daemon->output();
    ASSERT_TRUE(daemon->waitOutput("User and group queues after send all jobs", 10)) << daemon->output();
  }

  // The job, as the job queue daemon announces it (7): the job record, then the end mark.
  int announce(const JobSpec& j) {
    return zqtest::sendAsSchedd(stream_port, 7, [&](ZqStream& s) {
      Job* job = new Job;
      job->name = j.id.c_str();
      job->scheddHost = "localhost";
      job->queueDate = j.queued;
      job->credential().userName = "alice";
      Step* st = new JobStep;
      st->stepId = (j.id + ".0").c_str();
      st->stepVars().className = "small";
      st->stepVars().group = "staff";
      Node* n = new Node;
      n->minInstances = j.min;
      n->maxInstances = j.max;
      if (j.max > 1) st->jobType = Step::JOB_PARALLEL;
      Task* t = new Task;
      t->instanceCount = 1;
      if (j.resource) t->addResourceReq(j.resource, 1);
      n->addTask(t);
      st->addNode(n);
      job->addStep(st);
      Element* e = job;
      bool ok = Element::route_element(s, e) != 0;
      Element* end = Element::allocate_int(0);
      ok = ok && Element::route_element(s, end) != 0;
      Element::free_elem(end);
      delete job;
      return ok;
    });
  }

  // A status report of the job queue daemon about a step (9 started, 10 completed with code,
  // 11 rejected on machine): the step id, the dispatch it is about, then the report's own field.
  int report(int number, const std::string& id, int64_t dispatched, int code = 0) {
    return zqtest::sendAsSchedd(stream_port, number, [&](ZqStream& s) {
      string step = id.c_str();
      int when = static_cast<int>(dispatched);
      bool ok = s.route(step) && s.route(when);
      if (number == 10) ok = ok && s.route(code);
      if (number == 11) {
        string machine = "localhost";
        ok = ok && s.route(machine);
      }
      return ok;
    });
  }

  std::vector<zqtest::StartOrder> startsOf(const std::string& id) { return orders.of(id); }
  size_t count(const std::string& text) { return zqtest::count(daemon->output(), text); }

  zqtest::TestCluster cluster;
  zqtest::FakeStartd startd;
  zqtest::StartOrders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { orders.serve(s, h); }};
  const int stream_port = zqtest::freePort();
  const int collector_port = zqtest::freePort();
  std::unique_ptr<zqtest::DaemonProcess> daemon;
};

TEST_F(HoldAndDeferProgram, AnIdleStepIsStartedOnAReportedMachineAndRunsToCompletion) {
  start("");
  EXPECT_EQ(announce({"localhost.50"}), 1) << daemon->output();

  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf("localhost.50.0").empty(); })) << daemon->output();
  const zqtest::StartOrder first = startsOf("localhost.50.0")[0];
  EXPECT_EQ(first.machines, (std::vector<std::string>{"localhost"}));
  EXPECT_TRUE(daemon->waitOutput("Machine localhost assigned to step localhost.50.0 as processor 1.", 5));
  ASSERT_TRUE(daemon->waitOutput("state change Idle(old)->Pending(cur)->Starting(new)", 10)) << daemon->output();

  EXPECT_EQ(report(9, "localhost.50.0", first.dispatched), 1);
  ASSERT_TRUE(daemon->waitOutput("Pending(old)->Starting(cur)->Running(new)", 10)) << daemon->output();
  EXPECT_EQ(report(10, "localhost.50.0", first.dispatched, 0), 1);
  ASSERT_TRUE(daemon->waitOutput("Starting(old)->Running(cur)->Completed(new)", 10)) << daemon->output();
}

// The job queue daemon answered the start order: whatever it said, the order is not sent
// again (a second delivery would be a second start, or refused as one) and the step is not
// given back to be dispatched anew. It stays Pending until the daemon reports on it: its
// rejection of that dispatch puts it back to Idle, and the next start is a new dispatch.
TEST_F(HoldAndDeferProgram, AnAnsweredStartOrderIsNotSentAgainWhateverItsAnswer) {
  start("");
  orders.answer = -1;
  EXPECT_EQ(announce({"localhost.60"}), 1) << daemon->output();
  const std::string id = "localhost.60.0";
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(id).empty(); })) << daemon->output();
  ASSERT_TRUE(daemon->waitOutput("Received ack=-1 from JobStart for " + id, 10)) << daemon->output();
  // A second delivery would follow within a second, a new dispatch within a cycle (1 s).
  EXPECT_FALSE(zqtest::within(6, [&] { return startsOf(id).size() > 1; }))
      << startsOf(id).size() << " start orders for one dispatch";
  EXPECT_EQ(count("Failed to send JobStart transaction"), 0u);
  EXPECT_EQ(count("Pending(cur)->Idle(new)"), 0u) << "the step stays Pending";

  orders.answer = 1;
  const int64_t dispatched = startsOf(id)[0].dispatched;
  EXPECT_EQ(report(11, id, dispatched), 1);
  ASSERT_TRUE(daemon->waitOutput("Pending(cur)->Idle(new)", 10)) << daemon->output();
  // The machine that rejected it is avoided for a while (the reject delay).
}

// A parallel step that has its minimum of machines holds them, and the floating resource its
// task takes, until a negotiation assigns nothing else and it starts: a better-placed serial
// step that comes meanwhile is not given the licence; it gets it once the parallel step has
// ended. The minimum delay between negotiations leaves the time to bring it in between.
TEST_F(HoldAndDeferProgram, AParallelStepWithItsMinimumHoldsItsFloatingResources) {
  start("FLOATING_RESOURCES = lic(1)\nNEGOTIATOR_CYCLE_DELAY = 5\nNEGOTIATOR_RESCAN_QUEUE = 5\n");
  const std::string parallel = "localhost.70.0", serial = "localhost.71.0";
  EXPECT_EQ(announce({"localhost.70", 2000, 1, 2, "lic"}), 1) << daemon->output();
  ASSERT_TRUE(daemon->waitOutput("Machine localhost assigned to step " + parallel + " as processor 1.", 20));
  // Queued earlier: it ranks before the parallel step.
  EXPECT_EQ(announce({"localhost.71", 1000, 1, 1, "lic"}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(30, [&] { return !startsOf(parallel).empty() || !startsOf(serial).empty(); }));
  ASSERT_FALSE(startsOf(parallel).empty()) << "the serial step took the licence the parallel step held";
  EXPECT_TRUE(startsOf(serial).empty());
  ASSERT_TRUE(daemon->waitOutput("Pending(cur)->Starting(new)", 10));

  // The parallel step ends and gives the licence back.
  const int64_t dispatched = startsOf(parallel)[0].dispatched;
  EXPECT_EQ(report(9, parallel, dispatched), 1);
  EXPECT_EQ(report(10, parallel, dispatched, 0), 1);
  ASSERT_TRUE(daemon->waitOutput("Running(cur)->Completed(new)", 10));
  const size_t ended = daemon->output().find("Running(cur)->Completed(new)");
  ASSERT_TRUE(zqtest::within(30, [&] { return !startsOf(serial).empty(); })) << "the licence came back";
  EXPECT_GT(daemon->output().find("Sent JobStart (3) to schedd on localhost for step " + serial), ended);
  EXPECT_EQ(count("not every consumable resource"), 0u) << "a licence was charged twice";
}

}  // namespace
