// Step dispatch at Zorq_schedd as a program: a fake negotiator sends the start order (3) of a
// submitted step on machines 127.0.0.2 and up, where test execute-node daemons take the
// fan-out (103), pass it on to their children and report failures of their subtree back
// (102). The tree reaches every machine in its shape for each width; a machine that refuses
// or is down is reported up, rejects the step, and the vacate order goes only to the machines
// that still hold it; the negotiator hears the rejection naming the machine.
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/vip/VantrelVipClient.h"
#include "tests/schedd/DispatchFixture.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/identity/SenderClass.h"

using namespace dispatchtest;

namespace {

// The tree by width and machine count: each node's parent (-1 for the first, which the job
// queue daemon sends to) and the stride it is reached with.
TEST_F(StepDispatch, StartOrderReachesEveryMachineInTheTreeShape) {
  struct Case {
    int fanout, machines;
    std::vector<int> parent, stride;
  } cases[] = {
      {2, 1, {-1}, {1}},
      {2, 2, {-1, 0}, {1, 2}},
      {2, 7, {-1, 0, 0, 1, 2, 1, 2}, {1, 2, 2, 4, 4, 4, 4}},
      {3, 7, {-1, 0, 0, 0, 1, 2, 3}, {1, 3, 3, 3, 9, 9, 9}},
      {1, 7, {-1, 0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("fan-out " + std::to_string(k.fanout) + ", " + std::to_string(k.machines) +
                 " machines");
    node.clear();
    daemon.reset();
    port = freePort();
    startdPort = freePort();
    spool = cluster.dir() + "/spool" + std::to_string(k.fanout) + "_" + std::to_string(k.machines);
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    start(k.fanout);
    nodes(k.machines);
    const std::string id = submitted();
    ASSERT_EQ(startOrder(k.machines), 1);
    ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == static_cast<size_t>(k.machines); }));
    auto got = gotBy(JobStartOrder::SUB_TYPE);
    std::vector<int> parent(static_cast<size_t>(k.machines), -1), stride;
    for (auto& [i, g] : got) {
      EXPECT_EQ(g.index, i) << "each node learns its own place";
      stride.push_back(g.stride);
      for (int child : g.reached) parent[static_cast<size_t>(child)] = i;
    }
    EXPECT_EQ(parent, k.parent);
    // Failures are to come back to this daemon.
    EXPECT_TRUE(within(5, [&] { return node[0]->originator() == scheddHost; }));
    EXPECT_EQ(stride, k.stride);
    EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)", 10));
    // Nothing failed: no failure report, no rejection.
    EXPECT_FALSE(heardNumber(11));
  }
}

// The start order tells the starters whether this daemon has a user environment prolog or
// epilog: only then do they run the user's prolog.
TEST_F(StepDispatch, TheStartOrderSaysWhetherTheDaemonHasAUserPrologOrEpilog) {
  const struct {
    const char* setting;
    bool flagged;
  } cases[] = {{"", false}, {"JOB_USER_PROLOG = /bin/true\n", true},
               {"JOB_USER_EPILOG = /bin/true\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    node.clear();
    daemon.reset();
    port = freePort();
    startdPort = freePort();
    spool = cluster.dir() + "/spool" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    start(2, c.setting);
    nodes(1);
    submitted();
    ASSERT_EQ(startOrder(1), 1);
    ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 1u; }));
    const int flags = gotBy(JobStartOrder::SUB_TYPE)[0].stepFlags;
    ASSERT_GE(flags, 0);
    EXPECT_EQ((flags & Step::SCHEDD_UE_PROLOG) != 0, c.flagged);
  }
}

