// Advance reservations in the negotiator, in process on the placement fixture's cluster and
// the fake clock: a reservation's states at their times with the orders to its job queue
// daemon (124 at ACTIVE, 125 after the removal delay, gone only when acknowledged with 0),
// the owner's counts, the edge cases of the life-cycle queues, the set-up mail, the binding
// of steps (the orphan path and its messages), and reservations in the backfill plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationMessages.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSchedule.h"
#include "cm/reservation/ReservationSetup.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/trans/MultiCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/PlacementFixture.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/RecurringSchedule.h"

namespace {

using zqtest::PlacementFixture;

// An order to a job queue daemon as the test caught it.
struct Order {
  int number;
  OutboundTransAction* tx;  // counted
};

// The job queue daemon on loopback: it keeps the reservations the negotiator sends (124,
// answered 0), the start orders (3, answered 1) and the preempt (95) and terminate (133)
// orders, and answers every other order 1.
struct ScheddSide {
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 3) return starts.serve(s, h);
    int answer = 1;
    if (number == 95 || number == 133) {
      // 95: the step and who preempts it; 133: the step, the requester and the mode.
      string step, by;
      int mode = -1;
      std::string got = std::to_string(number);
      if (s.route(step) && s.route(by) && (number == 95 || s.route(mode)))
        got += std::string(" ") + step.data() + " " + by.data() + (number == 133 ? " " + std::to_string(mode) : "");
      std::lock_guard<std::mutex> g(m);
      stepOrders.push_back(got);
    }
    if (number == 124) {
      auto* r = new Reservation;
      r->get_ref("test");
      Element* e = r;
      if (Element::route_decode(s, e) && e == r) {
        std::lock_guard<std::mutex> g(m);
        kept.push_back(std::string(r->id.data()) + " " + reservation_state(r->state));
        answer = 0;
      }
      r->rel_ref("test");
    }
    s.skiprecord();
    s.encode();
    s.route(answer);
    s.endofrecord(1);
    std::lock_guard<std::mutex> g(m);
    answered.push_back(number);
  }
  // How many orders of the number were answered.
  int answers(int number) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(std::count(answered.begin(), answered.end(), number));
  }
  std::vector<std::string> reservations() {
    std::lock_guard<std::mutex> g(m);
    return kept;
  }
  std::vector<std::string> orders() {
    std::lock_guard<std::mutex> g(m);
    return stepOrders;
  }
  zqtest::StartOrders starts;
  std::mutex m;
  std::vector<std::string> kept, stepOrders;
  std::vector<int> answered;
};

class ReservationLife : public PlacementFixture {
 protected:
  static void SetUpTestSuite() {
    side = new ScheddSide;
    schedd = new zqtest::FakePeer(
        [](ZqStream& s, const TransHeader& h, const MungeCredential&) { side->serve(s, h); });
    QueuesFixture::cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    const std::string admin = QueuesFixture::cluster->writeFile("Zorq_admin", kAdmin);
    configText = "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\n" + "STARTD_STREAM_PORT = " +
                 std::to_string(startd->port()) + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) +
                 "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n";
    loaded = readConfig("");
  }
  // The suite's configuration read again with more lines; 0 when read.
  static int readConfig(const std::string& more) {
    const std::string conf = QueuesFixture::cluster->writeConfig(configText + more);
    ZqConfigSources src;
    src.config_file = conf.c_str();
    return ZqConfig::load("test_cm_reservations", &src);
  }
  static inline std::string configText;
  static void TearDownTestSuite() {
    QueuesFixture::TearDownTestSuite();
    delete schedd;
    delete side;
  }
  static inline ScheddSide* side = nullptr;
  static inline zqtest::FakePeer* schedd = nullptr;

  void SetUp() override {
    ASSERT_TRUE(schedd->ready());
    PlacementFixture::SetUp();
    local->max_jobs_scheduled = -1;
    daemon->max_top_dogs = 1;
    q = &daemon->reservation_queues;
    q->setup_time = 60;
    q->remove_delay = 120;
    q->preempt_step = [this](cmStep* s, const string& why) {
      preempted.push_back(std::string(s->id().data()) + " by " + why.data());
    };
    cmModel::the().queue_to_schedd = [this](cmMachine*, OutboundTransAction* tx) {
      tx->get_ref("test");
      std::lock_guard<std::mutex> g(orders_m);
      orders.push_back({tx->number(), tx});
      return 1;
    };
    mailPath = QueuesFixture::cluster->dir() + "/mail." + std::to_string(::getpid());
    std::remove(mailPath.c_str());
    mailer = new FileMailer(mailPath.c_str());
    Mailer::install(mailer);
    SimpleVector<string> admins(0, 5);
    admins.insert(string("opadmin"));
    Reservation::setMailAdministrators(admins);
  }
  void TearDown() override {
    q->stop();
    for (Order& o : orders) o.tx->rel_ref("test");
    orders.clear();
    for (cmReservation* r : made) {
      string key = r->id;
      daemon->global_reservation_path.dequeue(&key);
      r->rel_ref("test");
    }
    made.clear();
    Mailer::install(nullptr);
    delete mailer;
    std::remove(mailPath.c_str());
    cmModel::the().queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
    PlacementFixture::TearDown();
  }

  // A reservation of owner on the machines, entered as a make request enters it.
  cmReservation* reservation(const char* id, int64_t start, int64_t duration, const std::vector<cmMachine*>& ms,
                             const char* owner = "alice", int mode = 0, std::vector<std::string> names = {}) {
    auto* r = new cmReservation;
    r->get_ref("test");
    r->id = id;
    r->owner = owner;
    r->group = "staff";
    r->scheddHost = "localhost";
    r->startTime = start;
    r->duration = duration;
    r->mode = mode;
    r->initializeCM(nullptr, nullptr);
    r->addMachines(ms);
    for (const std::string& n : names) {
      Vector<string> one(0, 5);
      one.insert(string(n.c_str()));
      r->addMachines(one);
    }
    lock();
    EXPECT_TRUE(q->enqueue_reservation(r));
    unlock();
    made.push_back(r);
    return r;
  }

  // Moves the fake clock to t (seconds) and waits until the queue's firing there has ended.
  // An order on its way to the job queue daemon stand-in arrives first: its exchange's
  // deadlines are on this clock, and moving the clock past them would break it off.
  template <class Pred>
  void at(int64_t t, TimeDelayQueue& queue, Pred done) {
    local->scheddQueue()->drain();
    ASSERT_TRUE(advance_settled(clock_, (t - clock_.now_s()) * 1000));
    ASSERT_TRUE(spin_until(done));
    queue.wait_till_inactive();
  }
  // Runs a caught order against the job queue daemon's answer; its status.
  static int deliver(OutboundTransAction* tx, int answer, std::vector<char>* sent = nullptr) {
    return zqtest::runOutbound(tx, answer, sent);
  }
  // The whole record a 124 sent, as the job queue daemon decodes it (the caller's reference),
  // or null.
  static Reservation* sentReservation(const std::vector<char>& sent) {
    ZqStream in(new MemoryConnection(sent.data(), static_cast<unsigned>(sent.size())));
    in.decode();
    auto* got = new Reservation;
    got->get_ref("test");
    Element* e = got;
    if (in.skiprecord() && Element::route_decode(in, e) && e == got) return got;
    got->rel_ref("test");
    return nullptr;
  }
  std::vector<int> numbers() {
    std::lock_guard<std::mutex> g(orders_m);
    std::vector<int> out;
    for (const Order& o : orders) out.push_back(o.number);
    return out;
  }
  OutboundTransAction* last(int number) {
    std::lock_guard<std::mutex> g(orders_m);
    for (auto it = orders.rbegin(); it != orders.rend(); ++it)
      if (it->number == number) return it->tx;
    return nullptr;
  }
  bool known(const char* id) {
    string key = id;
    cmReservation* r = daemon->global_reservation_path.find(&key);
    if (r) r->rel_ref("BTreeManager::find");
    return r != nullptr;
  }
  static int heldReal(cmMachine* m) { return m->reservation_count.getReal(); }
  // A reservation's state while the queues' threads may change it: under its lock.
  static int stateOf(cmReservation* r) {
    r->readLock("test");
    const int state = r->state;
    r->unlock("test");
    return state;
  }
  std::string mail() {
    std::ifstream in(mailPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  UserRec* user(const char* name) { return cmModel::the().do_get_user(name); }

  ReservationQueues* q = nullptr;
  std::mutex orders_m;
  std::vector<Order> orders;
  std::vector<cmReservation*> made;
  std::vector<std::string> preempted;
  std::string mailPath;
  FileMailer* mailer = nullptr;
};

// --- The life cycle ---

TEST_F(ReservationLife, ATwoMachineReservationPassesEveryStateAtItsTimesAndIsGoneOnlyWhenAcknowledged) {
  cmMachine* a = exec("ra1");
  cmMachine* b = exec("ra2");
  const unsigned total = cmReservation::cur_total_reservations;
  cmReservation* r = reservation("localhost.1.r", kNow + 300, 600, {a, b});
  EXPECT_EQ(user("alice")->reservation_count, 1);
  EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);
  EXPECT_EQ(r->state, RESERVATION_WAITING);
  EXPECT_EQ(heldReal(a), 0);

  // Not before the set-up lead.
  ASSERT_TRUE(advance_settled(clock_, 239 * 1000));
  q->setup_queue.wait_till_inactive();
  EXPECT_EQ(r->state, RESERVATION_WAITING);

  at(kNow + 240, q->setup_queue, [&] { return stateOf(r) == RESERVATION_SETUP; });
  EXPECT_EQ(heldReal(a), 1) << "set-up holds the machines";
  EXPECT_EQ(heldReal(b), 1);
  EXPECT_TRUE(numbers().empty());

  at(kNow + 300, q->start_queue, [&] { return stateOf(r) == RESERVATION_ACTIVE; });
  EXPECT_EQ(r->actualStartTime, kNow + 300);
  EXPECT_EQ(r->updateCount, 1);
  EXPECT_EQ(q->active_reservation_path.count(), 1);
  ASSERT_EQ(numbers(), std::vector<int>{124});
  std::vector<char> sent;
  EXPECT_EQ(deliver(last(124), 0, &sent), 1);
  {
    Reservation* got = sentReservation(sent);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->id.data(), "localhost.1.r");
    EXPECT_EQ(got->state, RESERVATION_ACTIVE);
    EXPECT_EQ(got->machines.size(), 2);
    got->rel_ref("test");
  }
  EXPECT_EQ(deliver(last(124), -1), 0) << "a refused 124 is a failed delivery, tried again";

  at(kNow + 900, q->end_queue, [&] { return stateOf(r) == RESERVATION_COMPLETE; });
  EXPECT_EQ(heldReal(a), 0);
  EXPECT_EQ(q->active_reservation_path.count(), 0);
  EXPECT_EQ(r->actualEndTime, kNow + 900);
  EXPECT_EQ(r->resnodespath.count(), 0) << "the machines are given up on entering the removal queue";
  EXPECT_EQ(r->machines.size(), 2) << "their names stay";
  EXPECT_EQ(user("alice")->reservation_count, 0);
  EXPECT_EQ(cmReservation::cur_total_reservations, total);

  ASSERT_TRUE(advance_settled(clock_, 119 * 1000));
  q->remove_queue.wait_till_inactive();
  EXPECT_EQ(numbers(), std::vector<int>{124}) << "not before the removal delay";
  at(kNow + 1020, q->remove_queue, [&] { return numbers().size() == 2; });
  EXPECT_EQ(numbers().back(), 125);

  EXPECT_EQ(deliver(last(125), 1), 1);
  EXPECT_TRUE(known("localhost.1.r")) << "a removal the daemon refused leaves the reservation known";
  EXPECT_EQ(deliver(last(125), 0, &sent), 1);
  EXPECT_FALSE(known("localhost.1.r"));
  {
    ZqStream in(new MemoryConnection(sent.data(), static_cast<unsigned>(sent.size())));
    in.decode();
    string id;
    int end = 0, type = -1;
    Vector<int> pending(0, 5);
    ASSERT_TRUE(in.skiprecord() && in.route(id) && in.route(end) && in.route(type) && in.route(pending));
    EXPECT_STREQ(id.data(), "localhost.1.r");
    EXPECT_EQ(end, kNow + 900);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(pending.size(), 0);
  }
}

