// Grallix reservations in the negotiator: a partition chosen by a make request (123) on the
// machine our bridge simulator serves, over its window's time line; held out of the backfill
// time line while the reservation waits, in the real counts while it holds, given back when it
// is cancelled or a bound step is placed, and checked at its set-up; and the selection on a
// transaction thread while the negotiator thread runs its cycles. The negotiator reads
// GRALLIX_ENABLED and the simulator's library from its configuration, as the daemon does.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxSchedule.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/reservation/ReservationSchedule.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/SchedulingReasons.h"
#include "cm/trans/ReservationChange.h"
#include "lib/model/StepVars.h"
#include "platform/grallix/GxSimFixture.h"
#include "tests/cm/ReservationFixture.h"
#include "tests/zqapi/log/Capture.h"

namespace {

using namespace zqtest_reservations;

std::string gxLibrary() {
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/platform/grallix/libzqgxbridge.so";
}

class GxReservations : public MakeReservation {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zq_gxres_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    stateDir = tmpl;
    ASSERT_TRUE(GxSimFixture::torus(2, 1, 1).write(stateDir + "/machine.state"));
    setenv("ZQ_GXSIM_STATE", (stateDir + "/machine.state").c_str(), 1);
    QueuesFixture::cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    const std::string admin = QueuesFixture::cluster->writeFile("Zorq_admin", kStanzas);
    const std::string conf = QueuesFixture::cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\nSTARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) +
        "\nGRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + gxLibrary() + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_gx_reservations", &src);
  }
  static void TearDownTestSuite() {
    MakeReservation::TearDownTestSuite();
    unsetenv("ZQ_GXSIM_STATE");
    std::filesystem::remove_all(stateDir);
  }

  void SetUp() override {
    MakeReservation::SetUp();
    // The configuration's cluster record and the Grallix objects, as the daemon's start
    // makes them; the model loaded as the cycle loads it.
    daemon->init_params();
    ASSERT_NE(daemon->gxMachine(), nullptr);
    ASSERT_EQ(daemon->loadGxMachine(), 0);
    lock_write(daemon->gxMachine()->machineLock(), "test", "gx_machine.lock");
    ASSERT_EQ(daemon->gxPartitionManager()->loadPartitions(), 0);
    lock_release(daemon->gxMachine()->machineLock(), "test", "gx_machine.lock");
    Scheduler::cluster = const_cast<ZqCluster*>(&daemon->cluster());
    q->setup_time = 60;
    q->min_advance_minutes = 0;
    q->max_reservations = -1;
    classRec = std::make_unique<ClassRec>("small");
  }
  void TearDown() override {
    for (cmStep* s : gxSteps) s->rel_ref(nullptr);
    gxSteps.clear();
    MakeReservation::TearDown();
  }

  // A request of alice for that many c-nodes an hour ahead for ten minutes.
  ZqMakeReservationParms* gxRequest(int cnodes) {
    ZqMakeReservationParms* p = request();
    p->reservationType = P::RESERVATION_BY_GX_CNODE;
    p->gxCnodes = cnodes;
    return p;
  }
  // The answer to a change (124) that alice sends.
  int change(ZqChangeReservationParms& c) {
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &c;
      Element::route_element(o, e);
    });
    ProvenIdentity who = zqtest::provenSender(local, 1000);
    who.user = "alice";
    return zqtest::answerOf(zqtest::runInbound<ChangeReservationInboundTransaction>(124, in, who, local));
  }
  cmGxMachine* model() { return daemon->gxMachine(); }
  cmGxBP* bp(const string& id) { return model()->bpTable.find(id)->value; }
  // The single BP of a reservation's partition.
  std::string bpOf(cmReservation* r) {
    cmGxPartition* p = r->getReservationGxPartition();
    return p && p->bpNames.size() == 1 ? p->bpNames[0].data() : "";
  }
  static std::string other(const std::string& id) { return id == "R000" ? "R100" : "R000"; }

  // A Grallix step of alice asking for size c-nodes that runs for wall seconds.
  cmStep* gxStep(const char* id, int size, int64_t wall) {
    auto* s = new cmStep;
    s->get_ref(nullptr);
    s->stepId = id;
    s->owner = "alice";
    s->jobType = Step::JOB_GRALLIX;
    s->class_rec = classRec.get();
    s->stepVars().grallix.make().gxSize = size;
    s->stepVars().wallClock()->hard = s->stepVars().wallClock()->soft = wall;
    gxSteps.push_back(s);
    return s;
  }
  // The cycle's search for the step at now: the reservations its run meets in the time line,
  // then the partition search; the BPs of the partition found, or the reasons.
  std::string schedule(cmStep* s) {
    std::vector<string> reasons;
    GxReasonScope own(reasons);
    Accumulator acc(1);
    lock();
    plan();
    hard->calculateInterfereTime(s, 0);
    const int rc = hard->schedule_grallix(s, &acc, 0);
    unlock();
    std::string out;
    if (rc == 0 && acc.gx_partition) {
      auto* p = static_cast<cmGxPartition*>(acc.gx_partition);
      for (int i = 0; i < p->bpNames.size(); ++i) out += std::string(i ? " " : "") + p->bpNames[i].data();
      acc.setGxPartition(nullptr);
      return out;
    }
    for (const string& r : reasons) out += r.data();
    return out;
  }
  // The availability space the cycle builds before it places a step (under the collection's
  // lock, which its building gives up and takes again).
  void plan() {
    lockCollection();
    daemon->getClusterAvailabilityVSpace();
    unlockCollection();
  }
  // The allocations the cycle placed in the time line go, as at a cycle's end.
  void dropPlan() {
    lock();
    lockCollection();
    daemon->clearBackfillTimeline();
    unlockCollection();
    unlock();
    // The model's counts as a cycle's start leaves them.
    lock_write(model()->machineLock(), "test", "gx_machine.lock");
    model()->cleanPartitionData();
    lock_release(model()->machineLock(), "test", "gx_machine.lock");
    virtual_spaces()->reset(1);
    virtual_spaces()->setTime(0, kNow);
  }

  static inline std::string stateDir;
  std::unique_ptr<ClassRec> classRec;
  std::vector<cmStep*> gxSteps;
};

