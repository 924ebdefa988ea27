// The interface's rules that need no display: converter keywords, menu flags, the message
// area's trimming, input filters, units, placement and the help title.
#include "zorq_monitor/MonitorCore.h"

#include <gtest/gtest.h>

using namespace xzorq;

// A keyword belongs to either the sort or the filter set, and the other lookup returns -1 for it.
// Matching is case-sensitive, so "Name" and "ALL_JOBS" are unknown, as is the empty word. Since 0
// is a real code in both sets ("name", "running_by_user"), a caller must compare with -1 and not
// test for zero.
TEST(MonitorConverters, SortAndFilterKeywords) {
  struct {
    const char* word;
    int sort, filter;
  } cases[] = {
      {"name", 0, -1},        {"state", 8, -1},       {"startd", 8, -1},
      {"dispatch", 18, -1},   {"nosort", 16, -1},     {"group", 17, -1},
      {"Name", -1, -1},       {"", -1, -1},           {"all_jobs", -1, 9},
      {"running_by_user", -1, 0}, {"all_by_group", -1, 12}, {"all_running", -1, 7},
      {"ALL_JOBS", -1, -1},   {"idle", 10, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_code(c.word), c.sort) << c.word;
    EXPECT_EQ(filter_code(c.word), c.filter) << c.word;
  }
  // Code 6 has no keyword.
  for (const char* w : {"job_id", "by_id", "6"}) EXPECT_EQ(filter_code(w), -1);
}

// The rows fit this reading: 0x400 admits GANG, 0x800 BACKFILL and 0x2000 API, and with none of
// these set the scheduler type does not matter. So 0xa400 (0x8000 + 0x2000 + 0x400) exists under
// GANG and API but not BACKFILL. 0x4000 requires a multicluster. Types match in either case, as
// "api" and "backfill" show.
TEST(MonitorMenus, SchedulerAndMulticlusterBits) {
  struct {
    unsigned flags;
    const char* type;
    bool mc, exists;
  } cases[] = {
      {0xa400, "GANG", false, true},     {0xa400, "API", false, true},
      {0xa400, "BACKFILL", false, false}, {0x8800, "BACKFILL", false, true},
      {0x8800, "gang", false, false},    {0xac00, "ZQ_DEFAULT", false, false},
      {0xac00, "api", false, true},      {0x8400, "GANG", false, true},
      {0xa800, "GANG", false, false},    {0xa800, "backfill", false, true},
      {0xc000, "GANG", false, false},    {0xc000, "GANG", true, true},
      {0x4000, "ZQ_DEFAULT", true, true}, {0, "ZQ_DEFAULT", false, true},
  };
  for (const auto& c : cases) {
    // A fresh context for each row keeps one row's settings from reaching the next.
    MenuContext ctx;
    ctx.scheduler_type = c.type;
    ctx.multicluster = c.mc;
    EXPECT_EQ(menu_entry_exists(c.flags, ctx), c.exists) << std::hex << c.flags << " " << c.type;
  }
}

