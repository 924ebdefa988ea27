// Changing (124) and removing (125) advance reservations, in process on the reservation
// fixture's cluster and the fake clock: the answer of each check, a refusal leaving the
// reservation's text, its queues, the machines' holds and the counts as they were, who may
// change and remove what, the times on the clock after a change, and the occurrences a
// removal cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm/trans/ReservationChange.h"
#include "cm/trans/ReservationRemove.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/ReservationFixture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest_reservations::MakeReservation;
using P = ZqReservationParms;
using C = ZqChangeReservationParms;

Vector<string> hostsOf(std::initializer_list<const char*> l) {
  Vector<string> v(0, 5);
  for (const char* n : l) v.insert(string(n));
  return v;
}

class ChangeReservation : public MakeReservation {
 public:
  // The answer to a change sent by user (the proven sender).
  int change(ZqChangeReservationParms& p, const char* user = "alice") {
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &p;
      Element::route_element(o, e);
    });
    ProvenIdentity who = zqtest::provenSender(local, 1000);
    who.user = user;
    return zqtest::answerOf(zqtest::runInbound<ChangeReservationInboundTransaction>(124, in, who, local));
  }
  // A removal sent by user; its answer.
  int remove(ZqRemoveReservationParms& p, const char* user = "alice") {
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &p;
      Element::route_element(o, e);
    });
    ProvenIdentity who = zqtest::provenSender(local, 1000);
    who.user = user;
    return zqtest::answerOf(zqtest::runInbound<RemoveReservationInboundTransaction>(125, in, who, local));
  }
  // Everything a refused change must leave: the record's text, its queues and path, each
  // machine's hold, the counts and the orders sent.
  std::string whole(const std::string& id) {
    std::string out;
    lock();
    cmReservation* r = find(id);
    if (r) {
      string text;
      out += r->to_string(text).data();
      out += " setup=" + std::to_string(q->setup_queue.count()) + " start=" + std::to_string(q->start_queue.count()) +
             " end=" + std::to_string(q->end_queue.count()) + " active=" + std::to_string(q->active_reservation_path.count()) +
             " remove=" + std::to_string(q->remove_queue.count());
      out += " mode=" + std::to_string(r->mode) + " lead=" + std::to_string(r->setup_lead) + " cancelled=";
      for (int i = 0; i < r->cancelledOccurrences.size(); ++i) out += std::to_string(r->cancelledOccurrences[i]) + ",";
      out += " pending=";
      for (int i = 0; i < r->pendingRemoval.size(); ++i) out += std::to_string(r->pendingRemoval[i]) + ",";
    }
    for (cmMachine* m : ms) out += " " + std::string(m->name().data()) + "=" + std::to_string(m->reservation_count.getReal());
    unlock();
    return out + " " + snapshot();
  }
  // localhost.N.r of alice on m1 m2, an hour ahead for ten minutes.
  std::string made(std::function<void(ZqMakeReservationParms*)> shape = nullptr) {
    ZqMakeReservationParms* p = request();
    if (shape) shape(p);
    EXPECT_EQ(make(p), 0);
    return p->reservationId().data();
  }
  // A daily series of alice on one machine whose first occurrence starts at t0.
  std::string dailySeries(int64_t t0) {
    const time_t t = static_cast<time_t>(t0);
    struct tm local;
    localtime_r(&t, &local);
    return made([&](ZqMakeReservationParms* p) {
      p->startTime = t0;
      p->recurrence = (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
      p->nodeCount = 1;
    });
  }
  // A reservation of alice's on the hosts, from start for ten minutes.
  std::string takenAt(int64_t start, const Vector<string>& hosts) {
    return made([&](ZqMakeReservationParms* p) {
      p->startTime = start;
      p->reservationType = P::RESERVATION_BY_HOSTLIST;
      p->hosts = hosts;
    });
  }
  // The answers to a change of series id by one machine more, and to a change of its current
  // occurrence alone onto the hosts.
  int oneMachineMore(const std::string& id) {
    ZqChangeReservationParms more;
    more.reservationId = id.c_str();
    more.resourcesKind = ZqChangeReservationParms::RESERVATION_ADD_NUM_NODE;
    more.nodeCount = 1;
    return change(more);
  }
  int currentOccurrenceOnto(const std::string& id, const Vector<string>& hosts) {
    ZqChangeReservationParms mine;
    mine.reservationId = id.c_str();
    mine.singleOccurrence = 1;
    mine.resourcesKind = ZqChangeReservationParms::RESERVATION_BY_HOSTLIST;
    mine.hosts = hosts;
    return change(mine);
  }
  void toState(int64_t when, TimeDelayQueue& queue, cmReservation* r, int want) {
    ASSERT_TRUE(advance_settled(clock_, (when - clock_.now_s()) * 1000));
    // The queue's thread sets the state under the reservation's lock: read it there too.
    auto state = [&] {
      r->readLock("test");
      const int s = r->state;
      r->unlock("test");
      return s;
    };
    ASSERT_TRUE(spin_until([&] { return state() == want; })) << reservation_state(state());
    queue.wait_till_inactive();
  }
};

