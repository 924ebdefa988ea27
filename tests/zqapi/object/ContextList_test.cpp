/*
 * Pins how a ContextList is written, read and merged, both as numbered fields (route) and by
 * position (routeFastPath). A typical test fills a list through append, sends it into a Wire,
 * reads it back into a second list through the same send call, and compares contents. Merge mode,
 * locate and ownership are set on the list or its stream before sending, because they travel ahead
 * of the items. Item::alive is a shared count, so leak checks compare it with the baseline_ taken
 * in SetUp.
 */
#include "lib/object/ContextList.h"

#include <gtest/gtest.h>

#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// An entry in the field form is a string key followed by a record. The list ends with an entry
// that has this text as its key and no record behind it.
const std::vector<uint32_t> kEnd = cat({{55}, str(ENDOFCONTEXTLIST)});

// One whole record in the field form: 17 and the kind, then the number and value of both fields,
// then the closing 0. A 55 stands before a string and a 29 before an integer, so a value of 7 is
// kValue, 29, 7.
std::vector<uint32_t> itemRecord(const char* name, int value) {
  return cat({{17, w(kItemKind), w(kName), 55}, str(name), {w(kValue), 29, w(value), 0}});
}

template <class T>
T* append(ContextList<T>& list, T* item) {
  typename ContextList<T>::cursor_t c = nullptr;
  list.insert_last(item, c);
  return item;
}

template <class T>
std::vector<std::string> contents(ContextList<T>& list) {
  std::vector<std::string> out;
  typename ContextList<T>::cursor_t c = nullptr;
  for (T* e = list.list.next(c); e; e = list.list.next(c))
    out.push_back(std::string(e->name.data()) + "=" + std::to_string(e->value));
  return out;
}

enum class Form { Field, Fast };

// The stream's direction decides what happens: on a writer the same call encodes the list, on a
// reader it decodes into it.
template <class T>
int send(ContextList<T>& list, ZqStream& s, Form form) {
  return form == Form::Field ? list.route(s) : list.routeFastPath(s);
}

class ContextListTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    registerTestRecords();
    baseline_ = Item::alive;
  }
  bool logged(const std::string& part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int baseline_ = 0;
};

}  // namespace

// After the two leading 17s come three settings as number, 29, value: 5004 locate, 5003 ownership,
// 5002 merge mode. Then 5001 opens the items, which have no count; the end text marks where they
// stop and the last 0 closes the list as a record.
TEST_F(ContextListTest, FieldFormIsTheFlagsTheItemsAndTheEndText) {
  ContextList<Item> empty;
  Wire w1;
  ASSERT_TRUE(empty.route(w1.out()));
  EXPECT_EQ(w1.words(), cat({{17, 17, 5004, 29, 0, 5003, 29, 0, 5002, 29, 0, 5001}, kEnd, {0}}));

  ContextList<Item> one;
  one.ownsElements = 1;
  one.locateElements = 1;
  append(one, new Item("a", 7));
  Wire w2;
  w2.out().listMergeMode = 1;
  ASSERT_TRUE(one.route(w2.out()));
  EXPECT_EQ(w2.words(), cat({{17, 17, 5004, 29, 1, 5003, 29, 1, 5002, 29, 1, 5001, 55},
                             str("a"),
                             itemRecord("a", 7),
                             kEnd,
                             {0}}));
}

// The four leading words are locate, ownership, merge mode and item count. They have no field
// numbers or type words, so reader and writer must agree on the order exactly.
TEST_F(ContextListTest, FastPathIsPositionalWithACountAndNoEndText) {
  ContextList<Item> empty;
  Wire w1;
  ASSERT_TRUE(empty.routeFastPath(w1.out()));
  EXPECT_EQ(w1.words(), (std::vector<uint32_t>{0, 0, 0, 0}));

  ContextList<Item> one;
  one.ownsElements = 1;
  append(one, new Item("a", 7));
  // An item with routed set to 0 is left out of the count too: the list holds two items, yet the
  // fourth word must be 1, or the reader would expect a second record.
  append(one, new Item("hidden", 8))->routed = 0;
  Wire w2;
  ASSERT_TRUE(one.routeFastPath(w2.out()));
  EXPECT_EQ(w2.words(), cat({{0, 1, 0, 1, 55}, str("a"), {w(kItemKind)}, str("a"), {7, 0}}));
}

