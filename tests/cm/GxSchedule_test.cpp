// The search for a Grallix step's partition on machines loaded from our bridge simulator:
// the order of decisions and its reasons, sizes and shapes, the fit of a shape and its
// wiring, small partitions, reuse weights, named and reusable partitions, and the
// scheduler's Grallix branches.
#include <future>
#include <thread>

#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/grallix/cmGxSchedule.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/StepVars.h"
#include "tests/cm/GxFixture.h"

namespace {

class GxScheduleTest : public GxFixture {
 protected:
  void SetUp() override {
    GxFixture::SetUp();
    SchedulingReasons::clear();
    virtual_spaces()->reset(1);
    class_.include_gx.clear();
    class_.exclude_gx.clear();
    setPartitionIDCounter(0);
  }
  void TearDown() override {
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    for (cmGxPartition* p : held_) p->rel_ref(nullptr);
    held_.clear();
    pm_.reset();
    SchedulingReasons::clear();
    virtual_spaces()->reset(1);
    GxFixture::TearDown();
  }

  // The machine of the fixture loaded, Grallix active, and the partition records read.
  void machine(const GxSimFixture& f) {
    write(f);
    ASSERT_EQ(load(), 0);
    cluster_.grallix_active = 1;
    pm_ = std::make_unique<cmGxPartitionManager>(machine_.get());
    ASSERT_EQ(pm_->loadPartitions(), 0);
  }
  GxSearchScope scope() { return GxSearchScope{machine_.get(), pm_.get(), &cluster_}; }

  // A Grallix step of class "gx", owned by alice; edit sets its request.
  cmStep* step(const std::function<void(StepVarsGrallix&)>& edit = nullptr) {
    auto* s = new cmStep;
    s->get_ref(nullptr);
    steps_.push_back(s);
    s->stepId = ("host.1." + std::to_string(steps_.size() - 1)).c_str();
    s->jobType = Step::JOB_GRALLIX;
    s->owner = "alice";
    s->class_rec = &class_;
    StepVarsGrallix& g = s->stepVars().grallix.make();
    if (edit) edit(g);
    return s;
  }
  cmStep* sized(int size) {
    return step([size](StepVarsGrallix& g) { g.gxSize = size; });
  }
  cmStep* shaped(const char* shape, int connection = StepVarsGrallix::MESH, bool rotate = false) {
    cmStep* s = step([&](StepVarsGrallix& g) {
      g.gxShape = shape;
      g.gxConnection = connection;
    });
    if (rotate) s->stepVars().flags |= StepVars::GX_ROTATE;
    return s;
  }

  // The search; the partition it found (one reference held by the test) or null.
  cmGxPartition* search(cmStep* s, int forReservation = 0, int* rc = nullptr) {
    Accumulator acc(1);
    const GxSearchScope sc = scope();
    const int r = hard_.schedule_grallix(s, &acc, forReservation, &sc);
    if (rc) *rc = r;
    // Every way out gives both locks back.
    for (Semaphore* l : {&machine_->machineLock(), &pm_->lock}) {
      if (lockHeldElsewhere_ == l) continue;
      const bool free = lock_write_within(*l, "test", "lock", 0);
      EXPECT_TRUE(free);
      if (free) lock_release(*l, "test", "lock");
    }
    auto* p = static_cast<cmGxPartition*>(acc.gx_partition);
    EXPECT_EQ(r == 0, p != nullptr);
    if (p) {
      p->get_ref(nullptr);
      held_.push_back(p);
    }
    return p;
  }
  static std::string reasons() { return SchedulingReasons::joined().data(); }
  static std::string names(const Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += std::string(i ? " " : "") + v[i].data();
    return out;
  }
  cmGxBP* bp(const char* id) { return machine_->bpTable.find(id)->value; }
  cmGxNodeCard* card(const char* bpId, const char* id) { return bp(bpId)->nodeCardTable.find(id)->value; }
  // The count in use from now to the end of the window (real), or in space k only.
  static void use(GxAmount& a) { a.increaseReal(1); }
  static void useIn(GxAmount& a, int k) { a.increaseVirtual(1, k, k); }

