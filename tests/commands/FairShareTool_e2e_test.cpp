// zqfs against the real negotiator (the backfill scheduler, fair share on) and the real job
// queue daemon of this machine on loopback: the table the daemon's usage made is printed for
// everybody, for -u and -g, with the Grallix column when the cluster has the machine; -s, -r
// file and -r save, restore and reset it; each refusal of the negotiator gives its message and
// exit 1; option pairs that do not go together give the usage. A fake central manager whose
// answer names more entries than it holds gets no table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

struct Usage {
  const char* name;
  int type;
  double cpu;
};

class FairShareTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    spool = cluster.dir() + "/spool";
    saved = cluster.dir() + "/saved";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    // The negotiator saves only into a directory no one but root may write.
    ASSERT_EQ(mkdir(saved.c_str(), 0700), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\ndefault: type = class\n"
                              "ann: type = user\n\tfair_shares = 30\nstaff: type = group\n\tfair_shares = 5\n" +
                                  host + ": type = machine\n");
    cmPort = freePort();
    scheddPort = freePort();
    settings = "MACHINE_LIST = " + host + "\nCENTRAL_MANAGER_LIST = " + host + "\nADMIN_FILE = " + admin +
               "\nSPOOL = " + spool + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cmPort) +
               "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(freePort()) +
               "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
               "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
               "\nSTARTD_STREAM_PORT = " + std::to_string(freePort()) +
               "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\nNEGOTIATOR_INTERVAL = 0\n"
               "FAIR_SHARE_INTERVAL = 24\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE\n"
               "SCHEDD_DEBUG = D_SCHEDD D_FAIRSHARE\n";
  }
  void TearDown() override {
    if (HasFailure())
      for (auto* d : {&negotiator, &schedd})
        if (*d) fprintf(stderr, "---- output:\n%s", (*d)->output().c_str());
    stopAll();
  }
  void stopAll() {
    for (auto* d : {&schedd, &negotiator}) {
      if (*d && (*d)->running()) {
        (*d)->signal(SIGTERM);
        EXPECT_NE((*d)->waitExit(30), -1);
      }
      d->reset();
    }
  }
  // The negotiator (and with a daemon, this machine's job queue daemon) on the settings and
  // the given ones (the administrators, the scheduler, the shares).
  void start(const std::string& extra, bool withSchedd = true) {
    conf = cluster.writeConfig(settings + extra, "Zorq_config" + std::to_string(++starts));
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", conf,
                               "negotiator" + std::to_string(starts) + ".out", cmPort));
    if (!withSchedd) return;
    ASSERT_TRUE(startListening(schedd, cluster, "schedd/Zorq_schedd", conf,
                               "schedd" + std::to_string(starts) + ".out", scheddPort));
    ASSERT_TRUE(logged("Schedd on machine " + host + " is up"));
  }
  bool logged(const std::string& text, size_t n = 1) {
    return within(30, [&] { return count(negotiator->output(), text) >= n; });
  }
  // This machine's job queue daemon's usage as it sends it (153); the negotiator's answer.
  int report(const std::vector<Usage>& usage) {
    SocketConnection* c = connectTcp(cmPort);
    if (c == nullptr) return -100;
    ZqStream s(c);
    if (!sendHeader(s, 153, true, ZqStream::CURRENT_VERSION, host, host)) return -100;
    s.encode();
    FairShareHashtable t(FairShare::SCHEDD_TABLE_NAME);
    for (const Usage& u : usage)
      t.do_insert(new FairShareData(string(u.name), u.cpu, time(nullptr), u.type, -1, 0), "test");
    string name = t.name();
    if (!s.route(name) || !t.routeFastPath(s, "test") || !s.endofrecord(1)) return -100;
    s.decode();
    int v = -100;
    return s.route(v) ? v : -100;
  }
  ToolRun zqfs(std::vector<std::string> args, const std::string& extra = "") {
    const std::string c = cluster.writeConfig(settings + "ZORQ_ADMIN = root\n" + extra, "Zorq_tool");
    return runWithConfig("commands/zqfs", c, std::move(args),
                         cluster.dir() + "/zqfs" + std::to_string(++runs) + ".out", 60);
  }
  // The table's lines (after the rule), in order.
  static std::vector<std::string> rows(const std::string& out) {
    std::vector<std::string> got;
    const size_t rule = out.find("-------------------- ");
    if (rule == std::string::npos) return got;
    size_t at = out.find('\n', rule);
    while (at != std::string::npos && at + 1 < out.size()) {
      const size_t end = out.find('\n', at + 1);
      got.push_back(out.substr(at + 1, end - at - 1));
      at = end;
    }
    return got;
  }

  TestCluster cluster;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
  std::string host, spool, saved, admin, settings, conf;
  int cmPort = 0, scheddPort = 0, starts = 0, runs = 0;
};

