// The central manager's modify (35), preempt (95) and resume (96) orders at Zorq_schedd as a
// program: the test plays the central manager (orders over real sockets, a fake negotiator
// taking the daemon's reports and sending the start order that puts a step on machines) and
// the execute nodes (fake execute-node daemons on 127.0.0.2 and up that take the fan-out and
// the direct wall-clock order). It checks the answers, what reaches the nodes, and the store
// after a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

std::string nodeName(int i) { return "127.0.0." + std::to_string(i + 2); }

// A wall-clock extension as the execute node read it.
struct Extension {
  std::string step;
  int64_t seconds;
  int hard, soft;
};

// An execute node: takes the fan-out (103) and passes it on, answering 1, and the direct
// wall-clock order (35); records the job commands and the extensions it got.
class ExecuteNode {
 public:
  ExecuteNode(int i, int port)
      : port_(port),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { take(s, h); },
              port, nodeName(i).c_str()) {}
  bool ready() const { return peer_.ready(); }
  // The job commands (95, 96 ...) received, in order, with the step each named.
  std::vector<std::pair<int, std::string>> commands() {
    std::lock_guard<std::mutex> g(m_);
    return commands_;
  }
  std::vector<Extension> extensions() {
    std::lock_guard<std::mutex> g(m_);
    return extensions_;
  }
  // The preempt and resume orders sent to this node alone (95, 96), with the step each named.
  std::vector<std::pair<int, std::string>> direct() {
    std::lock_guard<std::mutex> g(m_);
    return direct_;
  }

 private:
  void take(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    s.decode();
    if (number == 35) {
      string id;
      int64_t seconds = 0;
      int hard = -1, soft = -1;
      if (!s.route(id) || !s.route(seconds) || !s.route(hard) || !s.route(soft)) return;
      std::lock_guard<std::mutex> g(m_);
      extensions_.push_back({id.data(), seconds, hard, soft});
      return;
    }
    if (number == 95 || number == 96) {
      string id;
      if (!s.route(id)) return;
      std::lock_guard<std::mutex> g(m_);
      direct_.emplace_back(number, id.data());
      return;
    }
    if (number != HIERARCHICAL_MESSAGE) return;
    HierarchicalCommunique comm;
    if (!comm.route(s) || !comm.data) return;
    s.skiprecord();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
    if (auto* cmd = dynamic_cast<HierJobCmd*>(comm.data.get())) {
      std::lock_guard<std::mutex> g(m_);
      commands_.emplace_back(cmd->command, cmd->stepId.data());
    }
    hierarchical::forward(comm, 0, port_, 5);
  }

  int port_;
  std::mutex m_;
  std::vector<std::pair<int, std::string>> commands_;
  std::vector<Extension> extensions_;
  std::vector<std::pair<int, std::string>> direct_;
  FakePeer peer_;  // last: it serves until it goes, before what it serves with
};

