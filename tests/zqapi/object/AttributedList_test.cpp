/*
 * Exercises AttributedList, a list of objects that each carry an attribute, over its two wire
 * forms: route, which names its fields, and routeFastPath, which relies on order alone. Most tests
 * fill one list, write it to a Wire, read it into a second list and compare the contents. The mode
 * set on the sending stream decides how the receiver merges, and the locate flag decides whether
 * an unheld object is looked up or made. Live object counts taken in SetUp show whether lists and
 * failed decodes gave back what they held.
 */
#include "lib/object/AttributedList.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// The two item classes differ in how a receiver gets an object it does not hold: AllocatedItem can
// be made, while LocatedItem has to be found in its registry.
typedef AttributedList<AllocatedItem, Tag> MadeList;
typedef AttributedList<LocatedItem, Tag> KnownList;

// The end text as it stands on the wire; the field form closes its entries with it, and the fast
// form uses a count instead.
const std::vector<uint32_t> kEnd = cat({{55}, str(ENDOFATTRIBUTEDLIST)});
constexpr ZQ_Specification kInner = static_cast<ZQ_Specification>(990030);

// Appends object with a new Tag, and the list gives both up when it goes. Returns the association
// so that a test can still change the object in it.
template <class L, class O>
typename L::AttributedAssociation* add(L& list, O* object, int tag) {
  auto* a = new typename L::AttributedAssociation(object, new Tag(tag));
  list.associations.insert_last(a);
  return a;
}

// Renders the list in order as "name=value/tag", for example "m1=11/10", so that one comparison
// covers objects, attributes and order.
template <class L>
std::vector<std::string> contents(L& list) {
  std::vector<std::string> out;
  typename L::cursor_t c = nullptr;
  for (auto* a = list.associations.next(c); a; a = list.associations.next(c))
    out.push_back(std::string(a->object->name.data()) + "=" + std::to_string(a->object->value) +
                  "/" + std::to_string(a->attribute->value));
  return out;
}

enum class Form { Field, Fast };

// Serves both directions: the stream decides whether the list is written or read, so the same call
// stands on the sending and the receiving side.
template <class L>
int send(L& list, ZqStream& s, Form form) {
  return form == Form::Field ? list.route(s) : list.routeFastPath(s);
}

// An object whose own routing fails.
class FailingItem : public Item {
 public:
  int route(ZqStream&) override { return 0; }
};

// An object that carries an attributed list of its own.
class Holder : public Item {
 public:
  // Writes the inner list as one more field, its number first, behind the item's own fields.
  int encode(ZqStream& s) override {
    int number = kInner;
    return Item::encode(s) && s.route(number) && inner.route(s);
  }
  int decode(ZQ_Specification spec, ZqStream& s) override {
    if (spec != kInner) return Item::decode(spec, s);
    // Points at the member, so route_decode fills the list that is already there and does not have
    // to make one.
    Element* list = &inner;
    return Element::route_decode(s, list);
  }
  MadeList inner;
};

class AttributedListTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    registerTestRecords();
    // Taken as a baseline rather than assumed to be 0, so objects that were alive before the test
    // do not count against it.
    items_ = Item::alive;
    tags_ = Tag::alive;
  }
  // Meaningful only once the test's lists have gone out of scope, which is why the callers keep
  // them in inner blocks or loops.
  void expectNothingLeft() {
    EXPECT_EQ(Item::alive, items_);
    EXPECT_EQ(Tag::alive, tags_);
  }
  bool logged(const std::string& part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int items_ = 0, tags_ = 0;
};

}  // namespace

