// The number lookup of a record's field table: every number of a table is found at its first
// entry, numbers it lacks are not, and two tables of one class answer each for itself.
#include <gtest/gtest.h>

#include "lib/model/RecordFields.h"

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
