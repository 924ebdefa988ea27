// Advance reservations in the backfill plan of the real Zorq_negotiator on loopback: fake
// execute-node daemons report two machines (one starter each), the test's job queue daemon
// makes a reservation of both (123), sends jobs and reports on their steps. Before the
// reservation begins, a long unbound step is kept off the machines it would still hold then,
// while a short one that ends in time is started; a step bound to the reservation starts
// only once it is active, on its machines.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "tests/cm/NegotiatorProgram.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/support/DaemonTest.h"

namespace {

// A one-step job of root's, its step on one machine for limit seconds; bound names the
// reservation it asks for.
Job* jobOf(const std::string& id, int64_t queued, int limit, const std::string& bound = "") {
  Job* job = new Job;
  job->name = id.c_str();
  job->scheddHost = "localhost";
  job->queueDate = queued;
  job->credential().userName = "root";
  Step* st = new JobStep;
  st->stepId = (id + ".0").c_str();
  st->stepVars().className = "small";
  st->stepVars().group = "staff";
  st->stepVars().wallClock()->hard = limit;
  st->stepVars().wallClock()->soft = limit;
  if (!bound.empty()) st->requestedReservationId = bound.c_str();
  Node* n = new Node;
  n->minInstances = n->maxInstances = 1;
  Task* t = new Task;
  t->instanceCount = 1;
  n->addTask(t);
  st->addNode(n);
  job->addStep(st);
  return job;
}

class ReservationBackfill : public zqtest::NegotiatorProgram {
 protected:
  void SetUp() override {
    zqtest::NegotiatorProgram::SetUp();
    ASSERT_TRUE(schedd.ready());
  }

  // The job queue daemon's side: start orders kept, the reservations it is sent (124) and
  // their removal orders (125) acknowledged with 0, every other order answered 1.
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number != 124 && number != 125) return orders.serve(s, h);
    s.skiprecord();
    s.encode();
    int zero = 0;
    s.route(zero);
    s.endofrecord(1);
  }

  // The negotiator of these tests: one starter of class small per machine, root may make
  // reservations, set-ups begin 2 s ahead.
  void startCluster() {
    ASSERT_NO_FATAL_FAILURE(startNegotiator(
        "default: type = class\nsmall: type = class\ndefault: type = user\n\tmax_reservations = 10\n"
        "default: type = group\n\tmax_reservations = 10\n",
        "MAX_TOP_DOGS = 2\nRESERVATION_SETUP_TIME = 2\nZORQ_ADMIN = root\n", schedd.port(), 1,
        {{"small", 1, 0, 0}}));
  }
  // The answer to 123 for root's firm reservation localhost.1.r from start for 40 s, shaped.
  int make(int64_t start, const std::function<void(ZqMakeReservationParms&)>& shape) {
    ZqMakeReservationParms p;
    p.scheddHost = "localhost";
    p.submitHost = "localhost";
    p.owner = "root";
    p.group = "root";
    p.rid = 1;
    p.startTime = start;
    p.duration = 40;
    p.mode = RESERVATION_FIRM;
    shape(p);
    return zqtest::sendAsSchedd(stream_port, 123, [&](ZqStream& s) {
      Element* e = &p;
      return Element::route_element(s, e) != 0;
    });
  }

  zqtest::StartOrders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }};
};