TEST_F(ContextListTest, ListsOfListsRoundTripInBothForms) {
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field" : "fast");
    ContextList<Item> sent;
    Item* a = append(sent, new Item("a", 1));
    a->children = new ContextList<Item>;
    append(*a->children, new Item("a1", 11));
    append(*a->children, new Item("a2", 12));
    append(sent, new Item("b", 2));
    Wire wire;
    ASSERT_TRUE(send(sent, wire.out(), form));

    ContextList<Item> received;
    auto in = wire.reader();
    ASSERT_TRUE(send(received, *in, form));
    EXPECT_EQ(contents(received), (std::vector<std::string>{"a=1", "b=2"}));
    ContextList<Item>::cursor_t c = nullptr;
    Item* ra = received.list.next(c);
    ASSERT_NE(ra->children, nullptr);
    EXPECT_EQ(contents(*ra->children), (std::vector<std::string>{"a1=11", "a2=12"}));
  }
}

// A peer below 100 is sent neither the flag nor its number, and the reader must then leave its own
// setting alone. An unknown version (-1) counts as current, so it must not be treated as just
// another number below 100.
TEST_F(ContextListTest, LocateFlagTravelsUnlessThePeerIsOlderThan100) {
  struct Case {
    const char* label;
    bool transaction;
    int version;
    bool flagSent;
  };
  const Case cases[] = {
      {"no transaction", false, 0, true},
      {"peer version unknown", true, -1, true},
      {"peer 99", true, 99, false},
      {"peer 100", true, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<PeerScope> peer(c.transaction ? new PeerScope(c.version) : nullptr);
    ContextList<Item> sent;
    sent.locateElements = 1;
    append(sent, new Item("a", 1));

    Wire field;
    ASSERT_TRUE(sent.route(field.out()));
    std::vector<uint32_t> words = field.words();
    EXPECT_EQ(words[2] == 5004, c.flagSent);
    ContextList<Item> got;
    // 7 is a value the sender does not use, so an untouched flag can be told from one that arrived
    // as 0 or 1.
    got.locateElements = 7;
    auto in = field.reader();
    ASSERT_TRUE(got.route(*in));
    EXPECT_EQ(got.locateElements, c.flagSent ? 1 : 7);
    EXPECT_EQ(contents(got), std::vector<std::string>{"a=1"});

    Wire fast;
    ASSERT_TRUE(sent.routeFastPath(fast.out()));
    // Four words of header, three for the key (55 and two for the text), one for the kind and four
    // for the item make 12. Without the flag the header has three words and the total is 11.
    EXPECT_EQ(fast.words().size(), c.flagSent ? 12u : 11u);
    ContextList<Item> gotFast;
    gotFast.locateElements = 7;
    auto inFast = fast.reader();
    ASSERT_TRUE(gotFast.routeFastPath(*inFast));
    EXPECT_EQ(gotFast.locateElements, c.flagSent ? 1 : 7);
    EXPECT_EQ(contents(gotFast), std::vector<std::string>{"a=1"});
  }
}

TEST_F(ContextListTest, MergeModesReplaceUpdateOrOnlyUpdate) {
  struct Case {
    int mode;
    std::vector<std::string> expected;
  };
  // The receiver holds a=1, b=2 and is sent b=20, c=30. Mode 0 drops the old elements first, 1
  // updates b and adds c, 2 updates b and discards c, and 5 appends both, so b appears twice.
  const Case cases[] = {
      {0, {"b=20", "c=30"}},
      {1, {"a=1", "b=20", "c=30"}},
      {2, {"a=1", "b=20"}},
      {5, {"a=1", "b=2", "b=20", "c=30"}},  // no search and no clearing
  };
  for (Form form : {Form::Field, Form::Fast}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form == Form::Field ? "field" : "fast") + " mode " +
                   std::to_string(c.mode));
      ContextList<Item> receiver;
      append(receiver, new Item("a", 1));
      Item* b = append(receiver, new Item("b", 2));
      ContextList<Item> sent;
      append(sent, new Item("b", 20));
      append(sent, new Item("c", 30));
      Wire wire;
      wire.out().listMergeMode = c.mode;
      ASSERT_TRUE(send(sent, wire.out(), form));
      auto in = wire.reader();
      ASSERT_TRUE(send(receiver, *in, form));
      EXPECT_EQ(contents(receiver), c.expected);
      if (c.mode == 1 || c.mode == 2) {
        ContextList<Item>::cursor_t cur = nullptr;
        receiver.list.next(cur);
        EXPECT_EQ(receiver.list.next(cur), b);  // updated in place
      }
    }
    // Every record the decoders made either sits in a list or was destroyed.
    EXPECT_EQ(Item::alive, baseline_);
  }
}

