/*
 * Checks how element values, and vectors of them, are written to a stream, read back, converted
 * and refused. The first test runs from a table that pairs a factory with the expected XDR words:
 * each value is encoded and compared with those words, then decoded from the words themselves. The
 * later tests cover null elements, numeric conversion, typed arrays, malformed records and vectors
 * of pointers. The vector tests need the record kinds registered first, which their fixture does
 * before each test.
 */
#include "lib/object/Element.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/object/ZqValue.h"

using namespace objtest;

namespace {

// The std::string is built before t goes out of scope, so the result does not depend on the local
// buffer.
std::string textOf(Element* e) {
  string t;
  return e->to_string(t).data();
}

Element* intArray(std::initializer_list<int> items) {
  SimpleVector<int> v;
  for (int i : items) v.insert(i);
  return Element::allocate_array(KIND_Integer, v);
}

Element* stringArray(std::initializer_list<const char*> items) {
  SimpleVector<string> v;
  for (const char* s : items) v.insert(string(s));
  return Element::allocate_array(KIND_String, v);
}

// make is a factory so that each run gets an element of its own to deallocate. The first word of
// wire is the kind. An array adds the item kind and the count, and its items carry no kind word of
// their own: {1, -1} becomes 61, 29, 2, 1, 0xFFFFFFFF.
struct ValueCase {
  const char* label;
  std::function<Element*()> make;
  std::vector<uint32_t> wire;  // kind word and body, written by hand
};

// 64-bit values take two words, high half first: 0x123456789 is 0x1 then 0x23456789, and 1.5,
// whose IEEE bits are 0x3FF8000000000000, is 0x3FF80000 then 0. Strings and datums put their byte
// count first and fill the last word with zeros.
const std::vector<ValueCase>& valueCases() {
  static const std::vector<ValueCase> cases = {
      {"int", [] { return Element::allocate_int(-7); }, {29, 0xFFFFFFF9u}},
      {"int64", [] { return Element::allocate_int64(0x123456789LL); }, {56, 0x1, 0x23456789}},
      {"negative int64",
       [] { return Element::allocate_int64(-2); },
       {56, 0xFFFFFFFFu, 0xFFFFFFFEu}},
      {"float", [] { return Element::allocate_float(1.5); }, {57, 0x3FF80000, 0}},
      {"string", [] { return Element::allocate_string("abcde"); }, cat({{55}, str("abcde")})},
      {"empty string", [] { return Element::allocate_string(""); }, {55, 0}},
      {"datum",
       [] {
         const char bytes[] = {1, 2, 3};
         return Element::allocate_datum(bytes, 3);
       },
       {58, 3, 0x01020300}},
      {"bool", [] { return Element::allocate_bool(true); }, {59, 1}},
      {"date", [] { return Element::allocate_date(0x100000001LL); }, {60, 1, 1}},
      {"int array",
       [] {
         return intArray({1, -1});
       },
       {61, 29, 2, 1, 0xFFFFFFFFu}},
      {"string array",
       [] {
         return stringArray({"x", "yz"});
       },
       cat({{61, 55, 2}, str("x"), str("yz")})},
      {"int64 array",
       [] {
         SimpleVector<int64_t> v;
         v.insert(int64_t{1} << 40);
         return Element::allocate_array(KIND_Int64, v);
       },
       {61, 56, 1, 0x100, 0}},
      {"float array",
       [] {
         SimpleVector<double> v;
         v.insert(-2.0);
         return Element::allocate_array(KIND_Float, v);
       },
       {61, 57, 1, 0xC0000000u, 0}},
      {"empty array", [] { return intArray({}); }, {61, 29, 0}},
  };
  return cases;
}

}  // namespace

TEST(ElementValues, EveryKindEncodesAsWrittenByHandAndDecodesBack) {
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.label);
    Element* sent = c.make();
    ASSERT_NE(sent, nullptr);
    Wire wire;
    ASSERT_TRUE(Element::route_element(wire.out(), sent));
    EXPECT_EQ(wire.words(), c.wire);

    Element* received = nullptr;
    // Reading the handwritten words keeps the two directions independent. A mistake made alike in
    // encoding and decoding would pass a plain round trip, but not this.
    auto in = readerOf(c.wire);
    ASSERT_TRUE(Element::route_decode(*in, received));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->type(), sent->type());
    EXPECT_EQ(received->sub_type(), sent->sub_type());
    EXPECT_EQ(textOf(received), textOf(sent));
    if (sent->type() == KIND_Datum) {
      auto* d = static_cast<ZqDatum*>(received);
      // Four bytes travel for this datum (0x01020300), but the last is padding and must not be
      // counted.
      ASSERT_EQ(d->length(), 3);
      EXPECT_EQ(memcmp(d->bytes(), "\1\2\3", 3), 0);
    }
    // A copy is a distinct value with the same content.
    Element* copy = received->copy();
    EXPECT_NE(copy, received);
    EXPECT_EQ(textOf(copy), textOf(sent));
    copy->deallocate();
    received->deallocate();
    sent->deallocate();
  }
}