  Hard hard_;
  ClassRec class_{"gx"};
  Semaphore* lockHeldElsewhere_ = nullptr;
  std::unique_ptr<cmGxPartitionManager> pm_;
  std::vector<cmStep*> steps_;
  std::vector<cmGxPartition*> held_;
};

// ---- the order of decisions ----

TEST_F(GxScheduleTest, NotConfiguredOrNotActiveRefusesWithoutTakingALock) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmStep* s = sized(512);
  // Held by another thread: a search that took it would wait.
  std::promise<void> held, done;
  std::thread holder([&] {
    lock_write(machine_->machineLock(), "test", "gx_machine.lock");
    held.set_value();
    done.get_future().wait();
    lock_release(machine_->machineLock(), "test", "gx_machine.lock");
  });
  held.get_future().wait();
  lockHeldElsewhere_ = &machine_->machineLock();
  const struct {
    int enabled, active;
    const char* reason;
  } cases[] = {
      {0, 1, "No resource available. Grallix is not configured.\n"},
      {1, 0, "No resource available. Grallix is configured but not active.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SchedulingReasons::clear();
    cluster_.grallix_enabled = c.enabled;
    cluster_.grallix_active = c.active;
    auto answer = std::async(std::launch::async, [&] { return search(s) == nullptr; });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(reasons(), c.reason);
  }
  done.set_value();
  holder.join();
}

TEST_F(GxScheduleTest, AStepThatRequestsNothingWaitsWithItsReason) {
  machine(GxSimFixture::torus(2, 1, 1));
  EXPECT_EQ(search(step()), nullptr);
  EXPECT_EQ(reasons(), "Job did not request partition/size/shape\n");
}

TEST_F(GxScheduleTest, TheAllowedSizeOfARequest) {
  const struct {
    int64_t size, machineMin, clusterMin, cpb, needed, allowed;
  } cases[] = {
      {1, 32, 32, 512, 32, 32},        // rounded to the first small size
      {17, 16, 0, 512, 17, 32},
      {256, 16, 0, 512, 256, 256},
      {257, 16, 0, 512, 257, 512},     // above 256: whole BPs
      {300, 16, 0, 512, 300, 512},
      {513, 16, 0, 512, 513, 1024},
      {1024, 16, 0, 512, 1024, 1024},
      {16, 16, 600, 512, 600, 512},    // the cluster's minimum above 256: the request's own size in BPs
      {int64_t(1) << 31, 16, 0, 512, int64_t(1) << 31, int64_t(1) << 31},  // no wrap
      {(int64_t(1) << 31) + 1, 16, 0, 512, (int64_t(1) << 31) + 1, (int64_t(1) << 31) + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const GxAllowedSize a = gxAllowedSize(c.size, c.machineMin, c.clusterMin, c.cpb);
    EXPECT_EQ(a.needed, c.needed);
    EXPECT_EQ(a.allowed, c.allowed);
  }
}

TEST_F(GxScheduleTest, RequestsBySizeTakeTheirShapesOrASmallPartition) {
  machine(GxSimFixture::torus(2, 2, 2));
  cluster_.grallix_min_partition_size = 32;
  const struct {
    int size;
    int64_t cnodes;
    int small, bps;
  } cases[] = {
      {1, 32, 1, 1},        // the cluster's minimum: one node card
      {300, 512, 0, 1},     // one BP
      {513, 1024, 0, 2},    // two BPs
      {7 * 512, 4096, 0, 8},  // seven BPs are searched with the 2x2x2 shape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    cmGxPartition* p = search(sized(c.size));
    ASSERT_NE(p, nullptr) << reasons();
    EXPECT_EQ(p->cnodes, c.cnodes);
    EXPECT_EQ(p->small, c.small);
    EXPECT_EQ(p->bps.size(), static_cast<size_t>(c.bps));
    EXPECT_TRUE(p->name.empty());  // named by the scheduler when it takes it
  }
  SchedulingReasons::clear();
  EXPECT_EQ(search(sized(9 * 512)), nullptr);
  EXPECT_EQ(reasons(), "request more c-nodes than this machine physically contains (step req 4608, gx has 4096).\n");
}

TEST_F(GxScheduleTest, ShapeLimitsAndTheMachinesExtents) {
  machine(GxSimFixture::torus(2, 2, 2));
  EXPECT_EQ(search(shaped("12x1x1")), nullptr);
  EXPECT_EQ(reasons(), "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n");
  SchedulingReasons::clear();
  EXPECT_EQ(search(shaped("3x1x1")), nullptr);
  EXPECT_EQ(reasons(), "shape 3x1x1 does not fit machine 2x2x2.\n");
  // Rotated: the 2x2x2 cube is one shape; 1x1x2 fits in every ordering.
  SchedulingReasons::clear();
  cmGxPartition* p = search(shaped("2x2x2", StepVarsGrallix::MESH, true));
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(p->bps.size(), 8u);
  EXPECT_EQ(reasons(), "");
}

TEST_F(GxScheduleTest, ARotatedShapeFitsOnlyInSomeOrderings) {
  machine(GxSimFixture::torus(4, 1, 2));
  cmGxPartition* p = search(shaped("1x1x3", StepVarsGrallix::MESH, true));
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(p->shape.x, 3);
  // Each ordering too long for the machine leaves its reason once.
  EXPECT_NE(reasons().find("shape 1x1x3 does not fit machine 4x1x2.\n"), std::string::npos);
  EXPECT_NE(reasons().find("shape 1x3x1 does not fit machine 4x1x2.\n"), std::string::npos);
  SchedulingReasons::clear();
  EXPECT_EQ(search(shaped("1x1x3")), nullptr);  // without rotation: the shape alone
  EXPECT_EQ(reasons(), "shape 1x1x3 does not fit machine 4x1x2.\n");
}

// ---- the fit of a shape ----

TEST_F(GxScheduleTest, TheFirstRefusedBPOfAProposalNamesItsCause) {
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  f.bp(1, 0, 0, "memory 256");
  machine(f);
  const struct {
    const char* what;
    std::function<void()> set;
    std::function<void(cmStep*)> edit;
    const char* reason;
  } cases[] = {
      {"drained: the next BP is not looked at", [&] { bp("R000")->drained = true; use(bp("R100")->exclusive); },
       nullptr, "BP \"R000\" is on drain list.\n"},
      {"class excludes it", [&] { class_.exclude_gx = {"R000"}; }, nullptr, "BP \"R000\" cannot be used by job class.\n"},
      {"class includes others only", [&] { class_.include_gx = {"R100"}; }, nullptr,
       "BP \"R000\" cannot be used by job class.\n"},
      {"no class", nullptr, [](cmStep* s) { s->class_rec = nullptr; }, "BP \"R000\" cannot be used by job class.\n"},
      {"not up", [&] { bp("R000")->state = 1; }, nullptr, "BP \"R000\" is not UP (state=\"DOWN\").\n"},
      {"reserved later in the window", [&] { useIn(bp("R000")->reserved, 1); }, nullptr,
       "BP \"R000\" is set aside for advance reservation.\n"},
      {"holding a reserved small partition", [&] { use(bp("R000")->reservedSmall); }, nullptr,
       "BP \"R000\" is set aside for advance reservation.\n"},
      {"outside the step's reservation", nullptr, [](cmStep* s) { s->reservationId = "host.5.r"; },
       "BP \"R000\" is not included in advance reservation.\n"},
      {"requirements", nullptr,
       [](cmStep* s) { s->stepVars().grallix.make().gxRequirements = "(Memory >= 512)"; },
       "BP \"R100\" fails gx_requirements check.\n"},
      {"busy now", [&] { use(bp("R000")->exclusive); }, nullptr, "BP \"R000\" is busy.\n"},
      {"running steps", [&] { use(bp("R000")->steps_running); }, nullptr, "BP \"R000\" is busy.\n"},
      {"taken later in the window", [&] { useIn(bp("R000")->exclusive, 1); }, nullptr,
       "BP \"R000\" is set aside for top-dog.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    machine_->cleanPartitionData();
    bp("R000")->drained = bp("R100")->drained = false;
    bp("R000")->state = 0;
    class_.include_gx.clear();
    class_.exclude_gx.clear();
    virtual_spaces()->reset(2);
    if (c.set) c.set();
    cmStep* s = shaped("2x1x1");
    if (c.edit) c.edit(s);
    EXPECT_EQ(search(s), nullptr);
    EXPECT_EQ(reasons(), c.reason);
  }
}

TEST_F(GxScheduleTest, AReservationsSearchIgnoresTheIncludeMarks) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmStep* s = shaped("2x1x1");
  s->reservationId = "host.5.r";
  EXPECT_EQ(search(s), nullptr);
  SchedulingReasons::clear();
  EXPECT_NE(search(s, 1), nullptr) << reasons();
  // Marked included, the bound step fits outside a reservation's search too.
  for (cmGxBP* b : machine_->bpList()) b->reservationInclude = true;
  for (cmGxWire* w : machine_->wireList()) w->reservationInclude = true;
  EXPECT_NE(search(s), nullptr) << reasons();
}

TEST_F(GxScheduleTest, WiresAndSwitchesOfAProposal) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmGxWire* cable = machine_->wireTable.find("CX_R000_R100_2")->value;
  cmGxSwitch* end = machine_->switchTable.find("SX_R100")->value;
  const struct {
    const char* what;
    std::function<void()> set;
    const char* reason;
  } cases[] = {
      {"busy", [&] { use(cable->exclusive); }, "Wire \"CX_R000_R100_2\" is busy.\n"},
      {"taken later", [&] { useIn(cable->exclusive, 1); }, "Wire \"CX_R000_R100_2\" is set aside for top-dog.\n"},
      {"down", [&] { cable->state = 1; }, "Wire \"CX_R000_R100_2\" is not UP (state=\"DOWN\").\n"},
      {"reserved", [&] { use(cable->reserved); }, "Wire \"CX_R000_R100_2\" is set aside for advance reservation.\n"},
      {"its end switch down", [&] { end->state = 1; }, "Switch \"SX_R100\" is not UP (state=\"DOWN\").\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    machine_->cleanPartitionData();
    cable->state = 0;
    end->state = 0;
    virtual_spaces()->reset(2);
    c.set();
    EXPECT_EQ(search(shaped("2x1x1", StepVarsGrallix::TORUS)), nullptr);
    EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
  }
}

// The accepted proposal's record: its BPs in x, y, z order, the wires along each line and the
// switch connections that join consecutive wires.
TEST_F(GxScheduleTest, TheWiringOfAnAcceptedTorus) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmGxPartition* p = search(shaped("2x1x1", StepVarsGrallix::TORUS));
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(names(p->bpNames), "R000 R100");
  EXPECT_EQ(p->connection, StepVarsGrallix::TORUS);
  EXPECT_EQ(p->cnodes, 1024);
  EXPECT_TRUE(p->createdByZorqen);
  // Z and Y lines of one BP: into the switch and back out to the BP. The X line: out of
  // R000 through its switch, across, into R100, and the way back.
  std::string wires;
  for (cmGxWire* w : p->wires) wires += std::string(w->name.data()) + " ";
  EXPECT_EQ(wires,
            "WZ_R000_in WZ_R000_out WZ_R100_in WZ_R100_out WY_R000_in WY_R000_out WY_R100_in WY_R100_out "
            "WX_R000_in CX_R000_R100_2 WX_R100_out WX_R100_in CX_R100_R000_2 WX_R000_out ");
  // Each switch joins the port a wire enters by with the port the next one leaves by; no pair
  // where a wire ends at a BP.
  std::string connections;
  UiList<GxSwitch>::cursor_t cur = nullptr;
  for (GxSwitch* sw = p->switches.list.next(cur); sw; sw = p->switches.list.next(cur))
    for (const auto& pc : sw->portConnections)
      connections += std::string(sw->name.data()) + ":" + std::to_string(pc.fromSwitchPort) + ">" +
                     std::to_string(pc.toSwitchPort) + " ";
  EXPECT_EQ(connections, "SZ_R000:1>0 SZ_R100:1>0 SY_R000:1>0 SY_R100:1>0 SX_R000:1>2 SX_R000:3>0 SX_R100:3>0 SX_R100:1>2 ");
}

TEST_F(GxScheduleTest, ATorusReservationHoldsTheSplitCablesBetweenItsBPs) {
  // X in cable order R000 R100 R200 R300 with the folded pairs cabled both ways.
  GxSimFixture f(4, 1, 1);
  f.pairedRing(0, {0, 1, 2, 3});
  f.ring(1);
  f.ring(2);
  machine(f);
  auto has = [](cmGxPartition* p, const char* wire) {
    for (cmGxWire* w : p->wires)
      if (w->name == wire) return true;
    return false;
  };
  // R000 R100 R300 go round the ring; the cable back from R100 to R000 is not on the way.
  cmGxPartition* plain = search(shaped("3x1x1", StepVarsGrallix::TORUS));
  ASSERT_NE(plain, nullptr) << reasons();
  EXPECT_EQ(names(plain->bpNames), "R000 R100 R300");
  EXPECT_FALSE(has(plain, "CX_R100_R000_4"));
  cmGxPartition* held = search(shaped("3x1x1", StepVarsGrallix::TORUS), 1);
  ASSERT_NE(held, nullptr) << reasons();
  EXPECT_EQ(held->wires.size(), plain->wires.size() + 1);
  EXPECT_TRUE(has(held, "CX_R100_R000_4"));
  // A mesh reservation takes none; neither does a wiring of one position.
  cmGxPartition* mesh = search(shaped("3x1x1"), 1);
  ASSERT_NE(mesh, nullptr);
  EXPECT_FALSE(has(mesh, "CX_R100_R000_4"));
  const cmGxWiring& one = machine_->sizeToWirings[1][0][0].front();
  std::vector<int32_t> order;
  machine_->wireOrderWithExtraSplitWires(one, cmGxMachine::usedPositions(one), order);
  EXPECT_EQ(order, one.wireIndices);
}

TEST_F(GxScheduleTest, RequirementsAreEvaluatedFromTheExpressionOnEachBP) {
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  f.bp(0, 0, 0, "memory 256");
  f.bp(1, 0, 0, "memory 1024");
  machine(f);
  cmStep* s = shaped("1x1x1");
  StepVarsGrallix& g = s->stepVars().grallix.make();
  const struct {
    const char* expr;
    bool r000, r100;
  } cases[] = {
      {"", true, true},
      {"(Memory >= 512)", false, true},
      {"Name == \"R000\"", true, false},
      {"Undefined > 1", false, false},  // not determinable: not met
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    g.gxRequirements = c.expr;
    EXPECT_EQ(s->gxRequirementsSatisfied(bp("R000")), c.r000);
    EXPECT_EQ(s->gxRequirementsSatisfied(bp("R100")), c.r100);
  }
  g.gxRequirements = "(Memory >= 512)";
  cmGxPartition* p = search(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->bpNames), "R100");
  EXPECT_EQ(reasons(), "BP \"R000\" fails gx_requirements check.\n");
}