// The checks of a change to a waiting reservation (alice's, m1 m2, an hour ahead for ten
// minutes): each answers its code; a refusal leaves everything as it was, a change what it asked.
TEST_F(ChangeReservation, EachCheckAnswersItsCodeAndARefusalChangesNothing) {
  struct Case {
    const char* what;
    const char* user;
    std::function<void(C&, ChangeReservation*)> ask;
    int code;
    std::function<void(cmReservation*)> then;  // for a change made
    const char* logged;
  };
  const Case cases[] = {
      {"another user's reservation", "bob", [](C& c, auto*) { c.durationKind = 2, c.durationValue = 1200; },
       RESERVATION_NO_PERMISSION, nullptr, "bob has no permission to change reservation"},
      {"a reservation that does not exist", "alice", [](C& c, auto*) { c.reservationId = "localhost.99.r"; },
       RESERVATION_NOT_EXIST, nullptr, "RESERVATION_NOT_EXIST"},
      {"the owner naming a new owner", "alice", [](C& c, auto*) { c.ownerFlag = 1, c.newOwner = "bob"; },
       RESERVATION_NO_PERMISSION, nullptr, "Only a ZQ admin is allowed to do that."},
      {"the owner naming himself", "alice", [](C& c, auto*) { c.ownerFlag = 1, c.newOwner = "alice"; }, 0,
       nullptr, "number_of_requested_changes == 0"},
      {"an administrator naming a new owner", "opadmin", [](C& c, auto*) { c.ownerFlag = 1, c.newOwner = "bob"; }, 0,
       [](cmReservation* r) {
         EXPECT_STREQ(r->owner.data(), "bob");
         EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 0);
         EXPECT_EQ(cmModel::the().do_get_user("bob")->reservation_count, 1);
       },
       nullptr},
      {"a new owner and group that may own none", "opadmin",
       [](C& c, auto*) { c.ownerFlag = 1, c.newOwner = "nores", c.groupFlag = 1, c.newGroup = "nogroup"; },
       RESERVATION_NO_PERMISSION, nullptr, "The new user/group combination can not own a reservation"},
      {"the owner's own group", "alice", [](C& c, auto*) { c.groupFlag = 1, c.newGroup = "forever"; }, 0,
       [](cmReservation* r) { EXPECT_STREQ(r->group.data(), "forever"); }, nullptr},
      {"a group that is not the owner's", "alice", [](C& c, auto*) { c.groupFlag = 1, c.newGroup = "crew"; },
       RESERVATION_NO_PERMISSION, nullptr, "is not a member of group crew"},
      {"a group at its limit", "alice", [](C& c, auto*) { c.groupFlag = 1, c.newGroup = "full"; },
       RESERVATION_GROUP_LIMIT_EXCEEDED, nullptr, "RESERVATION_GROUP_LIMIT_EXCEEDED"},
      {"a longer duration", "alice", [](C& c, auto*) { c.durationKind = 3, c.durationValue = 1800; }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->duration, 2400); }, nullptr},
      {"a duration past the int range", "alice", [](C& c, auto*) { c.durationKind = 3, c.durationValue = INT_MAX; },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "start_time = "},
      {"a duration of 0", "alice", [](C& c, auto*) { c.durationKind = 2, c.durationValue = 0; },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, nullptr},
      {"a start an hour later", "alice", [](C& c, auto*) { c.startKind = 1, c.startValue = 3600; }, 0,
       [](cmReservation* r) {
         EXPECT_EQ(r->startTime, kNow + 7200);
         EXPECT_EQ(r->setupBeginTime(), kNow + 7200 - 60);
         EXPECT_EQ(names(r), "m1 m2") << "its own machines are free in the new window";
       },
       nullptr},
      {"a start whose set-up would be past", "alice", [](C& c, auto*) { c.startKind = 0, c.startValue = kNow + 30; },
       RESERVATION_TOO_CLOSE, nullptr, "New reservation start_time can't be in the past"},
      {"a user's start inside the least advance", "alice",
       [](C& c, auto* t) { t->q->min_advance_minutes = 30, c.startKind = 0, c.startValue = kNow + 600; },
       RESERVATION_TOO_CLOSE, nullptr, "RESERVATION_MIN_ADVANCE_TIME"},
      {"an administrator's start inside the least advance", "opadmin",
       [](C& c, auto* t) { t->q->min_advance_minutes = 30, c.startKind = 0, c.startValue = kNow + 600; }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->startTime, kNow + 600); }, nullptr},
      {"a start onto another reservation's machines", "alice",
       [](C& c, auto* t) {
         t->made([](ZqMakeReservationParms* p) {
           p->startTime = kNow + 9000, p->reservationType = P::RESERVATION_BY_HOSTLIST, p->hosts = hostsOf({"m1"});
         });
         c.startKind = 0, c.startValue = kNow + 9000;
       },
       RESERVATION_NO_RESOURCES, nullptr, "Unable to change time period of reservation"},
      {"no machines added or taken", "alice", [](C& c, auto*) { c.resourcesKind = 5, c.nodeCount = 0; }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m1 m2"); }, "number of nodes to add/delete is 0"},
      {"one machine fewer", "alice", [](C& c, auto*) { c.resourcesKind = 5, c.nodeCount = -1; }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m1"); }, nullptr},
      {"two machines more", "alice", [](C& c, auto*) { c.resourcesKind = 5, c.nodeCount = 2; }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m1 m2 m3 m4"); }, nullptr},
      {"three machines more than there are", "alice", [](C& c, auto*) { c.resourcesKind = 5, c.nodeCount = 3; },
       RESERVATION_NO_RESOURCES, nullptr, "Failed to select 3 new reserved nodes"},
      {"every machine taken away", "alice", [](C& c, auto*) { c.resourcesKind = 5, c.nodeCount = -2; },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "RESERVATION_ADD_NUM_NODE"},
      {"every reserved host deleted", "alice", [](C& c, auto*) { c.resourcesKind = 8, c.hosts = hostsOf({"m1", "m2"}); },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "is not less than the total number of reserved nodes(2)"},
      {"all but one deleted", "alice", [](C& c, auto*) { c.resourcesKind = 8, c.hosts = hostsOf({"m1"}); }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m2"); }, nullptr},
      {"a host deleted that is not reserved", "alice", [](C& c, auto*) { c.resourcesKind = 8, c.hosts = hostsOf({"m3"}); },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "must be a reserved node of reservation"},
      {"a reserved host added", "alice", [](C& c, auto*) { c.resourcesKind = 7, c.hosts = hostsOf({"m2"}); },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "Nodes to be added can't be a reserved node already."},
      {"a free host added", "alice", [](C& c, auto*) { c.resourcesKind = 7, c.hosts = hostsOf({"m4"}); }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m1 m2 m4"); }, nullptr},
      {"a host list naming one twice", "alice", [](C& c, auto*) { c.resourcesKind = 6, c.hosts = hostsOf({"m3", "M3"}); },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "is named twice"},
      {"a host list with an unknown host", "alice",
       [](C& c, auto*) { c.resourcesKind = 6, c.hosts = hostsOf({"m3", "nosuch"}); }, RESERVATION_HOST_NOT_FOUND, nullptr,
       nullptr},
      {"a new host list", "alice", [](C& c, auto*) { c.resourcesKind = 6, c.hosts = hostsOf({"m2", "m3", "m4"}); }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m2 m3 m4"); }, "2 to be added; 1 to be deleted; 3 to be selected."},
      {"more machines by count than there are", "alice", [](C& c, auto*) { c.resourcesKind = 4, c.nodeCount = 5; },
       RESERVATION_NO_RESOURCES, nullptr, nullptr},
      {"an empty user list", "alice", [](C& c, auto*) { c.userListKind = RESERVATION_ADD_USERS; },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, "user_list.size() = 0"},
      {"users added", "alice", [](C& c, auto*) { c.userListKind = RESERVATION_ADD_USERS, c.users = hostsOf({"carol"}); }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->canUse("carol", "x"), 1); }, nullptr},
      {"soft binding on a shared firm reservation", "alice", [](C& c, auto*) { c.bindingMethod = 8; }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->mode, RESERVATION_SHARED | RESERVATION_SOFT); }, nullptr},
      {"remove on idle on", "alice", [](C& c, auto*) { c.removeOnIdle = 1; }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->mode, RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE | RESERVATION_FIRM); },
       "Turn on remove on idle mode of reservation"},
      {"an unknown binding method", "alice", [](C& c, auto*) { c.bindingMethod = 5; },
       RESERVATION_REQUEST_DATA_NOT_VALID, nullptr, nullptr},
      {"only an expiration, on a one-time reservation", "alice", [](C& c, auto*) { c.expiration = kNow + 86400; }, 0,
       [](cmReservation* r) { EXPECT_EQ(r->startTime, kNow + 3600); }, nullptr},
      {"a single occurrence of a one-time reservation", "alice", [](C& c, auto*) { c.singleOccurrence = 1; },
       RESERVATION_NOT_EXIST, nullptr, "first ocurrence doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q->min_advance_minutes = 0;
    const std::string id = made([](ZqMakeReservationParms* p) { p->mode = RESERVATION_SHARED; });
    const std::string before = whole(id);
    ZqChangeReservationParms p;
    p.reservationId = id.c_str();
    c.ask(p, this);
    const std::string pending = whole(id);  // after what the case itself set up
    LogCapture log(D_ALWAYS | D_RES_TRACE);
    EXPECT_EQ(change(p, c.user), c.code);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    cmReservation* r = find(id);
    ASSERT_NE(r, nullptr);
    if (c.code != 0) {
      EXPECT_EQ(whole(id), pending);
    } else {
      if (c.then) c.then(r);
      EXPECT_EQ(numbers().back(), 124) << "the changed reservation goes to its job queue daemon";
    }
    (void)before;
    std::vector<std::string> all;
    daemon->global_reservation_path.scan(
        [](cmReservation* x, void* v, void*) { static_cast<std::vector<std::string>*>(v)->push_back(x->id.data()); },
        &all, nullptr);
    for (const std::string& each : all) drop(each);
  }
}