// A node that refuses the order, the first node down, a node down inside the tree: each is
// reported up and rejects the step on that machine; the machines that still hold the step
// (and only those) get the vacate order, naming the others as done; once none holds it the
// negotiator hears the rejection with the machine.
TEST_F(StepDispatch, RefusedOrDownMachineRejectsTheStepAndVacatesOnlyTheOthers) {
  struct Case {
    const char* what;
    int machines;
    std::set<int> down;
    int refuses;                // -1: none
    std::set<int> vacated;      // nodes that get the vacate order
    std::set<std::string> done; // the machines it names as done
    int rejectedOn;
  } cases[] = {
      {"node 1 refuses", 2, {}, 1, {0}, {nodeName(1)}, 1},
      {"first node down", 3, {0}, -1, {}, {}, 0},
      {"inner node down", 7, {1}, -1, {0, 2, 4, 6}, {nodeName(1), nodeName(3), nodeName(5)}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    node.clear();
    daemon.reset();
    {
      std::lock_guard<std::mutex> g(m);
      heard.clear();
    }
    port = freePort();
    startdPort = freePort();
    spool = cluster.dir() + "/spool_" + std::to_string(k.machines) + "_" + std::to_string(k.rejectedOn);
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    start(2);
    nodes(k.machines, k.down);
    for (auto& n : node)
      if (n) {
        // A node asked to vacate a step it never started answers that it does not apply.
        n->answer(HierJobCmd::SUB_TYPE, 56, HIC_NOT_APPLICABLE);
      }
    if (k.refuses >= 0) node[static_cast<size_t>(k.refuses)]->answer(JobStartOrder::SUB_TYPE, 0, HIC_REFUSED);
    const std::string id = submitted();
    ASSERT_EQ(startOrder(k.machines), 1);
    ASSERT_TRUE(within(30, [&] { return heardNumber(11); }));
    auto vac = gotBy(HierJobCmd::SUB_TYPE, 56);
    std::set<int> vacated;
    for (auto& [i, g] : vac) {
      vacated.insert(i);
      EXPECT_EQ(std::set<std::string>(g.done.begin(), g.done.end()), k.done) << "node " << i;
    }
    EXPECT_EQ(vacated, k.vacated);
    // In order: the job's announcement, then the one rejection naming the machine (the
    // machine reports to the collector, which listens here too, and the start-up reset
    // aside).
    std::vector<Heard> h;
    for (const Heard& x : heardSoFar())
      if (x.number != 19 && x.number != 24 && x.number != 22) h.push_back(x);
    std::string seen;
    for (const Heard& x : h) seen += std::to_string(x.number) + " ";
    ASSERT_EQ(h.size(), 2u) << seen;
    EXPECT_EQ(h[0].number, 7);
    EXPECT_EQ(h[1].number, 11);
    EXPECT_EQ(h[1].step, id);
    EXPECT_EQ(h[1].machine, nodeName(k.rejectedOn));
    // The rejection names the dispatch it ends, or the negotiator drops it.
    EXPECT_EQ(h[1].when, 1700000100);
    EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change", 5));
    EXPECT_TRUE(daemon->waitOutput("->Idle(new)", 5));
    // The machine's failure stands for its own report, forced on a thread of its own.
    EXPECT_TRUE(daemon->waitOutput("forceReject: Thread", 5));
  }
}

// A failure of a step's fan-out is taken only from a daemon on one of the step's machines: an
// ordinary user is refused at the door, a daemon of a machine that holds nothing of the step
// by the daemon itself, and neither changes the step; the report of the step's own first
// node rejects it on the machine that report names.
TEST_F(StepDispatch, AFanOutFailureIsTakenOnlyFromTheStepsOwnMachines) {
  start(2);
  nodes(2);
  // The node left of a rejected step is asked to vacate what it never started.
  node[0]->answer(HierJobCmd::SUB_TYPE, 56, HIC_NOT_APPLICABLE);
  const std::string id = submitted();
  ASSERT_EQ(startOrder(2), 1);
  ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 2; }));
  HierarchicalCommunique report = node[0]->last();
  ASSERT_TRUE(report.data);
  // The forged ones name the first node, the real one the second.
  report.data->errors = {{string(nodeName(0).c_str()), HIC_UNREACHABLE}};
  const uid_t nobody = 65534;
  EXPECT_EQ(askAs(cluster, nobody, nobody,
                  [&] { return TestNode::reportFailure("127.0.0.1", port, report, "localhost"); }),
            int(DOOR_REFUSED));
  EXPECT_EQ(TestNode::reportFailure("127.0.0.1", port, report, "localhost"), -1)
      << "root on a machine the step does not use";
  EXPECT_TRUE(daemon->waitOutput("The failure report for step " + id + " from localhost is refused", 10));
  report.data->errors = {{string(nodeName(1).c_str()), HIC_UNREACHABLE}};
  EXPECT_EQ(TestNode::reportFailure(nodeName(0), port, report), 1);
  ASSERT_TRUE(within(30, [&] { return heardNumber(11); })) << daemon->output();
  std::vector<std::string> rejectedOn;
  for (const Heard& x : heardSoFar())
    if (x.number == 11) rejectedOn.push_back(x.machine);
  EXPECT_EQ(rejectedOn, std::vector<std::string>{nodeName(1)});
}

