#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/object/BTreeManager.h"
#include "lib/object/Context.h"

namespace {

// A reference-counted record keyed by its id.
class Rec : public Context {
 public:
  explicit Rec(const char* i) : id(i) { ++alive; }
  ~Rec() override { --alive; }
  int refs() { return display_ref(); }
  string id;
  static std::atomic<int> alive;
};
std::atomic<int> Rec::alive{0};

int byRecord(void* stored, void* key) {
  return strcmpx(static_cast<Rec*>(stored)->id.data(), static_cast<Rec*>(key)->id.data());
}
int byId(void* stored, void* key) {
  return strcmpx(static_cast<Rec*>(stored)->id.data(), static_cast<string*>(key)->data());
}

// A record the index does not count, made on demand from its name.
struct Named {
  string name;
  static int made;
};
int Named::made = 0;
int byName(void* stored, void* key) {
  return strcmpx(static_cast<Named*>(stored)->name.data(), static_cast<char*>(key));
}

void collect(Rec* r, void* out, void*) {
  static_cast<std::vector<std::string>*>(out)->push_back(r->id.data());
}

class BTreeManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Rec::alive, 0); }
};

}  // namespace

template <>
struct BTreeManagerTraits<Named, char> {
  static constexpr bool counted = false;
  static void print(Named*) {}
  static Named* create(char* name) {
    ++Named::made;
    return new Named{name};
  }
  static const char* key_text(char* key) { return key; }
  static const char* type_text() { return "Named"; }
};

TEST_F(BTreeManagerTest, StoredRecordsCarryTheTreesReference) {
  BTreeManager<Rec, Rec> tree(byRecord);
  Rec* a = new Rec("a");
  Rec twin("a");
  twin.get_ref(nullptr);  // a stack record must never reach 0

  EXPECT_EQ(tree.enqueue(a, nullptr), 1);
  EXPECT_EQ(a->refs(), 1);
  // An equal key changes nothing, neither the tree nor either count.
  EXPECT_EQ(tree.enqueue(&twin, nullptr), 0);
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(twin.refs(), 1);
  EXPECT_EQ(tree.count(), 1);

  // A found record carries one more reference, which keeps it past its removal.
  Rec* found = tree.find(&twin);
  ASSERT_EQ(found, a);
  EXPECT_EQ(a->refs(), 2);
  EXPECT_EQ(tree.dequeue(&twin), 1);
  EXPECT_EQ(tree.count(), 0);
  EXPECT_EQ(Rec::alive, 2);
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(tree.dequeue(&twin), 0);
  EXPECT_EQ(tree.find(&twin), nullptr);
  a->rel_ref(nullptr);
  EXPECT_EQ(Rec::alive, 1);
}

TEST_F(BTreeManagerTest, DequeueOfTheLastHolderDestroysTheRecord) {
  BTreeManager<Rec, string> tree(byId);
  string id("host.1.0");
  ASSERT_EQ(tree.enqueue(new Rec("host.1.0"), &id), 1);
  EXPECT_EQ(Rec::alive, 1);
  EXPECT_EQ(tree.dequeue(&id), 1);
  EXPECT_EQ(Rec::alive, 0);
}

TEST_F(BTreeManagerTest, ScansWalkInKeyOrderWithEitherPath) {
  BTreeManager<Rec, string> tree(byId);
  // Enough records to need several levels of nodes.
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    char id[16];
    snprintf(id, sizeof id, "s%04d", (i * 37) % 500);
    string key(id);
    ASSERT_EQ(tree.enqueue(new Rec(id), &key), 1);
  }
  for (int i = 0; i < 500; ++i) {
    char id[16];
    snprintf(id, sizeof id, "s%04d", i);
    want.push_back(id);
  }
  std::vector<std::string> seen;
  tree.scan(collect, &seen, nullptr);
  EXPECT_EQ(seen, want);

  BTreeManager<Rec, string>::PathList mine(0, 5);
  seen.clear();
  tree.scan(mine, collect, &seen, nullptr);
  EXPECT_EQ(seen, want);
  tree.scan(nullptr, nullptr, nullptr);  // logs nothing for a class that says nothing

  for (const std::string& id : want) {
    string key(id.c_str());
    ASSERT_EQ(tree.dequeue(&key), 1);
  }
}

