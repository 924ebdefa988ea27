// Zorq_negotiator under the backfill scheduler, the real program on loopback: fake
// execute-node daemons report two machines (localhost and 127.0.0.2, one starter each), a fake
// job queue daemon sends jobs and reports on their steps. A running step holds one machine; a
// two-machine step then gets a reserved start at its end (a top dog); of two lower one-machine
// steps only the one that ends before that start is started now; once the running steps have
// ended, the two-machine step starts on both machines. Steps placed by tasks (packing,
// blocking) and by the user (a host list, a task geometry) start where their placement puts
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "tests/cm/NegotiatorProgram.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"

namespace {

// A one-step job: its step asks for `machines` whole machines for `limit` seconds.
struct JobSpec {
  std::string id;  // the job's; its step is id + ".0"
  int64_t queued;
  int machines;
  int limit;
  // Reshapes the step after it is made with its one node (of one task).
  std::function<void(Step*)> shape = nullptr;
};

Job* jobOf(const JobSpec& j) {
  Job* job = new Job;
  job->name = j.id.c_str();
  job->scheddHost = "localhost";
  job->queueDate = j.queued;
  job->credential().userName = "alice";
  Step* st = new JobStep;
  st->stepId = (j.id + ".0").c_str();
  st->stepVars().className = "small";
  st->stepVars().group = "staff";
  st->stepVars().wallClock()->hard = j.limit;
  st->stepVars().wallClock()->soft = j.limit;
  Node* n = new Node;
  n->minInstances = n->maxInstances = j.machines;
  if (j.machines > 1) st->jobType = Step::JOB_PARALLEL;
  Task* t = new Task;
  t->instanceCount = 1;
  n->addTask(t);
  st->addNode(n);
  if (j.shape) j.shape(st);
  job->addStep(st);
  return job;
}

class BackfillProgram : public zqtest::NegotiatorProgram {
 protected:
  void SetUp() override {
    zqtest::NegotiatorProgram::SetUp();
    ASSERT_TRUE(schedd.ready());
  }
  // Each machine reports one starter and one "small" initiator, or as many as given (and as
  // many of the fast-path class "express"). With staging slots, each machine also offers that
  // many data-staging starters.
  void start(int localSlots = 1, int otherSlots = 1, const std::string& settings = "", int stagingSlots = 0) {
    std::vector<zqtest::FakeStartd::RunClass> local{{"small", localSlots, 0, 0}, {"express", localSlots, 0, 0}},
        other{{"small", otherSlots, 0, 0}, {"express", otherSlots, 0, 0}};
    if (stagingSlots > 0) {
      local.push_back({"data_stage", stagingSlots, 0, 0});
      other.push_back({"data_stage", stagingSlots, 0, 0});
    }
    startNegotiator("default: type = class\nsmall: type = class\nexpress: type = class\n\tfastpath = true\n"
                    "data_stage: type = class\ndefault: type = user\ndefault: type = group\n",
                    "MAX_TOP_DOGS = 1\n" + settings, schedd.port(), localSlots, local, otherSlots, other);
  }
  int announce(const std::vector<JobSpec>& jobs) {
    std::vector<Job*> made;
    for (const JobSpec& j : jobs) made.push_back(jobOf(j));
    return zqtest::NegotiatorProgram::announce(made);
  }

  std::vector<zqtest::StartOrder> startsOf(const std::string& id) { return orders.of(id); }
  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  zqtest::StartOrders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { orders.serve(s, h); }};
};

TEST_F(BackfillProgram, ALowerStepIsBackfilledOnlyWhereItDoesNotDelayTheTopDog) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = "localhost.1.0", wide = "localhost.2.0", longer = "localhost.3.0",
                    shorter = "localhost.4.0";
  ASSERT_EQ(announce({{"localhost.1", 1000, 1, 600}}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(first).empty(); })) << daemon->output();
  const zqtest::StartOrder a = startsOf(first)[0];
  ASSERT_EQ(a.machines.size(), 1u);
  EXPECT_EQ(report(9, first, a.dispatched), 1);
  ASSERT_TRUE(daemon->waitOutput("Pending(old)->Starting(cur)->Running(new)", 10)) << daemon->output();

  // In priority order: the two-machine step, then the long and the short one-machine step.
  ASSERT_EQ(announce({{"localhost.2", 1001, 2, 100}, {"localhost.3", 1002, 1, 3600}, {"localhost.4", 1003, 1, 60}}),
            1)
      << daemon->output();
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(shorter).empty(); })) << daemon->output();
  const zqtest::StartOrder d = startsOf(shorter)[0];
  ASSERT_EQ(d.machines.size(), 1u);
  EXPECT_NE(d.machines[0], a.machines[0]) << "the short step takes the free machine";
  ASSERT_TRUE(daemon->waitOutput("BF PR: TopDog = " + wide, 10)) << daemon->output();
  // A few more cycles: the long step would delay the top dog's start and gets no order.
  EXPECT_FALSE(zqtest::within(4, [&] { return !startsOf(longer).empty() || !startsOf(wide).empty(); }));
  EXPECT_TRUE(endsWith(messagesOf(wide), "This step is a top-dog.\n")) << messagesOf(wide);
  const std::string refused = messagesOf(longer);
  // Once the short step runs no machine has a free initiator: the long step is not searched.
  EXPECT_TRUE(endsWith(refused, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"))
      << refused;
  EXPECT_NE(refused.find("Not enough resources to start now.\n"), std::string::npos) << refused;

  // Both running steps end: the two-machine step starts on both machines.
  EXPECT_EQ(report(9, shorter, d.dispatched), 1);
  EXPECT_EQ(report(10, first, a.dispatched), 1);
  EXPECT_EQ(report(10, shorter, d.dispatched), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(wide).empty(); })) << daemon->output();
  std::vector<std::string> both = startsOf(wide)[0].machines;
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"127.0.0.2", "localhost"}));
  EXPECT_TRUE(startsOf(longer).empty()) << "the long step waits for the machines the wide step took";
}

