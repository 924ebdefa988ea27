// An administrator's fair-share orders over the real negotiator and the real job queue daemon
// on loopback: the negotiator saves its table to a file, RESET empties the job queue daemon's
// table and RESTORE puts the saved one back in place of what the daemon held. Each time the
// job queue daemon is killed as soon as the negotiator has its answer and its store is read,
// so the new table is stored before the answer; it is started again on that store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <string>

#include "cm/trans/FairShareCommands.h"
#include "lib/model/AdminParms.h"
#include "lib/model/FairShare.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;
using Table = std::map<std::string, double>;

constexpr int kNone = -100;

class FairShareOrderRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // The job queue daemon is proven under this machine's name, which must name loopback.
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    ZqMachine::register_model_kinds();
    spool = cluster.dir() + "/spool";
    saved = cluster.dir() + "/saved";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    // The negotiator writes only into a directory that no one but root may write.
    ASSERT_EQ(mkdir(saved.c_str(), 0700), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = user\ndefault: type = group\ndefault: type = class\n"
                      + host + ": type = machine\n");
    cmPort = freePort();
    scheddPort = freePort();
    conf = cluster.writeFile(
        "Zorq_config",
        "MACHINE_LIST = " + host + "\nCENTRAL_MANAGER_LIST = " + host + "\nMUNGE_SOCKET = " +
        cluster.mungeSocket() + "\nCOMM = " + cluster.comm() + "\nADMIN_FILE = " + admin +
        "\nSPOOL = " + spool +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cmPort) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(freePort()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
        "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(freePort()) +
        "\nZORQ_ADMIN = root\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\nNEGOTIATOR_INTERVAL = 0\n"
        "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE\nSCHEDD_DEBUG = D_SCHEDD D_FAIRSHARE\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
      for (int i = 1; i <= runs; ++i)
        fprintf(stderr, "schedd output (run %d):\n%s", i,
                readFile(cluster.dir() + "/schedd" + std::to_string(i) + ".out").c_str());
    }
    schedd.reset();
    negotiator.reset();
  }

  void startNegotiator() {
    negotiator = std::make_unique<DaemonProcess>("cm/Zorq_negotiator", conf,
                                                 std::vector<std::string>{"-f", "-c", cluster.comm()},
                                                 cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(negotiator->start());
    ASSERT_TRUE(within(20, [&] { return listening(cmPort); }));
  }
  // Starts the job queue daemon on its store; true once it listens and the negotiator has it
  // up (a negotiator that found it gone hears of it again at its start).
  bool startSchedd() {
    schedd = std::make_unique<DaemonProcess>("schedd/Zorq_schedd", conf,
                                             std::vector<std::string>{"-f", "-c", cluster.comm()},
                                             cluster.dir() + "/schedd" + std::to_string(++runs) + ".out");
    return schedd->start() && within(30, [&] {
             const std::string cm = negotiator->output();
             return listening(scheddPort) && count(cm, "Schedd on machine " + host + " is up") >
                                                 count(cm, "Schedd on machine " + host + " is down");
           });
  }
  // Kills the job queue daemon (no shutdown stores anything) and reads its stored table.
  Table killAndRead() {
    EXPECT_TRUE(schedd->signal(SIGKILL));
    schedd->waitExit(20);
    return readStore();
  }
  Table readStore() {
    FairShareQueue q((spool + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660);
    FairShareHashtable table("read");
    EXPECT_GE(q.readTable(table), 0);
    Table out;
    for (auto& node : table.records()) out[node.value->fairShareKey().data()] = node.value->cpu();
    return out;
  }
  void writeStore(const Table& users) {
    FairShareQueue q((spool + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660);
    FairShareHashtable table(FairShare::SCHEDD_TABLE_NAME);
    fill(table, users);
    ASSERT_EQ(q.storeTable(table), 0);
  }
  static void fill(FairShareHashtable& table, const Table& users) {
    for (const auto& [name, cpu] : users)
      table.do_insert(new FairShareData(name.c_str(), cpu, time(nullptr), FairShare::USER, -1, 0), "test");
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The job queue daemon's usage as it sends it to the negotiator (153) from this machine;
  // the negotiator's answer.
  int report(const Table& users) {
    SocketConnection* c = connectTcp(cmPort);
    if (c == nullptr) return kNone;
    ZqStream s(c);
    if (!sendHeader(s, 153, true, ZqStream::CURRENT_VERSION, host, host)) return kNone;
    s.encode();
    FairShareHashtable t(FairShare::SCHEDD_TABLE_NAME);
    fill(t, users);
    string name = t.name();
    if (!s.route(name) || !t.routeFastPath(s, "test") || !s.endofrecord(1)) return kNone;
    s.decode();
    int v = kNone;
    return s.route(v) ? v : kNone;
  }
  // An administrator's fair-share order to the negotiator (155); its answer.
  int order(int operation, const std::string& file) {
    SocketConnection* c = connectTcp(cmPort);
    if (c == nullptr) return kNone;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 155, true, ZqStream::CURRENT_VERSION, host, host)) return kNone;
    s.encode();
    ZqFairShareParms p;
    p.operation = operation;
    p.savedir = saved.c_str();
    p.savefile = file.c_str();
    Element* el = &p;
    if (!Element::route_element(s, el) || !s.endofrecord(1)) return kNone;
    s.decode();
    int v = kNone;
    return s.route(v) ? v : kNone;
  }
  // Waits until the negotiator has the job queue daemon's answer 0 to its n-th order of kind.
  bool ordered(const char* kind, size_t n) {
    const std::string line = std::string(kind) + " order received by Schedd " + host;
    return within(30, [&] { return count(negotiator->output(), line) >= n; });
  }

  TestCluster cluster;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
  std::string host, spool, saved, conf;
  int cmPort = 0, scheddPort = 0, runs = 0;
};

TEST_F(FairShareOrderRoad, ResetAndRestoreFromTheNegotiatorReplaceTheStoredTable) {
  const Table before{{"ann", 100}, {"bob", 7}};
  writeStore(before);
  startNegotiator();
  ASSERT_TRUE(startSchedd());
  ASSERT_EQ(report(before), 24);
  const std::string file = saved + "/fair_share_1";
  ASSERT_EQ(order(ZqFairShareParms::FS_SAVE, file), 0);
  const time_t savedAt = time(nullptr);

  // RESET: the daemon's table is empty in its store by the time it answered.
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, ""), 0);
  ASSERT_TRUE(ordered("RESET", 1));
  EXPECT_EQ(killAndRead(), Table{});

  // Started again on a store with other usage, which the saved table replaces whole.
  writeStore({{"cid", 3}});
  ASSERT_TRUE(startSchedd());
  // The saved file's time stamp must lie in the past when it is read.
  ASSERT_TRUE(within(3, [&] { return time(nullptr) > savedAt; }));
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, file), 0);
  ASSERT_TRUE(ordered("RESTORE", 1));
  EXPECT_EQ(killAndRead(), (Table{{"USER_ann", 100}, {"USER_bob", 7}}));

  // A file that is not there: the negotiator says so and the daemon's table stays.
  ASSERT_TRUE(startSchedd());
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, saved + "/missing"), FS_CANT_READ_FILE);
  EXPECT_EQ(killAndRead(), (Table{{"USER_ann", 100}, {"USER_bob", 7}}));
}

}  // namespace
