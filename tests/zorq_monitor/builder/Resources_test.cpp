// The resources statement both ways: composed from the builder's inputs, with the memory
// resources' number and unit, and read back into them.
#include "zorq_monitor/builder/Resources.h"

#include <gtest/gtest.h>

namespace {

// Position ties a value to its name throughout the tables: {"2", "512 mb", ""} gives 2 to
// ConsumableCpus, 512 mb to ConsumableMemory and nothing to Licenses. The asterisk is part of the
// list entry only; composed text and messages show the name without it.
const std::vector<std::string> kNames = {"ConsumableCpus", "ConsumableMemory*", "Licenses"};

// An empty or all-blank value leaves its resource out, and each resource written is followed by
// one space. A number typed without a unit keeps a space in the unit's place, so "512" becomes
// "ConsumableMemory(512 )".
TEST(ResourcesCompose, Table) {
  const struct {
    std::vector<std::string> values;
    // Decides whether zero CPUs are refused: with 1 a "0" ends in refusal 266, with 0 it is
    // written as ConsumableCpus(0).
    int cpus_check;
    const char* text;  // the statement, or the refusal's text
    int number;        // 0 when taken
  } cases[] = {
      {{"2", "512 mb", ""}, 0, "ConsumableCpus(2) ConsumableMemory(512mb) ", 0},
      {{"", "512", ""}, 0, "ConsumableMemory(512 ) ", 0},
      {{"", "", "  "}, 0, "", 0},
      {{"0", "", "3"}, 0, "ConsumableCpus(0) Licenses(3) ", 0},
      {{"0", "", ""}, 1, "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.", 266},
      {{"-1", "", ""}, 0,
       "2539-121 The resource requirement ConsumableCpus must have a value greater than or equal to zero.", 304},
      {{"", "512 qb", ""}, 0, "2539-189 Unexpected value 512 qb is found in input field for ConsumableMemory.", 269},
      {{"", "0 mb", ""}, 0, "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.",
       266},
      {{"", "mb", ""}, 0,
       "2539-190 The value mb in the input field for ConsumableMemory does not start with an integer.", 270},
  };
  for (const auto& c : cases) {
    // A known starting text, so that a refusal can be shown to leave the caller's string
    // untouched.
    std::string out = "unchanged";
    ResourceRefusal r;
    const bool ok = zqb_compose_resources(kNames, c.values, c.cpus_check, out, r);
    EXPECT_EQ(ok, c.number == 0) << c.text;
    if (ok)
      EXPECT_EQ(out, c.text);
    else {
      EXPECT_EQ(r.number, c.number) << c.text;
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(out, "unchanged");
    }
  }
}

// Names match without regard to case, blanks before the parenthesis are accepted, and "512 mb" is
// read back as "512mb". An undefined resource or an unknown unit is reported but does not fail the
// read: "512 zz" still returns 0 and keeps 512.
TEST(ResourcesRead, Table) {
  const struct {
    const char* text;
    int rc;
    std::vector<std::string> values;
    const char* message;  // the last one reported, "" for none
  } cases[] = {
      {"ConsumableCpus(4) Other(2)", 0, {"4", "", ""},
       "2539-188 The consumable resource Other is not defined.  It is ignored.\n"},
      {"consumablememory(512 mb) Licenses (3)", 0, {"", "512mb", "3"}, ""},
      {"ConsumableMemory(512 zz)", 0, {"", "512", ""},
       "2539-189 Unexpected value zz is found in input field for ConsumableMemory.\n"},
      {"4 ConsumableCpus(4)", -1, {"", "", ""}, "2539-191 Syntax error in resource requirement: 4 ConsumableCpus(4).\n"},
      {"Licenses", -1, {"", "", ""}, "2539-184 The resource requirement Licenses does not have a value.\n"},
      {"Licenses()", -1, {"", "", ""},
       "2539-185 The resource requirement Licenses does not have a valid value: ().\n"},
      {"ConsumableMemory(0)", -1, {"", "", ""},
       "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n"},
      {"Licenses(3", -1, {"", "", "3"},
       "2539-187 The value of the resource requirement Licenses is not followed by a \")\".\n"},
      {"Li$cense(3)", -1, {"", "", ""}, "2539-200 The string \"Li$cense\" is not a valid consumable resource name.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> values;
    // Each report overwrites the one before, and an empty string at the end means nothing was
    // reported.
    std::string last;
    const int rc = zqb_read_resources(c.text, kNames, 0, values, [&](int, const std::string& t) { last = t; });
    EXPECT_EQ(rc, c.rc) << c.text;
    // Values are compared after a successful read only, so the values column of a row with -1 has
    // no effect.
    if (rc == 0) { EXPECT_EQ(values, c.values) << c.text; }
    EXPECT_EQ(last, c.message) << c.text;
  }
  // With the consumable CPU check on, ConsumableCpus(0) is refused; off, it is read.
  std::vector<std::string> values;
  EXPECT_EQ(zqb_read_resources("ConsumableCpus(0)", kNames, 1, values, [](int, const std::string&) {}), -1);
  EXPECT_EQ(zqb_read_resources("ConsumableCpus(0)", kNames, 0, values, [](int, const std::string&) {}), 0);
  EXPECT_EQ(values[0], "0");
}

}  // namespace