class ModifyPreempt : public ::testing::Test {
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
                              "default: type = class\n\tpriority = 3\n"
                              "batch: type = class\n\tpriority = 5\n"
                              "short: type = class\n\tpriority = 40\n");
    port = freePort();
    startdPort = freePort();
    for (int i = 0; i < 2; ++i) {
      node.push_back(std::make_unique<ExecuteNode>(i, startdPort));
      ASSERT_TRUE(node.back()->ready()) << nodeName(i);
    }
  }
  void TearDown() override {
    if (HasFailure() && daemon) fprintf(stderr, "schedd output:\n%s", daemon->output().c_str());
    daemon.reset();
    node.clear();
    for (Job* j : jobs) j->rel_ref("test");
  }
  void start() {
    std::string conf = writeConfig();
    daemon = std::make_unique<DaemonProcess>(
        "schedd/Zorq_schedd", conf, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/schedd" + std::to_string(++runs) + ".out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
    ASSERT_TRUE(within(20, [&] { return listening(port); }));
  }
  // The daemon's configuration, with the execute nodes on startdPort; its path.
  std::string writeConfig() {
    return cluster.writeConfig(
        "SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " +
        std::to_string(port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
        "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(negotiator.port()) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
        std::to_string(negotiator.port()) +
        "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\n"
        "SCHEDD_DEBUG = D_SCHEDD D_SPOOL D_HIERARCHICAL D_FULLDEBUG\n" + extraConfig);
  }
  std::string extraConfig;
  void stop() {
    ASSERT_TRUE(daemon->signal(SIGTERM));
    ASSERT_TRUE(WIFEXITED(daemon->waitExit(20)));
  }
  // A submitted one-step job (kept for start orders); parallel: its step runs a master task
  // and two others, each node of one; its step id.
  std::string submitted(bool parallel = false, int varFlags = 0,
                        const std::function<void(Step*)>& shape = nullptr) {
    auto [host, number] = getJobId(port);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    Job* job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    Step* st = job->getFirstJobStep(link);
    st->stepVars().wallClock()->hard = 3600;
    st->stepVars().wallClock()->soft = 1800;
    st->stepVars().flags |= varFlags;
    if (parallel) {
      st->jobType = Step::JOB_PARALLEL;
      auto* n = new Node;
      for (int t = 0; t < 3; ++t) {
        auto* task = new Task;
        task->index = t;
        task->type = t == 0 ? Task::MASTER : Task::PARALLEL;
        // One name only in another letter case: it is the same requirement.
        if (t == 2) task->addResourceReq("consumablecpus", 1);
        n->addTask(task);
      }
      st->addNode(n);
    }
    if (shape) shape(st);
    Submit r = submit(port, job);
    EXPECT_EQ(r.second, 1);
    jobs.push_back(job);
    return st->id().data();
  }
  // 3: the last submitted job's step on nodes 0..n-1, so that it has machines; the answer.
  // version: the oldest execute-node daemon protocol the central manager learnt of them.
  int startOrder(int n, int version = 0) {
    UiLink<Step>* link = nullptr;
    Step* s = jobs.back()->getFirstJobStep(link);
    s->oldestZqVersion = version;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(nodeName(i));
    return sendStartOrder(port, s, names);
  }
  // 95 (with the preempting step) or 96; the int answered, -9 when none came.
  int order(int number, const std::vector<std::string>& texts) {
    return sendTextOrder(port, number, texts);
  }
  // 35: the record sent whole; nothing comes back. True when it went out.
  bool modify(ZqModifyParms& p) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, 35, true)) return false;
    s.encode();
    Element* e = &p;
    return Element::route_element(s, e) && s.endofrecord(1);
  }
  // The stored steps by id (the daemon stopped); the caller releases them.
  std::map<std::string, Step*> storedSteps() {
    std::map<std::string, Step*> steps;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
        st->get_ref("test");
        steps[st->id().data()] = st;
      }
      j->rel_ref("test");
    }
    return steps;
  }
  // The preempt and resume orders node i got for step down the fan-out (or, direct, alone).
  std::vector<int> commandsAt(int i, const std::string& step, bool direct = false) {
    std::vector<int> out;
    auto& n = *node[static_cast<size_t>(i)];
    for (auto& [c, s] : direct ? n.direct() : n.commands())
      if (s == step && (c == 95 || c == 96)) out.push_back(c);
    return out;
  }
  // How often text stands in the daemon's output.
  size_t count(const std::string& text) {
    const std::string out = daemon->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // The resource requirements of each task of step, "name=amount,..." ("" for none).
  static std::vector<std::string> taskReqs(Step* step) {
    std::vector<std::string> out;
    UiLink<Node>* nl = nullptr;
    for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
      ContextList<Task>::cursor_t tl = nullptr;
      while (Task* t = n->tasks.list.next(tl)) {
        std::string text;
        ContextList<ZqResourceReq>::cursor_t c = nullptr;
        while (ZqResourceReq* q = t->resourceReqs.list.next(c))
          text += std::string(q->name.data()) + "=" + std::to_string(q->amount) + ",";
        out.push_back(text);
      }
    }
    return out;
  }
  bool reported(int number, const std::string& step) {
    std::lock_guard<std::mutex> g(m);
    for (auto& [n, s] : heard)
      if (n == number && s == step) return true;
    return false;
  }

  TestCluster cluster;
  std::mutex m;
  std::vector<std::pair<int, std::string>> heard;
  FakePeer negotiator{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    std::string step;
    if (number == 7) {
      if (!ScheddFixture::readAnnouncedJob(s)) return;
    } else if (number >= 8 && number <= 12) {
      string id;
      int when = 0;
      if (!s.route(id) || !s.route(when)) return;
      step = id.data();
      s.skiprecord();
    } else {
      return;
    }
    {
      std::lock_guard<std::mutex> g(m);
      heard.emplace_back(number, step);
    }
    s.encode();
    int ack = 1;
    if (s.route(ack)) s.endofrecord(1);
  }};
  std::unique_ptr<DaemonProcess> daemon;
  std::vector<std::unique_ptr<ExecuteNode>> node;
  std::vector<Job*> jobs;
  std::string spool, admin;
  int port = 0, startdPort = 0, runs = 0;
};

