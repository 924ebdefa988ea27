#include "lib/util/SimpleVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/util/ContainerUtil.h"

namespace {

// One record in XDR record marking: a last-fragment header, then big-endian words.
std::vector<char> record(std::initializer_list<uint32_t> words) {
  std::vector<char> out;
  auto put = [&out](uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  };
  put(0x80000000u | static_cast<uint32_t>(4 * words.size()));
  for (uint32_t w : words) put(w);
  return out;
}

std::vector<char> encoded(const std::function<int(ZqStream&)>& body) {
  auto* memory = new MemoryConnection;
  ZqStream stream(memory);
  stream.encode();
  EXPECT_EQ(body(stream), 1);
  EXPECT_TRUE(stream.endofrecord(1));
  return memory->written();
}

struct Reader {
  explicit Reader(const std::vector<char>& bytes)
      : stream(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size()))) {
    stream.decode();
    stream.skiprecord();
  }
  ZqStream stream;
};

std::vector<int> elements(const SimpleVector<int>& v) {
  std::vector<int> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

std::vector<std::string> texts(const SimpleVector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
  return out;
}

// Longer than the text class keeps inline, so a lost or doubly freed element shows.
const char* kLong = "a text of more than twenty-three characters";

}  // namespace

TEST(SimpleVector, GrowsByItsIncrementWhenWrittenPastTheEnd) {
  SimpleVector<int> v(0, 5);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  v[0] = 10;
  EXPECT_EQ(v.capacity(), 5);
  EXPECT_EQ(v.size(), 1);
  v[7] = 17;
  EXPECT_EQ(v.capacity(), 12);
  EXPECT_EQ(v.size(), 8);
  EXPECT_EQ(elements(v), (std::vector<int>{10, 0, 0, 0, 0, 0, 0, 17}));

  // Writing inside the capacity but past the count only raises the count.
  v[9] = 19;
  EXPECT_EQ(v.capacity(), 12);
  EXPECT_EQ(v.size(), 10);
}

TEST(SimpleVector, ResizeGrowsAtTheCapacityAndShrinksOnlyTheCount) {
  SimpleVector<int> v(0, 5);
  for (int i = 0; i < 5; ++i) v[i] = i + 1;
  ASSERT_EQ(v.capacity(), 5);
  EXPECT_EQ(v.resize(5), 5);  // fits, but reaching the capacity grows
  EXPECT_EQ(v.capacity(), 10);
  EXPECT_EQ(elements(v), (std::vector<int>{1, 2, 3, 4, 5}));

  EXPECT_EQ(v.resize(2), 2);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.capacity(), 10);
  const SimpleVector<int>& r = v;
  EXPECT_EQ(r[4], 5);  // slots beyond the count keep their values

  EXPECT_EQ(v.resize(-1), -1);
  EXPECT_EQ(v.size(), 2);
}

TEST(SimpleVector, ArrayWithoutIncrementNeverGrows) {
  SimpleVector<int> v(3, 0);
  v[0] = 1;
  v[1] = 2;
  v[2] = 3;
  EXPECT_EQ(v.insert(4), 3);  // lands in the last slot
  EXPECT_EQ(v.size(), 3);
  EXPECT_EQ(v.capacity(), 3);
  EXPECT_EQ(elements(v), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(v.resize(3), -1);
  v[50] = 9;
  EXPECT_EQ(elements(v), (std::vector<int>{1, 2, 9}));
}

TEST(SimpleVector, BadIndexesGiveFixedSlotsAndMinusOne) {
  SimpleVector<int> v(0, 5);
  v[0] = 7;
  v[1] = 8;
  v.resize(1);  // slot 1 keeps 8 beyond the count
  const SimpleVector<int>& r = v;
  EXPECT_EQ(r[-1], 7);
  EXPECT_EQ(r[v.capacity()], 7);
  EXPECT_EQ(r[1], 8);
  v[-1] = 70;  // writable negative index: slot 0, nothing grows
  EXPECT_EQ(r[0], 70);
  EXPECT_EQ(v.size(), 1);

  EXPECT_EQ(v.remove(1), -1);
  EXPECT_EQ(v.remove(-1), -1);
  EXPECT_EQ(v.fast_remove(1), -1);
  EXPECT_EQ(v.locate(70, 1), -1);
  EXPECT_EQ(v.locate(70, -1), -1);
  EXPECT_EQ(v.locate(70, 0), 0);

  SimpleVector<int> empty(0, 5);
  EXPECT_EQ(empty.remove(0), -1);
  EXPECT_EQ(empty.fast_remove(0), -1);
}

TEST(SimpleVector, StrayIndexesOnAnArrayWithoutBufferStayInsideMemory) {
  const SimpleVector<string> empty(0, 5);
  EXPECT_STREQ(empty[0].data(), "");
  EXPECT_STREQ(empty[-3].data(), "");
  SimpleVector<string> fixed(0, 0);
  fixed[4] = kLong;  // cannot grow and has no slot at all
  EXPECT_EQ(fixed.size(), 0);
}

TEST(SimpleVector, RemoveKeepsOrderFastRemoveMovesTheLast) {
  SimpleVector<string> v(0, 5);
  for (const char* t : {"a", "b", kLong}) v.insert(t);
  SimpleVector<string> w(v);
  EXPECT_EQ(v.remove(1), 0);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"a", kLong}));
  EXPECT_EQ(w.fast_remove(0), 0);
  EXPECT_EQ(texts(w), (std::vector<std::string>{kLong, "b"}));
  EXPECT_EQ(w.fast_remove(1), 0);  // the last one: nothing to move
  EXPECT_EQ(texts(w), (std::vector<std::string>{kLong}));
}