TEST_F(GxReservations, AWaitingReservationKeepsItsPartitionFromStepsThatWouldRunIntoIt) {
  ZqMakeReservationParms* p = gxRequest(512);
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  const std::string mine = bpOf(r);
  ASSERT_FALSE(mine.empty());

  // Runs into the reservation: the whole machine is refused, and half of it is the other BP.
  cmStep* whole = gxStep("localhost.1.0", 1024, 7200);
  const std::string refused = schedule(whole);
  EXPECT_NE(refused.find("BP \"" + mine + "\" is set aside for advance reservation.\n"), std::string::npos) << refused;
  dropPlan();
  EXPECT_EQ(schedule(gxStep("localhost.2.0", 512, 7200)), other(mine));
  dropPlan();
  // Ends before the reservation's set-up: the whole machine.
  EXPECT_EQ(schedule(gxStep("localhost.3.0", 1024, 600)), "R000 R100");
  dropPlan();

  // Placed in the time line, the reservation's units come back with its allocation.
  lock();
  plan();
  hard->calculateInterfereTime(whole, 0);
  unlock();
  EXPECT_GT(bp(mine.c_str())->reserved.getVirtual(virtual_spaces()->last), 0);
  lock();
  q->cancel(r);
  unlock();
  for (int k = 0; k < virtual_spaces()->count; ++k) EXPECT_EQ(bp(mine.c_str())->reserved.getVirtual(k), 0) << "V" << k;
  dropPlan();
  EXPECT_EQ(schedule(whole), "R000 R100");
}

// The selection looks at its window's time line: the partitions other reservations hold there
// are not chosen again, and the time line is left as the cycle left it.
TEST_F(GxReservations, ReservationsOfOneWindowTakeDifferentPartitions) {
  struct Case {
    const char* what;
    int cnodes;
    int64_t start;
    int rc;
  } const cases[] = {
      {"the first", 512, kNow + 3600, 0},
      {"the second in the same window", 512, kNow + 3600, 0},
      {"a third: nothing is left", 512, kNow + 3600, RESERVATION_NO_RESOURCES},
      {"overlapping the end of the window", 16, kNow + 3900, RESERVATION_NO_RESOURCES},
      {"after the window ends (and its set-up lead)", 1024, kNow + 3600 + 660, 0},
  };
  std::vector<std::string> bps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZqMakeReservationParms* p = gxRequest(c.cnodes);
    p->startTime = c.start;
    EXPECT_EQ(make(p), c.rc);
    if (c.rc == 0 && c.cnodes == 512) bps.push_back(bpOf(find(p->reservationId().data())));
    EXPECT_TRUE(daemon->resource_allocation_list.empty());
    EXPECT_EQ(virtual_spaces()->count, 1);
    EXPECT_EQ(virtual_spaces()->last, 0);
    EXPECT_EQ(daemon->findClusterAvailabilityVSpace(), nullptr);
  }
  ASSERT_EQ(bps.size(), 2u);
  EXPECT_NE(bps[0], bps[1]);
}

