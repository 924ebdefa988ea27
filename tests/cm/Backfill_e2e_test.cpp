// Zorq_negotiator under the backfill scheduler, the real program on loopback: fake
// execute-node daemons report two machines (localhost and 127.0.0.2, one starter each), a fake
// job queue daemon sends jobs and reports on their steps. A running step holds one machine; a
// two-machine step then gets a reserved start at its end (a top dog); of two lower one-machine
// steps only the one that ends before that start is started now; once the running steps have
// ended, the two-machine step starts on both machines. Steps placed by tasks (packing,
// blocking) and by the user (a host list, a task geometry) start where their placement puts
// them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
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
#include "tests/cm/FakeStartd.h"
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

class BackfillProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    register_jobstep_records();
    register_shared_records();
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
    EXPECT_EQ(WEXITSTATUS(status), 0) << daemon->output();
  }

  // Each machine reports one starter and one "small" initiator, or as many as given.
  void start(int localSlots = 1, int otherSlots = 1) {
    std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = class\nsmall: type = class\ndefault: type = user\n"
                      "default: type = group\ndefault: type = machine\nlocalhost: type = machine\n"
                      "127.0.0.2: type = machine\n");
    std::string conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nMACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = localhost\n" +
        "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 1\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
        "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE\n");
    daemon = std::make_unique<zqtest::DaemonProcess>("cm/Zorq_negotiator", conf,
                                                     std::vector<std::string>{"-f", "-c", cluster.comm()},
                                                     cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(zqtest::within(20, [&] {
      return zqtest::listening(stream_port) && zqtest::listening(collector_port);
    })) << daemon->output();
    for (const char* name : {"localhost", "127.0.0.2"}) {
      zqtest::FakeStartd::Report report;
      report.name = name;
      if (std::string(name) != "localhost") report.address = name;
      report.configtime = 1000;
      report.runpolicy = true;
      const int slots = std::string(name) == "localhost" ? localSlots : otherSlots;
      report.max_tasks = slots;
      report.classes = {{"small", slots, 0, 0}};
      ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
      ASSERT_TRUE(daemon->waitOutput(std::string("Adding machine ") + name + " to server list", 10))
          << daemon->output();
    }
    zqtest::sendAsSchedd(stream_port, 19, [](ZqStream& s) {
      auto* rec = new ZqMachine;
      rec->get_ref(nullptr);
      rec->setName("localhost");
      rec->schedd_state = ZqMachine::SCHEDD_AVAIL;
      datum* buffer = record_buffer(rec);
      rec->rel_ref(nullptr);
      datum d = *buffer;
      delete buffer;
      const bool ok = s.route(&d) != 0;
      delete[] d.dptr;
      return ok;
    });
    ASSERT_TRUE(daemon->waitOutput("User and group queues after send all jobs", 10)) << daemon->output();
  }

  // The jobs in one job arrival (7), so that one cycle sees them all.
  int announce(const std::vector<JobSpec>& jobs) {
    return zqtest::sendAsSchedd(stream_port, 7, [&](ZqStream& s) {
      bool ok = true;
      for (const JobSpec& j : jobs) {
        Job* job = jobOf(j);
        Element* e = job;
        ok = ok && Element::route_element(s, e) != 0;
        delete job;
      }
      Element* end = Element::allocate_int(0);
      ok = ok && Element::route_element(s, end) != 0;
      Element::free_elem(end);
      return ok;
    });
  }

  // 9 started, 10 completed: the step id and the dispatch it is about (10: with code 0).
  int report(int number, const std::string& id, int64_t dispatched) {
    return zqtest::sendAsSchedd(stream_port, number, [&](ZqStream& s) {
      string step = id.c_str();
      int when = static_cast<int>(dispatched);
      int code = 0;
      bool ok = s.route(step) && s.route(when);
      if (number == 10) ok = ok && s.route(code);
      return ok;
    });
  }

  // The step's messages as the job query (31) shows them.
  std::string messagesOf(const std::string& id) {
    QueryParms parms;
    parms.flags = 0;
    parms.steps.insert(string(id.c_str()));
    SocketConnection* c = zqtest::connectTcp(stream_port);
    if (c == nullptr) return "(no connection)";
    ZqStream s(c);
    if (!zqtest::sendHeader(s, 31, true)) return "(no header)";
    s.encode();
    Element* e = &parms;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return "(not sent)";
    s.decode();
    std::string out = "(step not answered)";
    for (;;) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return out;
      if (got->sub_type() != KIND_Job) {
        Element::free_elem(got);
        return out;
      }
      auto* j = static_cast<Job*>(got);
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        if (id == st->id().data()) out = st->getMessages().data();
      Element::free_elem(got);
    }
  }

  std::vector<zqtest::StartOrder> startsOf(const std::string& id) { return orders.of(id); }
  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  zqtest::TestCluster cluster;
  zqtest::FakeStartd startd;
  zqtest::StartOrders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { orders.serve(s, h); }};
  const int stream_port = zqtest::freePort();
  const int collector_port = zqtest::freePort();
  std::unique_ptr<zqtest::DaemonProcess> daemon;
};

TEST_F(BackfillProgram, ALowerStepIsBackfilledOnlyWhereItDoesNotDelayTheTopDog) {
  start();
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

// localhost offers 4 task slots, 127.0.0.2 offers 2: each placement below gives the same
// machines whatever order the server path holds the two in.
TEST_F(BackfillProgram, StepsPlacedByTasksOrByTheUserStartWhereTheirPlacementPutsThem) {
  start(4, 2);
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