TEST_F(AttributedListTest, BothFormsAsWrittenByHand) {
  {
    MadeList empty;
    Wire wire;
    ASSERT_TRUE(empty.route(wire.out()));
    // An empty list still sends its locate flag (2003), its merge mode (2002) and the end text.
    EXPECT_EQ(wire.words(), cat({{17, 17, 2003, 29, 0, 2002, 29, 0, 2001}, kEnd, {0}}));
  }
  MadeList one;
  add(one, new AllocatedItem("m", 3), 9);
  Wire field;
  ASSERT_TRUE(one.route(field.out()));
  // The name "m" stands there twice: first as the key by which the receiver finds or makes the
  // object, then inside the object's own record, which can be read only once there is an object to
  // read it into.
  EXPECT_EQ(field.words(), cat({{17, 17, 2003, 29, 0, 2002, 29, 0, 2001, 55},
                                str("m"),
                                {17, w(kAllocatedKind), w(kName), 55},
                                str("m"),
                                {w(kValue), 29, 3, 0},
                                {17, w(kTagKind), w(kTagValue), 29, 9, 0},
                                kEnd,
                                {0}}));
  Wire fast;
  fast.out().mergeMode = 1;
  ASSERT_TRUE(one.routeFastPath(fast.out()));
  // Without field numbers the order is the whole format: flag 0, mode 1, count 1, then the key,
  // the kind, the object's name and values, and the tag's 9.
  EXPECT_EQ(fast.words(), cat({{0, 1, 1, 55}, str("m"), {w(kAllocatedKind)}, str("m"), {3, 0, 9}}));
}

TEST_F(AttributedListTest, ReceiversMakeOrLocateTheObjectsTheyDoNotHold) {
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field" : "fast");
    {
      MadeList sent;
      add(sent, new AllocatedItem("m1", 1), 10);
      add(sent, new AllocatedItem("m2", 2), 20);
      Wire wire;
      ASSERT_TRUE(send(sent, wire.out(), form));
      MadeList got;
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, form));
      EXPECT_EQ(contents(got), (std::vector<std::string>{"m1=1/10", "m2=2/20"}));
    }
    {
      registerTestRecords();
      auto* known = new LocatedItem("k", 0);
      // Keeps the object alive when the receiving list lets go of it; the registry vector itself
      // holds a bare pointer.
      known->get_ref("registry");
      LocatedItem::registry.push_back(known);
      AttributedSet<LocatedItem, Tag> sent;
      // An AttributedSet asks for locating by itself, where a plain list is told through
      // locateObjects.
      EXPECT_EQ(sent.locateObjects, 1);
      add(sent, new LocatedItem("k", 5), 50);
      Wire wire;
      ASSERT_TRUE(send(sent, wire.out(), form));
      AttributedSet<LocatedItem, Tag> got;
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, form));
      // The receiver must use the registered object itself and not a copy. Its value goes from 0
      // to 5 in place.
      EXPECT_EQ(got.associations.first->elem->object, known);
      EXPECT_EQ(contents(got), std::vector<std::string>{"k=5/50"});
      // One reference is the registry's and one is held by the receiving list.
      EXPECT_EQ(known->display_ref(), 2);
    }
    // The lists are gone by now, so the registry's reference is the last one and the count falls
    // to 0.
    EXPECT_EQ(LocatedItem::registry[0]->rel_ref("registry"), 0);
  }
  expectNothingLeft();
}

// Outside a transaction, with version -1, and from version 100 on the flag is sent; at 99 it is
// left out.
TEST_F(AttributedListTest, LocateFlagTravelsUnlessThePeerIsOlderThan100) {
  struct Case {
    bool transaction;
    int version;
    bool flagSent;
  };
  for (Case c :
       {Case{false, 0, true}, Case{true, -1, true}, Case{true, 99, false}, Case{true, 100, true}}) {
    SCOPED_TRACE(c.version);
    // Stays in force for the reading side too. The fast form has nothing that marks a missing
    // flag, so both ends must judge the same version.
    std::unique_ptr<PeerScope> peer(c.transaction ? new PeerScope(c.version) : nullptr);
    MadeList sent;
    sent.locateObjects = 0;
    add(sent, new AllocatedItem("m", 1), 2);
    for (Form form : {Form::Field, Form::Fast}) {
      Wire wire;
      wire.out().mergeMode = 2;  // updates only, so the receiver's flag does not matter
      ASSERT_TRUE(send(sent, wire.out(), form));
      std::vector<uint32_t> words = wire.words();
      if (form == Form::Field)
        EXPECT_EQ(words[2] == 2003, c.flagSent);
      else
        EXPECT_EQ(words.size(), c.flagSent ? 12u : 11u);
      MadeList got;
      add(got, new AllocatedItem("m", 0), 0);
      // 7 is a marker: a flag that arrives overwrites it with the sender's 0, and a flag that was
      // left out leaves it standing.
      got.locateObjects = 7;
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, form));
      EXPECT_EQ(got.locateObjects, c.flagSent ? 0 : 7);
      EXPECT_EQ(contents(got), std::vector<std::string>{"m=1/2"});
    }
  }
}

