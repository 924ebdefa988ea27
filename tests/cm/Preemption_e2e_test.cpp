// Zorq_negotiator under the backfill scheduler with preemption, the real program on loopback:
// fake execute-node daemons report two machines of two starters each, a fake job queue
// daemon sends jobs, answers the orders and reports on the steps. Steps of classes B and C
// fill the cluster; a step of class A (PREEMPT_CLASS = ALL { B } ENOUGH { C }) that needs two
// initiators on one machine preempts the B step of the machine it takes and as few C steps
// as let it start, spares the B step elsewhere, and starts only once its victims are reported
// preempted. When it has ended, the victims are resumed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/object/RecordBuffer.h"

namespace {

struct JobSpec {
  std::string id;  // the job's; its step is id + ".0"
  const char* cls;
  int64_t queued;
  int tasks;  // on one machine
  int limit;
};

Job* jobOf(const JobSpec& j) {
  Job* job = new Job;
  job->name = j.id.c_str();
  job->scheddHost = "localhost";
  job->queueDate = j.queued;
  job->credential().userName = "alice";
  Step* st = new JobStep;
  st->stepId = (j.id + ".0").c_str();
  st->stepVars().className = j.cls;
  st->stepVars().group = "staff";
  st->stepVars().wallClock()->hard = j.limit;
  st->stepVars().wallClock()->soft = j.limit;
  Node* n = new Node;
  n->minInstances = n->maxInstances = 1;
  if (j.tasks > 1) st->jobType = Step::JOB_PARALLEL;
  Task* t = new Task;
  t->instanceCount = j.tasks;
  n->addTask(t);
  st->addNode(n);
  job->addStep(st);
  return job;
}

// The job queue daemon's side: start orders (3), preempt orders (95) with the preempting
// party, resume orders (96), each answered 1.
class Orders {
 public:
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number != 95 && number != 96) {
      starts.serve(s, h);
      return;
    }
    string id, by;
    if (!s.route(id)) return;
    if (number == 95 && !s.route(by)) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      (number == 95 ? preempts_ : resumes_).push_back({id.data(), by.data()});
    }
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
  }
  std::vector<std::pair<std::string, std::string>> preempts() {
    std::lock_guard<std::mutex> lk(m_);
    return preempts_;
  }
  std::vector<std::string> resumed() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const auto& r : resumes_) out.push_back(r.first);
    return out;
  }
  zqtest::StartOrders starts;

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> preempts_, resumes_;
};

class PreemptionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    register_jobstep_records();
    register_shared_records();
    ZqMachine::register_model_kinds();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(schedd.ready());
  }
  void TearDown() override {
    if (!daemon) return;
    if (HasFailure()) fprintf(stderr, "---- negotiator output:\n%s\n", daemon->output().c_str());
    EXPECT_TRUE(daemon->signal(SIGTERM));
    const int status = daemon->waitExit(20);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  void start() {
    std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = class\nA: type = class\n\tpreempt_class = ALL { B } ENOUGH { C }\nB: type = class\n"
        "C: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
        "localhost: type = machine\n127.0.0.2: type = machine\n");
    std::string conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nMACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = localhost\n" +
        "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = full\nMAX_TOP_DOGS = 1\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(stream_port) + "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
        "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE\n");
    daemon = std::make_unique<zqtest::DaemonProcess>("cm/Zorq_negotiator", conf,
                                                     std::vector<std::string>{"-f", "-c", cluster.comm()},
                                                     cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(zqtest::within(20, [&] {
      return zqtest::listening(stream_port) && zqtest::listening(collector_port);
    })) << daemon->output();
    for (const char* name : {"localhost", "127.0.0.2"}) {
      zqtest::FakeStartd::Report report;
      report.name = name;
      if (std::string(name) != "localhost") report.address = name;
      report.configtime = 1000;
      report.runpolicy = true;
      report.max_tasks = 2;
      report.classes = {{"A", 2, 0, 0}, {"B", 2, 0, 0}, {"C", 2, 0, 0}};
      ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
      ASSERT_TRUE(daemon->waitOutput(std::string("Adding machine ") + name + " to server list", 10))
          << daemon->output();
    }
    zqtest::sendAsSchedd(stream_port, 19, [](ZqStream& s) {
      auto* rec = new ZqMachine;
      rec->get_ref(nullptr);
      rec->setName("localhost");
      rec->schedd_state = ZqMachine::SCHEDD_AVAIL;
      datum* buffer = record_buffer(rec);
      rec->rel_ref(nullptr);
      datum d = *buffer;
      delete buffer;
      const bool ok = s.route(&d) != 0;
      delete[] d.dptr;
      return ok;
    });
    ASSERT_TRUE(daemon->waitOutput("User and group queues after send all jobs", 10)) << daemon->output();
  }

  int announce(const std::vector<JobSpec>& jobs) {
    return zqtest::sendAsSchedd(stream_port, 7, [&](ZqStream& s) {
      bool ok = true;
      for (const JobSpec& j : jobs) {
        Job* job = jobOf(j);
        Element* e = job;
        ok = ok && Element::route_element(s, e) != 0;
        delete job;
      }
      Element* end = Element::allocate_int(0);
      ok = ok && Element::route_element(s, end) != 0;
      Element::free_elem(end);
      return ok;
    });
  }

  // 9 started, 10 completed (code 0), with the dispatch they are about; 98 preempted and 99
  // resumed, by step id alone.
  int report(int number, const std::string& id, int64_t dispatched = 0) {
    return zqtest::sendAsSchedd(stream_port, number, [&](ZqStream& s) {
      string step = id.c_str();
      if (!s.route(step)) return false;
      if (number == 98 || number == 99) return true;
      int when = static_cast<int>(dispatched);
      int code = 0;
      bool ok = s.route(when) != 0;
      if (number == 10) ok = ok && s.route(code);
      return ok;
    });
  }

  // The step's start order, waited for, and its report that it runs.
  zqtest::StartOrder runs(const std::string& id) {
    zqtest::StartOrder got;
    if (!zqtest::within(20, [&] { return !orders.starts.of(id).empty(); })) return got;
    got = orders.starts.of(id)[0];
    report(9, id, got.dispatched);
    return got;
  }

  zqtest::TestCluster cluster;
  zqtest::FakeStartd startd;
  Orders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { orders.serve(s, h); }};
  const int stream_port = zqtest::freePort();
  const int collector_port = zqtest::freePort();
  std::unique_ptr<zqtest::DaemonProcess> daemon;
};

