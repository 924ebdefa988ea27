// The check of newly received steps against what the scheduler can ever run: refused steps
// end Not Run with their reasons and a JobNotRun order (65) to their job queue daemon.
#include "cm/model/NewStepCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "cm/model/JobNotRunCommand.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "tests/cm/ModelFixture.h"

namespace {

const char* const kAdmin =
    "default: type = user\n"
    "default: type = group\n"
    "default: type = class\n";

class NewStepCheckTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
    cmModel& m = cmModel::the();
    m.queue_to_schedd = [this](cmMachine* machine, OutboundTransAction* tx) {
      auto* order = dynamic_cast<JobNotRunCommand*>(tx);
      if (order)
        sent.push_back({machine->name().data(), order->stepId().data(), order->messages().data()});
      return 1;
    };
    m.dequeue_step = [this](cmStep* s) {
      queueCalls.push_back("dequeue " + std::string(s->id().data()));
    };
    m.enqueue_step = [this](cmStep* s) {
      queueCalls.push_back("enqueue " + std::string(s->id().data()) + " " +
                           Step::stateName(s->state));
    };
  }
  void TearDown() override {
    for (cmStep* s : indexed_) cmModel::the().global_steppath.dequeue(&s->stepId);
    ModelFixture::TearDown();
  }
  // A new step in the global index, with a wall-clock limit and no blocking: what every
  // scheduler accepts.
  cmStep* fresh(const char* id, int state = Step::IDLE) {
    std::string jobId = std::string(id) + "j";
    cmStep* s = step(job(jobId.c_str(), "u"), id, "small", "staff", state);
    s->stepVars().wallClock()->hard = 600;
    s->stepVars().blocking = 0;
    EXPECT_EQ(s->initialize(), 0);
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    indexed_.push_back(s);
    return s;
  }
  void check(std::initializer_list<const char*> ids) {
    UiList<string> list;
    std::vector<string*> held;
    for (const char* id : ids) {
      held.push_back(new string(id));
      list.insert_last(held.back());
    }
    check_new_steps(&list);
    list.destroy();
    for (string* s : held) delete s;
  }

  struct Sent {
    std::string machine, step, messages;
  };
  std::vector<Sent> sent;
  std::vector<std::string> queueCalls;
  std::vector<cmStep*> indexed_;
};

// Each step fails one check of the default scheduler.
TEST_F(NewStepCheckTest, DefaultSchedulerLimitations) {
  struct Case {
    const char* what;
    std::function<void(cmStep*)> make;
    const char* reason;
  } cases[] = {
      {"two nodes", [](cmStep* s) { s->addNode(new Node); },
       "does not support multiple tasks per node"},
      {"a task of two instances",
       [](cmStep* s) {
         UiLink<Node>* l = nullptr;
         Task* t = new Task;
         t->instanceCount = 2;
         s->getFirstNode(l)->addTask(t);
       },
       "does not support multiple tasks per node"},
      {"two adapter requests",
       [](cmStep* s) {
         s->addAdapterReq(new AdapterReq("sn_all", "MPI", 1, 0, 1, 0));
         s->addAdapterReq(new AdapterReq("sn_all", "LAPI", 1, 0, 1, 0));
       },
       "multiple adapter requirements"},
      {"a user-space request for two instances",
       [](cmStep* s) { s->addAdapterReq(new AdapterReq("sn_all", "MPI", 1, 0, 2, 0)); },
       "adapter requests for more than one instance"},
      {"task geometry",
       [](cmStep* s) {
         string err;
         s->setTaskGeometry("{(0)}", err);
       },
       "task geometry function"},
      {"interactive", [](cmStep* s) { s->job->interactive = 1; }, "interactive jobsteps"},
      {"blocking", [](cmStep* s) { s->stepVars().blocking = 4; }, "the blocking function"},
      {"restart on the same nodes", [](cmStep* s) { s->stepVars().flags |= StepVars::RESTART_ON_SAME_NODES; },
       "restart on same node"},
  };
  int n = 0;
  for (const Case& c : cases) {
    sent.clear();
    const std::string id = "d." + std::to_string(n++) + ".0";
    cmStep* s = fresh(id.c_str());
    c.make(s);
    check({id.c_str()});
    EXPECT_EQ(s->state, Step::NOT_RUN) << c.what;
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].step, id);
    EXPECT_EQ(sent[0].machine, "schedd1.example.org");
    EXPECT_NE(sent[0].messages.find(c.reason), std::string::npos)
        << c.what << ": " << sent[0].messages;
    EXPECT_NE(sent[0].messages.find("2544-8"), std::string::npos) << c.what;
  }
}

