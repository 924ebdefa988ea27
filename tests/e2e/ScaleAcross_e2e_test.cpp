// One scale-across step scheduled across three real negotiators, each in a network namespace
// of its own: east the main cluster, west and north local clusters. Each negotiator's
// machines are reported by fake execute-node daemons on its namespace's loopback, and a fake
// job queue daemon stands in for the cluster's own: it answers the contacts between clusters
// (104), takes the job maps (108), the start orders (3, 109, 110) and, at the main cluster,
// the distribution order (173), whose copies it delivers to the local negotiators as their
// job queue daemons would. A step divided among the clusters starts once on each with one
// dispatch time; one that fits nowhere now is planned as a top dog on both; a local
// negotiator killed in the middle of an exchange stops the step until it is back; a link cut
// after a local cluster took its start order leaves the step started there once.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/OrderFields.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/e2e/NamespacedClusters.h"
#include "zqapi/object/RecordBuffer.h"

namespace {

using namespace e2e;

enum { EAST = 0, WEST = 1, NORTH = 2 };
constexpr int kNegotiatorPort = 9614, kCollectorPort = 9612;
// Every exchange about one step ends within it.
constexpr int kResponseTimeout = 8;

// Runs fn on a thread of its own in network namespace ns: what it makes there (sockets,
// threads, children) stays there.
void inNet(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << ns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  for (size_t b = 0, e; b < list.size(); b = e + 1) {
    e = list.find(',', b);
    if (e == std::string::npos) e = list.size();
    out.push_back(list.substr(b, e - b));
  }
  return out;
}

// What a fake job queue daemon was sent: the number, its fields as texts and, for a start
// order, the machines with the tasks each runs.
struct Received {
  int number = 0;
  std::vector<std::string> fields;
  std::vector<std::pair<std::string, int>> machines;
  int64_t dispatched = 0;
  int tasks() const {
    int n = 0;
    for (auto& m : machines) n += m.second;
    return n;
  }
};

// One step's shape: nodes of tasks each, or (blocking above 0) tasks placed by the
// negotiator in blocks.
struct Shape {
  int nodes = 1;
  int tasks = 1;
  int blocking = 0;
};

Job* jobOf(const std::string& id, const Shape& shape, unsigned flags, int64_t queued, int limit = 3600) {
  Job* job = new Job;
  job->name = id.c_str();
  job->scheddHost = "localhost";
  job->queueDate = queued;
  job->credential().userName = "alice";
  Step* st = new JobStep;
  st->stepId = (id + ".0").c_str();
  st->stepVars().className = "small";
  st->stepVars().group = "staff";
  st->stepVars().wallClock()->hard = st->stepVars().wallClock()->soft = limit;
  st->stepVars().flags |= flags;
  st->stepVars().blocking = shape.blocking;
  Node* n = new Node;
  n->minInstances = n->maxInstances = shape.nodes;
  Task* t = new Task;
  t->instanceCount = shape.tasks;
  n->addTask(t);
  st->addNode(n);
  if (shape.nodes > 1 || shape.blocking > 0) st->jobType = Step::JOB_PARALLEL;
  job->addStep(st);
  return job;
}

class ScaleAcrossClusters : public NamespacedClusters {
 protected:
  // One cluster's negotiator and the fakes around it, all in the cluster's namespace.
  struct Site {
    size_t k = 0;
    std::string name, ns, addr, out;
    std::unique_ptr<zqtest::FakeStartd> startd;
    std::unique_ptr<zqtest::FakePeer> schedd, inbound;
    std::unique_ptr<zqtest::DaemonProcess> negotiator;
    std::mutex m;
    std::vector<Received> got;
  };

