// The scale-across shares and messages on the wire: every kind goes out and comes back the
// same, the version-dependent fields follow the peer's version, and a list from another
// cluster that breaks a bound fails whole, leaving nothing to act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using objtest::cat;
using objtest::readerOf;
using objtest::str;
using objtest::w;
using objtest::Wire;
using Words = std::vector<uint32_t>;

namespace {

// The constructor runs during static initialisation, before GoogleTest starts a test, so the kinds
// are registered by the time decoded() asks Context::allocate_context for a record by its number.
struct Registered {
  Registered() { register_meta_records(); }
};
const Registered registered;

// Each triple is node count, tasks per node and node set id, in that order. The name "west" is set
// on every share so that a decoded share with an empty name proves the name stayed behind. No
// reference is taken here: the caller either takes one or hands the share to a record or list.
MetaResourceAllocation* share(int start, int index, std::vector<std::array<int, 3>> groups) {
  auto* s = new MetaResourceAllocation;
  s->cluster_name = "west";
  s->_start_time_delta = start;
  s->_index_start_time_delta = index;
  for (auto& g : groups) s->addGroup(g[0], g[1], g[2]);
  return s;
}

// Returns the record without taking a reference. An empty id is a valid input: the synchronise
// messages use it for a whole dispatch cycle instead of a step.
template <class T>
T* message(const char* id) {
  auto* m = new T;
  m->_step_id = id;
  return m;
}

// Keeps the order given, which the tests rely on when they read a delta back by its index.
Vector<int> ints(std::initializer_list<int> values) {
  Vector<int> v;
  for (int x : values) v.insert(x);
  return v;
}

// The payload's own step id is left empty because the wrapper holds the id. A null payload is
// accepted here, which a later test uses to see the send refused. The result is a plain Context
// pointer, so callers that need a message cast it down to MetaData.
template <class Wrapper>
Context* wrapped(const char* id, MetaData* payload) {
  auto* m = message<Wrapper>(id);
  m->_meta_data.set(payload);
  return m;
}

// The 75 must match the word in aidBody(), since one test compares this order as sent with the
// hand-built words.
Context* aidOrder() {
  auto* m = new MetaOrderSchedulingAid;
  m->_time_delta_to_prior_T_NOW = 75;
  return m;
}
// The index time (30) differs from the start time (0) and the two groups differ from each other,
// so a field lost or put in the wrong place changes the words.
Context* assignOrder() {
  auto* m = new MetaOrderAssignResources;
  m->setAllocation(share(0, 30, {{2, 4, 4}, {1, 1, 1}}));
  return m;
}
Context* startOrder(int64_t time) {
  auto* m = new MetaOrderStartStep;
  m->_dispatch_time = time;
  return m;
}
Context* maxSubStepOrder() {
  auto* m = new MetaOrderScheduleMaxSubStep;
  m->_proposed_start_time_deltas = ints({0, 60, 3600});
  return m;
}
// The two vectors have different lengths, 2 and 3, so swapping them would show. The flags default
// to 1, not 0, so a flags word that was never received can be told from one that was. Tables of
// plain functions need a lambda around this one, because a function pointer does not carry the
// default argument.
Context* aidResponse(int flags = 1) {
  auto* m = new MetaResponseSchedulingAid;
  m->_resource_consume_time_deltas = ints({10, 20});
  m->_resource_release_time_deltas = ints({5, 15, 25});
  m->_flags = flags;
  return m;
}
// Two shares with one and two groups, so that both the list of shares and the list of groups
// inside a share hold more than one entry. The one cursor is passed on from insert to insert.
Context* maxSubStepResponse() {
  auto* m = new MetaResponseMaxSubStep;
  ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
  m->_max_sub_steps.insert_last(share(0, 0, {{3, 4, 4}}), at);
  m->_max_sub_steps.insert_last(share(60, 60, {{5, 2, 2}, {1, 8, 8}}), at);
  return m;
}

// The record's positional form (the body words), encoded for a peer of this version.
Words encoded(Context& record, int version = ZqStream::CURRENT_VERSION) {
  // The peer version has to be set before routing, because routing decides from it which fields to
  // write and how wide they are. A failure is an EXPECT, not an ASSERT, since ASSERT can't be used
  // in a function that returns a value.
  Wire wire;
  wire.out().setRemoteVersion(version);
  EXPECT_EQ(record.routeFastPath(wire.out()), 1) << record.type_name();
  return wire.words();
}

// A new record of the same kind decoded from the words (null when the decode fails).
Context* decoded(int kind, const Words& words, int version = ZqStream::CURRENT_VERSION) {
  // The version given must be the one the words were encoded for, or the reader expects a
  // different layout. On success the caller holds the "test" reference and must release it; on
  // failure it is released here. An unknown kind also gives null.
  auto in = readerOf(words);
  in->setRemoteVersion(version);
  Context* copy = Context::allocate_context(static_cast<ZQ_Type>(kind));
  if (copy == nullptr) return nullptr;
  copy->get_ref("test");
  if (copy->routeFastPath(*in)) return copy;
  copy->rel_ref("test");
  return nullptr;
}

// The record is made by a function, so each one is built only when its case runs and the loop that
// built it can release it.
struct KindCase {
  const char* what;
  int kind;
  std::function<Context*()> make;
};

}  // namespace

