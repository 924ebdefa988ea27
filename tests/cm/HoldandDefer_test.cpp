// The hold-and-defer negotiation on a negotiator object in process: machines of the server
// path take idle steps one per pass, parallel steps collect machines through the assigned and
// minimum servers queues, and the start orders reach a fake job queue daemon on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/JobStartCommand.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/cm/TestSteps.h"

namespace {

using zqtest::FakePeer;

struct Order {
  std::string id;
  std::vector<std::string> machines;
};

// One daemon object for the whole suite (stopping one stops every machine queue of the
// process); each test's steps leave as terminated ones do and its machines leave the path.
class HoldAndDefer : public zqtest::QueuesFixture {
 protected:
  static void SetUpTestSuite() {
    schedd = new FakePeer(&HoldAndDefer::serve);
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "capped: type = user\n\tmaxjobs = 1\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n",
        "", schedd, "test_cm_holdanddefer");
  }
  static void TearDownTestSuite() {
    stopSuiteDaemon();
    delete schedd;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(schedd->ready());
    daemon = suite_daemon;
    ASSERT_NE(dynamic_cast<HoldandDefer*>(daemon->scheduler), nullptr);
    local = machine("localhost");
    local->setFlag(cmMachine::SCHEDD_UP);
    std::lock_guard<std::mutex> lk(m);
    orders.clear();
  }
  void TearDown() override {
    cm* d = daemon;
    releaseSuiteSteps();
    d->serverpath_lock.p();
    for (cmMachine* x : d->server_path.machines()) {
      EXPECT_EQ(x->steps_running.getReal(), 0) << x->name().data() << ": the assignments were given back";
      d->server_path.remove(x);
      x->clearFlag(cmMachine::ON_SERVERPATH | cmMachine::STEP_ASSIGNED);
    }
    d->serverpath_lock.v();
    d->dispatch_event.reset();
  }

  static void serve(ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 3) {
      // Any other order (a terminate order of a removal) is taken.
      s.skiprecord();
      s.encode();
      int ack = 1;
      s.route(ack);
      s.endofrecord(1);
      return;
    }
    string id;
    if (!s.route(id)) return;
    Step* step = new Step;
    step->get_ref("test");
    Element* e = step;
    Order o;
    o.id = id.data();
    if (Element::route_decode(s, e) && e == step) {
      UiLink<Node>* link = nullptr;
      if (Node* n = step->getFirstNode(link)) {
        Node::MachineList::cursor_t c = nullptr;
        for (auto* a = n->machines.associations.next(c); a; a = n->machines.associations.next(c))
          o.machines.push_back(a->object->name().data());
      }
    }
    step->rel_ref("test");
    {
      std::lock_guard<std::mutex> lk(m);
      orders.push_back(o);
    }
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(1);
  }

  // An execute machine on the server path that runs one step of class small at a time.
  cmMachine* exec(const char* name, int initiators = 1) {
    cmMachine* x = machine(name);
    x->writeLock("test");
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = initiators;
    p->runclasses.push_back(ZqRunclass("small", initiators, 0));
    x->setRunpolicy(std::move(p));
    x->set_initiators();
    for (RunClassRec* r : x->runclassList()) r->run_stamp = 0;
    x->swap_space = 1 << 20;
    x->disk = 1 << 20;
    x->startd_state = "Idle";
    x->setFlag(cmMachine::STARTD_UP);
    x->unlock("test");
    daemon->serverpath_lock.p();
    daemon->server_path.insert(x);
    x->setFlag(cmMachine::ON_SERVERPATH);
    daemon->serverpath_lock.v();
    return x;
  }
  // An idle step of owner asking for between min and max machines.
  cmStep* idle(const char* id, const char* owner = "alice", int min = 1, int max = 1) {
    return step(job((std::string(id) + ".job").c_str(), owner), id, Step::IDLE, nullptr, 0, min, max);
  }
  // The orders for this test's steps once count of them were delivered (or time ran out).
  std::vector<Order> delivered(size_t count) {
    std::vector<Order> ours;
    zqtest::within(30, [&] {
      for (cmStep* st : steps_) local->scheddQueue(st)->drain();
      std::lock_guard<std::mutex> lk(m);
      ours.clear();
      for (const Order& o : orders)
        for (cmStep* st : steps_)
          if (o.id == st->id().data()) ours.push_back(o);
      return ours.size() >= count;
    });
    return ours;
  }
  std::vector<std::string> machinesOf(cmStep* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->assigned_count; ++i) out.push_back(s->run_mach[static_cast<size_t>(i)]->name().data());
    return out;
  }

  static inline FakePeer* schedd = nullptr;
  static inline std::mutex m;
  static inline std::vector<Order> orders;
};