// A merge finds each item's element by hashing its key: the elements are asked a few times
// per item, not once per element per item, and the element matched is still the first that
// matches (names compare with case here, and a name held twice updates the first holder).
TEST_F(ContextListTest, MergesFindElementsByKeyInLinearTime) {
  // For scale: 200 of the sent items are new, and comparing each of those with all 403 elements
  // would already take 80600 calls, far over the limit of 4000.
  constexpr int kSize = 400;
  for (Form form : {Form::Field, Form::Fast}) {
    for (int mode : {1, 2}) {
      SCOPED_TRACE(std::string(form == Form::Field ? "field" : "fast") + " mode " +
                   std::to_string(mode));
      ContextList<Item> receiver;
      for (int i = 0; i < kSize; ++i) append(receiver, new Item(("k" + std::to_string(i)).c_str(), i));
      // "Dup" stands before both "dup" elements, so a match that ignored case would change it
      // first; of the two equal names the earlier must win.
      Item* upper = append(receiver, new Item("Dup", 1));
      Item* first = append(receiver, new Item("dup", 2));
      Item* second = append(receiver, new Item("dup", 3));
      ContextList<Item> sent;
      // Every other element again, and as many new ones.
      for (int i = 0; i < 2 * kSize; i += 2) append(sent, new Item(("k" + std::to_string(i)).c_str(), -i));
      append(sent, new Item("dup", 99));
      Wire wire;
      wire.out().listMergeMode = mode;
      ASSERT_TRUE(send(sent, wire.out(), form));
      auto in = wire.reader();
      Item::matchCalls = 0;
      ASSERT_TRUE(send(receiver, *in, form));
      EXPECT_LT(Item::matchCalls, 10L * kSize);
      // Sent keys run over the even numbers from 0 to 798. Those from 400 up are 200 new elements,
      // so mode 1 ends with 400 + 3 + 200 = 603 and mode 2 stays at 403.
      EXPECT_EQ(receiver.list.count, mode == 1 ? kSize + 3 + kSize / 2 : kSize + 3);
      EXPECT_EQ(upper->value, 1);
      EXPECT_EQ(first->value, 99);
      EXPECT_EQ(second->value, 3);
      ContextList<Item>::cursor_t cur = nullptr;
      EXPECT_EQ(receiver.list.next(cur)->value, 0);
      EXPECT_EQ(receiver.list.next(cur)->value, 1) << "k1 was not sent";
      EXPECT_EQ(receiver.list.next(cur)->value, -2);
    }
    EXPECT_EQ(Item::alive, baseline_);
  }
}

TEST_F(ContextListTest, ReplaceDeletesOnlyWhatTheReceiversOwnFlagSays) {
  for (Form form : {Form::Field, Form::Fast}) {
    for (int receiverOwns : {0, 1}) {
      SCOPED_TRACE(std::to_string(receiverOwns));
      auto* a = new Item("a", 1);
      // This reference makes the two outcomes visible. A list that does not own its elements
      // merely drops its own reference, from 2 to 1; an owning list deletes the record in spite of
      // the count, so nothing else may still rely on it.
      a->get_ref("held elsewhere");
      ContextList<Item> receiver;
      receiver.ownsElements = receiverOwns;
      append(receiver, a);
      ContextList<Item> sent;
      sent.ownsElements = 1 - receiverOwns;  // the sender's flag is not adopted
      append(sent, new Item("c", 3));
      Wire wire;
      ASSERT_TRUE(send(sent, wire.out(), form));
      auto in = wire.reader();
      ASSERT_TRUE(send(receiver, *in, form));
      EXPECT_EQ(receiver.ownsElements, receiverOwns);
      EXPECT_EQ(contents(receiver), std::vector<std::string>{"c=3"});
      if (receiverOwns) {
        EXPECT_EQ(Item::alive, baseline_ + 2);  // a was deleted whatever else held it
      } else {
        EXPECT_EQ(a->display_ref(), 1);  // released by the list, still held elsewhere
        a->rel_ref("held elsewhere");
      }
    }
  }
}