// Staged just in time: the inbound step stages on the machine the application step's window
// plans it on, the application step starts there once the inbound step has completed, and the
// outbound step, which waits for the application step, follows it there. Each machine has room
// for two steps: only the dependencies keep them apart.
TEST_F(BackfillProgram, AStagingJobsStepsStartInTurnOnTheApplicationStepsPlannedMachine) {
  ASSERT_NO_FATAL_FAILURE(start(2, 2, "DSTG_TIME = JIT\n", 2));
  const std::string name = "localhost.30", in = name + ".0", app = name + ".1", out = name + ".2";
  Job* job = new Job;
  job->name = name.c_str();
  job->scheddHost = "localhost";
  job->queueDate = 1000;
  job->credential().userName = "alice";
  // One machine each; the staging steps stage on the application step's master machine.
  struct Staged {
    std::string id;
    int flag;
    std::string after;
    int limit;
  };
  for (const Staged& k : {Staged{in, StepVars::DSTG_IN, "", 60}, Staged{app, StepVars::DSTG_APPLICATION, in, 600},
                          Staged{out, StepVars::DSTG_OUT, app, 60}}) {
    Step* st = new JobStep;
    st->stepId = k.id.c_str();
    st->stepVars().className = "small";
    st->stepVars().group = "staff";
    st->stepVars().wallClock()->hard = st->stepVars().wallClock()->soft = k.limit;
    st->stepVars().flags |= k.flag;
    st->stepVars().rare.make().dstgDependency = k.after.c_str();
    Node* n = new Node;
    Task* t = new Task;
    t->dstgNode = k.flag == StepVars::DSTG_APPLICATION ? 0 : 1;
    n->addTask(t);
    st->addNode(n);
    job->addStep(st);
  }
  ASSERT_EQ(zqtest::NegotiatorProgram::announce({job}), 1) << daemon->output();

  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(in).empty(); })) << daemon->output();
  const zqtest::StartOrder i = startsOf(in)[0];
  ASSERT_EQ(i.machines.size(), 1u);
  EXPECT_EQ(report(9, in, i.dispatched), 1);
  ASSERT_TRUE(daemon->waitOutput("DSTG: Scheduled step " + app, 10)) << daemon->output();
  // Until its inbound step has completed the application step only waits in its window.
  EXPECT_FALSE(zqtest::within(3, [&] { return !startsOf(app).empty() || !startsOf(out).empty(); }));
  EXPECT_NE(messagesOf(app).find("This application step is dependent on completion of the inbound data staging "
                                 "step " + in + ".\n"),
            std::string::npos)
      << messagesOf(app);

  EXPECT_EQ(report(10, in, i.dispatched), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(app).empty(); })) << daemon->output();
  const zqtest::StartOrder a = startsOf(app)[0];
  EXPECT_EQ(a.machines, i.machines) << "the application step runs where its data was staged";
  EXPECT_EQ(report(9, app, a.dispatched), 1);
  EXPECT_FALSE(zqtest::within(3, [&] { return !startsOf(out).empty(); })) << "the outbound step waits for it";

  EXPECT_EQ(report(10, app, a.dispatched), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(out).empty(); })) << daemon->output();
  EXPECT_EQ(startsOf(out)[0].machines, i.machines);
}

