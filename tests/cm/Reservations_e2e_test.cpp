// Advance reservations through the real programs on loopback: a make request sent to the job
// queue daemon is relayed to the negotiator (backfill) and answered, the reservation is listed
// by the negotiator's query, and a negotiator started again gets it back from the job queue
// daemon's list. The execute machine is a fake execute-node daemon's report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/model/QueryParms.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/cm/FakeStartd.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

// Sends record as number to port; the first integer answered, -99 when none came.
int ask(int port, int number, Element* record) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -99;
  ZqStream s(c);
  s.setTimeout(30);
  if (!sendHeader(s, number, true)) return -99;
  s.encode();
  if (!Element::route_element(s, record) || !s.endofrecord(1)) return -99;
  s.decode();
  int answer = -99;
  return s.route(answer) ? answer : -99;
}

// The reservations the negotiator lists for a query of every one: "id machines state".
std::vector<std::string> listed(int port) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return {"unreached"};
  ZqStream s(c);
  s.setTimeout(30);
  QueryParms q;
  q.flags = 0x1;
  Element* e = &q;
  if (!sendHeader(s, 127, true)) return {"no header"};
  s.encode();
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return {"not sent"};
  s.decode();
  int n = -1;
  if (!s.route(n) || !s.skiprecord()) return {"no count"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got)) return {"short"};
    if (auto* r = dynamic_cast<Reservation*>(got)) {
      std::string line = r->id.data();
      for (int k = 0; k < r->machines.size(); ++k) line += std::string(" ") + r->machines[k].data();
      line += std::string(" ") + reservation_state(r->state);
      out.push_back(line);
    }
    Element::free_elem(got);
  }
  return out;
}

class ReservationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    if (geteuid() != 0) GTEST_SKIP() << "the daemons run as root here";
    register_shared_records();
    ASSERT_TRUE(startd.ready());
    const std::string spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin", "default: type = user\n\tmax_reservations = 10\ndefault: type = group\n"
                      "default: type = class\nsmall: type = class\n");
    negotiatorPort = freePort();
    scheddPort = freePort();
    collector = freePort();
    config = cluster.writeConfig(
        "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host + "\nADMIN_FILE = " + admin +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) + "\nSTARTD_STREAM_PORT = " +
        std::to_string(startd.port()) + "\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 0\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\nSPOOL = " + spool +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " +
        std::to_string(freePort()) + "\nSCHEDD_DEBUG = D_FULLDEBUG\nSCHEDD_INTERVAL = 2\nZORQ_USERID = root\n"
        "ZORQ_ADMIN = root\n");
    startNegotiator();
    ASSERT_TRUE(startListening(schedd, cluster, "schedd/Zorq_schedd", config, "schedd.out", scheddPort));
    ASSERT_TRUE(negotiator->waitOutput("Schedd on machine " + host + " is up", 30));
    report();
  }
  void TearDown() override {
    for (auto* d : {&schedd, &negotiator}) {
      if (!*d || !(*d)->running()) continue;
      (*d)->signal(SIGTERM);
      EXPECT_NE((*d)->waitExit(30), -1);
    }
    if (HasFailure()) {
      if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
      if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
    }
  }
  void startNegotiator() {
    negotiator.reset();
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config,
                               "negotiator" + std::to_string(++starts) + ".out", negotiatorPort));
  }
  // The execute machine reports, free.
  void report() {
    FakeStartd::Report r;
    r.runpolicy = true;
    r.max_tasks = 4;
    r.classes = {{"small", 4, 0, 0}};
    ASSERT_TRUE(within(20, [&] { return startd.sendStartdInfo(collector, r); }));
  }

  TestCluster cluster;
  FakeStartd startd;
  std::string host, config;
  int negotiatorPort = 0, scheddPort = 0, collector = 0, starts = 0;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
};

TEST_F(ReservationRoad, AReservationMadeThroughItsJobQueueDaemonIsListedAndSurvivesARestart) {
  ZqMakeReservationParms p;
  p.startTime = time(nullptr) + 7200;
  p.duration = 600;
  p.reservationType = ZqReservationParms::RESERVATION_BY_HOSTLIST;
  p.hosts.insert(string("free"));
  p.group = "root";
  int rc = -99;
  // The machine's report reaches the server path on its own thread: asked until it is there.
  ASSERT_TRUE(within(20, [&] {
    rc = ask(scheddPort, 123, &p);
    return rc != RESERVATION_NO_RESOURCES;
  }));
  ASSERT_EQ(rc, 0);
  std::vector<std::string> before = listed(negotiatorPort);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].find(".1.r localhost WAITING"), std::string::npos) << before[0];

  // A negotiator started again knows nothing until the job queue daemon's list comes.
  negotiator->signal(SIGTERM);
  ASSERT_NE(negotiator->waitExit(30), -1);
  startNegotiator();
  report();
  ASSERT_TRUE(within(60, [&] { return listed(negotiatorPort) == before; })) << listed(negotiatorPort).size();
  EXPECT_TRUE(negotiator->waitOutput("RES_SYNC: Received 1 reservations from schedd on", 10));
}

}  // namespace