TEST_F(ContextListTest, StreamSettingsChooseTheFlagsSent) {
  // The outer list sends the stream's locate setting; a list inside its elements its own.
  ContextList<Item> outer;
  outer.locateElements = 0;
  Item* a = append(outer, new Item("a", 1));
  a->children = new ContextList<Item>;
  a->children->locateElements = 0;
  append(*a->children, new Item("a1", 2));
  Wire wire;
  wire.out().listLocate = 1;
  ASSERT_TRUE(outer.route(wire.out()));
  EXPECT_EQ(wire.out().listLocate, 1);
  ContextList<Item> got;
  auto in = wire.reader();
  ASSERT_TRUE(got.route(*in));
  EXPECT_EQ(got.locateElements, 1);
  ContextList<Item>::cursor_t c = nullptr;
  EXPECT_EQ(got.list.next(c)->children->locateElements, 0);

  struct Ownership {
    int setting;
    uint32_t sent;
  };
  // The list itself owns its elements, so setting 0 is the case that shows the stream overruling
  // it; the other three must all send 1.
  for (Ownership o : {Ownership{0, 0}, Ownership{1, 1}, Ownership{3, 1}, Ownership{2, 1}}) {
    SCOPED_TRACE(o.setting);
    ContextList<Item> list;
    list.ownsElements = 1;
    Wire ow;
    ow.out().listOwnership = o.setting;
    // encode writes the fields without the two leading 17s that route adds, which is why ownership
    // is at index 5 here and not at 7.
    ASSERT_TRUE(list.encode(ow.out()));
    EXPECT_EQ(ow.words()[5], o.sent);  // 5004, 29, flag, 5003, 29, ownership
  }
}

// Found by fuzzing: through locate, a record can end up in a list inside itself; encoding it
// must fail instead of recursing for ever.
TEST_F(ContextListTest, ARecordInsideItselfFailsToEncode) {
  auto* a = new Item("a", 1);
  a->get_ref("test");
  a->children = new ContextList<Item>;
  // The list is told to hold no reference to the record that contains it, as such a cycle would
  // keep the count from reaching 0.
  a->children->holdsReferences = 0;
  append(*a->children, a);
  for (Form form : {Form::Field, Form::Fast}) {
    Wire wire;
    EXPECT_FALSE(form == Form::Field ? a->route(wire.out()) : a->routeFastPath(wire.out()));
  }
  EXPECT_TRUE(logged("Refused records nested more than"));
  a->children->list.destroy();
  a->rel_ref("test");
}

// A known record with a list that locates known records: a peer can name the record inside
// its own list.
class Holder : public LocatedItem {
 public:
  explicit Holder(const char* n) : LocatedItem(n) { located.locateElements = 1; }
  int encode(ZqStream& s) override {
    int number = kChildren;
    return route_variable(s, kName) && s.route(number) && located.route(s);
  }
  int decode(ZQ_Specification spec, ZqStream& s) override {
    if (spec != kChildren) return LocatedItem::decode(spec, s);
    // Passing the address of the member as a non-null element makes route_decode fill that list in
    // place; a null one would have it create a new object.
    Element* list = &located;
    return Element::route_decode(s, list);
  }
  int routeFastPath(ZqStream& s) override { return s.route(name) && located.routeFastPath(s); }
  ContextList<LocatedItem> located;
};

TEST_F(ContextListTest, AKnownRecordIsNeverAdoptedIntoItsOwnList) {
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field form" : "fast path");
    registerTestRecords();
    auto* known = new Holder("x");
    known->get_ref("registry");
    LocatedItem::registry.push_back(known);

    // The message is a holder "x" whose list names "x". The registry already has a holder of that
    // name, so locating the inner key leads back to the very record being decoded.
    Holder sent("x");
    append(sent.located, new LocatedItem("x"));
    Wire wire;
    wire.out().listMergeMode = 1;
    // The fast path reaches the record through a list that locates it.
    ContextList<LocatedItem> outer;
    outer.locateElements = 1;
    // sent is on the stack, so the outer list must take no reference: releasing the last one would
    // delete it. The plain list is emptied below, before outer goes out of scope.
    outer.holdsReferences = 0;
    ContextList<LocatedItem>::cursor_t at = nullptr;
    outer.list.insert_last(&sent, at);
    ASSERT_TRUE(form == Form::Field ? sent.route(wire.out()) : outer.routeFastPath(wire.out()));
    outer.list.destroy();

    auto in = wire.reader();
    if (form == Form::Field) {
      Element* into = known;
      EXPECT_FALSE(Element::route_decode(*in, into));
    } else {
      ContextList<LocatedItem> got;
      EXPECT_FALSE(got.routeFastPath(*in));
      // The known record may have been put in got before the failure. Clearing releases it, so
      // that the registry's reference is the last and rel_ref returns 0.
      got.clearList();
    }
    EXPECT_EQ(known->located.list.count, 0);
    EXPECT_TRUE(logged("cannot be listed inside itself"));
    EXPECT_EQ(known->rel_ref("registry"), 0);
  }
}