// A cycle waits the minimum delay after the one before, unless a step of a fast-path class
// arrived: then it starts at once and the step is decided on the fast path.
TEST_F(BackfillProgram, AFastPathStepStartsACycleAtOnce) {
  timing = "NEGOTIATOR_INTERVAL = 120\nNEGOTIATOR_CYCLE_DELAY = 60\n";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string plain = "localhost.1.0", fast = "localhost.2.0";
  ASSERT_EQ(announce({{"localhost.1", 1000, 1, 600}}), 1) << daemon->output();
  EXPECT_FALSE(zqtest::within(3, [&] { return !startsOf(plain).empty(); })) << "no cycle before the minimum delay";
  ASSERT_EQ(announce({{"localhost.2", 1001, 1, 600, [](Step* st) { st->stepVars().className = "express"; }}}), 1)
      << daemon->output();
  EXPECT_TRUE(zqtest::within(10, [&] { return !startsOf(fast).empty(); })) << daemon->output();
  // Well before the minimum delay after the first cycle had passed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(45));
  EXPECT_TRUE(daemon->waitOutput("Step " + fast + " belongs to fastpath class express.", 1));
  EXPECT_TRUE(daemon->waitOutput("Step " + fast + " enqueued to fastpath", 1));
  // The cycle it started decides the waiting step too.
  EXPECT_TRUE(zqtest::within(10, [&] { return !startsOf(plain).empty(); }));
}

// localhost offers 4 task slots, 127.0.0.2 offers 2: each placement below gives the same
// machines whatever order the server path holds the two in.
TEST_F(BackfillProgram, StepsPlacedByTasksOrByTheUserStartWhereTheirPlacementPutsThem) {
  ASSERT_NO_FATAL_FAILURE(start(4, 2));
  auto tasks = [](int count, int blocking) {
    return [=](Step* st) {
      UiLink<Node>* link = nullptr;
      Node* n = st->getFirstNode(link);
      n->minInstances = n->maxInstances = count;
      st->stepVars().blocking = blocking;
      st->jobType = Step::JOB_PARALLEL;
    };
  };
  // A second node of `count` tasks, and the step parallel.
  auto secondNode = [](Step* st, int count) {
    Node* n = new Node;
    n->index = 1;
    Task* t = new Task;
    t->instanceCount = count;
    n->addTask(t);
    st->addNode(n);
    st->jobType = Step::JOB_PARALLEL;
  };
  // Node by node, its machines (by name) with the instances each runs.
  using Placed = std::vector<std::vector<std::pair<std::string, int>>>;
  struct Case {
    const char* name;
    std::function<void(Step*)> shape;
    Placed placed;
  };
  const Case cases[] = {
      {"packing 5 tasks: the most free slots first", tasks(5, 1), {{{"127.0.0.2", 1}, {"localhost", 4}}}},
      {"blocks of 2 for 5 tasks: the remainder where a block still fits",
       tasks(5, 2), {{{"127.0.0.2", 2}, {"localhost", 3}}}},
      {"a host list naming the nodes' machines",
       [&](Step* st) {
         secondNode(st, 1);
         st->hostList.insert(string("127.0.0.2"));
         st->hostList.insert(string("localhost"));
         UiLink<Node>* link = nullptr;
         int i = 0;
         for (Node* n = st->getFirstNode(link); n; n = st->getNextNode(link)) n->hostIndex = i++;
       },
       {{{"127.0.0.2", 1}}, {{"localhost", 1}}}},
      {"a task geometry whose first row only localhost can hold",
       [&](Step* st) {
         UiLink<Node>* link = nullptr;
         ContextList<Task>::cursor_t c = nullptr;
         st->getFirstNode(link)->tasks.list.next(c)->instanceCount = 3;
         secondNode(st, 1);
         st->taskGeometry = "{(0,1,2) (3)}";
       },
       {{{"localhost", 1}}, {{"127.0.0.2", 1}}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "localhost." + std::to_string(10 + ++k), id = job + ".0";
    JobSpec spec{job, 1000 + k, 1, 600};
    spec.shape = c.shape;
    ASSERT_EQ(announce({spec}), 1) << daemon->output();
    ASSERT_TRUE(zqtest::within(20, [&] { return !startsOf(id).empty(); })) << messagesOf(id) << daemon->output();
    const zqtest::StartOrder o = startsOf(id)[0];
    Placed got;
    for (size_t i = 0; i < o.machines.size(); ++i) {
      if (got.size() <= static_cast<size_t>(o.nodes[i])) got.resize(static_cast<size_t>(o.nodes[i]) + 1);
      got[static_cast<size_t>(o.nodes[i])].emplace_back(o.machines[i], o.tasks[i]);
    }
    for (auto& node : got) std::sort(node.begin(), node.end());
    EXPECT_EQ(got, c.placed);
    // Done: its machines are free for the next step (the last one is left running).
    if (&c == &cases[std::size(cases) - 1]) break;
    EXPECT_EQ(report(9, id, o.dispatched), 1);
    EXPECT_EQ(report(10, id, o.dispatched), 1);
  }
}

}  // namespace
