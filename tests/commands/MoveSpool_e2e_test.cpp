// zqmovespool against real programs on loopback: a negotiator, the job queue daemon of this
// machine (its own name) and a second job queue daemon that names itself "localhost" (a UTS
// namespace of its own; both resolve to loopback). Jobs submitted to the first one stay in
// its spool when it stops; the tool moves them to the second, which lists them, keeps them
// across a restart, and which the negotiator now holds them for. A spool whose daemon has not
// stopped does not move. Skipped when not root or when this machine's name is not loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Status.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

const char* const kNew = "localhost";

std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// A job as a daemon lists it: its job queue daemon and its steps' states.
struct Listed {
  std::string schedd;
  std::map<std::string, int> steps;
};

// Every job port's daemon answers to a query for all jobs (31), by id.
std::map<std::string, Listed> listJobs(int port) {
  std::map<std::string, Listed> out;
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return out;
  ZqStream s(c);
  s.setTimeout(10);
  if (!sendHeader(s, 31, true)) return out;
  s.encode();
  Element* e = &q;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return out;
  s.decode();
  for (;;) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return out;
    auto* j = dynamic_cast<Job*>(got);
    if (j == nullptr) {
      Element::free_elem(got);
      return out;
    }
    Listed& l = out[j->name.data()];
    l.schedd = j->scheddHost.data();
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
      l.steps[st->id().data()] = st->state;
    Element::free_elem(got);
  }
}

class MoveSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    if (host == kNew) GTEST_SKIP() << "this machine is named " << kNew;
    if (geteuid() != 0) GTEST_SKIP() << "the second job queue daemon's UTS namespace needs root";
    register_shared_records();
    ZqMachine::register_model_kinds();
    for (const char* d : {"/spoolA", "/spoolB", "/commB"})
      ASSERT_EQ(mkdir((cluster.dir() + d).c_str(), 0700), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\n"
                              "default: type = class\nbatch: type = class\n");
    negotiatorPort = freePort();
    scheddPort = freePort();
    collector = freePort();
    status = freePort();
    startdPort = freePort();
    settings = "MACHINE_LIST = " + std::string(kNew) + " " + host + "\nCENTRAL_MANAGER_LIST = " +
               host + "\nADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " +
               std::to_string(negotiatorPort) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
               std::to_string(collector) +
               "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nNEGOTIATOR_INTERVAL = 0\nSCHEDD_STREAM_PORT = " +
               std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " + std::to_string(status) +
               "\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSCHEDD_INTERVAL = 3600\nZORQ_USERID = " + me() +
               "\nZORQ_ADMIN = " + me() + "\nMOVE_SPOOL_WAIT = 60\nSTARTD_STREAM_PORT = " +
               std::to_string(startdPort) + "\n";
    config = cluster.writeConfig(settings + "SPOOL = " + cluster.dir() + "/spoolA\n");
    configB = cluster.writeConfig(settings + "SPOOL = " + cluster.dir() + "/spoolB\n", "Zorq_configB");
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config, "negotiator.out",
                               negotiatorPort));
    ASSERT_TRUE(startListening(old, cluster, "schedd/Zorq_schedd", config, "scheddA.out", scheddPort));
    ASSERT_TRUE(negotiatorLogged("Schedd on machine " + host + " is up"));
    exe = cluster.writeFile("job.sh", "#!/bin/sh\necho moved\n");
    chmod(exe.c_str(), 0755);
  }
  void TearDown() override {
    for (auto* d : {&target, &old, &negotiator}) {
      if (!*d || !(*d)->running()) continue;
      (*d)->signal(SIGTERM);
      EXPECT_NE((*d)->waitExit(30), -1);
    }
    if (HasFailure())
      for (auto* d : {&negotiator, &old, &target})
        if (*d) fprintf(stderr, "---- output:\n%s", (*d)->output().c_str());
  }
  bool negotiatorLogged(const std::string& text, size_t n = 1, int seconds = 20) {
    return within(seconds, [&] { return count(negotiator->output(), text) >= n; });
  }
  ToolRun tool(const std::string& program, std::vector<std::string> args, int seconds = 90) {
    std::string conf = cluster.writeConfig(settings, "Zorq_tool");
    return runWithConfig("commands/" + program, conf, std::move(args),
                         cluster.dir() + "/tool" + std::to_string(++tools) + ".out", seconds);
  }
  // Submits a job of steps steps to the first daemon; its id once the negotiator filed it.
  std::string submitJob(int steps) {
    std::string text;
    for (int i = 0; i < steps; ++i)
      text += "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n";
    ToolRun r = tool("zqsubmit", {cluster.writeFile("job" + std::to_string(++jobs) + ".cmd", text)});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("The job \"");
    if (at == std::string::npos) return "";
    const std::string id = r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9);
    EXPECT_TRUE(negotiatorLogged("Step " + id + "." + std::to_string(steps - 1) +
                                 " added to global_steppath."));
    return id;
  }
  void stopOld() {
    ASSERT_TRUE(old->signal(SIGTERM));
    ASSERT_NE(old->waitExit(30), -1);
    ASSERT_TRUE(negotiatorLogged("Schedd on machine " + host + " is down"));
  }
  // The second daemon, on the first one's port under the name "localhost".
  void startTarget(int run = 1) {
    target = std::make_unique<DaemonProcess>(
        "schedd/Zorq_schedd", configB,
        std::vector<std::string>{"-f", "-c", cluster.dir() + "/commB"},
        cluster.dir() + "/scheddB" + std::to_string(run) + ".out");
    target->setHostName(kNew);
    ASSERT_TRUE(target->start());
    ASSERT_TRUE(within(20, [&] { return listening(scheddPort); }));
    ASSERT_TRUE(negotiatorLogged(std::string("Schedd on machine ") + kNew + " is up", run));
  }
  // The files of the second daemon's spool whose names begin with "job0".
  std::vector<std::string> jobFiles(const std::string& spool) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(spool.c_str()), closedir);
    if (!d) return out;
    while (dirent* e = readdir(d.get()))
      if (strncmp(e->d_name, "job0", 4) == 0) out.push_back(e->d_name);
    return out;
  }

  TestCluster cluster;
  std::string host, admin, settings, config, configB, exe;
  int negotiatorPort = 0, scheddPort = 0, collector = 0, status = 0, startdPort = 0, jobs = 0,
      tools = 0;
  std::unique_ptr<DaemonProcess> negotiator, old, target;
};

