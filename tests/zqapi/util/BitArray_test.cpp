#include "lib/util/BitArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"

namespace {

// "0110" -> bits 1 and 2 set, size 4.
BitArray bits(const char* text) {
  BitArray a(static_cast<int>(strlenx(text)), 0);
  for (int i = 0; text[i]; ++i)
    if (text[i] == '1') a.set(i);
  return a;
}

// Keys 1..65519 live in bits 0..65518; the next key is the first free one from a start point,
// wrapping once to the start of the pool.
int takeKey(BitVector& pool, int from) {
  int bit = pool.firstZero(from);
  if (bit < 0) bit = pool.firstZero(0);
  if (bit >= 0) pool.set(bit);
  return bit + 1;  // 0 when the pool is full
}

}  // namespace

TEST(BitVector, KeyPoolOf65519BitsHandsOutAndReusesKeys) {
  BitVector pool(65519);
  EXPECT_EQ(pool.size(), 65519);
  EXPECT_EQ(pool.ones(), 0);
  EXPECT_EQ(pool.firstZero(), 0);
  EXPECT_EQ(pool.firstOne(), -1);
  EXPECT_EQ(pool.lastOne(), -1);

  // Taking every key from a start in the middle wraps and fills the pool exactly.
  int last = 0x1224;
  for (int n = 0; n < 65519; ++n) {
    int key = takeKey(pool, last);
    ASSERT_GE(key, 1) << n;
    ASSERT_LE(key, 65519);
    last = key;
  }
  EXPECT_EQ(pool.ones(), 65519);
  EXPECT_EQ(pool.firstZero(), -1);  // the unused tail of the last word is no free key
  EXPECT_EQ(pool.lastOne(), 65518);
  EXPECT_EQ(takeKey(pool, last), 0);

  // Given back keys come out again, lowest first after the start point.
  pool.clear(7 - 1);
  pool.clear(65519 - 1);
  pool.clear(64 - 1);
  EXPECT_EQ(pool.ones(), 65516);
  EXPECT_EQ(takeKey(pool, 100), 65519);
  EXPECT_EQ(takeKey(pool, 65519), 7);
  EXPECT_EQ(takeKey(pool, 7), 64);
  EXPECT_EQ(takeKey(pool, 64), 0);

  // Indexes outside the set are ignored on write and read as clear.
  pool.reset();
  pool.set(65519);
  pool.set(-1);
  EXPECT_EQ(pool.ones(), 0);
  EXPECT_EQ(pool.test(65519), 0);
  EXPECT_EQ(pool.test(-5), 0);
  pool.reset(1);
  EXPECT_EQ(pool.ones(), 65519);
  EXPECT_EQ(pool.firstOne(65518), 65518);
  EXPECT_EQ(pool.firstOne(65519), -1);
}

TEST(BitArray, SetOperationsFromATable) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
  } cases[] = {
      {"1100", '|', "1010", "1110"},
      {"1100", '&', "1010", "1000"},
      {"1100", '-', "1010", "0100"},
      {"1100", '~', "", "0011"},
      {"", '~', "", ""},
      // The left operand's size is kept; a shorter right operand counts as clear beyond its end.
      {"1100", '|', "101011", "1110"},
      {"111111", '&', "11", "110000"},
      {"1111", '-', "01", "1011"},
      {"10", '|', "", "10"},
      // Across the 64-bit word boundary.
      {"00000000000000000000000000000000000000000000000000000000000000011", '&',
       "00000000000000000000000000000000000000000000000000000000000000001",
       "00000000000000000000000000000000000000000000000000000000000000001"},
      {"1000000000000000000000000000000000000000000000000000000000000000010", '~', "",
       "0111111111111111111111111111111111111111111111111111111111111111101"},
  };
  for (const auto& c : cases) {
    BitArray a = bits(c.a), b = bits(c.b), r;
    switch (c.op) {
      case '|': r = a | b; break;
      case '&': r = a & b; break;
      case '-': r = a - b; break;
      default: r = ~a; break;
    }
    EXPECT_STREQ(r.to_string(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
    EXPECT_EQ(r, bits(c.want)) << c.a << ' ' << c.op << ' ' << c.b;
    EXPECT_STREQ(a.to_string(), c.a) << "operand changed";
  }
}

TEST(BitArray, CountsAndFindsOnes) {
  struct Case {
    const char* a;
    int ones, first, last, firstFrom2;
  } cases[] = {
      {"", 0, -1, -1, -1},
      {"0000", 0, -1, -1, -1},
      {"0010", 1, 2, 2, 2},
      {"1101", 3, 0, 3, 3},
      {"1000000000000000000000000000000000000000000000000000000000000000100000001", 3, 0, 72, 64},
  };
  for (const auto& c : cases) {
    BitArray a = bits(c.a);
    EXPECT_EQ(a.ones(), c.ones) << c.a;
    EXPECT_EQ(a.firstOne(), c.first) << c.a;
    EXPECT_EQ(a.lastOne(), c.last) << c.a;
    EXPECT_EQ(a.firstOne(2), c.firstFrom2) << c.a;
    BitArray inverse = ~a;
    EXPECT_EQ(inverse.ones(), a.size() - c.ones) << c.a;
    EXPECT_EQ(inverse.firstZero(), c.first) << c.a;
  }
}

TEST(BitArray, ResizeKeepsBitsAndDropsTheCutOnes) {
  BitArray a(10, 0);
  a.set(3);
  a.set(9);
  a.resize(200);  // one inline word to three on the heap
  EXPECT_EQ(a.size(), 200);
  EXPECT_EQ(a.ones(), 2);
  EXPECT_TRUE(a[3] && a[9]);
  a.set(64);
  a.set(199);
  a.resize(65);
  EXPECT_EQ(a.ones(), 3);
  EXPECT_EQ(a.lastOne(), 64);
  a.resize(5);  // back into the inline word
  EXPECT_STREQ(a.to_string(), "00010");
  a.resize(300);  // cut bits do not come back
  EXPECT_EQ(a.ones(), 1);
  EXPECT_EQ(a.lastOne(), 3);
  a.resize(-4);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.ones(), 0);

  // A complement followed by a growth leaves the new bits clear.
  BitArray full(70, 1);
  EXPECT_EQ(full.ones(), 70);
  full.resize(128);
  EXPECT_EQ(full.ones(), 70);
  EXPECT_EQ(full.firstZero(), 70);
  EXPECT_EQ((~full).ones(), 58);
}