// Every kind, each wrapper with each payload of its family: the copy is of the kind and
// encodes to the same words (so no field was lost or changed on the way).
TEST(MetaRecords, EveryKindRoundTrips) {
  // A wrapper kind appears once for each payload it may hold: five kinds of order and two kinds of
  // response. The casts are needed because the helpers return Context pointers while wrapped()
  // takes a MetaData pointer.
  const std::vector<KindCase> cases = {
      {"task allocation", KIND_TaskAllocation, [] { return new TaskAllocation; }},
      {"node group", KIND_TaskNodeAllocation, [] { return new TaskNodeAllocation(3, 4, 7); }},
      {"share", KIND_MetaResourceAllocation, [] { return share(120, 60, {{3, 4, 4}, {1, 2, 2}}); }},
      {"empty share", KIND_MetaResourceAllocation, [] { return share(0, 0, {}); }},
      {"message base", KIND_MetaData, [] { return message<MetaData>("c1.7.0"); }},
      {"order base", KIND_MetaOrder, [] { return message<MetaOrder>("c1.7.0"); }},
      {"wrapped aid order", KIND_MetaOrderForScheduling,
       [] { return wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(aidOrder())); }},
      {"wrapped max order", KIND_MetaOrderForScheduling,
       [] { return wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(maxSubStepOrder())); }},
      {"wrapped assignment", KIND_MetaOrderForScheduling,
       [] { return wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(assignOrder())); }},
      {"wrapped start", KIND_MetaOrderForScheduling,
       [] { return wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(startOrder(1767225600))); }},
      {"wrapped unassign", KIND_MetaOrderForScheduling,
       [] { return wrapped<MetaOrderForScheduling>("c1.7.0", new MetaOrderUnassignResources); }},
      {"unassign", KIND_MetaOrderUnassignResources, [] { return message<MetaOrderUnassignResources>("s"); }},
      {"assignment", KIND_MetaOrderAssignResources, assignOrder},
      {"start", KIND_MetaOrderStartStep, [] { return startOrder(1767225600); }},
      {"max sub-step order", KIND_MetaOrderScheduleMaxSubStep, maxSubStepOrder},
      {"synchronise step", KIND_MetaOrderSynchronize, [] { return message<MetaOrderSynchronize>("c1.7.0"); }},
      {"synchronise cycle", KIND_MetaOrderSynchronize, [] { return message<MetaOrderSynchronize>(""); }},
      {"unsynchronise", KIND_MetaOrderUnSynchronize, [] { return message<MetaOrderUnSynchronize>("c1.7.0"); }},
      {"aid order", KIND_MetaOrderSchedulingAid, aidOrder},
      {"response base", KIND_MetaResponse, [] { return message<MetaResponse>("c1.7.0"); }},
      {"wrapped aid response", KIND_MetaResponseForScheduling,
       [] { return wrapped<MetaResponseForScheduling>("c1.7.0", static_cast<MetaData*>(aidResponse())); }},
      {"wrapped max response", KIND_MetaResponseForScheduling,
       [] { return wrapped<MetaResponseForScheduling>("c1.7.0", static_cast<MetaData*>(maxSubStepResponse())); }},
      {"arrived", KIND_MetaResponseStepArrived, [] { return message<MetaResponseStepArrived>("c1.7.0"); }},
      {"max sub-step response", KIND_MetaResponseMaxSubStep, maxSubStepResponse},
      {"aid response", KIND_MetaResponseSchedulingAid, [] { return aidResponse(); }},
      {"synchronised", KIND_MetaResponseSynchronize, [] { return message<MetaResponseSynchronize>(""); }},
  };
  // Collects the kinds tested, so that the loop at the end can find one the table has missed.
  std::vector<int> seen;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    Context* original = c.make();
    original->get_ref("test");
    // The kind in the table is also what decoded() allocates, so it must first be shown to be the
    // record's own.
    ASSERT_EQ(original->sub_type(), c.kind);
    {
      Wire numbered;
      EXPECT_EQ(original->encode(numbered.out()), 0) << "positional form only";
    }
    const Words words = encoded(*original);
    Context* copy = decoded(c.kind, words);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->sub_type(), c.kind);
    // Comparing words needs no equality operator on the records, but it can't notice a mistake
    // made alike in writing and reading; the next test covers that by name.
    EXPECT_EQ(encoded(*copy), words);
    copy->rel_ref("test");
    original->rel_ref("test");
    seen.push_back(c.kind);
  }
  // Walks the kind numbers as one unbroken range, so a new kind inside it fails here until it has
  // a case. A kind numbered past KIND_MetaResponseSynchronize needs the upper bound moved as well.
  for (int kind = KIND_TaskAllocation; kind <= KIND_MetaResponseSynchronize; ++kind) {
    if (kind == 159) continue;  // not used
    EXPECT_NE(std::find(seen.begin(), seen.end(), kind), seen.end()) << "kind " << kind;
  }
}