// A change queued for the job queue daemon carries the reservation as it was when queued: a
// removal of occurrences made before the change is sent leaves them to its own 125, whose
// history lines the daemon writes for occurrences it has not seen cancelled before.
TEST_F(ReservationLife, AChangeSentAfterARemovalOfOccurrencesCarriesTheReservationAsQueued) {
  cmMachine* a = exec("rc1");
  cmReservation* r = reservation("localhost.2.r", kNow + 3600, 600, {a});
  q->sendReservationData(r);
  ASSERT_EQ(numbers(), std::vector<int>{124});
  // The removal of occurrences 2 and 3 comes before the change is delivered.
  r->writeLock("test");
  r->cancelledOccurrences.insert(2);
  r->cancelledOccurrences.insert(3);
  r->state = RESERVATION_CANCEL;
  r->unlock("test");
  std::vector<char> sent;
  EXPECT_EQ(deliver(last(124), 0, &sent), 1);
  Reservation* got = sentReservation(sent);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->id.data(), "localhost.2.r");
  EXPECT_EQ(got->cancelledOccurrences.size(), 0) << "the removal's occurrences are its own 125's";
  EXPECT_EQ(got->state, RESERVATION_WAITING);
  got->rel_ref("test");
  r->writeLock("test");
  r->cancelledOccurrences.clear();
  r->state = RESERVATION_WAITING;
  r->unlock("test");
}

TEST_F(ReservationLife, AnEndedOrCancelledReservationIsLeftAloneWhenALaterTimeFires) {
  cmMachine* a = exec("rb1");
  struct Case {
    const char* what;
    int64_t cancelAt;  // seconds after kNow
    int64_t fireAt;
    int stateBefore;
  };
  // Each cancelled before one of its times: that time fires and changes nothing.
  const Case cases[] = {
      {"cancelled while waiting", 100, 240, RESERVATION_WAITING},
      {"cancelled in set-up", 250, 300, RESERVATION_SETUP},
      {"cancelled while active", 400, 900, RESERVATION_ACTIVE},
  };
  q->remove_delay = 1000;  // after every time that fires
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t base = clock_.now_s();
    const std::string id = "localhost.c" + std::to_string(++n) + ".r";
    cmReservation* r = reservation(id.c_str(), base + 300, 600, {a});
    if (c.cancelAt > 240)
      at(base + 240, q->setup_queue, [&] { return stateOf(r) == RESERVATION_SETUP; });
    if (c.cancelAt > 300)
      at(base + 300, q->start_queue, [&] { return stateOf(r) == RESERVATION_ACTIVE; });
    ASSERT_EQ(r->state, c.stateBefore);
    ASSERT_TRUE(advance_settled(clock_, (base + c.cancelAt - clock_.now_s()) * 1000));
    lock();
    // A removal that misses a queue: only the state and the removal queue.
    q->setReservationStatus(r, RESERVATION_CANCEL);
    q->remove_queue.enqueueRes(r);
    unlock();
    EXPECT_EQ(heldReal(a), 0);
    EXPECT_EQ(r->actualEndTime, base + c.cancelAt) << "the removal counts from the actual end";
    const int updates = r->updateCount;
    ASSERT_TRUE(advance_settled(clock_, (base + c.fireAt - clock_.now_s()) * 1000));
    q->setup_queue.wait_till_inactive();
    q->start_queue.wait_till_inactive();
    q->end_queue.wait_till_inactive();
    EXPECT_EQ(r->state, RESERVATION_CANCEL);
    EXPECT_EQ(r->updateCount, updates);
    EXPECT_EQ(q->remove_queue.count(), 1) << "not queued for removal a second time";
    EXPECT_EQ(heldReal(a), 0);
    // Its removal, at the actual end plus the delay.
    at(base + c.cancelAt + q->remove_delay, q->remove_queue, [&] { return last(125) != nullptr; });
    EXPECT_EQ(deliver(last(125), 0), 1);
    EXPECT_FALSE(known(id.c_str()));
    for (Order& o : orders) o.tx->rel_ref("test");
    orders.clear();
  }
  EXPECT_EQ(user("alice")->reservation_count, 0);
}

TEST_F(ReservationLife, StatesOutsideTheTableAreRefusedAndTheCountsFallOncePerReservation) {
  cmMachine* a = exec("rc1");
  const unsigned total = cmReservation::cur_total_reservations;
  cmReservation* r = reservation("localhost.7.r", kNow + 3000, 600, {a});
  reservation("localhost.17.r", kNow + 5000, 600, {a});  // alice's other one stays counted
  lock();
  struct {
    int state;
    int stored;
  } rows[] = {{6, RESERVATION_WAITING}, {-1, RESERVATION_WAITING}, {RESERVATION_CANCEL, RESERVATION_CANCEL},
              {RESERVATION_WAITING, RESERVATION_WAITING}, {RESERVATION_CANCEL, RESERVATION_CANCEL},
              {RESERVATION_COMPLETE, RESERVATION_COMPLETE}};
  bool ended = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    q->setReservationStatus(r, row.state);
    EXPECT_EQ(r->state, row.stored);
    // A recurring reservation goes CANCEL and WAITING again per cancelled occurrence: the
    // owner's count falls once.
    ended = ended || row.stored >= RESERVATION_CANCEL;
    EXPECT_EQ(user("alice")->reservation_count, ended ? 1 : 2);
  }
  unlock();
  EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);
  EXPECT_FALSE(r->counted());
}

TEST_F(ReservationLife, AReservationEnteredActiveHoldsItsMachinesAndAFiringRacingARemovalIsClean) {
  cmMachine* a = exec("rd1");
  // Entered in ACTIVE (as one recovered would be): held at once, on the active path.
  auto* r = new cmReservation;
  r->get_ref("test");
  r->id = "localhost.8.r";
  r->owner = "alice";
  r->group = "staff";
  r->scheddHost = "localhost";
  r->startTime = kNow - 10;
  r->duration = 20;
  r->state = RESERVATION_ACTIVE;
  r->initializeCM(nullptr, nullptr);
  r->addMachine(a);
  lock();
  ASSERT_TRUE(q->enqueue_reservation(r));
  unlock();
  made.push_back(r);
  EXPECT_EQ(heldReal(a), 1);
  // The end fires while a removal takes the reservation off every queue and the path.
  std::thread remover([&] {
    lock();
    q->cancel(r);
    string key = r->id;
    daemon->global_reservation_path.dequeue(&key);
    unlock();
  });
  ASSERT_TRUE(advance_settled(clock_, 10 * 1000));
  remover.join();
  q->end_queue.wait_till_inactive();
  EXPECT_EQ(r->state, RESERVATION_CANCEL);
  EXPECT_EQ(heldReal(a), 0);
  EXPECT_EQ(q->end_queue.count(), 0);
  EXPECT_EQ(q->remove_queue.count(), 1);
}

