// The number lookup of a record's field table: every number of a table is found at its first
// entry, numbers it lacks are not, and two tables of one class answer each for itself.
// Then decoding records through their tables.
#include <gtest/gtest.h>

#include <string>

#include "lib/model/ProcessLimit.h"
#include "lib/model/RecordFields.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/store/RecordBytes.h"

namespace {

struct Plain {
  int a = 0, b = 0;
  string c;
};

const RecordField<Plain> kDense[] = {
    {ZQ_Specification(105), "a", &Plain::a},  {ZQ_Specification(100), "b", &Plain::b},
    {ZQ_Specification(103), "c", &Plain::c},  {ZQ_Specification(105), "again", &Plain::b},
    {SPEC_None, nullptr, &Plain::a}};
// Numbers too far apart for a table by offset.
const RecordField<Plain> kSparse[] = {{ZQ_Specification(50001), "a", &Plain::a},
                                      {ZQ_Specification(7), "b", &Plain::b},
                                      {ZQ_Specification(20000), "c", &Plain::c},
                                      {SPEC_None, nullptr, &Plain::a}};

const char* nameOf(const RecordField<Plain>* table, int spec) {
  const RecordField<Plain>* f = record_fields::find(table, ZQ_Specification(spec));
  return f ? f->name : nullptr;
}

TEST(RecordFieldLookup, FindsEachNumberOfItsOwnTableAtItsFirstEntry) {
  struct Case {
    const RecordField<Plain>* table;
    int spec;
    const char* name;
  } cases[] = {
      {kDense, 105, "a"},    {kDense, 100, "b"},     {kDense, 103, "c"},      {kDense, 104, nullptr},
      {kDense, 99, nullptr}, {kDense, 106, nullptr}, {kDense, 7, nullptr},    {kSparse, 7, "b"},
      {kSparse, 20000, "c"}, {kSparse, 50001, "a"},  {kSparse, 105, nullptr}, {kSparse, 50002, nullptr},
  };
  // Twice: the first round builds the indexes, the second reads them.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      const char* got = nameOf(c.table, c.spec);
      if (c.name == nullptr)
        EXPECT_EQ(got, nullptr) << c.spec;
      else
        EXPECT_STREQ(got, c.name) << c.spec;
    }
}

}  // namespace

