#include <gtest/gtest.h>

#include "lib/model/Grallix.h"
#include "lib/query/ZqQueryGrallix.h"
#include "lib/stream/ZqStream.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace {

// Switches and base partitions that count their destructions.
struct CountedSwitch : GxSwitch {
  explicit CountedSwitch(const char* n) { name = n; }
  ~CountedSwitch() override { ++gone; }
  static int gone;
};
int CountedSwitch::gone = 0;

struct CountedBP : GxBP {
  ~CountedBP() override { ++gone; }
  static int gone;
};
int CountedBP::gone = 0;

std::string keyOf(Element* key) {
  string text;
  std::string out = key->to_string(text).data();
  key->deallocate();
  return out;
}

class GrallixTest : public CaptureTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS | D_REFCOUNT);
    CountedSwitch::gone = 0;
    CountedBP::gone = 0;
    gx_register_records();
  }
};

}  // namespace

TEST(Grallix, KindsKeysAndRouteSwitches) {
  GxMachine machine;
  GxPartition partition;
  GxBP bp;
  GxWire wire;
  struct Case {
    Context* record;
    ZQ_Type kind;
  } cases[] = {{&machine, KIND_GxMachine}, {&partition, KIND_GxPartition}, {&bp, KIND_GxBP},
               {&wire, KIND_GxWire}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.record->type(), KIND_Context);
    EXPECT_EQ(c.record->sub_type(), c.kind);
  }
  EXPECT_STREQ(machine.type_name(), "GxMachine");
  EXPECT_STREQ(partition.type_name(), "GxPartition");

  EXPECT_EQ(keyOf(partition.key()), "");  // an empty name gives an empty key
  partition.name = "P1";
  EXPECT_EQ(keyOf(partition.key()), "P1");
  machine.texts[9] = "gx0";
  EXPECT_EQ(keyOf(machine.key()), "gx0");
  EXPECT_EQ(machine.matches(nullptr), 0);

  EXPECT_EQ(wire.enableRoute(), 1);
  bp.routeSwitch = 0;
  EXPECT_EQ(bp.enableRoute(), 0);

  // Creation values.
  for (int i = 0; i < 5; ++i) {
    const int want = i == 2 ? 1 : 0;
    EXPECT_EQ(machine.sizes[i].x, want);
    EXPECT_EQ(machine.sizes[i].z, want);
  }
  EXPECT_EQ(partition.shape.y, 0);
  EXPECT_EQ(partition.nameTable, nullptr);
  EXPECT_EQ(partition.switches.ownsElements, 1);
  EXPECT_EQ(machine.partitions.ownsElements, 0);
  EXPECT_EQ(machine.partitions.holdsReferences, 1);
}

TEST_F(GrallixTest, APartitionDeletesItsSwitches) {
  auto* p = new GxPartition;
  p->name = "P";
  UiList<GxSwitch>::cursor_t at = nullptr;
  p->switches.insert_last(new CountedSwitch("s1"), at);
  p->switches.insert_last(new CountedSwitch("s2"), at);
  p->nameTable = new Hashtable<string, int>(19, 0.75f);
  p->nameTable->insert(string("a"), 1);
  p->get_ref(nullptr);
  p->rel_ref(nullptr);
  EXPECT_EQ(CountedSwitch::gone, 2);
  bool traced = false;
  for (const std::string& l : lines())
    traced |= l.find("-REF(GxPartition): P: count decremented to 0, label NULL.") !=
              std::string::npos;
  EXPECT_TRUE(traced);
}

TEST_F(GrallixTest, AMachineReleasesWhatItsListsHold) {
  auto* bp = new CountedBP;
  bp->get_ref("owner");
  auto* part = new GxPartition;
  part->name = "P";
  part->get_ref("owner");
  {
    GxMachine machine;
    UiList<GxBP>::cursor_t a = nullptr;
    UiList<GxPartition>::cursor_t b = nullptr;
    machine.bps.insert_last(bp, a);
    machine.partitions.insert_last(part, b);
    EXPECT_EQ(bp->display_ref(), 2);
    EXPECT_EQ(part->display_ref(), 2);
  }
  EXPECT_EQ(CountedBP::gone, 0);
  EXPECT_EQ(bp->display_ref(), 1);
  EXPECT_EQ(part->display_ref(), 1);
  bp->rel_ref("owner");
  part->rel_ref("owner");
  EXPECT_EQ(CountedBP::gone, 1);
}

