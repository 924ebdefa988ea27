// zqclass's cells, text helpers, tables and notes on class records made here: the values the
// loopback fixture's classes cannot reach (names past the column, slot counts past 9999,
// unlimited and undefined limits) and the note forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "commands/zqclass/ClassListing.h"
#include "lib/model/ZqClass.h"
#include "lib/object/Element.h"
#include "tests/commands/Printed.h"
#include "zqapi/log/Printer.h"

namespace {

using zqtest::printed;

// The six cells of a standard row, cut at the default column bounds and stripped.
std::vector<std::string> cells(const std::string& row) {
  static const int bounds[][2] = {{0, 15}, {16, 14}, {31, 14}, {46, 5}, {52, 5}, {58, 1000}};
  std::vector<std::string> out;
  for (const auto& b : bounds) {
    std::string c = row.size() > static_cast<size_t>(b[0]) ? row.substr(b[0], b[1]) : "";
    c.erase(0, c.find_first_not_of(' '));
    c.erase(c.find_last_not_of(' ') + 1);
    out.push_back(c);
  }
  return out;
}

class ClassListing : public testing::Test {
 protected:
  void SetUp() override {
    MyName = const_cast<char*>("zqclass");
    W_option = 0;
    Verbose = 0;
    Selected_Classes = nullptr;
    create_constraint_vectors();
    init_default_disp_recs();
  }
  void TearDown() override {
    for (ZqClass* c : made) c->rel_ref(nullptr);
    W_option = 0;
    Selected_Classes = nullptr;
  }
  ZqClass* cls(const char* name, int free_slots, int max_slots, int constraints = 0,
               int64_t job_cpu = -1, int64_t cpu = -1, const char* comment = "") {
    auto* c = new ZqClass;
    c->get_ref(nullptr);
    c->name = name;
    c->free_slots = free_slots;
    c->maximum_slots = max_slots;
    c->constraints = constraints;
    c->limits[2 * ZqClass::LIM_JOB_CPU] = job_cpu;
    c->limits[2 * ZqClass::LIM_CPU] = cpu;
    c->comment = comment;
    made.push_back(c);
    return c;
  }
  std::vector<ZqClass*> made;
};

TEST_F(ClassListing, TheCellsOfARow) {
  struct Case {
    const char* what;
    const char* name;
    int64_t job_cpu, cpu;
    int free_slots, max_slots;
    const char* description;
    std::vector<std::string> shown;
  };
  const std::string long256(256, 'd'), long257(257, 'd');
  const Case cases[] = {
      {"a name of 15 fits; limits as times", "abcdefghijklmno", 3600, 59, 3, 4, "plain",
       {"abcdefghijklmno", "01:00:00", "00:00:59", "3", "4", "plain"}},
      {"a name of 16 is cut to 14 and a dash", "abcdefghijklmnop", 0, 90061, 0, 0, "",
       {"abcdefghijklmn-", "00:00:00", "1+01:01:01", "0", "0", ""}},
      {"data_stage gets a star", "data_stage", -1, -1, 1, 1, "", {"*data_stage", "undefined",
       "undefined", "1", "1", ""}},
      {"slots: 10000 is 9999+, 9999 itself, -3 is 0", "s", 2147483646, 2147483647, 10000, 9999,
       "", {"s", "24855+03:14:06", "unlimited", "9999+", "9999", ""}},
      {"negative slots are 0; past the largest time unlimited", "s", 4294967296, -1, -3, -1, "",
       {"s", "unlimited", "undefined", "0", "0", ""}},
      {"a description of 256 is whole", "s", -1, -1, 0, 0, long256.c_str(),
       {"s", "undefined", "undefined", "0", "0", long256}},
      {"one of 257 is cut to 255 and a dash", "s", -1, -1, 0, 0, long257.c_str(),
       {"s", "undefined", "undefined", "0", "0", long256.substr(0, 255) + "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    init_default_disp_recs();
    const string row = FormatClassShortRecord(FORMAT_ROW, c.name, c.job_cpu, c.cpu,
                                              c.free_slots, c.max_slots, c.description);
    EXPECT_EQ(cells(row.data()), c.shown) << row.data();
  }
}

TEST_F(ClassListing, WideColumnsShowEveryValueWhole) {
  // Without -W the name and the slot counts are cut to their columns.
  std::vector<ZqClass*> classes = {cls("a_class_name_of_21_ch", 10000, 123456, 0, 60, -1, "x")};
  const std::string narrow = printed([&] { DisplayClasses(classes, 0); });
  EXPECT_EQ(narrow,
            "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
            "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
            "--------------- -------------- -------------- ----- ----- ---------------------\n"
            "a_class_name_o-       00:01:00      undefined 9999+ 9999+ x                    \n");
  W_option = 1;
  init_default_disp_recs();
  const std::string wide = printed([&] { DisplayClasses(classes, 0); });
  EXPECT_EQ(wide,
            "Name                       MaxJobCPU     MaxProcCPU  Free    Max Description          \n"
            "                          d+hh:mm:ss     d+hh:mm:ss Slots  Slots                      \n"
            "--------------------- -------------- -------------- ----- ------ ---------------------\n"
            "a_class_name_of_21_ch       00:01:00      undefined 10000 123456 x                    \n");
}

TEST_F(ClassListing, RemoveQuotes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{nullptr, ""},        {"plain", "plain"},  {"\"quoted\"", "quoted"},
               {"\"open", "open"},    {"\"", ""},          {"\"\"", ""},
               {"in \"side\"", "in \"side\""}, {"\"a\"b\"", "a\"b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_STREQ(RemoveQuotes(c.in), c.out);
  }
  // The buffer grows for a longer text than the last.
  const std::string big = "\"" + std::string(5000, 'q') + "\"";
  EXPECT_EQ(std::string(RemoveQuotes(big.c_str())), std::string(5000, 'q'));
}

TEST_F(ClassListing, UserNamesArePaddedToTheirField) {
  struct Case {
    const char* name;
    int width;
    std::string out;
  } cases[] = {
      {"bob", 20, std::string(12, ' ') + "User bob"},
      {"fourteen_chars", 20, " User fourteen_chars"},
      {"fifteen_chars_x", 20, "User fifteen_chars_x"},
      {"sixteen_chars_xy", 20, "User sixteen_chars_x"},
      {"", 20, std::string(15, ' ') + "User "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* got = pad_class_user_name(c.name, c.width);
    EXPECT_EQ(std::string(got), c.out);
    EXPECT_EQ(std::string(got).size(), 20u);
    free(got);
  }
}

// Values from a peer that do not fit the record are not read past.
TEST_F(ClassListing, ARecordKeepsItsShapeAgainstAPeersLists) {
  ZqClass* c = cls("s", 0, 0, 0, 60, 30);
  SimpleVector<int64_t> three;
  for (int64_t v : {1, 2, 3}) three.insert(v);
  Element* e = Element::allocate_array(KIND_Int64, three);
  EXPECT_TRUE(c->insertDecoded(SPEC_ClassLimits, e));
  EXPECT_EQ(c->limits.size(), 2 * ZqClass::LIMIT_COUNT);
  EXPECT_EQ(c->hard(ZqClass::LIM_JOB_CPU), 60);
  // Two users named, limits for one.
  c->user_names.insert(string("alice"));
  c->user_names.insert(string("bob"));
  for (int v : {1, 2, 3, 4}) c->user_limits.insert(v);
  EXPECT_EQ(c->user_limit(0, ZqClass::MAX_TOTAL_TASKS), 4);
  EXPECT_EQ(c->user_limit(1, ZqClass::MAXIDLE), -1);
}

TEST_F(ClassListing, StringsToString) {
  Vector<string> none(0, 5), two(0, 5);
  EXPECT_STREQ(strings_to_string(none), "");
  two.insert(string("a"));
  two.insert(string("b"));
  EXPECT_STREQ(strings_to_string(two), "a b ");
}

const std::string kRule(80, '-');

TEST_F(ClassListing, NotesNameTheConstrainedClasses) {
  using ZC = ZqClass;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> classes;  // name, constraint bits
    std::vector<const char*> selected;                // empty: the global form
    std::string notes;
  };
  const Case cases[] = {
      {"none constrained: no rule either", {{"a", 0}, {"b", 0}}, {}, ""},
      {"one class: the singular notes",
       {{"a", ZC::FREE_BY_MAXJOBS}},
       {},
       kRule + "\n\"Free Slots\" value of the class \"a\" is constrained by the MAXJOBS limit.\n"},
      {"two classes: the plural note, quoted, in query order",
       {{"b", ZC::FREE_BY_STARTERS | ZC::MAX_BY_STARTERS}, {"a", ZC::FREE_BY_STARTERS}},
       {},
       kRule +
           "\n\"Maximum Slots\" value of the class \"b\" is constrained by the MAX_STARTERS "
           "limit(s).\n"
           "\"Free Slots\" values of the classes \"b\", \"a\" are constrained by the "
           "MAX_STARTERS limit(s).\n"},
      {"class list: command-line order, a name given twice listed twice",
       {{"a", ZC::FREE_BY_STARTERS}, {"b", ZC::FREE_BY_STARTERS}, {"c", ZC::FREE_BY_MAXJOBS}},
       {"b", "a", "b"},
       kRule +
           "\n\"Free Slots\" values of the classes \"b\", \"a\", \"b\" are constrained by the "
           "MAX_STARTERS limit(s).\n"},
      {"class list: a vector without a selected name is left out",
       {{"a", ZC::FREE_BY_STARTERS}, {"c", ZC::FREE_BY_MAXJOBS}},
       {"c"},
       kRule + "\n\"Free Slots\" value of the class \"c\" is constrained by the MAXJOBS limit.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZqClass*> classes;
    for (const auto& [name, bits] : c.classes) classes.push_back(cls(name, 1, 1, bits));
    std::vector<char*> selected;
    for (const char* s : c.selected) selected.push_back(const_cast<char*>(s));
    selected.push_back(nullptr);
    Selected_Classes = c.selected.empty() ? nullptr : selected.data();
    printed([&] { DisplayClasses(classes, 0); });  // the table fills the notes' vectors
    const std::string out = printed([&] {
      if (Selected_Classes)
        DisplayConstrainedClassListInfo();
      else
        DisplayConstrainedGlobalInfo();
    });
    EXPECT_EQ(out, c.notes);
    // The notes of one pass do not carry into the next.
    EXPECT_EQ(classes_with_freevalue_limited_by_max_starters->size(), 0);
    EXPECT_EQ(printed([] { DisplayConstrainedGlobalInfo(); }), "");
  }
}

}  // namespace