TEST(MetaRecords, DecodedFieldsAreTheOnesSent) {
  // The words alone could hide two fields swapped on both sides: read them back by name.
  Context* wrapper = wrapped<MetaResponseForScheduling>("c1.7.0", static_cast<MetaData*>(maxSubStepResponse()));
  wrapper->get_ref("test");
  // dynamic_cast passes a null through, so the one assertion below catches both a failed decode
  // and a copy of the wrong class.
  auto* copy = dynamic_cast<MetaResponseForScheduling*>(decoded(KIND_MetaResponseForScheduling, encoded(*wrapper)));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->_step_id.data(), "c1.7.0");
  auto* payload = dynamic_cast<MetaResponseMaxSubStep*>(copy->_meta_data.get());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->_step_id.length(), 0) << "the wrapper carries the step id";
  ASSERT_EQ(payload->_max_sub_steps.list.count, 2);
  // A null cursor starts before the first entry. The first next() steps over the share {3, 4, 4},
  // and the second returns the one with two groups and non-zero times.
  ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
  payload->_max_sub_steps.list.next(at);
  MetaResourceAllocation* second = payload->_max_sub_steps.list.next(at);
  EXPECT_EQ(second->_start_time_delta, 60);
  EXPECT_EQ(second->_index_start_time_delta, 60);
  EXPECT_EQ(second->cluster_name.length(), 0) << "the cluster name is not sent";
  // 5 + 1 nodes; the tasks are 5 * 2 + 1 * 8 = 18.
  EXPECT_EQ(second->getNodeCount(), 6);
  EXPECT_EQ(second->computeTotalTasks(), 18);
  std::vector<std::array<int, 3>> groups;
  second->forEachGroup([&](const TaskNodeAllocation& g) {
    groups.push_back({g._node_count, g._tasks_per_node, g._node_set_id});
  });
  // Both the content and the order of the groups must survive, and the three numbers of the first
  // group would show a node count swapped with a task count.
  EXPECT_EQ(groups, (std::vector<std::array<int, 3>>{{5, 2, 2}, {1, 8, 8}}));
  copy->rel_ref("test");
  wrapper->rel_ref("test");

  auto* aid = static_cast<MetaResponseSchedulingAid*>(aidResponse(1));
  aid->get_ref("test");
  auto* aidCopy = static_cast<MetaResponseSchedulingAid*>(decoded(KIND_MetaResponseSchedulingAid, encoded(*aid)));
  ASSERT_NE(aidCopy, nullptr);
  // The lengths 2 and 3 tell the consume vector from the release vector.
  EXPECT_EQ(aidCopy->_resource_consume_time_deltas.size(), 2);
  EXPECT_EQ(aidCopy->_resource_release_time_deltas.size(), 3);
  EXPECT_EQ(aidCopy->_resource_release_time_deltas[2], 25);
  EXPECT_EQ(aidCopy->_flags, 1);
  aidCopy->rel_ref("test");
  aid->rel_ref("test");
}

