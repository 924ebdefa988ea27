/*
 * Exercises Context records: counting references, storing and fetching fields, encoding them by
 * number, decoding under limits on depth and size, finding values by name, and making records by
 * kind. Decoding tests read a prepared stream either through Element::route_decode, which makes a
 * record of the kind it finds and fills in its fields, or through the route of a record that
 * exists already. SetUp registers the kinds first, since an unregistered kind cannot be decoded.
 * Two local classes supply a record that keeps another and a value that reports its release.
 */
#include "lib/object/Context.h"

#include <gtest/gtest.h>

#include "lib/object/ConfigContext.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/object/ContextExprContext.h"

using namespace objtest;

namespace {

constexpr ZQ_Type kNestKind = static_cast<ZQ_Type>(905);
constexpr ZQ_Specification kNestChild = static_cast<ZQ_Specification>(990020);
constexpr ZQ_Specification kUnknownField = static_cast<ZQ_Specification>(990099);

// Keeps the record that arrives in kNestChild, with a reference of its own.
class Nest : public Context {
 public:
  ~Nest() override {
    if (child) child->rel_ref("test");
  }
  ZQ_Type sub_type() const override { return kNestKind; }
  // A record's deallocate does nothing, so the record is kept by taking a reference. The new
  // reference is taken before the old one is released, because both may be to the same record,
  // which would otherwise be deleted in between.
  int do_insert(ZQ_Specification spec, Element* value) override {
    if (spec != kNestChild) return Context::do_insert(spec, value);
    auto* record = dynamic_cast<Context*>(value);
    if (record == nullptr) return 0;
    record->get_ref("test");
    if (child) child->rel_ref("test");
    child = record;
    return 1;
  }
  Context* child = nullptr;
};

// A value that counts its deallocations and converts to nothing.
class CountedValue : public Element {
 public:
  explicit CountedValue(int* freed) : freed_(freed) {}
  ZQ_Type type() const override { return KIND_Integer; }
  int route(ZqStream&) override { return 0; }
  void clear() override {}
  // The counter belongs to the test and outlives the value, so it can be read after the delete.
  void deallocate() override {
    ++*freed_;
    delete this;
  }

 private:
  int* freed_;
};

// Leaves off the closing 0, so a test can add fields, nest the record or leave it unfinished.
std::vector<uint32_t> itemWords(const char* name, int value) {
  return cat({{17, w(kItemKind), w(kName), 55}, str(name), {w(kValue), 29, w(value)}});
}

class ContextTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    registerTestRecords();
    context_factory().add_context_allocator(kNestKind, []() -> Context* { return new Nest; });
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

TEST_F(ContextTest, ReferenceCountsAndTheLastReleaseDestroys) {
  auto* item = new Item("a");
  EXPECT_EQ(item->display_ref(), 0);
  EXPECT_EQ(item->get_ref("x"), 1);
  EXPECT_EQ(item->get_ref("x"), 2);
  EXPECT_EQ(item->rel_ref("x"), 1);
  EXPECT_EQ(Item::alive, baseline_ + 1);
  EXPECT_EQ(item->rel_ref("x"), 0);
  EXPECT_EQ(Item::alive, baseline_);
}

TEST(ContextDeathTest, ReleaseBelowZeroAborts) {
  // The threadsafe style runs the test again in a fresh process for the statement that should die,
  // so threads in this one cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // On the heap, as every record: a release to 0 deletes it.
        Item* item = new Item("a");
        item->rel_ref("x");
      },
      "");
}

TEST_F(ContextTest, RecordsAreSharedNotConvertedOrCopied) {
  Item item("a", 5);
  EXPECT_EQ(item.copy(), &item);
  int i = 17;
  EXPECT_EQ(item.to_int(i), 0);
  EXPECT_EQ(i, 17);
  string text("x");
  EXPECT_STREQ(item.to_string(text).data(), "");
  item.deallocate();  // nothing happens to a record
  EXPECT_EQ(item.value, 5);
  EXPECT_EQ(item.type(), KIND_Context);
  EXPECT_STREQ(static_cast<const Item&>(item).type_name(), "Item");
}