TEST_F(BTreeManagerTest, SeveralDoStepsUnderOneHoldOfTheLock) {
  BTreeManager<Rec, string> tree(byId);
  string id("j1");
  tree.lock().p();
  Rec* found = tree.do_find(&id);
  if (!found) tree.do_enqueue(new Rec("j1"), &id);
  Rec* got = tree.do_get(&id);
  tree.lock().v();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->refs(), 2);
  got->rel_ref(nullptr);
  EXPECT_EQ(tree.dequeue(&id), 1);
}

TEST_F(BTreeManagerTest, GetMakesAMissingRecordWhereTheClassAllowsIt) {
  BTreeManager<Named, char> classes(byName);
  Named::made = 0;
  char name[] = "small";
  Named* first = classes.do_get(name);
  Named* second = classes.do_get(name);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Named::made, 1);
  EXPECT_EQ(classes.count(), 1);
  EXPECT_EQ(classes.do_find(name), first);
  char other[] = "large";
  EXPECT_EQ(classes.do_find(other), nullptr);
  delete first;  // uncounted records belong to their owner, not to the index
}

TEST_F(BTreeManagerTest, GetOfAnAbsentRecordThatCannotBeMadeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BTreeManager<Rec, string> jobs(byId);
  string id("host.7");
  EXPECT_DEATH(jobs.do_get(&id), "Invalid use of get function for record host.7");
}

TEST_F(BTreeManagerTest, DestroyingTheIndexReleasesNoRecord) {
  Rec* kept = new Rec("k");
  {
    BTreeManager<Rec, Rec> tree(byRecord);
    tree.enqueue(kept, nullptr);
  }
  EXPECT_EQ(kept->refs(), 1);
  kept->rel_ref(nullptr);
}

// Readers search with their own paths under the shared lock while a writer changes the tree
// through the default path: every stable record is always found, never a wrong one, and no
// reference is lost or left over.
TEST_F(BTreeManagerTest, ConcurrentReadersAndAWriter) {
  BTreeManager<Rec, string> tree(byId);
  constexpr int kStable = 200, kRounds = 300, kReaders = 4;
  for (int i = 0; i < kStable; ++i) {
    char id[16];
    snprintf(id, sizeof id, "k%04d", i * 2);
    string key(id);
    ASSERT_EQ(tree.enqueue(new Rec(id), &key), 1);
  }
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, wrong{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      BTreeManager<Rec, string>::PathList path(0, 5);
      int i = r;
      // At least one pass over the stable records, then on until the writer is done.
      for (int n = 0; n < kStable || !done; ++n, i = (i + 7) % kStable) {
        char id[16];
        snprintf(id, sizeof id, "k%04d", i * 2);
        string key(id);
        Rec* found = tree.find(path, &key);
        ++lookups;
        if (!found) {
          ++misses;
          continue;
        }
        if (found->id != key) ++wrong;
        found->rel_ref(nullptr);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    char id[16];
    snprintf(id, sizeof id, "k%04d", (round * 13 % kStable) * 2 + 1);  // odd: not stable
    string key(id);
    ASSERT_EQ(tree.enqueue(new Rec(id), &key), 1);
    if (round % 3 == 0) {
      Rec* got = tree.find(&key);
      ASSERT_NE(got, nullptr);
      got->rel_ref(nullptr);
    }
    ASSERT_EQ(tree.dequeue(&key), 1);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(lookups, kReaders * kStable);
  EXPECT_EQ(Rec::alive, kStable);

  std::vector<std::string> seen;
  tree.scan(collect, &seen, nullptr);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kStable));
  for (const std::string& id : seen) {
    string key(id.c_str());
    tree.dequeue(&key);
  }
}