const char* const kOn =
    "ZORQ_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\n";

TEST_F(FairShareTool, PrintsSavesRestoresAndResetsTheNegotiatorsTable) {
  ASSERT_NO_FATAL_FAILURE(start(kOn));
  ASSERT_EQ(report({{"ann", FairShare::USER, 50}, {"bob", FairShare::USER, 7}, {"staff", FairShare::GROUP, 57}}), 24);

  ToolRun all = zqfs({});
  ASSERT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(all.out.find("Current Time: "), 0u) << all.out;
  EXPECT_NE(all.out.find("\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n\n"
                         "Name                 Type  Allocated Shares Used Shares\n"
                         "-------------------- ----- ---------------- -----------\n"),
            std::string::npos)
      << all.out;
  // No machine has reported processors: a share is worth nothing yet, so nothing is used.
  std::vector<std::string> lines = rows(all.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ann                  user                30           0",
                                             "bob                  user                 0           0",
                                             "staff                group                5           0"}))
      << all.out;

  EXPECT_EQ(rows(zqfs({"-u", "ann"}).out),
            std::vector<std::string>{"ann                  user                30           0"});
  EXPECT_EQ(rows(zqfs({"-g", "staff"}).out),
            std::vector<std::string>{"staff                group                5           0"});
  ToolRun both = zqfs({"-u", "bob", "-g", "staff"});
  EXPECT_EQ(both.status, 0) << both.out;
  EXPECT_EQ(rows(both.out).size(), 2u) << both.out;
  // A cluster with the Grallix machine shows its column.
  ToolRun gx = zqfs({"-u", "ann"}, "GRALLIX_ENABLED = true\n");
  EXPECT_NE(gx.out.find("Name                 Type  Allocated Shares Used Shares GX Used Shares\n"
                        "-------------------- ----- ---------------- ----------- --------------\n"
                        "ann                  user                30           0              0\n"),
            std::string::npos)
      << gx.out;

  // Save: a new file in the directory, named in the answer.
  ToolRun save = zqfs({"-s", saved});
  ASSERT_EQ(save.status, 0) << save.out;
  const size_t at = save.out.find(saved + "/fair_share_data.");
  ASSERT_NE(at, std::string::npos) << save.out;
  const std::string file = save.out.substr(at, save.out.find(' ', at) - at);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;

  // Reset: the table empties; the three header lines and the heading stay.
  ToolRun reset = zqfs({"-r"});
  EXPECT_EQ(reset.status, 0) << reset.out;
  EXPECT_EQ(reset.out, "zqfs: request has been sent to Zorqen.\n");
  ASSERT_TRUE(logged("RESET order received by Schedd " + host));
  ToolRun empty = zqfs({});
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_NE(empty.out.find("Used Shares\n-------------------- ----- ---------------- -----------\n"),
            std::string::npos)
      << empty.out;
  EXPECT_TRUE(rows(empty.out).empty()) << empty.out;

  // Restore: the saved entries are back. The saved time stamps must lie in the past.
  ASSERT_TRUE(within(3, [&] { return time(nullptr) > st.st_mtime; }));
  ToolRun restore = zqfs({"-r", file});
  EXPECT_EQ(restore.status, 0) << restore.out;
  ASSERT_TRUE(logged("RESTORE order received by Schedd " + host));
  EXPECT_EQ(rows(zqfs({}).out).size(), 3u);

  // The negotiator's refusals of an order: a file it cannot read, a directory it may not
  // write, and a contributing job queue daemon that is down.
  ToolRun missing = zqfs({"-r", saved + "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "zqfs: The central manager cannot read the fair share data from " + saved +
                             "/missing.\nzqfs: Check the central manager log for more information.\n");
  ToolRun unwritable = zqfs({"-s", cluster.dir() + "/nowhere"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.out.find("cannot save the fair share data in " + cluster.dir() + "/nowhere/fair_share_data."),
            std::string::npos)
      << unwritable.out;
  EXPECT_NE(unwritable.out.find("zqfs: Check the central manager log for more information.\n"),
            std::string::npos);
  ASSERT_TRUE(schedd->signal(SIGTERM));
  ASSERT_NE(schedd->waitExit(30), -1);
  ASSERT_TRUE(logged("Schedd on machine " + host + " is down"));
  ToolRun down = zqfs({"-r"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out,
            "zqfs: A job queue daemon that holds fair share data is down; the central manager did "
            "not carry out the request.\nzqfs: Check the central manager log for more information.\n");
}

// The negotiator's refusals of the query and of an order, by its configuration.
TEST_F(FairShareTool, EachRefusalGivesItsMessageAndExitOne) {
  struct Case {
    const char* config;
    std::vector<std::string> args;
    const char* message;
  };
  const char* const admin = "zqfs: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n";
  const char* const backfill =
      "zqfs: The scheduler in use does not support this function. This function is only available "
      "under the \"BACKFILL\" scheduler.\n";
  const char* const off = "zqfs: 2512-710 Support for fair share scheduling is not enabled.\n";
  const std::vector<Case> cases = {
      {"ZORQ_ADMIN = someoneelse\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\n", {}, admin},
      {"ZORQ_ADMIN = someoneelse\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\n", {"-r"}, admin},
      {"ZORQ_ADMIN = root\nSCHEDULER_TYPE = ZQ_DEFAULT\nFAIR_SHARE_TOTAL_SHARES = 100\n", {"-u", "ann"}, backfill},
      {"ZORQ_ADMIN = root\nSCHEDULER_TYPE = ZQ_DEFAULT\nFAIR_SHARE_TOTAL_SHARES = 100\n", {"-s", "/tmp"}, backfill},
      {"ZORQ_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 0\n", {"-g", "staff"}, off},
      {"ZORQ_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 0\n", {"-r", "/tmp/x"}, off},
  };
  std::string last;
  for (const Case& c : cases) {
    if (last != c.config) {
      stopAll();
      ASSERT_NO_FATAL_FAILURE(start(c.config, false));
      last = c.config;
    }
    ToolRun r = zqfs(c.args);
    EXPECT_EQ(r.status, 1) << c.config << r.out;
    EXPECT_EQ(r.out, c.message) << c.config;
  }
  // No central manager to answer.
  stopAll();
  ToolRun none = zqfs({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "zqfs: 2512-041 Failed to connect to Zorqen.\n");
}

TEST_F(FairShareTool, OptionsThatDoNotGoTogetherGiveTheUsage) {
  const std::string usage =
      "Usage: zqfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-?"}, 0, usage},
      {{"-x"}, 1, usage},
      {{"-s"}, 1, usage},
      {{"-s", "/dir", "-r"}, 1, usage},
      {{"-r", "-s", "/dir"}, 1, usage},
      {{"-u", "alice", "-r"}, 1, usage},
      {{"-g", "staff", "-s", "/dir"}, 1, usage},
      {{"-r", "-u", "alice"}, 1, usage},
      {{"-u"}, 1, "zqfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
      {{"-g"}, 1, "zqfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + usage},
  };
  for (const Case& c : cases) {
    ToolRun r = zqfs(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  ToolRun help = zqfs({"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find(usage + "\nOptions:\n\n -?  Provides a short usage message.\n\n"), 0u) << help.out;
  EXPECT_NE(help.out.find(" -g grouplist\n\n     Is a blank-delimited list of Zorqen groups."), std::string::npos)
      << help.out;
}

// A central manager whose answer names three entries but holds two of each: the tool reads
// none past them and fails.
TEST_F(FairShareTool, AnAnswerWithMoreEntriesThanValuesPrintsNoTable) {
  FakePeer cm(
      [](ZqStream& s, const TransHeader&, const MungeCredential&) {
        if (!dropRequest(s)) return;
        int entries = 3, now = 1000000, total = 100, interval = 24;
        Vector<string> names(0, 5);
        Vector<int> values(0, 5);
        names.insert(string("ann"));
        names.insert(string("bob"));
        values.insert(1);
        values.insert(2);
        if (!s.route(entries) || !s.route(now) || !s.route(total) || !s.route(interval) ||
            !names.route(s))
          return;
        for (int i = 0; i < 4; ++i)
          if (!values.route(s)) return;
        Element* end = Element::allocate_int(1);
        Element::route_element(s, end);
        Element::free_elem(end);
        s.endofrecord(1);
      },
      0, "127.0.0.1");
  ASSERT_TRUE(cm.ready());
  settings += "NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port()) + "\n";
  ToolRun r = zqfs({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("Name "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("names 3 entries but holds 2"), std::string::npos) << r.out;
}

}  // namespace
