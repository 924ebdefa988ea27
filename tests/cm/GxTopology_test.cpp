// The BP order along the cables, the wire index of each line, and the shapes and wirings
// by size, on machines cabled through the bridge simulator.
#include <algorithm>

#include "tests/cm/GxFixture.h"

namespace {

constexpr int X = 0, Y = 1, Z = 2, MESH = 0, TORUS = 1;

class GxTopology : public GxFixture {
 protected:
  // The control-system x (or y, z) of the BP at each model position along dimension d of
  // the line through the origin.
  std::vector<int> order(int d) {
    std::vector<int> out;
    for (int i = 0; i < machine_->extent(d); ++i) {
      cmGxBP* bp = d == 0 ? machine_->bpAt(i, 0, 0) : d == 1 ? machine_->bpAt(0, i, 0) : machine_->bpAt(0, 0, i);
      const Size3D& l = bp->location;
      out.push_back(d == 0 ? l.x : d == 1 ? l.y : l.z);
    }
    return out;
  }
  std::vector<cmGxWiring>& wirings(int conn, int d, int k) { return machine_->sizeToWirings[conn][d][k]; }
  const cmGxWiring* find(int conn, int d, const std::string& bits) {
    for (int k = 0; k < machine_->extent(d); ++k)
      for (const cmGxWiring& w : wirings(conn, d, k)) {
        std::string b;
        for (bool x : w.bp_mask) b += x ? '1' : '0';
        if (b == bits) return &w;
      }
    return nullptr;
  }
};

TEST_F(GxTopology, PairedXLinesOfEightAreRenumberedByPairs) {
  GxSimFixture f(8, 1, 1);
  f.pairedRing(X, {0, 1, 2, 3, 4, 5, 6, 7});
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(order(X), (std::vector<int>{0, 1, 7, 2, 6, 3, 5, 4}));
  // Every BP knows its place, and the control system's numbering finds it.
  for (int i = 0; i < 8; ++i) {
    cmGxBP* bp = machine_->bpAt(i, 0, 0);
    EXPECT_EQ(bp->topologyLocation.x, i);
    EXPECT_EQ(machine_->rmToZQloc[bp->location.x], i);
  }
}

TEST_F(GxTopology, PairedXLinesOfFive) {
  GxSimFixture f(5, 1, 1);
  f.pairedRing(X, {0, 1, 2, 3, 4});
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(order(X), (std::vector<int>{0, 1, 4, 2, 3}));
}

TEST_F(GxTopology, XRingWithoutPairsFallsBackToTheCycleOrder) {
  LogCapture log(D_ALWAYS);
  GxSimFixture f(4, 1, 1);
  f.ring(X, {0, 2, 1, 3});
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("GX: ERROR - computeBPOrderXOrder() GX split wires incorrectly configured."));
  EXPECT_EQ(order(X), (std::vector<int>{0, 2, 1, 3}));
}

TEST_F(GxTopology, YCabledOutOfOrderIsRenumberedOnEveryLine) {
  GxSimFixture f(2, 4, 2);
  f.ring(X);
  f.ring(Y, {0, 2, 1, 3});
  f.ring(Z);
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(order(Y), (std::vector<int>{0, 2, 1, 3}));
  // The order of the origin line holds for every line of the dimension.
  for (int x = 0; x < 2; ++x)
    for (int z = 0; z < 2; ++z) {
      EXPECT_EQ(machine_->bpAt(x, 1, z)->location.y, 2);
      EXPECT_EQ(machine_->bpAt(x, 2, z)->location.y, 1);
      EXPECT_EQ(machine_->bpAt(x, 2, z)->location.x, x);
      EXPECT_EQ(machine_->bpAt(x, 2, z)->location.z, z);
    }
  cmGxBP* b = machine_->bpTable.find("R120")->value;
  EXPECT_EQ(machine_->rmToZQloc[1 + 2 * 2], 1 + 2 * 1);  // control location (1,2,0) at model (1,1,0)
  EXPECT_EQ(b->topologyLocation.y, 1);
}

TEST_F(GxTopology, UpdateFindsRenumberedBPsByTheirControlLocation) {
  GxSimFixture f(1, 4, 1);
  f.ring(Y, {0, 2, 1, 3});
  write(f);
  ASSERT_EQ(load(), 0);
  f.bp(0, 2, 0, "part P7 3");
  write(f);
  ASSERT_EQ(load(), 0);
  cmGxBP* moved = machine_->bpAt(0, 1, 0);  // control location y = 2
  EXPECT_EQ(moved->id(), "R020");
  EXPECT_EQ(moved->currentPartitionId, "P7");
  EXPECT_EQ(machine_->bpAt(0, 2, 0)->currentPartitionId, "");
}

