// The orderings of a shape that fit the machine, with the reason for those that do not, and
// the preference among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/grallix/cmGxMachine.h"
#include "cm/sched/SchedulingReasons.h"

namespace {

std::string text(const std::vector<Size3D>& l) {
  std::string out;
  for (const Size3D& s : l) out += std::to_string(s.x) + std::to_string(s.y) + std::to_string(s.z) + " ";
  return out;
}

TEST(GxRotations, OrderingsThatFitInTurnAndTheReasonOnce) {
  cmGxMachine m;
  m.size() = Size3D(2, 4, 3);
  SchedulingReasons::clear();
  std::vector<Size3D> list;
  m.addValidRotationsOf(Size3D(1, 2, 4), list);
  // (1,2,4) (1,4,2) (2,4,1) (2,1,4) (4,1,2) (4,2,1): those with a side too long are left out.
  EXPECT_EQ(text(list), "142 241 ");
  EXPECT_EQ(SchedulingReasons::has("shape 1x2x4 does not fit machine 2x4x3.\n"), 1);
  EXPECT_EQ(SchedulingReasons::has("shape 4x1x2 does not fit machine 2x4x3.\n"), 1);
  // An ordering already listed is not added again, nor is an equal reason.
  const size_t reasons = SchedulingReasons::reasons.size();
  m.addValidRotationsOf(Size3D(4, 2, 1), list);
  EXPECT_EQ(text(list), "142 241 ");
  EXPECT_EQ(SchedulingReasons::reasons.size(), reasons);
  // A cube has one ordering.
  std::vector<Size3D> cube;
  m.addValidRotationsOf(Size3D(2, 2, 2), cube);
  EXPECT_EQ(text(cube), "222 ");
  SchedulingReasons::clear();
}

TEST(GxRotations, PreferenceBySidesOfTheMachineThenOnesThenLength) {
  cmGxMachine m;
  m.size() = Size3D(4, 4, 8);
  std::vector<Size3D> list = {Size3D(2, 2, 8), Size3D(8, 2, 2), Size3D(2, 8, 2), Size3D(4, 1, 8),
                              Size3D(8, 4, 1), Size3D(1, 4, 8)};
  m.sortShapesByRotationPreference(list);
  // Both y = Y and z = Z first; then one of them with a side of 1 (the larger y + z first);
  // then one of them alone; then the larger y + z.
  EXPECT_EQ(text(list), "148 418 841 228 282 822 ");
}

}  // namespace
