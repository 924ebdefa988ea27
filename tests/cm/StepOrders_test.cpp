// The negotiator's smaller orders over the machines' real queues, to a fake daemon on loopback
// that stands in for both the job queue daemon and the execute-node daemon: every order
// arrives with its fields in order, in the order it was queued; the flags order follows the
// daemon's version; an answer other than 1 fails only the orders that need it (a preempt or
// resume refused with 0 is not tried again); and a move
// whose job queue daemon cannot be reached is tried four times, then puts its steps back.
#include "cm/trans/StepOrders.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/model/JobNotRunCommand.h"
#include "cm/machine/MachineMonitor.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/ParmRecord.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeOrders.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/TestSteps.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using zqtest::FakePeer;
using zqtest::TestCluster;

using zqtest::FakeDaemon;
using zqtest::Order;

// The cluster, the fake daemon and the negotiator are built once for the suite; steps and jobs
// belong to a single test. Whatever a test changes on the shared objects has to be reset, here or
// in the test.
class StepOrdersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new TestCluster;
    // The fake daemon has to exist before the configuration is written, because its port goes into
    // it.
    peer = new FakeDaemon;
    // The fake job queue daemon reads the parameter records as a job queue daemon does.
    register_parameter_records();
    std::string admin = cluster->writeFile(
        "Zorq_admin",
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "carol: type = user\n\tmaxqueued = 1\n"
        "dave: type = user\n\tmaxqueued = 1\n"
        "default: type = machine\n"
        "localhost: type = machine\n");
    std::string port = std::to_string(peer->port());
    // Both daemon ports name the same fake peer, so it receives the orders of the schedd queue and
    // of the startd queue, and tests tell them apart by order number.
    std::string conf = cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " + port +
        "\nSTARTD_STREAM_PORT = " + port +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_orders", &src);
    cmModel::reset();
    // The negotiator is built after the configuration is loaded and the model is reset, so that it
    // starts from this suite's settings.
    daemon = new cm;
  }
  static void TearDownTestSuite() {
    delete daemon;
    daemon = nullptr;
    cmModel::reset();
    delete peer;
    delete cluster;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(peer->ready());
    // The peer is shared, so orders recorded for an earlier test would otherwise be counted in
    // this one.
    peer->clear();
    local = machine("localhost");
    ASSERT_NE(local, nullptr);
    // A test may lower the version known for this machine, so each one starts again from the
    // current version.
    local->setLastKnownVersion(ZqStream::CURRENT_VERSION);
    // A failed order waits for the next drain, not for the queue's clock.
    for (MachineQueue* q : {local->scheddQueue(), local->startdQueue()})
      q->setRetryPolicy({10, 600, 600});
  }
  void TearDown() override {
    // Cancelled first, so that no order left over from the test is still waiting to be sent when
    // its step is taken apart below.
    for (MachineQueue* q : {local->scheddQueue(), local->startdQueue()}) q->cancelTransactions();
    cmtest::terminateSteps(daemon, queued_);
    for (cmJob* j : jobs_) {
      // Each step is taken off its job, and the job out of the model's job path, while the
      // fixture's references still keep both alive; the references are given up last.
      for (cmStep* s : queued_)
        if (s->job == j) j->removeStep(s);
      cmModel::the().jobpath.dequeue(&j->name);
    }
    for (cmStep* s : queued_) s->rel_ref("test");
    for (cmStep* s : bare_) s->rel_ref("test");
    for (cmJob* j : jobs_) j->rel_ref("test");
    queued_.clear();
    bare_.clear();
    jobs_.clear();
  }

  static cmMachine* machine(const char* name) {
    return dynamic_cast<cmMachine*>(Machine::get_machine(name));
  }

  // A step that only the orders know: its id and its job queue daemon's machine.
  cmStep* bareStep(const char* id) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->stepId = id;
    // The step's pointer to the machine counts as a reference of its own, so one is taken before
    // the pointer is stored.
    local->get_ref("test");
    s->schedd_machine = local;
    bare_.push_back(s);
    return s;
  }

  cmJob* job(const char* id, const char* owner) {
    cmJob* j = new cmJob;
    j->get_ref("test");
    j->name = id;
    j->queueDate = 1000;
    j->scheddHost = "localhost";
    // The owner name selects the user stanza, and with it the limit on queued steps that the move
    // test relies on for carol and dave.
    j->credential().userName = owner;
    cmModel::the().jobpath.enqueue(j, &j->name);
    jobs_.push_back(j);
    return j;
  }

  // A one-node step of the job, entered as the intake enters it and placed on its queues.
  cmStep* queuedStep(cmJob* j, const char* id, int flags = 0) {
    cmStep* s = cmtest::oneNodeStep(id);
    s->get_ref("test");
    // The flags must be in place before initialize() and the queueing: a step given USER_HOLD here
    // has to come out in state HOLD.
    s->flags |= flags;
    // The step joins its job before initialize(), so the job and its owner are there when the step
    // is admitted.
    j->addStep(s);
    queued_.push_back(s);
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    daemon->lockQueues("test");
    daemon->stepQueues().add_step_queue(s);
    daemon->unlockQueues("test");
    return s;
  }

  // Marks the step as being moved, the way the move command does.
  void markMoving(cmStep* s) {
    // The queue lock is taken before the step's write lock, and the two are released in reverse
    // order.
    daemon->lockQueues("test");
    Step::writeLock(s, "test", __LINE__);
    // The step leaves its queues under its old flags and enters them again with MOVING set, so its
    // place is never left over from flags it no longer has.
    daemon->dequeue_step(s);
    s->flags |= Step::MOVING;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    daemon->unlockQueues("test");
  }

  static inline TestCluster* cluster = nullptr;
  static inline FakeDaemon* peer = nullptr;
  // Starts as a failure value, so SetUp() stops the tests unless the load really ran and returned
  // 0.
  static inline int loaded = -1;
  static inline cm* daemon = nullptr;
  cmMachine* local = nullptr;
  // The lists are kept apart because teardown treats them differently: bare steps are just
  // released, queued ones are first terminated and taken off their jobs.
  std::vector<cmStep*> bare_, queued_;
  std::vector<cmJob*> jobs_;
};

