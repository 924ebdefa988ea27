// The central manager's fair-share orders (155) at Zorq_schedd as a program: RESET and RESTORE
// replace the daemon's fair-share table, and the store holds the new table as soon as the
// order is answered (the daemon is killed right after and the store read); an order that
// cannot be read whole changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "lib/model/FairShare.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

constexpr int kNone = -100;

class FairShareOrders : public ScheddFixture {
 protected:
  FairShareOrders() { debug = "D_SCHEDD D_FAIRSHARE"; }

  // 155 as the central manager; body writes the rest of the record after the order. The int
  // answered, kNone when none came.
  int send(int order, const std::function<bool(ZqStream&)>& body = {}) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return kNone;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 155, true)) return kNone;
    s.encode();
    if (!s.route(order) || (body && !body(s)) || !s.endofrecord(1)) return kNone;
    s.decode();
    int answer = kNone;
    return s.route(answer) ? answer : kNone;
  }
  // RESTORE with a table of the users and their processor seconds.
  int restore(const std::map<std::string, double>& users) {
    return send(FairShare::RESTORE, [&](ZqStream& s) {
      FairShareHashtable table("FairShareHashtableWithDataRestoredFrom/tmp/saved");
      for (const auto& [name, cpu] : users)
        table.do_insert(new FairShareData(name.c_str(), cpu, 1700000000, FairShare::USER, -1, 0), "test");
      string name = table.name();
      return s.route(name) && table.routeFastPath(s, "test");
    });
  }
  // Kills the daemon (no shutdown stores anything) and reads its stored table: key -> cpu.
  std::map<std::string, double> killAndRead() {
    EXPECT_TRUE(daemon->signal(SIGKILL));
    daemon->waitExit(20);
    std::map<std::string, double> out;
    FairShareQueue q((spool + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660);
    FairShareHashtable table("read");
    EXPECT_GE(q.readTable(table), 0);
    for (auto& node : table.records()) out[node.value->fairShareKey().data()] = node.value->cpu();
    return out;
  }
  using Table = std::map<std::string, double>;
};

TEST_F(FairShareOrders, RestoreAndResetReplaceTheTableInTheStoreBeforeTheAnswer) {
  start();
  EXPECT_EQ(restore({{"ann", 100}, {"bob", 7}}), 0);
  EXPECT_EQ(killAndRead(), (Table{{"USER_ann", 100}, {"USER_bob", 7}}));

  start();
  // The restored table replaces the stored one whole; no usage of the old one is left.
  EXPECT_EQ(restore({{"cid", 3}}), 0);
  EXPECT_EQ(killAndRead(), (Table{{"USER_cid", 3}}));

  start();
  // An order that is no order changes nothing; RESET empties the table.
  EXPECT_EQ(send(2), 0);
  EXPECT_EQ(send(FairShare::RESET), 0);
  EXPECT_EQ(killAndRead(), Table{});
}

TEST_F(FairShareOrders, AnOrderThatCannotBeReadWholeChangesNothing) {
  start();
  ASSERT_EQ(restore({{"ann", 100}}), 0);
  struct Case {
    const char* what;
    std::function<bool(ZqStream&)> body;
  } cases[] = {
      // Two records announced, one sent.
      {"a truncated table",
       [](ZqStream& s) {
         string name("cut");
         int count = 2;
         FairShareData one("eve", 9, 1700000000, FairShare::USER, -1, 0);
         return s.route(name) && s.route(count) && one.routeFastPath(s);
       }},
      {"no table at all", [](ZqStream&) { return true; }},
  };
  for (const Case& c : cases) EXPECT_EQ(send(FairShare::RESTORE, c.body), -1) << c.what;
  // Nothing but the record's end: the order itself is missing.
  SocketConnection* conn = connectTcp(port);
  ASSERT_NE(conn, nullptr);
  {
    ZqStream s(conn);
    s.setTimeout(20);
    ASSERT_TRUE(sendHeader(s, 155, true));
    s.encode();
    ASSERT_TRUE(s.endofrecord(1));
    s.decode();
    int answer = kNone;
    EXPECT_TRUE(s.route(answer));
    EXPECT_EQ(answer, -1) << "an empty order";
  }
  // An ordinary user's order is refused at the door.
  EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return send(FairShare::RESET); }), int(DOOR_REFUSED));
  EXPECT_EQ(killAndRead(), (Table{{"USER_ann", 100}}));
}

}  // namespace
