// Making advance reservations (123, as the owner's job queue daemon relays it) and listing
// them (127), in process on the placement fixture's cluster and the fake clock: the answer
// of each check and limit, a refusal leaving the reservations, the counts and the orders
// as they were, the machines chosen for the window, the steps that asked for "MAKERES", and
// the query's selections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "cm/trans/PreemptBind.h"
#include "cm/trans/Reservations.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/ZqCluster.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/PlacementFixture.h"
#include "tests/cm/ReservationFixture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/RecurringSchedule.h"

namespace {

using zqtest_reservations::MakeReservation;
using P = ZqReservationParms;
using zqtest::PlacementFixture;

// Every check and limit with its answer; a refusal leaves everything as it was.
TEST_F(MakeReservation, EachCheckAndLimitAnswersItsCode) {
  struct Case {
    const char* what;
    std::function<void(ZqMakeReservationParms*, MakeReservation*)> change;
    int code;
  };
  const int64_t hour = 3600;
  const Case cases[] = {
      {"the request as it is", [](auto*, auto*) {}, 0},
      {"mode 15", [](auto* p, auto*) { p->mode = 15; }, 0},
      {"mode 16", [](auto* p, auto*) { p->mode = 16; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"a one-time start of 0", [](auto* p, auto*) { p->startTime = 0; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"a duration of 0", [](auto* p, auto*) { p->duration = 0; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no owner", [](auto* p, auto*) { p->owner = ""; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no node count", [](auto* p, auto*) { p->nodeCount = 0; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"an unknown type", [](auto* p, auto*) { p->reservationType = 5; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"more machines than there are", [](auto* p, auto*) { p->nodeCount = 5; }, RESERVATION_NO_RESOURCES},
      {"9 minutes ahead of a 10-minute advance",
       [](auto* p, auto* t) { t->q->min_advance_minutes = 10, p->startTime = kNow + 540; }, RESERVATION_TOO_CLOSE},
      {"10 minutes ahead of a 10-minute advance",
       [](auto* p, auto* t) { t->q->min_advance_minutes = 10, p->startTime = kNow + 600; }, 0},
      {"a set-up that would begin in the past",
       [](auto* p, auto* t) { t->q->setup_time = 300, p->startTime = kNow + 240; }, RESERVATION_TOO_CLOSE},
      {"the longest advance", [](auto* p, auto* t) {
         t->q->min_advance_minutes = 35791394, p->startTime = kNow + 2147483640; }, 0},
      {"a second short of the longest advance", [](auto* p, auto* t) {
         t->q->min_advance_minutes = 35791394, p->startTime = kNow + 2147483639; }, RESERVATION_TOO_CLOSE},
      {"an end past the last time", [](auto* p, auto*) { p->startTime = RecurringSchedule::NO_OCCURRENCE - 10; },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"the cluster's limit", [](auto*, auto* t) { t->q->max_reservations = 0; }, RESERVATION_LIMIT_EXCEEDED},
      {"the user's limit", [](auto* p, auto*) { p->owner = "capped"; }, RESERVATION_USER_LIMIT_EXCEEDED},
      {"the group's limit", [](auto* p, auto*) { p->group = "full"; }, RESERVATION_GROUP_LIMIT_EXCEEDED},
      {"longer than the user may", [](auto* p, auto*) { p->owner = "shorty"; }, RESERVATION_TOO_LONG},
      {"neither owner nor group may own any",
       [](auto* p, auto*) { p->owner = "nores", p->group = "nogroup"; }, RESERVATION_NO_PERMISSION},
      {"a user who may own none, in a group that may",
       [](auto* p, auto*) { p->owner = "nores"; }, 0},
      {"a group that is not the owner's", [](auto* p, auto*) { p->group = "crew"; }, RESERVATION_NO_PERMISSION},
      {"another's group named by an administrator",
       [](auto* p, auto*) { p->owner = "opadmin", p->group = "crew"; }, 0},
      {"a daily series of 23 hours with an hour of set-up",
       [hour](auto* p, auto* t) { t->q->setup_time = 3600, p->recurrence = "0 9 * * *", p->duration = 23 * hour; }, 0},
      {"a daily series of 23 hours and a minute",
       [hour](auto* p, auto* t) {
         t->q->setup_time = 3600, p->recurrence = "0 9 * * *", p->duration = 23 * hour + 60; },
       RESERVATION_OCCURRENCE_OVERLAP},
      {"a negative expiration", [](auto* p, auto*) { p->recurrence = "0 9 * * *", p->expiration = -5; },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"a series that expires before its first occurrence",
       [](auto* p, auto*) { p->recurrence = "0 9 * * *", p->expiration = kNow + 60; },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"an expiration further than the user may",
       [](auto* p, auto*) { p->owner = "monthly", p->recurrence = "0 9 * * *", p->expiration = 40 * 86400; },
       RESERVATION_EXPIRE_TOO_LONG},
      {"Grallix compute nodes without Grallix",
       [](auto* p, auto*) { p->reservationType = P::RESERVATION_BY_GX_CNODE, p->gxCnodes = 2; },
       RESERVATION_NO_RESOURCES},
      {"an unknown host", [](auto* p, auto*) {
         p->reservationType = P::RESERVATION_BY_HOSTLIST, p->hosts.insert(string("m1")), p->hosts.insert(string("nosuch")); },
       RESERVATION_HOST_NOT_FOUND},
      {"a host that takes no reservations", [](auto* p, auto* t) {
         t->ms[2]->reservation_permitted = 0;
         p->reservationType = P::RESERVATION_BY_HOSTLIST, p->hosts.insert(string("m3")); },
       RESERVATION_HOST_NOT_PERMITTED},
      {"a host named twice", [](auto* p, auto*) {
         p->reservationType = P::RESERVATION_BY_HOSTLIST, p->hosts.insert(string("m1")), p->hosts.insert(string("M1")); },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"a host list one past its bound", [](auto* p, auto*) {
         p->reservationType = P::RESERVATION_BY_HOSTLIST;
         for (int i = 0; i <= MakeReservationInboundTransaction::MAX_LIST; ++i)
           p->hosts.insert(string(("h" + std::to_string(i)).c_str())); },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"an unknown job step", [](auto* p, auto*) {
         p->reservationType = P::RESERVATION_BY_JOBSTEP, p->jobStep = "localhost.999.0"; },
       RESERVATION_JOBSTEP_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q->setup_time = 60;
    q->min_advance_minutes = 0;
    q->max_reservations = -1;
    ms[2]->reservation_permitted = 1;
    ZqMakeReservationParms* p = request();
    c.change(p, this);
    const std::string before = snapshot();
    EXPECT_EQ(make(p), c.code);
    if (c.code != 0) {
      EXPECT_EQ(snapshot(), before);
    } else {
      cmReservation* r = find(p->reservationId().data());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->state, RESERVATION_WAITING);
      EXPECT_NE(snapshot(), before);
      // Taken out again, so that the next case finds every machine free.
      lock();
      q->cancel(r);
      unlock();
      string key = r->id;
      r->removeAllMachines();
      daemon->global_reservation_path.dequeue(&key);
    }
  }
}

TEST_F(MakeReservation, ARecurringRequestWithoutExpirationTakesTheSmallerLimit) {
  ZqMakeReservationParms* p = request();
  p->owner = "monthly";
  p->group = "forever";
  p->recurrence = "0 9 * * *";
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isRecurring());
  EXPECT_EQ(r->expiration, -1) << "the group's -1 is the smaller limit";
}

TEST_F(MakeReservation, AMadeReservationIsEnteredCountedAndSentToItsJobQueueDaemon) {
  ZqMakeReservationParms* p = request();
  p->mode = RESERVATION_SHARED;
  const unsigned total = cmReservation::cur_total_reservations;
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find("localhost.1.r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, RESERVATION_SHARED | RESERVATION_FIRM);
  EXPECT_EQ(r->state, RESERVATION_WAITING);
  EXPECT_EQ(r->startTime, kNow + 3600);
  EXPECT_EQ(r->setupBeginTime(), kNow + 3600 - 60);
  EXPECT_EQ(names(r), "m1 m2");
  EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);
  EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 1);
  EXPECT_EQ(numbers(), std::vector<int>{124});
  EXPECT_EQ(q->setup_queue.count(), 1);

  // The same request again (the job queue daemon did not hear the answer) is answered 0 and
  // changes nothing; another request under the same number is refused.
  const std::string before = snapshot();
  EXPECT_EQ(make(p), 0);
  EXPECT_EQ(snapshot(), before);
  p->startTime += 60;
  EXPECT_EQ(make(p), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MakeReservation, OnlyTheJobQueueDaemonOfTheScheddHostMayRelayIt) {
  ZqMakeReservationParms* p = request();
  const std::string before = snapshot();
  EXPECT_EQ(make(p, ms[0]), RESERVATION_NO_PERMISSION) << "another machine's daemon";
  EXPECT_EQ(make(p, local, 1000), RESERVATION_NO_PERMISSION) << "a user on the right machine";
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(make(p), 0);
}

TEST_F(MakeReservation, AnotherSchedulerIsRefusedBeforeAnythingElse) {
  cmModel::the().scheduler_type = ZqCluster::SCHED_DEFAULT;
  const std::string before = snapshot();
  EXPECT_EQ(make(request()), RESERVATION_SCHEDULER_NOT_SUPPORTED);
  EXPECT_EQ(snapshot(), before);
}

// The window runs from the set-up begin to the end: a reservation there, or a step running
// past its beginning, keeps a machine out; touching is no overlap.
TEST_F(MakeReservation, MachinesAreChosenForTheWindow) {
  ASSERT_EQ(make(request()), 0);  // m1 m2, set-up from kNow + 3540 to kNow + 4200
  cmStep* late = placed("localhost.300.0", Step::RUNNING, {{ms[2]}});
  late->expected_end_time = kNow + 3600 + 1200 - 60 + 1;
  late->preemptable = 1;

  struct Case {
    const char* what;
    int64_t start;
    int count;
    const char* owner;
    bool high;
    int code;
    const char* chosen;
  };
  const Case cases[] = {
      {"the same window: m1, m2 reserved, m3 busy", kNow + 3600, 1, "alice", false, 0, "m4"},
      {"two of the same window", kNow + 3600, 2, "alice", false, RESERVATION_NO_RESOURCES, nullptr},
      {"set-up beginning as the other ends", kNow + 4260, 2, "alice", false, 0, "m1 m2"},
      {"set-up beginning as the step ends", kNow + 4801, 4, "alice", false, 0, "m1 m2 m4 m3"},
      {"an administrator with a high priority over a preemptable step", kNow + 4800, 4, "opadmin", true, 0,
       "m1 m2 m4 m3"},
      {"an administrator without", kNow + 4800, 4, "opadmin", false, RESERVATION_NO_RESOURCES, nullptr},
      {"a user with a high priority", kNow + 4800, 4, "alice", true, RESERVATION_NO_RESOURCES, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q->priority_high = c.high;
    ZqMakeReservationParms* p = request();
    p->startTime = c.start;
    p->duration = 600;
    p->nodeCount = c.count;
    p->owner = c.owner;
    ASSERT_EQ(make(p), c.code);
    if (c.code != 0) continue;
    cmReservation* r = find(p->reservationId().data());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(r), c.chosen);
    lock();
    q->cancel(r);
    unlock();
    string key = r->id;
    r->removeAllMachines();
    daemon->global_reservation_path.dequeue(&key);
  }
}

// The running steps a machine's grade reads, and the order of the candidates: the machine
// the changed reservation holds first, then the level, the earlier latest end, MACHPRIO,
// the name; the keys are the ones read at the grading.
TEST_F(MakeReservation, RunningStepsCountByTheirBindingAndTheCandidatesKeepTheirOrder) {
  ZqMakeReservationParms* p = request();
  ASSERT_EQ(make(p), 0);  // m1 m2
  cmReservation* mine = find(p->reservationId().data());
  ASSERT_NE(mine, nullptr);
  const int64_t begin = kNow + 1000;
  struct Running {
    const char* id;
    cmMachine* on;
    const char* bound;  // reservation id, "" none
    int64_t end;
    int preemptable;
  };
  const std::string occurrence3 = std::string(mine->id.data()) + ".3";
  const Running steps[] = {
      {"localhost.400.0", ms[2], "", begin + 50, 1},
      {"localhost.401.0", ms[2], "", begin - 5, 0},
      {"localhost.402.0", ms[0], "", begin, 0},  // ends as the window begins
      {"localhost.403.0", ms[3], "", begin - 10, 0},
      {"localhost.404.0", ms[1], occurrence3.c_str(), begin + 900, 0},  // an occurrence of mine
  };
  for (const Running& st : steps) {
    cmStep* s = placed(st.id, Step::RUNNING, {{st.on}});
    s->reservationId = st.bound;
    s->expected_end_time = st.end;
    s->preemptable = st.preemptable;
  }
  cmMachine* idle = exec("rz9");
  {
    RunningSteps running;
    struct Row {
      const char* what;
      cmMachine* m;
      StepSubset subset;
      const cmReservation* existing;
      int64_t end;
    } const rows[] = {
        {"the latest of all", ms[2], ALL_RUNNING_STEPS, nullptr, begin + 50},
        {"the latest nonpreemptable", ms[2], NONPREEMPTABLE_STEPS, nullptr, begin - 5},
        {"a bound step counts against another request", ms[1], ALL_RUNNING_STEPS, nullptr, begin + 900},
        {"not against its own reservation's change, any occurrence", ms[1], ALL_RUNNING_STEPS, mine, 0},
        {"an unbound step counts against it", ms[3], ALL_RUNNING_STEPS, mine, begin - 10},
        {"no steps", idle, ALL_RUNNING_STEPS, mine, 0},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(running.runningStepsEndtime(r.m, r.subset, r.existing), r.end);
    }
    EXPECT_TRUE(running.runningBoundSteps(ms[1], mine->id));
    EXPECT_TRUE(running.runningBoundSteps(ms[1], string((std::string(mine->id.data()) + ".7").c_str())));
    EXPECT_FALSE(running.runningBoundSteps(ms[0], mine->id));
    EXPECT_FALSE(running.runningBoundSteps(idle, mine->id));
  }
  // The window of a change of mine: m1 and m2 are its own and come first, m2 before m1 (its
  // only step is bound to mine, m1's ends at the begin); m3 is busy past the begin; m4 last
  // whatever its MACHPRIO.
  ms[3]->machprio = 20;
  ReservationWindow w(begin, begin + 600, mine, false);
  ReservationCandidates c;
  c.gather(w, RES_PRIO_FREE);
  std::string order;
  for (const ReservationCandidate& each : c.list()) order += std::string(each.machine->name().data()) + " ";
  EXPECT_EQ(order, "m2 m1 m4 ");
  // The keys were copied at the grading: a later MACHPRIO does not change what the list holds.
  ms[1]->machprio = 100;
  EXPECT_EQ(c.list()[0].machprio, 10);
  ms[1]->machprio = ms[3]->machprio = 10;

  // The comparator itself, by each key in turn.
  struct Pair {
    const char* what;
    ReservationCandidate a, b;
  };
  const Pair pairs[] = {
      {"held by the changed one", {ms[1], 3, 9, 1, 1}, {ms[0], 4, 0, 0, 9}},
      {"the higher level", {ms[1], 4, 9, 0, 1}, {ms[0], 3, 0, 0, 9}},
      {"the earlier end", {ms[1], 4, 5, 0, 1}, {ms[0], 4, 6, 0, 9}},
      {"the higher MACHPRIO", {ms[1], 4, 5, 0, 9}, {ms[0], 4, 5, 0, 1}},
      {"the name", {ms[0], 4, 5, 0, 9}, {ms[1], 4, 5, 0, 9}},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    EXPECT_TRUE(RESmachine_prio_less(p.a, p.b));
    EXPECT_FALSE(RESmachine_prio_less(p.b, p.a));
  }
}

// A machine's level for a window: 0 where reservations are not permitted, 1 held by another
// reservation in the window (whatever runs there), 2 a counted step runs past the window's
// beginning, 3 only preemptable ones do and an administrator asks under a high reservation
// priority, 4 free (a step ending exactly at the beginning does not count).
TEST_F(MakeReservation, EachMachineIsGradedAtItsLevel) {
  ASSERT_EQ(make(request()), 0);  // m1 m2, set-up from kNow + 3540 to kNow + 4200
  const int64_t begin = kNow + 4000, end = kNow + 4600;
  struct Case {
    const char* what;
    bool permitted, reserved;
    std::vector<std::pair<int64_t, int>> steps;  // each running step's end and preemptable flag
    int who;
    bool high;
    int level;
  } const cases[] = {
      {"not permitted", false, false, {}, RES_PRIO_ADMIN_ONLY, true, RES_PRIO_NOT_PERMITTED},
      {"held by another reservation", true, true, {}, RES_PRIO_FREE, false, RES_PRIO_RESERVED},
      {"held, and a step runs late", true, true, {{end + 100, 0}}, RES_PRIO_FREE, false, RES_PRIO_RESERVED},
      {"a nonpreemptable step runs late", true, false, {{begin + 1, 0}}, RES_PRIO_ADMIN_ONLY, true, RES_PRIO_RUNNING},
      {"a step ends at the beginning", true, false, {{begin, 0}}, RES_PRIO_FREE, false, RES_PRIO_FREE},
      {"a preemptable one, an administrator, high", true, false, {{end, 1}}, RES_PRIO_ADMIN_ONLY, true,
       RES_PRIO_ADMIN_ONLY},
      {"a preemptable one, a user, high", true, false, {{end, 1}}, RES_PRIO_FREE, true, RES_PRIO_RUNNING},
      {"a preemptable one, an administrator, not high", true, false, {{end, 1}}, RES_PRIO_ADMIN_ONLY, false,
       RES_PRIO_RUNNING},
      {"a preemptable and a nonpreemptable one", true, false, {{end, 1}, {begin + 1, 0}}, RES_PRIO_ADMIN_ONLY, true,
       RES_PRIO_RUNNING},
      {"free", true, false, {}, RES_PRIO_FREE, false, RES_PRIO_FREE},
  };
  int n = 0, k = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* m = c.reserved ? ms[0] : exec(("g" + std::to_string(++n)).c_str());
    m->reservation_permitted = c.permitted ? 1 : 0;
    std::vector<cmStep*> running;
    for (const auto& [until, preemptable] : c.steps) {
      cmStep* s = placed(("localhost." + std::to_string(++k) + ".0").c_str(), Step::RUNNING, {{m}});
      s->expected_end_time = until;
      s->preemptable = preemptable;
      running.push_back(s);
    }
    const ReservationWindow w(begin, end, nullptr, c.high);
    EXPECT_EQ(w.grade(m, c.who).prio, c.level);
    // Out of the way of the next case.
    for (cmStep* s : running) s->expected_end_time = 0;
  }
}

TEST_F(MakeReservation, AHostListTakesItsHostsAndFreeTakesEveryFreeOne) {
  ZqMakeReservationParms* p = request();
  p->reservationType = P::RESERVATION_BY_HOSTLIST;
  p->hosts.insert(string("m3"));
  ASSERT_EQ(make(p), 0);
  EXPECT_EQ(names(find(p->reservationId().data())), "m3");

  ZqMakeReservationParms* reserved = request();
  reserved->reservationType = P::RESERVATION_BY_HOSTLIST;
  reserved->hosts.insert(string("m1"));
  reserved->hosts.insert(string("m3"));
  EXPECT_EQ(make(reserved), RESERVATION_NO_RESOURCES) << "m3 is reserved";

  ZqMakeReservationParms* all = request();
  all->reservationType = P::RESERVATION_BY_HOSTLIST;
  all->hosts.insert(string("free"));
  ASSERT_EQ(make(all), 0);
  EXPECT_EQ(names(find(all->reservationId().data())), "m1 m2 m4");

  ZqMakeReservationParms* none = request();
  none->reservationType = P::RESERVATION_BY_HOSTLIST;
  none->hosts.insert(string("free"));
  EXPECT_EQ(make(none), RESERVATION_NO_RESOURCES);
}

// A request by job step: another's step, a running one, then a job whose steps asked for the
// reservation their make request creates.
TEST_F(MakeReservation, AJobStepRequestBindsTheStepsThatAskedForIt) {
  cmJob* j = job("localhost.400", "alice");
  cmStep* first = step(j, "localhost.400.0");
  cmStep* second = step(j, "localhost.400.1");
  cmStep* other = step(j, "localhost.400.2");
  cmStep* running = placed("localhost.401.0", Step::RUNNING, {{ms[3]}});
  auto ask = [&](cmStep* s, const char* requested) {
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->requestedReservationId = requested;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
  };
  ask(first, "MAKERES");
  ask(second, "MAKERES");
  ask(other, "localhost.77.r");

  ZqMakeReservationParms* theirs = request();
  theirs->owner = "bob";
  theirs->group = "crew";
  theirs->reservationType = P::RESERVATION_BY_JOBSTEP;
  theirs->jobStep = "localhost.400.0";
  EXPECT_EQ(make(theirs), RESERVATION_NO_PERMISSION) << "another's step";

  ZqMakeReservationParms* busy = request();
  busy->reservationType = P::RESERVATION_BY_JOBSTEP;
  busy->jobStep = "localhost.401.0";
  EXPECT_EQ(make(busy), RESERVATION_JOBSTEP_NOT_IDLE);

  // A step wider than the cluster: the reason is its message, set, not added to again.
  cmStep* wide = step(job("localhost.402", "alice"), "localhost.402.0", Step::IDLE, nullptr, 0, 5, 5);
  for (int i = 0; i < 2; ++i) {
    ZqMakeReservationParms* w = request();
    w->reservationType = P::RESERVATION_BY_JOBSTEP;
    w->jobStep = "localhost.402.0";
    EXPECT_EQ(make(w), RESERVATION_NO_RESOURCES);
  }
  EXPECT_EQ(std::string(wide->getMessages().data()), "Not enough resources to make a reservation to run this step.\n");

  ZqMakeReservationParms* p = request();
  p->reservationType = P::RESERVATION_BY_JOBSTEP;
  p->jobStep = "localhost.400.0";
  ASSERT_EQ(make(p), 0);
  const std::string id = p->reservationId().data();
  cmReservation* r = find(id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->machines.size(), 1);
  for (cmStep* s : {first, second}) {
    EXPECT_STREQ(s->reservationId.data(), id.c_str()) << s->id().data();
    EXPECT_EQ(s->requestedReservationId.length(), 0);
    EXPECT_EQ(s->reservationBinding, Step::BIND_FIRM);
    EXPECT_GE(r->locate_bound_step(s->id().data()), 0);
  }
  EXPECT_EQ(other->reservationId.length(), 0);
  EXPECT_STREQ(other->requestedReservationId.data(), "localhost.77.r");
  int binds = 0;
  for (int n : numbers()) binds += n == 126;
  EXPECT_GE(binds, 2);
  (void)running;
}

// The job queue daemon relays a step's request once the negotiator has acknowledged its job,
// and the negotiator thread files received jobs later: a step still among the received jobs
// is filed by the request and reserved, not refused as unknown.
TEST_F(MakeReservation, AStepStillAmongTheReceivedJobsIsFiledFirstAndReserved) {
  static const char* const tag = "test";
  local->setFlag(cmMachine::SCHEDD_UP);
  cmJob* j = new cmJob;
  j->get_ref(tag);
  j->name = "localhost.600";
  j->queueDate = 1000;
  j->scheddHost = "localhost";
  j->credential().userName = "alice";
  cmStep* s = cmtest::oneNodeStep("localhost.600.0");
  s->get_ref(tag);
  s->state = Step::IDLE;
  s->requestedReservationId = "MAKERES";
  j->addStep(s);
  j->get_ref(tag);  // the list of received jobs holds one
  lock_write(daemon->new_jobs_lock, tag, "new_jobs_list");
  daemon->new_jobs_list.insert(j);
  lock_release(daemon->new_jobs_lock, tag, "new_jobs_list");
  jobs_.push_back(j);
  steps_.push_back(s);

  ZqMakeReservationParms* p = request();
  p->reservationType = P::RESERVATION_BY_JOBSTEP;
  p->jobStep = "localhost.600.0";
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(s->reservationId.data(), p->reservationId().data());
  EXPECT_EQ(s->requestedReservationId.length(), 0) << "the step waits for no reservation named MAKERES";
  EXPECT_GE(r->locate_bound_step("localhost.600.0"), 0);
  EXPECT_EQ(daemon->new_jobs_list.size(), 0);
}

// A job step's reservation takes the machines the scheduler would place the step on, among
// the machines free in the window: its preferences and its largest machine count count.
TEST_F(MakeReservation, AJobStepReservesWhereTheSchedulerWouldPlaceIt) {
  struct Case {
    const char* what;
    const char* preferences;
    int min, max;
    const char* chosen;
  };
  const Case cases[] = {
      {"a preferred machine", "(Machine == \"m3\")", 1, 1, "m3"},
      {"as many machines as the step can use", "", 2, 3, "m1 m2 m3"},
  };
  placed("localhost.499.0", Step::RUNNING, {{ms[3]}});
  int n = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string jobId = "localhost." + std::to_string(++n);
    cmStep* s = step(job(jobId.c_str(), "alice"), (jobId + ".0").c_str(), Step::IDLE, nullptr, 0, c.min, c.max);
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->preferences = c.preferences;
    ZqMakeReservationParms* p = request();
    p->reservationType = P::RESERVATION_BY_JOBSTEP;
    p->jobStep = (jobId + ".0").c_str();
    ASSERT_EQ(make(p), 0);
    cmReservation* r = find(p->reservationId().data());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(r), c.chosen);
    drop(r->id.data());
  }
}

// A daily series on the fake clock: each ending occurrence makes the next, a removed one is
// passed over, and the series completes at its expiration.
TEST_F(MakeReservation, ADailySeriesGoesFromOccurrenceToOccurrenceUntilItsExpiration) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const time_t t = static_cast<time_t>(t0);
  struct tm local;
  localtime_r(&t, &local);
  const int64_t day = 86400;
  ZqMakeReservationParms* p = request();
  p->startTime = t0;
  p->recurrence = (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
  p->expiration = t0 + 3 * day + 10;
  p->nodeCount = 1;
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find("localhost.1.r");
  ASSERT_NE(r, nullptr);
  auto current = [&]() -> std::string {
    lock();
    Reservation* o = r->getFirstOccurrence();
    std::string out = o ? std::string(o->id.data()) + " " + reservation_state(o->state) : "none";
    unlock();
    return out;
  };
  auto startOf = [&]() -> int64_t {
    lock();
    Reservation* o = r->getFirstOccurrence();
    const int64_t v = o ? o->startTime : -1;
    unlock();
    return v;
  };
  EXPECT_EQ(current(), "localhost.1.r.0 WAITING");
  EXPECT_EQ(startOf(), t0);
  EXPECT_EQ(q->setup_queue.count(), 1) << "the occurrence is queued, not the series";
  cmMachine* m = ms[0];
  EXPECT_EQ(names(r), "m1");

  auto to = [&](int64_t when, TimeDelayQueue& queue, const std::string& want) {
    ASSERT_TRUE(advance_settled(clock_, (when - clock_.now_s()) * 1000));
    ASSERT_TRUE(spin_until([&] { return current() == want; })) << current() << " at " << when;
    queue.wait_till_inactive();
  };
  to(t0 - 60, q->setup_queue, "localhost.1.r.0 SETUP");
  EXPECT_EQ(m->reservation_count.getReal(), 1) << "the occurrence holds the machine";
  to(t0, q->start_queue, "localhost.1.r.0 ACTIVE");
  to(t0 + 600, q->end_queue, "localhost.1.r.1 WAITING");
  EXPECT_EQ(startOf(), t0 + day);
  EXPECT_EQ(m->reservation_count.getReal(), 0);
  EXPECT_EQ(r->state, RESERVATION_WAITING);

  // Occurrence 2 is removed: 1 is followed by 3, the last before the expiration.
  lock();
  r->cancelledOccurrences.insert(2);
  unlock();
  to(t0 + day - 60, q->setup_queue, "localhost.1.r.1 SETUP");
  to(t0 + day + 600, q->end_queue, "localhost.1.r.3 WAITING");
  EXPECT_EQ(startOf(), t0 + 3 * day);
  to(t0 + 3 * day + 600, q->end_queue, "localhost.1.r.3 COMPLETE");
  ASSERT_TRUE(spin_until([&] { return r->state == RESERVATION_COMPLETE; }));
  EXPECT_EQ(q->setup_queue.count(), 0);
  EXPECT_EQ(r->pendingRemoval.size(), 0);
}

// A daily series whose machines are taken at one later occurrence: the series keeps the
// machines of its first occurrence and that occurrence is made with its alternate on the clock;
// an occurrence whose usual machines are free again gets none.
TEST_F(MakeReservation, AnOccurrenceWhoseMachinesAreTakenIsMadeWithItsAlternate) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const int64_t day = 86400;
  auto oneTime = [&](int64_t start, std::initializer_list<const char*> hosts) {
    ZqMakeReservationParms* p = request();
    p->startTime = start;
    p->reservationType = P::RESERVATION_BY_HOSTLIST;
    for (const char* h : hosts) p->hosts.insert(string(h));
    ASSERT_EQ(make(p), 0);
  };
  oneTime(t0 + day, {"m1", "m2"});
  oneTime(t0 + 2 * day, {"m3", "m4"});
  const time_t t = static_cast<time_t>(t0);
  struct tm local;
  localtime_r(&t, &local);
  ZqMakeReservationParms* p = request();
  p->startTime = t0;
  p->recurrence = (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
  p->expiration = t0 + 3 * day + 10;
  p->nodeCount = 2;
  ASSERT_EQ(make(p), 0) << "the machines are free at every occurrence, not over the whole series";
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(names(r), "m1 m2");
  ASSERT_EQ(r->alternateCount(), 1);
  EXPECT_EQ(r->alternateTime(0), t0 + day);
  Vector<string> alt = r->alternateHosts(0);
  ASSERT_EQ(alt.size(), 2);
  EXPECT_STREQ(alt[0].data(), "m3");
  EXPECT_STREQ(alt[1].data(), "m4");
  // The alternate waits in the negotiator's list for the next cycle's plan, out of any time line.
  ReservationAllocation* placed = hard->reservation_in_resource_list(r, t0 + day);
  ASSERT_NE(placed, nullptr);
  EXPECT_TRUE(placed->alternate);
  EXPECT_EQ(placed->virtual_space, -1);
  EXPECT_EQ(placed->machines, (std::vector<cmMachine*>{ms[2], ms[3]}));

  auto occurrence = [&]() -> std::string {
    lock();
    Reservation* o = r->getFirstOccurrence();
    std::string out = o ? std::string(o->id.data()) + " " + reservation_state(o->state) + " " + names(o) : "none";
    unlock();
    return out;
  };
  const std::string base = r->id.data();
  auto to = [&](int64_t when, TimeDelayQueue& queue, const std::string& want) {
    ASSERT_TRUE(advance_settled(clock_, (when - clock_.now_s()) * 1000));
    ASSERT_TRUE(spin_until([&] { return occurrence() == want; })) << occurrence() << " at " << when;
    queue.wait_till_inactive();
  };
  EXPECT_EQ(occurrence(), base + ".0 WAITING m1 m2");
  to(t0 + 600, q->end_queue, base + ".1 WAITING m3 m4");
  to(t0 + day - 60, q->setup_queue, base + ".1 SETUP m3 m4");
  EXPECT_EQ(ms[2]->reservation_count.getReal(), 1) << "the alternate's machines are held";
  EXPECT_EQ(hard->reservation_in_resource_list(r, t0 + day), nullptr) << "held really, out of the plan";
  to(t0 + day + 600, q->end_queue, base + ".2 WAITING m1 m2");
  EXPECT_EQ(r->alternateCount(), 0) << "the alternate of an occurrence that is over is dropped";
}

// What the alternate search refuses leaves nothing made: a later occurrence with no machines
// at all (-13), and a search that would have to look at more occurrences than it may (-38);
// the same search within its bound succeeds.
TEST_F(MakeReservation, TheAlternateSearchGivesUpWithinItsBounds) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  struct Case {
    const char* what;
    int64_t conflictAt;  // one-time reservations of m1 m2 there and of m3 m4 an hour later
    bool allFour;        // the first takes every machine
    const char* recurrence;
    int code;
  };
  const Case cases[] = {
      {"a later occurrence without machines", t0 + 86400, true, nullptr, RESERVATION_NO_RESOURCES},
      {"more later occurrences than the search may look at", t0 + 40 * 3600, false, "*/2 * * * *",
       RESERVATION_NO_ALTERNATE},
      {"the same within the bound", t0 + 10 * 3600, false, "*/2 * * * *", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> made;
    auto oneTime = [&](int64_t start, std::initializer_list<const char*> hosts) {
      ZqMakeReservationParms* p = request();
      p->startTime = start;
      p->reservationType = P::RESERVATION_BY_HOSTLIST;
      for (const char* h : hosts) p->hosts.insert(string(h));
      ASSERT_EQ(make(p), 0);
      made.push_back(p->reservationId().data());
    };
    if (c.allFour) {
      oneTime(c.conflictAt, {"m1", "m2", "m3", "m4"});
    } else {
      oneTime(c.conflictAt, {"m1", "m2"});
      oneTime(c.conflictAt + 3600, {"m3", "m4"});
    }
    const time_t t = static_cast<time_t>(t0);
    struct tm local;
    localtime_r(&t, &local);
    ZqMakeReservationParms* p = request();
    p->startTime = t0;
    p->duration = 60;
    p->recurrence = c.recurrence ? c.recurrence
                                 : (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
    p->nodeCount = 2;
    const std::string before = snapshot();
    EXPECT_EQ(make(p), c.code);
    if (c.code != 0) {
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(find(p->reservationId().data()), nullptr);
    } else {
      cmReservation* r = find(p->reservationId().data());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(names(r), "m1 m2");
      EXPECT_GT(r->alternateCount(), 0);
      // Occurrences meeting the first conflict take m3 m4, those meeting the second m1 m2.
      for (int k = 0; k < r->alternateCount(); ++k) {
        const Vector<string> hosts = r->alternateHosts(k);
        ASSERT_EQ(hosts.size(), 2);
        const bool second = r->alternateTime(k) > c.conflictAt + 1800;
        EXPECT_STREQ(hosts[0].data(), second ? "m1" : "m3") << "at " << r->alternateTime(k);
      }
      made.push_back(p->reservationId().data());
    }
    for (const std::string& id : made) drop(id);
  }
}

// Binding (126) against the reservations the negotiator made: the reservation decides the
// answer, an accepted step is bound.
TEST_F(MakeReservation, BindingAnswersByTheReservationItNames) {
  ASSERT_EQ(make(request()), 0);  // localhost.1.r of alice
  ZqMakeReservationParms* over = request();
  ASSERT_EQ(make(over), 0);  // localhost.2.r, cancelled below
  lock();
  q->cancel(find("localhost.2.r"));
  unlock();
  cmStep* s = step(job("localhost.500", "alice"), "localhost.500.0");
  auto bind = [&](const char* id, const char* user) {
    ZqBindParms p;
    p.reservationId = id;
    p.steps.insert(string("localhost.500.0"));
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &p;
      Element::route_element(o, e);
    });
    ProvenIdentity who = zqtest::provenSender(local, 1000);
    who.user = user;
    return zqtest::answerOf(zqtest::runInbound<JobBindInboundTransaction>(126, in, who, local));
  };
  EXPECT_EQ(bind("", "alice"), RESERVATION_NOT_EXIST);
  EXPECT_EQ(bind("localhost.9.r", "alice"), RESERVATION_NOT_EXIST);
  EXPECT_EQ(bind("localhost.1.r.0", "alice"), RESERVATION_NOT_EXIST) << "an occurrence of a one-time reservation";
  EXPECT_EQ(bind("localhost.2.r", "alice"), RESERVATION_WRONG_STATE);
  EXPECT_EQ(bind("localhost.1.r", "bob"), RESERVATION_NO_PERMISSION);
  EXPECT_EQ(s->reservationId.length(), 0);
  EXPECT_EQ(bind("localhost.1.r", "alice"), 0);
  EXPECT_STREQ(s->reservationId.data(), "localhost.1.r");
  EXPECT_GE(find("localhost.1.r")->locate_bound_step("localhost.500.0"), 0);
}

// --- 127 ---

class QueryReservations : public MakeReservation {
 protected:
  // The ids answered to a query of flags with the lists given.
  std::vector<std::string> query(int flags, std::vector<std::string> ids = {}, std::vector<std::string> users = {},
                                 std::vector<std::string> hosts = {}) {
    QueryParms parms;
    parms.flags = flags;
    for (auto& s : ids) parms.reservations.insert(string(s.c_str()));
    for (auto& s : users) parms.users.insert(string(s.c_str()));
    for (auto& s : hosts) parms.hosts.insert(string(s.c_str()));
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &parms;
      Element::route_element(o, e);
    });
    std::vector<char> out = zqtest::runInbound<QueryReservationsInboundTransaction>(
        127, in, zqtest::provenSender(local, 1000), local);
    ZqStream r(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    r.decode();
    int n = -1;
    std::vector<std::string> got;
    if (!r.skiprecord() || !r.route(n)) return {"no count"};
    if (!r.skiprecord()) return {"no records"};
    for (int i = 0; i < n; ++i) {
      auto* res = new Reservation;
      res->get_ref("test");
      Element* e = res;
      const bool ok = Element::route_decode(r, e) && e == res;
      got.push_back(ok ? res->id.data() : "short");
      res->rel_ref("test");
      if (!ok) return got;
    }
    return got;
  }
};

