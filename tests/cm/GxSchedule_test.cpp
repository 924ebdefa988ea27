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

TEST_F(GxScheduleTest, ExtraSplitWiresOnlyForATorusReservationOfTwoOrMoreBPs) {
  GxSimFixture f(4, 1, 1);
  f.pairedRing(0, {0, 1, 2, 3});
  f.ring(1);
  f.ring(2);
  machine(f);
  const std::vector<cmGxWiring>& two = machine_->sizeToWirings[1][0][1];
  ASSERT_FALSE(two.empty());
  std::vector<int32_t> order;
  const cmGxWiring& w = two.front();
  const std::vector<int> xs = cmGxMachine::usedPositions(w);
  machine_->wireOrderWithExtraSplitWires(w, xs, order);
  EXPECT_GE(order.size(), w.wireIndices.size());
  for (size_t i = 0; i < w.wireIndices.size(); ++i) EXPECT_EQ(order[i], w.wireIndices[i]);
  // One position: the order unchanged.
  const std::vector<cmGxWiring>& one = machine_->sizeToWirings[1][0][0];
  ASSERT_FALSE(one.empty());
  machine_->wireOrderWithExtraSplitWires(one.front(), cmGxMachine::usedPositions(one.front()), order);
  EXPECT_EQ(order, one.front().wireIndices);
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

}  // namespace
