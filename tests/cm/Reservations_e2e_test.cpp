// Advance reservations through the real programs on loopback: a make request sent to the job
// queue daemon is relayed to the negotiator (backfill) and answered, the reservation is listed
// by the negotiator's query, and a negotiator started again gets it back from the job queue
// daemon's list. The execute machine is a fake execute-node daemon's report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/ScheddPeer.h"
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
      line += std::string(" ") + reservation_state(r->state) + " " + std::to_string(r->duration);
      out.push_back(line);
    }
    Element::free_elem(got);
  }
  return out;
}

// The current occurrence of the one series the negotiator lists: "id start duration mode
// machines", or what went wrong.
std::string occurrenceListed(int port) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return "unreached";
  ZqStream s(c);
  s.setTimeout(30);
  QueryParms q;
  q.flags = 0x1;
  Element* e = &q;
  if (!sendHeader(s, 127, true)) return "no header";
  s.encode();
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return "not sent";
  s.decode();
  int n = -1;
  if (!s.route(n) || !s.skiprecord()) return "no count";
  std::string out = "none";
  for (int i = 0; i < n; ++i) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got)) return "short";
    auto* r = dynamic_cast<Reservation*>(got);
    if (const Reservation* o = r ? r->getFirstOccurrence() : nullptr) {
      out = std::string(o->id.data()) + " " + std::to_string(o->startTime) + " " + std::to_string(o->duration) + " " +
            std::to_string(o->mode);
      for (int k = 0; k < o->machines.size(); ++k) out += std::string(" ") + o->machines[k].data();
    }
    Element::free_elem(got);
  }
  return out;
}

// Whether the negotiator answers a job query (31) for every job: the jobs, then the element
// that ends them.
bool jobQueryAnswered(int port) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return false;
  ZqStream s(c);
  s.setTimeout(30);
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  Element* e = &q;
  if (!sendHeader(s, 31, true)) return false;
  s.encode();
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
  s.decode();
  for (int i = 0; i < 1000; ++i) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return false;
    const bool job = got->sub_type() == KIND_Job;
    Element::free_elem(got);
    if (!job) return true;
  }
  return false;
}

class ReservationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    if (geteuid() != 0) GTEST_SKIP() << "the daemons run as root here";
    register_shared_records();
    register_jobstep_records();
    ASSERT_TRUE(startd.ready());
    const std::string spool = cluster.dir() + "/spool";
    history = cluster.dir() + "/reservation_history";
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
        std::to_string(freePort()) + "\nSCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\nSCHEDD_INTERVAL = 2\n"
        "ZORQ_USERID = root\nZORQ_ADMIN = root\nACCT = A_RES\nRESERVATION_HISTORY = " + history + "\n");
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

  // A reservation of every free machine two hours ahead for ten minutes (or on a recurrence),
  // made through the job queue daemon; its id as listed ("" when none was made).
  std::string made(const char* recurrence = "") {
    ZqMakeReservationParms p;
    p.recurrence = recurrence;
    p.startTime = time(nullptr) + 7200;
    p.duration = 600;
    p.reservationType = ZqReservationParms::RESERVATION_BY_HOSTLIST;
    p.hosts.insert(string("free"));
    p.group = "root";
    int rc = -99;
    // The machine's report reaches the server path on its own thread: asked until it is there.
    if (!within(20, [&] {
          rc = ask(scheddPort, 123, &p);
          return rc != RESERVATION_NO_RESOURCES;
        }) || rc != 0)
      return "";
    std::vector<std::string> now = listed(negotiatorPort);
    return now.size() == 1 ? now[0].substr(0, now[0].find(' ')) : "";
  }

  TestCluster cluster;
  FakeStartd startd;
  std::string host, config, history;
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
  // Each refused ask used a number too, so the one made may have any.
  EXPECT_NE(before[0].find(".r localhost WAITING"), std::string::npos) << before[0];

  // A negotiator started again knows nothing until the job queue daemon's list comes.
  negotiator->signal(SIGTERM);
  ASSERT_NE(negotiator->waitExit(30), -1);
  startNegotiator();
  report();
  ASSERT_TRUE(within(60, [&] { return listed(negotiatorPort) == before; })) << listed(negotiatorPort).size();
  EXPECT_TRUE(negotiator->waitOutput("RES_SYNC: Received 1 reservations from schedd on", 10));
}