TEST_F(QueryReservations, TheFlagsChooseTheReservations) {
  EXPECT_EQ(query(0x1), std::vector<std::string>{}) << "none known: a count of 0";
  ASSERT_EQ(make(request()), 0);  // localhost.1.r, alice on m1 m2
  ZqMakeReservationParms* b = request();
  b->owner = "bob";
  b->group = "crew";
  ASSERT_EQ(make(b), 0);  // localhost.2.r, bob on m3 m4
  using V = std::vector<std::string>;
  EXPECT_EQ(query(0x1), (V{"localhost.1.r", "localhost.2.r"}));
  EXPECT_EQ(query(0x800, {"localhost.2.r"}), V{"localhost.2.r"});
  EXPECT_EQ(query(0x801, {"localhost.2.r"}), V{"localhost.2.r"}) << "the ids win over every other flag";
  EXPECT_EQ(query(0x800, {"localhost.2.r.0"}), V{}) << "ids compare whole";
  EXPECT_EQ(query(0x8, {}, {"bob"}), V{"localhost.2.r"});
  EXPECT_EQ(query(0x40, {}, {}, {"M1"}), V{"localhost.1.r"});
  EXPECT_EQ(query(0x48, {}, {"bob"}, {"m1"}), V{}) << "owner and host together";
}

}  // namespace

