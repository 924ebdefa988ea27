/*
 * Feeds statements of the form name(amount) to ParseConsumableResourceNameCount and compares the
 * parsed entries, in order, with those listed beside the text. Texts that parse go through
 * expectEntries; there a bad name or amount does not fail the parse but sets a mark on its own
 * entry. Texts that break the form itself go through a separate loop, which expects an error code
 * and an emptied result. The name check is also called directly.
 */
#include "zqapi/util/ConsumableResource.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct Want {
  const char* name;
  int64_t amount;
  int name_marks;
  int value_marks;
};

void expectEntries(const char* text, std::initializer_list<Want> want) {
  std::vector<ConsumableResourceEntry> got;
  int count = -1;
  ASSERT_EQ(ParseConsumableResourceNameCount(text, got, &count), CONS_PARSE_OK) << text;
  ASSERT_EQ(count, static_cast<int>(want.size())) << text;
  // These size checks must stay fatal, because the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size()) << text;
  size_t i = 0;
  for (const Want& w : want) {
    EXPECT_STREQ(got[i].name, w.name) << text;
    EXPECT_EQ(got[i].amount, w.amount) << text << " " << w.name;
    EXPECT_EQ(got[i].name_marks, w.name_marks) << text << " " << w.name;
    EXPECT_EQ(got[i].value_marks, w.value_marks) << text << " " << w.name;
    i++;
  }
}

}  // namespace

TEST(ConsumableResources, ReadsGoodStatements) {
  expectEntries("", {});
  expectEntries("   ", {});
  expectEntries("ConsumableCpus(2) licA(1)", {{"ConsumableCpus", 2, 0, 0}, {"licA", 1, 0, 0}});
  expectEntries("  ConsumableCpus ( 4 )licA(0)", {{"ConsumableCpus", 4, 0, 0}, {"licA", 0, 0, 0}});
  // Memory is counted in megabytes; units scale it, part megabytes round up.
  expectEntries("ConsumableMemory(512) ConsumableVirtualMemory(2 gb) ConsumableLargePageMemory(1kb)",
                {{"ConsumableMemory", 512, 0, 0},
                 {"ConsumableVirtualMemory", 2048, 0, 0},
                 {"ConsumableLargePageMemory", 1, 0, 0}});
  // A W unit counts as eight bytes here: 1 GW is 8 * 1024 = 8192 megabytes. Repeats are found
  // regardless of case, and the later entry carries the mark.
  expectEntries("ConsumableMemory(3 MB) consumablememory(1 GW)",
                {{"ConsumableMemory", 3, 0, 0}, {"consumablememory", 8192, CONS_NAME_REPEATED, 0}});
}

TEST(ConsumableResources, MarksBadEntriesButKeepsTheRest) {
  expectEntries("1cpu(2) ConsumableCpus(2) ConsumableCpus(3)",
                {{"1cpu", 2, CONS_NAME_INVALID, 0},
                 {"ConsumableCpus", 2, 0, 0},
                 {"ConsumableCpus", 3, CONS_NAME_REPEATED, 0}});
  // A refused amount reads as 0. licD fails because of its unit, which memory names accept, and zb
  // is no known unit even for memory.
  expectEntries("licA() licB(x) licC(-1) licD(2 gb) ConsumableMemory(2 zb)",
                {{"licA", 0, 0, CONS_VALUE_INVALID},
                 {"licB", 0, 0, CONS_VALUE_INVALID},
                 {"licC", 0, 0, CONS_VALUE_INVALID},
                 {"licD", 0, 0, CONS_VALUE_INVALID},
                 {"ConsumableMemory", 0, 0, CONS_VALUE_INVALID}});
  // INT64_MAX itself fits and stays unmarked, while one more is clamped. In the last entry the
  // digits fit and the scaling by eb overflows.
  expectEntries("licA(9223372036854775807) licB(9223372036854775808) ConsumableMemory(9223372036854775807 eb)",
                {{"licA", INT64_MAX, 0, 0},
                 {"licB", INT64_MAX, 0, CONS_VALUE_CLAMPED},
                 {"ConsumableMemory", INT64_MAX, 0, CONS_VALUE_CLAMPED}});
  expectEntries("licA(123456789012345678901234567890)", {{"licA", INT64_MAX, 0, CONS_VALUE_CLAMPED}});
}

TEST(ConsumableResources, RefusesTextsWithoutTheStatementForm) {
  for (const char* text : {"ConsumableCpus", "ConsumableCpus 2", "ConsumableCpus(2", "(2)", "a(1) b",
                           "a(1) (2)"}) {
    // The vector starts with three entries, so an empty result proves that the parser cleared it.
    // For "a(1) b" the good first entry must go too.
    std::vector<ConsumableResourceEntry> got(3);
    int count = -1;
    EXPECT_EQ(ParseConsumableResourceNameCount(text, got, &count), CONS_PARSE_SYNTAX) << text;
    EXPECT_TRUE(got.empty()) << text;
    EXPECT_EQ(count, 0) << text;
  }
}

TEST(ConsumableResources, ChecksNames) {
  EXPECT_TRUE(IsAValidConsumableResourceName("ConsumableCpus"));
  EXPECT_TRUE(IsAValidConsumableResourceName("lic_A-2.x"));
  EXPECT_FALSE(IsAValidConsumableResourceName("2lic"));
  EXPECT_FALSE(IsAValidConsumableResourceName("lic A"));
  EXPECT_FALSE(IsAValidConsumableResourceName("lic$"));
  EXPECT_FALSE(IsAValidConsumableResourceName(""));
  EXPECT_FALSE(IsAValidConsumableResourceName(nullptr));
}
