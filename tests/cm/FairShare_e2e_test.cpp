// The negotiator program keeps the cluster's fair-share table over real sockets: a job queue
// daemon's table (153) is answered with the interval and shows in the administrators' query
// (154); the same table sent by an ordinary user's process is refused at the door and changes
// nothing; a reset order (155) empties the table and goes on to the contributing job queue
// daemon, a fake one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/model/AdminParms.h"
#include "lib/model/FairShare.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/cm/FakeOrders.h"
#include "tests/cm/FakeStartd.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// 153 with one user's usage; the integer answered (-2 unreachable, -1 closed).
int sendTable(int port, const char* user, double cpu) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -2;
  ZqStream s(c);
  if (!sendHeader(s, 153, true)) return -1;
  s.encode();
  FairShareHashtable t(FairShare::SCHEDD_TABLE_NAME);
  t.do_insert(new FairShareData(string(user), cpu, time(nullptr), FairShare::USER, -1, 0), "test");
  string name = t.name();
  if (!s.route(name) || !t.routeFastPath(s, "test") || !s.endofrecord(1)) return -1;
  s.decode();
  int v = -1;
  return s.route(v) ? v : -1;
}

struct Entries {
  int count = -100;
  std::vector<std::string> names;
  std::vector<int> used;
};

// 154 for every record.
Entries queryAll(int port) {
  Entries e;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return e;
  ZqStream s(c);
  if (!sendHeader(s, 154, true)) return e;
  s.encode();
  QueryParms p;
  p.flags = QueryParms::QUERY_ALL;
  Element* el = &p;
  if (!Element::route_element(s, el) || !s.endofrecord(1)) return e;
  s.decode();
  if (!s.route(e.count) || e.count < 0) return e;
  int now = 0, total = 0, interval = 0;
  Vector<string> names(0, 5);
  Vector<int> types(0, 5), allocated(0, 5), used(0, 5), gx(0, 5);
  if (!s.route(now) || !s.route(total) || !s.route(interval) || !names.route(s) || !types.route(s) ||
      !allocated.route(s) || !used.route(s) || !gx.route(s))
    return e;
  for (int i = 0; i < names.size(); ++i) e.names.push_back(names[i].data());
  for (int i = 0; i < used.size(); ++i) e.used.push_back(used[i]);
  return e;
}

int orderReset(int port) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -100;
  ZqStream s(c);
  if (!sendHeader(s, 155, true)) return -100;
  s.encode();
  ZqFairShareParms p;
  p.operation = ZqFairShareParms::FS_RESTORE;
  Element* el = &p;
  if (!Element::route_element(s, el) || !s.endofrecord(1)) return -100;
  s.decode();
  int v = -100;
  return s.route(v) ? v : -100;
}

TEST(FairShareProgram, ADaemonsTableIsKeptQueriedAndResetAndAUsersIsRefused) {
  register_shared_records();
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakeDaemon schedd;
  FakeStartd startd;
  ASSERT_TRUE(schedd.ready());
  const int port = freePort(), collector = freePort();
  const std::string admin = cluster.writeFile(
      "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n"
               "localhost: type = machine\n");
  const std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
      "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) + "\nZORQ_ADMIN = " + me() +
      "\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n"
      "NEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE\nNEGOTIATOR_INTERVAL = 0\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(within(20, [&] { return listening(port); })) << negotiator.output();
  // The job queue daemon announces itself: a reset, then its (empty) job list.
  EXPECT_EQ(askInt(connectTcp(port), 22, true), -1);
  ASSERT_TRUE(schedd.waitOrders(25, 1)) << negotiator.output();

  EXPECT_EQ(sendTable(port, "alice", 1e6), 24) << negotiator.output();
  Entries e = queryAll(port);
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.names, std::vector<std::string>{"alice"});
  // No machine has reported processors, so a share is worth nothing yet: 0 used.
  EXPECT_EQ(e.used, std::vector<int>{0});

  // An ordinary user's process sends a table of its own: refused, the table is unchanged.
  const uid_t nobody = 65534;
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return sendTable(port, "mallory", 1e9); }), int(DOOR_REFUSED));
  EXPECT_EQ(queryAll(port).names, std::vector<std::string>{"alice"});

  // Reset: the table empties at once, and the job queue daemon gets RESET.
  EXPECT_EQ(orderReset(port), 0);
  EXPECT_EQ(queryAll(port).count, 0);
  ASSERT_TRUE(schedd.waitOrders(155, 1)) << negotiator.output();
  EXPECT_EQ(schedd.orders(155)[0].fields, std::vector<std::string>{std::to_string(FairShare::RESET)});

  negotiator.signal(SIGTERM);
  const int status = negotiator.waitExit(30);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