// The receiver holds m1 and is sent m1 and m2. Mode 0 replaces, mode 1 updates m1 in place and
// adds m2, and mode 2 updates m1 and ignores m2. Modes 0 and 1 end with equal contents here, so
// the object's identity is checked as well where it must be kept.
TEST_F(AttributedListTest, MergeModes) {
  struct Case {
    int mode;
    std::vector<std::string> expected;
    bool sameObject;
  };
  const Case cases[] = {
      {0, {"m1=11/10", "m2=2/20"}, false},
      {1, {"m1=11/10", "m2=2/20"}, true},
      {2, {"m1=11/10"}, true},
  };
  for (Form form : {Form::Field, Form::Fast}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form == Form::Field ? "field" : "fast") + " mode " +
                   std::to_string(c.mode));
      MadeList got;
      AllocatedItem* m1 = new AllocatedItem("m1", 1);
      add(got, m1, 1);
      MadeList sent;
      add(sent, new AllocatedItem("m1", 11), 10);
      add(sent, new AllocatedItem("m2", 2), 20);
      Wire wire;
      // Set on the sending stream alone; the receiver learns the mode from the list's own data.
      wire.out().mergeMode = c.mode;
      ASSERT_TRUE(send(sent, wire.out(), form));
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, form));
      EXPECT_EQ(contents(got), c.expected);
      if (c.sameObject) {
        EXPECT_EQ(got.associations.first->elem->object, m1);
      }
    }
  }
  expectNothingLeft();
}

// Two entries share the name "m". The search stops at the first, so that one becomes 9/99 and the
// second stays 2/2.
TEST_F(AttributedListTest, TheFirstOfTwoMatchingAssociationsIsUpdated) {
  MadeList got;
  add(got, new AllocatedItem("m", 1), 1);
  add(got, new AllocatedItem("m", 2), 2);
  MadeList sent;
  add(sent, new AllocatedItem("m", 9), 99);
  Wire wire;
  wire.out().mergeMode = 2;
  ASSERT_TRUE(sent.route(wire.out()));
  auto in = wire.reader();
  ASSERT_TRUE(got.route(*in));
  EXPECT_EQ(contents(got), (std::vector<std::string>{"m=9/99", "m=2/2"}));
}

// A list that drops what it cannot locate (a step's clusters, one taken out of the
// configuration) reads such an entry and goes on: the record holding the list decodes, and
// what follows the list is read in step. An object that it may not locate still fails.
TEST_F(AttributedListTest, AListThatDropsUnlocatedObjectsStillDecodes) {
  KnownList sent;
  add(sent, new LocatedItem("nobody", 1), 1);
  for (Form form : {Form::Field, Form::Fast}) {
    for (int flag : {1, 0}) {
      SCOPED_TRACE(flag);
      sent.locateObjects = flag;
      Wire wire;
      wire.out().mergeMode = 1;
      ASSERT_TRUE(send(sent, wire.out(), form));
      // A number written right behind the list. It reads back as 4711 only if the dropped entry
      // was consumed to its last word.
      int after = 4711;
      ASSERT_TRUE(wire.out().route(after));
      KnownList got;
      got.dropUnlocated = 1;
      auto in = wire.reader();
      // With flag 1 the object may be looked up, is not found and is dropped. With flag 0 it would
      // have to be made, which this class cannot do, and dropUnlocated does not cover that.
      EXPECT_EQ(send(got, *in, form) != 0, flag == 1);
      EXPECT_EQ(got.associations.count, 0);
      if (flag == 1) {
        int read = 0;
        EXPECT_TRUE(in->route(read));
        EXPECT_EQ(read, 4711);
      }
    }
  }
}