TEST_F(GxTopology, LinesWithoutACycleKeepTheirNumberingQuietly) {
  LogCapture log(D_ALWAYS);
  GxSimFixture f(1, 3, 1);
  f.ring(Y, {2, 0, 1}, /*closed=*/false);
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(order(Y), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(log.contains("orderBPsRelativeToTopology dim=1"));
  EXPECT_TRUE(log.contains("orderBPsRelativeToTopology dim=0"));  // length 1 orders trivially
  // A torus of two BPs that the open chain can not close has no wires.
  const cmGxWiring* w = find(TORUS, Y, "110");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->wireIndices.empty());
  EXPECT_EQ(std::count(w->wire_mask.begin(), w->wire_mask.end(), true), 0);
}

TEST_F(GxTopology, WiresOfALineAreSortedBySourceAndFromPort) {
  GxSimFixture f(3, 1, 1);
  f.ring(X);
  write(f);
  ASSERT_EQ(load(), 0);
  std::vector<cmGxWire*>& line = machine_->xLineWires[0][0];
  ASSERT_EQ(line.size(), 9u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < line.size(); ++i) {
    ids.push_back(line[i]->id().data());
    EXPECT_EQ(line[i]->lineIndex, static_cast<int>(i));
  }
  // From one BP: its switch's wire back to it (port 0), its cable (port 2), its own wire
  // to the switch (port 6).
  EXPECT_EQ(ids, (std::vector<std::string>{"WX_R000_out", "CX_R000_R100_2", "WX_R000_in",
                                           "WX_R100_out", "CX_R100_R200_2", "WX_R100_in",
                                           "WX_R200_out", "CX_R200_R000_2", "WX_R200_in"}));
  // The Y and Z lines hold the BP's own two wires.
  EXPECT_EQ(machine_->yLineWires[2][0].size(), 2u);
}

TEST_F(GxTopology, ShapesOfATwoByTwoByTwoMachine) {
  write(GxSimFixture::torus(2, 2, 2));
  ASSERT_EQ(load(), 0);
  auto shape = [&](int v) {
    const Size3D& s = machine_->sizeToShapes[v].front();
    return std::to_string(s.x) + std::to_string(s.y) + std::to_string(s.z);
  };
  const char* expected[] = {"111", "111", "112", "122", "122", "222", "222", "222", "222"};
  for (int v = 0; v <= 8; ++v) {
    EXPECT_EQ(shape(v), expected[v]) << "size " << v;
    EXPECT_EQ(machine_->sizeToShapes[v].size(), 1u);
  }
}

TEST_F(GxTopology, ShapeListsAreOrderedBySides) {
  write(GxSimFixture::torus(4, 4, 1));
  ASSERT_EQ(load(), 0);
  // Size 4: (1,1,4) and (1,2,2), by a then b then c.
  ASSERT_EQ(machine_->sizeToShapes[4].size(), 2u);
  EXPECT_EQ(machine_->sizeToShapes[4][0].z, 4);
  EXPECT_EQ(machine_->sizeToShapes[4][1].y, 2);
  EXPECT_EQ(machine_->sizeToShapes[5].front().z, 3);  // (1,2,3) is the next size with shapes
}

TEST_F(GxTopology, CandidateMasksByDimensionAndConnection) {
  write(GxSimFixture::torus(4, 4, 1));
  ASSERT_EQ(load(), 0);
  // X: only runs; positions 0 and 2 are a candidate for neither connection.
  EXPECT_EQ(find(MESH, X, "1010"), nullptr);
  EXPECT_EQ(find(TORUS, X, "1010"), nullptr);
  EXPECT_EQ(find(MESH, X, "1001"), nullptr);
  // Y: positions 0 and 2 are a torus candidate only; 3 and 0 a wrapped run for the mesh.
  EXPECT_EQ(find(MESH, Y, "1010"), nullptr);
  ASSERT_NE(find(TORUS, Y, "1010"), nullptr);
  const cmGxWiring* wrapped = find(MESH, Y, "1001");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(getFirstBPinMask(MESH, wrapped->bp_mask), 3);
  EXPECT_EQ(getFirstBPinMask(TORUS, wrapped->bp_mask), 0);
  // The wrapped mesh starts at position 3: R030 sends, R000 receives.
  EXPECT_EQ(wrapped->bpNames, "R030 R000 ");
  EXPECT_EQ(wrapped->wireNames, "WY_R030_in CY_R030_R000_2 WY_R000_out ");
  // A mesh of one BP has no wires, a torus of one BP the BP's two.
  EXPECT_EQ(find(MESH, Y, "0100")->wireNames, "");
  EXPECT_EQ(find(TORUS, Y, "0100")->wireNames, "WY_R010_in WY_R010_out ");
  // Within one list no mask twice.
  for (int c = 0; c < 2; ++c)
    for (int d = 0; d < 3; ++d)
      for (int k = 0; k < machine_->extent(d); ++k) {
        auto& l = wirings(c, d, k);
        for (size_t i = 0; i < l.size(); ++i)
          for (size_t j = i + 1; j < l.size(); ++j) EXPECT_NE(l[i].bp_mask, l[j].bp_mask);
      }
}

