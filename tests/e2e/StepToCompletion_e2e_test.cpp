// A step's whole road through real programs: Zorq_schedd takes a job and a start order from a
// stand-in negotiator and sends the order down to the real Zorq_startd, which starts its
// starter (the test starter, which reports ready, running and completed as the real one
// does); the execute-node daemon relays each status to the job queue daemon (63), which takes
// the step Idle -> Pending -> Starting -> Running -> Completed, reports the completion with
// its exit status, appends the history record and lets the job go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/CkptCommand.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/store/History.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

std::string bin(const std::string& rel) {
  const char* dir = getenv("ZQ_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

class StepToCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(negotiator.ready());
    register_shared_records();
    ZqMachine::register_model_kinds();
    spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = user\ndefault: type = group\nbatch: type = class\n");
    scheddPort = freePort();
    startdPort = freePort();
    config = cluster.writeConfig(
        "MACHINE_LIST = localhost " + host + "\nSPOOL = " + spool + "\nADMIN_FILE = " + admin +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
        "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\nEXECUTE = " + cluster.dir() +
        "/execute\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(negotiator.port()) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
        std::to_string(negotiator.port()) +
        "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\nACCT = A_ON\nHISTORY = " + spool +
        "/history\nCLASS = batch(2)\nSTARTER = " + bin("tests/startd/zq_fake_starter") +
        "\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\nSTARTD_SHUTDOWN_WAIT = 5\n"
        "SCHEDD_DEBUG = D_SCHEDD\nSTARTD_DEBUG = D_STARTD\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
      if (startd) fprintf(stderr, "startd output:\n%s", startd->output().c_str());
    }
    startd.reset();
    schedd.reset();
    if (job) job->rel_ref("test");
  }
  void startDaemons() {
    schedd = std::make_unique<DaemonProcess>("schedd/Zorq_schedd", config,
                                             std::vector<std::string>{"-f", "-c", cluster.comm()},
                                             cluster.dir() + "/schedd.out");
    ASSERT_TRUE(schedd->start());
    ASSERT_TRUE(within(20, [&] { return listening(scheddPort); }));
    startd = std::make_unique<DaemonProcess>("startd/Zorq_startd", config,
                                             std::vector<std::string>{"-f", "-c", cluster.comm()},
                                             cluster.dir() + "/startd.out");
    ASSERT_TRUE(startd->start());
    ASSERT_TRUE(within(20, [&] { return listening(startdPort); }));
  }
  // A one-step job (adjusted first when asked) submitted and ordered to start on this
  // machine, as the negotiator orders it; its step in s (the job kept by the fixture).
  void submitAndStart(Step*& s, const std::function<void(Step*)>& adjust = {}) {
    auto [jobHost, number] = getJobId(scheddPort);
    ASSERT_GT(number, 0);
    JobSpec spec;
    spec.host = jobHost;
    spec.number = number;
    if (job) job->rel_ref("test");
    job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    s = job->getFirstJobStep(link);
    s->stepVars().notification = StepVars::NOTIFY_NEVER;
    if (adjust) adjust(s);
    Submit r = submit(scheddPort, job);
    ASSERT_EQ(r.second, 1);
    auto* machine = dynamic_cast<ZqMachine*>(Machine::get_machine(host.c_str()));
    s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(machine));
    s->machines.associations.last->elem->attribute->machineName = machine->name();
    s->dispatchTime = 1700000100;
    SocketConnection* c = connectTcp(scheddPort);
    ASSERT_NE(c, nullptr);
    ZqStream st(c);
    st.setTimeout(20);
    ASSERT_TRUE(sendHeader(st, 3, true));
    st.encode();
    string sid = s->id();
    Element* e = s;
    ASSERT_TRUE(st.route(sid) && Element::route_element(st, e) && st.endofrecord(1));
    st.decode();
    int answer = 0;
    ASSERT_TRUE(st.route(answer));
    ASSERT_EQ(answer, 1);
  }
  bool heard(int number, int* code = nullptr) {
    std::lock_guard<std::mutex> g(m);
    for (auto& [n, c] : reports)
      if (n == number) {
        if (code) *code = c;
        return true;
      }
    return false;
  }

  std::string host, spool, config;
  int scheddPort = 0, startdPort = 0;
  TestCluster cluster;
  std::mutex m;
  std::vector<std::pair<int, int>> reports;  // number, completion code
  FakePeer negotiator{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 7) {
      if (!zqtest::ScheddFixture::readAnnouncedJob(s)) return;
    } else if (number == 9 || number == 10) {
      string id;
      int when = 0, code = 0;
      if (!s.route(id) || !s.route(when) || (number == 10 && !s.route(code))) return;
      std::lock_guard<std::mutex> g(m);
      reports.emplace_back(number, code);
    } else {
      return;
    }
    s.encode();
    int ack = 1;
    if (s.route(ack)) s.endofrecord(1);
  }};
  std::unique_ptr<DaemonProcess> schedd, startd;
  Job* job = nullptr;
};