// The same entry as above, but without dropUnlocated, so a lookup that finds nothing fails the
// decode too.
TEST_F(AttributedListTest, UnknownObjectsThatCannotBeObtainedFailTheDecode) {
  KnownList sent;
  sent.locateObjects = 1;
  add(sent, new LocatedItem("nobody", 1), 1);
  for (Form form : {Form::Field, Form::Fast}) {
    for (int flag : {1, 0}) {  // no such object known; no allocate for this class
      SCOPED_TRACE(flag);
      sent.locateObjects = flag;
      Wire wire;
      wire.out().mergeMode = 1;
      ASSERT_TRUE(send(sent, wire.out(), form));
      KnownList got;
      auto in = wire.reader();
      EXPECT_FALSE(send(got, *in, form));
      EXPECT_EQ(got.associations.count, 0);
    }
  }
  // Now a class that can normally be made refuses, and the decode must fail rather than keep an
  // entry without an object.
  AllocatedItem::refuse = true;
  MadeList made;
  add(made, new AllocatedItem("m", 1), 1);
  Wire wire;
  ASSERT_TRUE(made.route(wire.out()));
  MadeList got;
  auto in = wire.reader();
  EXPECT_FALSE(got.route(*in));
}

TEST_F(AttributedListTest, ObjectsNotEnabledAreNotSent) {
  MadeList sent;
  // The test for sending is equality with 1 and not "nonzero", so 2 keeps the object back.
  add(sent, new AllocatedItem("a", 1), 1)->object->routed = 2;  // anything but 1
  add(sent, new AllocatedItem("b", 2), 2);
  for (Form form : {Form::Field, Form::Fast}) {
    Wire wire;
    ASSERT_TRUE(send(sent, wire.out(), form));
    MadeList got;
    auto in = wire.reader();
    // In the fast form the count in front must leave out the withheld entry, or the reader would
    // look for a second one that never comes.
    ASSERT_TRUE(send(got, *in, form));
    EXPECT_EQ(contents(got), std::vector<std::string>{"b=2/2"});
  }
}

TEST_F(AttributedListTest, LocateModeAppliesToTheOutermostListAndIsRestored) {
  AttributedList<Holder, Tag> outer;
  outer.locateObjects = 0;
  auto* holder = new Holder;
  holder->name = "h";
  holder->inner.locateObjects = 0;
  add(holder->inner, new AllocatedItem("m", 1), 1);
  add(outer, holder, 5);
  Wire wire;
  // Overrides the outer list's own flag 0, which is why a 1 is expected at words[4]. The override
  // must be off while the entries are written, as the inner list would otherwise send 1 as well,
  // and back at 1 afterwards.
  wire.out().locateMode = 1;
  ASSERT_TRUE(outer.route(wire.out()));
  EXPECT_EQ(wire.out().locateMode, 1);
  std::vector<uint32_t> words = wire.words();
  EXPECT_EQ(words[4], 1u);  // outer: 2003, int element 1
  // The inner list, inside the holder record, sends its own flag 0.
  std::vector<uint32_t> inner{w(kInner), 17, 17, 2003, 29, 0};
  // Searched for rather than indexed, because its position depends on the lengths of the fields
  // before it.
  EXPECT_NE(std::search(words.begin(), words.end(), inner.begin(), inner.end()), words.end());

  AttributedList<FailingItem, Tag> failing;
  add(failing, new FailingItem, 1);
  Wire wire2;
  wire2.out().locateMode = 0;
  // The failing path has to restore the stream's mode just as the successful one does.
  EXPECT_FALSE(failing.encode(wire2.out()));
  EXPECT_EQ(wire2.out().locateMode, 0);
}

TEST_F(AttributedListTest, DecodingKeepsTheStreamsMergeMode) {
  MadeList sent;
  add(sent, new AllocatedItem("m", 1), 1);
  Wire wire;
  wire.out().mergeMode = 1;
  ASSERT_TRUE(sent.route(wire.out()));
  auto in = wire.reader();
  // Differs from the 1 that the list brings along, so a decode that leaves the list's mode behind
  // on the stream is noticed.
  in->mergeMode = 7;
  MadeList got;
  ASSERT_TRUE(got.route(*in));
  EXPECT_EQ(in->mergeMode, 7);
}

