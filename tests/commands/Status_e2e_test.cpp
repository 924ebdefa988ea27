// zqstatus against a running negotiator on loopback. Machines 127.0.0.1 ("localhost") to
// 127.0.0.5 report themselves the way execute-node daemons do (StartdInfo over a proven
// connection from their own address), in the states Idle, Running, Busy, Down and Drain; the
// machine list also names one machine that never reports and one that only submits. The
// standard listing with its summary, the long listing, -f and -r columns and the resource and
// adapter listings are compared byte for byte with golden files; bad options and conflicts
// are refused with their messages and exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqResource.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/Element.h"
#include "tests/commands/MachineReport.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

// What one machine reports. The last four fields belong to its job queue daemon, and reportAll
// sends a second report only where total_jobs is above 0.
struct Fixture {
  const char* name;
  const char* state;
  const char* arch;
  const char* opsys;
  int running;
  double load;
  int idle;
  int cpus;
  int schedd_state;
  int total_jobs, pending, schedd_running;
};

// The machines that report: one per state.
const Fixture kMachines[] = {
    {"localhost", "Idle", "x86_64", "Linux6", 0, 0.25, 12000, 4, 0, 3, 1, 1},
    {"127.0.0.2", "Running", "x86_64", "Linux6", 2, 1.5, 30, 8, 0, 0, 0, 0},
    {"127.0.0.3", "Busy", "ppc64", "Linux6", 4, 123.456, 0, 4, 7, 0, 0, 0},
    {"127.0.0.4", "Down", "x86_64", "Linux5", 0, 0, 0, 2, 7, 0, 0, 0},
    {"127.0.0.5", "Drain", "x86_64", "Linux6", 0, 5000.2, 5, 16, 2, 12, 2, 3},
};