TEST(ElementValues, NullElementIsKindZeroBothWays) {
  Wire wire;
  Element* none = nullptr;
  ASSERT_TRUE(Element::route_element(wire.out(), none));
  EXPECT_EQ(wire.words(), std::vector<uint32_t>{0});
  Element* got = Element::allocate_int(3);  // replaced only when something is read into a null
  got->deallocate();
  // A target that still points to an element is taken as the value to fill, so the freed pointer
  // has to be cleared before decoding.
  got = nullptr;
  auto in = readerOf({0});
  EXPECT_TRUE(Element::route_decode(*in, got));
  EXPECT_EQ(got, nullptr);
}

// The return value tells whether a conversion exists, not whether it is exact. Numbers out of
// range are clamped and still succeed, so 2^40 read as an int gives INT_MAX, and fractions are cut
// toward zero, so -3.9 gives -3.
TEST(ElementValues, ConversionsClampAndRefuseWhatDoesNotConvert) {
  int i = 42;
  long l = 0;
  double d = 0;

  std::unique_ptr<Element> big(Element::allocate_int64(int64_t{1} << 40));
  EXPECT_TRUE(big->to_int(i));
  EXPECT_EQ(i, INT_MAX);
  std::unique_ptr<Element> small(Element::allocate_int64(-(int64_t{1} << 40)));
  EXPECT_TRUE(small->to_int(i));
  EXPECT_EQ(i, INT_MIN);

  std::unique_ptr<Element> f(Element::allocate_float(-3.9));
  EXPECT_TRUE(f->to_int(i));
  EXPECT_EQ(i, -3);
  std::unique_ptr<Element> huge(Element::allocate_float(1e30));
  EXPECT_TRUE(huge->to_int64(l));
  EXPECT_EQ(l, LONG_MAX);
  // The conversion above left -3 in i. Putting 42 back makes it visible that a refused NaN does
  // not touch the output.
  i = 42;
  std::unique_ptr<Element> nan(Element::allocate_float(std::nan("")));
  EXPECT_FALSE(nan->to_int(i));
  EXPECT_EQ(i, 42);

  // 5 << 33 is 42949672960, which fits a 64-bit long but lies beyond INT_MAX, so the same date
  // reads exactly one way and clamped the other.
  std::unique_ptr<Element> date(Element::allocate_date(int64_t{5} << 33));
  EXPECT_TRUE(date->to_int64(l));
  EXPECT_EQ(l, int64_t{5} << 33);
  EXPECT_TRUE(date->to_int(i));
  EXPECT_EQ(i, INT_MAX);

  std::unique_ptr<Element> b(Element::allocate_bool(true));
  EXPECT_TRUE(b->to_int(i));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(textOf(b.get()), "TRUE");

  // A text is not a number; the output stays as it was.
  i = 42;
  std::unique_ptr<Element> s(Element::allocate_string("17"));
  EXPECT_FALSE(s->to_int(i));
  EXPECT_FALSE(s->to_float(d));
  EXPECT_EQ(i, 42);
}

// allocate_array answers null when the kind does not match the vector's item type, so its result
// needs a check. The way back is as strict: an integer array does not convert into a vector of
// strings, and the failed attempt leaves that vector empty.
TEST(ElementValues, ArraysPairOnlyWithVectorsOfTheirItemType) {
  SimpleVector<int> ints;
  ints.insert(4);
  ints.insert(5);
  EXPECT_EQ(Element::allocate_array(KIND_String, ints), nullptr);
  EXPECT_EQ(Element::allocate_array(KIND_Bool, ints), nullptr);

  std::unique_ptr<Element> array(Element::allocate_array(KIND_Integer, ints));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->type(), KIND_Array);
  EXPECT_EQ(array->sub_type(), KIND_Integer);

  SimpleVector<int> back;
  back.insert(99);  // replaced, not appended to
  ASSERT_TRUE(array->to_vector(back));
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[0], 4);
  EXPECT_EQ(back[1], 5);

  SimpleVector<string> texts;
  EXPECT_FALSE(array->to_vector(texts));
  EXPECT_EQ(texts.size(), 0);
}