TEST_F(GrallixTest, PartitionRoundTripsWithItsSwitches) {
  GxPartition p;
  p.name = "P7";
  p.owner = "alice";
  p.bootImage = "img";
  p.description = "test";
  p.shape.x = 2;
  p.shape.y = 1;
  p.shape.z = 4;
  p.partitionType = 1;
  p.state = 3;
  p.bpNames.insert(string("R00"));
  p.userNames.insert(string("bob"));
  UiList<GxSwitch>::cursor_t at = nullptr;
  auto* sw = new GxSwitch;
  sw->name = "X0";
  sw->state = 2;
  p.switches.insert_last(sw, at);

  // A peer sends GxBP and its like as nothing.
  GxBP bp;
  objtest::Wire quiet;
  EXPECT_EQ(bp.encode(quiet.out()), 0);

  objtest::Wire wire;
  ASSERT_TRUE(p.route(wire.out()));
  auto in = wire.reader();
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(*in, got));
  auto* back = dynamic_cast<GxPartition*>(got);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_STREQ(back->name.data(), "P7");
  EXPECT_STREQ(back->owner.data(), "alice");
  EXPECT_STREQ(back->bootImage.data(), "img");
  EXPECT_EQ(back->shape.x, 2);
  EXPECT_EQ(back->shape.z, 4);
  EXPECT_EQ(back->partitionType, 1);
  EXPECT_EQ(back->state, 3);
  EXPECT_STREQ(back->bpNames[0].data(), "R00");
  EXPECT_STREQ(back->userNames[0].data(), "bob");
  UiList<GxSwitch>::cursor_t c = nullptr;
  GxSwitch* s = back->switches.list.next(c);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name.data(), "X0");
  EXPECT_EQ(s->state, 2);
  back->rel_ref("test");
}

TEST(Grallix, AShapeOfTheWrongLengthIsRefused) {
  GxPartition p;
  SimpleVector<int> two(2, 0);
  two.insert(1);
  two.insert(2);
  EXPECT_EQ(p.insert(SPEC_GxPartitionShape, Element::allocate_array(KIND_Integer, two)), 0);
  EXPECT_EQ(p.shape.x, 0);
}

// The Grallix query's answer: the machine in its positional form, only the BPs that route,
// and a count past the limits refused as a whole.
TEST_F(GrallixTest, MachineRoundTripsInItsPositionalForm) {
  GxMachine m;
  m.texts[0] = "mloader";
  m.texts[9] = "grallix-1";
  m.size() = Size3D(2, 1, 1);
  m.totalJobs = 5;
  m.runningJobs = 2;
  m.setLastUpdate();
  for (const char* id : {"R000", "R100"}) {
    auto* bp = new GxBP;
    bp->name = id;
    bp->drainedFlag = id[1] == '1';
    UiList<GxBP>::cursor_t at = nullptr;
    m.bps.insert_last(bp, at);
  }
  auto* p = new GxPartition;
  p->name = "ZQ26123000000001";
  p->shape = Size3D(1, 1, 1);
  UiList<GxPartition>::cursor_t at = nullptr;
  m.partitions.insert_last(p, at);
  Vector<string> only(0, 5);
  only.insert(string("R100"));
  m.enableBPRoute(&only);

  objtest::Wire wire;
  ASSERT_TRUE(m.routeFastPath(wire.out()));
  m.enableBPRoute(nullptr);
  auto in = wire.reader();
  GxMachine back;
  ASSERT_TRUE(back.routeFastPath(*in));
  EXPECT_STREQ(back.texts[0].data(), "mloader");
  EXPECT_STREQ(back.texts[9].data(), "grallix-1");
  EXPECT_EQ(back.size().x, 2);
  EXPECT_EQ(back.totalJobs, 5);
  EXPECT_EQ(back.runningJobs, 2);
  EXPECT_EQ(back.lastUpdate, m.lastUpdate);
  ASSERT_EQ(back.bps.list.count, 1);
  UiList<GxBP>::cursor_t c = nullptr;
  GxBP* bp = back.bps.list.next(c);
  EXPECT_STREQ(bp->name.data(), "R100");
  EXPECT_EQ(bp->drainedFlag, 1);
  ASSERT_EQ(back.partitions.list.count, 1);

  // A BP count a peer can not mean: the decode stops before making them.
  objtest::Wire bad;
  GxMachine empty;
  ZqStream& out = bad.out();
  for (string& t : empty.texts) out.route(t);
  int zero = 0, huge = GxMachine::kMaxRoutedBPs + 1;
  for (int i = 0; i < 8; ++i) out.route(zero);
  int64_t when = 0;
  out.route(when);
  out.route(huge);
  auto badIn = bad.reader();
  GxMachine refused;
  EXPECT_FALSE(refused.routeFastPath(*badIn));
  EXPECT_EQ(refused.bps.list.count, 0);
}