TEST_F(ReservationBackfill, WaitingAndActiveReservationsKeepUnboundStepsOutAndTakeTheirBoundOnes) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // Both machines, from 20 s on for 40 s.
  const int64_t start = time(nullptr) + 20;
  ASSERT_EQ(make(start,
                 [](ZqMakeReservationParms& p) {
                   p.reservationType = ZqReservationParms::RESERVATION_BY_NODE;
                   p.nodeCount = 2;
                 }),
            0)
      << daemon->output();
  const std::string rid = "localhost.1.r";

  const std::string longer = "localhost.2.0", shorter = "localhost.3.0", bound = "localhost.4.0";
  ASSERT_EQ(announce({jobOf("localhost.2", 1000, 3600), jobOf("localhost.3", 1001, 5),
                      jobOf("localhost.4", 1002, 10, rid)}),
            1)
      << daemon->output();
  // The short step ends long before the set-up begins: started now.
  ASSERT_TRUE(zqtest::within(15, [&] { return !orders.of(shorter).empty(); })) << daemon->output();
  const zqtest::StartOrder s = orders.of(shorter)[0];
  EXPECT_LT(time(nullptr), start - 2) << "decided before the set-up began";
  EXPECT_EQ(report(9, shorter, s.dispatched), 1);
  EXPECT_EQ(report(10, shorter, s.dispatched), 1);

  // Until the reservation begins neither the long step nor the bound one gets an order.
  EXPECT_FALSE(zqtest::within(static_cast<int>(start - time(nullptr)) - 1, [&] {
    return !orders.of(longer).empty() || !orders.of(bound).empty();
  })) << daemon->output();
  const std::string why = messagesOf(longer);
  EXPECT_NE(why.find("because it would overlap with reservation " + rid), std::string::npos) << why;

  // Active, it takes its bound step on one of its machines; the long one still waits.
  ASSERT_TRUE(zqtest::within(20, [&] { return !orders.of(bound).empty(); })) << daemon->output();
  EXPECT_GE(time(nullptr), start);
  const zqtest::StartOrder b = orders.of(bound)[0];
  ASSERT_EQ(b.machines.size(), 1u);
  EXPECT_TRUE(b.machines[0] == "localhost" || b.machines[0] == "127.0.0.2") << b.machines[0];
  EXPECT_TRUE(orders.of(longer).empty()) << "the reservation holds both machines until its end";
}

// A daily series on localhost whose first occurrence is changed alone onto 127.0.0.2: the
// plan holds 127.0.0.2 for that occurrence, not the series' own machine, so a long step starts
// on localhost and the next one, left with 127.0.0.2, waits with the overlap reason.
TEST_F(ReservationBackfill, AnOccurrenceChangedOntoAnotherMachineLeavesTheSeriesOwnFree) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // At the first whole minute at least 30 s ahead, every day, for 40 s.
  const int64_t start = (time(nullptr) + 30 + 59) / 60 * 60;
  const time_t at = static_cast<time_t>(start);
  struct tm local;
  localtime_r(&at, &local);
  ASSERT_EQ(make(start,
                 [&](ZqMakeReservationParms& p) {
                   p.reservationType = ZqReservationParms::RESERVATION_BY_HOSTLIST;
                   p.hosts.insert(string("localhost"));
                   p.recurrence =
                       (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
                 }),
            0)
      << daemon->output();
  const std::string rid = "localhost.1.r";

  ZqChangeReservationParms one;
  one.reservationId = rid.c_str();
  one.singleOccurrence = 1;
  one.resourcesKind = ZqChangeReservationParms::RESERVATION_BY_HOSTLIST;
  one.hosts.insert(string("127.0.0.2"));
  const int changed = zqtest::sendAsSchedd(stream_port, 124, [&](ZqStream& s) {
    Element* e = &one;
    return Element::route_element(s, e) != 0;
  });
  ASSERT_EQ(changed, 0) << daemon->output();
  ASSERT_LT(time(nullptr), start - 2) << "changed before the set-up began";

  // Both run an hour: into the occurrence, not into the next day's.
  const std::string first = "localhost.2.0", second = "localhost.3.0";
  ASSERT_EQ(announce({jobOf("localhost.2", 1000, 3600), jobOf("localhost.3", 1001, 3600)}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(15, [&] { return !orders.of(first).empty(); })) << daemon->output();
  const zqtest::StartOrder f = orders.of(first)[0];
  EXPECT_EQ(f.machines, std::vector<std::string>{"localhost"}) << "the occurrence holds 127.0.0.2, not the series' own";
  EXPECT_LT(time(nullptr), start - 2) << "decided before the set-up began";
  std::string why;
  EXPECT_TRUE(zqtest::within(15, [&] {
    why = messagesOf(second);
    return why.find("This step cannot run on machine 127.0.0.2 because it would overlap with reservation " + rid) !=
           std::string::npos;
  })) << why;
  EXPECT_TRUE(orders.of(second).empty());
}

}  // namespace