// A later rule replaces the earlier result instead of being combined with it. With 0x9000, no Java
// and no xcluster, the 0x1000 rule alone gives false, yet the entry is sensitive because the
// 0x8000 rule has the last word; a logical AND of the two would fail that row.
TEST(MonitorMenus, SensitivityLastRuleDecides) {
  struct {
    unsigned flags;
    bool java, resuse, xcluster, grallix, sensitive;
  } cases[] = {
      {0x1000, false, false, false, false, false},  // Take Ckpt: Java alone decides
      {0x1000, true, false, true, false, true},
      {0x9000, false, false, false, false, true},   // the -XCluster rule overrides Java
      {0x9000, true, false, true, false, false},
      {0x8200, false, false, false, false, true},   // and resource use
      {0x8200, false, true, true, false, false},
      {0x200, false, false, false, false, false},
      {0x10000, true, true, false, false, false},
      {0x10000, false, false, true, true, true},
      {0x8000, false, false, true, false, false},
      {0, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    MenuContext ctx;
    ctx.java = c.java;
    ctx.resource_use = c.resuse;
    ctx.xcluster = c.xcluster;
    ctx.grallix = c.grallix;
    EXPECT_EQ(menu_entry_sensitive(c.flags, ctx), c.sensitive) << std::hex << c.flags;
  }
}

// 0 means "not a user option", so numbers run from 1 to 10. The whole name must match, hence no
// number for a trailing "x" or a missing digit, and the flag selects the job prefix (true) or the
// machine prefix (false).
TEST(MonitorMenus, UserOptionNumbers) {
  EXPECT_EQ(user_option_number("userJob_Option1", true), 1);
  EXPECT_EQ(user_option_number("userJob_Option10", true), 10);
  EXPECT_EQ(user_option_number("userJob_Option11", true), 0);
  EXPECT_EQ(user_option_number("userJob_Option0", true), 0);
  EXPECT_EQ(user_option_number("userJob_Option3x", true), 0);
  EXPECT_EQ(user_option_number("userMachine_Option3", true), 0);
  EXPECT_EQ(user_option_number("userMachine_Option3", false), 3);
  EXPECT_EQ(user_option_number("userJob_Option", true), 0);
}

TEST(MonitorMessages, TrimTable) {
  // The newlines of the five-line text sit at offsets 18, 37, 56, 75 and 94.
  const std::string l19 = std::string(18, 'a') + "\n";  // 19 characters a line
  const std::string five = l19 + l19 + l19 + l19 + std::string(18, 'b') + "\n";  // 95
  // Trimming starts only when size plus added exceeds max: 95 + 5 fits in 100. The newline is then
  // sought from offset added, not from the excess: adding 19 exceeds the limit by 14, but the
  // search from 19 finds offset 37, so 38 characters go.
  struct {
    std::string text;
    size_t added, max, drop;
  } cases[] = {
      {five, 10, 100, 19},                  // the first line goes, up to its newline
      {five, 5, 100, 0},                    // fits: nothing goes
      {five, 19, 100, 38},                  // the newline at offset 18 is before 19: the next
      {five, 10, 0, 0},                     // no limit
      {std::string(95, 'x'), 10, 100, 5},   // no newline: what passes the limit goes
      {std::string(95, 'x'), 200, 100, 95}, // at most the whole text
      {"abc\n", 1, 4, 4},
      {"", 10, 5, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_count(c.text, c.added, c.max), c.drop)
        << c.text.size() << " + " << c.added << " / " << c.max;
}

TEST(MonitorMessages, FileNamesAndStamps) {
  EXPECT_EQ(full_file_name("/home/u", "my.log"), "/home/u/my.log");
  EXPECT_EQ(full_file_name("/home/u", "/var/log/x"), "/var/log/x");
  // Only the length is checked, which holds in whatever time zone the test runs.
  EXPECT_EQ(time_stamp(0).size(), 14u);
  EXPECT_EQ(format("%1$s-%2$d", "a", 7), "a-7");
  // A result this long shows that the output is not cut to a small fixed buffer.
  const std::string big(100000, 'q');
  EXPECT_EQ(format("%s!", big.c_str()).size(), 100001u);
  // A tool's output is text, never a format: the printer gets it through "%s".
  EXPECT_EQ(format("%s", "%s%n"), "%s%n");
}

// The start value is the offset at which the text goes in, so rules about a first character apply
// only at 0. With data 1, F_DGT takes a leading sign there ("-5" at 0, but not "-" at 1), and
// F_NAME refuses a leading digit there yet accepts "1" at offset 2.
TEST(MonitorFilters, Table) {
  struct {
    FilterKind kind;
    long data, start;
    const char* text;
    bool ok;
  } cases[] = {
      {F_DGT, 1, 0, "-5", true},   {F_DGT, 1, 1, "-", false},  {F_DGT, 0, 0, "-5", false},
      {F_DGT, 1, 0, "5-", false},  {F_DGT, 1, 0, "+12", true}, {F_DGT, 0, 3, "123", true},
      {F_DGT_LIST, 0, 0, "1, 2,3", true}, {F_DGT_LIST, 0, 0, "1;2", false},
      {F_DGT_UNIT, 0, 0, "10 kb", true}, {F_DGT_UNIT, 0, 0, "10 KB", false},
      {F_DGT_UNIT, 0, 0, "10 x", false}, {F_DGT_MAX, 0, 0, "MAX", true},
      {F_DGT_MAX, 0, 0, "maxi", false}, {F_DGTX, 0, 0, "2x3", true},
      {F_DGTX, 0, 0, "2y3", false},   {F_ASCII, 0, 0, "plain", true},
      {F_ASCII, 0, 0, "caf\xc3\xa9", false}, {F_123, 0, 0, "2", true},
      {F_123, 0, 0, "4", false},     {F_123, 0, 1, "1", false},
      {F_123, 0, 0, "1 3", true},    {F_123, 0, 0, "12a", false},
      {F_NAME, 1, 0, "a_1", true},   {F_NAME, 1, 0, "1a", false},
      {F_NAME, 0, 0, "1a", true},    {F_NAME, 1, 2, "1", true},
      {F_NAME, 0, 0, "a-b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_allows(c.kind, c.data, c.start, c.text), c.ok)
        << c.kind << " '" << c.text << "' at " << c.start;
}

// A missing unit is valid and comes back as one space, not as an empty string. The number may be
// missing too ("mb"), and blanks around the unit are ignored, but further text after it fails.
TEST(MonitorUnits, GetUnitValue) {
  struct {
    const char* text;
    bool ok;
    const char* unit;
  } cases[] = {
      {"10 kb", true, "kb"}, {"10", true, " "},     {"10   ", true, " "}, {"   ", true, " "},
      {"10 kx", false, ""},  {"10 kb x", false, ""}, {"5w", true, "w"},   {"7 gw", true, "gw"},
      {"3 b", true, "b"},    {"3 q", false, ""},     {"mb", true, "mb"},  {"10 kb ", true, "kb"},
  };
  for (const auto& c : cases) {
    std::string u;
    EXPECT_EQ(get_unit_value(c.text, u), c.ok) << c.text;
    // The unit is compared only on success; what a failed call leaves in the string is not part of
    // the contract tested here.
    if (c.ok) {
      EXPECT_EQ(u, c.unit) << c.text;
    }
  }
  EXPECT_EQ(get_int_value("12 kb"), "12");
  EXPECT_EQ(get_int_value("12kb"), "12");
}

// A window reaching past the edge moves to screen minus width: 900 + 200 exceeds 1024, so it goes
// to 824. The values 824 and 825 test both sides of that limit.
TEST(MonitorWindows, ClampAndHelpTitle) {
  EXPECT_EQ(clamp_to_screen(900, 200, 1024), 824);  // the right edge on the screen's edge
  EXPECT_EQ(clamp_to_screen(824, 200, 1024), 824);
  EXPECT_EQ(clamp_to_screen(825, 200, 1024), 824);
  EXPECT_EQ(clamp_to_screen(10, 200, 1024), 10);
  // The title takes the first line of the help text without its leading blanks; an empty text
  // still leaves the colon and space.
  EXPECT_EQ(help_title("xzorq", "Help", " \t Overview\nmore"), "xzorq Help: Overview");
  EXPECT_EQ(help_title("xzorq", "Help", "Title only"), "xzorq Help: Title only");
  EXPECT_EQ(help_title("xzorq", "Help", ""), "xzorq Help: ");
}
