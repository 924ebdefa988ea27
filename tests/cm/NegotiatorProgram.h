#pragma once
// The real Zorq_negotiator under the backfill scheduler on loopback, for tests that drive it as
// the cluster's daemons would: fake execute-node daemons report localhost and 127.0.0.2, a
// fake job queue daemon on localhost (the test's own peer) says it is available, sends jobs
// and reports on their steps. The test ends the negotiator and checks its exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/object/RecordBuffer.h"

namespace zqtest {

class NegotiatorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    register_jobstep_records();
    register_shared_records();
    ZqMachine::register_model_kinds();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
  }
  void TearDown() override {
    if (!daemon) return;
    if (HasFailure()) fprintf(stderr, "---- negotiator output:\n%s\n", daemon->output().c_str());
    EXPECT_TRUE(daemon->signal(SIGTERM));
    const int status = daemon->waitExit(20);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << daemon->output();
  }

  // The negotiator over the administration file's stanzas (classes, users, groups: the two
  // machines' are added) with the settings lines, its orders to the job queue daemon going to
  // scheddPort; both machines report maxTasks starters and the classes (127.0.0.2 its own
  // when otherMaxTasks is given); the job queue daemon says it is available.
  void startNegotiator(const std::string& stanzas, const std::string& settings, int scheddPort, int maxTasks,
                       const std::vector<FakeStartd::RunClass>& classes, int otherMaxTasks = -1,
                       const std::vector<FakeStartd::RunClass>& otherClasses = {}) {
    std::string admin = cluster.writeFile("Zorq_admin", stanzas + "default: type = machine\n"
                                                                  "localhost: type = machine\n"
                                                                  "127.0.0.2: type = machine\n");
    std::string conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nMACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = localhost\n" +
        "SCHEDULER_TYPE = BACKFILL\n" + settings + "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSTARTD_STREAM_PORT = " +
        std::to_string(startd.port()) +
        "\n" + timing +
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE\n");
    daemon = std::make_unique<DaemonProcess>("cm/Zorq_negotiator", conf,
                                             std::vector<std::string>{"-f", "-c", cluster.comm()},
                                             cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(within(20, [&] { return listening(stream_port) && listening(collector_port); }))
        << daemon->output();
    for (const char* name : {"localhost", "127.0.0.2"}) {
      FakeStartd::Report report;
      report.name = name;
      if (std::string(name) != "localhost") report.address = name;
      report.configtime = 1000;
      report.runpolicy = true;
      const bool other = otherMaxTasks >= 0 && std::string(name) != "localhost";
      report.max_tasks = other ? otherMaxTasks : maxTasks;
      report.classes = other ? otherClasses : classes;
      // A "data_stage" run class brings the data-staging starters it offers.
      for (const FakeStartd::RunClass& c : report.classes)
        if (c.name == "data_stage") report.dstg_max_tasks += c.max;
      ASSERT_TRUE(startd.sendStartdInfo(collector_port, report));
      ASSERT_TRUE(daemon->waitOutput(std::string("Adding machine ") + name + " to server list", 10))
          << daemon->output();
    }
    sendAsSchedd(stream_port, 19, zqtest::routeScheddAvailable);
    ASSERT_TRUE(daemon->waitOutput("User and group queues after send all jobs", 10)) << daemon->output();
  }

  // The jobs in one job arrival (7), so that one cycle sees them all; they are deleted.
  int announce(const std::vector<Job*>& jobs) {
    const int answer = sendAsSchedd(stream_port, 7, [&](ZqStream& s) {
      bool ok = true;
      for (Job* job : jobs) {
        Element* e = job;
        ok = ok && Element::route_element(s, e) != 0;
      }
      Element* end = Element::allocate_int(0);
      ok = ok && Element::route_element(s, end) != 0;
      Element::free_elem(end);
      return ok;
    });
    for (Job* job : jobs) delete job;
    return answer;
  }

  // A step report: 9 started, 10 completed (code 0) with the dispatch they are about; 98
  // preempted and 99 resumed by the step id alone.
  int report(int number, const std::string& id, int64_t dispatched = 0) {
    return sendAsSchedd(stream_port, number, [&](ZqStream& s) {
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

  // The step's messages as the job query (31) shows them.
  std::string messagesOf(const std::string& id) {
    QueryParms parms;
    parms.flags = 0;
    parms.steps.insert(string(id.c_str()));
    SocketConnection* c = zqtest::connectTcp(stream_port);
    if (c == nullptr) return "(no connection)";
    ZqStream s(c);
    if (!zqtest::sendHeader(s, 31, true)) return "(no header)";
    s.encode();
    Element* e = &parms;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return "(not sent)";
    s.decode();
    std::string out = "(step not answered)";
    for (;;) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return out;
      if (got->sub_type() != KIND_Job) {
        Element::free_elem(got);
        return out;
      }
      auto* j = static_cast<Job*>(got);
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        if (id == st->id().data()) out = st->getMessages().data();
      Element::free_elem(got);
    }
  }


  // The negotiator thread's timing: by default a cycle every second, with no wait between.
  std::string timing = "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 0\n";
  TestCluster cluster;
  FakeStartd startd;
  const int stream_port = freePort();
  const int collector_port = freePort();
  std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace zqtest
