// zqstatus's Grallix listings on machine records made here: the row of -b, the totals and BP
// grid of -b -l, the BP and partition listings, sizes in 64 bits and a location the grid
// does not hold.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/zqstatus/MachStatus.h"
#include "lib/model/Grallix.h"
#include "tests/commands/Printed.h"

namespace {

using zqtest::printed;

// Builds a GxMachine as a full X by Y by Z grid with one BP at each location; x, y and z are the
// c-nodes along the sides of a single BP. Tests then change single BPs through find() or add extra
// ones through bp().
struct Machine {
  GxMachine m;
  Machine(int X, int Y, int Z, int x = 8, int y = 8, int z = 8) {
    m.get_ref(nullptr);
    // The listings print this text as the machine's name, and the detail test replaces it to
    // switch between the two kinds of partition listing.
    m.texts[9] = "GX1";
    m.size() = Size3D(X, Y, Z);
    m.bpSize() = Size3D(x, y, z);
    // x runs fastest, so a 2x2x1 machine holds R000, R100, R010, R110 in that order. The id is the
    // three coordinates as plain digits, which keeps ids distinct only while each side is at most
    // 10.
    for (int k = 0; k < Z; ++k)
      for (int j = 0; j < Y; ++j)
        for (int i = 0; i < X; ++i) bp("R" + std::to_string(i) + std::to_string(j) + std::to_string(k), i, j, k);
  }
  // Appends without comparing the location with the machine's size. The error test relies on that
  // to place a BP outside the grid.
  GxBP* bp(const std::string& id, int x, int y, int z) {
    auto* b = new GxBP;
    b->name = id.c_str();
    b->location = Size3D(x, y, z);
    UiLink<GxBP>* link = nullptr;
    m.bps.insert_last(b, link);
    return b;
  }
  // Walks the list from a null cursor to the first BP of that name. The tests use the result
  // without a check, so the id must be one the constructor made; an unknown id gives nullptr.
  GxBP* find(const char* id) {
    UiList<GxBP>::cursor_t c = nullptr;
    for (GxBP* b = m.bps.list.next(c); b; b = m.bps.list.next(c))
      if (b->name == id) return b;
    return nullptr;
  }
};

// The two ends are the same for each wire, so the listings differ only in id and partition. The
// state argument is the partition's, not the wire's own, which stays at its default and prints as
// UP. As the expected texts show, 0 prints as NONE, 2 as READY and 3 as BUSY.
GxWire* wire(GxMachine& m, const char* id, const char* part, int state) {
  GxWire* w = gx_append<GxWire>(m.wires);
  w->name = id;
  w->fromComponentId = "SX_R000";
  w->fromPort = 2;
  w->toComponentId = "SX_R100";
  w->toPort = 3;
  w->currentPartitionId = part;
  w->currentPartitionState = state;
  return w;
}

// Takes the list rather than the machine because both a machine and a partition hold switches.
// Dimension 1 is what the listing prints as Y.
GxSwitch* switchOf(ContextList<GxSwitch>& list, const char* id, std::vector<std::pair<int, int>> conns, const char* part,
                   int state) {
  GxSwitch* sw = gx_append<GxSwitch>(list);
  sw->name = id;
  sw->bpId = "R000";
  sw->dimension = 1;
  // Pairs are written from-to in the tests but the record takes the to port first. {2, 5} is
  // stored as 5, 2 and printed as FromPort=P2 ToPort=P5; swapping them here would reverse the
  // printed ports.
  for (auto [from, to] : conns) sw->portConnections.push_back({to, from, string(part), state});
  return sw;
}

// A single bit, 61, of the 64-bit debug mask that printed() takes. The tests join it with 1 to get
// the switch sections.
constexpr uint64_t kComponents = 0x2000000000000000ULL;

class GrallixListing : public testing::Test {
 protected:
  // These are globals outside the fixture, set again before each test so that a listing does not
  // depend on which test ran earlier.
  void SetUp() override {
    W_option = 0;
    MyName = const_cast<char*>("zqstatus");
    init_default_disp_recs();
  }
};

TEST_F(GrallixListing, TheRowAndTheTotalsMultiplyTheSizesInSixtyFourBits) {
  // With the default 8x8x8 BPs each side is 2 x 8 = 16 c-nodes, and the total is 8 BPs x 512 =
  // 4096.
  Machine a(2, 2, 2);
  a.m.totalJobs = 3, a.m.runningJobs = 1;
  EXPECT_EQ(printed([&] { DisplayGrallixShortFormat(&a.m); }),
            "Name         Base Partitions c-nodes    InQ Run\n"
            "GX1          2x2x2           16x16x16     3   1\n");
  // The return value has to be checked inside the lambda, since printed() hands back only the
  // text.
  const std::string text = printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&a.m), 0); });
  EXPECT_EQ(text.substr(0, text.find("\t-- list of base partitions --\n")),
            "\tTotal Grallix Base Partitions  8\n\tTotal Grallix Compute Nodes    4096\n"
            "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n\n");
  // BPs of 2000x2000x2000 c-nodes: past what an int holds.
  Machine big(2, 2, 2, 2000, 2000, 2000);
  // Each side is 2 x 2000 = 4000, and 4000 cubed is 64000000000. One BP alone has 8000000000
  // c-nodes, past 32 bits as well, so widening after the BP's own product would come too late.
  EXPECT_NE(printed([&] { DisplayGrallixLongFormat(&big.m); }).find("Total Grallix Compute Nodes    64000000000\n"),
            std::string::npos);
}