TEST(SimpleVector, CopiesAreDeepAndIndependent) {
  SimpleVector<string> a(0, 3);
  a.insert(kLong);
  a.insert("x");
  SimpleVector<string> b(0, 9);
  b.insert("old");
  b = a;
  EXPECT_EQ(b.capacity(), a.capacity());
  EXPECT_EQ(b.increment(), 3);
  a[0] = "changed";
  EXPECT_EQ(texts(b), (std::vector<std::string>{kLong, "x"}));
  SimpleVector<string> c(b);
  b[1] = "y";
  EXPECT_EQ(texts(c), (std::vector<std::string>{kLong, "x"}));
}

TEST(SimpleVector, AssignMovesTheWholeBuffer) {
  SimpleVector<string> a(0, 4);
  a.insert(kLong);
  a.insert("second");
  const int capacity = a.capacity();
  SimpleVector<string> b(0, 9);
  b.insert("dropped, and destroyed with its buffer");
  a.assign(&b);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.increment(), 4);
  EXPECT_EQ(texts(b), (std::vector<std::string>{kLong, "second"}));
  EXPECT_EQ(b.capacity(), capacity);
  EXPECT_EQ(b.increment(), 4);
  a.insert("a grows again");
  EXPECT_EQ(a.capacity(), 4);
}

TEST(SimpleVector, AppendOfAnotherArrayGrowsOnceAndMayAppendItself) {
  SimpleVector<string> v(1, 5);
  v.insert("a");
  SimpleVector<string> more(0, 5);
  for (const char* t : {"b", "c", kLong}) more.insert(t);
  v.insert(more);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c", kLong}));
  EXPECT_EQ(v.capacity(), 3 + 5);
  v.insert(v);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c", kLong, "a", "b", "c", kLong}));
}

TEST(SimpleVector, FindAndLocateCompareTextsNotObjects) {
  SimpleVector<string> v(0, 5);
  for (const char* t : {"alpha", "Beta", "alpha"}) v.insert(t);
  string probe("alpha");
  EXPECT_EQ(v.find(probe), 1);
  EXPECT_EQ(v.find(string("beta")), 0);
  auto caseless = [](const string& a, const string& b) { return stricmp(a.data(), b.data()); };
  EXPECT_EQ(v.find(string("beta"), caseless), 1);
  EXPECT_EQ(v.locate(probe, 0), 0);
  EXPECT_EQ(v.locate(probe, 1), 2);
  EXPECT_EQ(v.locate(probe, 3), -1);

  // The comparator sees the value first, the element second.
  static std::vector<std::string> seen;
  seen.clear();
  auto note = [](const string& value, const string& element) {
    seen.push_back(std::string(value.data()) + "|" + element.data());
    return 1;
  };
  v.find(string("v"), note);
  EXPECT_EQ(seen, (std::vector<std::string>{"v|alpha", "v|Beta", "v|alpha"}));

  SimpleVector<string> other(0, 5);
  other.insert("gamma");
  EXPECT_EQ(v.find(other), 0);
  other.insert("Beta");
  EXPECT_EQ(v.find(other), 1);
}

TEST(SimpleVector, SortWithUniqueDropsAdjacentDuplicates) {
  int machines[3];
  int* m1 = &machines[0];
  int* m2 = &machines[1];
  int* m3 = &machines[2];
  SimpleVector<int*> v(0, 5);
  for (int* m : {m3, m1, m3, m2}) v.insert(m);
  v.qsort(1, elementCompare<int*>);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0], m1);
  EXPECT_EQ(v[1], m2);
  EXPECT_EQ(v[2], m3);

  SimpleVector<int*> empty(0, 5);
  empty.qsort(1, elementCompare<int*>);
  EXPECT_EQ(empty.size(), 0);

  // Texts point into themselves: sorting must move them whole.
  SimpleVector<string> t(0, 5);
  for (const char* s : {"pear", kLong, "apple", "pear", "fig"}) t.insert(s);
  t.qsort(1, elementCompare<string>);
  EXPECT_EQ(texts(t), (std::vector<std::string>{kLong, "apple", "fig", "pear"}));
  t.qsort(0, elementCompare<string>);
  EXPECT_EQ(t.size(), 4);
}