// Returns a new record with one reference held, which the caller must release with rel_ref.
// Memory, swap, disk, pool and feature are the same for all machines, so the listings differ only
// by the Fixture values and the extras of 127.0.0.2.
ZqMachine* fixtureMachine(const Fixture& f) {
  auto* m = new ZqMachine;
  m->get_ref(nullptr);
  m->setName(f.name);
  m->set_startd_state(f.state);
  m->set_architecture(f.arch);
  m->set_opsys(f.opsys);
  m->set_startd_running(f.running);
  m->set_load_average(f.load);
  m->set_keyboard_idle(f.idle);
  m->set_cpus(f.cpus);
  m->schedd_state = f.schedd_state;
  m->schedd_total_jobs = f.total_jobs;
  m->schedd_pending = f.pending;
  m->schedd_running = f.schedd_running;
  m->set_real_memory(2048);
  m->set_swap_space(1000000);
  m->set_disk(500000);
  m->set_subnet("127.0.0");
  m->append_feature("fast");
  m->append_pool(1);
  ContextList<ZqResource>::cursor_t rc = nullptr;
  auto* r = new ZqResource("ConsumableMemory", 2048);
  m->resources.insert_last(r, rc);
  // Only this machine gets a second resource and a module layout.
  // AcceptedOrdersLetTheLaterListingWin relies on that: it expects module details here and a
  // refusal for localhost.
  if (std::string(f.name) == "127.0.0.2") {
    auto* lic = new ZqResource("licenses", 5);
    m->resources.insert_last(lic, rc);
    // Module affinity: two modules of four CPUs each.
    m->rset_support = 0;
    auto* cpu = new CpuManager;
    cpu->setCpus(f.cpus);
    m->takeProcessorManager(SPEC_MachineCpuManager, cpu);
    auto* mm = new McmManager;
    mm->setCpus(f.cpus);
    ContextList<ZqMcm>::cursor_t mc = nullptr;
    for (int i = 0; i < 2; ++i) {
      auto* z = new ZqMcm;
      z->id = i;
      z->cpus = BitArray(8);
      // Module i holds CPUs 4i to 4i + 3, so the two modules cover 0-3 and 4-7, which fills the
      // 8-bit array and matches the machine's 8 CPUs.
      for (int c = 4 * i; c < 4 * i + 4; ++c) z->cpus.set(c);
      mm->mcms.insert_last(z, mc);
    }
    m->takeProcessorManager(SPEC_MachineMcmManager, mm);
  }
  auto* a = new ZqAdapter;
  a->name = "eth_stanza";
  a->adapter_name = "eth0";
  a->network_type = "ethernet";
  a->interface_name = f.name;
  // The other machines are named by their address already; only localhost has to be turned into
  // one.
  a->interface_address = std::string(f.name) == "localhost" ? "127.0.0.1" : f.name;
  a->netmask = "255.0.0.0";
  a->ready = 1;
  m->addAdapter(a);
  auto p = std::make_unique<ZqRunpolicy>();
  p->start_expr = "T";
  p->max_tasks_per_machine = 4;
  p->runclasses.emplace_back("small", 3, f.running > 0 ? 1 : 0, 0);
  // Five slots against a machine limit of 4 tasks make the listing apply its cap on configured
  // slots.
  p->runclasses.emplace_back("large", 5, 0, 0);
  m->setRunpolicy(std::move(p));
  return m;
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a plain
// mismatch.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZQ_GOLDEN_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Date-time texts change from run to run: each becomes "<date>".
std::string withoutDates(const std::string& text) {
  // Groups 1 and 2 keep the field name and the padding around the equals sign, so alignment is
  // still compared. The final dot-star does not cross a line end, so just the value is replaced.
  static const std::regex date(
      R"((ConfigTimeStamp|EnteredCurrentState|TimeStamp)( *= ).*)");
  return std::regex_replace(text, date, "$1$2<date>");
}

// Each test gets its own negotiator, started with free ports in a cluster directory of its own. No
// machine has reported when a test body begins; a test that needs the machines calls reportAll()
// first.
class Status : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
    // The ports are drawn before config() is called, because that text carries them to the
    // negotiator.
    port = freePort();
    collector = freePort();
    std::string admin = "default: type = user\ndefault: type = group\ndefault: type = class\n";
    for (const char* m : {"localhost", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                          "127.0.0.6"})
      admin += std::string(m) + ": type = machine\n";
    admin += "127.0.0.7: type = machine\nsubmit_only = true\n";
    // Written before the configuration, which names this file by its path.
    adminFile = cluster.writeFile("admin", admin);
    conf = cluster.writeConfig(config());
    negotiator = std::make_unique<DaemonProcess>(
        "cm/Zorq_negotiator", conf, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(negotiator->start());
    // A started process is not yet a listening one; without this wait the first report or query
    // could be refused.
    ASSERT_TRUE(within(20, [&] { return listening(port); }));
  }
  void TearDown() override {
    // There is nothing to stop when SetUp ended early, when a derived class skipped the test, or
    // when the test itself has already stopped and reset the negotiator.
    if (!negotiator) return;
    negotiator->signal(SIGTERM);
    negotiator->waitExit(30);
    // The daemon's log is shown only for a failed test, where it helps to tell a fault of the tool
    // from one of the negotiator.
    if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
  }
  // Used for the negotiator's file and again for each zqstatus run, so both agree on the
  // negotiator's ports. The job queue daemon's port is drawn anew on each call; no such daemon is
  // started by this fixture.
  std::string config() {
    return "ADMIN_FILE = " + adminFile +
           "\nMACHINE_LIST = localhost 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 "
           "127.0.0.7" + moreMachines + "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
           std::to_string(port) + "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
           "\nSCHEDD_STREAM_PORT = " + std::to_string(freePort()) +
           "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
           "\nSCHEDULE_BY_RESOURCES = ConsumableMemory\nNEGOTIATOR_INTERVAL = 0\n" +
           "FLOATING_RESOURCES = tapes(4) a_very_long_floating_resource_name_here(2)\n" +
           "NEGOTIATOR_DEBUG = D_FULLDEBUG\n";
  }
  // Sends the reports one at a time and waits until the negotiator has logged each. A finished
  // send does not show that the record was taken in, and a listing made too early would miss the
  // machine.
  void reportAll() {
    for (const Fixture& f : kMachines) {
      ZqMachine* m = fixtureMachine(f);
      const std::string address = std::string(f.name) == "localhost" ? "127.0.0.1" : f.name;
      // The address is the one the report is sent from, since each machine has to speak from its
      // own loopback address.
      ASSERT_TRUE(reportMachine(collector, m, address.c_str())) << f.name;
      m->rel_ref(nullptr);
      ASSERT_TRUE(negotiator->waitOutput(std::string("STARTD update for \"") + f.name + "\"", 20))
          << f.name;
      if (f.total_jobs > 0) {
        m = fixtureMachine(f);
        ASSERT_TRUE(reportMachine(collector, m, address.c_str(), 19)) << f.name;
        m->rel_ref(nullptr);
        ASSERT_TRUE(negotiator->waitOutput(std::string("SCHEDD update for \"") + f.name + "\"", 20))
            << f.name;
      }
    }
  }
  // Runs the tool with the same settings as the negotiator, so it finds the manager on the port
  // drawn in SetUp.
  ToolRun zqstatus(std::vector<std::string> args) {
    return runTool(cluster, std::move(args), config(), "commands/zqstatus");
  }
  void expectGolden(std::vector<std::string> args, const std::string& file) {
    ToolRun r = zqstatus(args);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string got = withoutDates(r.out);
    // With this variable set, the file is written before it is read back, so the comparison below
    // then holds by construction. Only a run without it tests anything.
    if (getenv("ZQ_UPDATE_GOLDEN")) {
      std::ofstream(std::string(ZQ_GOLDEN_DIR) + "/" + file) << got;
    }
    EXPECT_EQ(got, golden(file)) << file;
  }

  // Members are destroyed in reverse order, so the negotiator, declared last, goes before the
  // cluster whose directory holds its files.
  TestCluster cluster;
  std::string moreMachines;  // further names of the machine list
  // Drawn once per test, unlike the job queue daemon's port, so that the negotiator and the
  // execute daemon of StatusWithStartd are given the same number.
  int startdPort = freePort();
  int port = 0, collector = 0;
  std::string adminFile, conf;
  std::unique_ptr<DaemonProcess> negotiator;
};