  void SetUp() override {
    register_jobstep_records();
    register_shared_records();
    ZqMachine::register_model_kinds();
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west", "north"}, "zqsx", "10.236"));
    if (IsSkipped()) return;
    schedd_port = zqtest::freePort();
    for (size_t k = 0; k < clusters.size(); ++k) {
      auto s = std::make_unique<Site>();
      s->k = k;
      s->name = clusters[k].name;
      s->ns = nets->names[clusters[k].cm()];
      s->addr = addr(clusters[k].cm());
      s->out = machineDir(clusters[k].cm()) + "/negotiator.out";
      Site* site = s.get();
      const ClusterKeys keys{string(s->name.c_str()), string(clusters[k].auth.c_str())};
      inNet(s->ns, [&] {
        site->startd = std::make_unique<zqtest::FakeStartd>();
        auto handler = [this, site](ZqStream& st, const TransHeader& h, const MungeCredential&) { serve(*site, st, h); };
        // The job queue daemon of the negotiator's own machine, and the same daemon as the
        // cluster's inbound one, where the other clusters reach it.
        site->schedd = std::make_unique<zqtest::FakePeer>(handler, schedd_port, "127.0.0.1", true);
        site->inbound = std::make_unique<zqtest::FakePeer>(handler, schedd_port, site->addr.c_str(), true);
        site->inbound->setClusterKeys(keys);
      });
      ASSERT_TRUE(site->startd->ready() && site->schedd->ready() && site->inbound->ready()) << s->name;
      sites.push_back(std::move(s));
    }
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& s : sites) fprintf(stderr, "---- %s negotiator:\n%s\n", s->name.c_str(), tail(*s).c_str());
    for (auto& s : sites) stopNegotiator(*s);
    sites.clear();
    tearDownClusters({}, {});
  }

  static std::string tail(Site& s) {
    const std::string o = s.negotiator ? s.negotiator->output() : zqtest::readFile(s.out);
    return linesHolding(o.size() > 400000 ? o.substr(o.size() - 400000) : o,
                        {"SA:", "rror", "efused", "annot", "luster", "TopDog", "Sent "});
  }

  std::string config(const Site& s, const std::string& extra) {
    const Cluster& c = clusters[s.k];
    return cluster.writeFile(
        "Zorq_config_" + s.name,
        "ADMIN_FILE = " + c.admin + "\nMACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = localhost\n" +
            "MUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + machineDir(c.cm()) + "/comm\n" +
            "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_STREAM_PORT = " + std::to_string(kNegotiatorPort) +
            "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(kCollectorPort) +
            "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) +
            "\nSTARTD_STREAM_PORT = " + std::to_string(s.startd->port()) +
            "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\nCLUSTER_NAME = " + s.name +
            "\nSCALE_ACROSS_SCHEDULING = true\nCLUSTER_AUTH_DIR = " + c.auth +
            "\nLOCAL_CM_POLLING_INTERVAL = 2\nSCALE_ACROSS_RESPONSE_TIMEOUT = " +
            std::to_string(kResponseTimeout) +
            "\nMAX_TOP_DOGS = 5\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MUSTER D_MACHINE\n" + extra);
  }

