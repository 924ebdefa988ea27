// zqq as a program against the real negotiator on loopback. The negotiator's queue is filled
// the way a job queue daemon fills it (a reset, then the daemon's full job list from a fake
// job queue daemon): steps of three users and several classes in several states. zqq's
// standard listing is compared byte for byte with a golden file; each selection option asks
// for and shows just its steps; an unreachable negotiator fails the run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/cm/FakeSchedd.h"
#include "tests/cm/FakeStartd.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZQ_GOLDEN_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The job queue daemon's jobs (queue dates in UTC):
//   localhost.1 alice 2024-01-05 09:03: 1.0 Idle (small), 1.1 Running on exec1.example.org
//     (large), 1.2 Completed (small, still listing its machine)
//   localhost.2 bob 2023-12-31 23:59: 2.0 held by its user
//   localhost.3 carolinelongname 2024-03-05 14:07, class verylongclassname: 3.0 Idle,
//     3.1 Removed
//   localhost.4 alice 2024-01-05 09:04: 4.0 Idle (small), priority 70
//   localhost.5 bob 2024-01-02 10:00: 5.0 held by the system
//   localhost.6 dave 2024-02-29 00:00 (class large): 6.0 Pending (it arrives Starting),
//     6.1 Preempted, both on exec1.example.org
std::vector<cmJob*> fixtureJobs() {
  auto onMachine = [](cmJob* j, int step) {
    UiLink<Step>* link = nullptr;
    Step* s = j->getFirstJobStep(link);
    for (int i = 0; i < step; ++i) s = j->getNextJobStep(link);
    auto* m = new ZqMachine;
    m->Context::get_ref("test");
    m->setName("exec1.example.org");
    UiLink<Node>* n = nullptr;
    s->getFirstNode(n)->addMachine(m);
    s->generateMachineList();
    m->Context::rel_ref("test");
  };
  auto firstStep = [](cmJob* j) {
    UiLink<Step>* link = nullptr;
    return j->getFirstJobStep(link);
  };
  auto dated = [](cmJob* j, int number, int64_t date) {
    j->number = number;
    j->queueDate = date;
    return j;
  };
  cmJob* j1 = dated(wireJob("localhost.1", "localhost",
                            {{"localhost.1.0", Step::IDLE},
                             {"localhost.1.1", Step::RUNNING, "large"},
                             {"localhost.1.2", Step::COMPLETED}}),
                    1, 1704445380);
  onMachine(j1, 1);
  onMachine(j1, 2);
  cmJob* j2 = dated(wireJob("localhost.2", "localhost", {{"localhost.2.0", Step::HOLD}}, 0, "",
                            "bob"),
                    2, 1704067140);
  firstStep(j2)->flags |= Step::USER_HOLD;
  cmJob* j3 = dated(wireJob("localhost.3", "localhost",
                            {{"localhost.3.0", Step::IDLE, "verylongclassname"},
                             {"localhost.3.1", Step::REMOVED, "verylongclassname"}},
                            0, "", "carolinelongname"),
                    3, 1709647620);
  cmJob* j4 = dated(wireJob("localhost.4", "localhost", {{"localhost.4.0", Step::IDLE}}), 4,
                    1704445440);
  firstStep(j4)->stepVars().userPriority = 70;
  cmJob* j5 = dated(wireJob("localhost.5", "localhost", {{"localhost.5.0", Step::HOLD}}, 0, "",
                            "bob"),
                    5, 1704189600);
  firstStep(j5)->flags |= Step::SYSTEM_HOLD;
  cmJob* j6 = dated(wireJob("localhost.6", "localhost",
                            {{"localhost.6.0", Step::PENDING, "large"},
                             {"localhost.6.1", Step::PREEMPTED, "large"}},
                            0, "", "dave"),
                    6, 1709164800);
  onMachine(j6, 0);
  onMachine(j6, 1);
  std::vector<cmJob*> jobs = {j1, j2, j3, j4, j5, j6};
  for (cmJob* j : jobs) {
    UiLink<Step>* link = nullptr;
    int n = 0;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) s->number = n++;
  }
  return jobs;
}

class ZqqProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
  void SetUp() override {
    register_shared_records();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(schedd.ready());
    schedd.hold([this] { return queue(); });
    port = freePort();
    collector = freePort();
    admin = cluster.writeFile(
        "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n"
                 "localhost: type = machine\nexec1.example.org: type = machine\n");
    ports = "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
            "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
            "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
            "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) + "\n";
    conf = cluster.writeConfig("ADMIN_FILE = " + admin + "\n" + ports + "ZORQ_ADMIN = " + me() +
                               "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_INTERVAL = 0\n");
    negotiator = std::make_unique<DaemonProcess>(
        "cm/Zorq_negotiator", conf, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(negotiator->start());
    ASSERT_TRUE(within(20, [&] { return listening(port); }));
    EXPECT_EQ(askInt(connectTcp(port), 22, true), -1);
    ASSERT_TRUE(schedd.waitReceived(25, 20));
    ASSERT_TRUE(negotiator->waitOutput(settled(), 20));
  }
  // The jobs of the fake job queue daemon, and the negotiator's line that says it has placed
  // them all.
  virtual std::vector<cmJob*> queue() { return fixtureJobs(); }
  virtual std::string settled() { return "Step localhost.6.1 enqueued user preempted"; }
  void TearDown() override {
    if (negotiator) {
      negotiator->signal(SIGTERM);
      negotiator->waitExit(30);
      if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
    }
    // The fake job queue daemon's thread calls queue(), a virtual of the fixture: it ends
    // before the fixture goes.
    schedd.stop();
  }
  ToolRun zqq(std::vector<std::string> args) {
    return runTool(cluster, std::move(args), "CENTRAL_MANAGER_LIST = localhost\n" + ports,
                   "commands/zqq");
  }

  TestCluster cluster;
  FakeSchedd schedd;
  FakeStartd startd;
  int port = 0, collector = 0;
  std::string admin, conf, ports;
  std::unique_ptr<DaemonProcess> negotiator;
};

TEST_F(ZqqProgram, TheStandardListingIsByteExactRunningStepsFirst) {
  ToolRun r = zqq({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, golden("zqq_standard.txt"));
}

// The step ids of a listing's rows, in order, and its summary line.
struct Listing {
  std::vector<std::string> ids;
  std::string summary;
};
Listing parse(const std::string& out) {
  Listing l;
  std::istringstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind("localhost.", 0) == 0) l.ids.push_back(line.substr(0, line.find(' ')));
    if (line.find("job step(s) in") != std::string::npos) l.summary = line;
  }
  return l;
}