// setAllocation() is never called on this order, yet the receiver gets a real share with zero
// times and no groups, not a null pointer.
TEST(MetaRecords, AnAssignmentWithoutAShareSendsAnEmptyOne) {
  auto* order = new MetaOrderAssignResources;
  order->get_ref("test");
  auto* copy = static_cast<MetaOrderAssignResources*>(decoded(KIND_MetaOrderAssignResources, encoded(*order)));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->allocation(), nullptr);
  EXPECT_EQ(copy->allocation()->_start_time_delta, 0);
  EXPECT_EQ(copy->allocation()->_index_start_time_delta, 0);
  EXPECT_EQ(copy->allocation()->groupCount(), 0);
  copy->rel_ref("test");
  order->rel_ref("test");
}

// The words are routed into a share that already has groups, which decoded() can't do as it makes
// a new record. Had the old groups stayed, the total would be 81 + 64 + 3 = 148 instead of 3.
TEST(MetaRecords, AShareDecodedAgainHoldsOnlyTheGroupsReceived) {
  MetaResourceAllocation* sent = share(5, 5, {{1, 3, 3}});
  sent->get_ref("test");
  MetaResourceAllocation* into = share(0, 0, {{9, 9, 9}, {8, 8, 8}});
  into->get_ref("test");
  auto in = readerOf(encoded(*sent));
  ASSERT_EQ(into->routeFastPath(*in), 1);
  EXPECT_EQ(into->groupCount(), 1);
  EXPECT_EQ(into->computeTotalTasks(), 3);
  into->rel_ref("test");
  sent->rel_ref("test");
}

// The scheduling aid's flags word travels only between peers of version 181 and later.
TEST(MetaRecords, TheAidFlagsFollowThePeerVersion) {
  struct Case {
    int version;
    int flagsRead;
    size_t extraWords;
  };
  auto* aid = static_cast<MetaResponseSchedulingAid*>(aidResponse(1));
  aid->get_ref("test");
  // Version 180 is the last one without the flags, so its length is the base from which the cases
  // count extra words.
  const size_t without = encoded(*aid, 180).size();
  // 180 and 181 stand on the two sides of the change. At 180 the flags were 1 at the sender and
  // read as 0, because the word isn't sent and the new record keeps its own value.
  for (Case c : {Case{180, 0, 0}, Case{181, 1, 1}, Case{ZqStream::CURRENT_VERSION, 1, 1}}) {
    SCOPED_TRACE(c.version);
    const Words words = encoded(*aid, c.version);
    EXPECT_EQ(words.size(), without + c.extraWords);
    auto* copy = static_cast<MetaResponseSchedulingAid*>(decoded(KIND_MetaResponseSchedulingAid, words, c.version));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->_flags, c.flagsRead);
    EXPECT_EQ(copy->_resource_release_time_deltas.size(), 3);
    copy->rel_ref("test");
  }
  aid->rel_ref("test");
}