TEST_F(ContextListTest, DecodingKeepsTheStreamsMergeMode) {
  ContextList<Item> sent;
  Item* a = append(sent, new Item("a", 1));
  a->children = new ContextList<Item>;
  Wire wire;
  wire.out().listMergeMode = 1;
  ASSERT_TRUE(sent.route(wire.out()));
  auto in = wire.reader();
  // The wire carries mode 1, and a nested list follows the outer header. The reader starts with 7,
  // so a mode left behind by decoding would show.
  in->listMergeMode = 7;
  ContextList<Item> got;
  ASSERT_TRUE(got.route(*in));
  EXPECT_EQ(in->listMergeMode, 7);
}

TEST_F(ContextListTest, EndTextAsAKeyEndsTheList) {
  ContextList<Item> got;
  append(got, new Item("a", 1));
  // Mode 1 with no items changes nothing, so a=1 survives. The record after the first end text
  // then starts with 17 where a field number or the closing 0 is due.
  auto in = readerOf(cat({{17, 17, 5002, 29, 1, 5001}, kEnd, itemRecord("x", 2), kEnd, {0}}));
  EXPECT_FALSE(got.route(*in));  // what follows the early end is no field
  EXPECT_EQ(contents(got), std::vector<std::string>{"a=1"});
  auto in2 = readerOf(cat({{17, 17, 5002, 29, 1, 5001}, kEnd, {0}}));
  EXPECT_TRUE(got.route(*in2));
}

TEST_F(ContextListTest, UnmatchedKeysResolveToKnownRecordsWhenTheListLocates) {
  for (Form form : {Form::Field, Form::Fast}) {
    registerTestRecords();
    auto* known = new LocatedItem("x", 5);
    known->get_ref("registry");
    LocatedItem::registry.push_back(known);

    ContextList<LocatedItem> sent;
    sent.locateElements = 1;
    append(sent, new LocatedItem("x", 50));
    append(sent, new LocatedItem("unknown", 60));
    Wire wire;
    wire.out().listMergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));

    ContextList<LocatedItem> got;
    auto in = wire.reader();
    ASSERT_TRUE(send(got, *in, form));
    ContextList<LocatedItem>::cursor_t c = nullptr;
    EXPECT_EQ(got.list.next(c), known);  // the existing record, decoded into
    EXPECT_EQ(known->value, 50);
    EXPECT_EQ(known->display_ref(), 2);  // the registry's and the list's
    LocatedItem* other = got.list.next(c);
    ASSERT_NE(other, nullptr);  // a key nobody knows still arrives as a new record
    EXPECT_STREQ(other->name.data(), "unknown");
    EXPECT_EQ(LocatedItem::lookups, 2);
    got.clearList();
    EXPECT_EQ(known->rel_ref("registry"), 0);
  }
}

TEST_F(ContextListTest, AListThatOwnsItsElementsTakesNoSharedRecordIn) {
  for (Form form : {Form::Field, Form::Fast}) {
    registerTestRecords();
    auto* known = new LocatedItem("x", 5);
    known->get_ref("registry");
    LocatedItem::registry.push_back(known);
    ContextList<LocatedItem> sent;
    sent.locateElements = 1;
    append(sent, new LocatedItem("x", 50));
    Wire wire;
    wire.out().listMergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));
    {
      ContextList<LocatedItem> got;
      // An owning list deletes its elements whatever their reference count, so taking in the known
      // record would destroy it for the registry as well. The list therefore makes a new record
      // even though the message asks it to locate.
      got.ownsElements = 1;
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, form));
      ContextList<LocatedItem>::cursor_t c = nullptr;
      LocatedItem* made = got.list.next(c);
      ASSERT_NE(made, nullptr);
      EXPECT_NE(made, known);
      EXPECT_EQ(made->value, 50);
    }
    EXPECT_EQ(known->value, 5);
    EXPECT_EQ(known->rel_ref("registry"), 0);
  }
}

