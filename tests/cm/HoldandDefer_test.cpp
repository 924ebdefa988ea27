// The hold-and-defer negotiation on a negotiator object in process: machines of the server
// path take idle steps one per pass, parallel steps collect machines through the assigned and
// minimum servers queues, and the start orders reach a fake job queue daemon on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/NegotiationCache.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/JobStartCommand.h"
#include "cm/trans/StatusUpdates.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/thread/Clock.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/cm/TestSteps.h"
#include "tests/zqapi/log/Capture.h"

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
        "big: type = class\n\tmaxjobs = 3\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "capped: type = user\n\tmaxjobs = 1\n"
        "duo: type = user\n\tmaxjobs = 2\n"
        "eve: type = user\n\tmaxidle = 2\n"
        "nobody: type = user\n\tmaxjobs = 0\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "tight: type = group\n\tmaxjobs = 2\n"
        "closed: type = group\n\tmaxjobs = 0\n"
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
    resumes.clear();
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
    // A test that holds the gate has the answers wait (the negotiation it runs sees no step
    // acknowledged meanwhile).
    { std::lock_guard<std::mutex> held(gate); }
    if ((h.route_flag & 0xFFFFFF) != 3) {
      // Any other order (a terminate order of a removal) is taken; a resume order (96) is
      // kept with the step it names.
      if ((h.route_flag & 0xFFFFFF) == 96) {
        string id;
        if (s.route(id)) {
          std::lock_guard<std::mutex> lk(m);
          resumes.push_back(id.data());
        }
      }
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
  cmMachine* exec(const char* name, int initiators = 1, const char* start = "") {
    cmMachine* x = machine(name);
    x->writeLock("test");
    auto p = std::make_unique<ZqRunpolicy>();
    p->start_expr = start;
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
  static inline std::mutex gate;
  static inline std::vector<Order> orders;
  static inline std::vector<std::string> resumes;
};

TEST_F(HoldAndDefer, EachMachineTakesTheBestStepOncePerNegotiation) {
  cmMachine* a = exec("127.0.0.11");
  cmMachine* b = exec("127.0.0.12");
  cmStep* first = idle("localhost.1.0");
  cmStep* second = idle("localhost.2.0");
  cmStep* third = idle("localhost.3.0");

  {
    // The answers wait until the states are read: an answered order moves its step on.
    std::lock_guard<std::mutex> held(gate);
    daemon->scheduler->do_dispatching();
    EXPECT_EQ(first->state, Step::PENDING);
    EXPECT_EQ(second->state, Step::PENDING);
    EXPECT_EQ(third->state, Step::IDLE) << "one step per machine, and pass 0 skips machines pass 1 served";
  }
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
  std::lock_guard<std::mutex> held(gate);
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(third->state, Step::PENDING);
  EXPECT_EQ(machinesOf(third), (std::vector<std::string>{freed}));
}

TEST_F(HoldAndDefer, AStepHandedBackAfterAUserPreemptionResumesOnceItsMachineHasRoom) {
  cmMachine* a = exec("127.0.0.11");
  RunClassRec* r = a->find_runclass("small");
  cmStep* victim = step(job("localhost.60", "alice"), "localhost.60.0", Step::RUNNING, a);
  auto counts = [&] {
    return std::to_string(a->steps_running.getReal()) + "/" + std::to_string(r->steps.getReal()) + "/" +
           std::to_string(a->tasks_running.getReal());
  };
  const std::string running = counts();
  ASSERT_EQ(running, "1/1/1");
  // An administrator's suspension: the step's machine is given back at once and the step
  // waits, held, until it is handed back.
  lock();
  Step::writeLock(victim, "test", __LINE__);
  victim->preemptOrigin = "";
  queues().suspend(victim);
  Step::unlock(victim, "test", __LINE__);
  JobPreemptedInboundTransaction::do_work(victim);
  unlock();
  ASSERT_EQ(victim->state, Step::PREEMPTED);
  EXPECT_EQ(counts(), "0/0/0");

  // Held by the user's order it is not resumed; an idle step takes the machine meanwhile.
  cmStep* other = idle("localhost.61.0");
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(victim->state, Step::PREEMPTED);
  EXPECT_EQ(other->state, Step::PENDING);
  lock();
  Step::writeLock(victim, "test", __LINE__);
  ASSERT_EQ(queues().preempt_unhold(victim), 1);
  Step::unlock(victim, "test", __LINE__);
  unlock();
  // Handed back, it waits while its machine runs the other step.
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(victim->state, Step::PREEMPTED) << "its machine has no starter free";

  // The other step ends: the handed-back step resumes there before a waiting idle step is
  // offered the machine, and its machine counts it as it did while it ran.
  cmtest::terminateSteps(daemon, {other});
  cmStep* third = idle("localhost.62.0");
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(victim->state, Step::RESUME_PENDING);
  EXPECT_EQ(third->state, Step::IDLE);
  EXPECT_EQ(counts(), running);
  EXPECT_FALSE(queues().inSystemPreempted(victim));
  EXPECT_TRUE(zqtest::within(30, [&] {
    local->scheddQueue(victim)->drain();
    std::lock_guard<std::mutex> lk(m);
    return std::count(resumes.begin(), resumes.end(), "localhost.60.0") == 1;
  })) << "the resume order reached the job queue daemon";
  // Its daemon's word that it runs again changes no count.
  lock();
  JobResumedInboundTransaction::do_work(victim);
  unlock();
  EXPECT_EQ(victim->state, Step::RUNNING);
  EXPECT_EQ(counts(), running);
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(third->state, Step::IDLE);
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

// A step back to Idle within the second of its dispatch (its start cut off and vacated at
// once) is dispatched again with another dispatch time: the execute-node daemon would take
// a start with the same time for the one it had, and ignore it.
TEST_F(HoldAndDefer, AStepDispatchedAgainWithinTheSecondGetsANewDispatchTime) {
  FakeClock clock(1000000, Clock::current()->wall_ms() / 1000 * 1000);
  Clock::install(&clock);
  cmMachine* a = exec("127.0.0.12");
  (void)a;
  cmStep* s = idle("localhost.8.0");
  daemon->scheduler->do_dispatching();
  ASSERT_EQ(s->state, Step::PENDING);
  const int64_t first = s->dispatchTime;
  EXPECT_EQ(first, cmModel::now());
  // Back to Idle in the same second, as a run that ended does.
  lock();
  daemon->dequeue_step(s);
  leave_admission(s);
  s->changeState(Step::IDLE, cmModel::now());
  queues().give_back_machines(s);
  queues().add_to_user(s);
  daemon->enqueue_step(s);
  s->dispatched(0);
  unlock();
  daemon->scheduler->do_dispatching();
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->dispatchTime, first + 1);
  Clock::install(nullptr);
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

// A random cluster, drawn from a seed, negotiated for a few cycles with steps ending and
// changing between them: what the negotiation does, written with the run's own names
// replaced by their numbers, so that two runs of one seed under different names compare.
class AlikeSteps : public HoldAndDefer {
 protected:
  // The default printer while it lives: the lines a cluster that is not being debugged keeps
  // (the per-step lines off, so that the negotiation may examine alike steps once), captured.
  struct Log {
    Log()
        : before(Printer::getDefPrinter()),
          capture(new CaptureObj),
          printer(new Printer(capture, D_ALWAYS | D_FULLDEBUG)) {
      if (before) before->get_ref();
      printer->get_ref();
      Printer::setDefPrinter(printer);
    }
    ~Log() {
      Printer::setDefPrinter(before);
      if (before) before->rel_ref();
      printer->rel_ref();
    }
    Printer* before;
    CaptureObj* capture;
    Printer* printer;
  };

  struct Drawn {
    std::string cls = "small", owner = "alice", group = "staff", req, pref, name, schedd = "localhost";
    int tries = 0;
    int min = 1, max = 1, jobType = 0;
    int64_t image = 0, exec = 0;
    bool noSchedd = false, scheddDown = false, sibling = false;
    int rejectedBy = -1;
  };

  std::vector<std::string> run(unsigned seed, bool plain, const char* tag) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    FakeClock clock(1000000, Clock::current()->wall_ms());
    Clock::install(&clock);
    daemon->plain_negotiation = plain;
    // The assignments and starts in the order the negotiation makes them.
    Log captured;
    CaptureObj* capture = captured.capture;
    ms_.clear();
    ours_.clear();
    noSchedd_.clear();
    shared_answers = 0;
    const int base = plain ? 7000 : 8000;

    // START texts that read the step as well as the machine: whether the step was tried
    // before, and its owner.
    static const char* const starts[] = {"", "", "(LoadAvg < 5)", "(DispatchCounter < 2)",
                                         "(DispatchCounter > 0) || (LoadAvg < 3)", "(Owner != \"bob\")"};
    const int machines = 3 + pick(10);
    for (int i = 0; i < machines; ++i) {
      const std::string name = std::string(tag) + "-m" + std::to_string(10 + i);
      cmMachine* x = machine(name.c_str());
      x->writeLock("test");
      auto p = std::make_unique<ZqRunpolicy>();
      const int kinds = 1 + pick(3);  // 1 small, 2 big, 3 both
      const int initiators = 1 + pick(3);
      p->max_tasks_per_machine = initiators * (kinds == 3 ? 2 : 1);
      if (kinds & 1) p->runclasses.push_back(ZqRunclass("small", initiators, 0));
      if (kinds & 2) p->runclasses.push_back(ZqRunclass("big", initiators, 0));
      p->start_expr = starts[pick(6)];
      x->setRunpolicy(std::move(p));
      x->set_initiators();
      for (RunClassRec* r : x->runclassList()) r->run_stamp = 0;
      x->architecture = pick(4) ? "x86_64" : "ppc64";
      x->real_memory = 1024L << pick(3);
      x->load_average = pick(8);
      x->swap_space = pick(5) ? 1L << 20 : 1L << 10;
      x->disk = pick(5) ? 1L << 20 : 1L << 8;
      x->startd_state = "Idle";
      x->setFlag(cmMachine::STARTD_UP);
      if (pick(8) == 0) x->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
      x->unlock("test");
      daemon->serverpath_lock.p();
      daemon->server_path.insert(x);
      x->setFlag(cmMachine::ON_SERVERPATH);
      daemon->serverpath_lock.v();
      ms_.push_back(x);
    }

    static const char* const owners[] = {"alice", "alice", "bob", "capped", "duo", "eve"};
    // REQUIREMENTS that read the step (its owner) and its job (its number) where the machine
    // has no such variable.
    static const char* const reqs[] = {"", "", "(Arch == \"x86_64\")", "(Arch == \"none\")", "(Memory >= 2048)",
                                       "(Memory > \"lots\")", "(Owner == \"alice\") && (Memory >= 1024)",
                                       "(JobNumber > 5) || (Memory >= 4096)"};
    static const char* const prefs[] = {"", "", "(Memory >= 4096)", "(Arch == \"ppc64\")"};
    auto drawKind = [&]() {
      Drawn d;
      d.cls = pick(3) ? "small" : "big";
      d.owner = owners[pick(6)];
      d.group = pick(4) ? "staff" : "tight";
      d.req = reqs[pick(8)];
      d.pref = prefs[pick(4)];
      if (pick(5) == 0) {
        d.min = 1 + pick(2);
        d.max = d.min + pick(2);
        d.jobType = Step::JOB_PARALLEL;
      }
      d.image = pick(6) ? 0 : 1 << 15;
      d.exec = pick(6) ? 0 : 1 << 12;
      // Steps whose start orders cannot be queued come back at once, tried once more.
      d.noSchedd = pick(4) == 0;
      return d;
    };
    // Most steps are of a few kinds, as the jobs of a cluster are; what sets a step apart
    // from its kind is drawn for each.
    std::vector<Drawn> kinds;
    for (int k = 2 + pick(4); k > 0; --k) kinds.push_back(drawKind());
    // Kinds that differ from another in one input only.
    for (int k = 4; k > 0; --k) {
      Drawn d = kinds[static_cast<size_t>(pick(static_cast<int>(kinds.size())))];
      const Drawn other = drawKind();
      switch (pick(7)) {
        case 0: d.req = other.req; break;
        case 1: d.pref = other.pref; break;
        case 2: d.image = d.image ? 0 : 1 << 15; break;
        case 3: d.exec = d.exec ? 0 : 1 << 12; break;
        case 4: d.group = d.group == "staff" ? "tight" : "staff"; break;
        case 5: d.owner = other.owner; break;
        default: d.cls = d.cls == "small" ? "big" : "small"; break;
      }
      kinds.push_back(d);
    }
    auto draw = [&]() {
      Drawn d = pick(4) ? kinds[static_cast<size_t>(pick(static_cast<int>(kinds.size())))] : drawKind();
      d.noSchedd = d.noSchedd || pick(16) == 0;
      d.scheddDown = pick(16) == 0;
      d.sibling = pick(4) == 0;
      d.rejectedBy = pick(10) == 0 ? pick(machines) : -1;
      return d;
    };
    int jobs = 0;
    auto add = [&](int count) {
      for (int n = 0; n < count; ++n) add_step(draw(), base, jobs);
    };
    add(20 + pick(40));

    std::vector<std::string> log;
    const int cycles = 8;
    // The job queue daemon's limit on the steps it has scheduled, in some clusters.
    const int scheddLimit = local->max_jobs_scheduled;
    local->max_jobs_scheduled = pick(3) == 0 ? 3 + pick(4) : -1;
    for (int c = 0; c < cycles; ++c) {
      std::vector<int> counters;
      for (cmStep* st : ours_) counters.push_back(st->dispatchCounter);
      {
        std::lock_guard<std::mutex> held(gate);
        daemon->scheduler->do_dispatching();
      }
      shared_answers += daemon->negotiation_shared;
      log.push_back("cycle " + std::to_string(c) + " posted " + std::to_string(daemon->dispatch_event.posted));
      daemon->dispatch_event.reset();
      // Every start order that could be queued reaches the job queue daemon and is answered.
      std::vector<cmStep*> started;
      for (size_t i = 0; i < ours_.size(); ++i)
        if (ours_[i]->dispatchCounter != counters[i] && ours_[i]->state != Step::IDLE) started.push_back(ours_[i]);
      EXPECT_TRUE(soon([&] {
        for (cmStep* st : started) local->scheddQueue(st)->drain();
        for (cmStep* st : started) {
          Step::readLock(st, "test", __LINE__);
          const bool acknowledged = st->state == Step::STARTING;
          Step::unlock(st, "test", __LINE__);
          if (!acknowledged) return false;
        }
        return true;
      })) << "the start orders were answered";
      {
        std::lock_guard<std::mutex> lk(m);
        // The job queue daemon's queues may deliver them in any order.
        std::vector<std::string> received;
        for (const Order& o : orders) {
          const int i = indexOf(o.id);
          if (i < 0) continue;
          std::string line = "order " + std::to_string(i) + " on";
          for (const std::string& name : o.machines) line += " " + std::to_string(machineIndex(name));
          received.push_back(line);
        }
        std::sort(received.begin(), received.end());
        log.insert(log.end(), received.begin(), received.end());
        orders.clear();
      }
      for (size_t i = 0; i < ours_.size(); ++i) log.push_back(normalized(describe(static_cast<int>(i)), tag, base));
      {
        std::lock_guard<std::mutex> lk(capture->mu);
        for (const std::string& line : capture->lines) {
          const bool ours = line.find(" as processor ") != std::string::npos ||
                            line.find("cannot be started") != std::string::npos ||
                            line.find("->Pending(new)") != std::string::npos ||
                            line.find("MACHPRIO for machine") != std::string::npos;
          if (ours) log.push_back(normalized(line, tag, base));
        }
        capture->lines.clear();
      }

      // Between cycles: some started steps end, some idle ones change, a few arrive.
      clock.advance(1000);
      std::vector<cmStep*> ending;
      for (cmStep* st : ours_)
        if (st->state == Step::STARTING && pick(2) == 0) ending.push_back(st);
      cmtest::terminateSteps(daemon, ending);
      lock();
      for (cmStep* st : ours_)
        if (st->state == Step::IDLE && pick(6) == 0) {
          Step::writeLock(st, "test", __LINE__);
          queues().markRescan(st);
          Step::unlock(st, "test", __LINE__);
        }
      unlock();
      add(pick(3));
    }
    negotiated_groups = daemon->negotiation_groups;

    // The run ends: its steps leave every queue, its machines the path.
    lock();
    for (cmStep* st : ours_) {
      daemon->time_delay_queues.assigned_queue.dequeue(st);
      queues().dequeue_minimum(st);
    }
    unlock();
    for (auto& [st, schedd] : noSchedd_) st->schedd_machine = schedd;
    cmtest::terminateSteps(daemon, ours_);
    daemon->serverpath_lock.p();
    for (cmMachine* x : ms_) {
      daemon->server_path.remove(x);
      x->clearFlag(cmMachine::ON_SERVERPATH | cmMachine::STEP_ASSIGNED);
    }
    daemon->serverpath_lock.v();
    daemon->plain_negotiation = false;
    local->max_jobs_scheduled = scheddLimit;
    Clock::install(nullptr);
    return log;
  }

  // zqtest::within, looking every millisecond: a run waits for many answers, each quick.
  template <class Pred>
  static bool soon(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A log line without its header, the run's names as numbers.
  static std::string normalized(const std::string& line, const char* tag, int base) {
    const size_t t = line.find(" T");
    const size_t sp = t == std::string::npos ? t : line.find(' ', t + 1);
    const std::string text = sp == std::string::npos ? line : line.substr(sp + 1);
    const std::string machine = std::string(tag) + "-m", job = "localhost.";
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, machine.size(), machine) == 0 && (i == 0 || text[i - 1] == ' ')) {
        out += "m";
        i += machine.size();
      } else if (text.compare(i, job.size(), job) == 0 && i + job.size() < text.size() &&
                 isdigit(static_cast<unsigned char>(text[i + job.size()]))) {
        size_t end = i + job.size();
        int n = 0;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) n = n * 10 + (text[end++] - '0');
        out += "job" + std::to_string(n - base);
        i = end;
      } else {
        out += text[i++];
      }
    }
    return out;
  }

  void add_step(const Drawn& d, int base, int& jobs) {
    cmJob* j = nullptr;
    int number = 0;
    if (d.sibling && !ours_.empty() && ours_.back()->job) {
      j = dynamic_cast<cmJob*>(ours_.back()->job);
      number = j->stepCount();
    }
    if (j == nullptr) {
      j = job(("localhost." + std::to_string(base + jobs)).c_str(), d.owner.c_str(), d.schedd.c_str());
      j->number = jobs++;
    }
    const std::string id = std::string(j->name.data()) + "." + std::to_string(number);
    cmStep* s = cmtest::oneNodeStep(id.c_str());
    s->get_ref("test");
    s->owner = d.owner.c_str();
    s->name = d.name.c_str();
    s->dispatchCounter = d.tries;
    s->stepVars().className = d.cls.c_str();
    s->stepVars().group = d.group.c_str();
    s->stepVars().imageSize = d.image;
    s->jobType = d.jobType;
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    n->minInstances = d.min;
    n->maxInstances = d.max;
    n->requirements = d.req.c_str();
    n->preferences = d.pref.c_str();
    j->addStep(s);
    steps_.push_back(s);
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    s->exec_size = d.exec;
    string key = s->id();
    cmModel::the().global_steppath.enqueue(s, &key);
    lock();
    queues().add_step_queue(s);
    Step::writeLock(s, "test", __LINE__);
    if (d.rejectedBy >= 0) daemon->time_delay_queues.reject_queue.reject(s, ms_[static_cast<size_t>(d.rejectedBy)]);
    if (d.scheddDown) s->flags |= Step::SCHEDD_DOWN;
    if (d.noSchedd) {
      noSchedd_.emplace_back(s, s->schedd_machine);
      s->schedd_machine = nullptr;
    }
    Step::unlock(s, "test", __LINE__);
    unlock();
    ours_.push_back(s);
  }

  int indexOf(const std::string& id) const {
    for (size_t i = 0; i < ours_.size(); ++i)
      if (id == ours_[i]->id().data()) return static_cast<int>(i);
    return -1;
  }
  int machineIndex(const std::string& name) const {
    for (size_t i = 0; i < ms_.size(); ++i)
      if (name == ms_[i]->name().data()) return static_cast<int>(i);
    return -1;
  }
  std::string describe(int i) const {
    cmStep* st = ours_[static_cast<size_t>(i)];
    std::string line = "step " + std::to_string(i) + " (" + st->id().data() + ") state " + std::to_string(st->state) + " tries " +
                       std::to_string(st->dispatchCounter) + " limits " +
                       std::to_string(static_cast<unsigned>(st->flags) & NegotiationCache::kLimitFlags) + " on";
    for (int k = 0; k < st->assigned_count; ++k)
      line += " " + std::to_string(machineIndex(st->run_mach[static_cast<size_t>(k)]->name().data()));
    return line;
  }

  std::vector<cmMachine*> ms_;
  std::vector<cmStep*> ours_;
  std::vector<std::pair<cmStep*, cmMachine*>> noSchedd_;
  int negotiated_groups = 0;
  int shared_answers = 0;
};