// ---- PREFER_TORUS and reuse ----

TEST_F(GxScheduleTest, PreferTorusTakesATorusAndFallsBackToAMesh) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmGxPartition* p = search(shaped("2x1x1", StepVarsGrallix::PREFER_TORUS));
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(p->connection, StepVarsGrallix::TORUS);
  EXPECT_EQ(reasons(), "");
  // The cable back is busy: no torus, and the mesh pass finds the way there.
  use(machine_->wireTable.find("CX_R100_R000_2")->value->exclusive);
  p = search(shaped("2x1x1", StepVarsGrallix::PREFER_TORUS));
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(p->connection, StepVarsGrallix::MESH);
  EXPECT_EQ(reasons(), "Wire \"CX_R100_R000_2\" is busy.\n");
}

TEST_F(GxScheduleTest, WithReuseOffTheFirstFittingWiringIsTaken) {
  machine(GxSimFixture::torus(4, 1, 1));
  // A weight on the first BP changes nothing without reuse.
  bp("R000")->reuseWeight = 3;
  bp("R000")->currentPartitionId = "ZQ26123000000009";
  cmGxPartition* p = search(shaped("1x1x1"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->bpNames), "R000");
  // With reuse the search goes on to a BP no reusable partition holds.
  cluster_.grallix_partition_reuse = 1;
  p = search(shaped("1x1x1"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->bpNames), "R100");
  EXPECT_TRUE(p->reuseWeightVector.empty());
}