TEST_F(GrallixListing, TheGridDrawsPlanesAndRowsFromTheTopWithCellsWideEnough) {
  Machine a(2, 2, 1);
  a.find("R100")->currentPartitionId = "PART00000012";  // twelve characters: cells of 15
  // The name needs a state other than 0 beside it: a partition in state 0 is listed as NONE.
  a.find("R100")->currentPartitionState = 2;
  // A sub-divided BP without a partition shows <sdb> and a star where the state and the partition
  // name would stand.
  a.find("R010")->sdb = 1;
  const std::string text = printed([&] { DisplayGrallixLongFormat(&a.m); });
  const std::string grid = text.substr(text.find("Z = 0"));
  // Compared to the end of the output, so this also proves that the wire heading follows the grid
  // directly, with no switch section. A cell is two blanks, the 12 characters and a bar, 15 in
  // all; the border is 2 x 15 - 1 = 29 dashes.
  EXPECT_EQ(grid,
            "Z = 0\n=====\n"
            "   +-----------------------------+\n"
            "   |          R010|          R110|\n"
            " 1 |         <sdb>|        <none>|\n"
            "   |            * |        <none>|\n"
            "   |-----------------------------|\n"
            "   |          R000|          R100|\n"
            " 0 |        <none>|         READY|\n"
            "   |        <none>|  PART00000012|\n"
            "   +-----------------------------+\n\n"
            "\t-- list of wires --\n");
}

TEST_F(GrallixListing, ABPOutsideTheGridIsAnErrorAndNothingIsDrawn) {
  Machine a(2, 1, 1);
  // The machine is 2x1x1, so x may be 0 or 1 and 9 is past the upper end.
  a.bp("R900", 9, 0, 0);
  std::string text;
  text = printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&a.m), 1); });
  EXPECT_EQ(text.find("Z = 0"), std::string::npos);
  Machine b(2, 1, 1);
  // A negative coordinate passes a test against the size alone, so the lower bound gets its own
  // case.
  b.bp("RNEG", 0, -1, 0);
  printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&b.m), 1); });
}

TEST_F(GrallixListing, PartitionsShowTheirSizeAndLongListsWrap) {
  Machine a(2, 2, 2, 2000, 2000, 2000);
  auto* p = new GxPartition;
  p->name = "P1";
  p->shape = Size3D(2, 2, 2);
  p->owner = "alice";
  // Counting from 1000 gives names of equal length, user1000 to user1599. At 9 columns each they
  // need 5400, more than one line takes.
  for (int i = 0; i < 600; ++i) p->userNames.insert(("user" + std::to_string(1000 + i)).c_str());
  UiLink<GxPartition>* link = nullptr;
  a.m.partitions.insert_last(p, link);
  const std::string text = printed([&] { DisplayGrallixPartitions(&a.m); });
  // cnodes is left unset here, so the size expected is the shape times the BP size: 8 x
  // 8000000000.
  EXPECT_NE(text.find("  Size: 64000000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Shape: 2x2x2\n"), std::string::npos);
  // 600 names of 8 characters and a blank: wrapped before the 4096th column, the next line
  // indented by the heading and its blank.
  const size_t users = text.find("  Users: ");
  ASSERT_NE(users, std::string::npos);
  const size_t end = text.find('\n', users);
  EXPECT_LE(end - users, 4097u);
  EXPECT_EQ(text.substr(end + 1, 10), std::string(9, ' ') + "u");
  EXPECT_EQ(printed([&] { DisplayGrallixBasePartitions(&a.m); }).find("Base Partition Id: R000\n"), 0u);
}