TEST_F(ContextTest, InsertConsumesTheValueAlsoWhenStoringFails) {
  Item item;
  int freed = 0;
  // CountedValue cannot become an integer, so storing fails with 0, yet the value is still
  // released exactly once. A caller must therefore not free a value after insert, whatever it
  // returned.
  EXPECT_EQ(item.insert(kValue, new CountedValue(&freed)), 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(item.insert(kValue, Element::allocate_int(9)), 1);
  EXPECT_EQ(item.value, 9);
}

TEST_F(ContextTest, RecordEncodesAsKindSubTypeFieldsAndEndMarker) {
  Item item("a", 7);
  Wire wire;
  ASSERT_TRUE(item.route(wire.out()));
  EXPECT_EQ(wire.words(), cat({itemWords("a", 7), {0}}));

  // Decoded into an existing record, the fields are updated in place.
  Item into("old", 1);
  auto in = wire.reader();
  ASSERT_TRUE(into.route(*in));
  EXPECT_STREQ(into.name.data(), "a");
  EXPECT_EQ(into.value, 7);
}

TEST_F(ContextTest, NestedRecordsAndListsRoundTrip) {
  Item top("top", 1);
  top.children = new ContextList<Item>;
  auto* child = new Item("child", 2);
  child->children = new ContextList<Item>;
  ContextList<Item>::cursor_t c = nullptr;
  child->children->insert_last(new Item("grandchild", 3), c);
  top.children->insert_last(child, c);

  Wire wire;
  Element* sent = &top;
  ASSERT_TRUE(Element::route_element(wire.out(), sent));
  auto in = wire.reader();
  // A null pointer makes route_decode create the record; a non-null one is filled in place.
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(*in, got));
  auto* back = dynamic_cast<Item*>(got);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->children, nullptr);
  ContextList<Item>::cursor_t walk = nullptr;
  Item* c1 = back->children->list.next(walk);
  ASSERT_NE(c1, nullptr);
  EXPECT_STREQ(c1->name.data(), "child");
  ASSERT_NE(c1->children, nullptr);
  walk = nullptr;
  Item* c2 = c1->children->list.next(walk);
  ASSERT_NE(c2, nullptr);
  EXPECT_STREQ(c2->name.data(), "grandchild");
  EXPECT_EQ(c2->value, 3);
  delete back;
}

// An unknown value has to be decoded in full to find where the next field starts. With the name
// behind both of them, reading "z" shows that the reader kept its place.
TEST_F(ContextTest, UnknownFieldsAreLoggedAndSkipped) {
  // An unknown integer field and an unknown record field before the known ones.
  auto in = readerOf(cat({{17, w(kItemKind), w(kUnknownField), 29, 4, w(kUnknownField)},
                          itemWords("inner", 1),
                          {0},
                          {w(kName), 55},
                          str("z"),
                          {0}}));
  Item item;
  ASSERT_TRUE(item.route(*in));
  EXPECT_STREQ(item.name.data(), "z");
  EXPECT_TRUE(logged("2539-592 UNKNOWN (990099) not recognized by insert()"));
  EXPECT_EQ(Item::alive, baseline_ + 1);  // the record of the unknown field did not stay
}

TEST_F(ContextTest, MalformedRecordsFailCleanly) {
  struct Bad {
    const char* label;
    std::vector<uint32_t> wire;
    size_t cut;
  };
  const std::vector<Bad> cases = {
      {"another record kind", cat({{17, w(kTagKind)}, {0}}), 0},
      {"a value where the record is", {29, 1}, 0},
      {"no end marker", itemWords("a", 1), 0},
      {"truncated field", cat({itemWords("a", 1), {0}}), 6},
      {"unknown kind inside", {17, w(kItemKind), w(kUnknownField), 17, 7777, 0, 0}, 0},
      {"bad field value", {17, w(kItemKind), w(kUnknownField), 99, 0}, 0},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = readerOf(c.wire, c.cut);
    Item item;
    EXPECT_FALSE(item.route(*in));
    auto in2 = readerOf(c.wire, c.cut);
    Element* made = nullptr;
    // Cases that start with another element are left out here: {29, 1} is a valid integer to
    // route_decode, and fails above because a record was expected.
    if (c.wire[0] == 17 && c.wire[1] == w(kItemKind)) {
      EXPECT_FALSE(Element::route_decode(*in2, made));
      EXPECT_EQ(made, nullptr);
    }
  }
  EXPECT_EQ(Item::alive, baseline_);
}