// A dispatch time past 2038 reaches a peer of this version whole, an older one held at the
// 32-bit limit (never wrapped into the past); deltas are held the same way.
TEST(MetaRecords, DispatchTimesPast2038AreKeptOrClamped) {
  // In seconds this is above INT_MAX (2147483647). Simply cut to 32 bits it would become
  // 4102444800 - 4294967296 = -192522496, a time before 1970.
  const int64_t year2100 = 4102444800;
  struct Case {
    int64_t sent;
    int version;
    int64_t received;
  };
  // META_WIDE_TIME_VERSION and the version just below it mark where the wide form begins. The
  // negative time shows the lower limit is held too, and the last case shows that a time within 32
  // bits reaches an old peer unchanged.
  for (Case c : {Case{year2100, ZqStream::CURRENT_VERSION, year2100},
                 Case{year2100, META_WIDE_TIME_VERSION, year2100},
                 Case{year2100, META_WIDE_TIME_VERSION - 1, INT_MAX},
                 Case{year2100, 180, INT_MAX},
                 Case{-year2100, 180, INT_MIN},
                 Case{1767225600, 180, 1767225600}}) {
    SCOPED_TRACE(c.version);
    Context* start = startOrder(c.sent);
    start->get_ref("test");
    // The same version goes to both sides, as the width of the time in the words depends on it.
    auto* copy = static_cast<MetaOrderStartStep*>(decoded(KIND_MetaOrderStartStep, encoded(*start, c.version), c.version));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->_dispatch_time, c.received);
    copy->rel_ref("test");
    start->rel_ref("test");
  }
  // The delta is the first time less the second, held between INT_MIN and INT_MAX.
  EXPECT_EQ(metaTimeDelta(year2100 + 90, year2100), 90);
  EXPECT_EQ(metaTimeDelta(year2100, 0), INT_MAX);
  EXPECT_EQ(metaTimeDelta(0, year2100), INT_MIN);
  // Here the subtraction itself would overflow 64 bits (INT64_MAX + 10, then INT64_MIN - 10), so
  // clamping the finished difference to 32 bits would not be enough.
  EXPECT_EQ(metaTimeDelta(INT64_MAX, -10), INT_MAX);
  EXPECT_EQ(metaTimeDelta(INT64_MIN, 10), INT_MIN);
}

// ---- Lists ----

namespace {

// The lists' positional form, built by hand so that a case can break one thing.
Words listOf(int count, std::initializer_list<Words> items, int mode = 0) {
  // The header is four words: two zeros, the merge mode and the count. The count is given apart
  // from the items so that a case can state one, such as -1, that no real list could have.
  Words out = {w(0), w(0), w(mode), w(count)};
  for (const Words& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}
// Each list entry opens with three words, the last of them the record's kind, and the record's
// body follows.
Words item(int kind, const Words& body) { return cat({{w(KIND_Integer), w(0), w(kind)}, body}); }
// The id is empty by default because a wrapped payload leaves the step id to its wrapper.
Words aidBody(const char* id = "") { return cat({str(id), {w(75)}}); }
// Unlike a list entry, the payload has just its kind word in front of it. A kind of 0 with no body
// is a wrapper that holds nothing.
Words wrapperBody(const char* id, int payloadKind, const Words& payload) {
  return cat({str(id), {w(payloadKind)}, payload});
}
// A vector is its count, the word 5, then its values. An empty one is therefore the two words 0
// and 5, which is how the wrapped aid response in the bad lists below spells its two vectors.
Words deltasBody(int count) {
  Words out = cat({str(""), {w(count), w(5)}});
  for (int i = 0; i < count; ++i) out.push_back(w(i));
  return out;
}
// Two zero time deltas, then a nested list with one group. The tasks value also fills the node set
// id, so shareBody(2, -4) sends the group 2, -4, -4. The cluster name has no place in these words.
Words shareBody(int nodes, int tasks) {
  return cat({{w(0), w(0)}, listOf(1, {item(KIND_TaskNodeAllocation, {w(nodes), w(tasks), w(tasks)})})});
}
// The same message as an aidOrder() wrapped for step c1.7.0. The bad lists put it first, so that
// something has been read before the break.
Words goodItem() {
  return item(KIND_MetaOrderForScheduling, wrapperBody("c1.7.0", KIND_MetaOrderSchedulingAid, aidBody()));
}

// The list tests use the capture fixture because a failed receive is also checked by the line it
// logs.
class MetaLists : public CaptureTest {};

}  // namespace

TEST_F(MetaLists, AListKeepsItsMessagesInOrder) {
  // An assignment and a start order for one step, then a synchronisation: all three, in the
  // order appended, even two for the same step.
  ContextList<MetaData> sent;
  ContextList<MetaData>::cursor_t at = nullptr;
  sent.insert_last(static_cast<MetaData*>(wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(assignOrder()))), at);
  sent.insert_last(static_cast<MetaData*>(wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(startOrder(100)))), at);
  sent.insert_last(message<MetaOrderSynchronize>(""), at);
  Wire wire;
  ASSERT_EQ(sendMetaList(wire.out(), sent), 1);
  const Words words = wire.words();
  // Three messages give the count 3, even though two of them are for the same step.
  EXPECT_EQ(Words(words.begin(), words.begin() + 4), (Words{0, 0, 0, 3})) << "flags, mode, count";

  ContextList<MetaData> got;
  auto in = readerOf(words);
  ASSERT_EQ(receiveMetaList(*in, got, "test"), 1);
  std::vector<int> kinds;
  // The cursor still points into the list that was sent, so it has to go back to null before it
  // walks another one.
  at = nullptr;
  for (MetaData* m = got.list.next(at); m; m = got.list.next(at)) {
    // The first two messages are both wrappers of one kind, so the payload's kind is recorded to
    // tell them apart. Inside this loop the name w hides the helper that makes words.
    auto* w = dynamic_cast<MetaOrderForScheduling*>(m);
    kinds.push_back(w ? w->_meta_data.get()->sub_type() : m->sub_type());
  }
  EXPECT_EQ(kinds, (std::vector<int>{KIND_MetaOrderAssignResources, KIND_MetaOrderStartStep,
                                     KIND_MetaOrderSynchronize}));

  // The hand-built form below is the sender's.
  ContextList<MetaData> one;
  at = nullptr;
  one.insert_last(static_cast<MetaData*>(wrapped<MetaOrderForScheduling>("c1.7.0", static_cast<MetaData*>(aidOrder()))), at);
  Wire again;
  ASSERT_EQ(sendMetaList(again.out(), one), 1);
  // Ties listOf(), item(), wrapperBody() and aidBody() to what the sender really writes. If the
  // wire form changes, this fails first; without it the bad lists could be refused for a stale
  // layout instead of the bound each one breaks.
  EXPECT_EQ(again.words(), listOf(1, {goodItem()}));
}

