// The start of a parallel step over many execute machines: N real Zorq_startd (32 by default),
// each in a network namespace of its own under a host name that is its address, all joined
// to a hub namespace where this program stands in for the job queue daemon and the central
// manager. One start order goes to machine 0, the daemons' fan-out takes it down the tree,
// every daemon starts its starter (the test double, which reports ready at once) and relays
// the ready status (63, state 2). Measured: from the start order's connection to the last
// machine's ready status, for R steps one after the other. Needs root.
// Run by hand from the release build: bench/startd/fanout_bench [N [R]].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/Machine.h"
#include "tests/startd/FakeCollector.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStartdPort = 9611, kScheddPort = 9605, kCmPort = 9612;

// The job queue daemon's side: the ready statuses by step, each machine once (by the
// connection's address).
class Schedd {
 public:
  explicit Schedd(const char* address)
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }, kScheddPort,
              address, true) {}
  bool ready() const { return peer_.ready(); }
  // Waits until count machines reported step ready; the time the last one did.
  bool waitReady(const std::string& step, size_t count, int seconds, Clock::time_point& at) {
    std::unique_lock<std::mutex> lk(m_);
    const bool ok = cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return ready_[step].size() >= count; });
    at = last_[step];
    return ok;
  }
  int failures() {
    std::lock_guard<std::mutex> g(m_);
    return failures_;
  }

 private:
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    std::string from;
    if (auto* c = dynamic_cast<SocketConnection*>(s.connection()))
      if (c->peerAddress()->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(c->peerAddress())->sin_addr, text, sizeof text);
        from = text;
      }
    s.decode();
    if (number == 102) {
      std::lock_guard<std::mutex> g(m_);
      ++failures_;
      return;
    }
    if (number != 63 && number != 60) return;
    string id;
    int dispatch = 0;
    Element* st = nullptr;
    if (!s.route(id) || (number == 63 && !s.route(dispatch)) || !Element::route_decode(s, st)) return;
    const auto* status = dynamic_cast<Status*>(st);
    const bool isReady = number == 63 && status && status->state_code == Status::READY;
    Element::free_elem(st);
    s.skiprecord();
    s.encode();
    int one = 1;
    s.route(one) && s.endofrecord(1);
    if (!isReady) return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(m_);
    if (ready_[id.data()].insert(from).second) last_[id.data()] = now;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::set<std::string>> ready_;
  std::map<std::string, Clock::time_point> last_;
  int failures_ = 0;
  FakePeer peer_;
};