// Decoding from the wire: a plain field's value is read straight into its slot; a value of a
// kind the slot does not take as it stands still reaches it through insert, or fails the
// decode as before; a field of an on-demand part makes the part only for a value that is not
// its default.
namespace wire {

struct Item {
  int spec;
  int kind;
  int number;
  int64_t wide;
  const char* text;
};

std::string recordOf(ZQ_Type type, std::initializer_list<Item> items) {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  int kind = KIND_Context, sub = type;
  EXPECT_TRUE(out.route(kind) && out.route(sub));
  for (const Item& i : items) {
    int spec = i.spec, k = i.kind;
    EXPECT_TRUE(out.route(spec) && out.route(k));
    if (k == KIND_Integer || k == KIND_Bool) {
      int v = i.number;
      EXPECT_TRUE(out.route(v));
    } else if (k == KIND_Int64 || k == KIND_Date) {
      int64_t v = i.wide;
      EXPECT_TRUE(out.route(v));
    } else {
      string v = i.text;
      EXPECT_TRUE(out.route(v));
    }
  }
  int end = SPEC_None;
  EXPECT_TRUE(out.route(end) && out.endofrecord(1));
  return std::string(memory->written().begin(), memory->written().end());
}

TEST(RecordFieldDecode, EachValueReachesItsFieldByItsOwnKindOrThroughInsert) {
  register_shared_records();
  std::string error;
  const std::string bytes = recordOf(
      KIND_Step, {{SPEC_StepName, KIND_String, 0, 0, "step.0"},
                  {SPEC_StepNumber, KIND_Bool, 1, 0, nullptr},  // an int field given a truth value
                  {SPEC_StepState, KIND_Integer, Step::RUNNING, 0, nullptr},
                  {SPEC_StepCompletionDate, KIND_Date, 0, 1700000123, nullptr},
                  {SPEC_StepGxSize, KIND_Integer, 0, 0, nullptr}});  // the part's default
  Context* made = record_bytes::decode(bytes, 0, KIND_Step, error);
  ASSERT_NE(made, nullptr) << error;
  auto* step = static_cast<Step*>(made);
  EXPECT_STREQ(step->name.data(), "step.0");
  EXPECT_EQ(step->number, 1);
  EXPECT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(step->completionDate, 1700000123);
  EXPECT_EQ(step->grallix.find(), nullptr) << "a default value made the part";
  made->rel_ref("spool");

  Context* sized = record_bytes::decode(
      recordOf(KIND_Step, {{SPEC_StepGxSize, KIND_Integer, 32, 0, nullptr}}), 0, KIND_Step, error);
  ASSERT_NE(sized, nullptr) << error;
  ASSERT_NE(static_cast<Step*>(sized)->grallix.find(), nullptr);
  EXPECT_EQ(static_cast<Step*>(sized)->grallix.find()->gxSize, 32);
  sized->rel_ref("spool");

  // A text for a number is damage, whichever way the value is read.
  EXPECT_EQ(record_bytes::decode(recordOf(KIND_Step, {{SPEC_StepState, KIND_String, 0, 0, "4"}}), 0,
                                 KIND_Step, error),
            nullptr);
}

TEST(RecordFieldDecode, ALimitIsLabelledByTheKindItWasGiven) {
  register_shared_records();
  std::string error;
  const std::string bytes = recordOf(KIND_ProcessLimit, {{SPEC_LimitKind, KIND_Integer, ZqLimit::LIMIT_CKPT_TIME, 0, nullptr},
                                                         {SPEC_LimitSoft, KIND_Int64, 0, 60, nullptr}});
  Context* made = record_bytes::decode(bytes, 0, KIND_ProcessLimit, error);
  ASSERT_NE(made, nullptr) << error;
  auto* limit = static_cast<ZqLimit*>(made);
  EXPECT_EQ(limit->soft, 60);
  EXPECT_STREQ(limit->softLabel(), "ckpt_time_soft_limit");
  EXPECT_STREQ(limit->hardLabel(), "ckpt_time_hard_limit");
  EXPECT_STREQ(ZqLimit::label(99, true), "UNKNOWN_hard_limit");
  made->rel_ref("spool");
}

}  // namespace wire

// Encoding: a table field goes out exactly as the element its fetch makes would, for every
// field of the tables a job's steps are sent with (numbers, wide numbers, dates, texts, the
// fields of on-demand parts, and the kinds still sent as elements).
namespace encode {

template <class R>
void expectSameBytes(R& record, const RecordField<R>* table) {
  for (const RecordField<R>* f = table; f->spec != SPEC_None; ++f) {
    SCOPED_TRACE(f->name);
    auto* direct = new MemoryConnection;
    auto* element = new MemoryConnection;
    ZqStream a(direct), b(element);
    ASSERT_EQ(record_fields::encode(record, f, a) && a.endofrecord(1), 1);
    Element* value = record.fetch(f->spec);
    ASSERT_NE(value, nullptr);
    int number = f->spec;
    ASSERT_TRUE(b.route(number) && value->route(b) && b.endofrecord(1));
    value->deallocate();
    // The rest of the table follows in a's record: compare the first field alone, after
    // each record's mark.
    const std::vector<char>& first = element->written();
    const std::vector<char>& all = direct->written();
    ASSERT_GT(first.size(), 4u);
    ASSERT_GE(all.size(), first.size());
    EXPECT_EQ(std::vector<char>(all.begin() + 4, all.begin() + long(first.size())),
              std::vector<char>(first.begin() + 4, first.end()));
  }
}

TEST(RecordFieldEncode, EachFieldGoesAsTheElementItsFetchMakes) {
  register_shared_records();
  Step step;
  step.get_ref("test");
  step.name = "step.0";
  step.state = Step::RUNNING;
  step.completionDate = 1700000123;
  step.grallix.make().gxSize = 32;
  expectSameBytes(step, Step::fields);
  expectSameBytes(step, Step::laterFields);
  ZqLimit limit(ZqLimit::LIMIT_CKPT_TIME);
  limit.get_ref("test");
  limit.soft = -5;
  limit.hard = int64_t(1) << 40;
  expectSameBytes(limit, ZqLimit::fields);
  StepVars vars;
  vars.get_ref("test");
  vars.className = "batch";
  expectSameBytes(vars, StepVars::fields);
}

}  // namespace encode