// A start order for a step this daemon does not hold is answered -1 and the negotiator hears
// the step removed (8); one for a step that is not idle is answered -1 and the negotiator is
// asked to reset (22), without the step record being read.
// The negotiator counts the step Pending before it sends the order, and its copy says so:
// the order is still taken, and the daemon's own step moves from Idle to Pending.
TEST_F(StepDispatch, AnOrderWhoseCopySaysPendingIsTaken) {
  start(2);
  nodes(1);
  const std::string id = submitted();
  UiLink<Step>* link = nullptr;
  job->getFirstJobStep(link)->state = Step::PENDING;
  ASSERT_EQ(startOrder(1), 1) << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)", 10));
  EXPECT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 1; }));
  EXPECT_EQ(daemon->output().find("not marked idle"), std::string::npos);
}

// The daemon dies (kill -9) with a step Pending whose node never got it: started again from
// its store, it asks the node to verify the step (55); the node does not hold it, which
// stands for the node's rejection, and the negotiator hears the step rejected with the
// dispatch time it gave, so that it takes the step back and can offer it again.
TEST_F(StepDispatch, APendingStepItsNodeDoesNotHoldIsRejectedAfterARestart) {
  start(2);
  nodes(1);
  node[0]->answer(HierJobCmd::SUB_TYPE, 55, HIC_NOT_APPLICABLE);
  node[0]->answer(HierJobCmd::SUB_TYPE, 56, HIC_NOT_APPLICABLE);
  const std::string id = submitted();
  ASSERT_EQ(startOrder(1), 1);
  ASSERT_TRUE(daemon->waitOutput("->Pending(new)", 10));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  ASSERT_NE(daemon->waitExit(20), -1);
  daemon.reset();
  start(2);
  ASSERT_TRUE(within(30, [&] { return heardNumber(11); })) << daemon->output();
  EXPECT_TRUE(within(10, [&] { return gotBy(HierJobCmd::SUB_TYPE, 55).size() == 1; }));
  for (const Heard& x : heardSoFar())
    if (x.number == 11) {
      EXPECT_EQ(x.step, id);
      EXPECT_EQ(x.when, 1700000100) << "the dispatch the rejection ends";
    }
  EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change", 5));
  EXPECT_TRUE(daemon->waitOutput("->Idle(new)", 5));
}

TEST_F(StepDispatch, UnknownOrBusyStepIsRefused) {
  start(2);
  nodes(1);
  const std::string id = submitted();
  // An order without machines is refused and leaves the step Idle for a later one; the
  // negotiator, which does not send an answered order again, hears the step rejected with
  // the dispatch that ends.
  EXPECT_EQ(startOrder(0), -1);
  EXPECT_TRUE(daemon->waitOutput("has no machines; the order is refused", 10));
  EXPECT_TRUE(within(20, [&] {
    for (const Heard& x : heardSoFar())
      if (x.number == 11 && x.step == id && x.when == 1700000100) return true;
    return false;
  })) << "the refused dispatch is rejected";
  EXPECT_EQ(startOrder(1, id + "9"), -1);
  ASSERT_TRUE(within(20, [&] { return heardNumber(8); }));
  EXPECT_EQ(heardSoFar().back().step, id + "9");
  ASSERT_EQ(startOrder(1), 1);
  // The step is Pending now: a second order is refused (the daemon asks a reset at start-up
  // too: count them).
  auto resets = [&] {
    size_t n = 0;
    for (const Heard& x : heardSoFar()) n += x.number == 22;
    return n;
  };
  const size_t before = resets();
  EXPECT_EQ(startOrder(1, id), -1);
  EXPECT_TRUE(within(20, [&] { return resets() == before + 1; }));
  EXPECT_TRUE(daemon->waitOutput("whose state is Pending", 5));
}