// --- The list exchange (131, 132): the reservations a job queue daemon keeps come back ---

class ReservationLists : public MakeReservation {
 protected:
  // A record as a job queue daemon keeps it.
  static Reservation* kept(const char* id, int64_t start, int64_t duration, std::vector<const char*> machines,
                           int state = RESERVATION_WAITING, int64_t created = kNow - 100, int update = 1,
                           const char* recurrence = nullptr, const char* host = "localhost") {
    auto* r = new Reservation;
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";
    r->group = "staff";
    r->scheddHost = host;
    r->startTime = start;
    r->duration = duration;
    r->mode = RESERVATION_FIRM;
    r->state = state;
    r->creationTime = created;
    r->updateCount = update;
    for (const char* m : machines) r->machines.insert(string(m));
    if (recurrence) { EXPECT_EQ(r->setRecurrence(recurrence, start), 0); }
    return r;
  }
  // One exchange with the daemon on localhost: its list goes in (the references given up),
  // the ids sent back come out; the reservations then known are in known().
  std::vector<std::string> exchange(std::vector<Reservation*> theirs) {
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      for (Reservation* r : theirs) {
        Element* e = r;
        Element::route_element(o, e);
      }
      Element* end = Element::allocate_int(-1);
      Element::route_element(o, end);
      Element::free_elem(end);
    });
    for (Reservation* r : theirs) r->rel_ref("test");
    std::vector<char> out = zqtest::runInbound<ReservationSyncInboundTransaction>(
        132, in, zqtest::provenSender(local, 0), local);
    ZqStream r(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    r.decode();
    std::vector<std::string> back;
    if (!r.skiprecord()) return {"no answer"};
    for (;;) {
      // The daemon object makes the library's records for these lists.
      Element* e = nullptr;
      if (!Element::route_decode(r, e)) return {"short"};
      auto* res = dynamic_cast<Reservation*>(e);
      if (res) back.push_back(res->id.data());
      Element::free_elem(e);
      if (res == nullptr) break;
    }
    return back;
  }
  std::vector<std::string> known() {
    std::vector<std::string> out;
    daemon->global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          static_cast<std::vector<std::string>*>(v)->push_back(std::string(r->id.data()) + " " +
                                                               reservation_state(r->state));
        },
        &out, nullptr);
    return out;
  }
  int removals() {
    int n = 0;
    for (int k : numbers()) n += k == 125;
    return n;
  }
};