TEST_F(HoldAndDefer, EachMachineTakesTheBestStepOncePerNegotiation) {
  cmMachine* a = exec("127.0.0.11");
  cmMachine* b = exec("127.0.0.12");
  cmStep* first = idle("localhost.1.0");
  cmStep* second = idle("localhost.2.0");
  cmStep* third = idle("localhost.3.0");

  daemon->scheduler->do_dispatching();
  EXPECT_EQ(first->state, Step::PENDING);
  EXPECT_EQ(second->state, Step::PENDING);
  EXPECT_EQ(third->state, Step::IDLE) << "one step per machine, and pass 0 skips machines pass 1 served";
  EXPECT_EQ(machinesOf(first).size() + machinesOf(second).size(), 2u);
  EXPECT_NE(machinesOf(first), machinesOf(second));
  EXPECT_EQ(daemon->dispatch_event.posted, 1) << "a negotiation that chose asks for another";
  const std::vector<Order> sent = delivered(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].machines.size(), 1u);
  EXPECT_TRUE(zqtest::within(30, [&] {
    Step::readLock(first, "test", __LINE__);
    const bool starting = first->state == Step::STARTING;
    Step::unlock(first, "test", __LINE__);
    return starting;
  })) << "acknowledged";

  // Both machines are busy now; when the first step ends its machine takes the third.
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(third->state, Step::IDLE);
  ASSERT_EQ(machinesOf(first).size(), 1u);
  const std::string freed = machinesOf(first)[0];
  cmtest::terminateSteps(daemon, {first});
  cmMachine* again = freed == a->name().data() ? a : b;
  EXPECT_EQ(again->steps_running.getReal(), 0);
  lock();
  Step::writeLock(third, "test", __LINE__);
  queues().markRescan(third);
  Step::unlock(third, "test", __LINE__);
  unlock();
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(third->state, Step::PENDING);
  EXPECT_EQ(machinesOf(third), (std::vector<std::string>{freed}));
}

TEST_F(HoldAndDefer, AParallelStepWithItsMinimumStartsWhenNothingElseIsAssigned) {
  exec("127.0.0.11");
  exec("127.0.0.12");
  cmStep* s = idle("localhost.4.0", "alice", 2, 4);
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::IDLE) << "two machines held, waiting for more";
  EXPECT_EQ(s->assigned_count, 2);
  EXPECT_EQ(daemon->dispatch_event.posted, 1);
  daemon->dispatch_event.reset();
  EXPECT_EQ(delivered(0).size(), 0u);

  // The next negotiation finds the machines taken and nothing to give: the step starts.
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(daemon->dispatch_event.posted, 0);
  const std::vector<Order> sent = delivered(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "localhost.4.0");
  EXPECT_EQ(sent[0].machines.size(), 2u);
}

struct AssignRow {
  int result;
  bool inAssigned, inMinimum;
  int loadedAfter;  // machines appended so far
};

TEST_F(HoldAndDefer, AssignmentsMoveAParallelStepThroughTheServersQueues) {
  struct Case {
    const char* name;
    int min, max;
    std::vector<AssignRow> rows;
  } cases[] = {
      {"min 2, max 4", 2, 4, {{0, true, false, 0}, {0, false, true, 2}, {0, false, true, 3}, {1, false, false, 4}}},
      {"min = max = 3", 3, 3, {{0, true, false, 0}, {0, true, false, 0}, {1, false, false, 3}}},
      {"one machine", 1, 1, {{1, false, false, 1}}},
  };
  std::vector<cmMachine*> xs = {exec("127.0.0.11"), exec("127.0.0.12"), exec("127.0.0.13"), exec("127.0.0.14")};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = idle(("localhost.5" + std::to_string(n++) + ".0").c_str(), "alice", c.min, c.max);
    std::vector<cmMachine*> loaded;
    lock();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      Machine_Allocation alloc;
      alloc.machine = xs[i];
      Step::writeLock(s, "test", __LINE__);
      xs[i]->writeLock("test");
      EXPECT_EQ(daemon->assign_step(&alloc, s, &loaded), c.rows[i].result);
      xs[i]->unlock("test");
      EXPECT_EQ(daemon->time_delay_queues.assigned_queue.dequeue(s) != 0, c.rows[i].inAssigned);
      if (c.rows[i].inAssigned) daemon->time_delay_queues.assigned_queue.enqueue(s);
      EXPECT_EQ(queues().dequeue_minimum(s) != 0, c.rows[i].inMinimum);
      if (c.rows[i].inMinimum) queues().enqueue_minimum(s);
      EXPECT_EQ(static_cast<int>(loaded.size()), c.rows[i].loadedAfter);
      EXPECT_TRUE(xs[i]->hasFlag(cmMachine::STEP_ASSIGNED));
      Step::unlock(s, "test", __LINE__);
    }
    unlock();
    for (size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(loaded[i], xs[i]) << "each machine appended once";
    cmtest::terminateSteps(daemon, {s});
    for (cmMachine* x : xs) EXPECT_EQ(x->steps_running.getReal(), 0);
  }
}