TEST_F(ContextTest, NestingIsBoundedBeforeTheStackIs) {
  // Builds levels + 1 records, one inside the other: an opening of three words per level, the
  // innermost record, then a closing 0 per level. nested(1) is 17, kind, child, 17, kind, 0, 0.
  auto nested = [](int levels) {
    std::vector<uint32_t> body;
    for (int i = 0; i < levels; ++i) body.insert(body.end(), {17, w(kNestKind), w(kNestChild)});
    body.insert(body.end(), {17, w(kNestKind), 0});
    body.insert(body.end(), static_cast<size_t>(levels), 0);
    return body;
  };
  const int most = Context::max_decode_depth;
  {
    auto in = readerOf(nested(most - 1));  // most records in all
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(*in, got));
    Element::free_elem(got);
  }
  // The first count makes one record too many. With 200000 levels the refusal has to come on the
  // way down, since a check after the recursion would first use up the stack.
  for (int levels : {most, 200000}) {
    SCOPED_TRACE(levels);
    auto in = readerOf(nested(levels));
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(*in, got));
    EXPECT_EQ(got, nullptr);
  }
  EXPECT_TRUE(logged("Refused records nested more than"));
}

TEST_F(ContextTest, DecodedRecordsAreChargedToTheDecodeLimit) {
  std::vector<uint32_t> body{17, w(kNestKind)};
  for (int i = 0; i < 20; ++i) body.insert(body.end(), {w(kNestChild), 17, w(kItemKind), 0});
  body.push_back(0);
  auto in = readerOf(body);
  // Room for ten records while the message brings twenty children. Nest keeps just the latest
  // child, so few are alive at once; the limit counts what was decoded, not what is still held.
  in->setDecodeLimit(10 * Context::decode_record_cost);
  Element* got = nullptr;
  EXPECT_FALSE(Element::route_decode(*in, got));
  EXPECT_EQ(Item::alive, baseline_);
}

TEST_F(ContextTest, RouteVariableTracesEachFieldAndFailsForAMissingOne) {
  // The Routed lines are written at the D_XDR level, which has to be switched on first.
  install(D_ALWAYS | D_XDR);
  Item item("a", 1);
  Wire wire;
  EXPECT_TRUE(item.route_variable(wire.out(), kValue));
  EXPECT_TRUE(logged("Routed UNKNOWN (990002) in Item"));
  Element::trace_sdo = 1;
  EXPECT_TRUE(item.route_variable(wire.out(), kName, "the caller"));
  Element::trace_sdo = 0;
  EXPECT_TRUE(logged("SDO encode var: UNKNOWN(990001)"));
  EXPECT_TRUE(logged("Routed UNKNOWN (990001) in the caller"));
  EXPECT_FALSE(item.route_variable(wire.out(), kUnknownField));
  EXPECT_TRUE(logged("2539-591 UNKNOWN (990099) not recognized by fetch()"));
  EXPECT_TRUE(logged("Failed to route UNKNOWN (990099) in Item"));
  // The failed call wrote nothing, not even the field number; the two good ones stand in the order
  // they were made.
  EXPECT_EQ(wire.words(), cat({{w(kValue), 29, 1, w(kName), 55}, str("a")}));
}