using V = std::vector<std::string>;

TEST_F(ReservationLists, WhatTheDaemonKeepsIsTakenBackUnlessItIsOverForeignOrMalformed) {
  const int64_t soon = kNow + 3600;
  const unsigned total = cmReservation::cur_total_reservations;
  Reservation* bad_state = kept("localhost.5.r", soon, 600, {"m4"});
  bad_state->state = 7;
  Reservation* bad_mode = kept("localhost.6.r", soon, 600, {"m4"});
  bad_mode->mode = 16;
  const V back = exchange({
      kept("localhost.1.r", soon, 600, {"m1", "m2"}),
      kept("localhost.2.r", kNow - 900, 600, {"m3"}),  // ended
      kept("m1.3.r", soon, 600, {"m3"}, RESERVATION_WAITING, kNow - 100, 1, nullptr, "m1"),  // another's
      kept("localhost.4.r", kNow - 100, 600, {"m3"}, RESERVATION_ACTIVE),
      bad_state,
      bad_mode,
      kept("localhost.7.r", 60, 600, {"m4"}, RESERVATION_WAITING, kNow - 100, 1, "0 9 * * *"),
      kept("localhost.8.r", soon, 600, {"m4"}, RESERVATION_COMPLETE),
  });
  EXPECT_EQ(known(), (V{"localhost.1.r WAITING", "localhost.4.r ACTIVE", "localhost.7.r WAITING"}));
  EXPECT_EQ(back, V{}) << "nothing newer to send back";
  EXPECT_EQ(removals(), 4) << "the ended, the malformed two and the complete one; not another daemon's";
  EXPECT_EQ(cmReservation::cur_total_reservations, total + 3);
  cmReservation* active = find("localhost.4.r");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->reservation_bitmap.firstOne() >= 0, true);
  EXPECT_EQ(ms[2]->reservation_count.getReal(), 1) << "an active one holds its machines again";
}