TEST_F(MetaLists, AListTheReceiverWouldRefuseIsNotSent) {
  // The message base and a payload kind outside its wrapper: the receiver refuses both, as the bad
  // lists below show. An acceptable message goes in first, so the refusal must come from the
  // second.
  for (int kind : {KIND_MetaData, KIND_MetaOrderSchedulingAid}) {
    ContextList<MetaData> list;
    ContextList<MetaData>::cursor_t at = nullptr;
    list.insert_last(message<MetaOrderSynchronize>(""), at);
    list.insert_last(static_cast<MetaData*>(Context::allocate_context(static_cast<ZQ_Type>(kind))), at);
    Wire wire;
    EXPECT_EQ(sendMetaList(wire.out(), list), 0) << kind;
  }
  ContextList<MetaData> many;
  ContextList<MetaData>::cursor_t at = nullptr;
  // The loop runs to the bound inclusive, so it adds one message too many.
  for (int i = 0; i <= META_MAX_MESSAGES; ++i) many.insert_last(message<MetaOrderSynchronize>(""), at);
  Wire wire;
  EXPECT_EQ(sendMetaList(wire.out(), many), 0);
}

TEST_F(MetaLists, AWrapperWithoutAPayloadOfItsFamilyIsNotSent) {
  // No payload, a response inside an order, and an order that travels as a message of its own and
  // not inside a wrapper.
  const std::vector<MetaData*> payloads = {nullptr, static_cast<MetaData*>(aidResponse()),
                                          message<MetaOrderSynchronize>("")};
  for (MetaData* payload : payloads) {
    auto* wrapper = static_cast<MetaData*>(wrapped<MetaOrderForScheduling>("c1.7.0", payload));
    wrapper->get_ref("test");
    Wire wire;
    EXPECT_EQ(wrapper->routeFastPath(wire.out()), 0);
    wrapper->rel_ref("test");
  }
}