namespace {
// A machine of two BPs, a sub-divided busy one with a node card and its I/O node and one
// whose card stays home, a switch with a connection, a wire and a partition with the fields
// only the detail carries.
void fillDetailed(GxMachine& m) {
  m.texts[9] = "GX1";
  m.size() = Size3D(1, 1, 1);
  GxBP* bp = gx_append<GxBP>(m.bps);
  bp->name = "R000";
  bp->cnodeMemory = 512;
  bp->sdb = 1;  // only a sub-divided busy BP's cards travel
  GxBP* whole = gx_append<GxBP>(m.bps);
  whole->name = "R100";
  gx_append<GxNodeCard>(whole->nodeCardList)->id = "N00";
  GxNodeCard* nc = gx_append<GxNodeCard>(bp->nodeCardList);
  nc->id = "N04";
  nc->name = "R000-N04";
  nc->sdb = 1;
  nc->quarterIndex = 1;
  nc->currentPartitionId = "SMALL";
  nc->currentPartitionState = 2;
  GxIONode* io = gx_append<GxIONode>(nc->ioNodeList);
  io->id = "J01";
  io->ipAddress = "10.0.0.2";
  GxSwitch* sw = gx_append<GxSwitch>(m.switches);
  sw->name = "SX_R000";
  sw->bpId = "R000";
  sw->dimension = 0;
  sw->portConnections.push_back({3, 2, string("P"), 2});
  GxWire* w = gx_append<GxWire>(m.wires);
  w->name = "CX_1";
  w->fromComponentId = "SX_R000";
  w->fromPort = 2;
  w->toComponentId = "SX_R100";
  w->toPort = 3;
  w->currentPartitionId = "P";
  w->currentPartitionState = 2;
  GxPartition* p = gx_append<GxPartition>(m.partitions);
  p->name = "P";
  p->connection = 1;
  p->cnodes = int64_t(1) << 33;
  p->ionodeCount = 64;
  p->mloaderImage = "ml";
  p->ioNodeNames.insert(string("N00-J00"));
  p->wireIds = {string("CX_1")};
  GxSwitch* ps = gx_append<GxSwitch>(p->switches);
  ps->name = "SX_R000";
  ps->portConnections.push_back({3, 2, string("P"), 2});
}

// What the negotiator writes: the 1, the form (when given) and the end of that record, the
// machine, and with the form its detail in a record of its own.
void writeAnswer(ZqStream& s, GxMachine& m, bool withForm) {
  int one = 1, form = GxMachine::kDetailForm;
  s.route(one);
  if (withForm) s.route(form);
  s.endofrecord(1);
  m.routeFastPath(s);
  if (withForm) {
    s.endofrecord(1);
    m.routeDetail(s);
  }
}
}  // namespace