// Wires by partition name descending, those without a partition last, each group by id; a
// partition that is FREE shows as NONE but still orders its wire. The switches only under
// their debug category.
TEST_F(GrallixListing, TheLongListingListsWiresByPartitionAndSwitchesUnderTheirCategory) {
  Machine a(1, 1, 1);
  // Added in an order that fits neither the partitions nor the ids, so the expected order can only
  // come from sorting.
  wire(a.m, "W3", "B", 2);
  wire(a.m, "W1", "A", 3);
  wire(a.m, "W2", "", 0);
  wire(a.m, "W0", "B", 2);
  wire(a.m, "W4", "A", 0);
  switchOf(a.m.switches, "SY_R000", {{2, 5}}, "B", 2);
  switchOf(a.m.switches, "SZ_R000", {}, "", 0);
  std::string text = printed([&] { DisplayGrallixLongFormat(&a.m); });
  EXPECT_EQ(text.find("list of switches"), std::string::npos);
  std::string wires = text.substr(text.find("\t-- list of wires --\n"));
  std::vector<std::string> order;
  // 9 is the length of "Wire Id: ", and the ids here are two characters long.
  for (size_t at = wires.find("Wire Id: "); at != std::string::npos; at = wires.find("Wire Id: ", at + 1))
    order.push_back(wires.substr(at + 9, 2));
  EXPECT_EQ(order, (std::vector<std::string>{"W0", "W3", "W1", "W4", "W2"}));
  EXPECT_NE(wires.find("Wire Id: W1\n  Wire State: UP\n  FromComponent=SX_R000 FromPort=P2\n"
                       "  ToComponent=SX_R100 ToPort=P3\n  PartitionState=BUSY Partition=A\n"),
            std::string::npos)
      << wires;
  EXPECT_NE(wires.find("Wire Id: W4\n  Wire State: UP\n  FromComponent=SX_R000 FromPort=P2\n"
                       "  ToComponent=SX_R100 ToPort=P3\n  PartitionState=NONE Partition=NONE\n"),
            std::string::npos);

  // The same machine again, now with the category bit; the switches come before the wires, which
  // bounds the text compared below.
  text = printed([&] { DisplayGrallixLongFormat(&a.m); }, 1 | kComponents);
  const size_t from = text.find("\t-- list of switches --\n");
  ASSERT_NE(from, std::string::npos) << text;
  EXPECT_EQ(text.substr(from, text.find("\t-- list of wires --\n") - from),
            "\t-- list of switches --\n"
            "Switch ID: SY_R000\n  Switch State: UP\n  Base Partition: R000\n  Switch Dimension: Y\n"
            "  Switch Connections: \n"
            "      FromPort=P2 ToPort=P5 PartitionState=READY Partition=B\n"
            "Switch ID: SZ_R000\n  Switch State: UP\n  Base Partition: R000\n  Switch Dimension: Y\n"
            "  Switch Connections: NONE\n\n");
}

// A sub-divided busy BP without a partition of its own lists its node cards, the busy ones
// with their I/O nodes; a BP with a partition shows the partition only.
TEST_F(GrallixListing, ASubDividedBusyBPListsItsNodeCards) {
  Machine a(2, 1, 1);
  GxBP* r000 = a.find("R000");
  r000->sdb = 1;
  r000->cnodeMemory = 512;
  r000->ionodeCount = 4;
  GxNodeCard* busy = gx_append<GxNodeCard>(r000->nodeCardList);
  busy->id = "N00";
  // The sub-divided card prints SubDividedBusy=True and then its I/O nodes. The other card,
  // without the flag, prints its own partition on the card line instead.
  busy->sdb = 1;
  // Quarters count from 0 in the record and from 1 in the listing: 0 prints as Q1.
  busy->quarterIndex = 0;
  GxIONode* j0 = gx_append<GxIONode>(busy->ioNodeList);
  j0->id = "J00";
  j0->ipAddress = "10.0.0.1";
  j0->currentPartitionId = "SMALL1";
  j0->currentPartitionState = 2;
  // Given no partition, to show that an idle I/O node is still listed, with NONE for both state
  // and name.
  GxIONode* j1 = gx_append<GxIONode>(busy->ioNodeList);
  j1->id = "J01";
  j1->ipAddress = "10.0.0.2";
  GxNodeCard* other = gx_append<GxNodeCard>(r000->nodeCardList);
  other->id = "N04";
  other->quarterIndex = 1;
  other->state = 1;
  other->currentPartitionId = "SMALL2";
  other->currentPartitionState = 3;
  GxBP* r100 = a.find("R100");
  // Sub-divided like R000, but its own partition takes precedence, so no node card list is
  // expected.
  r100->sdb = 1;
  // A negative memory size is printed as 0 mb.
  r100->cnodeMemory = -1;
  r100->currentPartitionId = "WHOLE";
  r100->currentPartitionState = 2;
  EXPECT_EQ(printed([&] { DisplayGrallixBasePartitions(&a.m); }),
            "Base Partition Id: R000\n  Base Partition State: UP\n  Location: (0,0,0)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 4\n  Sub Divided Busy: True\n  Node Card List:\n"
            "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
            "      IONodeId=J00      IPAddress=10.0.0.1        PartitionState=READY Partition=SMALL1\n"
            "      IONodeId=J01      IPAddress=10.0.0.2        PartitionState=NONE  Partition=NONE\n"
            "    NodeCardId=N04      NodeCardState=DOWN  Quarter=Q2 PartitionState=BUSY  Partition=SMALL2\n\n"
            "Base Partition Id: R100\n  Base Partition State: UP\n  Location: (1,0,0)\n  C-node Memory: 0 mb\n"
            "  Number of IONodes: 0\n  Sub Divided Busy: True\n  PartitionState=READY Partition=WHOLE\n\n");
}