// Each list breaks one bound; each fails whole, with the transaction's line and nothing kept,
// also when good messages came before the bad one.
TEST_F(MetaLists, ABadListFailsWithNothingKept) {
  // The count in the header agrees with the items that follow, so the list is complete and fails
  // for its length alone, not for running out of words.
  Words manyMessages = {w(0), w(0), w(0), w(META_MAX_MESSAGES + 1)};
  for (int i = 0; i <= META_MAX_MESSAGES; ++i) {
    Words one = item(KIND_MetaOrderSynchronize, str(""));
    manyMessages.insert(manyMessages.end(), one.begin(), one.end());
  }
  const Words good = listOf(2, {goodItem(), goodItem()});
  struct Case {
    const char* what;
    // Only the last case sets a cut; the others give the reader the whole body.
    Words body;
    size_t cut = 0;
  };
  // Where a good item comes first, a message has already been read when the bad one is met, so an
  // empty result proves that nothing read earlier is handed over. Several cases put the break
  // deeper, in a payload, a share or a nested list, and the failure must still carry up through
  // each level to the whole list.
  const std::vector<Case> cases = {
      {"an unknown kind", listOf(2, {goodItem(), item(999, str(""))})},
      {"a record that is no message", listOf(2, {goodItem(), item(KIND_MetaResourceAllocation, shareBody(1, 1))})},
      {"a payload kind unwrapped", listOf(2, {goodItem(), item(KIND_MetaOrderSchedulingAid, aidBody("c1.7.0"))})},
      {"the abstract base", listOf(1, {item(KIND_MetaData, str("c1.7.0"))})},
      {"a wrapper in a wrapper",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderForScheduling,
                                               wrapperBody("", KIND_MetaOrderSchedulingAid, aidBody())))})},
      {"a response wrapped as an order",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaResponseSchedulingAid,
                                               cat({str(""), {w(0), w(5), w(0), w(5), w(0)}})))})},
      {"an order wrapped as a response",
       listOf(2, {goodItem(), item(KIND_MetaResponseForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderSchedulingAid, aidBody()))})},
      {"a wrapper without a payload",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling, wrapperBody("c1.7.0", 0, {}))})},
      {"an unknown payload", listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling, wrapperBody("c1.7.0", 888, {}))})},
      {"a vector over the bound",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderScheduleMaxSubStep,
                                               deltasBody(META_MAX_DELTAS + 1)))})},
      {"a negative vector length",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderScheduleMaxSubStep,
                                               cat({str(""), {w(-1), w(5)}})))})},
      {"too many messages", manyMessages},
      {"a negative message count", listOf(-1, {})},
      {"an unknown merge mode", listOf(1, {goodItem()}, 3)},
      {"a negative node count",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderAssignResources, cat({str(""), shareBody(-1, 4)})))})},
      {"a negative task count",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderAssignResources, cat({str(""), shareBody(2, -4)})))})},
      {"a share holding a share",
       listOf(2, {goodItem(), item(KIND_MetaOrderForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaOrderAssignResources,
                                               cat({str(""), {w(0), w(0)}, listOf(1, {item(KIND_MetaResourceAllocation, shareBody(1, 1))})})))})},
      {"a response share list holding a message",
       listOf(2, {goodItem(), item(KIND_MetaResponseForScheduling,
                                   wrapperBody("c1.7.0", KIND_MetaResponseMaxSubStep,
                                               cat({str(""), listOf(1, {goodItem()})})))})},
      {"cut short", good, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install(D_ALWAYS);
    ContextList<MetaData> got;
    auto in = readerOf(c.body, c.cut);
    // The name passed last is the one that opens the log line checked below.
    EXPECT_EQ(receiveMetaList(*in, got, "MetaCmd"), 0);
    EXPECT_EQ(got.list.count, 0);
    EXPECT_TRUE(contains(lines(), "MetaCmd: unable to receive the MetaData ContextList"));
  }
  // The same lists with the break mended are taken.
  ContextList<MetaData> got;
  // Without this the cases above would prove little, since a receiver that refused everything
  // would pass them all.
  auto in = readerOf(good);
  EXPECT_EQ(receiveMetaList(*in, got, "MetaCmd"), 1);
  EXPECT_EQ(got.list.count, 2);
  // Exactly META_MAX_MESSAGES is still taken, so the bound is inclusive; one more is the "too many
  // messages" case.
  Words atBound = {w(0), w(0), w(0), w(META_MAX_MESSAGES)};
  for (int i = 0; i < META_MAX_MESSAGES; ++i) {
    Words one = item(KIND_MetaOrderSynchronize, str(""));
    atBound.insert(atBound.end(), one.begin(), one.end());
  }
  ContextList<MetaData> full;
  auto fullIn = readerOf(atBound);
  EXPECT_EQ(receiveMetaList(*fullIn, full, "MetaCmd"), 1);
  EXPECT_EQ(full.list.count, META_MAX_MESSAGES);
  ContextList<MetaData> assigned;
  // Zero nodes and zero tasks are the smallest counts allowed, next to the -1 and -4 refused
  // above.
  auto assignIn = readerOf(listOf(1, {item(KIND_MetaOrderForScheduling,
                                           wrapperBody("c1.7.0", KIND_MetaOrderAssignResources,
                                                       cat({str(""), shareBody(0, 0)})))}));
  EXPECT_EQ(receiveMetaList(*assignIn, assigned, "MetaCmd"), 1) << "counts of 0 are taken";
  ContextList<MetaData> longest;
  // The longest vector still taken; one delta more is refused above.
  auto longIn = readerOf(listOf(1, {item(KIND_MetaOrderForScheduling,
                                         wrapperBody("c1.7.0", KIND_MetaOrderScheduleMaxSubStep,
                                                     deltasBody(META_MAX_DELTAS)))}));
  EXPECT_EQ(receiveMetaList(*longIn, longest, "MetaCmd"), 1);
}