TEST_F(HoldAndDefer, StepsAreLookedAtUnlessTheirClassScannedAfterTheyChanged) {
  cmMachine* a = exec("127.0.0.11");
  cmStep* s = idle("localhost.6.0", "capped");
  RunClassRec* r = a->find_runclass("small");
  struct Case {
    const char* name;
    double run_stamp;
    int running;  // steps the user "capped" (maxjobs 1) runs
    int result;
    unsigned flags;
  } cases[] = {
      {"run stamp equal to the step's change: looked at", s->change_stamp, 0, 1, 0},
      {"run stamp after the step's change: bypassed", s->change_stamp + 1, 0, 0, 0},
      {"user at maxjobs: its flag alone", 0, 1, 0, Scheduler::USER_MAXJOBS},
      {"under the limits again: every limit flag clear", 0, 0, 1, 0},
  };
  s->flags |= Scheduler::GROUP_MAXJOBS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->run_stamp = c.run_stamp;
    s->user_rec->steps_running.setReal(c.running);
    Machine_Allocation alloc;
    alloc.machine = a;
    cmStep* chosen = nullptr;
    a->writeLock("test");
    EXPECT_EQ(daemon->negotiate_steps(&alloc, r, {s}, chosen, 1), c.result);
    a->unlock("test");
    EXPECT_EQ(chosen, c.result == 1 ? s : nullptr);
    const unsigned limits = Scheduler::SCHEDD_MAXJOBS | Scheduler::USER_MAXJOBS | Scheduler::GROUP_MAXJOBS;
    EXPECT_EQ(static_cast<unsigned>(s->flags) & limits, c.flags);
  }
  s->user_rec->steps_running.setReal(0);
  r->run_stamp = 0;

  // A step whose job queue daemon went down waits for it; the negotiation goes on.
  {
    s->flags |= Step::SCHEDD_DOWN;
    Machine_Allocation alloc;
    alloc.machine = a;
    cmStep* chosen = nullptr;
    SchedulingReasons::clear();
    EXPECT_EQ(daemon->negotiate_steps(&alloc, r, {s}, chosen, 0), 0);
    EXPECT_EQ(chosen, nullptr);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_EQ(std::string(SchedulingReasons::reasons[0].data()), "Schedd for step localhost.6.0 is not available.\n");
    s->flags &= ~Step::SCHEDD_DOWN;
  }

  // Preferences count in pass 1 only.
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->preferences = "(Memory > 100000000)";
  for (int pass : {1, 0}) {
    Machine_Allocation alloc;
    alloc.machine = a;
    cmStep* chosen = nullptr;
    EXPECT_EQ(daemon->negotiate_steps(&alloc, r, {s}, chosen, pass), pass == 1 ? 0 : 1) << pass;
  }
}

TEST_F(HoldAndDefer, ADeferringRunClassIsRescannedOnlyAfterTheRescanInterval) {
  cmMachine* a = exec("127.0.0.11");
  cmStep* s = idle("localhost.8.0");
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->requirements = "(Memory > \"lots\")";  // not yet determinable
  daemon->scheduler->do_dispatching();
  RunClassRec* r = a->find_runclass("small");
  const int64_t deferred = r->idle_stamp;
  EXPECT_NE(deferred, 0) << "the scan had to defer the step";
  EXPECT_NE(r->run_stamp, 0);
  s->getFirstNode(link)->requirements = "";

  // Exactly the interval later the class is still held; past it the class is scanned whole.
  r->idle_stamp = cmModel::now() - daemon->rescan_interval;
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::IDLE);
  r->idle_stamp = cmModel::now() - daemon->rescan_interval - 1;
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::PENDING);
}

TEST_F(HoldAndDefer, AStartOrderThatCannotBeQueuedLeavesTheStepIdleWithoutItsMachines) {
  cmMachine* a = exec("127.0.0.11");
  cmStep* s = idle("localhost.7.0");
  // Its job queue daemon's machine is gone from the record: no queue can take the order.
  cmMachine* schedd = s->schedd_machine;
  s->schedd_machine = nullptr;
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(a->steps_running.getReal(), 0);
  daemon->scheduler->do_dispatching();
  s->schedd_machine = schedd;
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->dispatchTime, 0);
  EXPECT_EQ(a->steps_running.getReal(), 0) << "the machine is free for the next cycle";
  UiLink<Node>* link = nullptr;
  EXPECT_EQ(s->getFirstNode(link)->machines.associations.count, 0);
  EXPECT_EQ(delivered(0).size(), 0u);

  // The machines it gave back count for nothing: the next negotiation may give it the same one.
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(machinesOf(s), (std::vector<std::string>{"127.0.0.11"}));
}

