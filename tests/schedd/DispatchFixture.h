#pragma once
// Step dispatch at Zorq_schedd as a program: a fake negotiator that hears the daemon's reports,
// and test execute-node daemons on 127.0.0.2 and up that take the fan-out (103), pass it on
// to their children and report failures of their subtree back (102). The daemon runs in the
// test cluster's directory (tests/support/ScheddFixture) and stops with the fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"



namespace dispatchtest {

using namespace zqtest;

std::string nodeName(int i) { return "127.0.0." + std::to_string(i + 2); }

// One execute node of the fan-out: takes 103 on its own loopback address, answers, records
// what it got, forwards to its children and reports its subtree's failures to the originator
// from that address, as the node's own machine.
class TestNode {
 public:
  struct Got {
    int subType = 0, command = 0, index = -1, stride = 0;
    std::string step;  // of an order to this machine alone, or of the master port
    int port = 0;      // the master port, and its machine
    std::string master;
    int switchTables = -1;  // of a start order: the switch tables its step carries
    std::vector<std::string> done;
    std::vector<int> reached;  // the children it passed the communique on to
    int stepFlags = -1;        // of the step a start order carries
    // Of that step too: its master virtual address, then each machine usage's virtual address.
    std::vector<std::string> virtualAddresses;
    int ckptType = -1, cmdType = -1;  // of a checkpoint order (94)
    bool sealed = false;              // its integrity words match its fields
  };
  TestNode(int i, int port, int scheddPort)
      : name_(nodeName(i)),
        port_(port),
        schedd_(scheddPort),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { take(s, h); },
              port, nodeName(i).c_str()) {}
  bool ready() const { return peer_.ready(); }
  // The node is a machine of another cluster: it proves senders that claim a cluster with
  // those keys.
  void setClusterKeys(const ClusterKeys& keys) { peer_.setClusterKeys(keys); }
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
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 56 || number == 89 || number == 95 || number == 96) {
      single(s, number);
      return;
    }
    if (number == 94) {
      checkpointOrder(s);
      return;
    }
    if (number != HIERARCHICAL_MESSAGE) return;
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
      if (auto* mp = dynamic_cast<HierMasterPort*>(comm.data.get())) {
        g.port = mp->port;
        g.step = mp->stepId.data();
        g.master = mp->masterMachine.data();
      }
      if (auto* order = dynamic_cast<JobStartOrder*>(comm.data.get()); order && order->job()) {
        UiLink<Step>* l = nullptr;
        for (Step* st = order->job()->getFirstJobStep(l); st; st = order->job()->getNextJobStep(l))
          if (st->id() == order->stepId) g.switchTables = st->network.view().switchTables.list.count;
        UiLink<Step>* sl = nullptr;
        for (Step* st = order->job()->getFirstJobStep(sl); st; st = order->job()->getNextJobStep(sl))
          if (st->stepId == order->stepId) {
            g.stepFlags = st->flags;
            g.virtualAddresses.push_back(st->network.view().masterAddress.data());
            UiLink<Node>* nl = nullptr;
            for (Node* n = st->getFirstNode(nl); n; n = st->getNextNode(nl)) {
              Node::MachineList::cursor_t mc = nullptr;
              while (auto* a = n->machines.associations.next(mc))
                if (a->attribute) g.virtualAddresses.push_back(a->attribute->virtualAddress.data());
            }
          }
      }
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
      {
        std::lock_guard<std::mutex> lk(m_);
        originator_ = comm.originator.data();
        last_ = comm;
      }
      if (!failures.empty()) {
        comm.data->errors = failures;
        reportFailure(name_, schedd_, comm);
      }
    }
  }

 public:
  // A failure report (102) of comm's record, sent to the job queue daemon on loopback from
  // the address from, naming host as the sender (the address itself by default); the
  // daemon's answer, -9 when none came.
  static int reportFailure(const std::string& from, int schedd, HierarchicalCommunique& comm,
                           const std::string& host = "") {
    SocketConnection* c = connectTcpFrom(from.c_str(), schedd);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    const int flag = static_cast<int>((static_cast<unsigned>(comm.sendingKind) << 28) |
                                      ((comm.receivingKind & 0xf) << 24) | HIERARCHICAL_FAILURE);
    if (!sendHeader(s, flag, true, ZqStream::CURRENT_VERSION, host.empty() ? from : host))
      return -9;
    s.encode();
    if (!comm.routeFailure(s) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }

 private:

  // An order to this machine alone (vacate 56, complete 89: one int back, 1 unless told
  // otherwise; preempt 95, resume 96: none), recorded with sub_type 0 and its number.
  void single(ZqStream& s, int number) {
    string step;
    s.decode();
    if (!s.route(step)) return;
    s.skiprecord();
    int code = 1;
    {
      std::lock_guard<std::mutex> lk(m_);
      Got g;
      g.command = number;
      g.step = step.data();
      got_.push_back(g);
      auto it = codes_.find({0, number});
      if (it != codes_.end()) code = it->second;
    }
    if (number == 95 || number == 96) return;
    s.encode();
    if (s.route(code)) s.endofrecord(1);
  }

  // A checkpoint order (94): recorded with sub_type 0 and its number; one int back, 1 (the
  // order reached the step's starter) unless told otherwise.
  void checkpointOrder(ZqStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return;
    s.skiprecord();
    Got g;
    g.command = 94;
    if (auto* p = dynamic_cast<CkptParms*>(e)) {
      g.step = p->stepId.data();
      g.ckptType = p->ckpt_type;
      g.cmdType = p->cmdType;
      g.sealed = verifyIntegrity(*p) != 0;
    }
    Element::free_elem(e);
    int code = 1;
    {
      std::lock_guard<std::mutex> lk(m_);
      got_.push_back(g);
      auto it = codes_.find({0, 94});
      if (it != codes_.end()) code = it->second;
    }
    s.encode();
    if (s.route(code)) s.endofrecord(1);
  }

 public:
  // Sends number (63, the machine's status of step in code; 93, a checkpoint update) as this
  // machine, from its own address; for 63 the daemon's answer, for 93 0 once sent; -9 when
  // the exchange broke. A status message goes with it at level when one is given.
  int report(const std::string& step, int code, const std::string& message = "", int level = 0) {
    return sendAs(63, [&](ZqStream& s) { return routeReport(s, step, name_, code, message, level); });
  }
  // The request of a 63 from machine: the step id, the dispatch time the tests' steps carry
  // and the machine's status in code, with a message at level when one is given.
  static bool routeReport(ZqStream& s, const std::string& step, const std::string& machine, int code,
                          const std::string& message = "", int level = 0) {
    auto* st = new Status;
    st->get_ref("test");
    st->state_code = code;
    st->machineName = machine.c_str();
    if (!message.empty()) st->setMessage(message.c_str(), level);
    string id(step.c_str());
    int when = 1700000100;
    Element* e = st;
    const bool ok = s.route(id) && s.route(when) && Element::route_element(s, e);
    st->rel_ref("test");
    return ok;
  }
  int update(const std::string& step, int event, int returnCode = 0, const std::string& message = "") {
    return sendAs(93, [&](ZqStream& s) {
      auto* d = new CkptUpdateData;
      d->get_ref("test");
      d->stepId = step.c_str();
      d->event = event;
      d->returnCode = returnCode;
      d->startTime = 1700000200;
      d->endTime = event == CkptUpdateData::START ? 0 : 1700000210;
      d->message = message.c_str();
      Element* e = d;
      const bool ok = Element::route_element(s, e);
      d->rel_ref("test");
      return ok;
    });
  }

 private:
  int sendAs(int number, const std::function<bool(ZqStream&)>& body) {
    SocketConnection* c = connectTcpFrom(name_.c_str(), schedd_);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, name_)) return -9;
    s.setRouteFlag(0x42000000u | static_cast<unsigned>(number));
    s.encode();
    if (!body(s) || !s.endofrecord(1)) return -9;
    if (number == 93) return 0;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }

  std::string name_;
  int port_, schedd_;
  std::mutex m_;
  std::map<std::pair<int, int>, int> codes_;
  std::vector<Got> got_;
  std::string originator_;
  HierarchicalCommunique last_;
  FakePeer peer_;  // last: it serves until it goes, before what it serves with

 public:
  std::string originator() {
    std::lock_guard<std::mutex> g(m_);
    return originator_;
  }
  // The last communique the node took (its record shared).
  HierarchicalCommunique last() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
  }
};