// Names match without regard to case, and attributes are searched before the fields. No attribute
// is called "value", so that name falls through to the table and gives the field's 6.
TEST_F(ContextTest, FetchByNameFindsAttributesThenTheNameTable) {
  auto* item = new Item("a", 6);
  item->get_ref("test");
  EXPECT_EQ(item->addAttribute("Machine.Step1", Element::allocate_string("host1")), 1);
  EXPECT_EQ(item->addAttribute("machine.step1", Element::allocate_string("host2")), 1);  // replaces
  EXPECT_EQ(item->addAttribute("", Element::allocate_int(1)), 0);
  auto* held = new Tag(1);
  EXPECT_EQ(item->addAttribute("tag", held), 1);
  EXPECT_EQ(held->display_ref(), 1);

  Element* v = item->fetch("MACHINE.STEP1");
  ASSERT_NE(v, nullptr);
  string text;
  EXPECT_STREQ(v->to_string(text).data(), "host2");
  v->deallocate();
  v = item->fetch("value");
  ASSERT_NE(v, nullptr);
  int i = 0;
  EXPECT_TRUE(v->to_int(i));
  EXPECT_EQ(i, 6);
  v->deallocate();
  EXPECT_EQ(item->fetch("nothing"), nullptr);
  EXPECT_EQ(item->fetch(static_cast<const char*>(nullptr)), nullptr);

  const int tags = Tag::alive;
  item->rel_ref("test");  // the record releases what its attributes hold
  EXPECT_EQ(Tag::alive, tags - 1);
}

TEST_F(ContextTest, RecordsServeExpressionsByName) {
  Item item("a", 6);
  SimpleVector<string> hosts;
  hosts.insert(string("h1"));
  hosts.insert(string("h2"));
  item.addAttribute("Hosts", Element::allocate_array(KIND_String, hosts));
  ContextExprContext ctx(&item);
  EXPR* e = scan("Value > 5 && Name == \"a\"");
  ASSERT_NE(e, nullptr);
  // Starts at -1 so that a result of 1 must have been written by the evaluation: 6 > 5 and the
  // name equals "a".
  int result = -1;
  EXPECT_EQ(evaluate_bool(e, &result, &ctx), 0);
  EXPECT_EQ(result, 1);
  free_expr(e);
  ExprValue out;
  EXPECT_FALSE(ctx.exprLookup("Missing", out));
  ASSERT_TRUE(ctx.exprLookup("hosts", out));
  EXPECT_EQ(out.kind(), ExprValue::LIST);
  EXPECT_EQ(out.itemCount(), 2);
}

TEST_F(ContextTest, FactoryMakesRegisteredKindsOnly) {
  const ZQ_Type kind = static_cast<ZQ_Type>(906);
  EXPECT_EQ(Context::allocate_context(kind), nullptr);
  context_factory().add_context_allocator(kind, []() -> Context* { return new Item("first"); });
  context_factory().add_context_allocator(kind, []() -> Context* { return new Item("second"); });
  Context* made = Context::allocate_context(kind);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(static_cast<Item*>(made)->name.data(), "second");
  delete made;
  // A null allocator takes the kind out again. The factory is shared between tests, so this also
  // leaves it as it was found.
  context_factory().add_context_allocator(kind, nullptr);
  EXPECT_EQ(Context::allocate_context(kind), nullptr);
}

namespace {
class Stanza : public ConfigContext {};
}  // namespace

TEST_F(ContextTest, ConfigContextDefaults) {
  Stanza s;
  s.init(string("class1"));
  EXPECT_STREQ(s.getMyName().data(), "class1");
  Element* key = s.key();
  string text;
  EXPECT_EQ(key->type(), KIND_String);
  EXPECT_STREQ(key->to_string(text).data(), "class1");
  // The default matches nothing, not even the object's own key, so a derived class that is to be
  // found by key has to supply its own.
  EXPECT_EQ(s.matches(key), 0);
  key->deallocate();
  EXPECT_EQ(s.enableRoute(), 1);
  Wire wire;
  EXPECT_EQ(s.encode(wire.out()), 0);
  EXPECT_EQ(s.insert(kValue, Element::allocate_int(1)), 0);
  EXPECT_EQ(s.do_insert(kValue, nullptr), 1);
  EXPECT_EQ(s.fetch(kValue), nullptr);
}

TEST(ConfigContextDeathTest, InitDefaultMustBeSupplied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(Stanza().init_default(),
               "lib/config/ZqConfig:107: virtual void ConfigContext::init_default\\(\\): Assertion "
               "`0' failed");
}