// A parallel step that has its minimum waits in the minimum servers queue with its machines:
// held or removed there, it leaves that queue and gives them back, and a negotiation that
// assigns nothing starts nothing.
TEST_F(HoldAndDefer, AParallelStepHeldOrRemovedWithItsMinimumIsNotStarted) {
  struct Case {
    const char* name;
    bool remove;
    int state;
  } cases[] = {{"held", false, Step::HOLD}, {"removed", true, Step::REMOVE_PENDING}};
  cmMachine* a = exec("127.0.0.11");
  cmMachine* b = exec("127.0.0.12");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = idle(("localhost.9" + std::to_string(n++) + ".0").c_str(), "alice", 2, 4);
    daemon->scheduler->do_dispatching();
    ASSERT_EQ(s->assigned_count, 2) << "waiting for more machines with its minimum";
    daemon->dispatch_event.reset();

    lock();
    Step::writeLock(s, "test", __LINE__);
    if (c.remove) {
      queues().terminate(s, "alice", 0);
    } else {
      daemon->dequeue_step(s);
      s->flags |= Step::USER_HOLD;
      daemon->enqueue_step(s);
    }
    EXPECT_EQ(queues().dequeue_minimum(s), 0) << "off the minimum servers queue";
    Step::unlock(s, "test", __LINE__);
    unlock();
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->assigned_count, 0);
    for (cmMachine* x : {a, b}) EXPECT_EQ(x->steps_running.getReal(), 0) << x->name().data();

    daemon->scheduler->do_dispatching();
    EXPECT_EQ(s->state, c.state) << "not started";
    UiLink<Node>* link = nullptr;
    EXPECT_EQ(s->getFirstNode(link)->machines.associations.count, 0);
    cmtest::terminateSteps(daemon, {s});
  }
}

// The consumable resources of a parallel step are taken as it is assigned machines: a step
// that comes while it collects them finds them taken, the parallel step starts with them, and
// giving its machines back returns them.
TEST_F(HoldAndDefer, AssignedMachinesHoldTheStepsFloatingResources) {
  ZqCluster* cluster = Scheduler::cluster;
  ASSERT_NE(cluster, nullptr);
  SimpleVector<string> words;
  words.insert("lic(2)");
  ASSERT_EQ(cluster->setFloatingResources(words), 1);
  ZqResource* lic = cluster->getResource("lic");
  ASSERT_NE(lic, nullptr);
  auto needsLicence = [](cmStep* s) {
    UiLink<Node>* link = nullptr;
    ContextList<Task>::cursor_t c = nullptr;
    s->getFirstNode(link)->tasks.list.next(c)->addResourceReq("lic", 1);
  };
  cmMachine* a = exec("127.0.0.11", 2);
  cmMachine* b = exec("127.0.0.12", 2);
  cmStep* parallel = idle("localhost.95.0", "alice", 2, 4);
  needsLicence(parallel);
  daemon->scheduler->do_dispatching();
  ASSERT_EQ(parallel->assigned_count, 2);
  EXPECT_EQ(lic->used(), 2u) << "one instance on each machine it holds";

  // The machines have a free initiator each, the licences none: the serial step waits and
  // the parallel step starts with what it holds.
  cmStep* serial = idle("localhost.96.0");
  needsLicence(serial);
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(serial->state, Step::IDLE);
  EXPECT_EQ(parallel->state, Step::PENDING);
  EXPECT_EQ(lic->used(), 2u) << "charged once";
  EXPECT_EQ(delivered(1).size(), 1u);

  // The parallel step ends: its licences are free for the serial one.
  cmtest::terminateSteps(daemon, {parallel});
  EXPECT_EQ(lic->used(), 0u);
  for (cmMachine* x : {a, b}) EXPECT_EQ(x->steps_running.getReal(), 0) << x->name().data();
  lock();
  Step::writeLock(serial, "test", __LINE__);
  queues().markRescan(serial);
  Step::unlock(serial, "test", __LINE__);
  unlock();
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(serial->state, Step::PENDING);
  EXPECT_EQ(lic->used(), 1u);
  cmtest::terminateSteps(daemon, {serial});
  EXPECT_EQ(lic->used(), 0u);
  words.clear();
  cluster->setFloatingResources(words);
}

}  // namespace
