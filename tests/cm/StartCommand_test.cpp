// The external scheduler's start order (84) on an in-process negotiator: each refusal's code,
// every machine count as it was after a refusal, a start that charges the machines and a
// step end that gives all of it back, and the resume of a preempted step.
#include "cm/trans/StartCommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/ParmRecord.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqRunpolicy.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"

namespace {

using zqtest::CommandFixture;
using zqtest::Order;

struct Adapters {
  std::vector<std::string> devices, protocols, subsystems;
  std::vector<int> windows;
  std::vector<int64_t> memory;
};

class StartCommandTest : public CommandFixture {
 protected:
  static void SetUpTestSuite() {
    register_parameter_records();
    startCommandDaemon("test_cm_start");
  }
  void SetUp() override {
    CommandFixture::SetUp();
    daemon->api_scheduler = 1;
    a = exec("nodea.example.org", 4, 4);
    b = exec("nodeb.example.org", 4, 4);
  }
  void TearDown() override {
    daemon->api_scheduler = 0;
    CommandFixture::TearDown();
  }

  // An available execute machine whose class "small" has initiators of its starters.
  cmMachine* exec(const char* name, int starters, int initiators) {
    cmMachine* x = machine(name);
    x->writeLock("test");
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = starters;
    p->runclasses.push_back(ZqRunclass("small", initiators, 0));
    x->setRunpolicy(std::move(p));
    x->set_initiators();
    x->startd_state = "Idle";
    x->setFlag(cmMachine::STARTD_UP);
    x->unlock("test");
    return x;
  }

  int start(const std::string& stepId, const std::vector<std::string>& machines, const std::string& user = "opadmin",
            const Adapters& ad = {}) {
    StartParms p;
    p.stepId = stepId.c_str();
    setList(p.machines, machines);
    setList(p.devices, ad.devices);
    setList(p.protocols, ad.protocols);
    setList(p.subsystems, ad.subsystems);
    for (int w : ad.windows) p.windows.insert(w);
    for (int64_t m : ad.memory) p.memory.insert(m);
    return ask<StartCommand>(84, &p, user);
  }

  // Every count of a machine the start could move, as one text.
  static std::string counts(cmMachine* m) {
    std::string out = std::to_string(m->steps_running.getReal()) + "/" + std::to_string(m->tasks_running.getReal()) +
                      "/" + std::to_string(m->exclusive_use.getReal()) + "/" +
                      std::to_string(m->dstg_tasks_run.getReal()) + "/" + std::to_string(m->preempted_initiators) +
                      "/" + std::to_string(m->dstg_preempted_initiators) + "/" +
                      std::to_string(m->flags() & cmMachine::STEP_ASSIGNED);
    for (RunClassRec* r : m->runclassList()) out += std::string("/") + r->class_rec->name + "=" + std::to_string(r->steps.getReal());
    return out;
  }
  std::string allCounts() { return counts(a) + " " + counts(b) + " " + counts(local); }

  // A ready switch adapter of windows windows on the machine, named name on its device name.
  static ZqAdapter* switchAdapter(cmMachine* m, const char* name, int windows, int lid = 0, int64_t network = 0) {
    auto* ad = new ZqAdapter;
    ad->name = name;
    ad->adapter_name = name;
    ad->network_type = "switch";
    ad->total_windows = windows;
    ad->logical_id = lid;
    ad->network_id = network;
    ad->ready = 1;
    m->writeLock("test");
    m->addAdapter(ad);
    m->unlock("test");
    return ad;
  }
  // The adapter's windows marked in use, in order.
  static std::string inUse(ZqAdapter* ad) {
    std::string out;
    for (int w = 0; w < ad->total_windows; ++w)
      if (ad->windowsInUse.find(w)) out += std::to_string(w) + " ";
    return out;
  }

  // A parallel step: one node of min to max instances with tasks tasks each.
  cmStep* parallel(const char* id, int min, int max, int tasks) {
    prepare = [&](cmStep* s) {
      s->jobType = Step::JOB_PARALLEL;
      UiLink<Node>* l = nullptr;
      Node* n = s->getFirstNode(l);
      ContextList<Task>::cursor_t c = nullptr;
      n->tasks.list.next(c)->instanceCount = tasks;
    };
    cmStep* s = step(job((std::string(id) + "j").c_str(), "alice"), id, Step::IDLE, nullptr, 0, min, max);
    prepare = nullptr;
    return s;
  }