TEST(ContainerUtil, HelpersBetweenArraysAndStandardContainers) {
  SimpleVector<int> from(0, 5);
  for (int i : {4, 5, 6}) from.insert(i);
  std::vector<int> to(10, 99);
  convertToStdVector(from, to);
  EXPECT_EQ(to, (std::vector<int>{4, 5, 6}));

  std::vector<int> u{1, 2};
  insert_unique(2, u);
  insert_unique(3, u);
  EXPECT_EQ(u, (std::vector<int>{1, 2, 3}));

  int a = 1, b = 2;
  EXPECT_EQ(elementCompare(&a, &b), -1);
  EXPECT_EQ(elementCompare(&b, &a), 1);
  EXPECT_EQ(elementCompare(&a, &a), 0);
}

TEST(VectorWire, EmptyArrayIsCountAndIncrement) {
  Vector<int> v(0, 5);
  EXPECT_EQ(encoded([&](ZqStream& s) { return v.route(s); }), record({0, 5}));
}

TEST(VectorWire, ElementsFollowInIndexOrder) {
  Vector<int> v(0, 3);
  for (int i : {-1, 2}) v.insert(i);
  EXPECT_EQ(encoded([&](ZqStream& s) { return s.route(v); }), record({2, 3, 0xFFFFFFFFu, 2}));

  Vector<unsigned long> wide(0, 5);
  wide.insert(0x0102030405060708UL);
  EXPECT_EQ(encoded([&](ZqStream& s) { return wide.route(s); }),
            record({1, 5, 0x01020304u, 0x05060708u}));

  Vector<string> t(0, 5);
  t.insert("abcde");
  EXPECT_EQ(encoded([&](ZqStream& s) { return t.route(s); }),
            record({1, 5, 5, 0x61626364u, 0x65000000u}));
}

TEST(VectorWire, RoundTripsAdoptTheSendersIncrement) {
  Vector<string> out(0, 7);
  for (const char* s : {"", kLong, "x"}) out.insert(s);
  Vector<unsigned> nums(0, 2);
  nums.insert(4000000000u);
  auto bytes = encoded([&](ZqStream& s) { return out.route(s) && nums.route(s); });

  Reader r(bytes);
  Vector<string> in(0, 5);
  in.insert("old");
  Vector<unsigned> back(0, 5);
  ASSERT_EQ(in.route(r.stream), 1);
  ASSERT_EQ(back.route(r.stream), 1);
  EXPECT_EQ(texts(in), (std::vector<std::string>{"", kLong, "x"}));
  EXPECT_EQ(in.capacity(), 3);
  EXPECT_EQ(in.increment(), 7);
  EXPECT_EQ(back.size(), 1);
  EXPECT_EQ(back[0], 4000000000u);
}

TEST(VectorWire, ZeroCountKeepsTheOldBufferWithCapacityZero) {
  Vector<int> v(0, 5);
  for (int i : {1, 2, 3}) v.insert(i);
  Reader r(record({0, 9}));
  ASSERT_EQ(v.route(r.stream), 1);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.increment(), 9);
  v.insert(4);  // grows out of the old buffer
  EXPECT_EQ(v.capacity(), 9);
  EXPECT_EQ(v[0], 4);
}

TEST(VectorWire, NegativeCountFailsBeforeTheIncrement) {
  Reader r(record({0xFFFFFFFFu, 7}));
  Vector<int> v(0, 5);
  v.insert(1);
  EXPECT_EQ(v.route(r.stream), 0);
  EXPECT_EQ(v.size(), 1);
  EXPECT_EQ(v.increment(), 5);
  int next = 0;
  ASSERT_EQ(r.stream.route(next), 1);
  EXPECT_EQ(next, 7);  // the increment is still unread
}

TEST(VectorWire, CountsBeyondTheStreamOrTheLimitFailBeforeAllocating) {
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t limit;
  } cases[] = {
      {"largest int count", 0x7FFFFFFFu, NetStream::DEFAULT_DECODE_LIMIT},
      {"more than the record holds", 3000, NetStream::DEFAULT_DECODE_LIMIT},
      {"above the decode limit", 100, 99 * sizeof(string)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> words{c.count, 5};
    words.resize(2 + 100, 0);  // 100 empty texts
    std::vector<char> bytes;
    {
      auto* memory = new MemoryConnection;
      ZqStream s(memory);
      for (uint32_t& w : words) s.route(w);
      s.endofrecord(1);
      bytes = memory->written();
    }
    Reader r(bytes);
    r.stream.setDecodeLimit(c.limit);
    Vector<string> v(0, 5);
    v.insert(kLong);
    EXPECT_EQ(v.route(r.stream), 0);
    EXPECT_EQ(texts(v), (std::vector<std::string>{kLong}));
    EXPECT_EQ(v.capacity(), 5);
  }
}

TEST(VectorWire, HugeIncrementIsCappedByTheDecodeLimit) {
  Reader r(record({0, 0x7FFFFFFFu}));
  r.stream.setDecodeLimit(4096);
  Vector<int> v(0, 5);
  ASSERT_EQ(v.route(r.stream), 1);
  EXPECT_EQ(v.increment(), 1024);
}

TEST(VectorWire, PlainArrayRoutesNothing) {
  SimpleVector<int> plain(0, 5);
  plain.insert(1);
  GenericVector& g = plain;
  EXPECT_EQ(encoded([&](ZqStream& s) { return g.route(s); }), record({}));
}