// Combined with the order number to give the route flag expected of a relayed order: 95 is 0x5f,
// so order 95 must arrive with 0x3200005f.
constexpr RouteFlag_t kRelayed = 0x32000000;

TEST_F(StepOrdersTest, OrdersArriveWithTheirFieldsInTheOrderQueued) {
  cmStep* s = bareStep("localhost.1.0");
  s->flags = Step::USER_HOLD;
  s->userHoldTime = 1700000000;
  s->user_hold_total = 60;
  s->system_hold_time = 1700000100;
  s->stepVars().userPriority = 7;
  s->setMessages("no machine fits");
  local->setLastKnownVersion(161);

  auto* modify = new ZqModifyParms;
  modify->addChange(12, Element::allocate_int(3));
  modify->steps.insert(string("localhost.1.0"));
  auto* move = new ZqMoveJobParms;
  move->jobId = "localhost.1";
  move->targetCluster = "east";
  // This move has no steps to put back; here only the fields it sends matter.
  Vector<cmStep*> none;
  Vector<string> down;
  down.insert(string("m1"));
  down.insert(string("m2"));

  MachineQueue* q = local->scheddQueue();
  // The queue is held until the nine orders are in it. Otherwise the first could be delivered
  // while the rest were still being added, and the pending count below would depend on timing.
  q->block();
  LogCapture log(D_FULLDEBUG);
  local->queueSchedd(new JobFlagsCommand(s));
  local->queueSchedd(new JobPrioCommand(s));
  local->queueSchedd(new ModifyJobOutboundTransaction(modify));
  local->queueSchedd(new PreemptJobOutboundTransaction(s->id(), string("localhost.9.0")));
  local->queueSchedd(new ResumeJobOutboundTransaction(s->id()));
  local->queueSchedd(new JobTerminateCommand(s, string("alice"), 1));
  local->queueSchedd(new JobNotRunCommand(s));
  local->queueSchedd(new MachineDownCommand(s, down));
  local->queueSchedd(new MoveJobOutboundTransaction(move, local, none));
  // Being given the step does not by itself list an order there: five of the nine take the step
  // pointer, and four are counted.
  EXPECT_EQ(s->pendingTransactionCount(), 4);  // the step orders are listed on the step
  q->unBlockQueue();
  q->drain();
  ASSERT_TRUE(peer->waitOrders(9));

  struct Want {
    int number;
    bool relayed;
    std::vector<std::string> fields;
  };
  // In the first row 16 is the USER_HOLD flag in decimal, followed by the hold total of 60, the
  // user hold time and the system hold time. The machines that are down travel as one field,
  // joined by a comma.
  const std::vector<Want> want = {
      {4, false, {"localhost.1.0", "16", "60", "1700000000", "1700000100"}},
      {5, false, {"localhost.1.0", "7"}},
      {35, true, {"12", "localhost.1.0", "1", "3", ""}},
      {95, true, {"localhost.1.0", "localhost.9.0"}},
      {96, true, {"localhost.1.0"}},
      {133, false, {"localhost.1.0", "alice", "1"}},
      {65, false, {"localhost.1.0", "no machine fits"}},
      {2, false, {"localhost.1.0", "m1,m2"}},
      {143, false, {"localhost.1", "east"}},
  };
  const std::vector<Order> got = peer->orders();
  // An ASSERT, because the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].number);
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].route_flag, (want[i].relayed ? kRelayed : 0) | want[i].number);
    EXPECT_EQ(got[i].fields, want[i].fields);
  }
  // An order recorded by the peer may not be finished on the sending side yet, so the count is
  // polled until it reaches zero.
  EXPECT_TRUE(zqtest::within(10, [&] { return s->pendingTransactionCount() == 0; }));
  EXPECT_EQ(q->queuedCount(), 0);
  // The flags appear in hexadecimal in the log, so the field 16 above is the value 10 here.
  for (const char* line :
       {"Sent JOB_FLAGS (4) for localhost.1.0", "Sending _flags value 10 for localhost.1.0 to Schedd",
        "Sent JOB_PRIO (5) for localhost.1.0",
        "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.",
        "Sent JOB_VACATE (133) for localhost.1.0 by alice", "Sent JOB_NOTRUN (65) for localhost.1.0",
        "Sent MachineDown transaction for localhost.1.0",
        "Received ack=1 from MachineDown for localhost.1.0",
        "MoveJobOutboundTransaction::do_command(): Sending MoveJob data to Schedd on localhost."})
    EXPECT_EQ(log.count(line), 1) << line;
}

