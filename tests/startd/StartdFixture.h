#pragma once
// The execute-node daemon under test: Zorq_startd started from a test configuration with a
// private munged, the test double of the starter (zq_fake_starter) in the starter's place, a
// fake job queue daemon on loopback that records what reaches it, and a collector stand-in for
// the negotiator. The test speaks as the job queue daemon and the central manager on
// "localhost". Everything stops with the test, bounded in time.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <functional>
#include <sstream>

#include "lib/hier/Hierarchical.h"
#include "lib/thread/Cgroup.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Task.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/Machine.h"
#include "tests/commands/ToolRun.h"
#include "tests/startd/FakeCollector.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

using namespace zqtest;


namespace startd_test {

using namespace zqtest;


const int64_t kDispatch = 1700000100;

// What the fake job queue daemon received.
struct Event {
  int number = 0;
  std::string step;
  int64_t dispatch = 0;
  int state = -1;
  std::vector<std::pair<std::string, int>> failures;  // 102
  int command = 0;                                    // 102 of a job command
  int returnCode = 0;                                 // 93
  std::string text;                                   // 93: the error text
};

class FakeSchedd {
 public:
  // On port of address (0: a port free on every address).
  explicit FakeSchedd(int port = 0, const char* address = "127.0.0.1")
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); },
              port, address, true) {}
  ~FakeSchedd() { release(); }
  int port() const { return peer_.port(); }
  // The next 63 of step is left unanswered (its connection open) until release().
  void hold(const std::string& step) {
    std::lock_guard<std::mutex> g(m_);
    hold_ = step;
  }
  bool holding() {
    std::lock_guard<std::mutex> g(m_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    hold_.clear();
    cv_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  // The states reported with 63 for step, in order.
  std::vector<int> states(const std::string& step) {
    std::vector<int> out;
    for (const Event& e : events())
      if (e.number == 63 && e.step == step) out.push_back(e.state);
    return out;
  }
  bool waitState(const std::string& step, int state, int seconds = 20) {
    return within(seconds, [&] {
      for (int s : states(step))
        if (s == state) return true;
      return false;
    });
  }
  bool waitFailure(int seconds = 20) {
    return within(seconds, [&] {
      for (const Event& e : events())
        if (e.number == 102) return true;
      return false;
    });
  }
  // The events of the checkpoint updates (93) of step, in arrival order.
  std::vector<int> checkpointEvents(const std::string& step) {
    std::vector<int> out;
    for (const Event& e : events())
      if (e.number == 93 && e.step == step) out.push_back(e.state);
    return out;
  }
  Event lastFailure() {
    Event f;
    for (const Event& e : events())
      if (e.number == 102) f = e;
    return f;
  }
  void refuseWith(int answer) { answer_ = answer; }
  // A job queue daemon of another cluster: a sender that claims a cluster is proven with
  // these keys (the fake's cluster and its cluster_auth directory).
  void setClusterKeys(const ClusterKeys& keys) { peer_.setClusterKeys(keys); }
  // The clusters the senders proved, in arrival order ("" for this cluster's).
  std::vector<std::string> clusters() { return peer_.receivedClusters(); }

 private:
  void serve(ZqStream& s, const TransHeader& h) {
    Event e;
    e.number = static_cast<int>(h.route_flag & 0xFFFFFF);
    s.decode();
    if (e.number == 63 || e.number == 60) {
      string id;
      int dispatch = 0;
      Element* st = nullptr;
      if (!s.route(id) || (e.number == 63 && !s.route(dispatch)) || !Element::route_decode(s, st))
        return;
      e.step = id.data();
      e.dispatch = dispatch;
      if (auto* status = dynamic_cast<Status*>(st)) e.state = status->state_code;
      Element::free_elem(st);
      s.skiprecord();
      if (e.number == 63) {
        std::unique_lock<std::mutex> lk(m_);
        // Only the first: a later report of the step that overtakes it is taken at once.
        if (!hold_.empty() && hold_ == e.step && !held_) {
          held_ = true;
          cv_.wait(lk, [&] { return hold_.empty(); });
          held_ = false;
        }
      }
      s.encode();
      int a = e.number == 63 ? answer_.load() : 1;
      s.route(a) && s.endofrecord(1);
    } else if (e.number == 93) {
      auto* d = new CkptUpdateData;
      d->get_ref("test");
      Element* el = d;
      if (Element::route_decode(s, el) && el == d) {
        e.step = d->stepId.data();
        e.state = d->event;
        e.returnCode = d->returnCode;
        e.text = d->errorText.data() ? d->errorText.data() : "";
      }
      d->rel_ref("test");
      s.skiprecord();
    } else if (e.number == 102) {
      HierarchicalCommunique c;
      if (!c.routeFailure(s)) return;
      s.skiprecord();
      for (auto& [m, code] : c.data->errors) e.failures.emplace_back(m.data(), code);
      if (auto* cmd = dynamic_cast<HierJobCmd*>(c.data.get())) {
        e.command = cmd->command;
        e.step = cmd->stepId.data();
      }
      if (auto* o = dynamic_cast<JobStartOrder*>(c.data.get())) e.step = o->stepId.data();
      s.encode();
      int one = 1;
      s.route(one) && s.endofrecord(1);
    }
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string hold_;
  bool held_ = false;
  std::vector<Event> events_;
  std::atomic<int> answer_{1};
  FakePeer peer_;
};

inline std::string bin(const std::string& rel) {
  const char* dir = getenv("ZQ_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

class StartdProgram : public ::testing::Test {
 public:
  void SetUp() override {
    // The daemon names itself by this machine's name, which the cluster must list; the test
    // keeps to loopback, so it runs only where that name is a loopback name.
    // A peer that closes on us must not end the test.
    signal(SIGPIPE, SIG_IGN);
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    execute = cluster.dir() + "/execute";
    port = freePort();
  }
  void TearDown() override {
    if (HasFailure() && daemon) fprintf(stderr, "startd output:\n%s", daemon->output().c_str());
    daemon.reset();
    // The starters outlive a killed daemon: end them with the test.
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    if (!clusterKeys.empty() && system(("rm -rf '" + clusterKeys + "'").c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << clusterKeys;
  }
  std::string config(const std::string& extra = "") {
    return cluster.writeConfig(
        "MACHINE_LIST = localhost " + host + moreMachines + "\nEXECUTE = " + execute + "\nSTARTD_STREAM_PORT = " + std::to_string(port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
        "\nCENTRAL_MANAGER_LIST = " + host + "\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(negotiator_port ? negotiator_port : collector.port()) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " +
        std::to_string(collector_port ? collector_port : collector.port()) +
        "\nZORQ_USERID = root\nZORQ_ADMIN = zqadmin\nCLASS = small(2) big\n"
        "STARTER = " + bin("tests/startd/zq_fake_starter") +
        "\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\nSTARTD_SHUTDOWN_WAIT = 10\n"
        "STARTD_DEBUG = D_STARTD D_FULLDEBUG\n" + extra);
  }
  void start(const std::string& extra = "", const std::string& script = "2,4") {
    setenv("FAKE_STARTER_SCRIPT", script.c_str(), 1);
    daemon = std::make_unique<DaemonProcess>("startd/Zorq_startd", config(extra),
                                             std::vector<std::string>{"-f", "-c", cluster.comm()},
                                             cluster.dir() + "/startd.out." + std::to_string(++runs));
    ASSERT_TRUE(daemon->start());
    // The datagram socket is opened after the stream socket and the local one.
    ASSERT_TRUE(within(20, [&] {
      struct stat st{};
      return listening(port) && stat((cluster.comm() + "/startd_sun").c_str(), &st) == 0 &&
             stat((cluster.comm() + "/startd_dgram").c_str(), &st) == 0;
    })) << daemon->output();
  }
  std::string starterLog(const std::string& step) {
    return readFile(cluster.dir() + "/starter." + step + ".log");
  }
  std::vector<pid_t> starterPids() {
    std::vector<pid_t> out;
    for (const std::string& step : started) {
      std::string log = starterLog(step);
      for (size_t at = log.find("pid "); at != std::string::npos; at = log.find("pid ", at + 1))
        if (at == 0 || log[at - 1] == '\n') out.push_back(atoi(log.c_str() + at + 4));
    }
    return out;
  }

  // A job of one step on the given machines, sent by the job queue daemon "localhost".
  Job* makeJob(const std::string& step, const std::vector<std::string>& machines,
               const std::string& cls = "small") {
    auto* job = new Job;
    job->get_ref("test");
    job->number = 1;
    job->name = "localhost.1";
    job->scheddHost = "localhost";
    job->submitHost = "localhost";
    auto* s = new Step;
    s->stepId = step.c_str();
    s->dispatchTime = kDispatch;
    s->stepVars().className = cls.c_str();
    s->stepVars().wallClock()->hard = wallClockHard;
    s->stepVars().wallClock()->soft = wallClockSoft;
    s->stepVars().stepLimit(0).soft = cpuSoft;
    s->stepVars().stepLimit(0).hard = cpuHard;
    s->stepVars().flags |= stepFlags;
    s->drovaneJobId = drovaneJobId.c_str();
    s->stepVars().ckptDir = ckptDir.c_str();
    job->credential().uid = static_cast<int>(owner);
    job->credential().gid = ownerGroup;
    job->credential().userName = ownerName.c_str();
    job->addStep(s);
    if (decorate) decorate(*s);
    Node* node = nullptr;
    if (taskInstances > 0) {
      node = new Node;
      auto* task = new Task;
      task->instanceCount = taskInstances;
      node->addTask(task);
      s->addNode(node);
    }
    for (const std::string& m : machines) {
      // "-" stands for the daemon's machine.
      auto* zm = dynamic_cast<ZqMachine*>(Machine::get_machine(m == "-" ? host.c_str() : m.c_str()));
      if (zm) s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(zm));
      if (zm && node) node->addMachine(zm);
    }
    return job;
  }
  // Sends a communique from this process (the job queue daemon on localhost) to the daemon's
  // port; the daemon's acknowledgement (-1 refused, -2 not reached).
  int send(HierarchicalCommunique& c) {
    SocketConnection* conn = connectTcp(port);
    if (conn == nullptr) return -2;
    ZqStream s(conn);
    if (!sendHeader(s, 103, true)) return -2;
    return sendOn(s, c);
  }
  // The same from a job queue daemon of another cluster (openAsCluster).
  int sendAs(const std::string& cluster, const char* from, HierarchicalCommunique& c) {
    std::unique_ptr<ZqStream> s = openAsCluster(cluster, from, 103);
    return s ? sendOn(*s, c) : -2;
  }
  static int sendOn(ZqStream& s, HierarchicalCommunique& c) {
    s.encode();
    if (!c.route(s) || !s.endofrecord(1)) return -2;
    s.decode();
    int ack = -2;
    s.route(ack);
    return ack;
  }
  // Another cluster's machines and keys, for a daemon of cluster "east" (this machine): the
  // key pairs of east, main, north and ghost, each trusting the others, and the cluster
  // stanzas of every cluster but ghost. main's job queue daemon is on 127.0.0.2 and its
  // central manager on 127.0.0.5, north's job queue daemon on 127.0.0.3. The configuration
  // lines the daemon needs; "" (with a test failure) when the keys cannot be made.
  std::string otherClusters() {
    clusterKeys = makeTrustingClusterKeys("zq-startd-clusters", {"east", "main", "north", "ghost"});
    if (clusterKeys.empty()) {
      ADD_FAILURE() << "the cluster keys cannot be made";
      return "";
    }
    const std::string admin = cluster.writeFile(
        "Zorq_admin", "east: type = cluster\n\tcentral_managers = " + host +
                          "\n\tallow_scale_across_jobs = true\n"
                          "main: type = cluster\n\tcentral_managers = 127.0.0.5\n"
                          "\tmain_scale_across_cluster = true\n\tinbound_schedds = 127.0.0.2\n"
                          "north: type = cluster\n\tcentral_managers = 127.0.0.6\n"
                          "\tallow_scale_across_jobs = true\n\tinbound_schedds = 127.0.0.3\n");
    return "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = east\nCLUSTER_AUTH_DIR = " + clusterKeys + "/east\n";
  }
  ClusterKeys keysOf(const std::string& name) const {
    return ClusterKeys{string(name.c_str()), string((clusterKeys + "/" + name).c_str())};
  }
  // A stream to the daemon from the loopback address from, opened for number with the proof
  // of cluster's key as that address's machine; null when it could not be opened.
  std::unique_ptr<ZqStream> openAsCluster(const std::string& name, const char* from, int number) {
    SocketConnection* c = connectTcpFrom(from, port);
    if (c == nullptr) return nullptr;
    auto s = std::make_unique<ZqStream>(c);
    s->setTimeout(30);
    s->decode();
    s->skiprecord();
    s->encode();
    string why;
    if (!open_cluster_transaction_as(*s, static_cast<RouteFlag_t>(number), "localhost", port, keysOf(name),
                                     string("east"), why, from)) {
      ADD_FAILURE() << "cannot open " << number << " as " << name << " from " << from << ": " << why.data();
      return nullptr;
    }
    return s;
  }
  int startStep(const std::string& step, const std::vector<std::string>& machines = {"-"},
                const std::string& cls = "small", const std::vector<std::string>& more = {},
                int fanout = 0) {
    HierarchicalCommunique c(2, 4, 1);
    c.originator = "localhost";
    c.fanout = fanout;
    c.destinations = {string(host.c_str())};
    for (const std::string& m : more) c.destinations.push_back(string(m.c_str()));
    auto order = std::make_shared<JobStartOrder>(1);
    Job* job = makeJob(step, machines, cls);
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = step.c_str();
    c.data = order;
    started.push_back(step);
    return send(c);
  }
  int command(const std::string& step, int number, int64_t dispatch = kDispatch) {
    HierarchicalCommunique c(2, 4, 0);
    c.originator = "localhost";
    c.destinations = {string(host.c_str())};
    auto cmd = std::make_shared<HierJobCmd>();
    cmd->stepId = step.c_str();
    cmd->command = number;
    cmd->dispatchTime = dispatch;
    c.data = cmd;
    return send(c);
  }
  // The central manager's wall-clock order 90 (kind 2 hard, 3 soft) for step from this
  // process; the answer, -9 when none came.
  int stepLimit(const std::string& step, int kind) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    if (!sendHeader(s, 90, true)) return -9;
    s.encode();
    string id(step.c_str());
    if (!s.route(id) || !s.route(kind) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
  // An order of the job queue daemon (this process, as "localhost") for one machine: the
  // header of number, then body's fields; reply, when set, reads the answer. False when the
  // exchange failed.
  bool direct(int number, const std::function<bool(ZqStream&)>& body,
              const std::function<bool(ZqStream&)>& reply = nullptr, const char* from = nullptr,
              const std::string& as = "localhost") {
    SocketConnection* c = from ? connectTcpFrom(from, port) : connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(30);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, as)) return false;
    s.encode();
    if (!body(s) || !s.endofrecord(1)) return false;
    if (!reply) return true;
    s.decode();
    return reply(s);
  }
  // A direct order that names only the step (95, 96 ...).
  bool stepOrder(int number, const std::string& step) {
    return direct(number, [&](ZqStream& s) {
      string id(step.c_str());
      return s.route(id) != 0;
    });
  }
  // The pid of the line "<what> pid N" in the starter log of step (what "": the starter's own
  // line "pid N"); -1 while there is none.
  pid_t loggedPid(const std::string& step, const std::string& what) {
    const std::string log = "\n" + starterLog(step), key = "\n" + (what.empty() ? "" : what + " ") + "pid ";
    const size_t at = log.find(key);
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + key.size());
  }
  // The processes of the task of step: the task and its children.
  std::vector<pid_t> taskProcesses(const std::string& step) {
    std::vector<pid_t> out;
    const pid_t t = loggedPid(step, "task");
    if (t <= 0) return out;
    out.push_back(t);
    for (const std::string& line : lines("/proc/" + std::to_string(t) + "/task/" + std::to_string(t) + "/children"))
      for (std::stringstream in(line); in;) {
        long p = 0;
        if (in >> p) out.push_back(static_cast<pid_t>(p));
      }
    return out;
  }
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream in(readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Milliseconds of CPU a process used (its user and system time); -1 when it is gone.
  static int64_t cpuMs(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::stringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; f.size() < 13 && in >> w;) f.push_back(w);
    if (f.size() < 13) return -1;
    return (atoll(f[11].c_str()) + atoll(f[12].c_str())) * 1000 / sysconf(_SC_CLK_TCK);
  }
  // The state letter of a process ('T' stopped, 'Z' ...); 0 when it is gone.
  static char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
  }
  // The directory of the cgroup v2 process pid is in; "" when it is in none.
  static std::string cgroupDirOf(pid_t pid) {
    Cgroup::Mount m;
    if (!Cgroup::findHierarchy(m)) return "";
    for (const std::string& l : lines("/proc/" + std::to_string(pid) + "/cgroup"))
      if (l.rfind("0::", 0) == 0) return m.point + (m.root == "/" ? l.substr(3) : l.substr(3 + m.root.size()));
    return "";
  }
  // A value of a cgroup's cgroup.events; -1 when it cannot be read.
  static int cgroupEvent(const std::string& dir, const std::string& key) {
    for (const std::string& l : lines(dir + "/cgroup.events"))
      if (l.rfind(key + " ", 0) == 0) return atoi(l.c_str() + key.size() + 1);
    return -1;
  }
  // 75 to a starter on its own socket: its answer, -1 when none came.
  int pingStarter(pid_t starter) {
    SocketConnection* c = connectLocal(cluster.comm() + "/." + std::to_string(starter) + "_startd_sun", 5);
    if (c == nullptr) return -1;
    ZqStream s(c);
    s.setTimeout(5);
    if (!sendHeader(s, 75, false)) return -1;
    s.encode();
    if (!s.endofrecord(1)) return -1;
    s.decode();
    int one = -1;
    return s.route(one) ? one : -1;
  }
  // A bare transaction from this process on the daemon's local socket (proven by the kernel).
  void local(int number) {
    SocketConnection* c = connectLocal(cluster.comm() + "/startd_sun");
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, number, false));
    s.encode();
    s.endofrecord(1);
  }

  std::string host;
  TestCluster cluster;
  FakeSchedd schedd;
  FakeCollector collector;
  int negotiator_port = 0, collector_port = 0;
  std::string execute;
  int port = 0;
  int runs = 0;
  int64_t wallClockHard = -1, wallClockSoft = -1;
  int64_t cpuSoft = -1, cpuHard = -1;  // the job CPU limit
  int stepFlags = 0;
  std::string moreMachines;  // " name ...": further machines of the cluster
  uid_t owner = 0;
  int ownerGroup = -1;
  std::string ownerName = "root";
  // A step under the checkpoint product: the product's job id and the checkpoint directory.
  std::string drovaneJobId, ckptDir;
  int taskInstances = 0;  // with a node of one task of this many instances per machine
  std::function<void(Step&)> decorate;  // changes each step makeJob makes
  std::vector<std::string> started;
  std::string clusterKeys;  // otherClusters(): one key directory per cluster
  std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace startd_test