  cmMachine* a = nullptr;
  cmMachine* b = nullptr;
};

TEST_F(StartCommandTest, EveryRefusalLeavesTheStepAndEveryMachineAsTheyWere) {
  cmStep* serial = step(job("localhost.1", "alice"), "localhost.1.0");
  cmStep* running = step(job("localhost.2", "alice"), "localhost.2.0", Step::RUNNING, local);
  cmStep* wide = parallel("localhost.3.0", 2, 2, 4);
  cmStep* needy = step(job("localhost.4", "alice"), "localhost.4.0");
  cmStep* grallix = step(job("localhost.5", "alice"), "localhost.5.0");
  grallix->jobType = Step::JOB_GRALLIX;
  grallix->stepVars().grallix.make().gxSize = 512;
  {
    UiLink<Node>* l = nullptr;
    needy->getFirstNode(l)->requirements = "(Memory > 99999999)";
  }
  // An adapter of nodea: sw0 with 4 windows, window 1 held.
  auto* sw = new ZqAdapter;
  sw->name = "sw0";
  sw->adapter_name = "sw0";
  sw->total_windows = 4;
  sw->windowsInUse.insert(1);
  a->writeLock("test");
  a->addAdapter(sw);
  a->unlock("test");
  cmMachine* full = exec("full.example.org", 1, 4);
  cmMachine* noInitiator = exec("noinit.example.org", 4, 0);
  cmMachine* down = exec("down.example.org", 4, 4);
  down->startd_state = "Down";

  auto us = [](std::vector<std::string> protocols, std::vector<std::string> subsystems, std::vector<int> windows,
               std::vector<std::string> devices = {}) {
    Adapters ad;
    ad.protocols = protocols;
    ad.subsystems = subsystems;
    ad.windows = windows;
    ad.devices = devices.empty() ? std::vector<std::string>(protocols.size(), "sw0") : devices;
    ad.memory = std::vector<int64_t>(protocols.size(), 0);
    return ad;
  };
  const std::vector<std::string> A = {"nodea.example.org"};
  struct Case {
    const char* name;
    const char* step;
    std::vector<std::string> machines;
    const char* user;
    int api;
    Adapters adapters;
    int answer;
  } cases[] = {
      {"the negotiator's own scheduler", "localhost.1.0", A, "opadmin", 0, {}, -14},
      {"not an administrator, before the step is looked up", "localhost.9.9", A, "alice", 1, {}, -7},
      {"no such step", "localhost.9.9", A, "opadmin", 1, {}, -5},
      {"a running step", "localhost.2.0", A, "opadmin", 1, {}, -9},
      {"an unknown machine", "localhost.1.0", {"nosuch.example.org"}, "opadmin", 1, {}, -10},
      {"a machine that is down", "localhost.1.0", {"down.example.org"}, "opadmin", 1, {}, -10},
      {"no initiator of the class", "localhost.1.0", {"noinit.example.org"}, "opadmin", 1, {}, -11},
      {"requirements not met", "localhost.4.0", A, "opadmin", 1, {}, -12},
      {"a Grallix step: its partition is the negotiator's to choose", "localhost.5.0", A, "opadmin", 1, {}, -12},
      {"two entries for one task", "localhost.1.0", {"nodea.example.org", "nodea.example.org"}, "opadmin", 1, {}, -13},
      {"instances on one machine", "localhost.3.0", std::vector<std::string>(8, "nodea.example.org"), "opadmin", 1, {},
       -13},
      {"a machine's entries apart", "localhost.3.0",
       {"nodea.example.org", "nodea.example.org", "nodeb.example.org", "nodeb.example.org", "nodea.example.org",
        "nodea.example.org", "nodeb.example.org", "nodeb.example.org"},
       "opadmin", 1, {}, -15},
      {"every starter in use for four tasks", "localhost.3.0",
       {"full.example.org", "full.example.org", "full.example.org", "full.example.org", "nodeb.example.org",
        "nodeb.example.org", "nodeb.example.org", "nodeb.example.org"},
       "opadmin", 1, {}, -10},
      {"an adapter the machine lacks", "localhost.1.0", A, "opadmin", 1, us({"MPI"}, {"US"}, {0}, {"sw9"}), -21},
      {"adapter lists of unequal length", "localhost.1.0", A, "opadmin", 1,
       [] {
         Adapters ad;
         ad.devices = {"sw0"};
         ad.protocols = {"MPI"};
         ad.subsystems = {"US"};
         return ad;
       }(),
       -22},
      {"MPI on user space and on IP", "localhost.1.0", A, "opadmin", 1, us({"MPI", "MPI"}, {"US", "IP"}, {0, 2}), -23},
      {"an unknown protocol", "localhost.1.0", A, "opadmin", 1, us({"TCP"}, {"IP"}, {0}), -24},
      {"MPI_TRUX with MPI", "localhost.1.0", A, "opadmin", 1, us({"MPI_TRUX", "MPI"}, {"US", "US"}, {0, 2}), -25},
      {"PVM with TRUX", "localhost.1.0", A, "opadmin", 1, us({"PVM", "TRUX"}, {"IP", "IP"}, {0, 0}), -25},
      {"an unknown subsystem", "localhost.1.0", A, "opadmin", 1, us({"MPI"}, {"XX"}, {0}), -26},
      {"a window held already", "localhost.1.0", A, "opadmin", 1, us({"MPI"}, {"US"}, {1}), -26},
      {"a window the adapter lacks", "localhost.1.0", A, "opadmin", 1, us({"MPI"}, {"US"}, {4}), -26},
      {"one window twice", "localhost.1.0", A, "opadmin", 1, us({"MPI", "TRUX"}, {"US", "US"}, {2, 2}), -26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    daemon->api_scheduler = c.api;
    const std::string before = allCounts() + " " + counts(full) + " " + counts(noInitiator);
    const int stateBefore[] = {serial->state, wide->state, needy->state, grallix->state};
    EXPECT_EQ(start(c.step, c.machines, c.user, c.adapters), c.answer);
    EXPECT_EQ(allCounts() + " " + counts(full) + " " + counts(noInitiator), before);
    EXPECT_EQ(serial->state, stateBefore[0]);
    EXPECT_EQ(wide->state, stateBefore[1]);
    EXPECT_EQ(needy->state, stateBefore[2]);
    EXPECT_EQ(grallix->state, stateBefore[3]);
    for (cmStep* s : {serial, wide, needy, grallix}) {
      UiLink<Node>* l = nullptr;
      EXPECT_EQ(s->getFirstNode(l)->machines.associations.count, 0) << s->id().data() << " took a machine";
      local->scheddQueue(s)->drain();
    }
    EXPECT_TRUE(deliveredOrders().empty());
  }
  EXPECT_EQ(running->state, Step::RUNNING);
  // With every window free of conflicts, PVM alone on IP is accepted.
  daemon->api_scheduler = 1;
  EXPECT_EQ(start("localhost.1.0", A, "opadmin", us({"PVM"}, {"IP"}, {0})), 0);
  EXPECT_EQ(stateOf(serial), Step::PENDING);
}

TEST_F(StartCommandTest, AStartedStepChargesItsMachinesAndItsEndGivesItAllBack) {
  cmStep* wide = parallel("localhost.5.0", 2, 2, 2);
  const std::string before = allCounts();
  clearOrders();
  EXPECT_EQ(start("localhost.5.0", {"nodea.example.org", "nodea.example.org", "nodeb.example.org", "nodeb.example.org"}),
            0);
  EXPECT_EQ(stateOf(wide), Step::PENDING);
  EXPECT_EQ(wide->first_machine, a);
  EXPECT_EQ(a->tasks_running.getReal(), 2);
  EXPECT_EQ(b->tasks_running.getReal(), 2);
  EXPECT_EQ(a->steps_running.getReal(), 1);
  EXPECT_EQ(a->find_runclass("small")->steps.getReal(), 2);
  EXPECT_TRUE(queues().inPending(a, wide));
  // The start order goes out on the step's own queue to its job queue daemon.
  local->scheddQueue(wide)->drain();
  EXPECT_TRUE(orders->waitOrders(3, 1));
  // The initiators it holds are in use for the next start.
  cmStep* next = parallel("localhost.6.0", 1, 1, 3);
  EXPECT_EQ(start("localhost.6.0", {"nodea.example.org", "nodea.example.org", "nodea.example.org"}), -11);
  EXPECT_EQ(next->state, Step::IDLE);
  moveTo(wide, Step::COMPLETED);
  EXPECT_EQ(allCounts(), before) << "the end gives back what the start took";
}

TEST_F(StartCommandTest, APreemptedStepIsResumedOnlyWhenTheSystemHoldsItPreempted) {
  cmStep* bySystem = step(job("localhost.7", "alice"), "localhost.7.0", Step::RUNNING, a);
  cmStep* byUser = step(job("localhost.8", "alice"), "localhost.8.0", Step::RUNNING, b);
  moveTo(bySystem, Step::PREEMPTED, "localhost.99.0");
  moveTo(byUser, Step::PREEMPTED, "");
  ASSERT_TRUE(queues().inSystemPreempted(bySystem));
  ASSERT_FALSE(queues().inSystemPreempted(byUser));
  const std::string before = allCounts();
  clearOrders();
  EXPECT_EQ(start("localhost.8.0", {}), -5);
  EXPECT_EQ(byUser->state, Step::PREEMPTED);
  EXPECT_EQ(allCounts(), before);
  EXPECT_TRUE(deliveredOrders().empty());
  // No machine list is needed: it resumes where it holds its machines.
  EXPECT_EQ(start("localhost.7.0", {}), 0);
  EXPECT_EQ(bySystem->state, Step::RESUME_PENDING);
  const std::vector<Order> sent = deliveredOrders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, 96);
  EXPECT_EQ(sent[0].fields, std::vector<std::string>{"localhost.7.0"});
}

// What the start records of the adapters is what the job queue daemon builds the switch
// tables from, and a starter loads a table's entry only on the adapter of its lid and
// network: the windows named, and those the step's network statement gets through the
// adapter check, carry both. A statement no adapter of a machine can serve refuses the start.
TEST_F(StartCommandTest, WindowsReachTheStartWithTheirAdaptersLidAndNetwork) {
  cmMachine* sw = exec("nodec.example.org", 4, 4);
  cmMachine* plain = exec("noded.example.org", 4, 4);
  ZqAdapter* ad = switchAdapter(sw, "sw1", 8, 3, 7);
  // Both under the step's lock: a start order's queue thread encodes the step meanwhile.
  auto usagesOn = [](cmStep* s) {
    std::string out;
    Step::readLock(s, "test", __LINE__);
    UiLink<Node>* l = nullptr;
    Node* n = s->getFirstNode(l);
    Node::MachineList::cursor_t c = nullptr;
    while (auto* used = n->machines.associations.next(c)) {
      ContextList<ZqAdapterUsage>::cursor_t uc = nullptr;
      while (ZqAdapterUsage* u = used->attribute->adapterUsages.list.next(uc))
        out += std::string(u->adapterName.data()) + " " + (u->mode == ZqAdapterUsage::MODE_US ? "US" : "IP") + " window " +
               std::to_string(u->window) + " lid " + std::to_string(u->lid) + " net " + std::to_string(u->networkId) + ";";
    }
    Step::unlock(s, "test", __LINE__);
    return out;
  };
  auto tables = [](cmStep* s) {
    std::string out;
    Step::writeLock(s, "test", __LINE__);
    s->buildSwitchTable();
    if (StepNetwork* net = s->network.find()) {
      ContextList<ZqSwitchTable>::cursor_t c = nullptr;
      for (ZqSwitchTable* t = net->switchTables.list.next(c); t; t = net->switchTables.list.next(c)) {
        string text;
        out += std::string(t->format(text).data()) + ";";
      }
    }
    Step::unlock(s, "test", __LINE__);
    return out;
  };

  // Windows named by the request.
  cmStep* named = parallel("localhost.10.0", 1, 1, 2);
  Adapters two;
  two.devices = {"sw1", "sw1"};
  two.protocols = {"MPI", "MPI"};
  two.subsystems = {"US", "US"};
  two.windows = {0, 2};
  two.memory = {0, 0};
  clearOrders();
  ASSERT_EQ(start("localhost.10.0", {"nodec.example.org", "nodec.example.org"}, "opadmin", two), 0);
  EXPECT_EQ(usagesOn(named), "sw1 US window 0 lid 3 net 7;sw1 US window 2 lid 3 net 7;");
  // The one table of the windows on lid 3, network 7.
  auto tableOf = [](std::vector<int> windows) {
    ZqSwitchTable t;
    for (int w : windows) t.addEntry(w, 3, 7);
    string text;
    return std::string(t.format(text).data()) + ";";
  };
  EXPECT_EQ(tables(named), tableOf({0, 2}));
  // The windows named are the step's at the negotiator while it holds them.
  auto inUse = [&] { return StartCommandTest::inUse(ad); };
  EXPECT_EQ(inUse(), "0 2 ");

  // A network statement: refused where no adapter serves it, nothing charged; assigned on the
  // switch adapter otherwise, each task a window of its own that no step holds.
  cmStep* stated = parallel("localhost.11.0", 1, 1, 2);
  stated->addAdapterReq(new AdapterReq("switch", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 1, 0));
  const std::string before = counts(sw) + " " + counts(plain);
  // The named step's start order delivered first: only what the refusal sends is looked at.
  local->scheddQueue(named)->drain();
  clearOrders();
  EXPECT_EQ(start("localhost.11.0", {"noded.example.org", "noded.example.org"}), -12);
  EXPECT_EQ(counts(sw) + " " + counts(plain), before);
  EXPECT_EQ(stated->state, Step::IDLE);
  EXPECT_EQ(usagesOn(stated), "");
  local->scheddQueue(stated)->drain();
  EXPECT_TRUE(deliveredOrders().empty());
  ASSERT_EQ(start("localhost.11.0", {"nodec.example.org", "nodec.example.org"}), 0);
  EXPECT_EQ(usagesOn(stated), "sw1 US window 1 lid 3 net 7;sw1 US window 3 lid 3 net 7;");
  EXPECT_EQ(tables(stated), tableOf({1, 3}));
  EXPECT_EQ(inUse(), "0 1 2 3 ");

  // With the named step ended, five windows held elsewhere leave one free: two tasks are
  // refused, nothing changes.
  // Both start orders out first: the next refusal must send none.
  local->scheddQueue(named)->drain();
  local->scheddQueue(stated)->drain();
  moveTo(named, Step::COMPLETED);
  EXPECT_EQ(inUse(), "1 3 ");
  for (int w : {0, 2, 4, 5, 6}) ad->windowsInUse.insert(w);
  cmStep* late = parallel("localhost.12.0", 1, 1, 2);
  late->addAdapterReq(new AdapterReq("switch", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 1, 0));
  const std::string held = counts(sw) + " " + inUse();
  clearOrders();
  EXPECT_EQ(start("localhost.12.0", {"nodec.example.org", "nodec.example.org"}), -12);
  EXPECT_EQ(counts(sw) + " " + inUse(), held);
  EXPECT_EQ(late->state, Step::IDLE);
  EXPECT_EQ(usagesOn(late), "");
  local->scheddQueue(late)->drain();
  EXPECT_TRUE(deliveredOrders().empty());
  for (int w : {0, 2, 4, 5, 6}) ad->releaseWindow(w);
  moveTo(stated, Step::COMPLETED);
  EXPECT_EQ(inUse(), "") << "the ends give every window back";
}

// A resume takes back the adapters the step held: a window that is another step's now, or a
// network statement its machine no longer serves, leaves it preempted and every count as it
// was; once the window is free again it resumes holding it.
TEST_F(StartCommandTest, AResumeTakesTheStepsWindowsBackOrLeavesItPreempted) {
  // A machine of this test's own: the suite's machines keep the adapters earlier tests gave them.
  cmMachine* e = exec("nodee.example.org", 4, 4);
  ZqAdapter* sw = switchAdapter(e, "sw0", 4);
  // A running step on nodee holding window 1 of sw0, one with a network statement too.
  auto holding = [&](const char* id, bool statement) {
    cmStep* s = step(job((std::string(id) + "j").c_str(), "alice"), id, Step::RUNNING, e);
    if (statement)
      s->addAdapterReq(new AdapterReq("switch", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 1, 0));
    UiLink<Node>* l = nullptr;
    auto* u = new ZqAdapterUsage;
    u->adapterName = "sw0";
    u->device = "sw0";
    u->protocol = "MPI";
    u->mode = ZqAdapterUsage::MODE_US;
    u->window = 1;
    u->instances = 1;
    s->getFirstNode(l)->machineUsage(e)->addAdapterUsage(u);
    // Charged again with the window, as a start that placed it there charges it.
    lock();
    queues().accounting().increment_count(s);
    unlock();
    return s;
  };
  // Preempted by the system: its charge goes back with its windows, its machines stay.
  auto preempt = [&](cmStep* s) {
    moveTo(s, Step::PREEMPTED, "localhost.99.0");
    lock();
    s->preempt_used_resources();
    unlock();
  };
  auto inUse = [&] { return StartCommandTest::inUse(sw); };
  cmStep* p = holding("localhost.20.0", false);
  EXPECT_EQ(inUse(), "1 ");
  preempt(p);
  ASSERT_TRUE(queues().inSystemPreempted(p));
  EXPECT_EQ(inUse(), "") << "the preemption gave the window back";

  sw->windowsInUse.insert(1);  // another step's now
  const std::string before = allCounts() + " " + counts(e) + " " + inUse();
  clearOrders();
  EXPECT_EQ(start("localhost.20.0", {}), -1);
  EXPECT_EQ(p->state, Step::PREEMPTED);
  EXPECT_TRUE(queues().inSystemPreempted(p));
  EXPECT_EQ(allCounts() + " " + counts(e) + " " + inUse(), before);
  EXPECT_TRUE(deliveredOrders().empty());

  sw->releaseWindow(1);
  EXPECT_EQ(start("localhost.20.0", {}), 0);
  EXPECT_EQ(p->state, Step::RESUME_PENDING);
  EXPECT_EQ(inUse(), "1 ") << "the resumed step holds its window again";
  const std::vector<Order> sent = deliveredOrders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, 96);
  moveTo(p, Step::COMPLETED);
  EXPECT_EQ(inUse(), "");