TEST_F(GxTopology, ATorusPassesThroughSwitchesOutsideTheMask) {
  write(GxSimFixture::torus(1, 4, 1));
  ASSERT_EQ(load(), 0);
  const cmGxWiring* w = find(TORUS, Y, "1100");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->bpNames, "R000 R010 ");
  EXPECT_EQ(w->wireNames,
            "WY_R000_in CY_R000_R010_2 WY_R010_out WY_R010_in CY_R010_R020_2 CY_R020_R030_2 "
            "CY_R030_R000_2 WY_R000_out ");
  EXPECT_EQ(std::count(w->wire_mask.begin(), w->wire_mask.end(), true), 8);
  EXPECT_EQ(w->wireIndices.size(), 8u);
}

TEST_F(GxTopology, ALineOfTwelveHasCandidatesOverElevenPositions) {
  write(GxSimFixture::torus(1, 12, 1));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(wirings(TORUS, Y, 10).size(), 1u);  // the first eleven
  EXPECT_TRUE(wirings(TORUS, Y, 11).empty());
  size_t total = 0;
  for (int k = 0; k < 12; ++k) total += wirings(TORUS, Y, k).size();
  EXPECT_EQ(total, 2047u);
}

TEST_F(GxTopology, FullXRingOfEightOffersBypassWirings) {
  LogCapture log(D_GX_SWITCH | D_ALWAYS);
  GxSimFixture f(8, 1, 1);
  f.ring(X);
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("GX: Fully connected TORUS loop in X: 8 BPs"));
  // One BP bypassed: a1 to a7, six new masks beside the two runs of seven (bypassing a7
  // gives the run 0-6, which the search found with as few wires).
  for (int c : {MESH, TORUS}) {
    EXPECT_EQ(wirings(c, X, 6).size(), 8u) << c;
    // Two bypassed: (a2, a7) and (a3, a6), beside the three runs of six.
    EXPECT_EQ(wirings(c, X, 5).size(), 5u) << c;
  }
  const cmGxWiring* skip3 = find(TORUS, X, "11101111");
  ASSERT_NE(skip3, nullptr);
  // The ring closes through a3's switch without a3.
  EXPECT_EQ(skip3->bpNames.data(), std::string("R400 R500 R600 R700 R000 R100 R200 "));
  EXPECT_EQ(std::count(skip3->wire_mask.begin(), skip3->wire_mask.end(), true), 7 * 2 + 8);
  const cmGxWiring* mesh3 = find(MESH, X, "11101111");
  ASSERT_NE(mesh3, nullptr);
  EXPECT_EQ(std::count(mesh3->wire_mask.begin(), mesh3->wire_mask.end(), true), 7 * 2 + 6 - 2);
  ASSERT_NE(find(TORUS, X, "11011110"), nullptr);  // a2 and a7 bypassed
  ASSERT_NE(find(MESH, X, "11101101"), nullptr);   // a3 and a6 bypassed
  EXPECT_EQ(find(TORUS, X, "10111110"), nullptr);  // (a1, a7) is not offered
}

TEST_F(GxTopology, AddNewWiringKeepsTheFewestWires) {
  write(GxSimFixture::torus(1, 1, 3));
  ASSERT_EQ(load(), 0);
  cmGxMachine& m = *machine_;
  const size_t before = wirings(MESH, Z, 1).size();
  cmGxWiring w;
  w.bp_mask = int_to_bit_vector(0b011, 3);
  w.wire_mask = int_to_bit_vector(0b1, 6);
  m.addNewWiring(Z, MESH, w);
  EXPECT_EQ(wirings(MESH, Z, 1).size(), before);
  const cmGxWiring* now = find(MESH, Z, "110");
  EXPECT_EQ(std::count(now->wire_mask.begin(), now->wire_mask.end(), true), 1);
  cmGxWiring more = w;
  more.wire_mask = int_to_bit_vector(0b111111, 6);
  m.addNewWiring(Z, MESH, more);
  now = find(MESH, Z, "110");
  EXPECT_EQ(std::count(now->wire_mask.begin(), now->wire_mask.end(), true), 1);
}

TEST(GxMasks, Predicates) {
  struct Case {
    uint64_t value;
    int n;
    bool contiguous, wrap;
    int firstMesh, firstTorus;
  } cases[] = {
      {0b0000, 4, true, true, 0, 0},   {0b1111, 4, true, false, 0, 0},
      {0b0110, 4, true, false, 1, 1},  {0b1001, 4, false, true, 3, 0},
      {0b1011, 4, false, true, 3, 0},  {0b0101, 4, false, false, 0, 0},
      {0b1000, 4, true, false, 3, 3},  {0b1101, 4, false, true, 2, 0},
      {0b0001, 1, true, false, 0, 0},  {1ull << 63, 64, true, false, 63, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    GxMask m = int_to_bit_vector(c.value, c.n);
    EXPECT_EQ(is_contiguous(m), c.contiguous);
    EXPECT_EQ(is_contiguous_wrap(m), c.wrap);
    EXPECT_EQ(getFirstBPinMask(MESH, m), c.firstMesh);
    EXPECT_EQ(getFirstBPinMask(TORUS, m), c.firstTorus);
  }
}

}  // namespace