// An active reservation: its start stays, machines may be added, not taken by count; a longer
// one ends later on the clock, and a refused addition leaves its machines held.
TEST_F(ChangeReservation, AnActiveReservationEndsWhenItsChangedDurationSays) {
  const std::string id = made();
  cmReservation* r = find(id);
  toState(kNow + 3540, q->setup_queue, r, RESERVATION_SETUP);
  toState(kNow + 3600, q->start_queue, r, RESERVATION_ACTIVE);
  EXPECT_EQ(ms[0]->reservation_count.getReal(), 1);

  struct Case {
    const char* what;
    std::function<void(C&)> ask;
    int code;
  };
  const Case refused[] = {
      {"a start change", [](C& c) { c.startKind = 1, c.startValue = 600; }, RESERVATION_WRONG_STATE},
      {"machines taken by count", [](C& c) { c.resourcesKind = 5, c.nodeCount = -1; }, RESERVATION_WRONG_STATE},
      {"a new host list", [](C& c) { c.resourcesKind = 6, c.hosts = hostsOf({"m3"}); }, RESERVATION_WRONG_STATE},
      {"a host added that another reservation holds", [](C& c) { c.resourcesKind = 7, c.hosts = hostsOf({"m3"}); },
       RESERVATION_NO_RESOURCES},
  };
  // m3 is another's from now on.
  made([](ZqMakeReservationParms* p) {
    p->startTime = kNow + 3700, p->reservationType = P::RESERVATION_BY_HOSTLIST, p->hosts = hostsOf({"m3"});
  });
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string before = whole(id);
    ZqChangeReservationParms p;
    p.reservationId = id.c_str();
    c.ask(p);
    EXPECT_EQ(change(p), c.code);
    EXPECT_EQ(whole(id), before);
  }
  EXPECT_EQ(ms[0]->reservation_count.getReal(), 1) << "the refused addition left its machines held";

  ZqChangeReservationParms more;
    more.reservationId = id.c_str();
  more.resourcesKind = 7;
  more.hosts = hostsOf({"m4"});
  ASSERT_EQ(change(more), 0);
  EXPECT_EQ(names(r), "m1 m2 m4");
  EXPECT_EQ(ms[3]->reservation_count.getReal(), 1) << "an added machine is held at once";

  ZqChangeReservationParms longer;
    longer.reservationId = id.c_str();
  longer.durationKind = 3;
  longer.durationValue = 1800;
  ASSERT_EQ(change(longer), 0);
  ASSERT_TRUE(advance_settled(clock_, (kNow + 4200 + 5 - clock_.now_s()) * 1000));
  q->end_queue.wait_till_inactive();
  EXPECT_EQ(r->state, RESERVATION_ACTIVE) << "the old end passed";
  toState(kNow + 6000, q->end_queue, r, RESERVATION_COMPLETE);
  EXPECT_EQ(ms[0]->reservation_count.getReal(), 0);
}