// A series a job queue daemon keeps comes back with its alternates, and they decide who holds
// what: at the alternate's occurrence its machine is taken and the usual one is free.
TEST_F(ReservationLists, ASeriesComesBackWithItsAlternatesAndEachHoldsItsOwnWindow) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const int64_t day = 86400;
  const time_t t = static_cast<time_t>(t0);
  struct tm local;
  localtime_r(&t, &local);
  const std::string daily = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
  Reservation* series = kept("localhost.9.r", t0, 600, {"m1"}, RESERVATION_WAITING, kNow - 100, 1, daily.c_str());
  Vector<string> alt(0, 5);
  alt.insert(string("m3"));
  series->addAlternate(t0 + day, alt);
  series->expiration = t0 + 2 * day + 10;
  exchange({series});
  cmReservation* r = find("localhost.9.r");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->alternateCount(), 1);
  EXPECT_EQ(r->alternateTime(0), t0 + day);
  // Its alternate holds its occurrence's machine in the next cycle's plan.
  ReservationAllocation* placed = hard->reservation_in_resource_list(r, t0 + day);
  ASSERT_NE(placed, nullptr);
  EXPECT_TRUE(placed->alternate);
  ASSERT_EQ(placed->machines.size(), 1u);
  EXPECT_STREQ(placed->machines[0]->name().data(), "m3");

  struct Case {
    const char* host;
    int64_t start;
    int code;
  };
  const Case cases[] = {
      {"m3", t0 + day, RESERVATION_NO_RESOURCES},  // the alternate's machine at its occurrence
      {"m3", t0 + 2 * day, 0},                     // free at the next
      {"m1", t0 + day, 0},                         // the usual machine, served by the alternate then
      {"m1", t0 + 2 * day, RESERVATION_NO_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " at +" + std::to_string((c.start - t0) / day) + " days");
    ZqMakeReservationParms* p = request();
    p->startTime = c.start;
    p->reservationType = P::RESERVATION_BY_HOSTLIST;
    p->hosts.insert(string(c.host));
    EXPECT_EQ(make(p), c.code);
    drop(p->reservationId().data());
  }

  // A later one-time record of the daemon's meets the series by its machines at that time only.
  const int before = removals();
  exchange({kept("localhost.10.r", t0 + day, 600, {"m3"}, RESERVATION_WAITING, kNow - 50),
            kept("localhost.11.r", t0 + day, 600, {"m1"}, RESERVATION_WAITING, kNow - 50)});
  EXPECT_EQ(find("localhost.10.r"), nullptr) << "the alternate's machine is taken then";
  EXPECT_NE(find("localhost.11.r"), nullptr) << "the usual machine is free then";
  EXPECT_EQ(removals(), before + 1);
}

