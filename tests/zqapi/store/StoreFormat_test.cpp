/*
 * Checks the store's byte formats as plain strings, without opening a store: the CRC-32C sum, the
 * frame around a record's body, the journal's head and the heads of its entries. What an encoder
 * builds goes straight to its parser, which answers nullptr when it accepts the bytes; then keys,
 * lengths or single bits are changed to see them refused. A frame is what a Store entry carries as
 * its value, so the last test nests one in the other.
 */
#include "zqapi/store/StoreFormat.h"

#include <gtest/gtest.h>

namespace sf = store_format;

TEST(StoreFormat, Crc32cKnownValues) {
  // The standard check value of CRC-32C, and the 32-byte vectors of RFC 3720 (whole words
  // and the bytes after them take different paths).
  EXPECT_EQ(sf::crc32c("123456789", 9), 0xe3069283u);
  std::string zeros(32, '\0'), ones(32, '\xff'), up(32, 0), down(32, 0);
  for (int i = 0; i < 32; ++i) up[i] = char(i), down[i] = char(31 - i);
  EXPECT_EQ(sf::crc32c(zeros.data(), 32), 0x8a9136aau);
  EXPECT_EQ(sf::crc32c(ones.data(), 32), 0x62a8ab43u);
  EXPECT_EQ(sf::crc32c(up.data(), 32), 0x46dd794eu);
  EXPECT_EQ(sf::crc32c(down.data(), 32), 0x113fdb5cu);
  // Taken in pieces of any length and alignment, the sum is that of the whole.
  std::string text;
  // 37 is odd, so the low byte takes all 256 values before the pattern repeats at i = 256.
  for (int i = 0; i < 300; ++i) text.push_back(char(i * 37 + 11));
  const uint32_t whole = sf::crc32c(text.data(), text.size());
  // The third argument carries the sum of the first piece into the second: a cut at 13 leaves 287
  // bytes that start off a word boundary, one at 299 leaves a single byte.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{299}})
    EXPECT_EQ(sf::crc32c(text.data() + cut, text.size() - cut, sf::crc32c(text.data(), cut)),
              whole) << cut;
}

TEST(StoreFormat, FrameRoundTripAndEveryByteGuarded) {
  std::string v = sf::frame("rkey", 30, 77, "body bytes");
  sf::Frame f;
  ASSERT_EQ(sf::unframe("rkey", v, f), nullptr);
  EXPECT_EQ(f.kind, 30u);
  EXPECT_EQ(f.seq, 77u);
  EXPECT_EQ(f.body, "body bytes");
  for (size_t i = 0; i < v.size(); ++i) {
    // A fresh copy each time, so that exactly one byte is wrong.
    std::string bad = v;
    bad[i] ^= 0x10;
    EXPECT_NE(sf::unframe("rkey", bad, f), nullptr) << "byte " << i;
  }
  // A value moved under another key is damage too.
  EXPECT_NE(sf::unframe("rother", v, f), nullptr);
  EXPECT_NE(sf::unframe("rkey", v.substr(0, v.size() - 1), f), nullptr);
  EXPECT_NE(sf::unframe("rkey", v.substr(0, 10), f), nullptr);
}

TEST(StoreFormat, JournalHeadRoundTrip) {
  // The base is above 2^32, so a head that kept only 32 bits of it would not come back equal.
  std::string h = sf::journalHead(123456789012ull);
  ASSERT_EQ(h.size(), sf::kJournalHeadSize);
  uint64_t base = 0;
  EXPECT_EQ(sf::parseJournalHead(h.data(), base), nullptr);
  EXPECT_EQ(base, 123456789012ull);
  h[3] ^= 1;
  EXPECT_NE(sf::parseJournalHead(h.data(), base), nullptr);
}

TEST(StoreFormat, EntryHeadBounds) {
  struct Case {
    sf::Op op;
    std::string key;
    size_t value_len;
    bool ok;
  } cases[] = {
      {sf::Op::Store, "rk", sf::kFrameSize, true},
      {sf::Op::Store, "", sf::kFrameSize, false},
      {sf::Op::Store, "rk", sf::kFrameSize - 1, false},
      {sf::Op::Store, std::string(sf::kMaxKey + 2, 'r'), sf::kFrameSize, false},
      {sf::Op::Delete, "rk", 0, true},
      {sf::Op::Delete, "rk", 1, false},
      {sf::Op::Close, "", sf::kCloseSummarySize, true},
      {sf::Op::Close, "rk", sf::kCloseSummarySize, false},
  };
  for (const Case& c : cases) {
    // The filler value is not a valid frame: parseEntryHead judges the operation and the lengths
    // alone.
    std::string e = sf::entry(c.op, 5, c.key, std::string(c.value_len, 'v'));
    sf::EntryHead h;
    EXPECT_EQ(sf::parseEntryHead(e.data(), h) == nullptr, c.ok)
        << int(c.op) << " key " << c.key.size() << " value " << c.value_len;
  }
  // A length field beyond the limit is refused before anything is read or allocated.
  std::string e = sf::entry(sf::Op::Store, 5, "rk", std::string(sf::kFrameSize, 'v'));
  // With all four bytes 0xff the length reads 4294967295 in either byte order.
  e[12] = e[13] = e[14] = e[15] = char(0xff);
  sf::EntryHead h;
  EXPECT_NE(sf::parseEntryHead(e.data(), h), nullptr);
}

TEST(StoreFormat, EntryChecksumCoversKeyAndValue) {
  std::string e = sf::entry(sf::Op::Store, 9, "rk", sf::frame("rk", 1, 9, "x"));
  sf::EntryHead h;
  ASSERT_EQ(sf::parseEntryHead(e.data(), h), nullptr);
  // The key follows the head directly and the value follows the key, so both views depend on the
  // lengths just parsed.
  std::string_view key(e.data() + sf::kEntryHeadSize, h.key_len);
  std::string_view value(e.data() + sf::kEntryHeadSize + h.key_len, h.value_len);
  EXPECT_TRUE(sf::entryWhole(h, e.data(), key, value));
  std::string bad(value);
  bad.back() ^= 1;
  EXPECT_FALSE(sf::entryWhole(h, e.data(), key, bad));
}