// Stopping the queues while a firing waits for "Update Queues": the firing ends first, and the
// hold it takes is given back with the others, once, so that only the reservation tree is left
// holding the reservation.
TEST_F(ChangeReservation, StoppingTheQueuesGivesBackTheHoldsOfAFiringStillUnderWay) {
  const std::string id = made();
  cmReservation* r = find(id);
  toState(kNow + 3540, q->setup_queue, r, RESERVATION_SETUP);
  lock();
  ASSERT_TRUE(advance_settled(clock_, (kNow + 3600 - clock_.now_s()) * 1000));
  std::thread stopper([this] { q->stop(); });
  // Long enough for a stop that does not wait for the firing to give the holds back first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unlock();
  stopper.join();
  EXPECT_EQ(r->display_ref(), 1) << reservation_state(r->state);
}

// A reservation not yet started is not on the end queue: a longer duration leaves it off it,
// and a later start re-files it on the set-up queue, so that its set-up fires then.
TEST_F(ChangeReservation, AWaitingReservationIsReFiledByItsNewTimes) {
  const std::string id = made();
  cmReservation* r = find(id);
  ZqChangeReservationParms later;
    later.reservationId = id.c_str();
  later.startKind = 1;
  later.startValue = 3600;
  later.durationKind = 2;
  later.durationValue = 1200;
  ASSERT_EQ(change(later), 0);
  EXPECT_EQ(q->end_queue.count(), 0);
  EXPECT_EQ(q->setup_queue.count(), 1);
  ASSERT_TRUE(advance_settled(clock_, (kNow + 3540 + 5 - clock_.now_s()) * 1000));
  q->setup_queue.wait_till_inactive();
  EXPECT_EQ(r->state, RESERVATION_WAITING) << "the old set-up time passed";
  toState(kNow + 7140, q->setup_queue, r, RESERVATION_SETUP);
  toState(kNow + 7200, q->start_queue, r, RESERVATION_ACTIVE);
  toState(kNow + 8400, q->end_queue, r, RESERVATION_COMPLETE);
}