TEST_F(MoveSpool, JobsOfAStoppedDaemonMoveToTheOtherOneWhichListsAndKeepsThem) {
  const std::string one = submitJob(1), two = submitJob(2);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  stopOld();
  startTarget();
  // A job of the new daemon's own holds the job queue key the first moved job had there.
  const std::string own = submitJob(1);
  ASSERT_EQ(own, std::string(kNew) + ".1");
  const std::string spoolA = cluster.dir() + "/spoolA";
  ToolRun r = tool("zqmovespool", {"-d", spoolA, "-h", kNew});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The job spool records in " + spoolA + " are being moved to " + kNew + ".\n"),
            std::string::npos)
      << r.out;
  for (const std::string& id : {one, two})
    EXPECT_NE(r.out.find("The records for job " + id + " were successfully transferred.\n"),
              std::string::npos)
        << r.out;
  EXPECT_NE(r.out.find("The transfer is complete.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not transferred"), std::string::npos) << r.out;

  // The new daemon lists the jobs as its own, every step idle as it was.
  auto listed = listJobs(scheddPort);
  ASSERT_EQ(listed.size(), 3u) << r.out;
  EXPECT_EQ(listed[own].schedd, kNew);
  EXPECT_EQ(listed[one].schedd, kNew);
  EXPECT_EQ(listed[two].schedd, kNew);
  EXPECT_EQ(listed[two].steps, (std::map<std::string, int>{{two + ".0", Step::IDLE}, {two + ".1", Step::IDLE}}));
  // The negotiator holds them for the new daemon.
  auto held = listJobs(negotiatorPort);
  EXPECT_EQ(held[one].schedd, kNew);
  EXPECT_EQ(held[two].schedd, kNew);
  // The executables came along, byte for byte, under the new daemon's own keys.
  const std::string spoolB = cluster.dir() + "/spoolB";
  int executables = 0;
  for (const std::string& f : jobFiles(spoolB))
    if (f.find(".ickpt.") != std::string::npos) {
      ++executables;
      EXPECT_EQ(readFile(spoolB + "/" + f), readFile(exe)) << f;
    }
  EXPECT_EQ(executables, 4);

  // A second run finds them there already: each is refused and reported, and the run as a
  // whole still ends as the library's result says.
  ToolRun again = tool("zqmovespool", {"-h", kNew, "-d", spoolA});
  EXPECT_EQ(again.status, 0) << again.out;
  for (const std::string& id : {one, two}) {
    EXPECT_NE(again.out.find("2512-731 The Zorq_schedd on host " + std::string(kNew) +
                             " is already managing a job that has the same job identifier as job " +
                             id + ".\n"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("The records for job " + id + " were not transferred.\n"),
              std::string::npos)
        << again.out;
  }
  EXPECT_EQ(listJobs(scheddPort).size(), 3u);

  // The jobs were stored before they were confirmed: a restart keeps them.
  target->signal(SIGTERM);
  ASSERT_NE(target->waitExit(30), -1);
  startTarget(2);
  auto after = listJobs(scheddPort);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after[two].steps.size(), 2u);
}