TEST_F(ContextListTest, WithoutLocateTheFieldFormAsksTheClassToAllocate) {
  ContextList<AllocatedItem> sent;
  append(sent, new AllocatedItem("n", 4));
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field" : "fast");
    Wire wire;
    wire.out().listMergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));
    ContextList<AllocatedItem> got;
    auto in = wire.reader();
    ASSERT_TRUE(send(got, *in, form));
    ContextList<AllocatedItem>::cursor_t c = nullptr;
    AllocatedItem* made = got.list.next(c);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->value, 4);
    // The fast path never allocates: it makes a record of the kind it received.
    EXPECT_EQ(made->allocated, form == Form::Field);
  }
}

TEST_F(ContextListTest, FlagFieldsFetchAndInsert) {
  ContextList<Item> list;
  list.ownsElements = 1;
  Element* e = list.fetch(SPEC_ContextListOwnsElements);
  int v = 0;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(v, 1);
  e->deallocate();
  EXPECT_EQ(list.fetch(SPEC_ContextListMergeMode), nullptr);
  EXPECT_TRUE(logged("2539-591 ContextListMergeMode (5002) not recognized by fetch()"));

  EXPECT_EQ(list.insert(SPEC_ContextListLocateElements, Element::allocate_int(1)), 1);
  EXPECT_EQ(list.locateElements, 1);
  EXPECT_EQ(list.insert(SPEC_ContextListOwnsElements, Element::allocate_int(0)), 1);
  EXPECT_EQ(list.ownsElements, 0);
  // The capture must begin before the insert. An unknown field returns 1 like a stored one, so the
  // message on stderr and the log line are the signs that it was ignored.
  testing::internal::CaptureStderr();
  EXPECT_EQ(list.insert(SPEC_MachineName, Element::allocate_string("m")), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MachineName(6001) not recognized by int ContextList<Object>::insert("
                     "ZQ_Specification, Element*) [with Object = objtest::Item]"),
            std::string::npos)
      << err;
  EXPECT_TRUE(logged("2539-592 MachineName (6001) not recognized by insert()"));
}

TEST(ContextListDeathTest, InsertingTheItemsFieldIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ContextList<Item>().insert(SPEC_ContextListItems, Element::allocate_int(1)),
               "never inserted");
}

TEST_F(ContextListTest, BadInputFailsCleanly) {
  struct Bad {
    const char* label;
    Form form;
    std::vector<uint32_t> wire;
  };
  // The huge count has two words behind it, so decoding must fail when the input runs out, long
  // before 2147483647 items; 0xFFFFFFFF reads as -1. The truncated case has one whole element
  // before the break, which must be given up along with the broken one.
  const std::vector<Bad> cases = {
      {"record of another class", Form::Field,
       cat({{17, 17, 5002, 29, 0, 5001, 55}, str("t"), {17, w(kTagKind), 0}, kEnd, {0}})},
      {"mode is no number", Form::Field, cat({{17, 17, 5002, 55}, str("1"), {0}})},
      {"no end text", Form::Field,
       cat({{17, 17, 5002, 29, 0, 5001, 55}, str("a"), itemRecord("a", 1)})},
      {"value where the element is", Form::Field,
       cat({{17, 17, 5002, 29, 0, 5001, 55}, str("a"), {29, 4}, kEnd, {0}})},
      {"huge count", Form::Fast, {0, 0, 0, 0x7FFFFFFF, 55, 0}},
      {"negative count", Form::Fast, {0, 0, 0, 0xFFFFFFFFu}},
      {"unknown kind", Form::Fast, cat({{0, 0, 0, 1, 55}, str("a"), {7777}, str("a"), {1, 0}})},
      {"kind of another class", Form::Fast, cat({{0, 0, 0, 1, 55}, str("a"), {w(kTagKind), 1}})},
      {"null key", Form::Fast, {0, 0, 0, 1, 0, w(kItemKind)}},
      {"truncated element", Form::Fast,
       cat({{0, 0, 0, 2, 55}, str("a"), {w(kItemKind)}, str("a"), {1, 0, 55}})},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    ContextList<Item> got;
    auto in = readerOf(c.wire);
    EXPECT_FALSE(send(got, *in, c.form));
  }
  // Checked after the loop, when each got has been destroyed, so an element decoded before a
  // failure must be gone as well.
  EXPECT_EQ(Item::alive, baseline_);
  EXPECT_EQ(Tag::alive, 0);
}
