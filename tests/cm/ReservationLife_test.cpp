// Advance reservations in the negotiator, in process on the placement fixture's cluster and
// the fake clock: a reservation's states at their times with the orders to its job queue
// daemon (124 at ACTIVE, 125 after the removal delay, gone only when acknowledged with 0),
// the owner's counts, the edge cases of the life-cycle queues, the set-up mail, the binding
// of steps (the orphan path and its messages), and reservations in the backfill plan.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationMessages.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSetup.h"
#include "cm/reservation/cmReservation.h"
#include "cm/trans/MultiCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/thread/Thread.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/PlacementFixture.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/util/Mailer.h"

namespace {

using zqtest::PlacementFixture;

// An order to a job queue daemon as the test caught it.
struct Order {
  int number;
  OutboundTransAction* tx;  // counted
};

// The job queue daemon on loopback: it keeps the reservations the negotiator sends (124,
// answered 0) and the start orders (3, answered 1), and answers every other order 1.
struct ScheddSide {
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 3) return starts.serve(s, h);
    int answer = 1;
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
  }
  std::vector<std::string> reservations() {
    std::lock_guard<std::mutex> g(m);
    return kept;
  }
  zqtest::StartOrders starts;
  std::mutex m;
  std::vector<std::string> kept;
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
    const std::string conf = QueuesFixture::cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\n" +
        "STARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_reservations", &src);
  }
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
  template <class Pred>
  void at(int64_t t, TimeDelayQueue& queue, Pred done) {
    ASSERT_TRUE(advance_settled(clock_, (t - clock_.now_s()) * 1000));
    ASSERT_TRUE(spin_until(done));
    queue.wait_till_inactive();
  }
  // Runs a caught order against the job queue daemon's answer; its status.
  static int deliver(OutboundTransAction* tx, int answer, std::vector<char>* sent = nullptr) {
    std::vector<char> reply = zqtest::records([&](ZqStream& s) { s.route(answer); });
    auto* conn = new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size()));
    ZqStream stream(conn);
    // Primed as a machine queue primes its streams: the record layer reads after a first skip.
    stream.decode();
    stream.skiprecord();
    stream.encode();
    tx->executeCommand(&stream);
    // A transaction takes the process-wide execution lock on this thread: given back, so
    // that the queues' timer threads can fire.
    Thread::loseControl();
    if (sent) *sent = conn->written();
    return tx->getStatus();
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

  at(kNow + 240, q->setup_queue, [&] { return r->state == RESERVATION_SETUP; });
  EXPECT_EQ(heldReal(a), 1) << "set-up holds the machines";
  EXPECT_EQ(heldReal(b), 1);
  EXPECT_TRUE(numbers().empty());

  at(kNow + 300, q->start_queue, [&] { return r->state == RESERVATION_ACTIVE; });
  EXPECT_EQ(r->actualStartTime, kNow + 300);
  EXPECT_EQ(r->updateCount, 1);
  EXPECT_EQ(q->active_reservation_path.count(), 1);
  ASSERT_EQ(numbers(), std::vector<int>{124});
  std::vector<char> sent;
  EXPECT_EQ(deliver(last(124), 0, &sent), 1);
  {
    // The whole record, as the job queue daemon decodes it.
    ZqStream in(new MemoryConnection(sent.data(), static_cast<unsigned>(sent.size())));
    in.decode();
    auto* got = new Reservation;
    got->get_ref("test");
    Element* e = got;
    ASSERT_TRUE(in.skiprecord() && Element::route_decode(in, e) && e == got);
    EXPECT_STREQ(got->id.data(), "localhost.1.r");
    EXPECT_EQ(got->state, RESERVATION_ACTIVE);
    EXPECT_EQ(got->machines.size(), 2);
    got->rel_ref("test");
  }
  EXPECT_EQ(deliver(last(124), -1), 0) << "a refused 124 is a failed delivery, tried again";

  at(kNow + 900, q->end_queue, [&] { return r->state == RESERVATION_COMPLETE; });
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
      at(base + 240, q->setup_queue, [&] { return r->state == RESERVATION_SETUP; });
    if (c.cancelAt > 300)
      at(base + 300, q->start_queue, [&] { return r->state == RESERVATION_ACTIVE; });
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
  at(kNow + 300, q->start_queue, [&] { return r->state == RESERVATION_ACTIVE; });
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

}  // namespace