  // The site's negotiator, started in its namespace under its address as host name; its
  // machines (slots starters each; none at the main cluster) reported, its job queue daemon
  // available.
  void startNegotiator(Site& s, int slots, const std::string& extra = "") {
    const std::string conf = config(s, extra);
    bool up = false;
    inNet(s.ns, [&] {
      s.negotiator = std::make_unique<zqtest::DaemonProcess>(
          "cm/Zorq_negotiator", conf, std::vector<std::string>{"-f", "-c", machineDir(clusters[s.k].cm()) + "/comm"},
          s.out);
      s.negotiator->setHostName(s.addr);
      if (!s.negotiator->start()) return;
      up = zqtest::within(30, [&] { return zqtest::listening(kNegotiatorPort) && zqtest::listening(kCollectorPort); });
    });
    ASSERT_TRUE(up) << s.name << ": " << s.negotiator->output();
    if (slots > 0)
      for (const char* name : {"localhost", "127.0.0.2"}) {
        zqtest::FakeStartd::Report report;
        report.name = name;
        if (std::string(name) != "localhost") report.address = name;
        report.configtime = 1000;
        report.runpolicy = true;
        report.max_tasks = slots;
        report.classes = {{"small", slots, 0, 0}};
        bool sent = false;
        inNet(s.ns, [&] { sent = s.startd->sendStartdInfo(kCollectorPort, report); });
        ASSERT_TRUE(sent) << s.name;
        ASSERT_TRUE(s.negotiator->waitOutput(std::string("Adding machine ") + name + " to server list", 20))
            << s.name << ": " << tail(s);
      }
    const int ok = asSchedd(s, 19, zqtest::routeScheddAvailable);
    ASSERT_NE(ok, -1) << s.name;
    ASSERT_TRUE(s.negotiator->waitOutput("SendAllJobs: 0 jobs of the schedd on localhost reconciled.", 20)) << s.name << ": " << tail(s);
  }
  void stopNegotiator(Site& s) {
    if (!s.negotiator || !s.negotiator->running()) return;
    s.negotiator->signal(SIGKILL);
    s.negotiator->waitExit(20);
  }
  // All three, the local clusters known to the main one and up.
  void startAll(int slots = 2) {
    ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[EAST], 0));
    ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[WEST], slots));
    ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[NORTH], slots));
    for (const char* name : {"west", "north"}) ASSERT_TRUE(upAtMain(name, 60)) << name << tail(*sites[EAST]);
  }
  // The count of text in the site's negotiator output.
  int count(Site& s, const std::string& text) {
    const std::string o = s.negotiator->output();
    int n = 0;
    for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
    return n;
  }
  bool upAtMain(const std::string& name, int seconds) {
    Site& east = *sites[EAST];
    return zqtest::within(seconds, [&] {
      const std::string o = east.negotiator->output();
      const size_t up = o.rfind("Cluster " + name + " is marked UP.");
      const size_t down = o.rfind("Cluster " + name + " is marked DOWN.");
      return up != std::string::npos && (down == std::string::npos || down < up) &&
             o.find("SA: the contact of cluster " + name + " is known.") != std::string::npos;
    });
  }

  // A transaction to the site's negotiator as its job queue daemon; the integer answered.
  int asSchedd(Site& s, int number, const std::function<bool(ZqStream&)>& body) {
    int answer = -1;
    inNet(s.ns, [&] { answer = zqtest::sendAsSchedd(kNegotiatorPort, number, body); });
    return answer;
  }
  int announce(Site& s, Job* job) {
    const int answer = asSchedd(s, 7, [&](ZqStream& st) {
      Element* e = job;
      bool ok = Element::route_element(st, e) != 0;
      Element* end = Element::allocate_int(0);
      ok = ok && Element::route_element(st, end) != 0;
      Element::free_elem(end);
      return ok;
    });
    delete job;
    return answer;
  }
  // A step report: 9 started, 10 completed.
  int report(Site& s, int number, const std::string& id, int64_t dispatched) {
    return asSchedd(s, number, [&](ZqStream& st) {
      string step = id.c_str();
      int when = static_cast<int>(dispatched), code = 0;
      return st.route(step) && st.route(when) && (number != 10 || st.route(code));
    });
  }
  // The scale-across job at the main cluster, asking for both local clusters.
  int submit(const std::string& id, const Shape& shape, int64_t queued) {
    Job* job = jobOf(id, shape, StepVars::SCALE_ACROSS, queued);
    job->makeClusterInfo().requestedClusters.insert(string("west"));
    job->makeClusterInfo().requestedClusters.insert(string("north"));
    shapes[id] = shape;
    return announce(*sites[EAST], job);
  }

  std::vector<Received> received(Site& s, int number, const std::string& first = "") {
    std::lock_guard<std::mutex> lk(s.m);
    std::vector<Received> out;
    for (const Received& r : s.got)
      if (r.number == number && (first.empty() || (!r.fields.empty() && r.fields[0] == first))) out.push_back(r);
    return out;
  }

  // The fake job queue daemon of a site.
  void serve(Site& site, ZqStream& s, const TransHeader& h) {
    Received r;
    r.number = static_cast<int>(h.route_flag & 0xFFFFFF);
    zqtest::OrderFields read{s, r.fields};
    auto text = [&] { return read.text(); };
    auto texts = [&] { return read.texts(); };
    auto integer = [&] { return read.integer(); };
    auto time = [&] { return read.time(); };
    auto map = [&] {
      if (!integer()) return false;
      if (r.fields.back() == "0") return true;
      datum d{nullptr, 0};
      const bool ok = s.route(&d) != 0;
      delete[] d.dptr;
      return ok;
    };
    auto step = [&] {
      Step* st = new Step;
      st->get_ref("test");
      Element* e = st;
      const bool ok = Element::route_decode(s, e) && e == st;
      if (ok) {
        r.dispatched = st->dispatchTime;
        UiLink<Node>* link = nullptr;
        for (Node* n = st->getFirstNode(link); n; n = st->getNextNode(link)) {
          Node::MachineList::cursor_t c = nullptr;
          for (auto* a = n->machines.associations.next(c); a; a = n->machines.associations.next(c))
            r.machines.emplace_back(a->object->name().data(), a->attribute ? a->attribute->task_count : 0);
        }
      }
      st->rel_ref("test");
      return ok;
    };
    bool ok = true;
    switch (r.number) {
      case 3: ok = text() && step(); break;
      case 104: ok = text(); break;
      case 108: ok = text() && text() && map() && map(); break;
      case 109: ok = text() && text() && time() && step(); break;
      case 110: ok = text() && texts() && step(); break;
      // A refetch: whether clusters are named, then their names.
      case 116: ok = integer() && (r.fields.back() == "0" || texts()); break;
      case 173: ok = text() && texts(); break;
      default: break;
    }
    s.skiprecord();
    s.encode();
    if (r.number == 25 || r.number == 131 || r.number == 181) {
      // It holds no job or reservation the negotiator does not know already.
      Element* end = Element::allocate_int(0);
      Element::route_element(s, end);
      Element::free_elem(end);
    } else {
      int ack = r.number == 173 ? 0 : 1;
      s.route(ack);
    }
    s.endofrecord(1);
    {
      std::lock_guard<std::mutex> lk(site.m);
      site.got.push_back(r);
    }
    // The copies travel on as the job queue daemons would carry them: those ordered, and on
    // a refetch for clusters every scale-across job's.
    if (r.number == 173 && ok) deliver({r.fields[0]}, split(r.fields[1]));
    if (r.number == 116 && ok && r.fields.size() > 1) {
      std::vector<std::string> jobs;
      for (auto& [id, shape] : shapes) jobs.push_back(id);
      deliver(jobs, split(r.fields[1]));
    }
  }
  void deliver(const std::vector<std::string>& jobs, const std::vector<std::string>& to) {
    for (const std::string& id : jobs)
      for (auto& other : sites)
        if (std::find(to.begin(), to.end(), other->name) != to.end())
          announce(*other, jobOf(id, shapes[id], StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY, 1000));
  }

  int schedd_port = 0;
  std::vector<std::unique_ptr<Site>> sites;
  std::map<std::string, Shape> shapes;
};