// A firing that has picked its reservation and waits for "Update Queues" while a removal or a
// change holds it. The test holds the lock, lets the clock reach the time, and acts only once
// the queue's thread is seen waiting on the lock (its value one below the exclusive hold), so
// the interleaving is the same in every run.
TEST_F(ReservationLife, AFiringHeldAtTheLockByARemovalOrAChangeActsOnWhatItFindsThen) {
  cmMachine* a = exec("rg1");
  struct Case {
    const char* what;
    int fires;       // state whose queue fires: WAITING (set-up), SETUP (start), ACTIVE (end)
    bool removal;    // a removal takes it off everything, else a change moves its time on
  };
  const Case cases[] = {
      {"set-up against a removal", RESERVATION_WAITING, true},
      {"start against a removal", RESERVATION_SETUP, true},
      {"end against a removal", RESERVATION_ACTIVE, true},
      {"set-up against a later start", RESERVATION_WAITING, false},
      {"start against a later start", RESERVATION_SETUP, false},
      {"end against a longer duration", RESERVATION_ACTIVE, false},
  };
  q->remove_delay = 100000;  // nothing leaves the removal queue meanwhile
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t base = clock_.now_s();
    const std::string id = "localhost.g" + std::to_string(++n) + ".r";
    cmReservation* r = reservation(id.c_str(), base + 300, 600, {a});
    if (c.fires >= RESERVATION_SETUP) at(base + 240, q->setup_queue, [&] { return stateOf(r) == RESERVATION_SETUP; });
    if (c.fires >= RESERVATION_ACTIVE) at(base + 300, q->start_queue, [&] { return stateOf(r) == RESERVATION_ACTIVE; });
    ASSERT_EQ(r->state, c.fires);
    ReservationQueue& fired = c.fires == RESERVATION_WAITING ? static_cast<ReservationQueue&>(q->setup_queue)
                              : c.fires == RESERVATION_SETUP ? static_cast<ReservationQueue&>(q->start_queue)
                                                             : static_cast<ReservationQueue&>(q->end_queue);
    const int64_t due = fired.get_timestamp(r);
    lock();
    const bool advanced = advance_settled(clock_, (due - clock_.now_s()) * 1000);
    const bool waited = advanced && spin_until([&] { return daemon->update_queues_lock.internal()->value() <= -2; });
    if (!waited) {
      unlock();
      FAIL() << "the firing never waited for the lock: now " << clock_.now_s() - base << " due " << due - base
             << " queued " << fired.count();
    }
    if (c.removal) {
      // Removed for good: off every queue and the path, and acknowledged, so that only the
      // firing's own reference keeps the record.
      q->cancel(r);
      q->remove_queue.dequeueRes(r);
      string key = r->id;
      daemon->global_reservation_path.dequeue(&key);
      made.erase(std::find(made.begin(), made.end(), r));
      r->rel_ref("test");
      r = nullptr;
    } else if (c.fires == RESERVATION_ACTIVE) {
      q->end_queue.dequeueRes(r);
      r->duration += 600;
      q->end_queue.enqueueRes(r);
    } else {
      fired.dequeueRes(r);
      r->startTime += 600;
      fired.enqueueRes(r);
    }
    unlock();
    fired.wait_till_inactive();
    ASSERT_TRUE(spin_until([&] { return daemon->update_queues_lock.internal()->value() == 1; }));
    if (c.removal) {
      EXPECT_EQ(heldReal(a), 0);
      EXPECT_EQ(fired.count(), 0);
      continue;
    }
    EXPECT_EQ(r->state, c.fires) << "the firing acted at the old time";
    EXPECT_EQ(fired.count(), 1) << "it waits on its queue for the new time";
    // The new time fires as usual.
    const int next = c.fires == RESERVATION_WAITING ? RESERVATION_SETUP
                     : c.fires == RESERVATION_SETUP ? RESERVATION_ACTIVE
                                                    : RESERVATION_COMPLETE;
    at(fired.get_timestamp(r), fired, [&] { return stateOf(r) == next; });
    // On to its end, so that no queue is left armed for a time that no longer holds anything
    // (a stale expiry re-arms its queue from when its action began).
    if (r->state == RESERVATION_SETUP) at(r->startTime, q->start_queue, [&] { return stateOf(r) == RESERVATION_ACTIVE; });
    if (r->state == RESERVATION_ACTIVE)
      at(r->startTime + r->duration, q->end_queue, [&] { return stateOf(r) == RESERVATION_COMPLETE; });
  }
}

// The reservations' timers fire at their times even when a firing waited for "Update
// Queues": a start that came while the lock was held fires with the one that waited, not as
// much later as the wait was long.
TEST_F(ReservationLife, AStartThatCameWhileAFiringWaitedForTheLockFiresWithIt) {
  cmMachine* a = exec("rk1");
  cmMachine* b = exec("rk2");
  const int64_t base = clock_.now_s();
  cmReservation* first = reservation("localhost.k1.r", base + 300, 600, {a});
  cmReservation* second = reservation("localhost.k2.r", base + 305, 600, {b});
  at(base + 245, q->setup_queue, [&] { return stateOf(first) == RESERVATION_SETUP && stateOf(second) == RESERVATION_SETUP; });
  lock();
  const bool advanced = advance_settled(clock_, 55 * 1000);  // the first one's start
  const bool waited = advanced && spin_until([&] { return daemon->update_queues_lock.internal()->value() <= -2; });
  // The second one's start passes while the first one's firing waits.
  const bool passed = waited && advance_settled(clock_, 10 * 1000);
  unlock();
  ASSERT_TRUE(passed) << "the first start never waited for the lock";
  ASSERT_TRUE(spin_until([&] { return stateOf(first) == RESERVATION_ACTIVE; }));
  EXPECT_TRUE(spin_until([&] { return stateOf(second) == RESERVATION_ACTIVE; }))
      << "the second start waited for a later firing";
  q->start_queue.wait_till_inactive();
  EXPECT_EQ(second->actualStartTime, base + 310);
  EXPECT_EQ(q->start_queue.count(), 0);
}

// A set-up queue whose firing runs hook after it picked a record and let go of the queue's
// own lock, before the processing: there a removal on another thread can take the record off
// the queue and drop the last other reference to it.
class HookedSetupQueue : public ReservationSetupQueue {
 public:
  using ReservationSetupQueue::ReservationSetupQueue;
  ~HookedSetupQueue() override { stop(); }
  int process(Context* rec) override {
    if (hook) hook(static_cast<cmReservation*>(rec));
    return ReservationSetupQueue::process(rec);
  }
  std::function<void(cmReservation*)> hook;
};

// The firing keeps what it picked alive until the processing has ended: the processing reads
// the record before it can take "Update Queues" and see that it is no longer queued.
TEST_F(ReservationLife, ARecordDroppedBetweenItsPickAndItsProcessingIsKeptByTheFiring) {
  DelayQueueEnv env = daemonDelayQueueEnv(daemon);
  HookedSetupQueue queue(&env, q);
  auto* r = new cmReservation;
  r->get_ref("test");
  r->id = "localhost.q1.r";
  r->owner = "alice";
  r->scheddHost = "localhost";
  r->startTime = clock_.now_s() + 300;
  r->duration = 600;
  r->setup_lead = 60;
  ASSERT_EQ(queue.enqueueRes(r), 1);
  std::atomic<bool> dropped{false};
  queue.hook = [&](cmReservation* x) {
    lock();
    queue.dequeueRes(x);
    unlock();
    x->rel_ref("test");  // the last reference but the firing's
    dropped = true;
  };
  ASSERT_TRUE(advance_settled(clock_, 240 * 1000));
  ASSERT_TRUE(spin_until([&] { return dropped.load(); }));
  queue.wait_till_inactive();
  EXPECT_EQ(queue.count(), 0);
}