TEST_F(StepOrdersTest, FlagsOrderFollowsTheDaemonsVersionWithTheMaskAndClampedTimes) {
  cmStep* s = bareStep("localhost.1.0");
  // 0x20 (held by the user limit), 0x2000 and 0x2000000 are the negotiator's own.
  s->flags = 0x2000000 | 0x4000 | 0x2000 | 0x20 | Step::USER_HOLD | Step::SYSTEM_HOLD;
  s->user_hold_total = 5000000000LL;  // beyond 32 bits: clamped, not wrapped
  s->userHoldTime = 1700000000;
  s->system_hold_time = 1700000100;
  struct Row {
    int version;
    std::vector<std::string> fields;
  };
  // With the negotiator's own flags masked out, 0x4000 + 0x10 + 0x8 = 0x4018, which is 16408.
  // Version 160 adds the hold total, clamped from 5000000000 to 2147483647, and the user hold
  // time; 161 adds the system hold time.
  const std::vector<Row> rows = {
      {159, {"localhost.1.0", "16408"}},
      {160, {"localhost.1.0", "16408", "2147483647", "1700000000"}},
      {161, {"localhost.1.0", "16408", "2147483647", "1700000000", "1700000100"}},
  };
  LogCapture log(D_FULLDEBUG);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    peer->clear();
    // Only the peer's version changes from row to row, and the test does not touch the machine's
    // last known version, so the number of fields has to follow what the peer reports.
    peer->setVersion(row.version);
    local->queueSchedd(new JobFlagsCommand(s));
    ASSERT_TRUE(peer->waitOrders(1));
    EXPECT_EQ(peer->orders()[0].fields, row.fields);
  }
  peer->setVersion(ZqStream::CURRENT_VERSION);
  EXPECT_EQ(log.count("Sending _flags value 4018 for localhost.1.0 to Schedd"), 3);
}

