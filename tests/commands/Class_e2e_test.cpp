// zqclass against a running negotiator on loopback: the classes of a fixture administration
// file (limits, user and group lists, "data_stage", per-user limits, resources), offered by
// machines that report themselves the way execute-node daemons do. The standard and the long
// listing are compared byte for byte with golden files; the class selection rules of the
// command line are seen in what is listed. With -X each cluster's own (fake) central manager
// is asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/Element.h"
#include "tests/commands/MachineReport.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZQ_GOLDEN_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void expectGolden(const ToolRun& r, const std::string& file) {
  EXPECT_EQ(r.status, 0) << r.out;
  if (getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(std::string(ZQ_GOLDEN_DIR) + "/" + file) << r.out;
  EXPECT_EQ(r.out, golden(file)) << file;
}

const char* const kAdmin =
    "default: type = user\n"
    "default: type = group\n"
    "default: type = class\n"
    "small: type = class\n"
    "\tpriority = 10\n"
    "\tinclude_users = alice bob\n"
    "\texclude_groups = interns\n"
    "\tadmin = carol\n"
    "\tmaxjobs = 6\n"
    "\tclass_comment = \"Short jobs\"\n"
    "\tckpt_dir = /var/ckpt/small\n"
    "\twall_clock_limit = 1:00:00,30:00\n"
    "\tjob_cpu_limit = 2:00:00\n"
    "\tcpu_limit = 30:00\n"
    "\tdata_limit = 1gb,512mb\n"
    "\tnproc_limit = 100\n"
    "\tnice = 5\n"
    "\tmax_total_tasks = 8\n"
    "\tdefault_resources = ConsumableMemory(512) licenses(2)\n"
    "\tmax_resources = ConsumableMemory(2gb)\n"
    "\tuser alice {\n"
    "\t\tmaxjobs = 2\n"
    "\t\tmaxidle = 1\n"
    "\t}\n"
    "\tuser a_user_name_of_sixteen {\n"
    "\t\tmaxqueued = 7\n"
    "\t}\n"
    "large: type = class\n"
    "\tmaxjobs = 0\n"
    "\texclude_users = mallory\n"
    "\tinclude_groups = physics chemistry\n"
    "\tclass_comment = Big jobs, no more now\n"
    "data_stage: type = class\n"
    "\tclass_comment = \"\n"
    "localhost: type = machine\n"
    "127.0.0.2: type = machine\n";

// A machine offering classes with the given slots under a starter limit.
ZqMachine* offering(const char* name, int max_tasks,
                    const std::vector<std::pair<const char*, int>>& classes) {
  auto* m = new ZqMachine;
  m->get_ref(nullptr);
  m->setName(name);
  m->set_startd_state("Idle");
  m->set_architecture("x86_64");
  m->set_opsys("Linux6");
  auto p = std::make_unique<ZqRunpolicy>();
  p->start_expr = "T";
  p->max_tasks_per_machine = max_tasks;
  for (const auto& [cls, slots] : classes) p->runclasses.emplace_back(cls, slots, 0, 0);
  m->setRunpolicy(std::move(p));
  return m;
}

