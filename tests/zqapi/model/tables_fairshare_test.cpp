/*
 * Checks fair-share usage records and the lock-guarded, reference-counted table that holds them:
 * keys, merging, decay over time, release of records and the wire forms. The fixture captures log
 * output and sets the static decay interval before each of its tests, because the expected decay
 * figures depend on it. Records go into a table either by do_add, which copies and merges, or by
 * do_insert, which keeps the given object. That difference decides whether a test may pass a stack
 * record or must allocate one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "lib/model/FairShare.h"
#include "lib/thread/Clock.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace {

// Common base stamp in seconds. Records that share it have no time between them, so their usage
// adds up without decay.
int64_t kNow = 1700000000;

// Counts its destructions, to show what the table releases.
class CountedData : public FairShareData {
 public:
  // The fixed arguments give 10 shares and no gxu; only name, type and cpu vary.
  CountedData(const char* name, int type, double cpu)
      : FairShareData(string(name), cpu, kNow, type, 10, 0) {}
  ~CountedData() override { ++gone; }
  static int gone;
};
int CountedData::gone = 0;

// The program's own record class, which decoded tables must keep.
class ProgramData : public FairShareData {};

class FairShareTest : public CaptureTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS | D_FAIRSHARE | D_LOCKING | D_REFCOUNT);
    CountedData::gone = 0;
    // With 24 here, usage falls by a factor of e every 24 * 1200 = 28800 seconds, the tau used in
    // the decay tests.
    FairShare::fair_share_interval = 24;
    FairShareData::registerDefault();
  }
  // Matches a substring, so an expected text may stop before a part that varies, such as the lock
  // value after "value = ".
  bool logged(const std::string& text) {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(FairShareKey, UsersAndGroupsHaveDistinctKeys) {
  EXPECT_STREQ(FairShare::formKey("alice", FairShare::USER).data(), "USER_alice");
  EXPECT_STREQ(FairShare::formKey("alice", FairShare::GROUP).data(), "GROUP_alice");
  FairShareData group(string("staff"), 1, kNow, FairShare::GROUP, -1, 0);
  EXPECT_STREQ(group.fairShareKey().data(), "GROUP_staff");
  // The key comes back as an Element the caller has to deallocate once its text has been read.
  Element* key = group.key();
  string text;
  EXPECT_STREQ(key->to_string(text).data(), "GROUP_staff");
  key->deallocate();
  EXPECT_EQ(group.sub_type(), KIND_FairShareData);
}

TEST_F(FairShareTest, ANullNameGivesNewTable) {
  FairShareHashtable table(nullptr);
  EXPECT_STREQ(table.name().data(), "NewTable");
  EXPECT_TRUE(logged("FAIRSHARE: FairShareHashtable NewTable has been created.\n"));
}

TEST_F(FairShareTest, AddMergesByKeyAndLooksUp) {
  FairShareHashtable table("t");
  table.writeLock("test");
  FairShareData a(string("alice"), 100, kNow, FairShare::USER, 5, 2);
  FairShareData again(string("alice"), 50, kNow, FairShare::USER, 5, 1);
  FairShareData group(string("alice"), 7, kNow, FairShare::GROUP, 5, 0);
  table.do_add(&a, "test");
  table.do_add(&again, "test");
  table.do_add(&group, "test");
  // Three adds leave two entries: both USER records share a key and merge to cpu 100 + 50 = 150
  // and gxu 2 + 1 = 3, while the group of the same name stays apart.
  EXPECT_EQ(table.size(), 2u);
  FairShareData* user = table.do_find("USER_alice");
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, &a);  // the table keeps copies of what it is given
  EXPECT_DOUBLE_EQ(user->cpu(), 150);
  EXPECT_DOUBLE_EQ(user->gxu(), 3);
  ASSERT_NE(table.do_find("GROUP_alice"), nullptr);
  EXPECT_DOUBLE_EQ(table.do_find("GROUP_alice")->cpu(), 7);
  EXPECT_EQ(table.do_find("USER_bob"), nullptr);
  table.releaseLock("test");
  EXPECT_TRUE(logged("+REF(FAIRSHARE): USER_alice: count incremented to 1, label test.\n"));
}

TEST_F(FairShareTest, ClearingReleasesEveryRecordOnceUnderTheLock) {
  {
    FairShareHashtable table("global");
    for (int i = 0; i < 40; ++i) {  // past the first growth of the buckets
      std::string name = "u" + std::to_string(i);
      // do_insert stores this very object, so it must come from the heap: the table's reference is
      // the only one, and dropping it deletes the record.
      table.do_insert(new CountedData(name.c_str(), FairShare::USER, i), "fill");
    }
    EXPECT_EQ(table.size(), 40u);
    // clear takes and releases the write lock itself, as the three messages below show. A count of
    // exactly 40 means no record was missed or released twice.
    table.clear("reset");
    EXPECT_EQ(CountedData::gone, 40);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(logged("FAIRSHARE: reset: Attempting to lock FairShareHashtable global for write"));
    EXPECT_TRUE(logged("FAIRSHARE: reset: Got FairShareHashtable write lock"));
    EXPECT_TRUE(logged("FAIRSHARE: reset: Releasing lock on FairShareHashtable global , value = "));
    // The table stays usable after a clear; this record is left for the destructor and brings the
    // total to 41.
    table.do_insert(new CountedData("last", FairShare::USER, 1), "fill");
  }
  // The destructor clears what is left, labelled with the table's name.
  EXPECT_EQ(CountedData::gone, 41);
  EXPECT_TRUE(logged("FAIRSHARE: global Destructor: Got FairShareHashtable write lock"));
}

TEST_F(FairShareTest, RecordsHeldElsewhereOutliveTheTable) {
  CountedData* kept = new CountedData("kept", FairShare::USER, 1);
  // Taken before the insert, so the count goes 1, 2 and back to 1 when the table is destroyed; the
  // caller's release then deletes the record.
  kept->get_ref("caller");
  {
    FairShareHashtable table("t");
    table.do_insert(kept, "t");
  }
  EXPECT_EQ(CountedData::gone, 0);
  EXPECT_EQ(kept->display_ref(), 1);
  kept->rel_ref("caller");
  EXPECT_EQ(CountedData::gone, 1);
}

TEST_F(FairShareTest, UsageDecaysForwardOnly) {
  FairShareData d(string("u"), 1000, kNow, FairShare::USER, 1, 500);
  // Usage is multiplied by exp(-elapsed / tau), so one tau turns 1000 into about 367.9 and the gxu
  // of 500 into about 183.9.
  const double tau = 24 * 1200.0;
  d.update(kNow + static_cast<int64_t>(tau));
  EXPECT_NEAR(d.cpu(), 1000 * std::exp(-1.0), 1e-6);
  EXPECT_NEAR(d.gxu(), 500 * std::exp(-1.0), 1e-6);
  EXPECT_EQ(d.timeStamp(), kNow + static_cast<int64_t>(tau));
  const double was = d.cpu();
  d.update(kNow);  // earlier than the stamp: nothing changes
  EXPECT_DOUBLE_EQ(d.cpu(), was);

  // Now is the installed clock's.
  FakeClock clock(1000, (kNow + 2 * static_cast<int64_t>(tau)) * 1000);
  Clock* previous = Clock::install(&clock);
  d.update(0);
  // The previous clock goes back before the local one leaves scope, so no dangling pointer stays
  // installed.
  Clock::install(previous);
  EXPECT_NEAR(d.cpu(), 1000 * std::exp(-2.0), 1e-6);
}

TEST_F(FairShareTest, PlusAndMinusMeetAtTheLaterStamp) {
  const int64_t tau = 24 * 1200;
  FairShareData sum(string("u"), 100, kNow, FairShare::USER, 1, 0);
  FairShareData later(string("u"), 10, kNow + tau, FairShare::USER, 1, 4);
  // The older side is decayed to the later stamp before adding: 100 becomes about 36.8, and 10
  // makes 46.8. Subtracting the same record, now at an equal stamp, gives 36.8 again.
  sum.plus(later);
  EXPECT_EQ(sum.timeStamp(), kNow + tau);
  EXPECT_NEAR(sum.cpu(), 100 * std::exp(-1.0) + 10, 1e-6);
  EXPECT_NEAR(sum.gxu(), 4, 1e-9);
  sum.minus(later);
  EXPECT_NEAR(sum.cpu(), 100 * std::exp(-1.0), 1e-6);
  // Even after decaying by one tau this is about 3.7e8, far above what sum holds, so the result
  // stops at exactly 0 instead of going negative.
  FairShareData big(string("u"), 1e9, kNow, FairShare::USER, 1, 1e9);
  sum.minus(big);
  EXPECT_EQ(sum.cpu(), 0);
  EXPECT_EQ(sum.gxu(), 0);
}

TEST_F(FairShareTest, RecordRoundTripsThroughTheWire) {
  FairShareData d(string("bob"), 12.5, kNow, FairShare::GROUP, 30, 0.25);
  objtest::Wire wire;
  ASSERT_TRUE(d.route(wire.out()));
  auto in = wire.reader();
  Element* got = nullptr;
  // Decoding creates the object and hands it to the caller, who frees it with free_elem; the cast
  // below proves that the record's own class was rebuilt.
  ASSERT_TRUE(Element::route_decode(*in, got));
  auto* back = dynamic_cast<FairShareData*>(got);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->fairShareKey().data(), "GROUP_bob");
  EXPECT_DOUBLE_EQ(back->cpu(), 12.5);
  EXPECT_DOUBLE_EQ(back->gxu(), 0.25);
  EXPECT_EQ(back->timeStamp(), kNow);
  EXPECT_EQ(back->shares(), 30);
  // fetch by field name returns a separate Element, which needs its own deallocate.
  Element* byName = back->fetch("shares");
  ASSERT_NE(byName, nullptr);
  int shares = 0;
  EXPECT_TRUE(byName->to_int(shares));
  EXPECT_EQ(shares, 30);
  byName->deallocate();
  Element::free_elem(got);
}

TEST_F(FairShareTest, TableRoundTripsInPositionalForm) {
  FairShareHashtable from("schedd");
  FairShareData a(string("a"), 1, kNow, FairShare::USER, 1, 0);
  FairShareData g(string("g"), 2, kNow, FairShare::GROUP, 1, 3);
  from.do_add(&a, "t");
  from.do_add(&g, "t");
  objtest::Wire wire;
  ASSERT_TRUE(from.routeFastPath(wire.out(), "t"));
  auto in = wire.reader();
  // Replaced before the decode, since the receiving table creates its records through this
  // factory; the final cast would give null for a plain FairShareData.
  context_factory().add_context_allocator(KIND_FairShareData,
                                          []() -> Context* { return new ProgramData; });
  FairShareHashtable to("CM::schedd");
  ASSERT_TRUE(to.routeFastPath(*in, "t"));
  ASSERT_EQ(to.size(), 2u);
  ASSERT_NE(to.do_find("GROUP_g"), nullptr);
  EXPECT_DOUBLE_EQ(to.do_find("GROUP_g")->gxu(), 3);
  EXPECT_NE(dynamic_cast<ProgramData*>(to.do_find("USER_a")), nullptr);
}

TEST_F(FairShareTest, BadTablesFromAPeerAreRefused) {
  using objtest::cat;
  using objtest::str;
  using objtest::w;
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
  };
  // Each body starts with the record count. The first two counts cannot be met, the third body
  // ends right after the name, and the last has 7 where USER or GROUP belongs.
  const Case cases[] = {
      {"negative count", {w(-1)}},
      {"huge count", {w(0x7fffffff)}},
      {"truncated record", cat({{w(1)}, str("a")})},
      {"bad kind", cat({{w(1)}, str("a"), {w(7)}})},
  };
  for (const Case& c : cases) {
    FairShareHashtable to("in");
    auto in = objtest::readerOf(c.body);
    EXPECT_FALSE(to.routeFastPath(*in, "t")) << c.what;
    // A refused decode must leave no partial record behind; the fresh table for each case keeps
    // one failure from hiding another.
    EXPECT_EQ(to.size(), 0u) << c.what;
  }
}
