// Orders about a step: while a machine queue holds them they are listed on the step, a
// terminating step purges them at once, and every reference comes back. Then the orders that
// leave through a real job queue daemon queue reach a fake job queue daemon with their fields.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cm/trans/StepTransactions.h"
#include "cm/daemon/cm.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/QueueFixture.h"
#include "tests/support/DaemonTest.h"

namespace {

using zqtest::FakePeer;
using zqtest::TestCluster;

// The three orders sit in a blocked queue, so nothing leaves while the counts are read. By the
// time an order is queued it is listed on the step and holds one reference to it; the purge must
// undo both and empty the queue as well.
TEST(StepTransactions, PurgingWaitingOrdersLogsOnceAndGivesEveryReferenceBack) {
  cmStep* step = new cmStep;
  step->get_ref("test");
  step->stepId = "h.1.0";
  const int before = step->display_ref();
  MachineQueue* queue = new MachineQueue("", 0, SOCKET_NONE);  // holds its own reference
  // Blocked before the first order goes in, so that all three are still waiting when the purge
  // comes.
  queue->block();
  std::vector<OutboundTransAction*> sent;
  for (int mode : {0, 1, 2}) {
    auto* tx = new JobTerminateCommand(step, string("root"), mode);
    // The test's own reference keeps the order alive after the purge, so that purged() and
    // dequeued() can still be called on it in the loop below.
    tx->get_ref(nullptr);
    sent.push_back(tx);
    ASSERT_EQ(queue->enQueue(tx, nullptr), 1);
  }
  EXPECT_EQ(step->pendingTransactionCount(), 3);
  EXPECT_EQ(step->display_ref(), before + 3);
  {
    LogCapture log(D_FULLDEBUG);
    step->purgeTransActions();
    EXPECT_EQ(log.count("purging 3 transactions before terminating"), 1);
  }
  EXPECT_EQ(step->pendingTransactionCount(), 0);
  EXPECT_EQ(queue->queuedCount(), 0);
  for (OutboundTransAction* tx : sent) {
    EXPECT_TRUE(tx->purged());
    tx->dequeued();  // a late let-go finds nothing listed
    tx->rel_ref(nullptr);
  }
  EXPECT_EQ(step->display_ref(), before);
  {
    LogCapture log(D_FULLDEBUG);
    step->purgeTransActions();
    // With nothing listed the purge is silent. The shorter search text also catches a message with
    // another count, such as "purging 0 transactions".
    EXPECT_EQ(log.count("purging"), 0);
  }
  queue->shutdown();
  queue->rel_ref("test");
  step->rel_ref("test");
}

// An order made with a null step has no list to be purged through, so purge() is called on the
// order itself and must still take it off its queue.
TEST(StepTransactions, OrderWithoutAStepTouchesNoList) {
  MachineQueue* queue = new MachineQueue("", 0, SOCKET_NONE);  // holds its own reference
  queue->block();
  auto* tx = new JobTerminateCommand(nullptr, string("root"), 0);
  tx->get_ref(nullptr);
  ASSERT_EQ(queue->enQueue(tx, nullptr), 1);
  tx->purge();
  EXPECT_EQ(queue->queuedCount(), 0);
  tx->rel_ref(nullptr);
  queue->shutdown();
  queue->rel_ref("test");
}

// What the fake job queue daemon read: the transaction number and the fields.
struct Order {
  // Low 24 bits of the header's route_flag.
  int number;
  std::string id, text;
  // Stays -1 for an order that carries no mode; of the orders read here only 133 has one.
  int mode;
};

// Runs a real daemon object against a fake peer. A failed dependency must produce order 65 and a
// terminate request order 133; the peer's handler decodes both and keeps them for the checks at
// the end.
TEST(StepTransactionsProgram, OrdersReachTheJobQueueDaemonWithTheirFields) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  std::mutex m;
  std::vector<Order> orders;
  FakePeer schedd([&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    // The mask drops the top byte: a route_flag of 0x01000085 would give 0x85, which is 133.
    Order o{static_cast<int>(h.route_flag & 0xFFFFFF), "", "", -1};
    string id, text;
    int mode = -1;
    // Fields are read in the order they were sent. A failed read leaves without recording or
    // answering, so a truncated order never shows up in the list.
    if (!s.route(id) || !s.route(text)) return;
    if (o.number == 133 && !s.route(mode)) return;
    o.id = id.data();
    o.text = text.data();
    o.mode = mode;
    {
      std::lock_guard<std::mutex> lk(m);
      orders.push_back(o);
    }
    // The stream is turned round before the answer: the same route() call that read the fields now
    // writes the 1, and endofrecord closes the reply.
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(1);
  });
  ASSERT_TRUE(schedd.ready());
  const std::string admin = cluster.writeFile(
      "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n");
  // Written only once the peer is listening, because the configuration needs the port it was
  // given.
  const std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) + "\n");
  ZqConfigSources src;
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test_cm_steporders", &src), 0);
  cm* daemon = new cm;
  cmModel::reset();
  {
    // The daemon's own step queues, with its time-delay queues plugged in.
    StepQueues& queues = daemon->stepQueues();
    cmJob* job = new cmJob;
    job->get_ref("test");
    job->name = "localhost.1";
    job->scheddHost = "localhost";
    job->credential().userName = "alice";
    cmModel::the().jobpath.enqueue(job, &job->name);
    auto makeStep = [&](const char* id, const char* name) {
      cmStep* s = new cmStep;
      s->get_ref("test");
      s->stepId = id;
      s->name = name;
      s->addNode(new Node);
      job->addStep(s);
      // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a lambda
      // returning a step cannot do.
      EXPECT_EQ(s->initialize(), 0);
      cmModel::the().global_steppath.enqueue(s, &s->stepId);
      return s;
    };
    cmStep* first = makeStep("localhost.1.0", "step_a");
    cmStep* second = makeStep("localhost.1.1", "step_b");
    second->dependency = "step_a == 0";
    second->flags |= Step::UNRESOLVED_DEPENDENCY;
    queues.add_step_queue(first);
    queues.add_step_queue(second);
    Step::writeLock(first, "test", __LINE__);
    queues.dequeue_step(first);
    first->changeState(Step::COMPLETED, cmModel::now());
    // A nonzero code makes "step_a == 0" false, which leaves the second step not runnable. It is
    // set before the step is queued again, so the queues see the finished step with its result.
    first->completionCode = 0x0100;
    queues.enqueue_step(first);
    Step::unlock(first, "test", __LINE__);
    // Checked without waiting, as the dependent step has changed by the time the calls above
    // return. Only the order to the peer travels on its own time and needs the wait.
    ASSERT_EQ(second->state, Step::NOT_RUN);
    ASSERT_TRUE(schedd.waitReceived(65, 20));

    cmStep* third = makeStep("localhost.1.2", "3");
    UiLink<Node>* link = nullptr;
    third->getFirstNode(link)->addMachine(
        dynamic_cast<ZqMachine*>(Machine::get_machine("m1.example.org")));
    third->generateMachineList();
    third->state = Step::RUNNING;
    queues.add_step_queue(third);
    Step::writeLock(third, "test", __LINE__);
    // Mode 2 shows up twice: as the hold flag and pending vacate on the step, and as the last
    // field of order 133.
    queues.terminate(third, string("alice"), 2);
    Step::unlock(third, "test", __LINE__);
    EXPECT_EQ(third->state, Step::VACATE_PENDING);
    EXPECT_TRUE(third->flags & Step::USER_HOLD);
    ASSERT_TRUE(schedd.waitReceived(133, 20));
    // The handler fills the list as it runs, so its size is polled under the mutex; both entries
    // must be there before they are indexed below.
    ASSERT_TRUE(zqtest::within(20, [&] {
      std::lock_guard<std::mutex> lk(m);
      return orders.size() == 2;
    }));
    {
      std::lock_guard<std::mutex> lk(m);
      EXPECT_EQ(orders[0].number, 65);
      EXPECT_EQ(orders[0].id, "localhost.1.1");
      EXPECT_NE(orders[0].text.find("2544-869 Step localhost.1.1 was marked \"not runnable\""),
                std::string::npos);
      EXPECT_EQ(orders[1].number, 133);
      EXPECT_EQ(orders[1].id, "localhost.1.2");
      EXPECT_EQ(orders[1].text, "alice");
      EXPECT_EQ(orders[1].mode, 2);
    }
    cmStep* later = makeStep("localhost.1.3", "step_d");
    later->stepVars().startDate = cmModel::now() + 3600;
    queues.add_step_queue(later);
    EXPECT_EQ(later->state, Step::DEFERRED);
    EXPECT_EQ(later->deferred_until, later->stepVars().startDate);
    EXPECT_EQ(daemon->time_delay_queues.deferred_queue.count(), 1);
    EXPECT_FALSE(queues.inDeferred(later));  // the daemon's queue, not the stand-in

    cmMachine* machine = first->schedd_machine;
    // That the peer has read an order does not mean the sender has finished with it. Draining the
    // queue first makes the zero count below certain rather than a matter of timing.
    machine->scheddQueue()->drain();
    EXPECT_EQ(third->pendingTransactionCount(), 0);  // delivered: let go
    EXPECT_EQ(schedd.refused(), 0);
    for (cmStep* s : {first, second, third, later}) {
      Step::writeLock(s, "test", __LINE__);
      // Each step leaves its queue before its state changes and is filed again afterwards. This
      // also takes the last step out of the deferred queue, whose count is checked after the loop.
      queues.dequeue_step(s);
      s->changeState(Step::TERMINATED, cmModel::now());
      queues.enqueue_step(s);
      Step::unlock(s, "test", __LINE__);
      job->removeStep(s);
      s->rel_ref("test");
    }
    EXPECT_EQ(daemon->time_delay_queues.deferred_queue.count(), 0);
    cmModel::the().jobpath.dequeue(&job->name);
    job->rel_ref("test");
  }
  cmModel::reset();
  delete daemon;
}

}  // namespace