class Classes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
    port = freePort();
    collector = freePort();
    adminFile = cluster.writeFile("admin", kAdmin);
    negotiator = std::make_unique<DaemonProcess>(
        "cm/Zorq_negotiator", cluster.writeConfig(config()),
        std::vector<std::string>{"-f", "-c", cluster.comm()}, cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(negotiator->start());
    // The reports go to the collector port, which may open after the stream port.
    ASSERT_TRUE(within(20, [&] { return listening(port) && listening(collector); }));
    // localhost offers every class within its starter limit; 127.0.0.2 has fewer starters
    // than small's slots there.
    const struct {
      const char* name;
      const char* address;
      int max_tasks;
      std::vector<std::pair<const char*, int>> classes;
    } machines[] = {
        {"localhost", "127.0.0.1", 20000,
         {{"small", 3}, {"large", 2}, {"data_stage", 1}, {"unconfigured_cls", 12000}}},
        {"127.0.0.2", "127.0.0.2", 2, {{"small", 4}}},
    };
    for (const auto& m : machines) {
      ZqMachine* record = offering(m.name, m.max_tasks, m.classes);
      ASSERT_TRUE(reportMachine(collector, record, m.address)) << m.name;
      record->rel_ref(nullptr);
      ASSERT_TRUE(negotiator->waitOutput(std::string("STARTD update for \"") + m.name + "\"", 20));
    }
  }
  void TearDown() override {
    negotiator->signal(SIGTERM);
    negotiator->waitExit(30);
    if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
  }
  std::string config() {
    return "ADMIN_FILE = " + adminFile +
           "\nMACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = localhost\n"
           "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
           "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
           "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
           "\nSCHEDD_STREAM_PORT = " + std::to_string(startdPort) +
           "\nNEGOTIATOR_INTERVAL = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n";
  }
  ToolRun zqclass(std::vector<std::string> args) {
    return runTool(cluster, std::move(args), config(), "commands/zqclass");
  }

  TestCluster cluster;
  int port = 0, collector = 0, startdPort = freePort();
  std::string adminFile;
  std::unique_ptr<DaemonProcess> negotiator;
};

TEST_F(Classes, ListingsShowTheNegotiatorsClasses) {
  expectGolden(zqclass({}), "zqclass_standard.txt");
  expectGolden(zqclass({"-l"}), "zqclass_long.txt");
  expectGolden(zqclass({"-W", "-c", "unconfigured_cls", "small"}), "zqclass_wide_selected.txt");
}