TEST_F(ZqqProgram, EachSelectionAsksForAndShowsItsSteps) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
    std::string summary;
  };
  const std::string queue = " job step(s) in queue, ", query = " job step(s) in query, ";
  const std::string none = "0 waiting, 0 pending, 0 running, ";
  const std::vector<Case> cases = {
      {{"-u", "bob"}, {"localhost.2.0", "localhost.5.0"}, "2" + query + none + "2 held, 0 preempted"},
      {{"-u", "alice", "carolinelongname"},
       {"localhost.1.1", "localhost.1.0", "localhost.4.0", "localhost.3.0", "localhost.3.1",
        "localhost.1.2"},
       "4" + query + "3 waiting, 0 pending, 1 running, 0 held, 0 preempted"},
      {{"-c", "large"}, {"localhost.1.1", "localhost.6.0", "localhost.6.1"},
       "3" + query + "0 waiting, 1 pending, 1 running, 0 held, 1 preempted"},
      {{"-c", "verylongclassname", "-u", "carolinelongname"}, {"localhost.3.0", "localhost.3.1"},
       "1" + query + "1 waiting, 0 pending, 0 running, 0 held, 0 preempted"},
      {{"-c", "large", "-u", "dave"}, {"localhost.6.0", "localhost.6.1"},
       "2" + query + "0 waiting, 1 pending, 0 running, 0 held, 1 preempted"},
      {{"-h", "localhost"},
       {"localhost.1.1", "localhost.6.0", "localhost.1.0", "localhost.4.0", "localhost.3.0",
        "localhost.2.0", "localhost.5.0", "localhost.6.1", "localhost.3.1", "localhost.1.2"},
       "8" + query + "3 waiting, 1 pending, 1 running, 2 held, 1 preempted"},
      {{"-j", "localhost.2"}, {"localhost.2.0"}, "1" + query + none + "1 held, 0 preempted"},
      {{"localhost.1.1", "localhost.3"}, {"localhost.1.1", "localhost.3.0", "localhost.3.1"},
       "2" + query + "1 waiting, 0 pending, 1 running, 0 held, 0 preempted"},
      {{"-j", "localhost.6.1", "localhost.5"}, {"localhost.5.0", "localhost.6.1"},
       "2" + query + none + "1 held, 1 preempted"},
      {{"-j", "localhost.1.2"}, {"localhost.1.2"}, "0" + query + none + "0 held, 0 preempted"},
      // The Grallix layout lists no other step; the summary still counts them all.
      {{"-b"}, {}, "8" + queue + "3 waiting, 1 pending, 1 running, 2 held, 1 preempted"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ToolRun r = zqq(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    Listing l = parse(r.out);
    EXPECT_EQ(l.ids, c.ids) << r.out;
    EXPECT_EQ(l.summary, c.summary) << r.out;
  }
  // A selection that matches nothing is no error.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-u", "nobody"}, {"-j", "localhost.9"}, {"-h", "exec9"}, {"-R", "12"}}) {
    ToolRun r = zqq(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zqq: There is currently no job status to report.\n");
  }
}

TEST_F(ZqqProgram, WideningShowsWholeValuesWithTheirHeadingsWidened) {
  ToolRun r = zqq({"-W", "-u", "carolinelongname"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, golden("zqq_wide.txt"));
}

// Two clusters of a multicluster whose central manager is this negotiator, and one that
// does not exist: each cluster gets its cycle with its banner; the other clusters are asked
// only through this machine's job queue daemon (none here), each failure is reported and the
// next one is still asked; the run ends with status 1.
TEST_F(ZqqProgram, EachClusterOfXGetsItsCycleAndAFailedOneDoesNotStopTheOthers) {
  const std::string clusters = cluster.writeFile(
      "clusters_admin",
      "default: type = user\ndefault: type = class\n"
      "c1: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = localhost\n"
      "\toutbound_schedds = localhost\n"
      "c2: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = localhost\n"
      "\toutbound_schedds = localhost\n");
  ToolRun r = runTool(cluster, {"-X", "c1", "nowhere", "c2"},
                      "CENTRAL_MANAGER_LIST = localhost\n" + ports + "ADMIN_FILE = " + clusters +
                          "\nCLUSTER_NAME = c1\n",
                      "commands/zqq");
  const std::string listing = golden("zqq_standard.txt");
  EXPECT_EQ(r.status, 1) << r.out;
  // The library's own account of the failed query (zq_error) comes first.
  // Another cluster is asked only through the job queue daemon of this machine (none here).
  auto notRelayed = [](const std::string& name) {
    return "zqq: The request for cluster " + name +
           " was not relayed: the job queue daemon of this machine could not be reached.\n"
           "zqq: 2512-304 An error occurred while receiving data from the Zorq_negotiator daemon in cluster " +
           name + ".\n";
  };
  EXPECT_EQ(r.out, "===== Cluster c1 =====\n\n" + listing + "\n\n===== Cluster nowhere =====\n\n" +
                       notRelayed("nowhere") + "===== Cluster c2 =====\n\n" + notRelayed("c2"));
  // "all": the local cluster and each one with inbound and outbound job queue daemons.
  ToolRun all = runTool(cluster, {"-X", "all"},
                        "CENTRAL_MANAGER_LIST = localhost\n" + ports + "ADMIN_FILE = " + clusters +
                            "\nCLUSTER_NAME = c1\n",
                        "commands/zqq");
  EXPECT_EQ(all.status, 1) << all.out;
  EXPECT_EQ(all.out, "===== Cluster c1 =====\n\n" + listing + "\n\n===== Cluster c2 =====\n\n" + notRelayed("c2"));
  // Without a multicluster there is no cluster to ask: a failure.
  ToolRun alone = zqq({"-X", "c1"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "zqq: No multicluster environment found.\n");
}

// Without a negotiator.
class ZqqAlone : public ::testing::Test {
 protected:
  ToolRun zqq(std::vector<std::string> args, const std::string& extra = "") {
    return runTool(cluster, std::move(args),
                   "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
                       std::to_string(freePort()) + "\n" + extra,
                   "commands/zqq");
  }
  TestCluster cluster;
};

TEST_F(ZqqAlone, AnUnreachableNegotiatorFailsTheRun) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  ToolRun r = zqq({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqq: 2512-301 An error occurred while receiving data from the "
                       "Zorq_negotiator daemon on host localhost.\n"),
            std::string::npos)
      << r.out;
}

// The central manager asked is the one the central-manager file of the LOG directory names.
TEST_F(ZqqAlone, TheCentralManagerFileNamesTheHostAsked) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  cluster.writeFile("Zorq_CM", std::string("127.0.0.1\0", 10));
  ToolRun r = zqq({}, "LOG = " + cluster.dir() + "\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqq: 2512-301 An error occurred while receiving data from the "
                       "Zorq_negotiator daemon on host 127.0.0.1.\n"),
            std::string::npos)
      << r.out;
}