TEST_F(StepOrdersTest, AnAnswerOtherThanOneFailsOnlyTheOrdersThatNeedIt) {
  cmStep* s = bareStep("localhost.1.0");
  Vector<string> down;
  down.insert(string("m1"));
  struct Row {
    int number;
    bool startd;
    // When false, any answer completes the order, even 0 or -1, and only a missing answer fails
    // it.
    bool needsOne;
    const char* errorLine;  // logged when no answer comes
    // A factory, because each answer is tried on a fresh order, and a failed case needs one more
    // to clear the queue.
    std::function<OutboundTransAction*()> make;
    // Answered 0: the daemon refused the order for the step's state; asking again is useless.
    const char* refusedLine = nullptr;
  };
  const std::vector<Row> rows = {
      {4, false, true, "Error receiving JOB_FLAGS ack from localhost",
       [&] { return new JobFlagsCommand(s); }},
      {5, false, true, "Error receiving JOB_PRIO ack from localhost",
       [&] { return new JobPrioCommand(s); }},
      {95, false, true, "Error receiving Preempt command ack from localhost",
       [&] { return new PreemptJobOutboundTransaction(s->id(), string()); },
       "Preempt command for step localhost.1.0 refused by schedd on localhost"},
      {96, false, true, "Error receiving Resume command ack from localhost",
       [&] { return new ResumeJobOutboundTransaction(s->id()); },
       "Resume command for step localhost.1.0 refused by schedd on localhost"},
      {133, false, true, "Error receiving JOB_REMOVE ack from localhost",
       [&] { return new JobTerminateCommand(s, string("root"), 0); }},
      {65, false, true, "Error receiving JOB_NOTRUN ack from localhost",
       [&] { return new JobNotRunCommand(s); }},
      {2, false, false, "Error receiving MachineDown ack from localhost",
       [&] { return new MachineDownCommand(s, down); }},
      {90, true, false, "Error receiving STEP_LIMIT ack from localhost",
       [&] { return new StepLimitOutboundTransaction(StepLimitOutboundTransaction::HARD_LIMIT,
                                                     s->id()); }},
  };
  for (const Row& row : rows) {
    for (int ack : {0, -1, int(FakeDaemon::NO_ANSWER)}) {
      SCOPED_TRACE(std::to_string(row.number) + " answered " + std::to_string(ack));
      peer->clear();
      peer->answer(row.number, ack);
      MachineQueue* q = row.startd ? local->startdQueue() : local->scheddQueue();
      auto queue = [&](OutboundTransAction* tx) {
        return row.startd ? local->queueStartd(tx) : local->queueSchedd(tx);
      };
      LogCapture log(D_ALWAYS | D_FULLDEBUG);
      OutboundTransAction* tx = row.make();
      // The test's own reference keeps the order alive after the queue drops it, so a count of 1
      // below means that the queue is done with it.
      tx->get_ref(nullptr);
      ASSERT_EQ(queue(tx), 1);
      // Only 0 counts as a refusal, and only for preempt and resume; -1 still fails those two.
      const bool refused = row.refusedLine && ack == 0;
      // For order 95 the answer 0 is a refusal, while -1 and no answer are failures. For order 2
      // both 0 and -1 complete it, and only no answer fails.
      const bool failed = (row.needsOne || ack == FakeDaemon::NO_ANSWER) && !refused;
      if (failed) {
        // A failed delivery goes back to the head of its queue for another attempt (it left
        // the queue while it was delivered).
        EXPECT_TRUE(zqtest::within(
            10, [&] { return peer->orders().size() == 1 && q->queuedCount() == 1; }));
      } else {
        EXPECT_TRUE(zqtest::within(10, [&] { return tx->display_ref() == 1; }));
        EXPECT_EQ(q->queuedCount(), 0);
      }
      EXPECT_EQ(peer->orders().size(), 1u);
      // The line reports a missing answer, not a bad one, so 0 and -1 must not produce it.
      EXPECT_EQ(log.count(row.errorLine), ack == FakeDaemon::NO_ANSWER ? 1 : 0);
      if (row.refusedLine) {
        EXPECT_EQ(log.count(row.refusedLine), refused ? 1 : 0);
      }
      if (row.number == 2 && ack == 0) {
        EXPECT_EQ(log.count("Received ack=0 from MachineDown for localhost.1.0"), 1);
      }
      tx->rel_ref(nullptr);
      if (failed) {
        // The queue waits long after a failure: one delivery made at once clears that.
        q->cancelTransactions();
        peer->answer(row.number, 1);
        ASSERT_EQ(queue(row.make()), 1);
        q->drain();
        // The failed attempt and the one just delivered; a third would mean the cancelled order
        // had been sent after all.
        EXPECT_EQ(peer->orders().size(), 2u);
      }
    }
  }
  // Whether an order was delivered, refused or cancelled, it must have left the step's list.
  EXPECT_EQ(s->pendingTransactionCount(), 0);
}