// A new window of a Grallix reservation (124) is checked on its own partition: refused where
// another reservation holds it, taken where it is free, its hold lifted for the check.
TEST_F(GxReservations, AChangedWindowKeepsThePartitionOnlyWhereItIsFree) {
  ZqMakeReservationParms* a = gxRequest(512);
  ASSERT_EQ(make(a), 0);
  ZqMakeReservationParms* whole = gxRequest(1024);
  whole->startTime = kNow + 5400;
  ASSERT_EQ(make(whole), 0);
  cmReservation* r = find(a->reservationId().data());
  ASSERT_NE(r, nullptr);
  const std::string mine = bpOf(r);
  auto moveTo = [&](int64_t start) {
    ZqChangeReservationParms c;
    c.reservationId = r->id;
    c.startKind = ZqChangeReservationParms::START_ABSOLUTE;
    c.startValue = start;
    return change(c);
  };
  EXPECT_EQ(moveTo(kNow + 5400), RESERVATION_NO_RESOURCES);
  EXPECT_EQ(r->startTime, kNow + 3600);
  EXPECT_EQ(moveTo(kNow + 9000), 0);
  EXPECT_EQ(r->startTime, kNow + 9000);
  EXPECT_EQ(bpOf(r), mine);
  EXPECT_TRUE(daemon->resource_allocation_list.empty());
  EXPECT_EQ(daemon->gxPartitionManager()->findPartition(r->id), nullptr);
  // Set up, it holds its partition really: a longer window is still its own.
  lock();
  q->setReservationStatus(r, RESERVATION_SETUP);
  unlock();
  ZqChangeReservationParms longer;
  longer.reservationId = r->id;
  longer.durationKind = ZqChangeReservationParms::DURATION_ABSOLUTE;
  longer.durationValue = 1200;
  EXPECT_EQ(change(longer), 0);
  EXPECT_EQ(bp(mine.c_str())->reserved.getReal(), 1) << "held again after the check";
}

TEST_F(GxReservations, AHoldingReservationsPartitionIsRealUntilItEndsAndLiftedForItsSteps) {
  ZqMakeReservationParms* p = gxRequest(512);
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  const std::string mine = bpOf(r);
  GxAmount& held = bp(mine.c_str())->reserved;
  ASSERT_EQ(held.getReal(), 0);
  lock();
  q->setReservationStatus(r, RESERVATION_SETUP);
  unlock();
  EXPECT_EQ(held.getReal(), 1);
  EXPECT_EQ(bp(other(mine).c_str())->reserved.getReal(), 0);
  {
    // A step bound to it is placed with its hold lifted, and the hold is back afterwards.
    cmStep* bound = gxStep("localhost.4.0", 512, 300);
    bound->reservationId = r->id;
    lock();
    {
      ReservationPlacement placing(bound, r);
      EXPECT_EQ(held.getReal(), 0);
    }
    EXPECT_EQ(held.getReal(), 1);
    unlock();
  }
  // The cycle's set-up counts afresh: what holds really, held once.
  auto setUp = [&] {
    lock();
    hard->initializeGrallixResources();
    unlock();
  };
  setUp();
  EXPECT_EQ(held.getReal(), 1) << "in set-up after a cycle's start";
  lock();
  q->setReservationStatus(r, RESERVATION_ACTIVE);
  unlock();
  EXPECT_EQ(held.getReal(), 1) << "set-up and start hold it once";
  lock();
  q->setReservationStatus(r, RESERVATION_ACTIVE_SHARED);
  unlock();
  EXPECT_EQ(held.getReal(), 0) << "shared: free for other steps";
  setUp();
  EXPECT_EQ(held.getReal(), 0) << "and the next cycle leaves it free";
  lock();
  q->setReservationStatus(r, RESERVATION_ACTIVE);
  unlock();
  setUp();
  EXPECT_EQ(held.getReal(), 1);
  lock();
  q->cancel(r);
  unlock();
  EXPECT_EQ(held.getReal(), 0);
}