TEST_F(ReservationLists, TheNewerSideWinsAndWhatTheDaemonLacksGoesBack) {
  ASSERT_EQ(make(request()), 0);  // localhost.1.r, update count as made
  ZqMakeReservationParms* two = request();
  ASSERT_EQ(make(two), 0);  // localhost.2.r
  cmReservation* mine = find("localhost.1.r");
  ASSERT_NE(mine, nullptr);
  mine->updateCount = 5;
  const V back = exchange({
      kept("localhost.1.r", kNow + 3600, 600, {"m1", "m2"}, RESERVATION_WAITING, kNow - 100, 4),
  });
  EXPECT_EQ(back, (V{"localhost.1.r", "localhost.2.r"}));
  EXPECT_EQ(mine->updateCount, 5) << "the negotiator's copy is never changed from the daemon's";
  // As new as the negotiator's, or newer: nothing goes back.
  find("localhost.2.r")->updateCount = 9;
  EXPECT_EQ(exchange({kept("localhost.1.r", kNow + 3600, 600, {"m1", "m2"}, RESERVATION_WAITING, kNow - 100, 5),
                      kept("localhost.2.r", kNow + 3600, 600, {"m3", "m4"}, RESERVATION_WAITING, kNow - 100, 10)}),
            V{});
}