TEST_F(AlikeSteps, AreStartedOnTheMachinesAndInTheOrderOfTheWalkStepByStep) {
  int shared = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> walked = run(seed, true, "p");
    const std::vector<std::string> grouped = run(seed, false, "a");
    EXPECT_GT(negotiated_groups, 0) << "the negotiation sorted steps into groups";
    shared += shared_answers;
    ASSERT_EQ(walked.size(), grouped.size());
    for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], grouped[i]) << "line " << i;
    if (HasFailure()) break;
  }
  EXPECT_GT(shared, 0) << "groups answered for some of their steps";
}


// Two steps alike but for one input, the first of which cannot run on the machine: the
// second is examined itself and takes the machine, whichever way the negotiation walks.
TEST_F(AlikeSteps, AStepUnlikeTheStepBeforeInOneInputIsExaminedItself) {
  Log quiet;
  cmMachine* full = machine("otherhost");
  full->max_jobs_scheduled = 0;
  // The first step's and the second's own inputs; both get the texts of the case.
  struct Case {
    const char* name;
    void (*first)(Drawn&) = nullptr;
    void (*second)(Drawn&) = nullptr;
    const char* req = "";
    const char* pref = "";
    const char* start = "";
    bool master = false;
  };
  auto nameA = +[](Drawn& d) { d.name = "a"; };
  auto nameB = +[](Drawn& d) { d.name = "b"; };
  const Case cases[] = {
      {.name = "its user", .first = [](Drawn& d) { d.owner = "nobody"; }},
      {.name = "its group", .first = [](Drawn& d) { d.group = "closed"; }},
      {.name = "its job queue daemon", .first = [](Drawn& d) { d.schedd = "otherhost"; }},
      {.name = "its image size", .first = [](Drawn& d) { d.image = int64_t{1} << 40; }},
      {.name = "its executable's size", .first = [](Drawn& d) { d.exec = int64_t{1} << 40; }},
      {.name = "its requirements", .first = [](Drawn& d) { d.req = "(Arch == \"none\")"; }},
      {.name = "its preferences",
       .first = [](Drawn& d) { d.pref = "(Memory > 100000000)"; },
       .second = [](Drawn& d) { d.pref = "(Memory > 1024)"; }},
      {.name = "its job type", .second = [](Drawn& d) { d.jobType = Step::JOB_PARALLEL; }, .master = true},
      {.name = "a step variable of START", .second = [](Drawn& d) { d.tries = 1; }, .start = "(DispatchCounter > 0)"},
      {.name = "a step variable of its requirements", .first = nameA, .second = nameB,
       .req = "(StepName == \"b\")"},
      {.name = "a step variable of its preferences", .first = nameA, .second = nameB,
       .pref = "(StepName == \"b\")"},
      {.name = "a job variable of its requirements", .req = "(JobNumber > 5)"},
      {.name = "a rejection by the machine", .first = [](Drawn& d) { d.rejectedBy = 0; }},
      {.name = "its job queue daemon being down", .first = [](Drawn& d) { d.scheddDown = true; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool plain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? ", step by step" : ", alike steps"));
      daemon->plain_negotiation = plain;
      cmMachine* m = exec(("10.0.0." + std::to_string(++n)).c_str(), 1, c.start);
      m->real_memory = 4096;
      m->architecture = "x86_64";
      if (c.master) m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
      ms_ = {m};
      Drawn a, b;
      a.req = b.req = c.req;
      a.pref = b.pref = c.pref;
      if (c.first) c.first(a);
      if (c.second) c.second(b);
      int jobs = 1;
      add_step(a, 6000 + 100 * n, jobs);
      jobs = 7;
      add_step(b, 6000 + 100 * n, jobs);
      cmStep* first = ours_[ours_.size() - 2];
      cmStep* second = ours_.back();
      daemon->scheduler->do_dispatching();
      EXPECT_EQ(daemon->negotiation_groups > 0, !plain) << "the steps were sorted into groups";
      EXPECT_EQ(first->assigned_count, 0);
      EXPECT_EQ(machinesOf(second), (std::vector<std::string>{m->name().data()}));
      daemon->plain_negotiation = false;
      EXPECT_TRUE(stateOf(second) == Step::IDLE || soon([&] {
        local->scheddQueue(second)->drain();
        Step::readLock(second, "test", __LINE__);
        const bool acknowledged = second->state == Step::STARTING;
        Step::unlock(second, "test", __LINE__);
        return acknowledged;
      }));
      cmtest::terminateSteps(daemon, {first, second});
      daemon->serverpath_lock.p();
      daemon->server_path.remove(m);
      m->clearFlag(cmMachine::ON_SERVERPATH | cmMachine::STEP_ASSIGNED);
      daemon->serverpath_lock.v();
    }
  }
  full->max_jobs_scheduled = -1;
}



}  // namespace
