// Zorq_negotiator under the hold-and-defer scheduler, the real program on loopback: a fake
// execute-node daemon reports its machine with a run policy, a fake job queue daemon sends a
// job; the negotiation assigns the machine and the start order reaches the fake job queue
// daemon with it; the daemon's status reports move the step to Running and Completed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "tests/cm/FakeStartd.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"
#include "tests/support/DaemonTest.h"

namespace {

struct Start {
  std::string id;
  std::vector<std::string> machines;
  int64_t dispatched = 0;
};

std::mutex m;
std::vector<Start> starts;

// The job queue daemon's side of the negotiator's orders: a request for all its jobs is
// answered with none, the queue enabling with 1; a start order (the step id, then the step)
// is kept and acknowledged with 1.
void serveStart(ZqStream& s, const TransHeader& h, const MungeCredential&) {
  const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
  if (number != 3) {
    s.skiprecord();
    s.encode();
    if (number == 25) {
      // An empty job sequence: its end mark alone.
      Element* end = Element::allocate_int(0);
      Element::route_element(s, end);
      Element::free_elem(end);
    } else {
      int answer = 1;
      s.route(answer);
    }
    s.endofrecord(1);
    return;
  }
  string id;
  if (!s.route(id)) return;
  Step* step = new Step;
  step->get_ref("test");
  Element* e = step;
  Start got;
  got.id = id.data();
  if (Element::route_decode(s, e) && e == step) {
    got.dispatched = step->dispatchTime;
    UiLink<Node>* link = nullptr;
    if (Node* n = step->getFirstNode(link)) {
      Node::MachineList::cursor_t c = nullptr;
      for (auto* a = n->machines.associations.next(c); a; a = n->machines.associations.next(c))
        got.machines.push_back(a->object->name().data());
    }
  }
  step->rel_ref("test");
  {
    std::lock_guard<std::mutex> lk(m);
    starts.push_back(got);
  }
  s.encode();
  int ack = 1;
  s.route(ack);
  s.endofrecord(1);
}

// Sends one transaction to the negotiator as the job queue daemon on this machine; the
// negotiator's one-integer answer, -1 when none came.
template <class Body>
int send(int port, int number, Body body) {
  SocketConnection* c = zqtest::connectTcp(port);
  if (c == nullptr) return -1;
  ZqStream s(c);
  if (!zqtest::sendHeader(s, number, true, ZqStream::CURRENT_VERSION)) return -1;
  s.encode();
  if (!body(s) || !s.endofrecord(1)) return -1;
  s.decode();
  int answer = -1;
  if (!s.route(answer)) return -1;
  return answer;
}

TEST(HoldAndDeferProgram, AnIdleStepIsStartedOnAReportedMachineAndRunsToCompletion) {
  // The start order's step arrives with its machines: their records decode here too.
  register_jobstep_records();
  ZqMachine::register_model_kinds();
  zqtest::TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  zqtest::FakeStartd startd;
  zqtest::FakePeer schedd(serveStart);
  ASSERT_TRUE(schedd.ready());
  const int stream_port = zqtest::freePort();
  const int collector_port = zqtest::freePort();
  std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = class\nsmall: type = class\ndefault: type = user\n"
                    "default: type = group\ndefault: type = machine\nlocalhost: type = machine\n");
  std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
      "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
      "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\n"
      "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE D_PROC\n");
  zqtest::DaemonProcess daemon("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                               cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(zqtest::within(20, [&] {
    return zqtest::listening(stream_port) && zqtest::listening(collector_port);
  })) << daemon.output();

  zqtest::FakeStartd::Report report;
  report.configtime = 1000;
  report.runpolicy = true;
  report.max_tasks = 2;
  report.classes = {{"small", 2, 0, 0}};
  ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
  ASSERT_TRUE(daemon.waitOutput("Adding machine localhost to server list", 10)) << daemon.output();

  // The job queue daemon comes up (its report, 19) and is asked for its jobs; it has none.
  const int reported = send(stream_port, 19, [](ZqStream& s) {
    auto* rec = new ZqMachine;
    rec->get_ref(nullptr);
    rec->setName("localhost");
    rec->schedd_state = ZqMachine::SCHEDD_AVAIL;
    rec->set_disk(1 << 20);
    datum* buffer = record_buffer(rec);
    rec->rel_ref(nullptr);
    datum d = *buffer;
    delete buffer;
    const bool ok = s.route(&d) != 0;
    delete[] d.dptr;
    return ok;
  });
  (void)reported;
  ASSERT_TRUE(schedd.waitReceived(25, 10)) << daemon.output();
  ASSERT_TRUE(daemon.waitOutput("User and group queues after send all jobs", 10)) << daemon.output();

  // The job, as the job queue daemon announces it (7): the job record, then the end mark.
  const int filed = send(stream_port, 7, [](ZqStream& s) {
    Job* job = new Job;
    job->name = "localhost.50";
    job->scheddHost = "localhost";
    job->queueDate = 1000;
    job->credential().userName = "alice";
    Step* st = new JobStep;
    st->stepId = "localhost.50.0";
    st->stepVars().className = "small";
    st->stepVars().group = "staff";
    Node* n = new Node;
    Task* t = new Task;
    n->addTask(t);
    st->addNode(n);
    job->addStep(st);
    Element* e = job;
    bool ok = Element::route_element(s, e) != 0;
    Element* end = Element::allocate_int(0);
    ok = ok && Element::route_element(s, end) != 0;
    Element::free_elem(end);
    delete job;
    return ok;
  });
  EXPECT_EQ(filed, 1) << daemon.output();

  ASSERT_TRUE(zqtest::within(20, [&] {
    std::lock_guard<std::mutex> lk(m);
    return !starts.empty();
  })) << daemon.output();
  int64_t dispatched = 0;
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(starts[0].id, "localhost.50.0");
    EXPECT_EQ(starts[0].machines, (std::vector<std::string>{"localhost"}));
    dispatched = starts[0].dispatched;
  }
  EXPECT_TRUE(daemon.waitOutput("Machine localhost assigned to step localhost.50.0 as processor 1.", 5));
  ASSERT_TRUE(daemon.waitOutput("state change Idle(old)->Pending(cur)->Starting(new)", 10)) << daemon.output();

  auto report9 = [&](int number, int code) {
    return send(stream_port, number, [&](ZqStream& s) {
      string id = "localhost.50.0";
      // The reports name the run they are about by its dispatch time.
      int when = static_cast<int>(dispatched);
      bool ok = s.route(id) && s.route(when);
      if (number == 10) ok = ok && s.route(code);
      return ok;
    });
  };
  EXPECT_EQ(report9(9, 0), 1);
  ASSERT_TRUE(daemon.waitOutput("Pending(old)->Starting(cur)->Running(new)", 10)) << daemon.output();
  EXPECT_EQ(report9(10, 0), 1);
  ASSERT_TRUE(daemon.waitOutput("Starting(old)->Running(cur)->Completed(new)", 10)) << daemon.output();

  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = daemon.waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