TEST_F(Status, ListingsShowWhatTheMachinesReported) {
  // The golden files show the state after all five machines have reported, and the listings only
  // read it, so one round of reports serves every case.
  reportAll();
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{}, "zqstatus_standard.txt"},
      {{"-l", "127.0.0.5", "localhost"}, "zqstatus_long.txt"},
      {{"-f", "%n", "%scs", "%sts", "%inq", "%act", "%r", "%l", "%cpu", "%m"},
       "zqstatus_format.txt"},
      {{"-r", "%n", "%scs", "%sts", "%inq", "%l", "%X"}, "zqstatus_raw.txt"},
      {{"-R"}, "zqstatus_resources.txt"},
      {{"-a", "-h", "127.0.0.2", "127.0.0.3"}, "zqstatus_adapters.txt"},
      {{"-F"}, "zqstatus_floating.txt"},
      {{"-M"}, "zqstatus_mcms.txt"},
      {{"127.0.0.3", "127.0.0.4"}, "zqstatus_hosts.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    expectGolden(c.args, c.golden);
  }
}

// An answer without machines is not a failure: the manager could be asked, so the exit status is
// 0.
TEST_F(Status, NoMachineReportedYet) {
  ToolRun r = zqstatus({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "zqstatus: There is currently no machine status to report.\n");
}

TEST_F(Status, ACentralManagerThatDoesNotAnswerEndsWithStatusOne) {
  // The daemon is stopped and waited for before the tool starts, so the query meets a port on
  // which it no longer listens.
  negotiator->signal(SIGTERM);
  negotiator->waitExit(30);
  // Leaves TearDown nothing to do; otherwise it would signal a process that has already ended.
  negotiator.reset();
  ToolRun r = zqstatus({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqstatus: 2512-301 An error occurred while receiving data from the "
                       "Zorq_negotiator daemon on host localhost.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Status, BadOptionsAndConflictsAreRefused) {
  const std::string usageLine =
      "zqstatus: Usage: zqstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
      "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
      "category_list] [-r category_list] [-h hostlist | hostlist]\n";
  // The letter is the option that comes later on the command line: "-M -R" is refused in the name
  // of -R, "-b -h x" in the name of -h. Each option has its own list, so the two orders of a pair
  // can give different results.
  auto refused = [&](char letter, const char* list) {
    return std::string("zqstatus: 2512-039 The -") + letter +
           " option is not compatible with any of the following options: " + list + ".\n" +
           usageLine;
  };
  // The usage text comes with status 0 when asked for by -? and with 1 after a wrong option. No
  // machine reports in this test, which is why -M alone is accepted and ends with 0 and the "no
  // machine status" message.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output; empty: only the status is checked
  } cases[] = {
      {{"-f", "%n", "-l"}, 1, refused('l', "-B, -C, -F, -M, -P, -R, -f, -r")},
      {{"-M", "-R"}, 1, refused('R', "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r")},
      {{"-C", "-r", "%n"}, 1, refused('r', "-B, -C, -F, -M, -P, -R, -b, -f, -l")},
      {{"-h", "hostA", "hostB", "-b"}, 1, refused('b', "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r")},
      {{"-b", "-h", "x"}, 1, refused('h', "-b, -B, -P")},
      {{"-l", "-F"}, 1, refused('F', "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r")},
      {{"hostA", "-W", "hostB"}, 1, usageLine},
      {{"-Z"}, 1, usageLine},
      {{"-?"}, 0, usageLine},
      {{"-f", "%n", "%cpu", "%n"}, 1,
       "zqstatus: 2512-293 A duplicate category associated with -f or -r option has been "
       "specified.\n" + usageLine},
      {{"-f", "%N"}, 1,
       "zqstatus: 2512-296 An invalid category associated with -f or -r option has been "
       "specified.\n" + usageLine},
      {{"-f"}, 1,
       "zqstatus: 2512-296 An invalid category associated with -f or -r option has been "
       "specified.\n" + usageLine},
      {{"-B"}, 1,
       "zqstatus: 2512-848 No base partition list was specified. A base partition list is "
       "required with the -B option.\n" + usageLine},
      {{"-P"}, 1,
       "zqstatus: 2512-848 No partition list was specified. A partition list is required with "
       "the -P option.\n" + usageLine},
      {{"-F", "hostA"}, 1,
       "zqstatus: 2512-299 If -F option is specified then a host list can not be specified.\n" +
           usageLine},
      {{"-X", "c1"}, 1, "zqstatus: No multicluster environment found.\n"},
      {{"-X", "any"}, 1, ""},
      {{"-b"}, 1, "zqstatus: 2512-305 Support for Grallix is not enabled.\n"},
      {{"-C"}, 1, "zqstatus: No multicluster environment found.\n"},
      {{"-M"}, 0,
       "zqstatus: There is currently no machine status to report.\n"},
      {{"h\xc3\xa9"}, 1,
       "zqstatus: 2512-297 The arguments of this command contain characters not in the ASCII "
       "character set. Exiting.\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ToolRun r = zqstatus(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // The case "-X any" leaves its expected output empty, so the whole text is not compared; just
    // the sentence about the reserved word is looked for here.
    if (c.args.size() == 2 && c.args[1] == "any") {
      EXPECT_NE(r.out.find("The reserved word \"any\" is not a valid value for -X for this "
                           "command.\n"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST_F(Status, ExtendedHelp) { expectGolden({"-H"}, "zqstatus_extended_usage.txt"); }

// Whether a pair conflicts depends on its order. BadOptionsAndConflictsAreRefused has "-M -R" and
// "-C -r" refused, while here "-R -M" and "-r -C" are accepted and the later option decides what
// is listed.
TEST_F(Status, AcceptedOrdersLetTheLaterListingWin) {
  reportAll();
  // -a after -l is accepted and lists adapters; -l after -a gives the long listing.
  ToolRun adapters = zqstatus({"-l", "-a", "127.0.0.2"});
  EXPECT_EQ(adapters.status, 0) << adapters.out;
  // The parts are the adapter name, then type, interface name, address and netmask. This machine
  // is named by its address, so the same text stands there twice.
  EXPECT_NE(adapters.out.find("eth0(ethernet,127.0.0.2,127.0.0.2,255.0.0.0) READY\n"),
            std::string::npos)
      << adapters.out;
  ToolRun longer = zqstatus({"-a", "-l", "127.0.0.2"});
  EXPECT_EQ(longer.status, 0) << longer.out;
  EXPECT_NE(longer.out.find("Name                = 127.0.0.2\n"), std::string::npos)
      << longer.out;
  // -R then -M lists modules (on one machine only); -r then -C prints the cluster
  // definitions.
  ToolRun mcms = zqstatus({"-R", "-M", "localhost"});
  // localhost reported no module manager. That the answer is about MCMs and not about resources
  // shows that -M took over from -R.
  EXPECT_EQ(mcms.out,
            "zqstatus: No machine in the list of specified machine(s) is configured to use "
            "MCMs.\n");
  ToolRun one = zqstatus({"-R", "-M", "127.0.0.2"});
  EXPECT_NE(one.out.find("MCM details"), std::string::npos) << one.out;
  ToolRun clusterDefs = zqstatus({"-r", "%n", "-C"});
  // The admin file of this fixture defines no cluster, so this message is what -C prints; raw
  // columns would mean that -r had won.
  EXPECT_EQ(clusterDefs.out, "zqstatus: No multicluster environment found.\n");
}

// The real execute-node daemon of this machine reports itself; zqstatus shows it.
class StatusWithStartd : public Status {
 protected:
  void SetUp() override {
    // The name is needed before Status::SetUp runs, because that writes moreMachines into the
    // machine list.
    host = localOfficialHostname();
    // The skip returns before the base class starts anything, so the negotiator pointer stays null
    // and TearDown returns at once.
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    moreMachines = " " + host;
    Status::SetUp();
  }
  std::string host;
};

TEST_F(StatusWithStartd, TheRealExecuteNodeDaemonIsListed) {
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  // The common settings plus those of an execute node, under a file name of their own so that the
  // negotiator's configuration is left as it is. The local name hides the fixture's conf member.
  std::string conf = cluster.writeConfig(
      config() + "EXECUTE = " + cluster.dir() + "/execute\nZORQ_USERID = root\n" +
          "CLASS = small(2)\nSTARTER = " + std::string(bin ? bin : ".") +
          "/tests/startd/zq_fake_starter\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n",
      "Zorq_config_startd");
  DaemonProcess startd("startd/Zorq_startd", conf, {"-f", "-c", cluster.comm()},
                       cluster.dir() + "/startd.out");
  ASSERT_TRUE(startd.start());
  // The daemon reports in its own time after starting, so the listing waits until the negotiator
  // has logged the update.
  ASSERT_TRUE(negotiator->waitOutput("STARTD update for \"" + host + "\"", 30))
      << startd.output();
  ToolRun r = zqstatus({"-r", "%n", "%sts", "%sca", "-h", host});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, host + "!Idle!0\n");
  ToolRun listed = zqstatus({host});
  EXPECT_EQ(listed.status, 0) << listed.out;
  // The name column has 25 characters: a longer name is cut, and a shorter one is filled up to 26
  // with the space between columns. A name of 9 characters gets 26 - 9 = 17 spaces.
  const std::string shown = host.substr(0, 25);
  // No job queue daemon reports for this host, so its Schedd column reads Down while the execute
  // daemon is shown as Idle.
  const std::string row = shown + std::string(26 - shown.size(), ' ') + "Down      0   0 Idle     0 ";
  // Searching for the end of the heading together with the row requires this machine to be the
  // first one listed.
  EXPECT_NE(listed.out.find("OpSys    \n" + row), std::string::npos) << listed.out;
  startd.signal(SIGTERM);
  startd.waitExit(30);
}

// -X: one pass per named cluster, each asking that cluster's central manager. A fake central
// manager of cluster east answers on 127.0.0.1; west's (127.0.0.2) does not answer.
TEST(StatusClusters, EachClusterPassAsksItsOwnCentralManager) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  register_shared_records();
  // Atomic because the handler counts while the peer is serving and the test reads the total from
  // its own code.
  std::atomic<int> asked{0};
  FakePeer east([&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    // The request is read off the stream before answering; if that fails, nothing is sent and
    // nothing is counted.
    if (!dropRequest(s)) return;
    ++asked;
    // The low 24 bits of the flag carry the request number. Number 18 asks for the cluster record,
    // and any other request gets the machine record.
    if ((h.route_flag & 0xFFFFFF) == 18) {
      auto* c = new ZqCluster;
      c->get_ref(nullptr);
      c->cluster_name = "east";
      c->central_managers.insert(string("localhost"));
      c->active_cm = "localhost";
      c->machine_list.insert(string("e1"));
      c->machine_list.insert(string("e2"));
      // e2 never appears among the reported machines, yet the summary expects all machines to be
      // present: one marked submit only is not counted as absent.
      c->submit_only.insert(string("e2"));
      Element* ce = c;
      Element::route_element(s, ce);
      c->rel_ref(nullptr);
    } else {
      auto* m = new ZqMachine;
      m->get_ref(nullptr);
      m->setName("e1");
      m->set_startd_state("Idle");
      m->set_architecture("x86_64");
      m->set_opsys("Linux6");
      m->schedd_state = 0;
      Element* me = m;
      Element::route_element(s, me);
      m->rel_ref(nullptr);
    }
    // Both kinds of answer share this ending: an integer element of 1 after the record, then the
    // end of the record.
    Element* end = Element::allocate_int(1);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  });
  ASSERT_TRUE(east.ready());
  std::string admin = cluster.writeFile(
      "admin",
      "default: type = user\ndefault: type = group\ndefault: type = class\n"
      "localhost: type = machine\n"
      "east: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = localhost\n"
      "\toutbound_schedds = localhost\n"
      "west: type = cluster\n\tcentral_managers = 127.0.0.2\n\tinbound_schedds = 127.0.0.2\n"
      "\toutbound_schedds = 127.0.0.2\n");
  const std::string config = "ADMIN_FILE = " + admin +
                             "\nCLUSTER_NAME = east\nCENTRAL_MANAGER_LIST = localhost\n"
                             "NEGOTIATOR_STREAM_PORT = " + std::to_string(east.port()) + "\n";
  ToolRun r = runTool(cluster, {"-X", "east", "west"}, config, "commands/zqstatus");
  // One cluster that cannot be asked is enough for status 1, although east has been listed in full
  // by then.
  EXPECT_EQ(r.status, 1) << r.out;
  // The library's own log lines of the refused connection are not the tool's output.
  static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
  // The whole text is compared, which also fixes the order: clusters appear as named on the
  // command line, each under its own heading.
  EXPECT_EQ(std::regex_replace(r.out, logLine, ""),
            "=================== Cluster east ====================================\n\n"
            "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
            "e1                        Avail     0   0 Idle     0 0.00     0 x86_64    Linux6   \n"
            "\n"
            "x86_64/Linux6               1 machines      0  jobs      0  running tasks\n"
            "Total Machines              1 machines      0  jobs      0  running tasks\n"
            "\n"
            "The Central Manager is defined on localhost\n\n"
            "The ZQ_DEFAULT scheduler is in use\n\n"
            "Cluster name is east\n\n"
            "The following machine is marked SUBMIT_ONLY\n"
            "e2\n\n"
            "All machines on the machine_list are present.\n"
            "=================== Cluster west ====================================\n\n"
            "zqstatus: 2512-304 An error occurred while receiving data from the Zorq_negotiator "
            "daemon in cluster west.\n"
            // Why: the other cluster is asked through this machine's job queue daemon.
            "zqstatus: The request for cluster west was not relayed: the job queue daemon of this "
            "machine could not be reached.\n");
  EXPECT_EQ(asked.load(), 2) << "east answered the cluster and the machine query";
}


// -C: the multicluster settings as the job queue daemons report them (141). Fake job queue
// daemons answer on 127.0.0.1 (this cluster's, home) and 127.0.0.2 (cluster east's); the
// first of home's outbound daemons, 127.0.0.9, does not answer.
class StatusClusterInfo : public testing::Test {
 protected:
  // All records carry the same settings apart from the name, the local value and the flags, so
  // these are what tell clusters apart in a listing. The caller frees the record.
  static ZqMCluster* record(const char* name, int local) {
    auto* c = new ZqMCluster(name);
    c->local = local;
    c->inbound_schedd_port = 9700;
    c->secure_schedd_port = 9701;
    c->multicluster_security = "SSL";
    c->ssl_cipher_list = "HIGH";
    c->inbound_hosts = "localhost(home)";
    c->outbound_hosts = "127.0.0.2(east)";
    c->include_users = "alice bob";
    c->exclude_groups = "interns";
    c->exclude_classes = "large";
    // A nonzero local value gives MAIN_CLUSTER and zero gives LOCAL_CLUSTER, despite the similar
    // names.
    c->flags = local ? ZqMCluster::MAIN_CLUSTER : ZqMCluster::LOCAL_CLUSTER;
    return c;
  }
  // Answers 141 with the count, the end of the record, the records and the version text.
  struct Daemon {
    std::vector<std::pair<std::string, int>> clusters;  // name, local flag
    std::string version;
    std::atomic<int> asked{0};
    FakePeer::Handler handler() {
      // The handler keeps a pointer to this Daemon, so the Daemon must outlive the peer that runs
      // it.
      return [this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        if (!dropRequest(s)) return;
        // Any other request is read and left without an answer, and it does not add to the count
        // that the tests check.
        if ((h.route_flag & 0xFFFFFF) != 141) return;
        ++asked;
        int count = static_cast<int>(clusters.size());
        // The count goes out first in a record of its own; the clusters and the version share the
        // next one. If sending fails here, the rest is given up.
        if (!s.route(count) || !s.endofrecord(1)) return;
        for (const auto& [name, local] : clusters) {
          Element* r = record(name.c_str(), local);
          Element::route_element(s, r);
          Element::free_elem(r);
        }
        string text(version.c_str());
        // The version follows only if there are clusters and a text to send. home has none, so its
        // answer ends after the clusters, while east's carries one.
        if (count && !version.empty()) s.route(text);
        s.endofrecord(1);
      };
    }
  };
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
    // Each daemon reports its own cluster as the local one, so the flags are the other way round
    // in east's answer.
    home.clusters = {{"home", 1}, {"east", 0}};
    east.clusters = {{"east", 1}, {"home", 0}};
    east.version = "3.1.0.0  5  2026/12/01  Linux  191";
    // The tool knows a single job queue port for all hosts. The first peer is given port 0 and
    // takes a free one, and home's peer then has to listen on the same number at its own address.
    eastPeer = std::make_unique<FakePeer>(east.handler(), 0, "127.0.0.2");
    ASSERT_TRUE(eastPeer->ready());
    homePeer = std::make_unique<FakePeer>(home.handler(), eastPeer->port(), "127.0.0.1");
    ASSERT_TRUE(homePeer->ready());
  }
  ToolRun zqstatus(std::vector<std::string> args) {
    // home's outbound list opens with a daemon that does not answer and goes on with localhost,
    // which does, so a derived list has to get past one failure. west has outbound daemons but no
    // inbound ones.
    const std::string admin = cluster.writeFile(
        "admin",
        "default: type = user\ndefault: type = group\ndefault: type = class\n"
        "localhost: type = machine\n"
        "home: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = localhost\n"
        "\toutbound_schedds = 127.0.0.9 localhost " + std::string(localOfficialHostname()) + "\n"
        "east: type = cluster\n\tcentral_managers = 127.0.0.2\n\tinbound_schedds = 127.0.0.2\n"
        "\toutbound_schedds = 127.0.0.2\n"
        "west: type = cluster\n\tcentral_managers = 127.0.0.3\n\toutbound_schedds = 127.0.0.3\n");
    ToolRun r = runTool(cluster, std::move(args),
                        "ADMIN_FILE = " + admin +
                            "\nCLUSTER_NAME = home\nCENTRAL_MANAGER_LIST = localhost\n"
                            "SCHEDD_STREAM_PORT = " + std::to_string(eastPeer->port()) + "\n",
                        "commands/zqstatus");
    // The library's own log lines of a refused connection are not the tool's output.
    static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
    // Done here so that each test of this class compares just the tool's own lines.
    r.out = std::regex_replace(r.out, logLine, "");
    return r;
  }
  // The peers are declared after the Daemon objects and so are destroyed before them, since their
  // handlers still point there.
  TestCluster cluster;
  Daemon home, east;
  std::unique_ptr<FakePeer> eastPeer, homePeer;
};

TEST_F(StatusClusterInfo, ADerivedListStopsAtTheFirstDaemonThatAnswers) {
  ToolRun r = zqstatus({"-C"});
  // 127.0.0.9 could not be asked: the exit status says so, the listing follows.
  EXPECT_EQ(r.status, 1) << r.out;
  if (getenv("ZQ_UPDATE_GOLDEN"))
    std::ofstream(std::string(ZQ_GOLDEN_DIR) + "/zqstatus_clusters.txt") << r.out;
  EXPECT_EQ(r.out, golden("zqstatus_clusters.txt"));
  EXPECT_EQ(home.asked.load(), 1);
  // home's answer names east as well, but a cluster learned from an answer is not asked in its
  // turn.
  EXPECT_EQ(east.asked.load(), 0);
}

TEST_F(StatusClusterInfo, EveryGivenHostIsAsked) {
  ToolRun r = zqstatus({"-C", "-h", "127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(home.asked.load(), 1);
  EXPECT_EQ(east.asked.load(), 1);
  // The heading names home, the cluster the request is made for, while the record below it is
  // east's own answer, in which east is the local cluster.
  EXPECT_NE(r.out.find("zqstatus: Sending request to Schedd \"127.0.0.2\" in cluster \"home\"\n\n"
                       "east: type = cluster\n\tLocal = True\n"),
            std::string::npos)
      << r.out;
}

// Another cluster's inbound daemons are asked through the job queue daemon of this machine
// (its listing through real daemons: tests/e2e/RelayedQueries_e2e_test.cpp); the tool never
// speaks to them itself. Here no job queue daemon of this machine answers.
TEST_F(StatusClusterInfo, AnotherClusterIsAskedThroughThisMachinesDaemon) {
  ToolRun r = zqstatus({"-X", "east", "-C"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out,
            "=================== Cluster east ====================================\n\n"
            "zqstatus: Sending request to Schedd \"127.0.0.2\" in cluster \"east\"\n\n"
            "zqstatus: 2512-302 Unable to retrieve multicluster information from Schedd \"127.0.0.2\" in cluster "
            "\"east\".\n"
            "zqstatus: The request for cluster east was not relayed: the job queue daemon of this machine could "
            "not be reached.\n");
  // east's peer is running and would have counted a request, so 0 shows that the tool did not turn
  // to it directly.
  EXPECT_EQ(east.asked.load(), 0);
}

// Another cluster is asked by way of its inbound daemons. west's stanza lists only outbound ones,
// so there is no host to try, and that ends with status 1.
TEST_F(StatusClusterInfo, NoDaemonToAskIsAFailure) {
  ToolRun r = zqstatus({"-X", "west", "-C"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out,
            "=================== Cluster west ====================================\n\n"
            "zqstatus: No Schedd host found for cluster \"west\"\n\n");
}

}  // namespace
