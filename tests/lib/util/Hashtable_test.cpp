#include "lib/util/Hashtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef Hashtable<int, int> IntTable;

std::vector<std::pair<int, int>> walk(IntTable& t) {
  std::vector<std::pair<int, int>> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.emplace_back(it->key, it->value);
  return out;
}

}  // namespace

TEST(Hashtable, BucketCountIsTheSmallestPrimeAtLeastTheSize) {
  const std::pair<int, uint64_t> cases[] = {
      {-4, 19}, {0, 19}, {1, 19}, {19, 19}, {20, 53}, {4000, 6113}, {6113, 6113}, {6114, 12281},
  };
  for (auto [size, buckets] : cases) {
    SCOPED_TRACE(size);
    IntTable t(size, 0.75f);
    EXPECT_EQ(t.bucketCount(), buckets);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.begin() == t.end());
  }
}

TEST(Hashtable, GrowsOnePrimeStepBeforeTheInsertionReachingTheThreshold) {
  IntTable t(19, 0.75f);
  for (int k = 0; k < 13; ++k) t.insert(k, k);
  EXPECT_EQ(t.bucketCount(), 19u);
  t.insert(13, 13);
  EXPECT_EQ(t.bucketCount(), 53u);
  EXPECT_EQ(t.size(), 14u);
  for (int k = 14; k < 38; ++k) t.insert(k, k);
  EXPECT_EQ(t.bucketCount(), 53u);
  t.insert(38, 38);  // the 39th
  EXPECT_EQ(t.bucketCount(), 151u);
  for (int k = 0; k <= 38; ++k) {
    auto it = t.find(k);
    ASSERT_TRUE(it != t.end());
    EXPECT_EQ(it->value, k);
  }
}

TEST(Hashtable, ReplacingAtTheThresholdGrowsToo) {
  IntTable t(19, 0.75f);
  for (int k = 0; k < 13; ++k) t.insert(k, k);
  t.insert(5, 500);
  EXPECT_EQ(t.bucketCount(), 53u);
  EXPECT_EQ(t.size(), 13u);
  EXPECT_EQ(t.find(5)->value, 500);
}

TEST(Hashtable, HashesAndBuckets) {
  hashfunction<string> hs;
  EXPECT_EQ(hs(string("")), 0u);
  EXPECT_EQ(hs(string("abc")), 3014u);
  EXPECT_EQ(hs(string("\xff")), 255u);  // bytes count as unsigned
  hashfunction<int> hi;
  EXPECT_EQ(hi(-1), 18446744073709551615ull);
  IntTable t(19, 0.75f);
  EXPECT_EQ(t.bucketOf(-1), 16u);
  t.insert(-1, 1);
  auto it = t.begin();
  ASSERT_TRUE(it != t.end());
  EXPECT_EQ(it->key, -1);
}

TEST(Hashtable, GrowthRelinksByOldBucketThenChainOrder) {
  IntTable t(19, 0.75f);
  // 55 and 2 share bucket 2 of 53; before growth 55 sits in bucket 17 of 19, 2 in bucket 2,
  // so after growth 2 comes first although 55 was entered first.
  t.insert(55, 1);
  t.insert(2, 2);
  // 1 and 1 + 19 * 53 share a bucket in both sizes and keep their chain order.
  t.insert(1, 3);
  t.insert(1 + 19 * 53, 4);
  for (int k = 3; k < 13; ++k) t.insert(k, 0);
  ASSERT_EQ(t.bucketCount(), 53u);  // grown by the 14th entry
  std::vector<int> keys;
  for (auto& entry : walk(t)) keys.push_back(entry.first);
  ASSERT_EQ(keys.size(), 14u);
  uint64_t previous = 0;
  for (int k : keys) {
    EXPECT_GE(t.bucketOf(k), previous);  // buckets in index order
    previous = t.bucketOf(k);
  }
  auto at = [&](int k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at(2), at(55));
  EXPECT_LT(at(1), at(1 + 19 * 53));
}

TEST(Hashtable, StringKeysCompareByText) {
  Hashtable<string, int> t(19, 0.75f);
  string key("machine-group");
  t.insert(key, 1);
  t.insert(string("machine-group"), 2);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find(string("machine-group"))->value, 2);
  EXPECT_TRUE(t.find(string("machine-grou")) == t.end());
  t.find(key)->value = 3;  // values are changed in place
  EXPECT_EQ(t.find(key)->value, 3);
}

TEST(Hashtable, EraseLeavesAnEmptyBucketThatIterationSkips) {
  IntTable t(19, 0.75f);
  t.insert(3, 30);
  t.insert(5, 50);
  t.insert(5 + 19, 60);
  t.erase(3);
  t.erase(3);
  t.erase(99);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(walk(t), (std::vector<std::pair<int, int>>{{5, 50}, {24, 60}}));
  t.erase(5);
  EXPECT_EQ(walk(t), (std::vector<std::pair<int, int>>{{24, 60}}));
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.begin() == t.end());
  t.insert(18, 1);  // the last bucket, whose list ends the table
  EXPECT_EQ(walk(t), (std::vector<std::pair<int, int>>{{18, 1}}));
}

TEST(Hashtable, PointerValuesAreNotOwned) {
  std::string outside = "lives on";
  {
    Hashtable<string, std::string*> t(19, 0.75f);
    for (int k = 0; k < 40; ++k) t.insert(string(k), &outside);
  }
  EXPECT_EQ(outside, "lives on");
}