// A drained daemon (no step out) and a draining one (a step still out) refuse start orders:
// the order is answered -1, the step is rejected here and no machine gets it.
TEST_F(StepDispatch, ADrainedOrDrainingDaemonRefusesStartOrders) {
  start(2);
  nodes(1);
  // Jobs are numbered only while the daemon takes jobs: all three come first.
  std::vector<Job*> jobs;
  for (int i = 0; i < 3; ++i) {
    submitted();
    job->get_ref("test");
    jobs.push_back(job);
  }
  auto stepOf = [](Job* j) {
    UiLink<Step>* link = nullptr;
    return j->getFirstJobStep(link);
  };
  auto startOrders = [&] {
    size_t n = 0;
    for (auto& g : node[0]->got()) n += g.subType == JobStartOrder::SUB_TYPE;
    return n;
  };
  auto control = [&](int number, const char* logged) {
    const size_t before = zqtest::count(daemon->output(), logged);
    SocketConnection* c = connectTcp(port);
    ASSERT_NE(c, nullptr);
    {
      ZqStream s(c);
      ASSERT_TRUE(sendHeader(s, number, true));
    }
    ASSERT_TRUE(within(10, [&] { return zqtest::count(daemon->output(), logged) > before; }));
  };
  auto refused = [&](Job* j, const char* what) {
    SCOPED_TRACE(what);
    const std::string id = stepOf(j)->id().data();
    EXPECT_EQ(sendStartOrder(port, stepOf(j), {nodeName(0)}), -1);
    EXPECT_TRUE(daemon->waitOutput("JOB_START: Step " + id + " rejected. Schedd flushed or drained.", 10));
  };
  control(45, "DRAIN_COMMAND: Schedd is draining.");
  refused(jobs[0], "drained");
  control(46, "RESUME_COMMAND: Schedd is resuming..");
  ASSERT_EQ(sendStartOrder(port, stepOf(jobs[1]), {nodeName(0)}), 1);
  ASSERT_TRUE(within(20, [&] { return startOrders() == 1; }));
  // The Pending step keeps the daemon draining.
  control(45, "DRAIN_COMMAND: Schedd is draining.");
  refused(jobs[2], "draining");
  EXPECT_EQ(startOrders(), 1u) << "a refused order reached a machine";
  for (Job* j : jobs) j->rel_ref("test");
}

// An MPICH step needs every machine at protocol level 140 or above: a start order whose
// lowest level is 139 is refused, the step is rejected here (the negotiator hears the
// rejection of that dispatch) and no machine gets the order; at 140, for a step that is not
// MPICH, or when no level is known, the order goes out.
TEST_F(StepDispatch, AnMpichStepOnAnOldMachineIsNotStarted) {
  struct Case {
    const char* what;
    int flags, level, answer;
  } cases[] = {
      {"MPICH, lowest level 139", StepVars::RESTARTABLE | StepVars::MPICH, 139, -1},
      {"MPICH, lowest level 140", StepVars::RESTARTABLE | StepVars::MPICH, 140, 1},
      {"not MPICH, lowest level 139", StepVars::RESTARTABLE, 139, 1},
      {"MPICH, no level known", StepVars::RESTARTABLE | StepVars::MPICH, -1, 1},
  };
  start(2);
  nodes(1);
  int orders = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string id = submitted([&](Job* j) {
      UiLink<Step>* link = nullptr;
      j->getFirstJobStep(link)->stepVars().flags = k.flags;
    });
    UiLink<Step>* link = nullptr;
    job->getFirstJobStep(link)->oldestZqVersion = k.level;
    EXPECT_EQ(startOrder(1), k.answer);
    if (k.answer < 0) {
      EXPECT_TRUE(daemon->waitOutput("JOB_START: Step " + id + " rejected. All nodes assigned are not running", 10));
      EXPECT_TRUE(within(20, [&] {
        for (const Heard& x : heardSoFar())
          if (x.number == 11 && x.step == id && x.when == 1700000100) return true;
        return false;
      }));
    } else {
      ++orders;
    }
    EXPECT_TRUE(within(20, [&] { return static_cast<int>(node[0]->got().size()) == orders; }));
  }
}

// The step's switch tables are built from its nodes' user-space adapter windows before the
// start order goes out, so that the nodes get them with the step: one table per protocol.
TEST_F(StepDispatch, TheStartOrderCarriesTheStepsSwitchTables) {
  start(2);
  nodes(1);
  submitted();
  UiLink<Step>* link = nullptr;
  Step* s = job->getFirstJobStep(link);
  // What the negotiator placed: one node on machine 0 with a window of each protocol.
  auto* n = new Node;
  s->addNode(n);
  NodeMachineUsage* usage = n->addMachine(dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(0).c_str())));
  for (const char* protocol : {"MPI", "TRUX"}) {
    auto* u = new ZqAdapterUsage;
    u->adapterName = "ib0";
    u->protocol = protocol;
    u->mode = ZqAdapterUsage::MODE_US;
    u->window = 1;
    u->lid = 10;
    u->networkId = 5;
    usage->addAdapterUsage(u);
  }
  ASSERT_EQ(startOrder(1), 1);
  ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 1; }));
  EXPECT_EQ(gotBy(JobStartOrder::SUB_TYPE)[0].switchTables, 2);
}