TEST(MetaRecords, AMessageHoldsItsCluster) {
  auto* west = new ZqMCluster("west");
  west->get_ref("test");
  auto* m = message<MetaResponseSynchronize>("");
  m->get_ref("test");
  m->setCluster(west);
  // One reference is the test's own and the other is the message's, taken by setCluster().
  EXPECT_EQ(west->display_ref(), 2);
  // The subject follows the step id at the time of the call: an empty id names the dispatch cycle,
  // and setting one afterwards changes the text.
  EXPECT_STREQ(m->subject().data(), "[dispatch cycle]");
  m->_step_id = "c1.7.0";
  EXPECT_STREQ(m->subject().data(), "step c1.7.0");
  m->rel_ref("test");
  // Releasing the last reference to the message also gives back its hold on the cluster, leaving
  // the test's own.
  EXPECT_EQ(west->display_ref(), 1);
  west->rel_ref("test");
}

TEST(MetaRecords, AShareFormatsForTheLogs) {
  MetaResourceAllocation* s = share(30, 0, {});
  s->get_ref("test");
  string out, indent("\t>>");
  s->format(out, indent);
  EXPECT_STREQ(out.data(),
               "\t>>>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
               "\t>>Cluster Name          = west\n"
               "\t>>Start time            = 30\n"
               "\t>>Index start time      = 0\n");
  // format() lengthens the caller's indent by "\t>>>", while the lines it has just written carry
  // the shorter one. A caller that reuses the string afterwards gets the longer indent.
  EXPECT_STREQ(indent.data(), "\t>>\t>>>");
  EXPECT_EQ(s->getNodeCount(), 0);
  EXPECT_EQ(s->computeTotalTasks(), 0);
  // Three groups are needed to pass the limit. Each adds (2^31 - 1)^2 = 2^62 - 2^32 + 1 tasks, so
  // two make 2^63 - 2^33 + 2, still just under INT64_MAX, and the third goes over.
  s->addGroup(INT_MAX, INT_MAX, 1);
  s->addGroup(INT_MAX, INT_MAX, 2);
  s->addGroup(INT_MAX, INT_MAX, 3);
  // The node count does not reach its limit here: 3 * INT_MAX is more than an int can hold but
  // fits easily in 64 bits, hence the cast before multiplying.
  EXPECT_EQ(s->getNodeCount(), 3 * int64_t(INT_MAX));
  EXPECT_EQ(s->computeTotalTasks(), INT64_MAX) << "held, not wrapped";
  s->rel_ref("test");
}