TEST_F(MoveSpool, TheSpoolOfADaemonThatIsNotDownDoesNotMove) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string spoolA = cluster.dir() + "/spoolA";
  // While the daemon runs its store cannot be opened by anyone else.
  ToolRun busy = tool("zqmovespool", {"-d", spoolA, "-h", kNew});
  EXPECT_EQ(busy.status, 1) << busy.out;
  EXPECT_NE(busy.out.find("Cannot open the job queue in " + spoolA), std::string::npos) << busy.out;

  // Killed without a word, it is still up for the negotiator, which refuses the move: the
  // new daemon gives the job up again.
  ASSERT_TRUE(old->signal(SIGKILL));
  ASSERT_NE(old->waitExit(30), -1);
  startTarget();
  ToolRun refused = tool("zqmovespool", {"-d", spoolA, "-h", kNew});
  EXPECT_EQ(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("zqmovespool: 2512-730 The Zorq_schedd on host " + host +
                             " is not fenced.\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("The records for job " + id + " were not transferred.\n"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(listJobs(scheddPort).empty());
  EXPECT_TRUE(jobFiles(cluster.dir() + "/spoolB").empty());
  EXPECT_EQ(listJobs(negotiatorPort)[id].schedd, host);
}

// The first steps of the stopped daemon's jobs are made Running on machine "localhost" in its
// store, as if they had been started there.
void markRunning(const std::string& spool) {
  JobQueue store((spool + "/job_queue").c_str(), O_RDWR, 0);
  for (Job* j : store.scan_all()) {
    UiLink<Step>* link = nullptr;
    Step* s = j->getFirstJobStep(link);
    s->state = Step::RUNNING;
    s->dispatchTime = 1700000000;
    auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(kNew));
    ASSERT_NE(m, nullptr);
    s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
    Status* st = s->machines.associations.last->elem->attribute;
    st->machineName = kNew;
    st->state_code = Status::RUNNING;
    EXPECT_EQ(store.update(*j), 0);
    j->rel_ref("markRunning");
  }
}