// What the negotiator heard, in order: the number and, for a status report, its step id, its
// dispatch time and (for a rejection) the machine named; for a checkpoint update (93) its step
// and its event (in when).
struct Heard {
  int number;
  std::string step, machine;
  int when = 0;
};

class StepDispatch : public ScheddFixture {
 protected:
  void SetUp() override {
    ScheddFixture::SetUp();
    startdPort = freePort();
  }
  void TearDown() override {
    // The nodes first: they report to the daemon, which the base stops next.
    node.clear();
    ScheddFixture::TearDown();
    if (job) job->rel_ref("test");
  }
  // The daemon with its nodes' port and the fan-out's width; extra: further configuration.
  void start(int fanout, const std::string& extra = "") {
    ScheddFixture::start("STARTD_STREAM_PORT = " + std::to_string(startdPort) +
                         "\nHIERARCHICAL_FANOUT = " + std::to_string(fanout) + "\n" + extra);
  }
  // The negotiator records what it hears; status reports and announcements get a 1.
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    Heard got{number, "", ""};
    if (number == 7) {
      if (!readAnnouncedJob(s)) return;
    } else if (number == 93) {
      // A checkpoint update: its step and event; nothing is answered.
      auto* d = new CkptUpdateData;
      d->get_ref("test");
      Element* e = d;
      if (Element::route_decode(s, e) && e == d) {
        got.step = d->stepId.data();
        got.when = d->event;
      }
      d->rel_ref("test");
      std::lock_guard<std::mutex> g(m);
      heard.push_back(got);
      return;
    } else if (number == 8 || number == 9 || number == 10 || number == 11 || number == 12 ||
               number == 114) {
      string id, machine;
      int when = 0, extra = 0;
      if (!s.route(id) || !s.route(when)) return;
      if (number == 11 && !s.route(machine)) return;
      if (number == 10 && !s.route(extra)) return;
      got.step = id.data();
      got.machine = machine.data();
      got.when = when;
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
  // A submitted one-step job (adjusted first when asked); its step id.
  std::string submitted(const std::function<void(Job*)>& adjust = {}) {
    auto [host, number] = getJobId(port);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.steps = steps;
    spec.host = host;
    scheddHost = host;
    spec.number = number;
    if (job) job->rel_ref("test");
    job = makeJob(spec);
    if (adjust) adjust(job);
    Submit r = submit(port, job);
    EXPECT_EQ(r.first, 1);
    EXPECT_TRUE(within(20, [&] { return heardNumber(7); }));
    UiLink<Step>* link = nullptr;
    return job->getFirstJobStep(link)->id().data();
  }
  // 3: the step of the submitted job on nodes 0..n-1; the answer, -9 when none came.
  int startOrder(int n, const std::string& id = "") {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(nodeName(i));
    return startOrderOn(0, names, id);
  }
  // 3: step `index` of the submitted job on the machines named (added to those it has).
  int startOrderOn(int index, const std::vector<std::string>& machines, const std::string& id = "") {
    UiLink<Step>* link = nullptr;
    Step* s = job->getFirstJobStep(link);
    for (int k = 0; k < index && s; ++k) s = job->getNextJobStep(link);
    if (s == nullptr) return -9;
    return sendStartOrder(port, s, machines, id);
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

  std::mutex m;
  std::vector<Heard> heard;
  std::vector<std::unique_ptr<TestNode>> node;
  Job* job = nullptr;
  std::string scheddHost;
  int startdPort = 0;
  int steps = 1;  // of the job submitted()
};

}  // namespace dispatchtest