// Each case must fail and also leave the null target null, so that the caller has nothing to free.
// Lengths on the wire can exceed what the record holds, and 0xFFFFFFFF read as a signed int is -1.
// The array of records has count 0, so its item kind alone is the reason for refusal.
TEST(ElementValues, MalformedInputFailsWithoutLeavingAnElement) {
  struct Bad {
    const char* label;
    std::vector<uint32_t> wire;
    // Bytes dropped from the end while the record header still announces the full length. The
    // truncated string has 16 body bytes; losing 4 leaves "abcd" under a length word of 8.
    size_t cut;
  };
  const std::vector<Bad> cases = {
      {"unknown kind", {77, 1}, 0},
      {"record kind nobody makes", {17, 4242, 0}, 0},
      {"truncated string", cat({{55}, str("abcdefgh")}), 4},
      {"string length beyond the record", {55, 0x7FFFFFF0u}, 0},
      {"array count beyond the record", {61, 29, 0x7FFFFFFFu}, 0},
      {"negative array count", {61, 29, 0xFFFFFFFFu}, 0},
      {"array of records", {61, 17, 0}, 0},
      {"missing body", {29}, 0},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = readerOf(c.wire, c.cut);
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(*in, got));
    EXPECT_EQ(got, nullptr);
  }
}

// Decoding into an existing element requires the same kind, and for arrays the same item kind too.
// The second record is an empty string array: no item clashes, yet an integer array refuses it.
TEST(ElementValues, ExistingValueRefusesAnotherKind) {
  std::unique_ptr<Element> mine(Element::allocate_int(1));
  Element* target = mine.get();
  auto in = readerOf(cat({{55}, str("x")}));
  EXPECT_FALSE(Element::route_decode(*in, target));
  EXPECT_EQ(target, mine.get());
  std::unique_ptr<Element> array(intArray({1}));
  Element* arrayTarget = array.get();
  auto in2 = readerOf({61, 55, 0});
  EXPECT_FALSE(Element::route_decode(*in2, arrayTarget));
}

class VectorOfElements : public ::testing::Test {
 protected:
  void SetUp() override { registerTestRecords(); }
};

TEST_F(VectorOfElements, TravelAsTheirElementsAndComeBackNew) {
  Vector<Element*> sent(0, 5);
  sent.insert(Element::allocate_int(1));
  sent.insert(nullptr);
  sent.insert(Element::allocate_string("a"));
  Wire wire;
  ASSERT_TRUE(wire.out().route(sent));
  // The count 3 comes first, then 5, the second constructor argument of sent, then the elements:
  // 29, 1 for the integer, a single 0 for the null, and 55 with the text.
  EXPECT_EQ(wire.words(), cat({{3, 5, 29, 1, 0, 55}, str("a")}));

  Vector<Element*> received;
  auto in = wire.reader();
  ASSERT_TRUE(in->route(received));
  ASSERT_EQ(received.size(), 3);
  EXPECT_EQ(textOf(received[0]), "1");
  EXPECT_EQ(received[1], nullptr);
  EXPECT_EQ(textOf(received[2]), "a");
  for (int i = 0; i < 3; ++i) {
    Element::free_elem(sent[i]);
    Element::free_elem(received[i]);
  }
}

TEST_F(VectorOfElements, RecordPointersDecodeIntoNewRecordsOfTheSlotsClass) {
  // Taken before a and b exist, so before + 2 at the end means that only these two are left: the
  // decoded items were deleted and the refused decode left none behind.
  const int before = Item::alive;
  Item a("a", 1), b("b", 2);
  Vector<Item*> sent;
  sent.insert(&a);
  sent.insert(&b);
  Wire wire;
  ASSERT_TRUE(wire.out().route(sent));

  Vector<Item*> received;
  auto in = wire.reader();
  ASSERT_TRUE(in->route(received));
  ASSERT_EQ(received.size(), 2);
  EXPECT_STREQ(received[1]->name.data(), "b");
  EXPECT_EQ(received[1]->value, 2);
  delete received[0];
  delete received[1];

  // A record of another class in a slot of Item* is refused and not kept.
  Tag tag(3);
  Vector<Element*> wrong;
  wrong.insert(&tag);
  Wire wire2;
  ASSERT_TRUE(wire2.out().route(wrong));
  Vector<Item*> into;
  auto in2 = wire2.reader();
  EXPECT_FALSE(in2->route(into));
  EXPECT_EQ(Item::alive, before + 2);
  EXPECT_EQ(Tag::alive, 1);
}