// The partition's own size, I/O nodes, connection and images; a machine named GXL... shows
// the mode and the Linux images; a small partition its node cards, any other its switches
// and wires under the debug category.
TEST_F(GrallixListing, APartitionShowsItsDetail) {
  // Each text in lines must appear unbroken, which checks the order of the fields inside it as
  // well; no text in absent may appear.
  struct Case {
    const char* machine;
    int small;
    uint64_t mask;
    std::vector<std::string> lines, absent;
  } cases[] = {
      {"GX1", 0, 1,
       {"  Connection: TORUS\n  Size: 2048\n  Shape: 2x2x1\n  Number of IONodes: 64\n"
        "  IONodes / Base Partition: N00-J00 N00-J01 \n  MloaderImage: ml\n  CnLoadImage: cn\n  IoLoadImage: io\n"
        "  Small Partitions: False\n  Base Partition List: R000 R100 R010 R110 \n\n"},
       {"Mode:", "Switch List", "Node Card List"}},
      {"gxl2", 0, 1 | kComponents | 0x10000000000ULL,
       {"  Number of IONodes: 64\n  Mode: VN\n  MloaderImage: ml\n  TovixImage: tv\n  LinuxImage: li\n"
        "  RamDiskImage: rd\n",
        "  Switch List: \n  Switch ID: SX_R000\n    Switch State: UP\n    Base Partition: R000\n"
        "    Switch Dimension: Y\n    Switch Connections:\n      FromPort=P1 ToPort=P2 PartitionState=READY Partition=P2\n"
        "wireCount = 2\nCX_1\nCX_2\n"},
       {"IONodes / Base Partition", "CnLoadImage"}},
      {"GX1", 1, 1 | kComponents, {"  Small Partitions: True\n  Base Partition List: R000 R100 R010 R110 \n  Node Card List: N00 \n"},
       {"Switch List"}},
  };
  for (const Case& c : cases) {
    Machine a(2, 2, 1);
    // The second case uses gxl2 in lower case, so the match on the name's beginning must ignore
    // case.
    a.m.texts[9] = c.machine;
    GxPartition* p = gx_append<GxPartition>(a.m.partitions);
    p->name = "P2";
    p->shape = Size3D(2, 2, 1);
    for (const char* b : {"R000", "R100", "R010", "R110"}) p->bpNames.insert(string(b));
    p->connection = 1;
    // Agrees with the shape: 2x2x1 BPs of 512 c-nodes are 2048.
    p->cnodes = 2048;
    p->ionodeCount = 64;
    p->nodeMode = 1;
    p->small = c.small;
    if (c.small) p->nodeCardNames.insert(string("N00"));
    p->ioNodeNames.insert(string("N00-J00"));
    p->ioNodeNames.insert(string("N00-J01"));
    // Both sets of images are filled in for each case, so a line that is absent was left out
    // because of the machine's name and not because its field was empty.
    p->mloaderImage = "ml", p->cnLoadImage = "cn", p->ioLoadImage = "io";
    p->tovixImage = "tv", p->linuxImage = "li", p->ramDiskImage = "rd";
    switchOf(p->switches, "SX_R000", {{1, 2}}, "P2", 2);
    p->wireIds = {string("CX_1"), string("CX_2")};
    const std::string text = printed([&] { DisplayGrallixPartitions(&a.m); }, c.mask);
    for (const std::string& l : c.lines) EXPECT_NE(text.find(l), std::string::npos) << c.machine << "\n" << l << "\n" << text;
    for (const std::string& l : c.absent) EXPECT_EQ(text.find(l), std::string::npos) << c.machine << " " << l;
  }
}

}  // namespace