TEST_F(GxReservations, TheSetUpNamesTheComponentsThatAreNotUp) {
  ZqMakeReservationParms* p = gxRequest(1024);
  ASSERT_EQ(make(p), 0);
  cmReservation* r = find(p->reservationId().data());
  ASSERT_NE(r, nullptr);
  cmGxPartition* part = r->getReservationGxPartition();
  ASSERT_NE(part, nullptr);
  ASSERT_GT(part->switches.list.count, 0);
  ContextList<GxSwitch>::cursor_t at = nullptr;
  GxSwitch* first = part->switches.list.next(at);
  const std::string sw = first->name.data();
  ZqCluster settings;
  const ZqCluster* saved = Scheduler::cluster;
  struct Case {
    const char* name;
    int enabled, active;
    int bpState, switchState;
    std::string text;
  } cases[] = {
      {"every component up", 1, 1, 0, 0, ""},
      {"a BP down", 1, 1, 1, 0,
       "2544-812 The following Grallix components are not in the UP state:\n\nBP       : R100 \n"},
      {"a BP and a switch down", 1, 1, 2, 1,
       "2544-812 The following Grallix components are not in the UP state:\n\nBP       : R100 \nSwitch   : " + sw +
           " \n"},
      {"Grallix support off", 0, 0, 0, 0, "Zorqen: 2512-305 Support for Grallix is not enabled.\n"},
      {"Grallix not active", 1, 0, 0, 0, "Zorqen: 2512-306 The Grallix system is not active.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.grallix_enabled = c.enabled;
    settings.grallix_active = c.active;
    Scheduler::cluster = &settings;
    bp("R100")->state = c.bpState;
    model()->switchTable.find(sw.c_str())->value->state = c.switchState;
    EXPECT_EQ(std::string(r->checkGxResources().data()), c.text);
  }
  Scheduler::cluster = const_cast<ZqCluster*>(saved);
  // One recovered from its job queue daemon's record knows only its BPs' names.
  cmReservation recovered;
  recovered.basePartitions.insert(string("R100"));
  recovered.basePartitions.insert(string("R999"));
  bp("R100")->state = 1;
  EXPECT_EQ(std::string(recovered.checkGxResources().data()),
            "2544-812 The following Grallix components are not in the UP state:\n\nBP       : R100 R999 \n");
  // A switch the model no longer has is named too.
  bp("R100")->state = 0;
  model()->switchTable.find(sw.c_str())->value->state = 0;
  first->name = "S_GONE";
  EXPECT_NE(std::string(r->checkGxResources().data()).find("Switch   : S_GONE \n"), std::string::npos);
  first->name = sw.c_str();
}

// The reservation commands (make, and a change that places the partition again) run on a
// transaction thread while the negotiator thread runs its cycles over the same machine model
// and partition manager, and the collector walks the manager on its timer's thread: each side takes the locks the daemon's take, so that a run
// under the thread sanitizer (make tsan) reports any access that is not ordered by them.
TEST_F(GxReservations, ASelectionOnATransactionThreadDuringACycleIsRaceFree) {
  prepare = [](cmStep* s) {
    s->jobType = Step::JOB_GRALLIX;
    s->stepVars().grallix.make().gxSize = 1024;
    s->stepVars().wallClock()->hard = s->stepVars().wallClock()->soft = 7200;
  };
  cmStep* waiting = step(job("localhost.7", "alice"), "localhost.7.0");
  prepare = nullptr;
  constexpr int kCycles = 6, kRequests = 8;
  std::atomic<bool> selecting{true};
  std::atomic<int> cycles{0}, made{0}, seen{0};
  std::thread negotiator([&] {
    // The cycle (its Grallix set-up among the rest), then, as within a cycle, the search for
    // the Grallix step over the time line with the cycle's reason list, and the plan dropped.
    for (int i = 0; i < kCycles; ++i) {
      hard->do_dispatching();
      lock();
      plan();
      hard->calculateInterfereTime(waiting, 0);
      Accumulator acc(1);
      if (hard->schedule_grallix(waiting, &acc, 0) == 0) acc.setGxPartition(nullptr);
      hard->do_dispatching_post_process();
      unlock();
      ++cycles;
    }
  });
  std::thread collector([&] {
    cmGxPartitionManager* parts = daemon->gxPartitionManager();
    while (selecting) {
      // What the collector and the query see of the manager: never a reservation's copy.
      lock_read(parts->lock, "test", "gx_part_manager.lock");
      parts->forEach([&](cmGxPartition* p) { seen += strncmp(p->name.data(), "localhost.", 10) == 0; });
      lock_release(parts->lock, "test", "gx_part_manager.lock");
      std::this_thread::yield();
    }
  });
  std::atomic<int> moved{0};
  std::thread transactions([&] {
    // Each made, then moved a little later: the change places its own partition again.
    for (int i = 0; i < kRequests; ++i) {
      ZqMakeReservationParms* p = gxRequest(512);
      p->startTime = kNow + 3600 + 1200 * i;
      if (make(p) != 0) continue;
      ++made;
      ZqChangeReservationParms c;
      c.reservationId = p->reservationId();
      c.startKind = ZqChangeReservationParms::START_ABSOLUTE;
      c.startValue = p->startTime + 300;
      if (change(c) == 0) ++moved;
    }
  });
  transactions.join();
  negotiator.join();
  selecting = false;
  collector.join();
  EXPECT_EQ(cycles, kCycles);
  EXPECT_EQ(made, kRequests);
  EXPECT_EQ(moved, kRequests);
  EXPECT_EQ(seen, 0);
  // Each reservation holds a partition of one BP, named after it.
  int partitions = 0;
  daemon->global_reservation_path.scan(
      [](cmReservation* r, void* n, void*) {
        cmGxPartition* p = r->getReservationGxPartition();
        if (p && p->bpNames.size() == 1 && p->name == r->id) ++*static_cast<int*>(n);
      },
      &partitions, nullptr);
  EXPECT_EQ(partitions, kRequests);
}

}  // namespace