// A null cursor starts at the front. From b, the search for a has to pass c and wrap round to the
// front.
TEST_F(AttributedListTest, FindStartsAtTheCursorAndWrapsOnce) {
  MadeList list;
  AllocatedItem* objects[3] = {new AllocatedItem("a"), new AllocatedItem("b"),
                               new AllocatedItem("c")};
  for (AllocatedItem* o : objects) add(list, o, 0);
  MadeList::cursor_t cursor = nullptr;
  EXPECT_EQ(list.find(*objects[1], cursor), 1);
  EXPECT_EQ(cursor->elem->object, objects[1]);
  // The object just before the cursor is found after wrapping round.
  EXPECT_EQ(list.find(*objects[0], cursor), 1);
  EXPECT_EQ(cursor->elem->object, objects[0]);
  AllocatedItem stranger("z");
  // Starting at the last element makes the search wrap at once. After one full round without a
  // match it answers 0 and leaves the cursor where it was.
  MadeList::cursor_t start = list.associations.last;
  cursor = start;
  EXPECT_EQ(list.find(stranger, cursor), 0);
  EXPECT_EQ(cursor, start);
  MadeList empty;
  cursor = nullptr;
  EXPECT_EQ(empty.find(stranger, cursor), 0);
}

TEST_F(AttributedListTest, OnlyTheLocateFieldIsFetchedOrInserted) {
  install(D_ALWAYS | D_FULLDEBUG);
  MadeList list;
  list.locateObjects = 1;
  Element* e = list.fetch(SPEC_AttributedListLocate);
  int v = 0;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(v, 1);
  e->deallocate();
  // A field the list does not know gives null and a log message, not a default value.
  EXPECT_EQ(list.fetch(SPEC_MachineName), nullptr);
  EXPECT_TRUE(logged("does not recognize specification MachineName(6001)"));
  EXPECT_TRUE(logged("2539-568"));
  // Inserting an unknown field answers 1, just as the accepted locate flag does on the next line.
  EXPECT_EQ(list.insert(SPEC_MachineName, Element::allocate_int(3)), 1);
  EXPECT_EQ(list.insert(SPEC_AttributedListLocate, Element::allocate_int(0)), 1);
  EXPECT_EQ(list.locateObjects, 0);
}

// Each case is a hand-written message with one defect: entries that stop before the end text, an
// attribute record of the item's kind, a kind no factory makes, a count larger than the data, a
// count of -1, or an object cut off after its name. In the mode 2 cases "m" is not held by the
// receiver, so its records are read only to be passed over, and an error in them must still fail
// the decode.
TEST_F(AttributedListTest, BadInputFailsCleanly) {
  struct Bad {
    const char* label;
    Form form;
    std::vector<uint32_t> wire;
  };
  const std::vector<Bad> cases = {
      {"no end text", Form::Field,
       cat({{17, 17, 2002, 29, 0, 2001, 55},
            str("m"),
            {17, w(kAllocatedKind), 0, 17, w(kTagKind), 0}})},
      {"attribute of another kind", Form::Field,
       cat({{17, 17, 2002, 29, 0, 2001, 55},
            str("m"),
            {17, w(kAllocatedKind), 0, 17, w(kItemKind), 0},
            kEnd,
            {0}})},
      {"mode 2 with a kind nobody makes", Form::Field,
       cat({{17, 17, 2002, 29, 2, 2001, 55},
            str("m"),
            {17, 7777, 0, 17, w(kTagKind), 0},
            kEnd,
            {0}})},
      {"mode 2 throwaway records", Form::Field,
       cat({{17, 17, 2002, 29, 2, 2001, 55},
            str("m"),
            {17, w(kAllocatedKind), 0, 17, w(kTagKind), 0},
            {29, 1}})},
      {"huge count", Form::Fast, {0, 1, 0x7FFFFFFF, 55, 0}},
      {"negative count", Form::Fast, {0, 1, 0xFFFFFFFFu}},
      {"truncated body", Form::Fast, cat({{0, 1, 1, 55}, str("m"), {w(kAllocatedKind)}, str("m")})},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    MadeList got;
    auto in = readerOf(c.wire);
    EXPECT_FALSE(send(got, *in, c.form));
  }
  // Objects and tags made before the error was met must have been freed, including those that
  // never reached the list.
  expectNothingLeft();
}
