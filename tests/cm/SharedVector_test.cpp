// The per-machine vectors alike steps share: a write through one holder never shows in another.
#include <gtest/gtest.h>

#include <vector>

#include "cm/model/SharedVector.h"

namespace {

std::vector<int> numbers(const SharedVector<int>& v) { return std::vector<int>(v.begin(), v.end()); }

TEST(SharedVector, WriteThroughOneCopyLeavesTheOthersAsTheyWere) {
  SharedVector<int> searched;
  searched.assign(4, 7);
  SharedVector<int> taken = searched;  // a step that took the searched step's map
  SharedVector<int> third;
  third = taken;
  EXPECT_TRUE(taken.sameStorage(searched));

  taken.mut()[1] = -3;  // the step's own map brought a machine up to date
  EXPECT_EQ(numbers(searched), (std::vector<int>{7, 7, 7, 7}));
  EXPECT_EQ(numbers(third), (std::vector<int>{7, 7, 7, 7}));
  EXPECT_EQ(numbers(taken), (std::vector<int>{7, -3, 7, 7}));
  EXPECT_TRUE(third.sameStorage(searched));
  EXPECT_NE(taken, searched);

  // The last holder writes in place; a move leaves the source empty.
  searched.clear();
  third.mut()[0] = 1;
  SharedVector<int> moved = std::move(third);
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(numbers(moved), (std::vector<int>{1, 7, 7, 7}));
}

TEST(SharedVector, EqualByNumbersAndGrowsWithTheMachines) {
  SharedVector<int> a, b;
  EXPECT_EQ(a, b);
  a.resize(3, 0);
  EXPECT_NE(a, b);
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  EXPECT_EQ(a, b);
  SharedVector<int> c = a;
  c.resize(5, -1);  // more machines: the copy grows, the original keeps its size
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(numbers(c), (std::vector<int>{0, 0, 0, -1, -1}));
}

}  // namespace