TEST_F(NewStepCheckTest, RefusedStepIsRequeuedNotRunWithItsReasons) {
  // A step on hold (a held arrival is placed Idle with its hold bits, then held).
  cmStep* s = fresh("r.1.0");
  s->state = Step::HOLD;
  s->addNode(new Node);
  s->flags |= cmStep::IMMEDIATE;
  s->addMessage("old text");
  LogCapture log(D_ALWAYS);
  check({"r.1.0"});
  EXPECT_EQ(queueCalls, (std::vector<std::string>{"dequeue r.1.0", "enqueue r.1.0 Not Run"}));
  EXPECT_EQ(s->previousState, Step::HOLD);
  EXPECT_EQ(s->reportedState, Step::NOT_RUN);
  const std::string messages = s->getMessages().data();
  EXPECT_EQ(messages.find("old text"), std::string::npos);  // cleared first
  EXPECT_NE(messages.find("2544-852"), std::string::npos);
  EXPECT_TRUE(cmModel::the().immediate_steps_list.empty());
  EXPECT_TRUE(
      log.contains("Step r.1.0 cannot be scheduled because of the following reasons: "
                   "The default scheduler does not support multiple tasks per node."));
  EXPECT_TRUE(
      log.contains("Sent JobNotRunCommand to schedd on schedd1.example.org for step r.1.0"));
}

TEST_F(NewStepCheckTest, BackfillNeedsAWallClockLimitOnly) {
  cmModel::the().scheduler_type = 1;
  cmStep* multi = fresh("b.1.0");
  multi->addNode(new Node);  // fine under backfill
  cmStep* unlimited = fresh("b.2.0");
  unlimited->stepVars().wallClock()->hard = -1;
  unlimited->addNode(new Node);
  check({"b.1.0", "b.2.0"});
  EXPECT_EQ(multi->state, Step::IDLE);
  EXPECT_EQ(unlimited->state, Step::NOT_RUN);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].messages.find("2544-851 Wall_clock_limit not specified"), std::string::npos);
  EXPECT_EQ(sent[0].messages.find("2544-852"), std::string::npos);
}

TEST_F(NewStepCheckTest, ExternalSchedulerChecksNothing) {
  cmModel::the().scheduler_type = 2;
  cmStep* s = fresh("x.1.0");
  s->addNode(new Node);
  s->stepVars().wallClock()->hard = -1;
  check({"x.1.0"});
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_TRUE(sent.empty());
}

TEST_F(NewStepCheckTest, ImmediateStepsAreListedOnceAndOtherStatesPassedOver) {
  cmStep* s = fresh("i.1.0");
  s->flags |= cmStep::IMMEDIATE;
  cmStep* running = fresh("i.2.0", Step::RUNNING);
  running->addNode(new Node);
  check({"i.1.0", "nosuch.1.0", "i.2.0"});
  check({"i.1.0"});
  EXPECT_EQ(cmModel::the().immediate_steps_list, (std::vector<cmStep*>{s}));
  EXPECT_EQ(running->state, Step::RUNNING);
  EXPECT_TRUE(sent.empty());
  cmModel::the().immediate_steps_list.clear();
}

TEST(JobNotRunOrder, SendsTheIdAndTheMessagesTakenAtConstruction) {
  cmStep* s = new cmStep;
  s->get_ref("test");
  s->stepId = "h.9.0";
  s->setMessages("why not\n");
  JobNotRunCommand* order = new JobNotRunCommand(s);
  order->get_ref("test");
  s->setMessages("changed later");
  s->rel_ref("test");  // the order does not need the step any more

  auto ackWith = [](int value) {
    auto* mem = new MemoryConnection;
    ZqStream out(mem);
    out.encode();
    out.route(value);
    out.endofrecord(1);
    return mem->written();
  };
  // Primed as a machine queue primes its streams: the record layer reads after a first skip.
  auto prime = [](ZqStream& st) {
    st.decode();
    st.skiprecord();
    st.encode();
  };
  std::vector<char> ack = ackWith(1);
  auto* conn = new MemoryConnection(ack.data(), static_cast<unsigned>(ack.size()));
  {
    ZqStream stream(conn);
    prime(stream);
    order->executeCommand(&stream);
    EXPECT_EQ(order->getStatus(), 1);
    const std::vector<char>& sentBytes = conn->written();
    ZqStream in(new MemoryConnection(sentBytes.data(), static_cast<unsigned>(sentBytes.size())));
    in.decode();
    string id, messages;
    ASSERT_TRUE(in.skiprecord() && in.route(id) && in.route(messages));
    EXPECT_STREQ(id.data(), "h.9.0");
    EXPECT_STREQ(messages.data(), "why not\n");
  }
  order->rel_ref("test");

  // Any answer but 1 fails the order.
  JobNotRunCommand* refused = nullptr;
  {
    cmStep* t = new cmStep;
    t->get_ref("test");
    t->stepId = "h.9.1";
    refused = new JobNotRunCommand(t);
    refused->get_ref("test");
    t->rel_ref("test");
  }
  std::vector<char> no = ackWith(0);
  ZqStream stream(new MemoryConnection(no.data(), static_cast<unsigned>(no.size())));
  prime(stream);
  refused->executeCommand(&stream);
  EXPECT_EQ(refused->getStatus(), 0);
  refused->rel_ref("test");
}

}  // namespace
