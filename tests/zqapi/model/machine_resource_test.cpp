/*
 * Checks the arithmetic of ResourceAmount, which keeps a real amount, a requirement and one value
 * per virtual space. A process-wide table says which spaces are in use, which range a call without
 * indexes covers, and which slot of the amount a space reads. The connotation picks the direction:
 * with 1 the values are use and must stay under a limit, with 0 they are availability and must
 * stay above one. Tests shape the table first, then build amounts and change them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "lib/model/ResourceAmount.h"

namespace {

// Each test sets the process's virtual-space table to the shape it needs.
class ResourceAmountTest : public ::testing::Test {
 protected:
  // Both indexes are inclusive: after spaces(3, 1, 1) there are three spaces, and
  // increaseVirtual(10) without indexes touches only space 1.
  void spaces(int n, int current, int last) {
    VirtualSpaceTable* t = virtual_spaces();
    t->reset(n);
    t->current = current;
    t->last = last;
  }
  // The table outlives the test, so it goes back to one space for whatever runs next in this
  // process.
  void TearDown() override { virtual_spaces()->reset(1); }
};

TEST_F(ResourceAmountTest, TextListsRealRequirementAndEverySpace) {
  spaces(2, 0, 1);
  ResourceAmount<int> a(1);
  a.setReal(5);
  a.decreaseVirtual(2, 1, 1);
  a.increaseRequirement(2);
  EXPECT_STREQ(string(a).data(), "cVS:0 Real:5 Req:2 V0:5 V1:3");

  // The slot map decides which slot each space reads.
  virtual_spaces()->slots[0] = 1;
  virtual_spaces()->slots[1] = 0;
  // The number after V is the slot, while the position in the text is the space: space 0 now reads
  // slot 1 and prints first, as V1:3.
  EXPECT_STREQ(string(a).data(), "cVS:0 Real:5 Req:2 V1:3 V0:5");

  ResourceAmount<unsigned long> big(1);
  big.setReal(ULONG_MAX);
  EXPECT_STREQ(string(big).data(),
               "cVS:0 Real:18446744073709551615 Req:0 V1:18446744073709551615 "
               "V0:18446744073709551615");
}

TEST_F(ResourceAmountTest, TestVirtualOneSpace) {
  spaces(3, 1, 1);
  struct {
    int connotation, space, amount, limit, pass;
  } cases[] = {
      {0, 8, 3, 5, 1},   // 8 - 3 >= 5
      {0, 8, 3, 6, 0},   // 5 < 6
      {1, 8, 3, 11, 1},  // 8 + 3 <= 11
      {1, 8, 3, 10, 0},
  };
  for (const auto& c : cases) {
    ResourceAmount<int> a(c.connotation);
    a.setReal(c.space);
    // 99 is neither result, so the check below shows that failed is written on success (-1) as
    // well as on failure (the space).
    int failed = 99;
    EXPECT_EQ(a.testVirtual(c.amount, c.limit, failed), c.pass) << c.connotation << " " << c.limit;
    EXPECT_EQ(failed, c.pass ? -1 : 1);
    EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.pass);
  }
}

TEST_F(ResourceAmountTest, TestVirtualBoundsOverTheRange) {
  spaces(4, 0, 3);
  // Use: peak over the spaces.
  ResourceAmount<int> used(1);
  used.setReal(2);
  used.increaseVirtual(5, 2, 2);  // spaces 2, 7... : 2 2 7 2
  int failed = 0;
  // The peak decides: 7 + 3 reaches 10 and passes, while 7 + 4 breaks the limit in space 2.
  EXPECT_EQ(used.testVirtual(3, 10, failed), 1);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(used.testVirtual(4, 10, failed), 0);
  EXPECT_EQ(failed, 2);
  // A break already in the current space is reported one space later.
  EXPECT_EQ(used.testVirtual(9, 10, failed), 0);
  // 2 + 9 already exceeds 10 in space 0, yet 1 comes back. In TestVirtualOneSpace the range is a
  // single space, and that space itself is reported.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(used.getVirtual(), 7);
  EXPECT_EQ(used.getVirtual(0, 1), 2);

  // Availability: the least over the spaces.
  ResourceAmount<int> avail(0);
  avail.setReal(10);
  avail.decreaseVirtual(6, 3, 3);  // 10 10 10 4
  EXPECT_EQ(avail.getVirtual(), 4);
  EXPECT_EQ(avail.testVirtual(4, 0, failed), 1);
  EXPECT_EQ(avail.testVirtual(5, 0, failed), 0);
  EXPECT_EQ(failed, 3);
}

TEST_F(ResourceAmountTest, TestVirtualBeyondTheLastSpacePasses) {
  // Current lies past last, so the range is empty and no limit is compared, not even 1000 against
  // 0.
  spaces(2, 2, 1);
  ResourceAmount<int> a(1);
  int failed = 0;
  EXPECT_EQ(a.testVirtual(1000, 0, failed), 1);
  EXPECT_EQ(failed, -1);
}

TEST_F(ResourceAmountTest, UnsignedComparisonsDoNotWrap) {
  spaces(1, 0, 0);
  ResourceAmount<unsigned long> avail(0);
  avail.setReal(4);
  // 4 - 10 would wrap to a huge value that passes any limit.
  EXPECT_EQ(avail.testVirtual(10, 0), 0);
  EXPECT_EQ(avail.testVirtual(4, 0), 1);
  ResourceAmount<unsigned long> used(1);
  used.setReal(ULONG_MAX - 1);
  // Added plainly, ULONG_MAX - 1 + 5 wraps to 3 and would pass. For the int below, INT_MAX + 1
  // would be undefined behaviour.
  EXPECT_EQ(used.testVirtual(5, ULONG_MAX), 0);
  EXPECT_EQ(used.testVirtual(1, ULONG_MAX), 1);
  ResourceAmount<int> ints(1);
  ints.setReal(INT_MAX);
  EXPECT_EQ(ints.testVirtual(1, INT_MAX), 0);
}

TEST_F(ResourceAmountTest, RealChangesReachTheSpacesUpToTheLast) {
  spaces(3, 1, 1);
  ResourceAmount<int> a(1);
  a.setReal(4);
  a.increaseReal(3);
  EXPECT_EQ(a.getReal(), 7);
  // Real changes start at space 0 even though current is 1, and stop at last unless an index is
  // given, as in decreaseReal(2, 2).
  EXPECT_EQ(a.getVirtual(0), 7);
  EXPECT_EQ(a.getVirtual(1), 7);
  EXPECT_EQ(a.getVirtual(2), 0);  // beyond the last index
  a.decreaseReal(2, 2);
  EXPECT_EQ(a.getVirtual(2), -2);
  a.increaseVirtual(10);  // current to last: space 1 only
  EXPECT_EQ(a.getVirtual(1), 15);
  // A reset takes the value of the space before, here 5 from space 0; space 0 itself takes the
  // real amount.
  a.resetVirtual(1);
  EXPECT_EQ(a.getVirtual(1), 5);
  a.increaseVirtual(1, 0, 0);
  a.resetVirtual(0);
  EXPECT_EQ(a.getVirtual(0), 5);
}

TEST_F(ResourceAmountTest, RequirementsMoveByConnotation) {
  spaces(2, 0, 1);
  ResourceAmount<int> used(1), avail(0);
  for (ResourceAmount<int>* a : {&used, &avail}) {
    a->setReal(10);
    a->increaseRequirement(4);
  }
  used.decreaseVirtualResourcesByRequirements();   // taking adds use
  avail.decreaseVirtualResourcesByRequirements();  // and removes availability
  EXPECT_EQ(used.getVirtual(1), 14);
  EXPECT_EQ(avail.getVirtual(1), 6);
  used.increaseVirtualResourcesByRequirements();
  avail.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(used.getVirtual(1), 10);
  EXPECT_EQ(avail.getVirtual(1), 10);
  used.decreaseRealResourcesByRequirements();
  avail.decreaseRealResourcesByRequirements();
  EXPECT_EQ(used.getReal(), 14);
  EXPECT_EQ(avail.getReal(), 6);
  used.increaseRealResourcesByRequirements();
  EXPECT_EQ(used.getReal(), 10);

  // A requirement below 0 is bounded to 0: nothing moves.
  used.resetRequirement();
  used.decreaseRequirement(3);
  EXPECT_EQ(used.getAmountRequirement(), -3);
  EXPECT_EQ(used.getBoundedAmountRequirement(), 0);
  used.decreaseVirtualResourcesByRequirements();
  used.increaseRealResourcesByRequirements();
  EXPECT_EQ(used.getReal(), 10);
  EXPECT_EQ(used.getVirtual(0), 10);
  EXPECT_EQ(used.getVirtual(1), 10);
}

TEST_F(ResourceAmountTest, UnsignedRealStopsAtZero) {
  spaces(2, 0, 1);
  ResourceAmountUnsigned<unsigned long, long> a(1);
  a.setReal(4);
  a.increaseVirtual(6, 1, 1);  // 4, 10
  // Only 4 of the 10 can come off the real amount, and the spaces lose that same 4: space 1 goes
  // from 10 to 6, not to 0.
  a.decreaseReal(10);
  EXPECT_EQ(a.getReal(), 0u);
  EXPECT_EQ(a.getVirtual(0), 0u);
  EXPECT_EQ(a.getVirtual(1), 6u);

  // A requirement that went "negative" is bounded to 0 as the signed type sees it.
  a.decreaseRequirement(1);
  EXPECT_EQ(a.getBoundedAmountRequirement(), 0u);
  ResourceAmount<unsigned long> plain(1);
  plain.decreaseRequirement(1);
  // Without a signed view, 0 - 1 is simply the largest unsigned value, so the bound at 0 has no
  // effect.
  EXPECT_EQ(plain.getBoundedAmountRequirement(), ULONG_MAX);
}

TEST_F(ResourceAmountTest, AnAmountHasAValueForEverySlotTheTableHandsOut) {
  // Made while one space was in use: the slots added later each get their own value.
  spaces(1, 0, 0);
  ResourceAmount<int> a(1);
  a.setReal(7);
  a.decreaseVirtual(3, 0, 0);  // V0 4, real 7
  VirtualSpaceTable* t = virtual_spaces();
  t->count = 3;
  t->last = 2;
  t->slots.insert(2);
  // Appending to the map makes space 1 read slot 2 and space 2 read slot 1. A slot new to the
  // amount starts at 0, not at the real 7.
  t->slots.insert(1);
  EXPECT_STREQ(string(a).data(), "cVS:0 Real:7 Req:0 V0:4 V2:0 V1:0") << "no space reads another's slot";
  a.increaseVirtual(5, 1, 2);
  EXPECT_EQ(a.getVirtual(0), 4);
  EXPECT_EQ(a.getVirtual(1), 5);
  EXPECT_EQ(a.getVirtual(2), 5);
  // Space 2 copies space 1, which holds 5; the real amount of 7 plays no part.
  a.resetVirtual(2);
  EXPECT_EQ(a.getVirtual(2), 5);
  // Made after a removal left a slot beyond the count: that slot is there too.
  t->count = 2;
  ResourceAmount<int> b(1);
  b.increaseVirtual(2, 0, 1);
  t->count = 3;
  b.resetVirtual(2);
  EXPECT_STREQ(string(b).data(), "cVS:0 Real:0 Req:0 V0:2 V2:2 V1:2");
  // A number past the slot map reads 0 and takes no write.
  EXPECT_EQ(b.getVirtual(5), 0);
  b.increaseVirtual(9, 5, 5);
  EXPECT_EQ(b.getVirtual(0), 2);
}

TEST_F(ResourceAmountTest, AnUnsignedAmountStopsAtZeroInEverySpace) {
  spaces(3, 0, 2);
  ResourceAmountUnsigned<unsigned long, long> a(1);
  a.setReal(4);
  a.decreaseVirtual(3, 1, 1);  // 4: 4, 1, 4
  a.decreaseReal(3);
  EXPECT_EQ(a.getReal(), 1u);
  EXPECT_EQ(a.getVirtual(0), 1u);
  EXPECT_EQ(a.getVirtual(1), 0u) << "1 - 3 stops at 0";
  a.decreaseVirtual(5, 0, 2);
  EXPECT_EQ(a.getVirtual(2), 0u);
  a.increaseVirtual(ULONG_MAX, 0, 0);
  a.increaseVirtual(ULONG_MAX, 0, 0);
  EXPECT_EQ(a.getVirtual(0), ULONG_MAX) << "nor wraps past the largest";
  // Real is 1 here, and 1 + ULONG_MAX would wrap to 0; it stops at the largest value instead.
  a.increaseReal(ULONG_MAX, 0);
  EXPECT_EQ(a.getReal(), ULONG_MAX);
}

TEST_F(ResourceAmountTest, CopiesAreIndependent) {
  spaces(2, 0, 1);
  ResourceAmount<int> a(0);
  a.setReal(3);
  ResourceAmount<int> b(1);
  b = a;
  b.increaseReal(1);
  EXPECT_EQ(a.getReal(), 3);
  EXPECT_EQ(b.getReal(), 4);
  EXPECT_EQ(b.amountConnotation(), 0);
  // The assignment replaced b's connotation 1 with 0, so of the bounds 2 and 5 the smaller wins,
  // as suits availability.
  EXPECT_EQ(b.boundByAmountConnotation(2, 5), 2);
}

}  // namespace