// Each row a step that needs both local clusters (two machines of two starters each): every
// local negotiator sends its job queue daemon one start order with the one dispatch time, the
// tasks of both add up to the step's, and the main cluster's start order names both; done,
// the step gives its machines back for the next row.
TEST_F(ScaleAcrossClusters, AStepDividedAmongTheClustersStartsOnceOnEachWithOneDispatchTime) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  // Each cluster offers 2 nodes of 2 tasks; the tasks each cluster is given.
  struct Case {
    const char* what;
    Shape shape;
    int west, north;
  } cases[] = {
      {"by nodes: 3 nodes of one task", {3, 1, 0}, 1, 2},
      {"by packing: 5 tasks", {5, 1, 1}, 1, 4},
      {"by blocking: 6 tasks in blocks of 2", {6, 1, 2}, 2, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "east." + std::to_string(++n), sid = id + ".0";
    ASSERT_EQ(submit(id, c.shape, 1000 + n), 1);
    ASSERT_TRUE(zqtest::within(60, [&] {
      return !received(*sites[WEST], 109, sid).empty() && !received(*sites[NORTH], 109, sid).empty() &&
             !received(*sites[EAST], 110, sid).empty();
    })) << tail(*sites[EAST]);
    // A later cycle sends nothing more.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::vector<Received> west = received(*sites[WEST], 109, sid), north = received(*sites[NORTH], 109, sid),
                                main = received(*sites[EAST], 110, sid);
    ASSERT_EQ(west.size(), 1u);
    ASSERT_EQ(north.size(), 1u);
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(west[0].fields[1], "west");
    EXPECT_EQ(north[0].fields[1], "north");
    EXPECT_EQ(west[0].fields[2], north[0].fields[2]) << "one dispatch time";
    EXPECT_EQ(std::to_string(main[0].dispatched), west[0].fields[2]);
    EXPECT_EQ(west[0].tasks(), c.west);
    EXPECT_EQ(north[0].tasks(), c.north);
    std::vector<std::string> named = split(main[0].fields[1]);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{"north", "west"}));
    // The job queue daemons had the copies and keep their maps.
    for (Site* s : {sites[WEST].get(), sites[NORTH].get()}) {
      int maps = 0;
      for (const Received& r : received(*s, 108, s->name)) maps += r.fields[1] == id && r.fields[2] == "1" && r.fields[3] == "1";
      EXPECT_EQ(maps, 1) << s->name;
    }
    for (Site* s : {sites[WEST].get(), sites[NORTH].get(), sites[EAST].get()}) {
      const int64_t when = std::stoll(west[0].fields[2]);
      EXPECT_EQ(report(*s, 9, sid, when), 1);
      EXPECT_EQ(report(*s, 10, sid, when), 1);
    }
  }
}