// Standard error takes only severe lines: without a configuration the library's own account
// of the failed reading stays unseen; the tool's message names the file it looked for.
TEST_F(ZqqAlone, WithoutAConfigurationOnlyTheToolsMessageIsPrinted) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  ToolRun r = runWithConfig("commands/zqq", cluster.dir() + "/missing", {"-u", "ann"},
                            cluster.dir() + "/noconfig.out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zqq: 2512-023 Could not obtain configuration data.\n"
                   "zqq: The configuration file looked for is " + cluster.dir() +
                       "/missing (named by ZORQ_CONFIG).\n");
}

TEST_F(ZqqAlone, EachConflictOfOptionsIsRefusedInBothOrders) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  const std::string use = golden("zqq_usage.txt");
  auto m38 = [](const char* now, const char* earlier) {
    return std::string("zqq: 2512-038 The ") + now + " option and the " + earlier +
           " option are not compatible.\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string m039 =
      "zqq: 2512-039 The -d option is not compatible with any of the following options: -l, "
      "-s, -f, -c, -u, -w, -r, -p, -R or -b.\n";
  const std::string m254c = "zqq: 2512-254 The -c option can not be used when a job list is also specified.\n";
  const std::string m254R = "zqq: 2512-254 The -R option can not be used when a job list is also specified.\n";
  const std::string m271 =
      "zqq: 2512-271 An error was detected while processing the parameters of the -r or -f "
      "option.\n";
  const std::string noCM =
      "zqq: 2512-301 An error occurred while receiving data from the Zorq_negotiator daemon on "
      "host localhost.\n";
  const std::vector<Case> cases = {
      {{"-l", "-f", "%id"}, m38("-f", "-l") + use, 1},
      {{"-f", "%id", "-l"}, m38("-l", "-f") + use, 1},
      {{"-f", "%id", "-b"}, m38("-b", "-f") + use, 1},
      {{"-l", "-b"}, m38("-b", "-l") + use, 1},
      {{"-b", "-l"}, m38("-l", "-b") + use, 1},
      {{"-w", "-l"}, m38("-l", "-w") + use, 1},
      {{"-l", "-w"}, m38("-w", "-l") + use, 1},
      {{"-u", "ann", "-s"}, m38("-s", "-u") + use, 1},
      {{"-s", "-u", "ann"}, "zqq: 2512-253 The -u option and the -s option are incompatible.\n" + use, 1},
      {{"-u", "ann", "-p"}, m38("-p", "-u") + use, 1},
      {{"-p", "-u", "ann"}, "zqq: 2512-285 The -u option and the -p option are incompatible.\n" + use, 1},
      {{"-c", "small", "-s"}, m38("-s", "-c") + use, 1},
      {{"-s", "-c", "small"}, "zqq: 2512-264 The -c option and the -s option are incompatible.\n" + use, 1},
      {{"-c", "small", "-p"}, m38("-p", "-c") + use, 1},
      {{"-p", "-c", "small"}, "zqq: 2512-286 The -c option and the -p option are incompatible.\n" + use, 1},
      {{"-c", "small", "-w"}, m38("-w", "-c") + use, 1},
      {{"-w", "-c", "small"}, m38("-c", "-w") + use, 1},
      {{"-x", "-s"}, m38("-s", "-x") + use, 1},
      {{"-s", "-x"}, "zqq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n" + use, 1},
      {{"-x", "-w"}, m38("-w", "-x") + use, 1},
      {{"-w", "-x"}, m38("-x", "-w") + use, 1},
      {{"-x", "-d", "-l"}, m38("-l", "-d") + use, 1},
      {{"-l", "-x", "-d"}, m039 + use, 1},
      {{"-b", "-x", "-d"}, m38("-d", "-b") + use, 1},
      {{"-x", "-d", "-b"}, m38("-b", "-d") + use, 1},
      {{"-u", "ann", "-x", "-d"}, m039 + use, 1},
      {{"-p", "-s"}, m38("-s", "-p") + use, 1},
      {{"-s", "-p"}, m38("-p", "-s") + use, 1},
      {{"-b", "-s"}, m38("-s", "-b") + use, 1},
      {{"-s", "-b"}, m38("-b", "-s") + use, 1},
      {{"-h", "node1", "-p"}, m38("-p", "-h") + use, 1},
      {{"-R", "12", "-s"}, m38("-s", "-R") + use, 1},
      {{"-s", "-R", "12"}, m38("-R", "-s") + use, 1},
      {{"-j", "12", "-j", "13"}, "zqq: 2512-273 A job list can be specified only once.\n" + use, 1},
      {{"-u", "ann", "-j", "12"}, "zqq: 2512-274 A job list can not be specified when a user list has also been specified.\n", 1},
      {{"-j", "12", "-u", "ann"}, "zqq: 2512-261 The -u option can not be used when a job list has already been specified.\n" + use, 1},
      {{"-c", "small", "-j", "12"}, m254c + use, 1},
      {{"-j", "12", "-c", "small"}, m254c + use, 1},
      {{"-j", "12", "-R", "12"}, m254R + use, 1},
      {{"-x", "-b"}, "zqq: 2512-176 Internal errors detected. Exiting.\n", 1},
      {{"-d"}, "zqq: 2512-416 The -d option must be specified with the -x option.\n", 1},
      {{"-s"}, "zqq: 2512-255 A job list must be specified if the -s option is used.\n" + use, 1},
      {{"-p"}, "zqq: 2512-287 A job list must be specified if the -p option is used.\n" + use, 1},
      {{"-j", "12", "-h", "node1"}, "zqq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n" + use, 1},
      {{"-w", "-h", "hostA", "hostB"}, "zqq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + use, 1},
      {{"-w", "-h", "hostA", "hostB", "-j", "1.0"}, "zqq: 2512-279 The -w option only supports a single hostname.\n" + use, 1},
      {{"-w", "-h", "hostA", "-j", "1"}, "zqq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + use, 1},
      {{"-w", "-h", "hostA", "-j", "1.0", "1.1"}, "zqq: 2512-280 The combination of -w and -h only supports a single step id.\n" + use, 1},
      {{"-h"}, "zqq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + use, 1},
      {{"-u"}, "zqq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + use, 1},
      {{"-c"}, "zqq: 2512-265 No class list was specified. A class list is required with the -c option.\n" + use, 1},
      {{"-R"}, "zqq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n" + use, 1},
      {{"-R", "a.b.c.d.e"}, "zqq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", 1},
      {{"-r"}, "zqq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n", 1},
      {{"-j", "x.y.z.q"}, "zqq: 2512-232 The format of character string specified \"x.y.z.q\" is not valid for a Zorqen job or job step.\nzqq: 2512-275 An error was detected while processing the list of job names.\n", 1},
      {{"-q"}, use, 1},
      {{"-v", "-q"}, "", 0},
      {{"-l", "-?"}, use, 0},
      {{"-X", "any"}, "The reserved word \"any\" is not a valid value for -X for this command.\n", 1},
      {{"-r", "%jn", "%zz", "%jn"},
       "zqq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
       "zqq: 2512-293 A duplicate category associated with -f or -r option has been "
       "specified.\n" + m271, 1},
      {{"-f", "jn"}, m271, 1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ToolRun r = zqq(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.args[0] == "-v") {
      EXPECT_EQ(r.out.rfind("zqq              ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Every report form that gets past the checks asks the central manager, which is not
  // there: each run fails after the library's account of the failed connection (with -x the
  // list of job queue daemons, or the daemon of a job, cannot be had either; -w asks for the
  // running steps first).
  const std::vector<std::vector<std::string>> asking = {
      {"-l"}, {"-b", "-f", "%id"}, {"-r", "%id"}, {"-x"}, {"-x", "-j", "12"}, {"-x", "-d"},
      {"-s", "12"}, {"-p", "12"}, {"-w"}};
  for (const auto& args : asking) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    SCOPED_TRACE(what);
    ToolRun r = zqq(args, "ENFORCE_RESOURCES = true\n");
    EXPECT_EQ(r.status, 1) << r.out;
    ASSERT_GE(r.out.size(), noCM.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - noCM.size()), noCM) << r.out;
  }
  // Non-ASCII arguments are refused before any option is read.
  ToolRun r = zqq({"-u", "j\xc3\xb6rg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zqq: 2512-297 The arguments of this command contain characters not in the "
                   "ASCII character set. Exiting.\n");
}

// The negotiator keeps the preemptions of a step: the job queue daemon's report that a step
// the negotiator had preempt pending is preempted (98) records one, which -p lists.
class ZqqPreemptions : public ZqqProgram {
 protected:
  std::vector<cmJob*> queue() override {
    cmJob* j = wireJob("localhost.7", "localhost",
                       {{"localhost.7.0", Step::PREEMPT_PENDING}, {"localhost.7.1", Step::IDLE}},
                       0, "", "erin");
    j->number = 7;
    j->queueDate = 1704445380;
    UiLink<Step>* link = nullptr;
    int n = 0;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) s->number = n++;
    // The step to be preempted runs on a machine.
    Step* first = j->getFirstJobStep(link);
    auto* m = new ZqMachine;
    m->Context::get_ref("test");
    m->setName("exec1.example.org");
    UiLink<Node>* node = nullptr;
    first->getFirstNode(node)->addMachine(m);
    first->generateMachineList();
    m->Context::rel_ref("test");
    return {j};
  }
  std::string settled() override { return "Step localhost.7.1 enqueued globalwait IDLE"; }
};

TEST_F(ZqqPreemptions, APreemptedStepListsItsPreemption) {
  {
    ZqStream s(connectTcp(port));
    ASSERT_TRUE(sendHeader(s, 98, true));
    s.encode();
    string id("localhost.7.0");
    ASSERT_TRUE(s.route(id));
    ASSERT_TRUE(s.endofrecord(1));
    s.decode();
    int ack = 0;
    ASSERT_TRUE(s.route(ack));
    EXPECT_EQ(ack, 1);
  }
  ASSERT_TRUE(negotiator->waitOutput("Step localhost.7.0 state changed to preempted", 20));
  ToolRun r = zqq({"-p", "localhost.7"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The time is the negotiator's when it heard of the preemption.
  const std::string out =
      std::regex_replace(r.out, std::regex("\n1     [0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2} "),
                         "\n1     MM/DD hh:mm ");
  EXPECT_EQ(out, golden("zqq_preempt.txt"));
}

}  // namespace
