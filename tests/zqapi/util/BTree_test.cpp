#include "lib/util/BTree.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace {

struct Rec {
  int key;
  int id;
};

int byKey(void* stored, void* key) {
  int a = static_cast<Rec*>(stored)->key, b = static_cast<Rec*>(key)->key;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Search by a bare int key: a key type other than the record, as the id-keyed indexes use.
int byIntKey(void* stored, void* key) {
  int a = static_cast<Rec*>(stored)->key, b = *static_cast<int*>(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

Rec* as(void* p) { return static_cast<Rec*>(p); }

// A tree with its records (which the tree does not own) and one path list.
struct Fixture {
  explicit Fixture(int capacity) : tree(byKey, capacity), path(&tree) {}

  Rec* make(int key) {
    recs.push_back({key, static_cast<int>(recs.size())});
    return &recs.back();
  }
  // Insert at the place of an equal key, as the managed indexes do.
  void insert(int key) {
    Rec* r = make(key);
    path.locate_value(list, r, nullptr);
    ASSERT_EQ(path.insert_element(list, r), 1);
  }
  std::vector<int> keys() {
    std::vector<int> out;
    BT_Path::PathList walk;
    for (void* p = path.locate_first(walk); p; p = path.locate_next(walk)) out.push_back(as(p)->key);
    return out;
  }

  std::deque<Rec> recs;
  BTree tree;
  BT_Path path;
  BT_Path::PathList list;
};

int keyOrMinus1(void* p) { return p ? as(p)->key : -1; }

int keyAt(const std::multiset<int>& m, std::multiset<int>::const_iterator it) {
  return it == m.end() ? -1 : *it;
}

}  // namespace

class BTreeModel : public ::testing::TestWithParam<int> {};

// Random inserts, deletes and look-ups checked against a multiset, with small nodes (deep trees,
// many splits and merges) and the production node size.
TEST_P(BTreeModel, MatchesAMultisetUnderRandomOperations) {
  Fixture f(GetParam());
  std::multiset<int> model;
  std::mt19937 rng(20240611u + GetParam());
  std::uniform_int_distribution<int> keyDist(0, 400), opDist(0, 99);

  for (int step = 0; step < 6000; ++step) {
    int key = keyDist(rng), op = opDist(rng);
    Rec probe{key, -1};
    if (op < 50) {
      // Insert: the path ends on the new record, so the next one is the first not below it.
      Rec* r = f.make(key);
      f.path.locate_value(f.list, r, nullptr);
      ASSERT_EQ(f.path.insert_element(f.list, r), 1);
      int want = keyAt(model, model.lower_bound(key));
      model.insert(key);
      ASSERT_EQ(keyOrMinus1(f.path.locate_next(f.list)), want) << "after insert " << key;
    } else if (op < 80) {
      void* found = f.path.locate_value(f.list, &probe, nullptr);
      if (model.count(key) == 0) {
        ASSERT_EQ(found, nullptr);
        ASSERT_EQ(f.path.delete_element(f.list), 0);
        continue;
      }
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(f.path.delete_element(f.list), 1);
      model.erase(model.find(key));
      // The walk goes on with the record that followed the removed one.
      ASSERT_EQ(keyOrMinus1(f.path.locate_next(f.list)), keyAt(model, model.lower_bound(key)))
          << "after delete " << key << " at step " << step;
    } else {
      // Look-up by the other key type; a miss leaves the gap before the first greater key.
      void* found = f.path.locate_value(f.list, &key, byIntKey);
      if (model.count(key)) {
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(as(found)->key, key);
        int want = model.count(key) > 1 ? key : keyAt(model, model.upper_bound(key));
        ASSERT_EQ(keyOrMinus1(f.path.locate_next(f.list)), want);
      } else {
        ASSERT_EQ(found, nullptr);
        ASSERT_EQ(keyOrMinus1(f.path.locate_next(f.list)), keyAt(model, model.lower_bound(key)));
      }
      // Backwards from the first record not below key (or its gap): the records before it,
      // down to the front, where the walk stops and turns round.
      f.path.locate_value(f.list, &key, byIntKey);
      auto it = model.lower_bound(key);
      for (int back = 0; back < 3; ++back) {
        void* p = f.path.locate_prev(f.list);
        if (it == model.begin()) {
          ASSERT_EQ(p, nullptr) << "before the first, from " << key;
          ASSERT_EQ(keyOrMinus1(f.path.locate_next(f.list)), keyAt(model, model.begin()));
          break;
        }
        --it;
        ASSERT_EQ(keyOrMinus1(p), *it) << "back " << back << " from " << key;
      }
    }
    ASSERT_EQ(f.tree.count(), static_cast<int64_t>(model.size()));
    if (step % 500 == 0) {
      ASSERT_EQ(f.keys(), std::vector<int>(model.begin(), model.end()));
    }
  }
  ASSERT_EQ(f.keys(), std::vector<int>(model.begin(), model.end()));

  // Emptying the tree record by record from the front leaves it as new.
  while (f.path.locate_first(f.list)) {
    ASSERT_EQ(f.path.delete_element(f.list), 1);
  }
  EXPECT_EQ(f.tree.count(), 0);
  EXPECT_EQ(f.tree.depth(), -1);
}

INSTANTIATE_TEST_SUITE_P(NodeSizes, BTreeModel, ::testing::Values(3, 4, 7, 64));

TEST(BTree, EqualKeysSitTogetherAndTheFirstIsFound) {
  Fixture f(3);
  for (int k : {5, 7, 9, 7, 1, 7, 7, 3, 7}) f.insert(k);
  EXPECT_EQ(f.keys(), (std::vector<int>{1, 3, 5, 7, 7, 7, 7, 7, 9}));

  // The located record is the first equal one: a new equal record goes before it, and the
  // walk from there meets all equal records in a row.
  Rec probe{7, -1};
  Rec* first = as(f.path.locate_value(f.list, &probe, nullptr));
  ASSERT_NE(first, nullptr);
  Rec* newest = f.make(7);
  ASSERT_EQ(f.path.insert_element(f.list, newest), 1);
  EXPECT_EQ(f.path.locate_value(f.list, &probe, nullptr), newest);
  std::set<int> ids;
  void* p = newest;
  for (int n = 0; n < 6; ++n, p = f.path.locate_next(f.list)) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(as(p)->key, 7);
    ids.insert(as(p)->id);
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(keyOrMinus1(p), 9);

  // Removing by key takes one equal record at a time.
  for (int left = 5; left >= 0; --left) {
    ASSERT_NE(f.path.locate_value(f.list, &probe, nullptr), nullptr);
    ASSERT_EQ(f.path.delete_element(f.list), 1);
    EXPECT_EQ(keyOrMinus1(f.path.locate_next(f.list)), left ? 7 : 9);
  }
  EXPECT_EQ(f.path.locate_value(f.list, &probe, nullptr), nullptr);
  EXPECT_EQ(f.keys(), (std::vector<int>{1, 3, 5, 9}));
}

TEST(BTree, DeletingDuringAWalkVisitsEveryRecordOnce) {
  for (int capacity : {3, 64}) {
    Fixture f(capacity);
    std::mt19937 rng(7u);
    std::vector<int> all;
    for (int i = 0; i < 3000; ++i) all.push_back(static_cast<int>(rng() % 1000));
    for (int k : all) f.insert(k);

    std::vector<int> seen, kept;
    for (void* p = f.path.locate_first(f.list); p;) {
      int k = as(p)->key;
      seen.push_back(k);
      if (k % 3 == 0) {
        ASSERT_EQ(f.path.delete_element(f.list), 1);
        ASSERT_EQ(f.path.delete_element(f.list), 0) << "a gap holds no record";
      } else {
        kept.push_back(k);
      }
      p = f.path.locate_next(f.list);
    }
    std::multiset<int> sorted(all.begin(), all.end());
    EXPECT_EQ(seen, std::vector<int>(sorted.begin(), sorted.end())) << capacity;
    EXPECT_EQ(f.keys(), kept) << capacity;
    EXPECT_EQ(f.tree.count(), static_cast<int64_t>(kept.size()));
    EXPECT_EQ(f.path.locate_next(f.list), nullptr) << "the end stays the end";
  }
}

TEST(BTree, InsertAfterDeleteGoesToTheRemovedRecordsPlace) {
  Fixture f(3);
  for (int k = 0; k < 50; k += 2) f.insert(k);
  Rec probe{20, -1};
  ASSERT_NE(f.path.locate_value(f.list, &probe, nullptr), nullptr);
  ASSERT_EQ(f.path.delete_element(f.list), 1);
  ASSERT_EQ(f.path.insert_element(f.list, f.make(21)), 1);
  EXPECT_EQ(keyOrMinus1(f.path.locate_next(f.list)), 22);

  // The gap past the last record takes an appended record.
  for (void* p = f.path.locate_first(f.list); p;) p = f.path.locate_next(f.list);
  ASSERT_EQ(f.path.insert_element(f.list, f.make(99)), 1);
  EXPECT_EQ(f.keys().back(), 99);
  EXPECT_EQ(f.keys().size(), 26u);
}

TEST(BTree, EmptyTree) {
  Fixture f(64);
  Rec probe{1, -1};
  EXPECT_EQ(f.tree.count(), 0);
  EXPECT_EQ(f.tree.depth(), -1);
  EXPECT_EQ(f.path.locate_first(f.list), nullptr);
  EXPECT_EQ(f.path.locate_next(f.list), nullptr);
  EXPECT_EQ(f.path.locate_value(f.list, &probe, nullptr), nullptr);
  EXPECT_EQ(f.path.delete_element(f.list), 0);
  EXPECT_TRUE(f.keys().empty());

  // The one place in an empty tree needs no search; removing the only record empties it again.
  Rec* r = f.make(1);
  ASSERT_EQ(f.path.insert_element(f.list, r), 1);
  EXPECT_EQ(f.tree.depth(), 0);
  EXPECT_EQ(f.path.locate_first(f.list), r);
  ASSERT_EQ(f.path.delete_element(f.list), 1);
  EXPECT_EQ(f.tree.count(), 0);
  EXPECT_EQ(f.tree.depth(), -1);
  EXPECT_EQ(f.path.locate_next(f.list), nullptr);
}

TEST(BTree, RefusesAPathThatAnotherPathMadeStale) {
  Fixture f(3);
  for (int k = 0; k < 40; ++k) f.insert(k);
  BT_Path::PathList mine;
  Rec probe{10, -1};
  ASSERT_NE(f.path.locate_value(mine, &probe, nullptr), nullptr);
  f.insert(100);  // through the fixture's own list: nodes may have moved under `mine`
  EXPECT_EQ(f.path.locate_next(mine), nullptr);
  EXPECT_EQ(f.path.delete_element(mine), 0);
  EXPECT_EQ(f.path.insert_element(mine, f.make(11)), 0);
  EXPECT_EQ(f.tree.count(), 41);

  // A path built on one tree is refused by another.
  Fixture other(3);
  other.insert(1);
  ASSERT_NE(f.path.locate_first(mine), nullptr);
  EXPECT_EQ(other.path.locate_next(mine), nullptr);
  EXPECT_EQ(other.path.delete_element(mine), 0);
  EXPECT_EQ(other.tree.count(), 1);

  // An empty list is no position in a tree that has records.
  BT_Path::PathList none;
  EXPECT_EQ(f.path.insert_element(none, f.make(5)), 0);
  EXPECT_EQ(f.tree.count(), 41);
}

TEST(BTree, StaysShallow) {
  Fixture f(64);
  for (int k = 0; k < 100000; ++k) f.insert(k);  // ascending: always the rightmost leaf
  EXPECT_EQ(f.tree.count(), 100000);
  EXPECT_LE(f.tree.depth(), 3);
  Fixture small(3);
  for (int k = 4000; k > 0; --k) small.insert(k);
  EXPECT_LE(small.tree.depth(), 12);  // log2(4000) levels at worst with one record per node
}