TEST(BitArray, CopiesMovesAndCompares) {
  BitArray a(130, 0);
  a.set(129);
  BitArray copy(a);
  copy.set(0);
  EXPECT_EQ(a.ones(), 1);
  EXPECT_EQ(copy.ones(), 2);
  EXPECT_NE(a, copy);

  BitArray moved(std::move(copy));
  EXPECT_EQ(moved.ones(), 2);
  EXPECT_EQ(copy.size(), 0);  // NOLINT: the moved-from array is empty and usable
  copy = a;
  EXPECT_EQ(copy, a);

  BitArray small(3, 1);
  small = std::move(a);
  EXPECT_EQ(small.size(), 130);
  EXPECT_EQ(small.lastOne(), 129);
  small = BitArray(2, 1);
  EXPECT_STREQ(small.to_string(), "11");

  EXPECT_EQ(BitArray(0, 0), BitArray());
  EXPECT_NE(bits("10"), bits("100"));  // same bits, different sizes
  EXPECT_EQ(bits("101"), bits("101"));
}

namespace {

std::vector<char> bigEndian(std::initializer_list<uint32_t> words) {
  std::vector<char> out;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  return out;
}

// A decoding stream over one record holding the given words.
std::unique_ptr<ZqStream> recordOf(std::initializer_list<uint32_t> words) {
  std::vector<char> bytes = bigEndian({0x80000000u | static_cast<uint32_t>(4 * words.size())});
  std::vector<char> body = bigEndian(words);
  bytes.insert(bytes.end(), body.begin(), body.end());
  auto in = std::make_unique<ZqStream>(
      new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in->decode();
  in->skiprecord();
  return in;
}

}  // namespace

TEST(BitArray, RoutesCountThenWordsAndBack) {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  BitArray empty, small = bits("101"), wide(70, 0), pool(65519, 1);
  wide.set(0);
  wide.set(33);
  wide.set(69);
  Vector<BitArray> list(0, 5);
  list[0] = small;
  list[1] = wide;
  ASSERT_EQ(empty.route(out), 1);
  ASSERT_EQ(small.route(out), 1);
  ASSERT_EQ(wide.route(out), 1);
  ASSERT_EQ(pool.route(out), 1);
  ASSERT_EQ(out.route(list), 1);
  ASSERT_TRUE(out.endofrecord(1));

  // The words on the wire: count, then bit 32k in the low place of word k.
  std::vector<char> bytes = memory->written();
  std::vector<char> head = bigEndian({0, 3, 5, 70, 0x00000001u, 0x00000002u, 0x00000020u});
  ASSERT_GE(bytes.size(), head.size() + 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin() + 4));

  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  BitArray got(9, 1);  // decoding replaces size and bits
  ASSERT_EQ(got.route(in), 1);
  EXPECT_EQ(got, empty);
  for (const BitArray* want : {&small, &wide, &pool}) {
    ASSERT_EQ(got.route(in), 1);
    EXPECT_EQ(got, *want) << want->size();
  }
  Vector<BitArray> gotList(0, 5);
  ASSERT_EQ(in.route(gotList), 1);
  ASSERT_EQ(gotList.size(), 2);
  EXPECT_EQ(gotList[0], small);
  EXPECT_EQ(gotList[1], wide);
}

TEST(BitArray, RefusesBadCountsBeforeAllocating) {
  struct Case {
    std::initializer_list<uint32_t> words;
    const char* why;
  } cases[] = {
      {{0xffffffffu}, "negative count"},
      {{static_cast<uint32_t>(BitArray::MAX_ROUTED_BITS) + 1}, "count above the bound"},
      {{0x7fffffffu, 1, 2}, "huge count"},
      {{64, 1}, "second word missing"},
      {{1000000, 1}, "more words than the record holds"},
  };
  for (const auto& c : cases) {
    auto in = recordOf(c.words);
    BitArray got(3, 1);
    EXPECT_EQ(got.route(*in), 0) << c.why;
  }
  auto in = recordOf({33, 0xffffffffu, 0xffffffffu});
  BitArray got;
  ASSERT_EQ(got.route(*in), 1);
  EXPECT_EQ(got.ones(), 33);  // bits past the count are not taken in
}