TEST_F(MoveSpool, RunningStepsTellTheirExecuteNodesAndAStepUnknownThereGoesBackToIdle) {
  const std::string known = submitJob(1), unknown = submitJob(1);
  ASSERT_FALSE(known.empty());
  ASSERT_FALSE(unknown.empty());
  stopOld();
  markRunning(cluster.dir() + "/spoolA");
  // The execute-node daemon knows the first job's step, not the second one's.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> told;
  FakePeer startd(
      [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        if (h.number() != 156) return;
        s.decode();
        string step, schedd;
        if (!s.route(step) || !s.route(schedd)) return;
        {
          std::lock_guard<std::mutex> g(m);
          told.emplace_back(step.data(), schedd.data());
        }
        s.encode();
        int answer = std::string(step.data()) == known + ".0" ? 1 : 2;
        if (s.route(answer)) s.endofrecord(1);
      },
      startdPort);
  ASSERT_TRUE(startd.ready());
  startTarget();
  ToolRun r = tool("zqmovespool", {"-d", cluster.dir() + "/spoolA", "-h", kNew});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& id : {known, unknown})
    EXPECT_NE(r.out.find("The records for job " + id + " were successfully transferred.\n"),
              std::string::npos)
        << r.out;
  {
    std::lock_guard<std::mutex> g(m);
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{known + ".0", kNew},
                                                                       {unknown + ".0", kNew}}));
  }
  auto listed = listJobs(scheddPort);
  EXPECT_EQ(listed[known].steps[known + ".0"], Step::RUNNING);
  EXPECT_EQ(listed[unknown].steps[unknown + ".0"], Step::IDLE);
}

TEST_F(MoveSpool, ADrainedDaemonTakesNoJob) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  stopOld();
  startTarget();
  SocketConnection* c = connectTcp(scheddPort);
  ASSERT_NE(c, nullptr);
  {
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, 45, true));
    s.encode();
    ASSERT_TRUE(s.endofrecord(1));
  }
  ASSERT_TRUE(target->waitOutput("DRAIN_COMMAND: Schedd is draining.", 10));
  ToolRun r = tool("zqmovespool", {"-d", cluster.dir() + "/spoolA", "-h", kNew});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("zqmovespool: 2512-726 The Zorq_schedd on host " + std::string(kNew) +
                       " is in the drained state.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The records for job " + id + " were not transferred.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(listJobs(scheddPort).empty());
  EXPECT_TRUE(jobFiles(cluster.dir() + "/spoolB").empty());
}

TEST_F(MoveSpool, AnInteractiveJobMovesWithoutFilesAndItsWaitingProcessHearsTheNewDaemon) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  stopOld();
  // The process that waits for the job's answers listens here.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> told;
  FakePeer api(
      [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        if (h.number() != 156) return;
        s.decode();
        string job, schedd;
        if (!s.route(job) || !s.route(schedd)) return;
        {
          std::lock_guard<std::mutex> g(m);
          told.emplace_back(job.data(), schedd.data());
        }
        s.encode();
        int one = 1;
        if (s.route(one)) s.endofrecord(1);
      });
  ASSERT_TRUE(api.ready());
  {
    JobQueue store((cluster.dir() + "/spoolA/job_queue").c_str(), O_RDWR, 0);
    for (Job* j : store.scan_all()) {
      j->interactive = 1;
      j->apiPort = api.port();
      j->submitHost = host.c_str();
      EXPECT_EQ(store.update(*j), 0);
      j->rel_ref("interactive");
    }
  }
  startTarget();
  ToolRun r = tool("zqmovespool", {"-d", cluster.dir() + "/spoolA", "-h", kNew});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The records for job " + id + " were successfully transferred.\n"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(api.waitReceived(156, 20));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{id, kNew}}));
  }
  EXPECT_EQ(listJobs(scheddPort).count(id), 1u);
  // No executable came with it.
  for (const std::string& f : jobFiles(cluster.dir() + "/spoolB"))
    EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;
}

TEST(MoveSpoolTool, CommandLine) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  const std::string usage =
      "Usage: zqmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shows;
  } cases[] = {
      {{"-?"}, 0, usage},
      {{"-d", "/spool"}, 1, usage},
      {{}, 1, usage},
      {{"-z", "-h", "x"}, 1, usage},
      {{"-H"}, 0, "     Specifies a single hostname."},
      {{"-v"}, 0, "zqmovespool"},
      {{"-h", "nosuchhost.invalid", "-d", "/nonexistent"}, 1, "The job spool records in /nonexistent are being moved to nosuchhost.invalid.\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = runTool(cluster, c.args, "", "commands/zqmovespool");
    EXPECT_EQ(r.status, c.status) << c.args.size() << ": " << r.out;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
  }
}

}  // namespace