// Preempt and resume: each answer tells what became of the order; a step out on machines
// moves to preempt or resume pending, stored, and every machine of it gets the order down the
// fan-out; a step in a state that does not take the order is answered 0 and left alone; a step
// this daemon does not hold is answered 1 and reported removed; an order cut short gets no
// answer. Checked again in the store after a restart.
TEST_F(ModifyPreempt, PreemptAndResumeAnswerWhatTheyDidAndReachEveryMachine) {
  start();
  const std::string idle = submitted();
  const std::string out = submitted();
  ASSERT_EQ(startOrder(2), 1);
  struct Case {
    const char* what;
    int number;
    std::vector<std::string> fields;
    int answer;
  } cases[] = {
      {"preempt an idle step", 95, {idle, "h.9.0"}, 0},
      {"resume an idle step", 96, {idle}, 0},
      {"preempt without the preempting step", 95, {out}, -9},
      {"preempt a step on machines", 95, {out, "h.9.0"}, 1},
      {"preempt a step not held here", 95, {"nohost.4.0", "h.9.0"}, 1},
      {"resume a step not held here", 96, {"nohost.5.0"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.number, c.fields), c.answer) << c.what;
  EXPECT_TRUE(within(10, [&] { return reported(8, "nohost.4.0") && reported(8, "nohost.5.0"); }));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(within(10, [&] { return commandsAt(i, out) == std::vector<int>{95}; })) << i;
  EXPECT_TRUE(commandsAt(0, idle).empty());
  stop();
  int64_t preemptedAt = 0;
  {
    auto steps = storedSteps();
    ASSERT_TRUE(steps[idle] && steps[out]);
    EXPECT_EQ(steps[idle]->state, Step::IDLE);
    EXPECT_EQ(std::string(steps[idle]->preemptOrigin.data()), "");
    EXPECT_EQ(steps[out]->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(std::string(steps[out]->preemptOrigin.data()), "h.9.0");
    preemptedAt = steps[out]->preemptTime;
    EXPECT_GT(preemptedAt, 0);
    for (auto& [id, st] : steps) st->rel_ref("test");
  }
  start();
  EXPECT_EQ(order(96, {out}), 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(within(10, [&] { return commandsAt(i, out) == std::vector<int>{95, 96}; })) << i;
  stop();
  auto steps = storedSteps();
  ASSERT_TRUE(steps[out]);
  EXPECT_EQ(steps[out]->state, Step::RESUME_PENDING);
  EXPECT_EQ(std::string(steps[out]->preemptOrigin.data()), "") << "resume clears who preempted";
  EXPECT_EQ(steps[out]->preemptTime, preemptedAt) << "and keeps when";
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// Modify: every change of the record reaches every listed step this daemon holds (an unknown
// one is passed over), stored; consumable CPUs are set on every task but a parallel step's
// master, found whatever the letter case; a class change takes the class's priority, or the
// "default" stanza's for a class without one; a flagged wall-clock extension grows the limit
// and goes to the step's primary machine in seconds, whatever scheduler the central manager
// runs (the execute node enforces the limit under every one).
TEST_F(ModifyPreempt, ModifyChangesEveryListedStepStoredAndExtendsOnThePrimaryMachine) {
  start();
  const std::string par = submitted(true);
  const std::string run = submitted();
  ASSERT_EQ(startOrder(2), 1);
  ZqModifyParms p;
  p.steps.insert(string(par.c_str()));
  p.steps.insert(string("nohost.3.0"));
  p.steps.insert(string(run.c_str()));
  p.addChange(1, Element::allocate_int64(4));
  p.addChange(5, Element::allocate_string("acct-77"));
  p.addChange(6, Element::allocate_int(0));
  p.addChange(7, Element::allocate_int(12));
  p.addChange(4, Element::allocate_string("short"));
  // Without a flag an extension changes nothing; once a kind word flags the hard limit (no
  // GANG or API flag), every later extension (of this step and the next) grows it and is
  // sent on.
  p.addChange(3, Element::allocate_int64(10));
  p.addChange(3 | ZqModifyParms::EXTEND_HARD_WALL, Element::allocate_int64(90));
  p.addChange(13, Element::allocate_int(1));
  ASSERT_TRUE(modify(p));
  ASSERT_TRUE(daemon->waitOutput("MODIFY: JobQueue update was successful for Step " + run, 10));
  EXPECT_TRUE(daemon->waitOutput("MODIFY: Cannot find step nohost.3.0. No modification", 5));
  // Only the step out on machines has a primary machine: node 0, the first of its list.
  ASSERT_TRUE(within(10, [&] { return node[0]->extensions().size() >= 2; }));
  auto ext = node[0]->extensions();
  ASSERT_EQ(ext.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ext[i].step, run);
    EXPECT_EQ(ext[i].seconds, i == 0 ? 600 : 5400) << "minutes travel as seconds";
    EXPECT_EQ(ext[i].hard, 1);
    EXPECT_EQ(ext[i].soft, 0);
  }
  EXPECT_TRUE(node[1]->extensions().empty());

  // A class with no stanza of its own takes the "default" stanza's priority.
  ZqModifyParms q;
  q.steps.insert(string(run.c_str()));
  q.addChange(4, Element::allocate_string("nosuchclass"));
  ASSERT_TRUE(modify(q));
  ASSERT_TRUE(daemon->waitOutput("MODIFY: Updated JOB_CLASS to nosuchclass for step " + run, 10));
  stop();
  start();
  stop();
  auto steps = storedSteps();
  ASSERT_TRUE(steps[par] && steps[run]);
  for (Step* st : {steps[par], steps[run]}) {
    SCOPED_TRACE(st->id().data());
    EXPECT_EQ(std::string(st->stepVars().account.data()), "acct-77");
    EXPECT_EQ(st->preemptable, 0);
    EXPECT_EQ(st->queueSysPrio, 12);
    EXPECT_NE(st->flags & Step::SYSPRIO_FIXED, 0);
    EXPECT_EQ(st->stepVars().wallClock()->soft, 1800) << "only the hard limit was named";
  }
  EXPECT_EQ(steps[par]->stepVars().wallClock()->hard, 3600 + 5400);
  EXPECT_EQ(steps[run]->stepVars().wallClock()->hard, 3600 + 600 + 5400);
  EXPECT_EQ(std::string(steps[par]->stepVars().className.data()), "short");
  EXPECT_EQ(steps[par]->classPrio, 40);
  EXPECT_EQ(std::string(steps[run]->stepVars().className.data()), "nosuchclass");
  EXPECT_EQ(steps[run]->classPrio, 3);
  // The parallel step's tasks: the master keeps none, the others have 4.
  std::vector<std::string> cpus;
  UiLink<Node>* nl = nullptr;
  for (Node* n = steps[par]->getFirstNode(nl); n; n = steps[par]->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    while (Task* t = n->tasks.list.next(tl)) {
      ZqResourceReq* r = t->resourceReqs.getResourceReq("ConsumableCpus");
      cpus.push_back(r ? std::to_string(r->amount) : "-");
      EXPECT_EQ(t->resourceReqs.list.count, r ? 1 : 0) << "the other-case name was updated";
    }
  }
  EXPECT_EQ(cpus, (std::vector<std::string>{"-", "4", "4"}));
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// The execute-node daemons' port is read again with the configuration: an extension after
// the change goes to the new port.
TEST_F(ModifyPreempt, AnExtensionAfterAReconfigurationGoesToTheNewStartdPort) {
  start();
  const std::string run = submitted();
  ASSERT_EQ(startOrder(1), 1);
  auto extend = [&](int64_t minutes) {
    ZqModifyParms p;
    p.steps.insert(string(run.c_str()));
    p.addChange(3 | ZqModifyParms::EXTEND_HARD_WALL | ZqModifyParms::GANG_OR_API,
                Element::allocate_int64(minutes));
    return modify(p);
  };
  ASSERT_TRUE(extend(1));
  ASSERT_TRUE(within(10, [&] { return node[0]->extensions().size() == 1; }));
  startdPort = freePort();
  ExecuteNode moved(0, startdPort);
  ASSERT_TRUE(moved.ready());
  writeConfig();
  ASSERT_TRUE(daemon->signal(SIGHUP));
  ASSERT_TRUE(daemon->waitOutput("SIGHUP occurred. Rereading configuration files.", 10));
  ASSERT_TRUE(within(10, [&] {
    const std::string out = daemon->output();
    return out.find("SIGHUP occurred") != std::string::npos &&
           out.find("Set SCHEDD_INTERVAL", out.find("SIGHUP occurred")) != std::string::npos;
  }));
  ASSERT_TRUE(extend(2));
  ASSERT_TRUE(within(10, [&] { return moved.extensions().size() == 1; }));
  EXPECT_EQ(moved.extensions()[0].seconds, 120);
  EXPECT_EQ(node[0]->extensions().size(), 1u);
  stop();
}

// On the scale-across main cluster of a multicluster, a step made scale-across gives its job
// a cluster record naming its owner, once; on another cluster of the multicluster, or for
// another option, the job gets none.
TEST_F(ModifyPreempt, ScaleAcrossOnTheMainClusterGivesTheJobItsClusterRecord) {
  struct Case {
    const char* role;
    const char* option;
    bool made;
  } cases[] = {
      {"main_scale_across_cluster = true", "Scale_Across", true},
      {"allow_scale_across_jobs = true", "scale_across", false},
      {"main_scale_across_cluster = true", "local", false},
  };
  extraConfig = "CLUSTER_NAME = mainc\n";
  std::map<std::string, const Case*> byJob;
  for (const Case& c : cases) {
    cluster.writeFile("Zorq_admin", "default: type = user\ndefault: type = group\n"
                                    "batch: type = class\nmainc: type = cluster\n\t" +
                                        std::string(c.role) + "\n");
    start();
    const std::string step = submitted();
    const std::string job = step.substr(0, step.rfind('.'));
    byJob[job] = &c;
    for (int i = 0; i < 2; ++i) {
      ZqModifyParms p;
      p.steps.insert(string(step.c_str()));
      p.addChange(16, Element::allocate_string(c.option));
      ASSERT_TRUE(modify(p));
    }
    ASSERT_TRUE(within(10, [&] {
      return count("MODIFY: JobQueue update was successful for Step " + step + ".") == 2;
    }));
    EXPECT_EQ(count("MODIFY: Create a clusterInfo object for job " + job + " "), c.made ? 1u : 0u)
        << c.role << " " << c.option;
    stop();
  }
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  std::vector<Job*> all = q.scan_all();
  ASSERT_EQ(all.size(), byJob.size());
  for (Job* j : all) {
    const Case& c = *byJob[j->name.data()];
    SCOPED_TRACE(std::string(c.role) + " " + c.option);
    ClusterInfo* info = j->clusterInfo();
    ASSERT_EQ(info != nullptr, c.made);
    if (info != nullptr) {
      EXPECT_EQ(std::string(info->submittingUser.data()), me());
      EXPECT_EQ(std::string(info->submittingCluster.data()), "mainc");
      EXPECT_EQ(std::string(info->schedulingCluster.data()), "mainc");
      ASSERT_EQ(info->scheddHistory.size(), 1);
      EXPECT_EQ(std::string(info->scheddHistory[0].data()), std::string(j->scheddHost.data()));
    }
    j->rel_ref("test");
  }
}

// Task resources replace those of every task but a parallel step's master, a text that does not
// parse changes nothing and an empty one removes them; the cluster option sets and clears the
// scale-across mark, and a scale-across or data-staging step keeps its preemptable mark (a
// data-staging one also its class) while the other kinds of the order still apply.
TEST_F(ModifyPreempt, ResourcesClusterOptionAndTheStepsThatRefuseAChange) {
  start();
  const std::string par = submitted(true);
  const std::string dstg = submitted(false, StepVars::DSTG_IN);
  const std::string plain = submitted();
  auto send = [&](std::vector<std::string> steps, std::vector<std::pair<int, Element*>> changes) {
    ZqModifyParms p;
    for (auto& id : steps) p.steps.insert(string(id.c_str()));
    for (auto& [kind, value] : changes) p.addChange(kind, value);
    const std::string done = "MODIFY: JobQueue update was successful for Step " + steps.back() + ".";
    const size_t before = count(done);
    ASSERT_TRUE(modify(p));
    ASSERT_TRUE(within(10, [&] { return count(done) > before; }));
  };
  auto stored = [&] {
    stop();
    start();
    stop();
    return storedSteps();
  };
  send({par, dstg, plain}, {{14, Element::allocate_string("licA(2) licB(3)")},
                            {16, Element::allocate_string("Scale_Across")},
                            {6, Element::allocate_int(0)},
                            {4, Element::allocate_string("short")}});
  send({par}, {{14, Element::allocate_string("licC(")}});
  send({plain}, {{16, Element::allocate_string("local")}, {6, Element::allocate_int(0)}});
  {
    auto steps = stored();
    ASSERT_TRUE(steps[par] && steps[dstg] && steps[plain]);
    EXPECT_EQ(taskReqs(steps[par]), (std::vector<std::string>{"", "licA=2,licB=3,", "licA=2,licB=3,"}));
    struct Want {
      std::string id, cls;
      int scaleAcross, preemptable;
    } wants[] = {{par, "short", StepVars::SCALE_ACROSS, 1},
                 {dstg, "batch", StepVars::SCALE_ACROSS, 1},
                 {plain, "short", 0, 0}};
    for (const Want& w : wants) {
      Step* st = steps[w.id];
      EXPECT_EQ(std::string(st->stepVars().className.data()), w.cls) << w.id;
      EXPECT_EQ(st->stepVars().flags & StepVars::SCALE_ACROSS, w.scaleAcross) << w.id;
      EXPECT_EQ(st->preemptable, w.preemptable) << w.id;
    }
    for (auto& [id, st] : steps) st->rel_ref("test");
  }
  start();
  send({par}, {{14, Element::allocate_string("")}});
  auto steps = stored();
  ASSERT_TRUE(steps[par]);
  EXPECT_EQ(taskReqs(steps[par]), (std::vector<std::string>{"", "", ""}));
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// Which way preempt and resume go to the step's machines: each machine alone when the oldest
// execute-node daemon among them is of protocol 139 or older, down the fan-out from 140 on and
// when the central manager learnt no version (0).
TEST_F(ModifyPreempt, OldExecuteNodesGetPreemptAndResumeEachAlone) {
  struct Case {
    int version;
    bool direct;
  } cases[] = {{139, true}, {1, true}, {140, false}, {0, false}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    const std::string step = submitted();
    ASSERT_EQ(startOrder(2, c.version), 1);
    EXPECT_EQ(order(95, {step, "h.9.0"}), 1);
    EXPECT_EQ(order(96, {step}), 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(within(10, [&] {
        return commandsAt(i, step, c.direct) == std::vector<int>{95, 96};
      })) << "node " << i;
      EXPECT_TRUE(commandsAt(i, step, !c.direct).empty()) << "node " << i;
    }
  }
  stop();
}

// The Grallix kinds and the resource statements, each from a step whose request already has a
// size, a shape, a partition, a connection type, requirements and a node requirement: they
// change the step's request (what the central manager keeps), never where the control system
// placed it. Size, shape and partition exclude each other (a partition also drops the
// connection and the requirements and allows rotation), a shape that is not three dimensions
// changes nothing, rotate sets and clears its mark, node resources replace the nodes'
// requirements and data staging resources the tasks'. Stored, and read back after a restart.
TEST_F(ModifyPreempt, GrallixKindsAndResourceStatementsAreStored) {
  struct Case {
    const char* what;
    int kind;
    Element* (*value)();
    bool rotatedBefore;
    int size;
    const char* shape;
    const char* partition;
    int connection;
    bool rotated;
    const char* requirements;
    int partitionType;
    const char* users;
    std::string nodeReqs;
    std::string taskReqs = "licT=5,";
  } cases[] = {
      {"size", 8, [] { return Element::allocate_int(4); }, false, 4, "", "", 1, false, "(Memory > 1)", 1, "",
       "licN=1,"},
      {"shape", 9, [] { return Element::allocate_string("2x1X3"); }, false, 0, "2x1x3", "", 1, false,
       "(Memory > 1)", 1, "", "licN=1,"},
      {"a shape of two dimensions", 9, [] { return Element::allocate_string("2x1"); }, false, 8, "1x1x1", "P0",
       1, false, "(Memory > 1)", 1, "", "licN=1,"},
      {"partition", 11, [] { return Element::allocate_string("P7"); }, false, 0, "", "P7", 0, true, "", 1, "",
       "licN=1,"},
      {"connection", 10, [] { return Element::allocate_int(2); }, false, 8, "1x1x1", "P0", 2, false,
       "(Memory > 1)", 1, "", "licN=1,"},
      {"rotate on", 12, [] { return Element::allocate_int(3); }, false, 8, "1x1x1", "P0", 1, true,
       "(Memory > 1)", 1, "", "licN=1,"},
      {"rotate off", 12, [] { return Element::allocate_int(0); }, true, 8, "1x1x1", "P0", 1, false,
       "(Memory > 1)", 1, "", "licN=1,"},
      {"requirements", 13, [] { return Element::allocate_string("(Memory >= 1024)"); }, false, 8, "1x1x1", "P0",
       1, false, "(Memory >= 1024)", 1, "", "licN=1,"},
      {"partition type", 18, [] { return Element::allocate_int(3); }, false, 8, "1x1x1", "P0", 1, false,
       "(Memory > 1)", 3, "", "licN=1,"},
      {"user list", 19, [] { return Element::allocate_string(" ann  bob "); }, false, 8, "1x1x1", "P0", 1,
       false, "(Memory > 1)", 1, "ann,bob,", "licN=1,"},
      {"node resources", 15, [] { return Element::allocate_string("licA(2) licB(3)"); }, false, 8, "1x1x1",
       "P0", 1, false, "(Memory > 1)", 1, "", "licA=2,licB=3,"},
      {"no node resources", 15, [] { return Element::allocate_string(""); }, false, 8, "1x1x1", "P0", 1, false,
       "(Memory > 1)", 1, "", ""},
      {"data staging resources", 17, [] { return Element::allocate_string("licS(4)"); }, false, 8, "1x1x1",
       "P0", 1, false, "(Memory > 1)", 1, "", "licN=1,", "licS=4,"},
  };
  start();
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(submitted(false, 0, [&](Step* st) {
      st->jobType = Step::JOB_GRALLIX;
      StepVars& v = st->stepVars();
      v.grallix.make().gxSize = 8;
      v.grallix.make().gxShape = "1x1x1";
      v.grallix.make().gxPartition = "P0";
      v.grallix.make().gxConnection = 1;
      v.grallix.make().gxRequirements = "(Memory > 1)";
      v.grallix.make().gxPartitionType = 1;
      // Where the control system placed it stays as it is.
      st->grallix.make().gxPartitionId = "RMP1";
      st->grallix.make().gxSize = 32;
      if (c.rotatedBefore) v.flags |= StepVars::GX_ROTATE;
      auto* n = new Node;
      n->resourceReqs.add("licN", 1);
      auto* t = new Task;
      t->addResourceReq("licT", 5);
      n->addTask(t);
      st->addNode(n);
    }));
    ZqModifyParms p;
    p.steps.insert(string(ids.back().c_str()));
    p.addChange(c.kind, c.value());
    ASSERT_TRUE(modify(p));
    ASSERT_TRUE(daemon->waitOutput("MODIFY: JobQueue update was successful for Step " + ids.back() + ".", 10));
  }
  stop();
  start();
  stop();
  auto steps = storedSteps();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Step* st = steps[ids[i]];
    ASSERT_TRUE(st);
    const StepVars& v = st->stepVars();
    EXPECT_EQ(v.grallix.view().gxSize, c.size);
    EXPECT_EQ(std::string(v.grallix.view().gxShape.data()), c.shape);
    EXPECT_EQ(std::string(v.grallix.view().gxPartition.data()), c.partition);
    EXPECT_EQ(v.grallix.view().gxConnection, c.connection);
    EXPECT_EQ((v.flags & StepVars::GX_ROTATE) != 0, c.rotated);
    EXPECT_EQ(std::string(v.grallix.view().gxRequirements.data()), c.requirements);
    EXPECT_EQ(v.grallix.view().gxPartitionType, c.partitionType);
    std::string users;
    for (int u = 0; u < v.grallix.view().gxUserList.size(); ++u) users += std::string(v.grallix.view().gxUserList[u].data()) + ",";
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(std::string(st->grallix.view().gxPartitionId.data()), "RMP1");
    EXPECT_EQ(st->grallix.view().gxSize, 32);
    std::string reqs;
    UiLink<Node>* nl = nullptr;
    Node* n = st->getFirstNode(nl);
    ASSERT_TRUE(n);
    ContextList<ZqResourceReq>::cursor_t q = nullptr;
    while (ZqResourceReq* r = n->resourceReqs.list.next(q))
      reqs += std::string(r->name.data()) + "=" + std::to_string(r->amount) + ",";
    EXPECT_EQ(reqs, c.nodeReqs);
    EXPECT_EQ(taskReqs(st), std::vector<std::string>{c.taskReqs});
  }
  for (auto& [id, st] : steps) st->rel_ref("test");
}

}  // namespace