// Changes and removals through the real daemons: a change answered by the negotiator reaches the
// job queue daemon (its history shows the changed duration), another user's change and removal
// change nothing, and a removal ends in one history line.
TEST_F(ReservationRoad, AChangeAndARemovalReachTheJobQueueDaemonAndItsHistory) {
  const std::string id = made();
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> before = listed(negotiatorPort);
  ZqChangeReservationParms longer;
  longer.reservationId = id.c_str();
  longer.durationKind = ZqChangeReservationParms::DURATION_ABSOLUTE;
  longer.durationValue = 1200;
  const uid_t nobody = 65534;
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return ask(negotiatorPort, 124, &longer); }), RESERVATION_NO_PERMISSION);
  ZqRemoveReservationParms gone;
  gone.ids.insert(string(id.c_str()));
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return ask(negotiatorPort, 125, &gone); }), 0) << "answered once read";
  EXPECT_EQ(listed(negotiatorPort), before) << "another user's change and removal changed nothing";

  ASSERT_EQ(ask(negotiatorPort, 124, &longer), 0);
  std::vector<std::string> now = listed(negotiatorPort);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].find(" WAITING 1200"), std::string::npos) << now[0];

  ASSERT_EQ(ask(negotiatorPort, 125, &gone), 0);
  ASSERT_TRUE(within(30, [&] { return listed(negotiatorPort).empty(); })) << listed(negotiatorPort)[0];
  std::string lines;
  ASSERT_TRUE(within(20, [&] {
    lines = readFile(history);
    return !lines.empty();
  }));
  int n = 0;
  for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 1)) ++n;
  EXPECT_EQ(n, 1) << lines;
  EXPECT_NE(lines.find(id + "!root!"), std::string::npos) << lines;
  EXPECT_NE(lines.find("!1200!"), std::string::npos) << "the duration the change set: " << lines;
}

// A change by job step waits for its step without the execution lock: a change, a
// reservation query, a job query and a step's status update sent meanwhile are answered
// before it, and another user's change by step is refused at once.
TEST_F(ReservationRoad, AChangeWaitingForItsStepHoldsUpNoOtherRequest) {
  const std::string id = made();
  ASSERT_FALSE(id.empty());
  ZqChangeReservationParms byStep;
  byStep.reservationId = id.c_str();
  byStep.resourcesKind = ZqReservationParms::RESERVATION_BY_JOBSTEP;
  byStep.jobStep = (host + ".999.0").c_str();
  std::atomic<int> first{-99};
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    first = ask(negotiatorPort, 124, &byStep);
    answered = true;
  });
  ASSERT_TRUE(negotiator->waitOutput("RES: Got ChangeReservationCmd from API", 20));
  ZqChangeReservationParms unknown;
  unknown.reservationId = (host + ".77.r").c_str();
  unknown.durationKind = ZqChangeReservationParms::DURATION_ABSOLUTE;
  unknown.durationValue = 60;
  EXPECT_EQ(ask(negotiatorPort, 124, &unknown), RESERVATION_NOT_EXIST);
  EXPECT_EQ(listed(negotiatorPort).size(), 1u);
  EXPECT_TRUE(jobQueryAnswered(negotiatorPort));
  // A status update as the job queue daemon sends it: a step of its own has started.
  const int updated = sendAsSchedd(negotiatorPort, 9, [&](ZqStream& s) {
    string step = (host + ".998.0").c_str();
    int dispatched = 0;
    return s.route(step) && s.route(dispatched);
  });
  EXPECT_EQ(updated, 1) << "the status update was not answered";
  // Another user's change by step is refused before any wait.
  const uid_t nobody = 65534;
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return ask(negotiatorPort, 124, &byStep); }), RESERVATION_NO_PERMISSION);
  EXPECT_FALSE(answered.load()) << "the change by step was still waiting";
  waiting.join();
  EXPECT_EQ(first.load(), RESERVATION_JOBSTEP_NOT_FOUND);
}