// ---- small partitions ----

class GxSmallTest : public GxScheduleTest {
 protected:
  // The small search alone, on the objects of the test.
  cmGxPartition* small(cmStep* s, int size, int forReservation = 0, int* rc = nullptr) {
    hard_.gx_scope = scope();
    Accumulator acc(1);
    const int r = hard_.schedule_grallix_by_small(s, size, &acc, forReservation);
    if (rc) *rc = r;
    auto* p = static_cast<cmGxPartition*>(acc.gx_partition);
    if (p) {
      p->get_ref(nullptr);
      held_.push_back(p);
    }
    return p;
  }
  cmStep* smallStep(int connection = StepVarsGrallix::MESH, int type = 0) {
    return step([&](StepVarsGrallix& g) {
      g.gxSize = 16;
      g.gxConnection = connection;
      g.gxPartitionType = type;
    });
  }
  // Every node card of the BP down but those named.
  void onlyCards(const char* bpId, std::initializer_list<const char*> keep) {
    bp(bpId)->forEachNodeCard([&](cmGxNodeCard* nc) {
      nc->state = 1;
      for (const char* k : keep)
        if (nc->id == k) nc->state = 0;
    });
  }
};

TEST_F(GxSmallTest, EachSizeTakesItsUnitInTheFirstFreeBP) {
  machine(GxSimFixture::torus(2, 1, 1));
  const struct {
    int size;
    const char* cards;
    const char* ioNodes;
  } cases[] = {
      {16, "N00", "N00-J00"},
      {32, "N00", ""},
      {64, "N00 N01", ""},
      {128, "N00 N01 N02 N03", ""},
      {256, "N00 N01 N02 N03 N04 N05 N06 N07", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // PREFER_TORUS gives a MESH small partition; every size is booted the way the step asks.
    cmGxPartition* p = small(smallStep(StepVarsGrallix::PREFER_TORUS, StepVarsGrallix::HTC_VN), c.size);
    ASSERT_NE(p, nullptr) << reasons();
    EXPECT_EQ(p->small, 1);
    EXPECT_EQ(p->cnodes, c.size);
    EXPECT_EQ(names(p->bpNames), "R000");
    EXPECT_EQ(names(p->nodeCardNames), c.cards);
    EXPECT_EQ(names(p->ioNodeNames), c.ioNodes);
    EXPECT_EQ(p->connection, StepVarsGrallix::MESH);
    EXPECT_EQ(p->partitionType, StepVarsGrallix::HTC_VN);
    EXPECT_TRUE(p->createdByZorqen);
    EXPECT_EQ(p->shape.x, 0);
  }
  EXPECT_EQ(reasons(), "");
}

TEST_F(GxSmallTest, ArgumentsAndConnection) {
  machine(GxSimFixture::torus(1, 1, 1));
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(small(smallStep(), 48), nullptr);
  EXPECT_EQ(log.count("invoked with size = 48; valid sizes are 16, 32, 64, 128 or 256 only"), 1);
  EXPECT_EQ(small(smallStep(StepVarsGrallix::TORUS), 32), nullptr);
  EXPECT_EQ(reasons(), "gx_connection=TORUS not supported for small partitions.\n");
}

TEST_F(GxSmallTest, BPsThatCanNotHoldOne) {
  machine(GxSimFixture::torus(2, 1, 1));
  const struct {
    const char* what;
    std::function<void()> set;
    const char* reasons;
    const char* on;  // the BP taken, or null
  } cases[] = {
      {"state 3 is considered", [&] { bp("R000")->state = 3; }, "", "R000"},
      {"any other state is not", [&] { bp("R000")->state = 1; }, "BP \"R000\" is in DOWN state.\n", "R100"},
      {"drained", [&] { bp("R000")->drained = true; }, "BP \"R000\" is on drain list.\n", "R100"},
      {"too few I/O nodes", [&] { bp("R000")->min_partition_size = 64; },
       "BP \"R000\" has insufficient I/O nodes to support partitions of size 32.\n", "R100"},
      {"class", [&] { class_.exclude_gx = {"R000"}; }, "BP \"R000\" cannot be used by job class.\n", "R100"},
      {"reserved: only the detail line", [&] { use(bp("R000")->reserved); }, "", "R100"},
      {"busy", [&] { use(bp("R000")->exclusive); }, "BP \"R000\" is busy.\n", "R100"},
      {"taken later", [&] { useIn(bp("R000")->exclusive, 1); }, "BP \"R000\" is set aside for top-dog.\n", "R100"},
      {"all of them", [&] { use(bp("R000")->exclusive); bp("R100")->drained = true; },
       "BP \"R000\" is busy.\nBP \"R100\" is on drain list.\nAll BPs are busy and/or drained.\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    machine_->cleanPartitionData();
    for (cmGxBP* b : machine_->bpList()) b->state = 0, b->drained = false, b->min_partition_size = 16;
    class_.exclude_gx.clear();
    virtual_spaces()->reset(2);
    c.set();
    cmGxPartition* p = small(smallStep(), 32);
    EXPECT_EQ(reasons(), c.reasons);
    if (c.on == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(names(p->bpNames), c.on);
    }
  }
}

TEST_F(GxSmallTest, SmallPartitionsPackIntoBusyBPsAndQuarters) {
  machine(GxSimFixture::torus(2, 1, 1));
  // R100 already runs a small partition in its third quarter: it is tried first, and there
  // the busiest quarter first.
  use(bp("R100")->steps_running);
  use(bp("R100")->quarters[2]->exclusive);
  use(card("R100", "N08")->exclusive);
  use(card("R100", "N08")->steps_running);
  cmGxPartition* p = small(smallStep(), 32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->bpNames), "R100");
  EXPECT_EQ(names(p->nodeCardNames), "N09");
  EXPECT_EQ(reasons(), "NodeCard \"N08\" of Quarter \"Q3\" of BP \"R100\" is busy.\n");
}

TEST_F(GxSmallTest, NodeCardsAndTheirIONodes) {
  machine(GxSimFixture::torus(1, 1, 1));
  cmGxNodeCard* n00 = card("R000", "N00");
  onlyCards("R000", {"N00"});
  // One I/O node: no 16-c-node partition, but a 32-c-node one.
  n00->ionodeCount = 1;
  EXPECT_EQ(small(smallStep(), 16), nullptr);
  EXPECT_NE(reasons().find("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" does not have 2 io_nodes.\n"),
            std::string::npos);
  EXPECT_NE(reasons().find("NodeCard \"N01\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"),
            std::string::npos);
  cmGxPartition* p = small(smallStep(), 32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N00");
  // A card running one 16-c-node partition takes a second one on its other I/O node.
  n00->ionodeCount = 2;
  use(n00->steps_running);
  use(n00->ioNodes[0]->exclusive);
  SchedulingReasons::clear();
  p = small(smallStep(), 16);
  ASSERT_NE(p, nullptr) << reasons();
  EXPECT_EQ(names(p->ioNodeNames), "N00-J01");
  EXPECT_EQ(reasons(), "IONode \"J00\" of NodeCard \"N00\" of BP \"R000\" is busy.\n");
  // Two running: full.
  use(n00->steps_running);
  SchedulingReasons::clear();
  EXPECT_EQ(small(smallStep(), 16), nullptr);
  EXPECT_NE(reasons().find("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is busy.\n"), std::string::npos);
  // A 32-c-node partition needs the card free in the whole window.
  SchedulingReasons::clear();
  machine_->cleanPartitionData();
  virtual_spaces()->reset(2);
  useIn(n00->exclusive, 1);
  EXPECT_EQ(small(smallStep(), 32), nullptr);
  EXPECT_NE(reasons().find("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is set aside for top-dog.\n"),
            std::string::npos);
}

TEST_F(GxSmallTest, PairsAndQuartersNeedAllTheirCards) {
  machine(GxSimFixture::torus(1, 1, 1));
  cmGxQuarter* q1 = bp("R000")->quarters[0];
  // Q1 keeps three of its cards: its first pair is taken, the second lacks a card.
  q1->nodeCards.pop_back();
  use(card("R000", "N00")->exclusive);
  cmGxPartition* p = small(smallStep(), 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N04 N05");
  // No 128 or 256 c-node partition on a quarter of three cards.
  machine_->cleanPartitionData();
  SchedulingReasons::clear();
  p = small(smallStep(), 128);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N04 N05 N06 N07");
  EXPECT_EQ(reasons(), "Quarter \"Q1\" of BP \"R000\" has fewer than 4 node cards.\n");
  SchedulingReasons::clear();
  p = small(smallStep(), 256);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N08 N09 N10 N11 N12 N13 N14 N15");
}

TEST_F(GxSmallTest, QuartersOfTwoQuartersNeedAsManyIONodes) {
  machine(GxSimFixture::torus(1, 1, 1));
  bp("R000")->forEachNodeCard([](cmGxNodeCard* nc) {
    if (nc->quarterIndex == 0) nc->ionodeCount = 1;  // 4 I/O nodes in Q1, 8 in Q2
  });
  card("R000", "N12")->state = 1;  // and Q4 down
  EXPECT_EQ(small(smallStep(), 256), nullptr);
  EXPECT_EQ(reasons(),
            "Quarters \"Q1\" and \"Q2\" of BP \"R000\" do not have the same number of I/O nodes.\n"
            "NodeCard \"N12\" of Quarter \"Q4\" of BP \"R000\" is not UP (state = DOWN).\n");
  // A quarter used: its partner is not looked at.
  SchedulingReasons::clear();
  use(bp("R000")->quarters[0]->exclusive);
  EXPECT_EQ(small(smallStep(), 256), nullptr);
  EXPECT_EQ(reasons(),
            "Quarter \"Q1\" of BP \"R000\" is busy.\n"
            "NodeCard \"N12\" of Quarter \"Q4\" of BP \"R000\" is not UP (state = DOWN).\n");
}

TEST_F(GxSmallTest, ReservationMarksOfNodeCards) {
  machine(GxSimFixture::torus(1, 1, 1));
  cmStep* s = smallStep();
  s->reservationId = "host.5.r";
  bp("R000")->reservationIncludeSmall = true;
  card("R000", "N01")->reservationInclude = true;
  use(card("R000", "N02")->reserved);
  cmGxPartition* p = small(s, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N01");
  EXPECT_EQ(reasons(), "NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not part of advance reservation.\n");
  // A reservation's own search ignores the include marks, not what other reservations hold.
  SchedulingReasons::clear();
  card("R000", "N01")->reservationInclude = false;
  use(card("R000", "N00")->reserved);
  use(card("R000", "N01")->reserved);
  p = small(s, 32, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(p->nodeCardNames), "N03");
}

// ---- reuse weights ----

TEST(GxReuseWeights, VectorComparisons) {
  auto part = [](std::vector<int> weights, int w1, int w2) {
    auto p = std::make_unique<cmGxPartition>(nullptr);
    p->reuseWeightVector = weights;
    for (int i = 0; i < w1; ++i) p->reuseWeight1Partitions.push_back(string("A") + string(i));
    for (int i = 0; i < w2; ++i) p->reuseWeight2Partitions.push_back(string("B") + string(i));
    return p;
  };
  const struct {
    const char* what;
    std::vector<int> best;
    int bestW1, bestW2;
    std::vector<int> cand;
    int candW1, candW2;
    bool preferred;
  } cases[] = {
      {"no weight beats any", {3}, 0, 0, {}, 0, 0, true},
      {"none against none", {}, 0, 0, {}, 0, 0, false},
      {"a weight loses to none", {}, 0, 0, {1}, 1, 0, false},
      {"smaller largest weight", {3}, 0, 0, {1, 2}, 1, 1, true},
      {"larger largest weight", {1, 2}, 1, 1, {3}, 0, 0, false},
      {"same largest, fewer weights", {1, 3}, 1, 0, {3}, 0, 0, true},
      {"same largest, more weights", {3}, 0, 0, {1, 3}, 1, 0, false},
      {"equal: fewer weight-1 partitions", {1, 2}, 3, 1, {1, 2}, 2, 1, true},
      {"equal: one weight-2 partition fewer outweighs 9,998 weight-1 more", {1, 2}, 1, 2, {1, 2}, 9999, 1, true},
      {"equal: and not 10,001 more", {1, 2}, 1, 2, {1, 2}, 10002, 1, false},
      {"equal scores keep the earlier", {1, 2}, 2, 1, {1, 2}, 2, 1, false},
      {"weight-1 ids count only with weight 1 in the vector", {2, 3}, 5, 1, {2, 3}, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto best = part(c.best, c.bestW1, c.bestW2);
    auto cand = part(c.cand, c.candW1, c.candW2);
    EXPECT_EQ(best->compare_reuse_weight_vector(*cand), c.preferred);
  }
  auto p = part({1, 3}, 3, 0);
  EXPECT_EQ(std::string(p->reuse_weight_vector_string().data()), "{1, 3},|W2|=0,|W1|=3");
  EXPECT_EQ(std::string(part({}, 0, 0)->reuse_weight_vector_string().data()), "{},|W2|=0,|W1|=0");
}

TEST_F(GxScheduleTest, WeightsOfTheComponentsACandidateWouldTake) {
  machine(GxSimFixture::torus(2, 1, 1));
  // A partition of weight 1 on both BPs and the cable, one of weight 3 on a node card.
  for (const char* id : {"R000", "R100"}) {
    bp(id)->reuseWeight = 1;
    bp(id)->currentPartitionId = "ZQ26123000000001";
  }
  card("R000", "N05")->reuseWeight = 3;
  card("R000", "N05")->currentPartitionId = "ZQ26123000000003";
  cmGxWire* cable = machine_->wireTable.find("CX_R000_R100_2")->value;
  cable->reuseWeight = 1;
  cable->currentPartitionId = "ZQ26123000000001";
  cmGxPartition whole(machine_.get());
  whole.get_ref(nullptr);
  whole.bps = {bp("R000"), bp("R100")};
  whole.wires = {cable};
  whole.compute_reuse_weight_vector();
  EXPECT_EQ(std::string(whole.reuse_weight_vector_string().data()), "{1, 3},|W2|=0,|W1|=1");  // counted once
  std::vector<string> interfering{"ZQ26123000000001"};
  whole.get_interfering_partitions(interfering);
  ASSERT_EQ(interfering.size(), 2u);
  EXPECT_EQ(interfering[1], "ZQ26123000000003");
  // A small candidate weighs only its own node cards: a reusable partition on another card
  // of its BP is not in its way.
  cmGxPartition card0(machine_.get());
  card0.get_ref(nullptr);
  card0.small = 1;
  card0.bps = {bp("R000")};
  card0.nodeCards = {card("R000", "N00")};
  bp("R000")->reuseWeight = 0;
  card0.compute_reuse_weight_vector();
  EXPECT_TRUE(card0.reuseWeightVector.empty());
  // So the search takes that BP's first free card at once, beside the reusable one.
  cluster_.grallix_partition_reuse = 1;
  cmGxPartition* found = search(sized(32));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(names(found->bpNames) + " " + names(found->nodeCardNames), "R000 N00");
  cluster_.grallix_partition_reuse = 0;
  // update_reuse_weights copies the weight: a small partition onto its node cards only.
  card0.reuseWeight = 4;
  card0.update_reuse_weights();
  EXPECT_EQ(card("R000", "N00")->reuseWeight, 4);
  EXPECT_EQ(bp("R000")->reuseWeight, 0);
  whole.reuseWeight = 2;
  whole.update_reuse_weights();
  EXPECT_EQ(bp("R100")->reuseWeight, 2);
  EXPECT_EQ(cable->reuseWeight, 2);
}

TEST_F(GxScheduleTest, DrainAndTheInterferingPartitionsOfAStartingStep) {
  machine(GxSimFixture::torus(2, 1, 1));
  cmGxPartition bare(nullptr);
  bare.get_ref(nullptr);
  EXPECT_FALSE(bare.isOnDrain(nullptr));  // no machine: never on drain
  cmGxPartition p(machine_.get());
  p.get_ref(nullptr);
  p.bps = {bp("R000"), bp("R100")};
  cmStep* s = sized(1024);
  EXPECT_FALSE(p.isOnDrain(s));
  class_.exclude_gx = {"R100"};
  EXPECT_TRUE(p.isOnDrain(s));
  EXPECT_FALSE(p.isOnDrain(nullptr));  // without a step the class is not asked
  bp("R000")->drained = true;
  EXPECT_TRUE(p.isOnDrain(nullptr));

  write([] {
    GxSimFixture f = GxSimFixture::torus(2, 1, 1);
    f.extra = {"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000",
               "partition ZQ26123000000002 state 0 desc \"Zorqen Partition\" bps R100"};
    return f;
  }());
  ASSERT_EQ(pm_->loadPartitions(), 0);
  s->gx_interfering = {};
  EXPECT_TRUE(s->interferingPartitionsAreFree(pm_.get()));
  s->gx_interfering = {"ZQ26123000000002", "ZQ26123000000009"};  // free, and gone
  EXPECT_TRUE(s->interferingPartitionsAreFree(pm_.get()));
  s->gx_interfering.push_back("ZQ26123000000001");  // still booted
  EXPECT_FALSE(s->interferingPartitionsAreFree(pm_.get()));
}

// ---- named and reusable partitions ----

class GxNamedTest : public GxScheduleTest {
 protected:
  // A 2x1x1 torus with these partitions of the control system.
  void partitions(std::vector<std::string> lines, int x = 2, int y = 1) {
    GxSimFixture f = GxSimFixture::torus(x, y, 1);
    f.extra = std::move(lines);
    machine(f);
  }
  cmStep* named(const char* id, int type = 0, std::vector<string> users = {}) {
    return step([&](StepVarsGrallix& g) {
      g.gxPartition = id;
      g.gxPartitionType = type;
      for (const string& u : users) g.gxUserList.insert(u);
    });
  }
  // The partition as the control system has it now: its state, owner and users.
  struct Seen {
    int state = -1;
    std::string owner, users;
  };
  Seen reread(const char* id) {
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.name = id;
    EXPECT_EQ(p.loadResources(), 0);
    return Seen{p.state, p.owner.data(), names(p.userNames)};
  }
};

TEST_F(GxNamedTest, ANamedPartitionsChecks) {
  partitions({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000",
              "partition BOBS state 2 owner bob bps R100", "partition OPEN state 0 bps R100",
              "partition EXT state 2 owner alice bps R100", "job J1 partition EXT state 2"});
  pm_->findPartition("EXT")->jobName = "J1";
  const struct {
    const char* id;
    int forReservation;
    const char* reason;
  } cases[] = {
      {"ZQ26123000000001", 0, "Explicitly requested reusable partition ZQ26123000000001. Not allowed.\n"},
      {"BOBS", 0, "User \"alice\" is not allowed to use requested partition \"BOBS\".\n"},
      // A reservation's request is checked for its owner too.
      {"BOBS", 1, "User \"alice\" is not allowed to use requested partition \"BOBS\".\n"},
      {"EXT", 0, "Requested partition EXT is busy running an external job J1.\n"},
      {"NOPE", 0, "Requested partition NOPE not in Velbase\n"},
      {"OPEN", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    SchedulingReasons::clear();
    cmGxPartition* p = search(named(c.id), c.forReservation);
    if (c.reason) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(reasons(), c.reason);
    } else {
      ASSERT_NE(p, nullptr) << reasons();
      EXPECT_EQ(p, pm_->findPartition("OPEN"));
      EXPECT_EQ(reasons(), "");
    }
  }
  // The unknown name stays registered, empty, until the next reload.
  ASSERT_NE(pm_->findPartition("NOPE"), nullptr);
  EXPECT_FALSE(pm_->findPartition("NOPE")->resourcesLoaded);
}

TEST_F(GxNamedTest, ANamedSmallPartitionHasOneBPAndNodeCards) {
  partitions({});
  hard_.gx_scope = scope();
  const struct {
    std::vector<const char*> bps, cards;
    const char* reason;
  } cases[] = {
      {{"R000"}, {}, "Requested small partition \"S\" has no nodecards assigned.\n"},
      {{"R000", "R100"}, {"N00"}, "Requested small partition \"S\" has 2 BPs assigned (must have 1).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SchedulingReasons::clear();
    auto* p = new cmGxPartition(machine_.get());
    p->get_ref(nullptr);
    held_.push_back(p);
    p->name = "S";
    p->small = 1;
    for (const char* b : c.bps) p->bpNames.insert(b);
    for (const char* n : c.cards) p->nodeCardNames.insert(n);
    Accumulator acc(1);
    EXPECT_EQ(hard_.schedule_grallix_by_partition(named("S"), &acc, p, 0), -1);
    EXPECT_EQ(reasons(), c.reason);
  }
}

// The boot of a named partition in a high-throughput mode changes the control system: only
// for a step dispatched now.
TEST_F(GxNamedTest, AFreeNamedPartitionIsBootedOnlyWhenDispatchingNow) {
  const struct {
    const char* what;
    int current;  // the window's first space
    int forReservation;
    std::vector<string> users;
    int state;
    const char* owner;
    const char* users_after;
  } cases[] = {
      {"now, users listed, ALL skipped", 0, 0, {"bob", "ALL", "carol"}, 2, "alice", "bob carol"},
      {"now, only ALL: the owner alone", 0, 0, {"ALL"}, 2, "alice", ""},
      {"now, no list: the owner is the user", 0, 0, {}, 2, "alice", "alice"},
      {"planning a later space", 1, 0, {}, 0, "root", ""},
      {"for a reservation", 0, 1, {}, 0, "root", ""},
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < std::size(cases); ++i)
    lines.push_back("partition OPEN" + std::to_string(i) + " state 0 owner root bps R100");
  partitions(lines);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = "OPEN" + std::to_string(i);
    virtual_spaces()->reset(2);
    virtual_spaces()->current = c.current;
    cmStep* s = named(id.c_str(), StepVarsGrallix::HTC_VN, c.users);
    cmGxPartition* p = search(s, c.forReservation);
    ASSERT_NE(p, nullptr) << reasons();
    const Seen now = reread(id.c_str());
    EXPECT_EQ(now.state, c.state);
    EXPECT_EQ(now.owner, c.owner);
    EXPECT_EQ(now.users, c.users_after);
    EXPECT_EQ(s->gx_booted_partition_type, c.state == 2 ? StepVarsGrallix::HTC_VN : -1);
  }
}

TEST_F(GxNamedTest, AFailedBootOrAnUnusableComponentRefusesTheNamedPartition) {
  const struct {
    const char* fault;
    const char* reason;
  } cases[] = {
      {"fail modify_partition rc 1", "Failed to set specified boot type to partition \"OPEN\".\n"},
      {"fail create_partition rc 1", "Failed to boot partition \"OPEN\" in the specified mode.\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string id = "OPEN" + std::to_string(n++);
    partitions({"partition " + id + " state 0 owner root bps R100", c.fault});
    SchedulingReasons::clear();
    EXPECT_EQ(search(named(id.c_str(), StepVarsGrallix::HTC_SMP)), nullptr);
    std::string want = c.reason;
    want.replace(want.find("OPEN"), 4, id);
    EXPECT_EQ(reasons(), want);
    machine_->wipeResources();
  }
}

TEST_F(GxNamedTest, ANamedPartitionOnAComponentThatIsDown) {
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  f.bp(1, 0, 0, "state 1");
  f.extra = {"partition OPEN state 0 owner root bps R100"};
  machine(f);
  EXPECT_EQ(search(named("OPEN")), nullptr);
  const std::string r = reasons();
  const std::string last = "Partition \"OPEN\" needs component that is not usable at the moment.\n";
  ASSERT_GE(r.size(), last.size()) << r;
  EXPECT_EQ(r.substr(r.size() - last.size()), last) << r;
  EXPECT_NE(r.find("BP \"R100\""), std::string::npos) << r;
  // A reservation's request does not mind the state.
  SchedulingReasons::clear();
  EXPECT_NE(search(named("OPEN"), 1), nullptr) << reasons();
}

TEST_F(GxNamedTest, ReusablePartitionsServeStepsOfTheirSizeOrShape) {
  partitions({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000 conn 1",
              "partition ZQ26123000000002 state 2 desc \"Zorqen Partition\" bps R000,R100 conn 0"},
             2, 2);
  cluster_.grallix_partition_reuse = 1;
  const struct {
    const char* what;
    std::function<cmStep*()> make;
    const char* taken;  // the reusable partition, or null for a new one
  } cases[] = {
      {"by size, torus", [&] { return step([](StepVarsGrallix& g) { g.gxSize = 512, g.gxConnection = 1; }); },
       "ZQ26123000000001"},
      {"a torus serves PREFER_TORUS", [&] { return step([](StepVarsGrallix& g) { g.gxSize = 400, g.gxConnection = 3; }); },
       "ZQ26123000000001"},
      {"a mesh never serves a torus", [&] { return shaped("2x1x1", StepVarsGrallix::TORUS); }, nullptr},
      {"by shape, mesh", [&] { return shaped("2x1x1"); }, "ZQ26123000000002"},
      {"rotated only when asked", [&] { return shaped("1x2x1"); }, nullptr},
      {"rotated", [&] { return shaped("1x2x1", StepVarsGrallix::MESH, true); }, "ZQ26123000000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* s = c.make();
    s->gx_interfering = {"left over"};
    cmGxPartition* p = search(s);
    ASSERT_NE(p, nullptr) << reasons();
    if (c.taken)
      EXPECT_EQ(std::string(p->name.data()), c.taken);
    else
      EXPECT_TRUE(p->name.empty());
    EXPECT_TRUE(s->gx_interfering.empty());  // emptied when reuse is considered
  }
  // One in use in the window is passed over for the next.
  pm_->findPartition("ZQ26123000000001")->resources.increaseReal(1);
  cmGxPartition* p = search(step([](StepVarsGrallix& g) { g.gxSize = 512, g.gxConnection = 1; }));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->name.empty());
}

TEST_F(GxNamedTest, ReuseIsNotConsideredForAReservationOrAHighThroughputStep) {
  partitions({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000 conn 0"});
  cluster_.grallix_partition_reuse = 1;
  cmStep* s = sized(512);
  cmGxPartition* p = search(s, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->name.empty());
  cmStep* htc = step([](StepVarsGrallix& g) { g.gxSize = 512, g.gxPartitionType = 1; });
  htc->gx_interfering = {"kept"};
  p = search(htc);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->name.empty());
  EXPECT_EQ(htc->gx_interfering, std::vector<string>{"kept"});
  EXPECT_EQ(search(sized(512))->name, "ZQ26123000000001");
}

TEST_F(GxNamedTest, PreferTorusAndAReusableMesh) {
  partitions({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R100 conn 0",
              "partition ZQ26123000000003 state 2 desc \"Zorqen Partition\" small 1 bps R000 "
              "cards N00:J00/J01,N01:J00/J01,N02:J00/J01,N03:J00/J01"});
  cluster_.grallix_partition_reuse = 1;
  auto prefer = [&](int size) {
    return step([size](StepVarsGrallix& g) { g.gxSize = size, g.gxConnection = StepVarsGrallix::PREFER_TORUS; });
  };
  // 128 c-nodes: the reusable mesh is used at once.
  cmGxPartition* p = search(prefer(128));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "ZQ26123000000003");
  // 512: set aside while a torus is sought, and one is found.
  p = search(prefer(512));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->name.empty());
  EXPECT_EQ(p->connection, StepVarsGrallix::TORUS);
  // No torus: the search finds a mesh, and the reusable mesh is taken instead.
  for (const char* sw : {"SX_R000", "SX_R100"}) machine_->switchTable.find(sw)->value->state = 1;
  LogCapture log(D_FULLDEBUG);
  p = search(prefer(512));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "ZQ26123000000001");
  EXPECT_EQ(log.count("TORUS not found for PREFER_TORUS step"), 1);
}

// ---- the scheduler's Grallix branches (after the step's machines are chosen) ----

TEST_F(GxScheduleTest, TheSchedulerNamesANewPartitionAndRecordsItOnTheStep) {
  machine(GxSimFixture::torus(2, 1, 1));
  cluster_.grallix_partition_reuse = 1;
  const GxSearchScope sc = scope();
  hard_.gx_fixed_scope = &sc;
  for (const char* id : {"R000", "R100"}) {
    bp(id)->reuseWeight = 3;
    bp(id)->currentPartitionId = "ZQ26123000000001";
  }
  cmStep* s = sized(512);
  Accumulator acc(1);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(hard_.schedule_by_nodes_grallix(s, &acc, 0), 0);
  auto* p = static_cast<cmGxPartition*>(acc.gx_partition);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(isZorqenPartitionID(p->name));
  EXPECT_EQ(log.count(std::string("ZQ: GX: Step host.1.0: assign new partition ") + p->name.data() + " which uses R000"), 1);
  ASSERT_EQ(hard_.virtual_assign_grallix(s, &acc), 0);
  EXPECT_EQ(s->gxPartition(), p);
  EXPECT_EQ(s->gx_partition_assigned, 1);
  EXPECT_EQ(s->gx_interfering, std::vector<string>{"ZQ26123000000001"});
  EXPECT_EQ(log.count(std::string("ZQ: GX: Step host.1.0: assigned partition ") + p->name.data()), 1);
  Hard::virtual_unassign_single_step(s);
  EXPECT_EQ(s->gx_partition_assigned, 0);
  s->gxPartition(nullptr);
  // Nothing fits: the branch fails for this step.
  SchedulingReasons::clear();
  Accumulator none(1);
  EXPECT_EQ(hard_.schedule_by_nodes_grallix(sized(4096), &none, 0), -1);
  EXPECT_EQ(none.gx_partition, nullptr);
  // An accumulator without a partition is a data integrity error, the step not planned.
  EXPECT_EQ(hard_.virtual_assign_grallix(s, &none), -1);
  EXPECT_EQ(log.count("does not contain a pointer to partition. Data integrity error."), 1);
}

}  // namespace