// A machine lists the reservations that hold it in id order, whatever order they joined in;
// a requeue puts one back in its place; two reservations share resources by machine name
// (without regard to case) or by base partition.
TEST_F(ReservationLife, AMachineListsItsReservationsInOrderAndSharedResourcesAreFound) {
  cmMachine* m = exec("ri1");
  cmReservation* late = reservation("localhost.5.r", kNow + 5000, 600, {m});
  cmReservation* early = reservation("localhost.3.r", kNow + 9000, 600, {m});
  auto listed = [&] {
    std::string out;
    Vector<string>& list = m->get_reservation_list();
    for (int i = 0; i < list.size(); ++i) out += std::string(list[i].data()) + " ";
    return out;
  };
  EXPECT_EQ(listed(), "localhost.3.r localhost.5.r ");
  // A list filled out of order (as an older negotiator's records were) is put right entry by
  // entry.
  Vector<string>& list = m->get_reservation_list();
  std::swap(list[0], list[1]);
  m->requeueReservation(late);
  EXPECT_EQ(listed(), "localhost.3.r localhost.5.r ");
  m->requeueReservation(nullptr);
  early->removeMachine(m, 0);
  EXPECT_EQ(listed(), "localhost.5.r ");
  m->removeReservation(early);
  EXPECT_EQ(listed(), "localhost.5.r ") << "a reservation that is not there changes nothing";

  struct Row {
    const char* what;
    std::vector<const char*> aMachines, bMachines, aParts, bParts;
    int expected;
  } const rows[] = {
      {"a machine of both, in other cases", {"ri1", "ri2"}, {"RI2"}, {}, {}, 1},
      {"no machine of both", {"ri1"}, {"ri3"}, {}, {}, 0},
      {"a base partition of both", {}, {}, {"R00-M0"}, {"R00-M1", "R00-M0"}, 1},
      {"partitions against machines", {"ri1"}, {"ri1"}, {"R00-M0"}, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto* a = new Reservation;
    auto* b = new Reservation;
    a->get_ref("test");
    b->get_ref("test");
    for (const char* n : r.aMachines) a->machines.insert(string(n));
    for (const char* n : r.bMachines) b->machines.insert(string(n));
    for (const char* n : r.aParts) a->basePartitions.insert(string(n));
    for (const char* n : r.bParts) b->basePartitions.insert(string(n));
    EXPECT_EQ(overlap_resource(a, kNow, b, kNow), r.expected);
    a->rel_ref("test");
    b->rel_ref("test");
  }
}

// --- Set-up ---

TEST_F(ReservationLife, SetupMailsTheMachinesThatCannotBeUsedAndPreemptsInvadingSteps) {
  cmMachine* ready = exec("re1");
  cmMachine* down = exec("re2");
  down->startd_state = "Down";
  cmMachine* busy = exec("re3");
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_FULL;
  cmStep* stuck = placed("localhost.50.0", Step::RUNNING, {{busy}});
  stuck->preemptable = 0;
  stuck->expected_end_time = kNow + 1000;
  cmStep* yielding = placed("localhost.51.0", Step::RUNNING, {{ready}});
  yielding->expected_end_time = kNow + 1000;
  cmStep* early = placed("localhost.52.0", Step::RUNNING, {{ready}});
  early->expected_end_time = kNow + 100;  // ends before the set-up
  reservation("localhost.9.r", kNow + 300, 600, {ready, down, busy}, "alice", 0, {"nowhere"});
  at(kNow + 240, q->setup_queue, [&] { return !mail().empty(); });
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_NONE;
  EXPECT_EQ(preempted, std::vector<std::string>{"localhost.51.0 by localhost.9.r"});
  const std::string text = mail();
  EXPECT_NE(text.find("To: opadmin alice"), std::string::npos) << text;
  EXPECT_NE(text.find("2544-800 Action Required for Reservation localhost.9.r"), std::string::npos) << text;
  EXPECT_NE(text.find("2544-801\nReservation \"localhost.9.r\" (owner=alice)\nis scheduled to start at "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The following machines are not available:\n\n"
                      "   re2:\t2544-803 Startd is not running.\n"
                      "   re3:\t2544-804 One or more nonpreemptable steps are running.\n"
                      "   nowhere:\t2544-802 This machine is not in the Central Manager's machine list.\n"
                      "2544-813 The following nonpreemptable steps are running:\n\nlocalhost.50.0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("re1:"), std::string::npos) << "a ready machine is not listed";
}

// Set-up preempts a running preemptable step that would run into the reservation by the
// cluster's default method, through the real orders to the step's job queue daemon (the
// test's, on loopback): PreemptJob naming the step and the reservation for suspension, the
// terminate order with its mode for the vacating and removing methods.
TEST_F(ReservationLife, SetupPreemptsAnInvadingStepByOrderingItsJobQueueDaemon) {
  q->preempt_step = preemptThroughCollection;
  cmModel::the().queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_FULL;
  const struct {
    const char* method;
    const char* order;  // what the job queue daemon receives, after the step's id
  } cases[] = {
      {"SU", "95 %s %r"},
      {"VC", "133 %s Zorqen 1"},
      {"RM", "133 %s Zorqen 0"},
      {"UH", "133 %s Zorqen 2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(readConfig(std::string("DEFAULT_PREEMPT_METHOD = ") + c.method + "\n"), 0);
    ++n;
    const int64_t base = clock_.now_s();
    cmMachine* m = exec(("rp" + std::to_string(n)).c_str());
    const std::string jobId = "localhost.8" + std::to_string(n);
    cmStep* s = step(job(jobId.c_str(), "alice"), (jobId + ".0").c_str(), Step::RUNNING, m);
    s->expected_end_time = base + 1000;
    const std::string rid = "localhost.p" + std::to_string(n) + ".r";
    const size_t before = side->orders().size();
    const int answeredBefore = side->answers(95) + side->answers(133);
    cmReservation* r = reservation(rid.c_str(), base + 300, 600, {m});
    at(base + 240, q->setup_queue, [&] { return stateOf(r) == RESERVATION_SETUP; });
    // Answered before the next case moves the clock (which would end an order still waiting
    // for its answer).
    EXPECT_TRUE(zqtest::within(20, [&] { return side->answers(95) + side->answers(133) > answeredBefore; }))
        << "no order reached the job queue daemon";
    const std::vector<std::string> got = side->orders();
    std::string want = c.order;
    want.replace(want.find("%s"), 2, jobId + ".0");
    if (want.find("%r") != std::string::npos) want.replace(want.find("%r"), 2, rid);
    if (got.size() > before) {
      EXPECT_EQ(got.back(), want);
    }
    EXPECT_EQ(got.size(), before + 1) << "one order per invading step";
    // Its preemption record names the reservation, the history waits for the daemon's report.
    EXPECT_STREQ(s->preempt_log.view().preempting_steps.data(), rid.c_str());
    EXPECT_EQ(s->preempt_log.view().resume_log_time, base + 900);
    const std::string log = s->preempt_log.view().preemption_history.data();
    EXPECT_EQ(log.rfind("P#", 0), 0u) << log;
    EXPECT_NE(log.find("#" + rid + "#"), std::string::npos) << log;
    EXPECT_NE(log.find("#RN#"), std::string::npos) << log;
    EXPECT_STREQ(s->preemptHistory.data(), "") << "recorded before the job queue daemon preempted it";
    lock();
    q->cancel(r);
    unlock();
  }
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_NONE;
  ASSERT_EQ(readConfig(""), 0);
}

// A step the scheduler is about to start (on the job start collection, waiting for others'
// preemption) that would run into the reservation is taken out of its start at the set-up; one
// on another machine, and one that is not preemptable, keep theirs.
TEST_F(ReservationLife, SetupTakesAnInvadingStartingStepOutOfItsStart) {
  cmMachine* reserved = exec("rh1");
  cmMachine* other = exec("rh2");
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_FULL;
  cmStep* invading = placed("localhost.60.0", Step::IDLE, {{reserved}});
  cmStep* elsewhere = placed("localhost.61.0", Step::IDLE, {{other}});
  cmStep* firm = placed("localhost.62.0", Step::IDLE, {{reserved}});
  invading->preemptable = elsewhere->preemptable = 1;
  firm->preemptable = 0;
  invading->dispatchTime = kNow;
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  for (cmStep* s : {invading, elsewhere, firm})
    c->insertStartingCMStepContainer(new StartingCMStepContainer(c, s, TERMINATE, kNow));
  auto starting = [&](cmStep* s) {
    lock_read(c->lock, "test", "JobStartPreemptCollection");
    const bool there = c->findStartingStep(s) != c->startingEnd();
    lock_release(c->lock, "test", "JobStartPreemptCollection");
    return there;
  };
  reservation("localhost.21.r", kNow + 300, 600, {reserved});
  // Each runs 100 s from the set-up at kNow + 240: into the reservation on its machine.
  at(kNow + 240, q->setup_queue, [&] { return !starting(invading); });
  Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_NONE;
  EXPECT_EQ(invading->state, Step::IDLE);
  EXPECT_STREQ(invading->preempt_log.view().preempting_steps.data(), "localhost.21.r");
  EXPECT_EQ(invading->dispatchTime, 0) << "its planned assignment is undone";
  EXPECT_TRUE(starting(elsewhere));
  EXPECT_TRUE(starting(firm)) << "a nonpreemptable starting step is not taken out";
  EXPECT_EQ(mail().find("localhost.62.0"), std::string::npos) << "nor listed: it has not started";
  for (cmStep* s : {elsewhere, firm}) {
    lock_write(c->lock, "test", "JobStartPreemptCollection");
    c->removeStartingCMStep(*c->findStartingStep(s));
    lock_release(c->lock, "test", "JobStartPreemptCollection");
  }
}

// With preemption off an invading step is neither preempted nor listed as invading; a
// reservation of base partitions is reported by the state of the Grallix system even when
// every machine is ready.
TEST_F(ReservationLife, SetupWithoutPreemptionAndWithBasePartitionsMailsWhatItFinds) {
  struct Case {
    const char* what;
    bool preemption, grallix, grallixActive, partitions, stepRuns;
    const char* inMail;     // null: no mail at all
    const char* notInMail;  // null: nothing to look for
  } const cases[] = {
      {"preemption off", false, false, false, false, true, "2544-804", "2544-813"},
      {"preemption on", true, false, false, false, true, "2544-813", nullptr},
      {"Grallix not enabled", true, false, false, true, false, "2512-305 Support for Grallix is not enabled.", nullptr},
      {"Grallix not active", true, true, false, true, false, "2512-306 The Grallix system is not active.", nullptr},
      {"ready and no partitions", true, false, false, false, false, nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const int64_t base = clock_.now_s();
    cmMachine* m = exec(("rj" + std::to_string(n)).c_str());
    if (c.stepRuns) {
      cmStep* s = placed(("localhost.7" + std::to_string(n) + ".0").c_str(), Step::RUNNING, {{m}});
      s->preemptable = 0;
      s->expected_end_time = base + 1000;
    }
    Scheduler::cluster->preemption_support = c.preemption ? ZqCluster::PREEMPT_FULL : ZqCluster::PREEMPT_NONE;
    Scheduler::cluster->grallix_enabled = c.grallix;
    Scheduler::cluster->grallix_active = c.grallixActive;
    std::remove(mailPath.c_str());
    preempted.clear();
    const std::string id = "localhost.j" + std::to_string(n) + ".r";
    cmReservation* r = reservation(id.c_str(), base + 300, 600, {m});
    if (c.partitions) r->basePartitions.insert(string("R00-M0"));
    at(base + 240, q->setup_queue, [&] { return stateOf(r) == RESERVATION_SETUP; });
    Scheduler::cluster->preemption_support = ZqCluster::PREEMPT_NONE;
    Scheduler::cluster->grallix_enabled = Scheduler::cluster->grallix_active = false;
    EXPECT_TRUE(preempted.empty()) << "a nonpreemptable step is never preempted";
    const std::string text = mail();
    if (c.inMail == nullptr)
      EXPECT_TRUE(text.empty()) << text;
    else
      EXPECT_NE(text.find(c.inMail), std::string::npos) << text;
    if (c.notInMail) { EXPECT_EQ(text.find(c.notInMail), std::string::npos) << text; }
    lock();
    q->cancel(r);
    unlock();
  }
}

TEST_F(ReservationLife, ReadinessByTheExecuteNodeDaemonsState) {
  cmMachine* m = exec("rf1");
  const struct {
    const char* state;
    int runsHere;
    int code;
  } rows[] = {{"Idle", -1, RES_AVAILABLE},     {"Down", -1, RES_STARTD_DOWN},  {"Suspend", -1, RES_STARTD_SUSPEND},
              {"Flush", -1, RES_STARTD_FLUSH}, {"Drain", -1, RES_STARTD_DRAIN}, {"drain", -1, RES_AVAILABLE},
              {"Idle", 0, RES_STARTD_DOWN}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    m->startd_state = row.state;
    m->startd_runs_here = row.runsHere;
    EXPECT_EQ(prepareForReservationUse(m), row.code);
  }
  EXPECT_EQ(res_availability_text(9), "UNKNOWN");
}

// --- Binding ---

TEST_F(ReservationLife, AStepRequestingAnUnknownReservationWaitsNotQueuedUntilItIsEntered) {
  cmMachine* a = exec("rg1");
  cmStep* s = step(job("localhost.60", "alice"), "localhost.60.0");
  lock();
  Step::writeLock(s, "test", __LINE__);
  daemon->dequeue_step(s);
  s->requestedReservationId = "localhost.10.r";
  daemon->enqueue_step(s);
  Step::unlock(s, "test", __LINE__);
  unlock();
  EXPECT_EQ(s->state, Step::NOT_QUEUED);
  EXPECT_EQ(q->orphanpath.count(), 1);
  EXPECT_EQ(std::string(s->getMessages().data()), "Reservation localhost.10.r does not exist.\n");

  cmReservation* r = reservation("localhost.10.r", kNow + 300, 600, {a}, "alice", RESERVATION_FIRM);
  EXPECT_EQ(q->orphanpath.count(), 0);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_STREQ(s->reservationId.data(), "localhost.10.r");
  EXPECT_EQ(s->requestedReservationId.length(), 0);
  EXPECT_EQ(s->reservationBinding, Step::BIND_FIRM) << "the default method follows the reservation's mode";
  EXPECT_GE(r->locate_bound_step("localhost.60.0"), 0);
  EXPECT_EQ(r->reswaitpath.count(), 1);
  EXPECT_EQ(std::string(s->getMessages().data()),
            "The reservation ID of this job step is localhost.10.r. The job step can not start since the reservation "
            "is not active yet.\n");
  EXPECT_EQ(numbers(), std::vector<int>{126});
}

TEST_F(ReservationLife, StepsNamingAReservationAreBoundOnlyWhereTheyMayBe) {
  cmMachine* a = exec("rh1");
  reservation("localhost.11.r", kNow + 300, 600, {a}, "bob");
  struct Case {
    const char* what;
    const char* owner;
    bool requested;  // asks to be bound, or arrives bound
    int method;
    bool bound;
    const char* message;
  };
  const Case cases[] = {
      {"the owner's request", "bob", true, Step::BIND_NONE, true, nullptr},
      {"a stranger's request", "alice", true, Step::BIND_NONE, false,
       "The step owner alice has no permission to use reservation localhost.11.r.\n"},
      {"a stranger's step arriving bound", "alice", false, Step::BIND_FIRM, false,
       "The step owner alice has no permission to use reservation localhost.11.r.\n"},
      {"the owner's step arriving bound", "bob", false, Step::BIND_FIRM, true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "localhost.7" + std::to_string(++n) + ".0";
    cmStep* s = step(job((id + ".job").c_str(), c.owner), id.c_str());
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    (c.requested ? s->requestedReservationId : s->reservationId) = "localhost.11.r";
    s->reservationBinding = c.method;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
    EXPECT_EQ(s->reservationId.length() > 0, c.bound);
    EXPECT_EQ(s->state, c.bound ? Step::IDLE : Step::NOT_QUEUED);
    if (c.message) {
      EXPECT_EQ(std::string(s->getMessages().data()), c.message);
    }
  }
}

TEST_F(ReservationLife, WithoutTheBackfillSchedulerAStepsReservationNamesAreDropped) {
  cmStep* s = step(job("localhost.80", "alice"), "localhost.80.0");
  auto* other = new HoldandDefer;
  daemon->scheduler = other;
  lock();
  Step::writeLock(s, "test", __LINE__);
  daemon->dequeue_step(s);
  s->reservationId = "localhost.12.r";
  s->requestedReservationId = "localhost.12.r";
  daemon->enqueue_step(s);
  Step::unlock(s, "test", __LINE__);
  unlock();
  daemon->scheduler = hard;
  delete other;
  EXPECT_EQ(s->reservationId.length(), 0);
  EXPECT_EQ(s->requestedReservationId.length(), 0);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(q->orphanpath.count(), 0);
}

// --- The backfill plan ---

// Through the negotiator's own transactions to the job queue daemon on loopback: the
// reservation entered through its record's operations becomes ACTIVE on the clock, its job
// queue daemon keeps it (124), a bound step gets its start order on the reserved machine and
// an unbound one is kept off it with the reason.
TEST_F(ReservationLife, UnderBackfillAnActiveReservationKeepsUnboundStepsOffItsMachinesAndTakesItsBoundOnes) {
  cmModel::the().queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
  cmMachine* m1 = exec("ri1", 1, {{"small", 1}});
  daemon->server_path.insert(m1);
  cmReservation* r = reservation("localhost.13.r", kNow + 300, 600, {m1}, "alice", RESERVATION_FIRM);
  cmStep* bound = step(job("localhost.90", "alice"), "localhost.90.0");
  bound->stepVars().wallClock()->hard = 100;
  lock();
  Step::writeLock(bound, "test", __LINE__);
  daemon->dequeue_step(bound);
  bound->requestedReservationId = r->id;
  daemon->enqueue_step(bound);
  Step::unlock(bound, "test", __LINE__);
  unlock();
  ASSERT_EQ(r->reswaitpath.count(), 1);
  cmStep* other = step(job("localhost.91", "alice"), "localhost.91.0");
  other->stepVars().wallClock()->hard = 100;
  // The binding's order (126) answered before the clock jumps: moved on while the order
  // waits for its answer, the clock would end it and leave the daemon's queue retrying on a
  // clock that no longer moves.
  ASSERT_TRUE(zqtest::within(20, [] { return side->answers(126) > 0; }));
  at(kNow + 300, q->start_queue, [&] { return stateOf(r) == RESERVATION_ACTIVE; });
  virtual_spaces()->setTime(0, clock_.now_s());
  hard->initializeResources(clock_.now_s(), hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                            hard->number_of_domains, false, nullptr);
  auto decide = [&](cmStep* s, Reservation* in) {
    int index = 0;
    int64_t t = 0;
    SchedulingReasons::clear();
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    hard->do_dispatching_schedule_step(s, index, t, in);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
  };
  decide(other, nullptr);
  EXPECT_EQ(other->state, Step::IDLE);
  const std::string why = other->getMessages().data();
  EXPECT_NE(why.find("This step cannot run on machine ri1 because it would overlap with reservation localhost.13.r\n"),
            std::string::npos)
      << why;
  decide(bound, r);
  EXPECT_NE(bound->state, Step::IDLE) << ::testing::PrintToString(reasons());
  ASSERT_TRUE(zqtest::within(20, [] { return !side->starts.of("localhost.90.0").empty(); }));
  EXPECT_EQ(side->starts.of("localhost.90.0")[0].machines, std::vector<std::string>{"ri1"});
  ASSERT_TRUE(zqtest::within(20, [] { return !side->reservations().empty(); }));
  EXPECT_EQ(side->reservations(), std::vector<std::string>{"localhost.13.r ACTIVE"});
  EXPECT_EQ(heldReal(m1), 1) << "the hold is back after the bound step's placement";
  EXPECT_EQ(m1->getOverlapReservationID(0), "localhost.13.r");
  EXPECT_EQ(m1->getOverlapReservationID(-1), "");
}

// A set-up and an end queue whose firings wait, on their own timer threads, until let go:
// so that two timers due at the same second run in the order a test chooses.
template <class Base>
class GatedQueue : public Base {
 public:
  using Base::Base;
  ~GatedQueue() override { this->stop(); }
  int process(Context* rec) override {
    // The other queue's firing needs the execution lock meanwhile.
    Thread::loseControl();
    EXPECT_TRUE(spin_until([&] { return go.load(); })) << "the firing was never let go";
    const int rc = Base::process(rec);
    done = true;
    return rc;
  }
  std::atomic<bool> go{false}, done{false};
};

// Back to back on one machine: B's set-up begins the second A ends, both timers fire at once,
// in either order. The machine stays held for B whichever runs first, so that an unbound step
// is kept off it during B's set-up; the machine is free once neither holds it.
void decideNow(Hard* hard, cmStep* s, Reservation* in);

TEST_F(ReservationLife, BackToBackReservationsKeepTheMachineHeldInEitherTimerOrder) {
  cmMachine* m = exec("rb1", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  struct Case {
    const char* name;
    bool setupFirst;
  };
  const Case cases[] = {{"B's set-up first", true}, {"A's end first", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t base = clock_.now_s();
    const std::string a_id = "localhost.b" + std::to_string(++n) + "a.r", b_id = "localhost.b" + std::to_string(n) + "b.r";
    cmReservation* a = reservation(a_id.c_str(), base + 300, 600, {m});
    cmReservation* b = reservation(b_id.c_str(), base + 960, 600, {m});  // set up from base + 900
    at(base + 300, q->start_queue, [&] { return stateOf(a) == RESERVATION_ACTIVE; });
    ASSERT_EQ(heldReal(m), 1);
    // A's end and B's set-up move to queues that fire as the case says.
    DelayQueueEnv env = daemonDelayQueueEnv(daemon);
    GatedQueue<ReservationEndQueue> ends(&env, q);
    GatedQueue<ReservationSetupQueue> setups(&env, q);
    lock();
    ASSERT_EQ(q->end_queue.dequeueRes(a), 1);
    ASSERT_EQ(ends.enqueueRes(a), 1);
    ASSERT_EQ(q->setup_queue.dequeueRes(b), 1);
    ASSERT_EQ(setups.enqueueRes(b), 1);
    unlock();
    local->scheddQueue()->drain();
    ASSERT_TRUE(advance_settled(clock_, (base + 900 - clock_.now_s()) * 1000));
    std::atomic<bool>& first = c.setupFirst ? setups.go : ends.go;
    std::atomic<bool>& second = c.setupFirst ? ends.go : setups.go;
    std::atomic<bool>& firstDone = c.setupFirst ? setups.done : ends.done;
    first = true;
    ASSERT_TRUE(spin_until([&] { return firstDone.load(); }));
    second = true;
    ASSERT_TRUE(spin_until([&] { return ends.done.load() && setups.done.load(); }));
    ends.wait_till_inactive();
    setups.wait_till_inactive();
    EXPECT_EQ(stateOf(a), RESERVATION_COMPLETE);
    EXPECT_EQ(stateOf(b), RESERVATION_SETUP);
    EXPECT_EQ(heldReal(m), 1) << "B holds the machine through its set-up";

    // An unbound step is kept off the machine while B is set up.
    virtual_spaces()->setTime(0, clock_.now_s());
    hard->initializeResources(clock_.now_s(), hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
    const std::string sid = "localhost.b" + std::to_string(n) + "s";
    cmStep* other = step(job(sid.c_str(), "alice"), (sid + ".0").c_str());
    other->stepVars().wallClock()->hard = 30;
    decideNow(hard, other, nullptr);
    EXPECT_EQ(other->state, Step::IDLE);
    const std::string why = other->getMessages().data();
    EXPECT_NE(why.find("This step cannot run on machine rb1 because it would overlap with reservation " + b_id), std::string::npos)
        << why;

    // B's end leaves the machine free.
    at(b->startTime, q->start_queue, [&] { return stateOf(b) == RESERVATION_ACTIVE; });
    at(b->startTime + b->duration, q->end_queue, [&] { return stateOf(b) == RESERVATION_COMPLETE; });
    EXPECT_EQ(heldReal(m), 0);
  }
}


// --- Waiting reservations on the time line ---

// The reservations' allocations on the time line, sorted: a one-time reservation by its id,
// an occurrence as "id.n".
std::vector<std::string> planned() {
  std::vector<std::string> out;
  for (ResourceAllocation* a : cm::thecm->resource_allocation_list)
    if (auto* r = dynamic_cast<ReservationAllocation*>(a)) {
      std::string id = r->reservation->id.data();
      if (r->reservation->isRecurring()) id += "." + std::to_string(r->reservation->schedule->indexAtTime(r->start_time));
      out.push_back(id);
    }
  std::sort(out.begin(), out.end());
  return out;
}

// A reservation's machines by name, in their order.
std::string names(const Reservation* r) {
  std::string out;
  for (int i = 0; r && i < r->machines.size(); ++i) out += std::string(i ? " " : "") + r->machines[i].data();
  return out;
}

// A step's decision at V0 under the cycle's locks, as the dispatching walk makes it.
void decideNow(Hard* hard, cmStep* s, Reservation* in) {
  int index = 0;
  int64_t t = 0;
  SchedulingReasons::clear();
  lock_write(JobStartPreemptCollection::instance()->lock, "test", "JobStartPreemptCollection");
  Step::writeLock(s, "test", __LINE__);
  hard->do_dispatching_schedule_step(s, index, t, in);
  Step::unlock(s, "test", __LINE__);
  lock_release(JobStartPreemptCollection::instance()->lock, "test", "JobStartPreemptCollection");
}

class ReservationTimeline : public ReservationLife {
 protected:
  void SetUp() override {
    ReservationLife::SetUp();
    if (HasFatalFailure()) return;
    daemon->max_top_dogs = 4;
  }
  // The cycle's start at now: V0 alone, the availability space made.
  void cycle() {
    virtual_spaces()->setTime(0, clock_.now_s());
    hard->initializeResources(clock_.now_s(), hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
    lockCollection();
    daemon->getClusterAvailabilityVSpace();
    unlockCollection();
  }
  // A series of one-minute occurrences every ten minutes from first on; the occurrences
  // listed in alternates are recorded with that alternate machine.
  cmReservation* series(const char* id, int64_t first, const std::vector<cmMachine*>& ms,
                        std::vector<int> removed = {}, int mode = 0, std::vector<int> alternates = {},
                        const char* alternate = nullptr) {
    auto* r = new cmReservation;
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";
    r->group = "staff";
    r->scheddHost = "localhost";
    r->duration = 60;
    r->mode = mode;
    EXPECT_EQ(r->setRecurrence("*/10 * * * *", first), 0);
    r->startTime = r->schedule->firstStartTime();
    for (int k : removed) r->cancelledOccurrences.insert(k);
    for (int k : alternates) {
      Vector<string> hosts(0, 5);
      hosts.insert(string(alternate));
      r->addAlternate(r->schedule->timeAtIndex(k), hosts);
    }
    r->initializeCM(nullptr, nullptr);
    r->addMachines(ms);
    lock();
    EXPECT_TRUE(q->enqueue_reservation(r));
    unlock();
    made.push_back(r);
    return r;
  }
  int insert(int64_t from, int64_t to, const char* exclude = nullptr, int excludeFrom = -1, int started = 0) {
    string id = exclude ? exclude : "";
    lock();
    lockCollection();
    const int n = hard->insert_reservation_virtual_space(from, to, exclude ? &id : nullptr, excludeFrom, started);
    unlockCollection();
    unlock();
    return n;
  }
  // Every reservation allocation leaves the time line, as a cycle's end drops them.
  void clearPlan() {
    lock();
    lockCollection();
    for (cmReservation* r : made) hard->removeReservationAllocationfromResourcesAllocationList(r);
    unlockCollection();
    unlock();
  }
  cmStep* limited(const char* id, int64_t limit) {
    cmStep* s = step(job((std::string(id) + ".job").c_str(), "alice"), id);
    s->stepVars().wallClock()->hard = limit;
    s->stepVars().wallClock()->soft = limit;
    return s;
  }
};

// A long unbound step is kept off the machine that a waiting reservation will take before
// it would end, and gets a reserved start after the reservation instead, as is one that
// would end within the set-up lead; a short one that ends as the set-up begins starts there
// now.
TEST_F(ReservationTimeline, AStepIsPlacedOnlyWhereItsRunDoesNotMeetAWaitingReservation) {
  cmMachine* m = exec("rt1", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  reservation("localhost.20.r", kNow + 600, 600, {m});  // set up from kNow + 540
  cycle();
  cmStep* longer = limited("localhost.21.0", 3600);
  cmStep* shorter = limited("localhost.22.0", 535);
  decideNow(hard, longer, nullptr);
  EXPECT_EQ(longer->state, Step::IDLE);
  const std::string why = longer->getMessages().data();
  EXPECT_NE(why.find("This step cannot run on machine rt1 because it would overlap with reservation localhost.20.r\n"),
            std::string::npos)
      << why;
  ASSERT_NE(longer->top_dog, nullptr) << why;
  EXPECT_GE(longer->top_dog->start_time, kNow + 1200) << "not before the reservation has ended";
  EXPECT_EQ(planned(), std::vector<std::string>{"localhost.20.r"}) << "entered once";
  // A run is planned to end its limit and 5 s after its start. One that would end a second
  // after the set-up begins, though before the start, is kept off too: the set-up lead is
  // the reservation's from its beginning; one that ends as the set-up begins fits.
  cmStep* intoLead = limited("localhost.23.0", 536);
  decideNow(hard, intoLead, nullptr);
  EXPECT_EQ(intoLead->state, Step::IDLE);
  const std::string leadWhy = intoLead->getMessages().data();
  EXPECT_NE(leadWhy.find("This step cannot run on machine rt1 because it would overlap with reservation localhost.20.r\n"),
            std::string::npos)
      << leadWhy;
  decideNow(hard, shorter, nullptr);
  EXPECT_NE(shorter->state, Step::IDLE) << ::testing::PrintToString(reasons());
  // Its start order reaches the job queue daemon before the machines of this test go.
  EXPECT_TRUE(zqtest::within(20, [] { return !side->starts.of("localhost.22.0").empty(); }));
}

// Which reservations a window enters: only one-time reservations still waiting (one whose
// set-up time has passed too: it holds nothing yet), never one set up, active, shared,
// cancelled or completed, each once however often it is asked.
TEST_F(ReservationTimeline, AWindowEntersEachWaitingReservationOnce) {
  cmMachine* m = exec("rt2", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  // The window from kNow + 560: 30's set-up began at kNow + 540, 31's and 32's come inside
  // it, 34's after it.
  const int64_t from = kNow + 560, to = kNow + 2000;
  reservation("localhost.30.r", kNow + 600, 600, {m});
  reservation("localhost.31.r", kNow + 1500, 600, {m});
  cmReservation* other = reservation("localhost.32.r", kNow + 900, 600, {m});
  reservation("localhost.34.r", kNow + 3000, 600, {m});
  cycle();
  for (int state : {RESERVATION_WAITING, RESERVATION_SETUP, RESERVATION_ACTIVE, RESERVATION_ACTIVE_SHARED,
                    RESERVATION_CANCEL, RESERVATION_COMPLETE})
    for (int started : {0, 1}) {
      SCOPED_TRACE(std::string(reservation_state(state)) + (started ? ", set-up begun included" : ""));
      other->state = state;
      clearPlan();
      std::vector<std::string> want{"localhost.30.r", "localhost.31.r"};
      if (state == RESERVATION_WAITING) want.push_back("localhost.32.r");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(insert(from, to, nullptr, -1, started), static_cast<int>(want.size()));
      EXPECT_EQ(planned(), want);
      EXPECT_EQ(insert(from, to, nullptr, -1, started), 0) << "asked again, nothing more";
      EXPECT_EQ(planned(), want);
    }
  other->state = RESERVATION_WAITING;
  clearPlan();
}

// A series enters its occurrences in the window less the removed ones and the current one
// once it is set up; left out by its id from an occurrence on, it keeps the earlier ones.
TEST_F(ReservationTimeline, ASeriesEntersItsOccurrencesButTheRemovedAndTheExcluded) {
  cmMachine* m = exec("rt3", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  cmReservation* s = series("localhost.33.r", kNow, {m}, {2, 4});
  const int64_t to = s->schedule->timeAtIndex(5) + 1;
  cycle();
  auto ids = [](std::vector<int> n) {
    std::vector<std::string> out;
    for (int i : n) out.push_back("localhost.33.r." + std::to_string(i));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* what;
    const char* exclude;
    int from;
    int currentState;
    std::vector<int> entered;
  };
  const Case cases[] = {
      {"all in the window but 2 and 4", nullptr, -1, RESERVATION_WAITING, {0, 1, 3, 5}},
      {"the current occurrence set up holds really", nullptr, -1, RESERVATION_SETUP, {1, 3, 5}},
      {"left out from occurrence 3 on", "localhost.33.r", 3, RESERVATION_WAITING, {0, 1}},
      {"left out altogether", "localhost.33.r", -1, RESERVATION_WAITING, {}},
      {"another id leaves it in", "localhost.99.r", -1, RESERVATION_WAITING, {0, 1, 3, 5}},
  };
  auto* current = static_cast<cmReservation*>(s->getFirstOccurrence());
  ASSERT_NE(current, nullptr);
  ASSERT_EQ(current->occurrenceId, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current->state = c.currentState;
    clearPlan();
    insert(kNow, to, c.exclude, c.from);
    EXPECT_EQ(planned(), ids(c.entered));
  }
  current->state = RESERVATION_WAITING;
  clearPlan();
}

// Around the placement of a step bound to a waiting reservation its allocation is lifted
// (the machine free in its window) and put back afterwards, in a space of its own again.
TEST_F(ReservationTimeline, ABoundStepsPlacementLiftsItsReservationsAllocationAndPutsItBack) {
  cmMachine* m = exec("rt4", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  cmReservation* r = reservation("localhost.40.r", kNow + 600, 600, {m}, "alice", RESERVATION_SOFT);
  cycle();
  insert(kNow, kNow + 2000);
  ASSERT_EQ(planned(), std::vector<std::string>{"localhost.40.r"});
  auto* a = hard->reservation_in_resource_list(r, r->startTime);
  ASSERT_NE(a, nullptr);
  const int space = a->virtual_space;
  ASSERT_GT(space, 0);
  EXPECT_EQ(m->reservation_count.getVirtual(space), 1);
  cmStep* s = limited("localhost.41.0", 3600);
  s->reservationId = r->id;
  s->reservationBinding = Step::BIND_SOFT;
  lock();
  lockCollection();
  {
    ReservationPlacement lifted(s, nullptr);
    EXPECT_TRUE(planned().empty());
    EXPECT_EQ(virtual_spaces()->count, 1) << "its space went with it";
    EXPECT_EQ(m->reservation_count.getVirtual(0), 0);
  }
  unlockCollection();
  unlock();
  EXPECT_EQ(planned(), std::vector<std::string>{"localhost.40.r"});
  a = hard->reservation_in_resource_list(r, r->startTime);
  ASSERT_NE(a, nullptr);
  ASSERT_GT(a->virtual_space, 0);
  EXPECT_EQ(m->reservation_count.getVirtual(a->virtual_space), 1);
  EXPECT_EQ(m->reservation_count.getVirtual(0), 0);
  s->reservationId = "";
  s->reservationBinding = Step::BIND_NONE;
  clearPlan();
}

// A step bound to a later occurrence than the current one waits for it when it belongs to a
// recurring job or is firmly bound; a softly bound one of an ordinary job does not. A
// recurring job's softly bound step is bound firmly when it is decided.
TEST_F(ReservationTimeline, AStepBoundToALaterOccurrenceWaitsForItUnlessSoftlyBound) {
  cmMachine* m = exec("rt5", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  cmReservation* s = series("localhost.50.r", kNow, {m});
  cmReservation* once = reservation("localhost.51.r", kNow + 600, 600, {m});
  Reservation* current = s->getFirstOccurrence();
  ASSERT_NE(current, nullptr);
  struct Case {
    const char* what;
    Reservation* r;
    const char* boundTo;
    int method;
    int recurring;
    bool dispatched;
  };
  const Case cases[] = {
      {"no reservation given", nullptr, "localhost.50.r.3", Step::BIND_FIRM, 0, true},
      {"a one-time reservation", once, "localhost.51.r", Step::BIND_FIRM, 0, true},
      {"a later occurrence, firm", current, "localhost.50.r.3", Step::BIND_FIRM, 0, false},
      {"a later occurrence, recurring job", current, "localhost.50.r.3", Step::BIND_SOFT, 1, false},
      {"a later occurrence, soft", current, "localhost.50.r.3", Step::BIND_SOFT, 0, true},
      {"the current occurrence", current, "localhost.50.r.0", Step::BIND_FIRM, 1, true},
      {"the series, no occurrence named", s, "localhost.50.r", Step::BIND_FIRM, 0, true},
      {"the series record given", s, "localhost.50.r.3", Step::BIND_FIRM, 0, false},
  };
  cmStep* st = limited("localhost.52.0", 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st->reservationId = c.boundTo;
    st->reservationBinding = c.method;
    st->recurring = c.recurring;
    EXPECT_EQ(hard->arrivedOccurrenceDispatchingTime(st, c.r), c.dispatched);
  }
  st->reservationId = "localhost.50.r.3";
  st->reservationBinding = Step::BIND_SOFT;
  st->recurring = 1;
  cycle();
  decideNow(hard, st, current);
  EXPECT_EQ(st->reservationBinding, Step::BIND_FIRM);
  EXPECT_EQ(st->state, Step::IDLE) << "occurrence 3 has not come";
  // Bound to the current occurrence, which has not begun: outside the reservation's pass the
  // step, firm now, is not placed on the free machine.
  st->reservationId = "localhost.50.r.0";
  st->reservationBinding = Step::BIND_SOFT;
  decideNow(hard, st, nullptr);
  EXPECT_EQ(st->reservationBinding, Step::BIND_FIRM);
  EXPECT_EQ(st->state, Step::IDLE) << ::testing::PrintToString(reasons());
  st->reservationId = "";
  st->reservationBinding = Step::BIND_NONE;
  st->recurring = 0;
}


// A step bound to a series runs in its current occurrence: once occurrence 1 is active the
// reservation pass starts it on the series' machine (not on the free one beside it), its end
// checked against that occurrence's end, its arrival mark cleared by the cycle's start.
TEST_F(ReservationTimeline, AStepBoundToASeriesStartsInItsActiveOccurrenceOnItsMachines) {
  cmModel::the().queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
  cmMachine* reserved = exec("rt6", 1, {{"small", 1}});
  cmMachine* free = exec("rt7", 1, {{"small", 1}});
  daemon->server_path.insert(free);
  daemon->server_path.insert(reserved);
  cmReservation* s = series("localhost.60.r", kNow, {reserved}, {}, RESERVATION_FIRM);
  cmStep* st = limited("localhost.61.0", 30);
  lock();
  Step::writeLock(st, "test", __LINE__);
  daemon->dequeue_step(st);
  st->requestedReservationId = s->id;
  daemon->enqueue_step(st);
  Step::unlock(st, "test", __LINE__);
  unlock();
  ASSERT_EQ(st->reservationBinding, Step::BIND_FIRM);
  const int64_t second = s->schedule->timeAtIndex(1);
  at(second, q->start_queue, [&] {
    // Read as the negotiator reads it: under "Update Queues", which every firing holds.
    lock();
    Reservation* now = s->getFirstOccurrence();
    const bool active = now && now->occurrenceId == 1 && now->state == RESERVATION_ACTIVE;
    unlock();
    return active;
  });
  // Arrived in the cycle before: the cycle's start clears the mark of an active occurrence's
  // steps as it does for the other waiting steps.
  st->step_flags |= cmStep::JUST_ARRIVED;
  cycle();
  int64_t deadline = INT64_MAX;
  lock();
  hard->do_dispatching_reservation(deadline);
  unlock();
  ASSERT_NE(st->state, Step::IDLE) << st->getMessages().data() << ::testing::PrintToString(reasons());
  ASSERT_TRUE(zqtest::within(20, [] { return !side->starts.of("localhost.61.0").empty(); }));
  EXPECT_EQ(side->starts.of("localhost.61.0")[0].machines, std::vector<std::string>{"rt6"});
}

// An occurrence is planned on the machines it will hold: the current one on its own (made with
// its alternate's), a later one on its alternate's; from the records, as a step's window meets
// them, and from the alternates that the negotiator's list keeps between cycles, entered at
// the cycle's start. A step that fits on the series' own machine while its occurrences are
// elsewhere starts there; one left with the alternate's machine waits with the overlap reason.
TEST_F(ReservationTimeline, AnOccurrenceWithAnAlternateIsPlannedOnTheAlternatesMachines) {
  struct Case {
    const char* what;
    bool listed;
    const char* own;
    const char* alternate;
    const char* id;
  };
  const Case cases[] = {
      {"from the records", false, "rt9", "rt10", "localhost.80.r"},
      {"from the negotiator's list", true, "rt11", "rt12", "localhost.81.r"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* own = exec(c.own, 1, {{"small", 1}});
    cmMachine* alt = exec(c.alternate, 1, {{"small", 1}});
    daemon->server_path.insert(own);
    daemon->server_path.insert(alt);
    // Occurrences 0 (1200) and 1 (1800) on the alternate, 2 (2400) on the series' own.
    cmReservation* s = series(c.id, kNow, {own}, {}, 0, {0, 1}, c.alternate);
    const int64_t t0 = s->schedule->timeAtIndex(0), t1 = s->schedule->timeAtIndex(1);
    ASSERT_EQ(t0, kNow + 200);
    ASSERT_EQ(names(s->getFirstOccurrence()), c.alternate) << "the current occurrence is made on its alternate";
    if (c.listed) {
      lock();
      Hard::renew_alternate_allocations(s);
      unlock();
      ASSERT_EQ(planned(), (std::vector<std::string>{std::string(c.id) + ".0", std::string(c.id) + ".1"}));
    }
    cycle();
    if (c.listed) {
      for (int64_t t : {t0, t1}) {
        ReservationAllocation* a = hard->reservation_in_resource_list(s, t);
        ASSERT_NE(a, nullptr) << t;
        EXPECT_TRUE(a->alternate);
        ASSERT_GT(a->virtual_space, 0) << "entered at the cycle's start";
        EXPECT_EQ(alt->reservation_count.getVirtual(a->virtual_space), 1);
        EXPECT_EQ(own->reservation_count.getVirtual(a->virtual_space), 0);
      }
    }
    // Both runs reach past occurrence 1 but end before occurrence 2's set-up.
    const std::string fitsId = "localhost.8" + std::to_string(2 + 2 * row) + ".0";
    const std::string waitsId = "localhost.8" + std::to_string(3 + 2 * row) + ".0";
    cmStep* fits = limited(fitsId.c_str(), 1000);
    cmStep* waits = limited(waitsId.c_str(), 1000);
    decideNow(hard, fits, nullptr);
    EXPECT_NE(fits->state, Step::IDLE) << fits->getMessages().data() << ::testing::PrintToString(reasons());
    ASSERT_TRUE(zqtest::within(20, [&] { return !side->starts.of(fitsId).empty(); }));
    EXPECT_EQ(side->starts.of(fitsId)[0].machines, std::vector<std::string>{c.own});
    decideNow(hard, waits, nullptr);
    EXPECT_EQ(waits->state, Step::IDLE);
    const std::string why = waits->getMessages().data();
    EXPECT_NE(why.find(std::string("This step cannot run on machine ") + c.alternate +
                       " because it would overlap with reservation " + c.id),
              std::string::npos)
        << why;
    clearPlan();
    // The next row's steps find only its own machines free.
    daemon->server_path.remove(own);
    daemon->server_path.remove(alt);
    ++row;
  }
}

// A cycle's start enters only the alternates that still serve an occurrence to come: one no
// longer recorded, of a removed occurrence, of a series that is over, or of the current
// occurrence once it holds its machines really, is dropped rather than held on for good.
TEST_F(ReservationTimeline, ACyclesStartDropsTheAlternatesThatServeNoOccurrenceAnyMore) {
  cmMachine* own = exec("rt13", 1, {{"small", 1}});
  cmMachine* alt = exec("rt14", 1, {{"small", 1}});
  daemon->server_path.insert(own);
  daemon->server_path.insert(alt);
  cmReservation* s = series("localhost.90.r", kNow, {own}, {}, 0, {0, 1}, "rt14");
  auto* current = static_cast<cmReservation*>(s->getFirstOccurrence());
  const int64_t t0 = s->schedule->timeAtIndex(0), t1 = s->schedule->timeAtIndex(1);
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    bool first, second;
  };
  const Vector<string> hosts = s->alternateHosts(1);
  const Case cases[] = {
      {"both still serve their occurrences", [] {}, [] {}, true, true},
      {"occurrence 1's no longer recorded", [&] { s->removeAlternate(t1); }, [&] { s->addAlternate(t1, hosts); }, true,
       false},
      {"occurrence 1 removed", [&] { s->cancelledOccurrences.insert(1); },
       [&] { s->cancelledOccurrences.remove(s->cancelledOccurrences.size() - 1); }, true, false},
      {"the current occurrence set up", [&] { current->state = RESERVATION_SETUP; },
       [&] { current->state = RESERVATION_WAITING; }, false, true},
      {"the series complete", [&] { s->state = RESERVATION_COMPLETE; }, [&] { s->state = RESERVATION_WAITING; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lock();
    Hard::renew_alternate_allocations(s);
    unlock();
    c.change();
    cycle();
    for (auto [t, want] : {std::pair{t0, c.first}, std::pair{t1, c.second}}) {
      ReservationAllocation* a = hard->reservation_in_resource_list(s, t);
      EXPECT_EQ(a != nullptr, want) << t;
      if (a) { EXPECT_EQ(alt->reservation_count.getVirtual(a->virtual_space), 1) << t; }
    }
    c.undo();
    clearPlan();
  }
}

// An idle occurrence of a REMOVE_ON_IDLE series is cancelled alone: its machine is freed, it
// goes to the removal queue with its own number, and the series makes its next occurrence.
TEST_F(ReservationTimeline, AnIdleOccurrenceOfARemoveOnIdleSeriesIsCancelledAndTheSeriesGoesOn) {
  cmMachine* m = exec("rt8", 1, {{"small", 1}});
  daemon->server_path.insert(m);
  cmReservation* s = series("localhost.70.r", kNow, {m}, {}, RESERVATION_REMOVE_ON_IDLE);
  const int64_t first = s->schedule->timeAtIndex(0);
  at(first, q->start_queue, [&] {
    lock();
    Reservation* now = s->getFirstOccurrence();
    const bool active = now && now->state == RESERVATION_ACTIVE;
    unlock();
    return active;
  });
  auto* idle = static_cast<cmReservation*>(s->getFirstOccurrence());
  idle->get_ref("test");
  ASSERT_EQ(heldReal(m), 1);
  cycle();
  int64_t deadline = INT64_MAX;
  lock();
  EXPECT_TRUE(hard->do_dispatching_reservation(deadline));
  unlock();
  EXPECT_EQ(idle->state, RESERVATION_CANCEL);
  EXPECT_EQ(heldReal(m), 0);
  ASSERT_EQ(idle->pendingRemoval.size(), 1);
  EXPECT_EQ(idle->pendingRemoval[0], 0);
  EXPECT_EQ(s->state, RESERVATION_WAITING) << "the series itself goes on";
  ASSERT_NE(s->getFirstOccurrence(), nullptr);
  EXPECT_EQ(s->getFirstOccurrence()->occurrenceId, 1);
  idle->rel_ref("test");
}
}  // namespace