TEST_F(ReservationLists, AKnownReservationThatIsOverIsRemovedAgainNotRevived) {
  ASSERT_EQ(make(request()), 0);
  cmReservation* r = find("localhost.1.r");
  ASSERT_NE(r, nullptr);
  lock();
  q->cancel(r);
  unlock();
  r->actualEndTime = kNow - q->remove_delay;  // its removal time has come
  const int before = removals();
  EXPECT_EQ(exchange({kept("localhost.1.r", kNow + 3600, 600, {"m1", "m2"}, RESERVATION_WAITING, kNow - 100, 0)}), V{});
  EXPECT_EQ(removals(), before + 1);
  EXPECT_EQ(r->state, RESERVATION_CANCEL);
}

// Conflicts with what the negotiator already knows: an active reservation always stays; else
// the older one, unless the received one is active. Single and recurring ones alike.
// A series comes back with the current occurrence its job queue daemon kept: that occurrence
// goes on as it was kept (a change of it alone moved and lengthened it and gave it another
// machine), unless it is over or removed, when the schedule gives the next.
TEST_F(ReservationLists, ASeriesGoesOnWithTheOccurrenceItsDaemonKept) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const time_t t = static_cast<time_t>(t0);
  struct tm local;
  localtime_r(&t, &local);
  const std::string daily = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
  const int64_t day = 86400;
  struct Case {
    const char* what;
    int64_t start, duration;  // the kept occurrence 0, on m2
    bool removed;             // occurrence 0 was removed one by one
    const char* usual;        // the series' machine (one each: they do not conflict)
  };
  const std::string moved = std::to_string(t0 + 1800);
  const std::string first = std::to_string(t0), second = std::to_string(t0 + day);
  const struct {
    Case c;
    std::string want;
  } cases[] = {
      {{"kept as changed", t0 + 1800, 1200, false, "m1"}, ".0 " + moved + " 1200 m2"},
      {{"kept but over", kNow - 2000, 900, false, "m3"}, ".0 " + first + " 600 m3"},
      {{"kept but removed", t0 + 1800, 1200, true, "m4"}, ".1 " + second + " 600 m4"},
  };
  int n = 90;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.c.what);
    const std::string id = "localhost." + std::to_string(++n) + ".r";
    Reservation* series = kept(id.c_str(), t0, 600, {each.c.usual}, RESERVATION_WAITING, kNow - 100, 1, daily.c_str());
    if (each.c.removed) series->cancelledOccurrences.insert(0);
    Reservation* occ = kept((id + ".0").c_str(), each.c.start, each.c.duration, {"m2"});
    occ->isOccurrence = 1;
    occ->occurrenceId = 0;
    series->setFirstOccurrence(occ);
    occ->rel_ref("test");
    exchange({series});
    cmReservation* r = find(id);
    ASSERT_NE(r, nullptr);
    Reservation* o = r->getFirstOccurrence();
    ASSERT_NE(o, nullptr);
    std::string got = std::string(o->id.data()).substr(id.size()) + " " + std::to_string(o->startTime) + " " +
                      std::to_string(o->duration);
    for (int i = 0; i < o->machines.size(); ++i) got += std::string(" ") + o->machines[i].data();
    EXPECT_EQ(got, each.want);
    EXPECT_EQ(q->setup_queue.count(), n - 90) << "each current occurrence waits for its set-up";
  }
}