// The rows of a standard listing, by class name.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  int row = 0;
  while (std::getline(in, line)) {
    if (++row <= 3) continue;  // the two heading rows and the rule
    if (line.rfind("---", 0) == 0) break;
    names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

TEST_F(Classes, TheCommandLineChoosesTheClasses) {
  const std::string usageLine =
      "zqclass: Usage: zqclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist "
      "| classlist]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> classes;  // the rows listed
    std::string out;                    // or the whole output
  } cases[] = {
      {{"large", "-c", "small"}, 0, {"small"}, ""},
      {{"-c", "small", "large"}, 0, {"small", "large"}, ""},
      {{"-c", "small", "-W", "large"}, 0, {"small"}, ""},
      {{"-c", "large", "-c", "small"}, 0, {"small"}, ""},
      {{"-c", "large", "-c"}, 0, {"large"}, ""},
      {{"small", "large"}, 0, {"small", "large"}, ""},
      {{"nosuch"}, 0, {}, ""},
      {{"small", "-W", "large"}, 1, {}, usageLine},
      {{"-Z"}, 1, {}, usageLine},
      {{"-?"}, 0, {}, usageLine},
      {{"h\xc3\xa9"}, 1, {},
       "zqclass: 2512-297 The arguments of this command contain characters not in the ASCII "
       "character set. Exiting.\n"},
      {{"-X", "c1"}, 0, {}, "zqclass: No multicluster environment found.\n"},
      {{"-X", "all"}, 0, {}, "zqclass: No multicluster environment found.\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ToolRun r = zqclass(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.out.empty())
      EXPECT_EQ(r.out, c.out);
    else
      EXPECT_EQ(listed(r.out), c.classes) << r.out;
  }
}

TEST_F(Classes, ExtendedHelp) {
  ToolRun r = zqclass({"-H"});
  expectGolden(r, "zqclass_extended_usage.txt");
}

TEST_F(Classes, ACentralManagerThatDoesNotAnswerEndsWithStatusOne) {
  negotiator->signal(SIGTERM);
  negotiator->waitExit(30);
  ToolRun r = zqclass({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqclass: 2512-041 Failed to connect to Zorqen.\n"), std::string::npos)
      << r.out;
}

// -X: one pass per named cluster; c1's central manager is on 127.0.0.3, c2's on 127.0.0.2,
// both on the same port; this machine is in cluster home.
class ClassClusters : public testing::Test {
 protected:
  // How a fake central manager answers the class query: one class and its settings, no
  // class, the refusal -17 alone, or lists of different lengths.
  enum Answer { ONE_CLASS, NO_CLASS, REFUSE, BROKEN };
  static FakePeer::Handler answering(const char* className, int free_slots, Answer how,
                                     std::atomic<int>& asked) {
    const bool refuse = how == REFUSE;
    return [className, free_slots, how, refuse, &asked](ZqStream& s, const TransHeader& h,
                                                        const MungeCredential&) {
      if (!dropRequest(s)) return;
      if ((h.route_flag & 0xFFFFFF) != 119) return;
      ++asked;
      std::vector<Element*> answer;
      if (!refuse) {
        SimpleVector<string> names;
        SimpleVector<int> maximum, free, constraints;
        if (how != NO_CLASS) {
          names.insert(string(className));
          maximum.insert(9);
          if (how != BROKEN) free.insert(free_slots);
          constraints.insert(free_slots == 0 ? 4 : 0);
        }
        answer = {Element::allocate_array(KIND_String, names),
                  Element::allocate_array(KIND_Integer, maximum),
                  Element::allocate_array(KIND_Integer, free),
                  Element::allocate_array(KIND_Integer, constraints)};
        if (how != NO_CLASS) {
          auto* c = new ZqClass;
          c->name = className;
          c->comment = "from its own cluster";
          answer.push_back(c);
        }
      }
      answer.push_back(Element::allocate_int(refuse ? -17 : 0));
      for (Element* a : answer) {
        Element::route_element(s, a);
        Element::free_elem(a);
      }
      s.endofrecord(1);
    };
  }
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
  }
  ToolRun run(std::vector<std::string> args, int port) {
    return runTool(cluster, std::move(args), threeClusterSettings(cluster, port), "commands/zqclass");
  }
  // The library's own log lines of a refused connection are not the tool's output.
  static std::string withoutLog(const std::string& out) {
    static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
    return std::regex_replace(out, logLine, "");
  }
  static std::string row(const char* name, const char* free) {
    std::string r = std::string(name) + std::string(16 - strlen(name), ' ') +
                    "     undefined      undefined " + std::string(5 - strlen(free), ' ') + free +
                    "     9 from its own cluster \n";
    return r;
  }
  static constexpr const char* kHeader =
      "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
      "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
      "--------------- -------------- -------------- ----- ----- ---------------------\n";
  TestCluster cluster;
};

// A cluster named with -X is asked through the job queue daemon of this machine, never at
// its central manager: with no job queue daemon here, each pass reports that and fails, and
// the other clusters' central managers hear nothing.
TEST_F(ClassClusters, AnotherClustersCentralManagerIsNeverAsked) {
  std::atomic<int> asked1{0}, asked2{0};
  FakePeer c2(answering("c2_class", 3, ONE_CLASS, asked2), 0, "127.0.0.2");
  ASSERT_TRUE(c2.ready());
  FakePeer c1(answering("c1_class", 0, ONE_CLASS, asked1), c2.port(), "127.0.0.3");
  ASSERT_TRUE(c1.ready());
  ToolRun r = run({"-X", "c1", "c2"}, c2.port());
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string out = withoutLog(r.out);
  for (const char* name : {"c1", "c2"})
    EXPECT_NE(out.find(std::string("=================== Cluster ") + name +
                       " ====================================\n\nzqclass: The request for cluster " + name +
                       " was not relayed: the job queue daemon of this machine could not be reached.\n"
                       "zqclass: Failed to connect to Zorqen in " + name + ".\n"),
              std::string::npos)
        << out;
  EXPECT_EQ(asked1.load(), 0);
  EXPECT_EQ(asked2.load(), 0);
  EXPECT_TRUE(c1.received().empty());
  EXPECT_TRUE(c2.received().empty());
}

}  // namespace