SocketConnection* connectFrom(const std::string& from, const std::string& to, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  inet_pton(AF_INET, to.c_str(), &b.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return new SocketConnection(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
}

// The start order of a parallel step over machines, as the job queue daemon on self sends it
// to machine 0; the acknowledgement (1), or -2 when it was not taken.
int sendStart(const std::string& self, const std::vector<std::string>& machines, const std::string& stepId) {
  auto* job = new Job;
  job->get_ref("bench");
  job->number = 1;
  job->name = (self + ".1").c_str();
  job->scheddHost = self.c_str();
  job->submitHost = self.c_str();
  job->credential().uid = 0;
  job->credential().userName = "root";
  auto* step = new Step;
  step->stepId = stepId.c_str();
  step->dispatchTime = 1700000100;
  step->stepVars().className = "No_Class";
  job->addStep(step);
  for (const std::string& m : machines)
    if (auto* zm = dynamic_cast<ZqMachine*>(Machine::get_machine(m.c_str())))
      step->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(zm));
  HierarchicalCommunique c(2, 4, 1);
  c.originator = self.c_str();
  for (const std::string& m : machines) c.destinations.push_back(string(m.c_str()));
  auto order = std::make_shared<JobStartOrder>(1);
  order->setJob(job);
  job->rel_ref("bench");
  order->stepId = stepId.c_str();
  c.data = order;
  SocketConnection* conn = connectFrom(self, machines[0], kStartdPort);
  if (conn == nullptr) return -2;
  ZqStream s(conn);
  s.setTimeout(30);
  if (!sendHeader(s, 103, true, ZqStream::CURRENT_VERSION, self, machines[0])) return -2;
  s.encode();
  if (!c.route(s) || !s.endofrecord(1)) return -2;
  s.decode();
  int ack = -2;
  s.route(ack);
  return ack;
}

bool listeningOn(const std::string& self, const std::string& to) {
  SocketConnection* c = connectFrom(self, to, kStartdPort);
  delete c;
  return c != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 32;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (geteuid() != 0 || n < 1 || n > 200 || rounds < 1 || rounds > 8) {
    fprintf(stderr, "usage (as root): fanout_bench [machines 1-200 [steps 1-8]]\n");
    return 2;
  }
  setenv("ZQ_TEST_BINARY_DIR", ZQ_BENCH_BINARY_DIR, 0);
  signal(SIGPIPE, SIG_IGN);
  register_shared_records();
  TestCluster cluster;
  if (!cluster.ready()) {
    fprintf(stderr, "cannot set up the cluster: %s\n", cluster.error().c_str());
    return 1;
  }
  NetNamespaces nets(n + 1, "zqfb", "10.218");
  if (!nets.ok) {
    fprintf(stderr, "network namespaces cannot be made here\n");
    return 1;
  }
  // From here this thread, and every thread and socket it makes, is the hub's.
  const int hubFd = open(("/run/netns/" + nets.names[0]).c_str(), O_RDONLY | O_CLOEXEC);
  if (hubFd < 0 || setns(hubFd, CLONE_NEWNET) != 0) {
    fprintf(stderr, "cannot enter the hub namespace\n");
    return 1;
  }
  close(hubFd);
  const std::string self = nets.address(0);
  std::vector<std::string> machines;
  for (int i = 1; i <= n; ++i) machines.push_back(nets.address(i));
  Schedd schedd(self.c_str());
  FakeCollector collector(kCmPort, self.c_str(), true);
  if (!schedd.ready()) {
    fprintf(stderr, "the job queue daemon's port cannot be had\n");
    return 1;
  }
  std::string list = self;
  for (const std::string& m : machines) list += " " + m;
  const std::string build = getenv("ZQ_TEST_BINARY_DIR");
  std::vector<pid_t> daemons;
  for (int i = 1; i <= n; ++i) {
    const std::string m = cluster.dir() + "/m" + std::to_string(i);
    mkdir(m.c_str(), 0755);
    for (const char* sub : {"/comm", "/execute"}) mkdir((m + sub).c_str(), 0755);
    chmod((m + "/comm").c_str(), 0777);
    const std::string conf = cluster.writeFile(
        "Zorq_config" + std::to_string(i),
        "MACHINE_LIST = " + list + "\nCENTRAL_MANAGER_LIST = " + self + "\nZORQ_USERID = root\nZORQ_ADMIN = root\n"
        "MUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + m + "/comm\nEXECUTE = " + m +
        "/execute\nSTARTD_LOG = " + m + "/StartLog\nSTARTD_DEBUG = D_ALWAYS\nSTARTER = " + build +
        "/tests/startd/zq_fake_starter\nSTARTD_STREAM_PORT = " + std::to_string(kStartdPort) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(kScheddPort) + "\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(kCmPort) + "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(kCmPort) +
        "\nCLASS = No_Class(8)\nSTARTD_SHUTDOWN_WAIT = 5\n");
    const std::string program = build + "/startd/Zorq_startd", commDir = m + "/comm";
    daemons.push_back(spawnInNamespace(nets.names[i], nets.address(i), m + "/out", [=] {
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      setenv("FAKE_STARTER_SCRIPT", "2", 1);
      execl(program.c_str(), "Zorq_startd", "-f", "-c", commDir.c_str(), static_cast<char*>(nullptr));
      return 127;
    }));
  }
  bool up = within(60, [&] {
    for (const std::string& m : machines)
      if (!listeningOn(self, m)) return false;
    return true;
  });
  std::vector<double> ms;
  if (!up) fprintf(stderr, "not every Zorq_startd listens\n");
  for (int r = 0; up && r < rounds; ++r) {
    const std::string step = self + ".1." + std::to_string(r);
    const auto t0 = Clock::now();
    const int ack = sendStart(self, machines, step);
    Clock::time_point last;
    if (ack != 1 || !schedd.waitReady(step, machines.size(), 60, last)) {
      fprintf(stderr, "step %s: not every machine reported ready (start order answered %d, %d failure "
              "reports)\n", step.c_str(), ack, schedd.failures());
      up = false;
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
  }
  for (pid_t p : daemons) kill(p, SIGTERM);
  for (pid_t p : daemons)
    if (!within(30, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  if (!up) return 1;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  printf("start order to every machine ready, %d machines, %d steps (fan-out 2):\n", n, rounds);
  for (size_t i = 0; i < ms.size(); ++i) printf("  step %zu: %.0f ms\n", i, ms[i]);
  printf("  min %.0f ms, median %.0f ms, max %.0f ms (aim: under 3000 ms)\n", sorted.front(),
         sorted[sorted.size() / 2], sorted.back());
  return sorted.back() < 3000 ? 0 : 3;
}