// After a negotiator restart the modes a series can no longer honour are its current
// occurrence's, judged by that occurrence's state: the occurrence keeps the modes its job
// queue daemon kept with it (a change of it alone may have set them) unless its state forbids
// them; the series keeps its own for the occurrences after it. A reset goes back to the daemon
// and the owner is mailed about the occurrence.
TEST_F(ReservationLists, AnAdoptedSeriesLosesOnlyTheModesItsCurrentOccurrenceCannotHonour) {
  constexpr int S = RESERVATION_SHARED, I = RESERVATION_REMOVE_ON_IDLE, F = RESERVATION_FIRM;
  const std::string mailPath = QueuesFixture::cluster->dir() + "/mail.modes";
  std::remove(mailPath.c_str());
  FileMailer mailer(mailPath.c_str());
  Mailer::install(&mailer);
  struct Case {
    const char* what;
    int seriesMode, state;
    int64_t start;  // the kept occurrence's (q->setup_time is 60)
    int keptMode, wantMode;
  } const cases[] = {
      {"waiting, set-up ahead: its own modes kept", F, RESERVATION_WAITING, kNow + 3600, F | S | I, F | S | I},
      {"waiting, set-up passed", F | S, RESERVATION_WAITING, kNow + 30, F | S, F},
      {"set up", F, RESERVATION_SETUP, kNow + 30, F | I, F},
      {"active", F | S | I, RESERVATION_ACTIVE, kNow - 120, F | S | I, F},
      {"active and shared", F, RESERVATION_ACTIVE_SHARED, kNow - 120, F | S | I, F | S},
      {"active and shared, shared alone", F, RESERVATION_ACTIVE_SHARED, kNow - 120, F | S, F | S},
  };
  int n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "localhost." + std::to_string(++n) + ".r";
    const int64_t t0 = c.start / 60 * 60;
    const time_t t = static_cast<time_t>(t0);
    struct tm local;
    localtime_r(&t, &local);
    const std::string daily = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
    Reservation* series = kept(id.c_str(), t0, 1200, {"m1"}, RESERVATION_WAITING, kNow - 100, 1, daily.c_str());
    series->mode = c.seriesMode;
    Reservation* occ = kept((id + ".0").c_str(), t0, 1200, {"m1"}, c.state);
    occ->isOccurrence = 1;
    occ->occurrenceId = 0;
    occ->mode = c.keptMode;
    series->setFirstOccurrence(occ);
    occ->rel_ref("test");
    std::remove(mailPath.c_str());
    const V back = exchange({series});
    cmReservation* r = find(id);
    ASSERT_NE(r, nullptr);
    Reservation* o = r->getFirstOccurrence();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->mode, c.wantMode);
    EXPECT_EQ(r->mode, c.seriesMode) << "the series keeps its modes for its later occurrences";
    const bool reset = c.wantMode != c.keptMode;
    EXPECT_EQ(back, reset ? V{id} : V{});
    std::ifstream in(mailPath);
    std::stringstream text;
    text << in.rdbuf();
    if (reset)
      EXPECT_NE(text.str().find("2544-809 Reservation " + id + ".0 was received from the"), std::string::npos)
          << text.str();
    else
      EXPECT_EQ(text.str(), "");
    drop(id);
  }
  Mailer::install(nullptr);
  std::remove(mailPath.c_str());
}

TEST_F(ReservationLists, ConflictsAreSettledByStateAndAge) {
  struct Case {
    const char* what;
    int knownState;
    int64_t knownCreated;
    const char* knownRecurrence;
    int64_t receivedStart;
    int receivedState;
    int64_t receivedCreated;
    const char* receivedRecurrence;
    const char* machine;
    bool receivedStays;
  };
  // On a whole minute: occurrences fall on whole minutes.
  const int64_t at = (kNow + 3600) / 60 * 60;
  const Case cases[] = {
      {"A: no shared machine", RESERVATION_WAITING, kNow - 10, nullptr, at, RESERVATION_WAITING, kNow - 5, nullptr,
       "m3", true},
      {"A: touching in time", RESERVATION_WAITING, kNow - 10, nullptr, at + 600, RESERVATION_WAITING, kNow - 50,
       nullptr, "m1", true},
      {"A: the known one is older", RESERVATION_WAITING, kNow - 10, nullptr, at, RESERVATION_WAITING, kNow - 5,
       nullptr, "m1", false},
      {"A: the received one is older", RESERVATION_WAITING, kNow - 10, nullptr, at, RESERVATION_WAITING, kNow - 50,
       nullptr, "m1", true},
      {"A: the received one is active", RESERVATION_WAITING, kNow - 10, nullptr, at - 300, RESERVATION_ACTIVE,
       kNow - 5, nullptr, "m1", true},
      {"A: the known one is active", RESERVATION_ACTIVE, kNow - 10, nullptr, kNow - 60, RESERVATION_ACTIVE, kNow - 50,
       nullptr, "m1", false},
      {"B: a daily series meets the known one", RESERVATION_WAITING, kNow - 10, nullptr, at,
       RESERVATION_WAITING, kNow - 5, "daily", "m1", false},
      {"B: an older daily series", RESERVATION_WAITING, kNow - 10, nullptr, at, RESERVATION_WAITING,
       kNow - 50, "daily", "m1", true},
      {"C: the known daily series is older", RESERVATION_WAITING, kNow - 10, "daily", at, RESERVATION_WAITING,
       kNow - 5, nullptr, "m1", false},
      {"D: two daily series at the same hour", RESERVATION_WAITING, kNow - 10, "daily", at + 86400,
       RESERVATION_WAITING, kNow - 5, "daily", "m1", false},
      {"D: the received series is older", RESERVATION_WAITING, kNow - 10, "daily", at + 86400, RESERVATION_WAITING,
       kNow - 50, "daily", "m1", true},
  };
  // A daily recurrence at the minute of the known start.
  const time_t t = static_cast<time_t>(at);
  struct tm local;
  localtime_r(&t, &local);
  const std::string daily = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string knownId = "localhost." + std::to_string(100 + n) + ".r";
    const std::string receivedId = "localhost." + std::to_string(200 + n) + ".r";
    ++n;
    // The known one, entered as a restart's first exchange would have entered it.
    const char* kr = c.knownRecurrence ? daily.c_str() : nullptr;
    Reservation* k = kept(knownId.c_str(), c.knownState == RESERVATION_ACTIVE ? kNow - 60 : at, 600, {"m1", "m2"},
                          c.knownState, c.knownCreated, 1, kr);
    // Both in one exchange would not be compared: the known one comes first.
    (void)exchange({k});
    ASSERT_NE(find(knownId), nullptr);
    const char* rr = c.receivedRecurrence ? daily.c_str() : nullptr;
    Reservation* r = kept(receivedId.c_str(), c.receivedStart, 600, {c.machine}, c.receivedState, c.receivedCreated, 1, rr);
    (void)exchange({r});
    cmReservation* got = find(receivedId);
    cmReservation* old = find(knownId);
    EXPECT_EQ(got != nullptr, c.receivedStays);
    if (c.receivedStays && strcmp(c.machine, "m1") == 0) {
      ASSERT_NE(old, nullptr);
      EXPECT_EQ(old->state == RESERVATION_CANCEL, c.knownState != RESERVATION_ACTIVE) << "the loser is cancelled";
    }
    // Out of the way of the next case.
    for (cmReservation* x : {got, old}) {
      if (x == nullptr) continue;
      lock();
      q->cancel(x);
      unlock();
      string key = x->id;
      x->removeAllMachines();
      daemon->global_reservation_path.dequeue(&key);
    }
  }
}