TEST_F(PreemptionProgram, AHighStepPreemptsItsVictimsAndStartsWhenTheyAreGone) {
  start();
  // The search takes the machine of the lower load average first, and each start raises it:
  // queued in id order, the steps go to the two machines in turn, B1 and C1 to one, B2 and C2
  // to the other. Their ids put the B steps first and then the C steps, as every sorter
  // orders them.
  const std::string b1 = "localhost.1.0", b2 = "localhost.2.0", c1 = "localhost.3.0", c2 = "localhost.4.0",
                    a = "localhost.5.0";
  ASSERT_EQ(announce({{"localhost.1", "B", 1000, 1, 3600},
                      {"localhost.2", "B", 1001, 1, 3600},
                      {"localhost.3", "C", 1002, 1, 3600},
                      {"localhost.4", "C", 1003, 1, 3600}}),
            1)
      << daemon->output();
  std::string on[4];
  const std::string ids[4] = {b1, c1, b2, c2};
  for (int i = 0; i < 4; ++i) {
    const zqtest::StartOrder o = runs(ids[i]);
    ASSERT_EQ(o.machines.size(), 1u) << ids[i] << "\n" << daemon->output();
    on[i] = o.machines[0];
  }
  ASSERT_EQ(on[0], on[1]) << "B1 and C1 share a machine";
  ASSERT_EQ(on[2], on[3]) << "B2 and C2 share the other";
  ASSERT_NE(on[0], on[2]);

  // A needs both starters of one machine: preempting B1 and C1 frees one. B1 goes by the ALL
  // rule, C1 as the last step the prefix needs; B2, inside the prefix but elsewhere, is spared.
  ASSERT_EQ(announce({{"localhost.5", "A", 1004, 2, 600}}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(20, [&] { return orders.preempts().size() >= 2; })) << daemon->output();
  EXPECT_FALSE(zqtest::within(3, [&] { return orders.preempts().size() > 2; }));
  const auto preempts = orders.preempts();
  ASSERT_EQ(preempts.size(), 2u);
  EXPECT_EQ(preempts[0], std::make_pair(b1, a));
  EXPECT_EQ(preempts[1], std::make_pair(c1, a));
  EXPECT_TRUE(daemon->waitOutput("BF PR: PREEMPT. |P_s|=4, preempt=2, binary search=3, minimization=1, savings=2", 0))
      << daemon->output();
  EXPECT_TRUE(orders.starts.of(a).empty()) << "A waits for its victims";

  // The first victim is gone: A still waits for the other.
  EXPECT_EQ(report(98, b1), 1);
  EXPECT_FALSE(zqtest::within(3, [&] { return !orders.starts.of(a).empty(); })) << daemon->output();
  // A repeated report changes nothing.
  EXPECT_EQ(report(98, b1), 1);
  EXPECT_EQ(report(98, c1), 1);
  const zqtest::StartOrder got = runs(a);
  ASSERT_EQ(got.machines.size(), 1u) << daemon->output();
  EXPECT_EQ(got.machines[0], on[0]);
  EXPECT_TRUE(orders.resumed().empty());

  // A ends: its victims are resumed where they were.
  EXPECT_EQ(report(10, a, got.dispatched), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return orders.resumed().size() >= 2; })) << daemon->output();
  std::vector<std::string> resumed = orders.resumed();
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<std::string>{b1, c1}));
  EXPECT_EQ(orders.preempts().size(), 2u) << "nothing else was preempted";
}

}  // namespace