// A daily series: its whole start cannot be shifted, its current occurrence alone can; the
// series is the one logged, answered and sent.
TEST_F(ChangeReservation, ASingleOccurrenceChangeLeavesTheSeriesAnsweredAndSent) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const std::string id = dailySeries(t0);
  cmReservation* r = find(id);
  const std::string before = whole(id);
  ZqChangeReservationParms shift;
    shift.reservationId = id.c_str();
  shift.startKind = 1;
  shift.startValue = 3600;
  EXPECT_EQ(change(shift), RESERVATION_REQUEST_DATA_NOT_VALID) << "a series is not moved by an amount";
  EXPECT_EQ(whole(id), before);

  const size_t sent = numbers().size();
  shift.singleOccurrence = 1;
  LogCapture log(D_RES_TRACE);
  ASSERT_EQ(change(shift), 0);
  EXPECT_TRUE(log.contains("RES: reservation " + id + " last modified by alice."));
  EXPECT_EQ(r->getFirstOccurrence()->startTime, t0 + 3600);
  EXPECT_EQ(r->startTime, t0) << "the series keeps its schedule";
  ASSERT_EQ(numbers().size(), sent + 1);
  EXPECT_EQ(numbers().back(), 124);

  ZqChangeReservationParms overlap;
    overlap.reservationId = id.c_str();
  overlap.singleOccurrence = 1;
  overlap.durationKind = 2;
  overlap.durationValue = 86400;
  EXPECT_EQ(change(overlap), RESERVATION_OCCURRENCE_OVERLAP);
}

// Machines on which steps bound to the reservation run are kept: a count taken away comes
// from the others, a listed one refuses the change.
TEST_F(ChangeReservation, MachinesRunningBoundStepsAreNotGivenUp) {
  const std::string id = made([](ZqMakeReservationParms* p) { p->nodeCount = 4; });
  cmReservation* r = find(id);
  ASSERT_EQ(names(r), "m1 m2 m3 m4");
  for (cmMachine* m : {ms[2], ms[3]}) {
    cmStep* s = placed((std::string("localhost.3") + m->name().data() + ".0").c_str(), Step::RUNNING, {{m}});
    s->reservationId = id.c_str();
  }
  ZqChangeReservationParms two;
  two.reservationId = id.c_str();
  two.resourcesKind = 5;
  two.nodeCount = -2;
  ASSERT_EQ(change(two), 0);
  EXPECT_EQ(names(r), "m3 m4") << "the last names that run no bound step went";

  const std::string before = whole(id);
  ZqChangeReservationParms one;
  one.reservationId = id.c_str();
  one.resourcesKind = 5;
  one.nodeCount = -1;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(change(one), RESERVATION_NO_PERMISSION);
  EXPECT_TRUE(log.contains("Can't find enough nodes with no bound steps running"));
  ZqChangeReservationParms listed;
  listed.reservationId = id.c_str();
  listed.resourcesKind = 8;
  listed.hosts = hostsOf({"m3"});
  EXPECT_EQ(change(listed), RESERVATION_NO_PERMISSION);
  EXPECT_TRUE(log.contains("m3 is running bound steps"));
  EXPECT_EQ(whole(id), before);
}

// A change by job step takes the step's machines and binds the steps of its job that asked
// for the reservation.
TEST_F(ChangeReservation, AChangeByJobStepBindsItsSteps) {
  const std::string id = made();
  cmStep* s = step(job("localhost.400", "alice"), "localhost.400.0");
  lock();
  Step::writeLock(s, "test", __LINE__);
  daemon->dequeue_step(s);
  s->requestedReservationId = "MAKERES";
  daemon->enqueue_step(s);
  Step::unlock(s, "test", __LINE__);
  unlock();
  ZqChangeReservationParms theirs;
  theirs.reservationId = id.c_str();
  theirs.resourcesKind = 9;
  theirs.jobStep = "localhost.400.0";
  EXPECT_EQ(change(theirs, "opadmin"), 0) << "an administrator may name another's step";
  ZqChangeReservationParms byStep;
  byStep.reservationId = id.c_str();
  byStep.resourcesKind = 9;
  byStep.jobStep = "localhost.400.0";
  cmStep* other = step(job("localhost.401", "bob"), "localhost.401.0");
  (void)other;
  ZqChangeReservationParms bobs;
  bobs.reservationId = id.c_str();
  bobs.resourcesKind = 9;
  bobs.jobStep = "localhost.401.0";
  EXPECT_EQ(change(bobs), RESERVATION_NO_PERMISSION) << "the owner names another user's step";
  ASSERT_EQ(change(byStep), 0);
  EXPECT_STREQ(s->reservationId.data(), id.c_str());
  EXPECT_EQ(find(id)->machines.size(), 1);
  EXPECT_GE(find(id)->locate_bound_step("localhost.400.0"), 0);
}