// Occurrences of a daily series cancelled by one removal are each one line of the job queue
// daemon's history; the series stays.
TEST_F(ReservationRoad, CancelledOccurrencesAreEachALineOfTheHistoryAndTheSeriesStays) {
  const std::string id = made("0 9 * * *");
  ASSERT_FALSE(id.empty());
  ZqRemoveReservationParms two;
  two.ids.insert(string((id + ".2").c_str()));
  two.ids.insert(string((id + ".3").c_str()));
  ASSERT_EQ(ask(negotiatorPort, 125, &two), 0);
  std::string lines;
  auto count = [&] {
    lines = readFile(history);
    int n = 0;
    for (char c : lines) n += c == '\n';
    return n;
  };
  ASSERT_TRUE(within(20, [&] { return count() == 2; })) << lines;
  EXPECT_NE(lines.find(id + ".2!"), std::string::npos) << lines;
  EXPECT_NE(lines.find(id + ".3!"), std::string::npos) << lines;
  const std::vector<std::string> now = listed(negotiatorPort);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].find(" WAITING "), std::string::npos) << now[0];
}

// A change of one occurrence of a series reaches the job queue daemon with the series, and a
// negotiator started again goes on with that occurrence as it was changed: its own start,
// duration and modes, not the schedule's and the series'.
TEST_F(ReservationRoad, AChangeOfOneOccurrenceIsKeptOverANegotiatorRestart) {
  const std::string id = made("0 9 * * *");
  ASSERT_FALSE(id.empty());
  const std::string before = occurrenceListed(negotiatorPort);
  ASSERT_EQ(before.rfind(id + ".", 0), 0u) << before;
  std::istringstream in(before);
  std::string occ;
  long long start = 0, duration = 0;
  int mode = -1;
  in >> occ >> start >> duration >> mode;
  ASSERT_EQ(duration, 600);
  ASSERT_EQ(mode & RESERVATION_SHARED, 0) << before;

  ZqChangeReservationParms one;
  one.reservationId = id.c_str();
  one.singleOccurrence = 1;
  one.startKind = ZqChangeReservationParms::START_RELATIVE;
  one.startValue = 1800;
  one.durationKind = ZqChangeReservationParms::DURATION_ABSOLUTE;
  one.durationValue = 1200;
  one.shared = 1;
  // The job queue daemon logs each 124 it took; the change's is the one after those seen so
  // far.
  const std::string kept = "Transaction 124 with " + host + " ended, status 1";
  auto keptCount = [&] {
    const std::string out = schedd->output();
    int n = 0;
    for (size_t at = out.find(kept); at != std::string::npos; at = out.find(kept, at + 1)) ++n;
    return n;
  };
  const int keptBefore = keptCount();
  ASSERT_EQ(ask(negotiatorPort, 124, &one), 0);
  const std::string changed = occurrenceListed(negotiatorPort);
  EXPECT_EQ(changed, occ + " " + std::to_string(start + 1800) + " 1200 " + std::to_string(mode | RESERVATION_SHARED) +
                         " localhost")
      << before;
  ASSERT_TRUE(within(20, [&] { return keptCount() > keptBefore; })) << "the change never reached the job queue daemon";

  negotiator->signal(SIGTERM);
  ASSERT_NE(negotiator->waitExit(30), -1);
  startNegotiator();
  report();
  ASSERT_TRUE(negotiator->waitOutput("RES_SYNC: Received 1 reservations from schedd on", 60));
  std::string after;
  EXPECT_TRUE(within(20, [&] { return (after = occurrenceListed(negotiatorPort)) == changed; })) << after;
}

}  // namespace