// Both local clusters are full: west's machines free at 600 s, north's at 900 s. Three nodes
// fit nowhere now and first at north's release, so both plan the step as a top dog at that one
// time (assignments for a future start, no start order), and plan it again in the cycles
// after; nothing starts.
TEST_F(ScaleAcrossClusters, AStepThatFitsNowhereNowIsATopDogAtTheCommonReleaseTimeOnBoth) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  // Each local cluster's own step on both its machines, running.
  std::map<std::string, int64_t> ends;
  for (auto [site, limit] : {std::pair{sites[WEST].get(), 600}, {sites[NORTH].get(), 900}}) {
    ASSERT_EQ(announce(*site, jobOf("localhost.1", {4, 1, 1}, 0, 1000, limit)), 1);
    ASSERT_TRUE(zqtest::within(30, [&] { return !received(*site, 3, "localhost.1.0").empty(); })) << tail(*site);
    const Received start = received(*site, 3, "localhost.1.0")[0];
    ASSERT_EQ(start.tasks(), 4) << site->name;
    ASSERT_EQ(report(*site, 9, "localhost.1.0", start.dispatched), 1);
    ends[site->name] = start.dispatched + limit;
  }
  ASSERT_EQ(submit("east.1", {3, 1, 0}, 2000), 1);
  // The top dog's time on a local cluster, each time it was planned there.
  auto planned = [&](Site& s) {
    std::vector<int64_t> out;
    const std::string o = s.negotiator->output(), mark = "SA: MetaOrderAssignResources(east.1.0) SCALE_ACROSS_TOP_DOG in V";
    for (size_t at = o.find(mark); at != std::string::npos; at = o.find(mark, at + 1)) {
      const size_t t = o.find(" time ", at);
      if (t != std::string::npos) out.push_back(std::stoll(o.substr(t + 6)));
    }
    return out;
  };
  ASSERT_TRUE(zqtest::within(60, [&] { return planned(*sites[WEST]).size() >= 2 && planned(*sites[NORTH]).size() >= 2; }))
      << tail(*sites[EAST]) << tail(*sites[WEST]);
  const std::vector<int64_t> west = planned(*sites[WEST]), north = planned(*sites[NORTH]);
  EXPECT_EQ(west[0], north[0]) << "one common start";
  EXPECT_GE(west[0], ends["north"]) << "not before north's machines are free";
  EXPECT_LE(west[0], ends["north"] + 2 * kResponseTimeout);
  EXPECT_GT(west[0], ends["west"]);
  for (Site* s : {sites[WEST].get(), sites[NORTH].get()}) EXPECT_TRUE(received(*s, 109, "east.1.0").empty()) << s->name;
  EXPECT_TRUE(received(*sites[EAST], 110, "east.1.0").empty());
}