TEST_F(StepToCompletion, ASerialStepRunsOnTheRealExecuteNodeDaemonToItsEnd) {
  setenv("FAKE_STARTER_SCRIPT", "2,4,11", 1);
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  Step* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(submitAndStart(s));
  const std::string id = s->id().data();
  ASSERT_TRUE(within(60, [&] { return heard(10); })) << "no completion reached the negotiator";
  int code = -1;
  heard(10, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(heard(9));
  for (const char* state : {"->Pending(new)", "->Starting(new)", "->Running(new)", "->Completed(new)"})
    EXPECT_TRUE(schedd->waitOutput(std::string("ZQ: Step ") + id + ": state change", 5) &&
                schedd->output().find(state) != std::string::npos)
        << state;
  EXPECT_TRUE(schedd->waitOutput("TERMINATE_JOB: Job " + std::string(job->name.data()) + " is terminating.", 20));
  int recorded = 0;
  history::read_jobs((spool + "/history").c_str(), [&](Job* j) {
    UiLink<Step>* l = nullptr;
    for (Step* st = j->getFirstJobStep(l); st; st = j->getNextJobStep(l)) recorded += st->id() == s->id();
    j->rel_ref("test");
    return 0;
  });
  EXPECT_EQ(recorded, 1);
}

}  // namespace

namespace {

// Checkpoints through the real execute-node daemon, whose starter (the test starter) asks it
// for permission and reports the checkpoint's start and end: one step checkpointed and going
// on, one held at the checkpoint's end. The command that ordered each hears its end, the
// central manager hears the updates, and both steps are stored able to restart from their
// checkpoint, the second on user hold.
TEST_F(StepToCompletion, CheckpointsGoThroughTheRealExecuteNodeDaemon) {
  setenv("FAKE_STARTER_SCRIPT", "2,4", 1);
  setenv("FAKE_STARTER_CKPT", "end", 1);
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  WaitingCommand waiter;
  ASSERT_TRUE(waiter.ready());
  std::vector<std::string> ids;
  for (int type : {CkptParms::CKPT_CONTINUE, CkptParms::CKPT_HOLD}) {
    Step* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(submitAndStart(s, [](Step* st) { st->stepVars().checkpoint = StepVars::CKPT_YES; }));
    const std::string id = s->id().data();
    ids.push_back(id);
    ASSERT_TRUE(schedd->waitOutput("ZQ: Step " + id + ": state change Pending(old)->Starting(cur)->Running(new)", 30));
    EXPECT_EQ(sendCkptOrder(scheddPort, id, type, waiter.port()), 1);
    EXPECT_TRUE(within(30, [&] { return waiter.heard(id, CkptUpdateData::END); })) << id;
  }
  // Each step's start and end reached the central manager.
  EXPECT_TRUE(within(20, [&] {
    int updates = 0;
    for (int n : negotiator.received()) updates += n == 93;
    return updates >= 4;
  }));
  startd.reset();
  ASSERT_TRUE(schedd->signal(SIGTERM));
  ASSERT_TRUE(WIFEXITED(schedd->waitExit(20)));
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
  int found = 0;
  for (Job* j : q.scan_all()) {
    UiLink<Step>* l = nullptr;
    for (Step* st = j->getFirstJobStep(l); st; st = j->getNextJobStep(l)) {
      const std::string id = st->id().data();
      if (id != ids[0] && id != ids[1]) continue;
      ++found;
      EXPECT_TRUE(st->stepVars().flags & StepVars::RESTART_FROM_CKPT) << id;
      EXPECT_EQ(st->ckptWaitPort, -1) << id;
      EXPECT_EQ((st->flags & Step::USER_HOLD) != 0, id == ids[1]) << id;
    }
    j->rel_ref("test");
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