// The whole of a daily series: its expiration, its recurrence and its duration.
TEST_F(ChangeReservation, ASeriesChangeIsHeldAgainstItsOccurrences) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const int64_t day = 86400;
  struct Case {
    const char* what;
    std::function<void(C&)> ask;
    int code;
    std::function<void(cmReservation*)> then;
  };
  const Case cases[] = {
      {"an expiration already past", [](C& c) { c.expiration = kNow - 10; }, RESERVATION_REQUEST_DATA_NOT_VALID, nullptr},
      {"an expiration before the next start", [t0](C& c) { c.expiration = t0 - 10; }, RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"an expiration two days on", [t0, day](C& c) { c.expiration = t0 + 2 * day; }, 0,
       [t0, day](cmReservation* r) { EXPECT_EQ(r->expiration, t0 + 2 * day); }},
      {"a duration of 23 hours", [](C& c) { c.durationKind = 2, c.durationValue = 23 * 3600; }, 0,
       [](cmReservation* r) {
         EXPECT_EQ(r->duration, 23 * 3600);
         EXPECT_EQ(r->getFirstOccurrence()->duration, 23 * 3600) << "the waiting occurrence is made again";
       }},
      {"a duration of a day", [](C& c) { c.durationKind = 2, c.durationValue = 86400; }, RESERVATION_OCCURRENCE_OVERLAP,
       nullptr},
      {"an absolute start", [t0](C& c) { c.startKind = 0, c.startValue = t0 + 600; }, RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"an hourly recurrence", [](C& c) { c.recurrence = "0 * * * *"; }, 0,
       [](cmReservation* r) {
         EXPECT_STREQ(r->schedule->to_crontab_text().data(), "0 * * * *");
         EXPECT_EQ(r->getFirstOccurrence()->startTime % 3600, 0);
       }},
      {"an unreadable recurrence", [](C& c) { c.recurrence = "99 * * * *"; }, RESERVATION_REQUEST_DATA_NOT_VALID, nullptr},
      {"one host deleted", [](C& c) { c.resourcesKind = 8, c.hosts = hostsOf({"m1"}); }, 0,
       [](cmReservation* r) { EXPECT_EQ(names(r), "m2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const time_t t = static_cast<time_t>(t0);
    struct tm local;
    localtime_r(&t, &local);
    const std::string id = made([&](ZqMakeReservationParms* p) {
      p->startTime = t0;
      p->recurrence = (std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *").c_str();
    });
    const std::string before = whole(id);
    ZqChangeReservationParms p;
    p.reservationId = id.c_str();
    c.ask(p);
    EXPECT_EQ(change(p), c.code);
    if (c.code != 0)
      EXPECT_EQ(whole(id), before);
    else if (c.then)
      c.then(find(id));
    EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 1);
    drop(id);
  }
}

// A series given a second machine when one is free at each occurrence but none over the whole
// series: the first occurrence's machines become the series', the occurrence where one of them
// is taken gets an alternate. A change of the current occurrence's machines is recorded on the
// series, so that a later change of the series, which makes the waiting occurrence again,
// keeps it.
TEST_F(ChangeReservation, SeriesMachinesGetAlternatesAndAnOccurrenceKeepsItsOwnMachines) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const int64_t day = 86400;
  const std::string id = dailySeries(t0);
  cmReservation* r = find(id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(names(r), "m1");
  takenAt(t0 + day, hostsOf({"m2", "m3"}));
  takenAt(t0 + 2 * day, hostsOf({"m4"}));
  ASSERT_EQ(oneMachineMore(id), 0);
  EXPECT_EQ(names(r), "m1 m2");
  ASSERT_EQ(r->alternateCount(), 1);
  EXPECT_EQ(r->alternateTime(0), t0 + day);
  Vector<string> alt = r->alternateHosts(0);
  ASSERT_EQ(alt.size(), 2);
  EXPECT_STREQ(alt[0].data(), "m1");
  EXPECT_STREQ(alt[1].data(), "m4");

  // The current occurrence alone moves to m3.
  ASSERT_EQ(currentOccurrenceOnto(id, hostsOf({"m3"})), 0);
  EXPECT_EQ(names(r->getFirstOccurrence()), "m3");
  EXPECT_EQ(names(r), "m1 m2") << "the series keeps its machines";
  ASSERT_GE(r->alternateIndex(t0), 0);

  // A change of the series' users makes the waiting occurrence again: with its own machines.
  ZqChangeReservationParms users;
  users.reservationId = id.c_str();
  users.userListKind = RESERVATION_ADD_USERS;
  users.users = hostsOf({"carol"});
  ASSERT_EQ(change(users), 0);
  EXPECT_EQ(names(r->getFirstOccurrence()), "m3");
  EXPECT_EQ(r->alternateCount(), 2) << "the series' alternates stay";
}

// The alternates a change gives a series' occurrences enter the negotiator's list of
// reservation allocations with the change, out of any time line until a cycle's start enters
// them on their own machines (the series' own free there); a change of the current occurrence
// alone gives it its place the same way. Each leaves with its occurrence: set up (held really
// then), removed, or with its cancelled series.
TEST_F(ChangeReservation, AlternatesAChangeGivesEnterThePlanAndLeaveItWithTheirOccurrences) {
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const int64_t day = 86400;
  const std::string id = dailySeries(t0);
  cmReservation* r = find(id);
  ASSERT_NE(r, nullptr);
  // Taken: m2 and m3 on day 1, m4 on day 2, m2 on day 3.
  takenAt(t0 + day, hostsOf({"m2", "m3"}));
  takenAt(t0 + 2 * day, hostsOf({"m4"}));
  takenAt(t0 + 3 * day, hostsOf({"m2"}));
  // The alternates in the list: "day machines" and whether in a time line.
  auto alternates = [&] {
    std::vector<std::string> out;
    lock();
    for (ResourceAllocation* a : daemon->resource_allocation_list) {
      auto* ra = dynamic_cast<ReservationAllocation*>(a);
      if (ra == nullptr || !ra->alternate) continue;
      std::string line = std::to_string((ra->start_time - t0) / day);
      for (cmMachine* m : ra->machines) line += std::string(" ") + m->name().data();
      out.push_back(line + (ra->virtual_space < 0 ? " out" : " in"));
    }
    unlock();
    std::sort(out.begin(), out.end());
    return out;
  };
  auto cycleStart = [&] {
    lock();
    virtual_spaces()->setTime(0, clock_.now_s());
    hard->initializeResources(clock_.now_s(), hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
    unlock();
  };
  auto cycleEnd = [&] {
    lock();
    hard->do_dispatching_post_process();
    unlock();
  };
  // The machines held in the time line where the occurrence starting at t begins.
  auto heldAt = [&](int64_t t) {
    ReservationAllocation* a = hard->reservation_in_resource_list(r, t);
    if (a == nullptr || a->virtual_space <= 0) return std::string("not planned");
    std::string out;
    for (cmMachine* m : ms)
      if (m->reservation_count.getVirtual(a->virtual_space) > 0) out += std::string(out.empty() ? "" : " ") + m->name().data();
    return out;
  };
  EXPECT_TRUE(alternates().empty());

  ASSERT_EQ(oneMachineMore(id), 0);
  ASSERT_EQ(names(r), "m1 m2");
  EXPECT_EQ(alternates(), (std::vector<std::string>{"1 m1 m4 out", "3 m1 m3 out"}));
  cycleStart();
  EXPECT_EQ(alternates(), (std::vector<std::string>{"1 m1 m4 in", "3 m1 m3 in"}));
  EXPECT_EQ(heldAt(t0 + day), "m1 m4") << "m2, the series' own, is free there";
  EXPECT_EQ(heldAt(t0 + 3 * day), "m1 m3");
  cycleEnd();
  EXPECT_EQ(alternates(), (std::vector<std::string>{"1 m1 m4 out", "3 m1 m3 out"})) << "kept for the next cycle";

  // The current occurrence alone moves to m3.
  ASSERT_EQ(currentOccurrenceOnto(id, hostsOf({"m3"})), 0);
  EXPECT_EQ(alternates(), (std::vector<std::string>{"0 m3 out", "1 m1 m4 out", "3 m1 m3 out"}));
  cycleStart();
  EXPECT_EQ(heldAt(t0), "m3");
  cycleEnd();

  // Set up, the current occurrence holds m3 really: its place in the plan goes.
  auto* current = static_cast<cmReservation*>(r->getFirstOccurrence());
  ASSERT_NO_FATAL_FAILURE(toState(t0 - q->setup_time, q->setup_queue, current, RESERVATION_SETUP));
  EXPECT_EQ(ms[2]->reservation_count.getReal(), 1);
  EXPECT_EQ(alternates(), (std::vector<std::string>{"1 m1 m4 out", "3 m1 m3 out"}));

  // A removed occurrence takes its alternate out, a cancelled series the rest.
  ZqRemoveReservationParms one;
  one.ids = hostsOf({(id + ".1").c_str()});
  ASSERT_EQ(remove(one), 0);
  EXPECT_EQ(alternates(), (std::vector<std::string>{"3 m1 m3 out"}));
  ZqRemoveReservationParms series;
  series.ids = hostsOf({id.c_str()});
  ASSERT_EQ(remove(series), 0);
  EXPECT_TRUE(alternates().empty());
}

// --- 125 ---

using RemoveReservation = ChangeReservation;

TEST_F(RemoveReservation, EachOwnerRemovesHisOwnAndAnAdministratorAny) {
  const std::string a = made();
  const std::string b = made([](ZqMakeReservationParms* p) { p->owner = "bob", p->group = "crew", p->nodeCount = 1; });
  ZqRemoveReservationParms all;
  all.ids = hostsOf({"all"});
  LogCapture log(D_ALWAYS | D_RES_TRACE);
  EXPECT_EQ(remove(all), 0);
  EXPECT_EQ(find(a)->state, RESERVATION_CANCEL);
  EXPECT_EQ(find(b)->state, RESERVATION_WAITING);
  EXPECT_TRUE(log.contains("alice has no permission to remove reservation " + b));
  EXPECT_TRUE(log.contains("Reservation " + a + " has been removed from the setup(OK), start(NOTOK), and end queues(NOTOK) "
                           "and active_reservation_path(NOTOK)."));
  EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 0);
  EXPECT_EQ(ms[0]->reservation_count.getReal(), 0);

  ZqRemoveReservationParms mixed;
  mixed.ids = hostsOf({"all", b.c_str()});
  EXPECT_EQ(remove(mixed, "bob"), 0);
  EXPECT_TRUE(log.contains("Reservation all does not exist."));
  EXPECT_EQ(find(b)->state, RESERVATION_CANCEL);
  EXPECT_EQ(remove(all, "opadmin"), 0);
  EXPECT_EQ(log.count("is in the CANCEL state. Remove request is ignored."), 2);

  cmModel::the().scheduler_type = ZqCluster::SCHED_DEFAULT;
  const std::string before = snapshot();
  EXPECT_EQ(remove(all, "opadmin"), RESERVATION_SCHEDULER_NOT_SUPPORTED);
  EXPECT_EQ(snapshot(), before);
}

// The occurrences of a daily series: an occurrence ahead, one over, the current one, the
// whole series named twice, a time range; each cancelled one recorded and sent, the owner's
// count unchanged.
TEST_F(RemoveReservation, OccurrencesAreCancelledOneByOneAndTheSeriesStaysCountedOnce) {
  const int64_t day = 86400;
  // Removal orders wait, so that each step's state is read still.
  q->remove_delay = 100 * day;
  const int64_t t0 = (kNow + 3600) / 60 * 60;
  const std::string id = dailySeries(t0);
  cmReservation* r = find(id);
  auto cancelled = [&] {
    std::string out;
    lock();
    for (int i = 0; i < r->cancelledOccurrences.size(); ++i) out += std::to_string(r->cancelledOccurrences[i]) + " ";
    unlock();
    return out;
  };
  auto byId = [&](std::vector<std::string> ids, const char* user = "alice") {
    ZqRemoveReservationParms p;
    for (auto& s : ids) p.ids.insert(string(s.c_str()));
    return remove(p, user);
  };
  // Occurrence 5 of another user's series changes nothing.
  const std::string before = whole(id);
  EXPECT_EQ(byId({id + ".5"}, "bob"), 0);
  EXPECT_EQ(whole(id), before);

  EXPECT_EQ(byId({id + ".5"}), 0);
  EXPECT_EQ(cancelled(), "5 ");
  EXPECT_EQ(r->state, RESERVATION_WAITING);
  EXPECT_STREQ(r->getFirstOccurrence()->id.data(), (id + ".0").c_str());
  const std::string again = whole(id);
  LogCapture log(D_RES_TRACE);
  EXPECT_EQ(byId({id + ".5"}), 0);
  EXPECT_TRUE(log.contains("Reservation " + id + ".5 has been removed."));
  EXPECT_EQ(whole(id), again);

  // The current occurrence: the series goes on with the next.
  EXPECT_EQ(byId({id + ".0"}), 0);
  EXPECT_STREQ(r->getFirstOccurrence()->id.data(), (id + ".1").c_str());
  EXPECT_EQ(r->getFirstOccurrence()->startTime, t0 + day);
  EXPECT_EQ(q->setup_queue.count(), 1);
  // One already over is passed over without a word.
  EXPECT_EQ(byId({id + ".0"}), 0);
  EXPECT_EQ(cancelled(), "5 0 ");

  // A range over days 2 to 3 (the set-up of 2 begins within it, 3 starts before its end).
  ZqRemoveReservationParms range;
  range.ids = hostsOf({id.c_str()});
  range.beginTime = t0 + 2 * day - 30;
  range.endTime = t0 + 3 * day + 30;
  EXPECT_EQ(remove(range), 0);
  EXPECT_EQ(cancelled(), "5 0 2 3 ");
  EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 1) << "cancelled occurrences leave the count";
  EXPECT_EQ(r->state, RESERVATION_WAITING);

  // Years of it in one range cancel none.
  range.beginTime = t0;
  range.endTime = t0 + 4000 * day;
  EXPECT_EQ(remove(range), 0);
  EXPECT_EQ(cancelled(), "5 0 2 3 ");

  // Named twice, with an occurrence and without: the whole series goes.
  EXPECT_EQ(byId({id + ".4", id}), 0);
  EXPECT_EQ(r->state, RESERVATION_CANCEL);
  EXPECT_EQ(cmModel::the().do_get_user("alice")->reservation_count, 0);
  EXPECT_EQ(q->setup_queue.count(), 0);
}

}  // namespace