  // The network statement is no longer served where the adapter went out of service.
  cmStep* q = holding("localhost.21.0", true);
  preempt(q);
  ASSERT_TRUE(queues().inSystemPreempted(q));
  sw->ready = 0;
  const std::string beforeStatement = allCounts() + " " + counts(e) + " " + inUse();
  clearOrders();
  EXPECT_EQ(start("localhost.21.0", {}), -12);
  EXPECT_EQ(q->state, Step::PREEMPTED);
  EXPECT_EQ(allCounts() + " " + counts(e) + " " + inUse(), beforeStatement);
  EXPECT_TRUE(deliveredOrders().empty());
  sw->ready = 1;
  EXPECT_EQ(start("localhost.21.0", {}), 0);
  EXPECT_EQ(q->state, Step::RESUME_PENDING);
  moveTo(q, Step::COMPLETED);
  EXPECT_EQ(inUse(), "");

  // Where the cluster keeps a preempted step's windows, the window in use is its own.
  auto& cluster = const_cast<ZqCluster&>(daemon->cluster());
  const int support = cluster.preemption_support;
  cluster.preemption_support = ZqCluster::PREEMPT_KEEP_WINDOWS;
  cmStep* kept = holding("localhost.22.0", false);
  preempt(kept);
  EXPECT_EQ(inUse(), "1 ") << "the window stays the preempted step's";
  EXPECT_EQ(start("localhost.22.0", {}), 0);
  EXPECT_EQ(kept->state, Step::RESUME_PENDING);
  EXPECT_EQ(inUse(), "1 ");
  moveTo(kept, Step::COMPLETED);
  EXPECT_EQ(inUse(), "");
  cluster.preemption_support = support;
}

}  // namespace