// A parallel step under the checkpoint product takes its virtual addresses from its network's
// server at the start order, records them in its owner's checkpoint directory, carries them
// to its machines in the start order, and gives them back when it leaves its machines.
TEST_F(StepDispatch, AStepUnderTheCheckpointProductTakesVirtualAddressesAtItsStartAndGivesThemBack) {
  const int vipPort = freePort();
  DaemonProcess server("platform/vipserver/zq_vipserver", cluster.writeConfig(""),
                       {"-p", std::to_string(vipPort), "-a", "10.1.0.1", "-c", "8", "-m", "255.255.255.0"},
                       cluster.dir() + "/vipserver.out");
  ASSERT_TRUE(server.start() && server.waitOutput("listening on", 10)) << server.output();
  auto freeNow = [&] {
    int f = -1;
    try {
      VantrelVipClient("10.1.0.0", "127.0.0.1", vipPort).status(0, 0, &f);
    } catch (ZqError* e) {
      delete e;
    }
    return f;
  };
  struct Case {
    const char* what;
    bool refused;  // the second machine refuses the step, which goes back to Idle
  } cases[] = {{"completes", false}, {"refused by a machine", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    node.clear();
    daemon.reset();
    {
      std::lock_guard<std::mutex> g(m);
      heard.clear();
    }
    port = freePort();
    startdPort = freePort();
    spool = cluster.dir() + "/spool_" + std::to_string(k.refused);
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    start(2, "DROVANE_VIPSERVER_PORT = " + std::to_string(vipPort) +
                 "\nDROVANE_VIPSERVER_HOSTS = 10.1.0.0:127.0.0.1\n");
    nodes(2);
    if (k.refused) {
      for (auto& each : node) each->answer(HierJobCmd::SUB_TYPE, 56, HIC_NOT_APPLICABLE);
      node[1]->answer(JobStartOrder::SUB_TYPE, 0, HIC_REFUSED);
    }
    const std::string ckpt = cluster.dir() + "/ckpt" + std::to_string(k.refused);
    const std::string id = submitted();
    UiLink<Step>* link = nullptr;
    Step* s = job->getFirstJobStep(link);
    // What the negotiator placed: one task instance on each of two machines.
    s->jobType = Step::JOB_PARALLEL;
    s->stepVars().flags |= StepVars::DROVANE;
    s->stepVars().checkpoint = StepVars::CKPT_YES;
    s->stepVars().ckptDir = ckpt.c_str();
    s->stepVars().rare.make().ckptFile = "job";
    s->network.make().physnet = "10.1.0.0";
    auto* n = new Node;
    auto* tasks = new Task;
    tasks->index = 1;
    n->addTask(tasks);
    s->addNode(n);
    for (int i = 0; i < 2; ++i) n->addMachine(dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(i).c_str())));
    ASSERT_EQ(startOrder(2), 1);
    ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 2; }));
    const std::vector<std::string> carried{"10.1.0.3", "10.1.0.1", "10.1.0.2"};
    EXPECT_EQ(gotBy(JobStartOrder::SUB_TYPE)[0].virtualAddresses, carried);
    EXPECT_EQ(readFile(ckpt + "/job/.ckpt_vip.dat"),
              "ZQ_API_VERSION::version=340\nSTEP_TAVEK::virtual_ip=10.1.0.3\nSTEP::step_vrund_count=2\n"
              "STEP_VRUND::virtual_ip=10.1.0.1:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
              "STEP_VRUND::virtual_ip=10.1.0.2:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n");
    if (k.refused) {
      ASSERT_TRUE(within(30, [&] { return heardNumber(11); }));
      EXPECT_TRUE(daemon->waitOutput("->Idle(new)", 10));
    } else {
      EXPECT_EQ(freeNow(), 5);
      // The step runs and completes on both machines.
      for (int code : {Status::RUNNING, Status::COMPLETED})
        for (auto& each : node) EXPECT_EQ(each->report(id, code), 1);
      ASSERT_TRUE(within(30, [&] { return heardNumber(10); }));
    }
    EXPECT_TRUE(within(20, [&] { return freeNow() == 8; })) << freeNow();
  }
}

}  // namespace