TEST_F(StepOrdersTest, StepLimitOrderNamesItsKind) {
  const std::vector<std::pair<int, const char*>> rows = {
      {StepLimitOutboundTransaction::HARD_LIMIT, "Hard Wall Clock"},
      {StepLimitOutboundTransaction::SOFT_LIMIT, "Soft Wall Clock"},
  };
  for (auto& [kind, label] : rows) {
    SCOPED_TRACE(label);
    peer->clear();
    LogCapture log(D_DAEMON);
    local->queueStartd(new StepLimitOutboundTransaction(kind, string("localhost.1.0")));
    ASSERT_TRUE(peer->waitOrders(1));
    const Order o = peer->orders()[0];
    EXPECT_EQ(o.number, 90);
    // The kind travels as a number after the step id; the wording Hard or Soft is found only in
    // the log.
    EXPECT_EQ(o.fields, (std::vector<std::string>{"localhost.1.0", std::to_string(kind)}));
    EXPECT_EQ(log.count("Sent STEP_LIMIT (90) for " + std::string(label) +
                        " limit for step localhost.1.0 to localhost"),
              1);
  }
}

TEST_F(StepOrdersTest, UnreachableMoveIsTriedFourTimesThenItsStepsGoBack) {
  // Nothing listens at the target in either row. Only the flag saying its daemon is up differs:
  // flagged up, the order gets four attempts; flagged down, it gives up after the first.
  struct Row {
    bool targetUp;
    int attempts;
  };
  int n = 0;
  for (const Row row : {Row{true, 4}, Row{false, 1}}) {
    // The steps of the first row stay queued until teardown and would use up a shared owner's
    // limit of one, so the second row has an owner of its own.
    const std::string owner = row.targetUp ? "carol" : "dave";
    SCOPED_TRACE(row.targetUp ? "target up" : "target down");
    const std::string base = "localhost." + std::to_string(10 + n++);
    // The owner may have one step queued: the second one is held back, and a held step waits.
    cmJob* j = job(base.c_str(), owner.c_str());
    // The order of creation matters: the first step takes the owner's only place, so the second is
    // the one held back.
    cmStep* admitted = queuedStep(j, (base + ".0").c_str());
    cmStep* heldBack = queuedStep(j, (base + ".1").c_str());
    cmStep* held = queuedStep(j, (base + ".2").c_str(), Step::USER_HOLD);
    ASSERT_EQ(admitted->state, Step::IDLE);
    ASSERT_EQ(heldBack->state, Step::NOT_QUEUED);
    ASSERT_EQ(held->state, Step::HOLD);
    // Taken before the order exists, so the comparison at the end shows that every reference the
    // move took on the step was given back.
    const int refs = admitted->display_ref();
    for (cmStep* s : {admitted, heldBack, held}) markMoving(s);

    // A job queue daemon on a loopback address and a port where nothing listens.
    cmMachine* target = machine("127.0.0.2");
    ASSERT_NE(target, nullptr);
    target->scheddQueue()->setQueueParameters("schedd", zqtest::freePort(), SOCKET_STREAM);
    row.targetUp ? target->setFlag(cmMachine::SCHEDD_UP) : target->clearFlag(cmMachine::SCHEDD_UP);

    auto* parms = new ZqMoveJobParms;
    parms->jobId = base.c_str();
    Vector<cmStep*> steps;
    for (cmStep* s : {admitted, heldBack, held}) steps.insert(s);
    auto* move = new MoveJobOutboundTransaction(parms, target, steps);
    move->get_ref(nullptr);
    LogCapture log(D_ALWAYS | D_MUSTER | D_QUEUE);
    ASSERT_EQ(target->queueSchedd(move), 1);
    MachineQueue* q = target->scheddQueue();
    // Each drain makes the next attempt at once; the queue lets go once the order gave up.
    ASSERT_TRUE(zqtest::within(30, [&] {
      // Looked at before draining, so nothing more is drained once only the test's reference is
      // left.
      if (move->display_ref() == 1) return true;
      q->drain();
      return false;
    }));
    EXPECT_EQ(log.count("Cannot connect to 127.0.0.2"), row.attempts);
    // The last attempt announces no retry: four attempts give three of these lines, a single
    // attempt gives none, and the final failure has its own line below.
    EXPECT_EQ(log.count("Failed to send MoveJobCmd to Schedd on 127.0.0.2, will retry."),
              row.attempts - 1);
    EXPECT_EQ(log.count("Job " + base + " cannot be moved, cannot connect to the schedd on 127.0.0.2."),
              1);
    EXPECT_EQ(move->retryCount(), row.attempts);
    move->rel_ref(nullptr);

    for (cmStep* s : {admitted, heldBack, held}) EXPECT_FALSE(s->flags & Step::MOVING) << s->id().data();
    EXPECT_EQ(admitted->state, Step::IDLE);
    EXPECT_TRUE(daemon->stepQueues().inGlobalWait(admitted));
    // The held-back step was admitted anew, and its owner's limit held it back again.
    EXPECT_EQ(heldBack->state, Step::NOT_QUEUED);
    // The capture began after the steps were first queued, so the one line counted here comes from
    // the new admission after the move failed.
    EXPECT_EQ(log.count("Step " + base + ".1 not queued; user " + owner + " at max queued."), 1);
    EXPECT_EQ(held->state, Step::HOLD);
    EXPECT_TRUE(daemon->stepQueues().inHold(held));
    // A difference would mean that the failed move, or putting the step back on its queue, had
    // left a reference behind or dropped one too many.
    EXPECT_EQ(admitted->display_ref(), refs);
  }
}

}  // namespace