// The detail reaches a reader that knows the form; a reader that does not (an older tool)
// still reads the machine; an answer without a form (an older negotiator's) reads as the
// machine alone. Counts past their bounds fail the detail.
TEST_F(GrallixTest, TheQueryAnswerCarriesTheDetailAndOlderPeersStillRead) {
  GxMachine m;
  fillDetailed(m);
  // The tool's reading of the answer: the machine with a reference, null when refused.
  auto readBack = [&](bool withForm) -> GxMachine* {
    objtest::Wire wire;
    writeAnswer(wire.out(), m, withForm);
    auto in = wire.reader();
    GxMachine* back = nullptr;
    int code = -99;
    if (!ZqQueryGrallix::readMachineAnswer(*in, back, code) || back == nullptr || code != QUERY_OK) return nullptr;
    back->get_ref(nullptr);
    return back;
  };
  {
    GxMachine* back = readBack(true);
    ASSERT_NE(back, nullptr);
    UiList<GxBP>::cursor_t c = nullptr;
    GxBP* bp = back->bps.list.next(c);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->cnodeMemory, 512);
    ASSERT_EQ(bp->nodeCardList.list.count, 1);
    UiList<GxNodeCard>::cursor_t nc = nullptr;
    GxNodeCard* card = bp->nodeCardList.list.next(nc);
    EXPECT_STREQ(card->id.data(), "N04");
    EXPECT_EQ(card->quarterIndex, 1);
    EXPECT_STREQ(card->currentPartitionId.data(), "SMALL");
    ASSERT_EQ(card->ioNodeList.list.count, 1);
    UiList<GxIONode>::cursor_t ic = nullptr;
    EXPECT_STREQ(card->ioNodeList.list.next(ic)->ipAddress.data(), "10.0.0.2");
    EXPECT_EQ(back->bps.list.next(c)->nodeCardList.list.count, 0);
    ASSERT_EQ(back->switches.list.count, 1);
    UiList<GxSwitch>::cursor_t sc = nullptr;
    GxSwitch* sw = back->switches.list.next(sc);
    ASSERT_EQ(sw->portConnections.size(), 1u);
    EXPECT_EQ(sw->portConnections[0].fromSwitchPort, 2);
    EXPECT_EQ(sw->portConnections[0].toSwitchPort, 3);
    ASSERT_EQ(back->wires.list.count, 1);
    UiList<GxWire>::cursor_t wc = nullptr;
    GxWire* w = back->wires.list.next(wc);
    EXPECT_STREQ(w->toComponentId.data(), "SX_R100");
    EXPECT_EQ(w->currentPartitionState, 2);
    UiList<GxPartition>::cursor_t pc = nullptr;
    GxPartition* p = back->partitions.list.next(pc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->connection, 1);
    EXPECT_EQ(p->cnodes, int64_t(1) << 33);
    EXPECT_EQ(p->ionodeCount, 64);
    EXPECT_STREQ(p->mloaderImage.data(), "ml");
    ASSERT_EQ(p->ioNodeNames.size(), 1);
    ASSERT_EQ(p->wireIds.size(), 1u);
    ASSERT_EQ(p->switches.list.count, 1);
    back->rel_ref(nullptr);
  }
  {
    // An older tool: the 1, the rest of its record skipped, the machine.
    objtest::Wire wire;
    writeAnswer(wire.out(), m, true);
    auto in = wire.reader();
    int word = 0;
    ASSERT_TRUE(in->route(word));
    EXPECT_EQ(word, 1);
    ASSERT_TRUE(in->skiprecord());
    GxMachine old;
    ASSERT_TRUE(old.routeFastPath(*in));
    EXPECT_STREQ(old.texts[9].data(), "GX1");
    EXPECT_EQ(old.partitions.list.count, 1);
  }
  {
    // An older negotiator's answer.
    GxMachine* back = readBack(false);
    ASSERT_NE(back, nullptr);
    UiList<GxBP>::cursor_t c = nullptr;
    EXPECT_EQ(back->bps.list.next(c)->nodeCardList.list.count, 0);
    EXPECT_EQ(back->wires.list.count, 0);
    back->rel_ref(nullptr);
  }
  {
    // One node card past the bound: never sent, and refused before the cards are made.
    GxMachine big;
    fillDetailed(big);
    UiList<GxBP>::cursor_t c = nullptr;
    GxBP* bp = big.bps.list.next(c);
    for (int i = 0; i < GxMachine::kMaxRoutedCards; ++i) gx_append<GxNodeCard>(bp->nodeCardList);
    objtest::Wire wire;
    EXPECT_FALSE(big.routeDetail(wire.out()));
    // One BP, its c-node memory, then its card count.
    auto in = objtest::readerOf({1, 512, static_cast<uint32_t>(GxMachine::kMaxRoutedCards + 1)});
    GxMachine back;
    gx_append<GxBP>(back.bps);
    EXPECT_FALSE(back.routeDetail(*in));
    UiList<GxBP>::cursor_t bc = nullptr;
    EXPECT_EQ(back.bps.list.next(bc)->nodeCardList.list.count, 0);
    // A BP count other than the machine's.
    auto other = objtest::readerOf({2});
    EXPECT_FALSE(back.routeDetail(*other));
  }
}