// north killed with -9 while the main cluster holds it for the step: the exchange ends at the
// response time-out, north is marked down and the step (too wide for west alone) starts
// nowhere. Restarted, north is sent the job again and the step starts once on both.
TEST_F(ScaleAcrossClusters, ALocalClusterKilledInAnExchangeStopsTheStepUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[EAST], 0));
  ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[WEST], 2));
  // Its cycles far apart: held, it answers only at its next one.
  ASSERT_NO_FATAL_FAILURE(startNegotiator(*sites[NORTH], 2, "NEGOTIATOR_INTERVAL = 120\nNEGOTIATOR_CYCLE_DELAY = 120\n"));
  for (const char* name : {"west", "north"}) ASSERT_TRUE(upAtMain(name, 60)) << name << tail(*sites[EAST]);
  Site& east = *sites[EAST];
  Site& north = *sites[NORTH];
  ASSERT_EQ(submit("east.1", {3, 1, 0}, 2000), 1);
  ASSERT_TRUE(north.negotiator->waitOutput("SA: Step east.1.0 arrived", 30)) << tail(north);
  ASSERT_TRUE(north.negotiator->waitOutput("SA: synchronization requested on", 30)) << tail(east);
  ASSERT_TRUE(north.negotiator->signal(SIGKILL));
  north.negotiator->waitExit(10);
  ASSERT_TRUE(east.negotiator->waitOutput("Cluster north is marked DOWN.", 4 * kResponseTimeout)) << tail(east);
  EXPECT_TRUE(east.negotiator->waitOutput("SA: Synchronize: timeout waiting for synchronize responses", kResponseTimeout));
  // Nothing starts anywhere meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(received(*sites[WEST], 109, "east.1.0").empty());
  EXPECT_TRUE(received(east, 110, "east.1.0").empty());
  const size_t distributions = received(east, 173, "east.1").size(), refetches = received(east, 116).size();

  ASSERT_NO_FATAL_FAILURE(startNegotiator(north, 2));
  ASSERT_TRUE(upAtMain("north", 60)) << tail(east);
  ASSERT_TRUE(zqtest::within(60, [&] {
    return !received(*sites[WEST], 109, "east.1.0").empty() && !received(north, 109, "east.1.0").empty() &&
           !received(east, 110, "east.1.0").empty();
  })) << tail(east);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Sent again to north only: a distribution order, or the refetch of north's copies that
  // its return brings.
  const std::vector<Received> again = received(east, 173, "east.1"), refetched = received(east, 116);
  EXPECT_TRUE(again.size() > distributions || refetched.size() > refetches);
  for (size_t i = distributions; i < again.size(); ++i) EXPECT_EQ(again[i].fields[1], "north");
  for (size_t i = refetches; i < refetched.size(); ++i) EXPECT_EQ(refetched[i].fields.back(), "north");
  EXPECT_EQ(received(*sites[WEST], 109, "east.1.0").size(), 1u);
  EXPECT_EQ(received(north, 109, "east.1.0").size(), 1u);
  EXPECT_EQ(received(east, 110, "east.1.0").size(), 1u);
}

// west's link cut as soon as west took the start order, for longer than a retry of the main
// cluster's orders waits: the step starts once there, whatever the main cluster sends again
// once the link is back.
TEST_F(ScaleAcrossClusters, ALinkCutAfterALocalClusterTookTheStartOrderStartsTheStepOnceThere) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  Site& west = *sites[WEST];
  // The hub's end of west's link.
  const std::string link = "ip -n " + nets->names[0] + " link set zqsxa" + std::to_string(getpid() % 100000) + "x" +
                           std::to_string(clusters[WEST].cm());
  ASSERT_EQ(submit("east.1", {3, 1, 0}, 2000), 1);
  ASSERT_TRUE(west.negotiator->waitOutput("SA: MetaOrderStartStep(east.1.0) dispatch_time", 60)) << tail(west);
  ASSERT_TRUE(zqtest::runQuiet(link + " down"));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(zqtest::runQuiet(link + " up"));
  ASSERT_TRUE(zqtest::within(60, [&] {
    return !received(west, 109, "east.1.0").empty() && !received(*sites[NORTH], 109, "east.1.0").empty();
  })) << tail(west);
  std::this_thread::sleep_for(std::chrono::seconds(2 * kResponseTimeout));
  EXPECT_EQ(received(west, 109, "east.1.0").size(), 1u);
  EXPECT_EQ(received(*sites[NORTH], 109, "east.1.0").size(), 1u);
  EXPECT_EQ(received(*sites[EAST], 110, "east.1.0").size(), 1u);
  EXPECT_EQ(count(west, "SA: MetaOrderStartStep(east.1.0) dispatch_time"), 1) << "taken once";
}

}  // namespace
