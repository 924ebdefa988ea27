// Step dispatch at Zorq_schedd as a program: a fake negotiator sends the start order (3) of a
// submitted step on machines 127.0.0.2 and up, where test execute-node daemons take the
// fan-out (103), pass it on to their children and report failures of their subtree back
// (102). The tree reaches every machine in its shape for each width; a machine that refuses
// or is down is reported up, rejects the step, and the vacate order goes only to the machines
// that still hold it; the negotiator hears the rejection naming the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;

namespace {

std::string nodeName(int i) { return "127.0.0." + std::to_string(i + 2); }

// One execute node of the fan-out: takes 103 on its own loopback address, answers, records
// what it got, forwards to its children and reports its subtree's failures to the originator.
class TestNode {
 public:
  struct Got {
    int subType = 0, command = 0, index = -1, stride = 0;
    std::vector<std::string> done;
    std::vector<int> reached;  // the children it passed the communique on to
  };
  TestNode(int i, int port, int scheddPort)
      : port_(port),
        schedd_(scheddPort),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { take(s, h); },
              port, nodeName(i).c_str()) {}
  bool ready() const { return peer_.ready(); }
  // The node's own answer to a record of that sub_type (and, for job commands, command).
  void answer(int subType, int command, int code) {
    std::lock_guard<std::mutex> g(m_);
    codes_[{subType, command}] = code;
  }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  void take(ZqStream& s, const TransHeader& h) {
    if ((h.route_flag & 0xFFFFFF) != HIERARCHICAL_MESSAGE) return;
    HierarchicalCommunique comm;
    s.decode();
    if (!comm.route(s) || !comm.data) return;
    s.skiprecord();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
    {
      Got g;
      g.subType = comm.data->sub_type();
      g.index = comm.index;
      g.stride = comm.stride;
      if (auto* cmd = dynamic_cast<HierJobCmd*>(comm.data.get())) {
        g.command = cmd->command;
        for (auto& d : cmd->done) g.done.push_back(d.data());
      }
      int own = 0;
      {
        std::lock_guard<std::mutex> lk(m_);
        auto it = codes_.find({g.subType, g.command});
        if (it != codes_.end()) own = it->second;
      }
      auto failures = hierarchical::forward(comm, own, port_, 5);
      std::set<std::string> lost;
      for (auto& f : failures) lost.insert(f.first.data());
      for (int child : comm.children(comm.index, comm.stride))
        if (!lost.count(comm.destinations[static_cast<size_t>(child)].data())) g.reached.push_back(child);
      {
        std::lock_guard<std::mutex> lk(m_);
        got_.push_back(g);
      }
      // Failures go to the job queue daemon on loopback, whatever its host name resolves to.
      {
        std::lock_guard<std::mutex> lk(m_);
        originator_ = comm.originator.data();
      }
      comm.originator = "127.0.0.1";
      hierarchical::reportToOriginator(comm, failures, schedd_, 5);
    }
  }

  int port_, schedd_;
  std::mutex m_;
  std::map<std::pair<int, int>, int> codes_;
  std::vector<Got> got_;
  std::string originator_;
  FakePeer peer_;  // last: it serves until it goes, before what it serves with

 public:
  std::string originator() {
    std::lock_guard<std::mutex> g(m_);
    return originator_;
  }
};

// What the negotiator heard, in order: the number and, for a status report, its step id and
// (for a rejection) the machine named.
struct Heard {
  int number;
  std::string step, machine;
};

class StepDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(negotiator.ready());
    register_shared_records();
    ZqMachine::register_model_kinds();
    spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\n"
                              "batch: type = class\n");
    port = freePort();
    startdPort = freePort();
  }
  void TearDown() override {
    if (HasFailure() && daemon) fprintf(stderr, "schedd output:\n%s", daemon->output().c_str());
    node.clear();
    daemon.reset();
    if (job) job->rel_ref("test");
  }
  void start(int fanout) {
    std::string conf = cluster.writeConfig(
        "SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " +
        std::to_string(port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
        "\nHIERARCHICAL_FANOUT = " + std::to_string(fanout) +
        "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(negotiator.port()) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
        std::to_string(negotiator.port()) +
        "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\n"
        "SCHEDD_DEBUG = D_SCHEDD D_SPOOL D_HIERARCHICAL\n");
    daemon = std::make_unique<DaemonProcess>(
        "schedd/Zorq_schedd", conf, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/schedd.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
    ASSERT_TRUE(within(20, [&] { return listening(port); }));
  }
  // n nodes, those in down left without a listener.
  void nodes(int n, std::set<int> down = {}) {
    for (int i = 0; i < n; ++i) {
      if (down.count(i)) {
        node.emplace_back(nullptr);
        continue;
      }
      node.emplace_back(std::make_unique<TestNode>(i, startdPort, port));
      ASSERT_TRUE(node.back()->ready()) << nodeName(i);
    }
  }
  // A submitted one-step job; its step id.
  std::string submitted() {
    auto [host, number] = getJobId(port);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = host;
    scheddHost = host;
    spec.number = number;
    if (job) job->rel_ref("test");
    job = makeJob(spec);
    Submit r = submit(port, job);
    EXPECT_EQ(r.first, 1);
    EXPECT_TRUE(within(20, [&] { return heardNumber(7); }));
    UiLink<Step>* link = nullptr;
    return job->getFirstJobStep(link)->id().data();
  }
  // 3: the step of the submitted job on nodes 0..n-1; the answer, -9 when none came.
  int startOrder(int n, const std::string& id = "") {
    UiLink<Step>* link = nullptr;
    Step* s = job->getFirstJobStep(link);
    for (int i = s->machines.associations.count; i < n; ++i) {
      auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(i).c_str()));
      s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
      s->machines.associations.last->elem->attribute->machineName = m->name();
    }
    s->dispatchTime = 1700000100;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream st(c);
    st.setTimeout(20);
    if (!sendHeader(st, 3, true)) return -9;
    st.encode();
    string sid(id.empty() ? s->id().data() : id.c_str());
    Element* e = s;
    if (!st.route(sid) || (id.empty() && !Element::route_element(st, e)) || !st.endofrecord(1))
      return -9;
    st.decode();
    int answer = -9;
    return st.route(answer) ? answer : -9;
  }
  bool heardNumber(int number) {
    std::lock_guard<std::mutex> g(m);
    for (auto& h : heard)
      if (h.number == number) return true;
    return false;
  }
  std::vector<Heard> heardSoFar() {
    std::lock_guard<std::mutex> g(m);
    return heard;
  }
  // What each node got of a record kind (sub_type, command), by node.
  std::map<int, TestNode::Got> gotBy(int subType, int command = 0) {
    std::map<int, TestNode::Got> out;
    for (size_t i = 0; i < node.size(); ++i)
      if (node[i])
        for (auto& g : node[i]->got())
          if (g.subType == subType && g.command == command) out[static_cast<int>(i)] = g;
    return out;
  }

  TestCluster cluster;
  std::mutex m;
  std::vector<Heard> heard;
  FakePeer negotiator{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    Heard got{number, "", ""};
    if (number == 7) {
      Element* e = nullptr;
      Element* ending = nullptr;
      const bool ok = Element::route_decode(s, e) && Element::route_decode(s, ending);
      Element::free_elem(e);
      Element::free_elem(ending);
      if (!ok) return;
    } else if (number == 8 || number == 9 || number == 10 || number == 11 || number == 12 ||
               number == 114) {
      string id, machine;
      int when = 0, extra = 0;
      if (!s.route(id) || !s.route(when)) return;
      if (number == 11 && !s.route(machine)) return;
      if (number == 10 && !s.route(extra)) return;
      got.step = id.data();
      got.machine = machine.data();
    } else {
      std::lock_guard<std::mutex> g(m);
      heard.push_back(got);
      return;
    }
    {
      std::lock_guard<std::mutex> g(m);
      heard.push_back(got);
    }
    s.encode();
    int ack = 1;
    if (s.route(ack)) s.endofrecord(1);
  }};
  std::unique_ptr<DaemonProcess> daemon;
  std::vector<std::unique_ptr<TestNode>> node;
  Job* job = nullptr;
  std::string spool, admin, scheddHost;
  int port = 0, startdPort = 0;
};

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
    EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change", 5));
    EXPECT_TRUE(daemon->waitOutput("->Idle(new)", 5));
  }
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

TEST_F(StepDispatch, UnknownOrBusyStepIsRefused) {
  start(2);
  nodes(1);
  const std::string id = submitted();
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

}  // namespace
