// zqstatus's Grallix listings on machine records made here: the row of -b, the totals and BP
// grid of -b -l, the BP and partition listings, sizes in 64 bits and a location the grid
// does not hold.
#include <gtest/gtest.h>

#include <string>

#include "commands/zqstatus/MachStatus.h"
#include "lib/model/Grallix.h"
#include "tests/commands/Printed.h"

namespace {

using zqtest::printed;

struct Machine {
  GxMachine m;
  Machine(int X, int Y, int Z, int x = 8, int y = 8, int z = 8) {
    m.get_ref(nullptr);
    m.texts[9] = "GX1";
    m.size() = Size3D(X, Y, Z);
    m.bpSize() = Size3D(x, y, z);
    for (int k = 0; k < Z; ++k)
      for (int j = 0; j < Y; ++j)
        for (int i = 0; i < X; ++i) bp("R" + std::to_string(i) + std::to_string(j) + std::to_string(k), i, j, k);
  }
  GxBP* bp(const std::string& id, int x, int y, int z) {
    auto* b = new GxBP;
    b->name = id.c_str();
    b->location = Size3D(x, y, z);
    UiLink<GxBP>* link = nullptr;
    m.bps.insert_last(b, link);
    return b;
  }
  GxBP* find(const char* id) {
    UiList<GxBP>::cursor_t c = nullptr;
    for (GxBP* b = m.bps.list.next(c); b; b = m.bps.list.next(c))
      if (b->name == id) return b;
    return nullptr;
  }
};

class GrallixListing : public testing::Test {
 protected:
  void SetUp() override {
    W_option = 0;
    MyName = const_cast<char*>("zqstatus");
    init_default_disp_recs();
  }
};

TEST_F(GrallixListing, TheRowAndTheTotalsMultiplyTheSizesInSixtyFourBits) {
  Machine a(2, 2, 2);
  a.m.totalJobs = 3, a.m.runningJobs = 1;
  EXPECT_EQ(printed([&] { DisplayGrallixShortFormat(&a.m); }),
            "Name         Base Partitions c-nodes    InQ Run\n"
            "GX1          2x2x2           16x16x16     3   1\n");
  const std::string text = printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&a.m), 0); });
  EXPECT_EQ(text.substr(0, text.find("\t-- list of base partitions --\n")),
            "\tTotal Grallix Base Partitions  8\n\tTotal Grallix Compute Nodes    4096\n"
            "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n\n");
  // BPs of 2000x2000x2000 c-nodes: past what an int holds.
  Machine big(2, 2, 2, 2000, 2000, 2000);
  EXPECT_NE(printed([&] { DisplayGrallixLongFormat(&big.m); }).find("Total Grallix Compute Nodes    64000000000\n"),
            std::string::npos);
}

TEST_F(GrallixListing, TheGridDrawsPlanesAndRowsFromTheTopWithCellsWideEnough) {
  Machine a(2, 2, 1);
  a.find("R100")->currentPartitionId = "PART00000012";  // twelve characters: cells of 15
  a.find("R100")->currentPartitionState = 2;
  a.find("R010")->sdb = 1;
  const std::string text = printed([&] { DisplayGrallixLongFormat(&a.m); });
  const std::string grid = text.substr(text.find("Z = 0"));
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
  a.bp("R900", 9, 0, 0);
  std::string text;
  text = printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&a.m), 1); });
  EXPECT_EQ(text.find("Z = 0"), std::string::npos);
  Machine b(2, 1, 1);
  b.bp("RNEG", 0, -1, 0);
  printed([&] { EXPECT_EQ(DisplayGrallixLongFormat(&b.m), 1); });
}

TEST_F(GrallixListing, PartitionsShowTheirSizeAndLongListsWrap) {
  Machine a(2, 2, 2, 2000, 2000, 2000);
  auto* p = new GxPartition;
  p->name = "P1";
  p->shape = Size3D(2, 2, 2);
  p->owner = "alice";
  for (int i = 0; i < 600; ++i) p->userNames.insert(("user" + std::to_string(1000 + i)).c_str());
  UiLink<GxPartition>* link = nullptr;
  a.m.partitions.insert_last(p, link);
  const std::string text = printed([&] { DisplayGrallixPartitions(&a.m); });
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

}  // namespace
