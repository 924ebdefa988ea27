// Reading requirement and preference expressions back into the builder's items: which
// expressions the items can hold, and what the walk sets.
#include "zorq_monitor/builder/ExprReader.h"

#include <gtest/gtest.h>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "zorq_monitor/builder/JobWriter.h"

namespace {

// Tests two stages that turn expression text into builder items: display_requirements classes a
// scanned tree by a result code and an adapter count, and build_parse_requirements walks a tree of
// class 0 and sets the items. Scanned owns the tree for the length of a scope. The fixture's walk
// joins the stages in the order they need, classing first and walking after, on one Builder whose
// items the tests then read. The last test goes full circle, from items through JobWriter's text
// and back.
struct Scanned {
  EXPR* e;
  explicit Scanned(const char* t) : e(scan(t)) {}
  // A copy of Scanned would free the same tree twice, so keep it local and pass only e.
  ~Scanned() { free_expr(e); }
};

TEST(ExprClass, Classes) {
  struct Case {
    const char* text;
    // Selects the rules too: a version with == is class 4 as a requirement but 0 as a preference.
    int which;
    // 0 means that the items can hold the expression. In these rows 16 comes with Speed, a name
    // without an item, and 4 with other misfits such as a wrong operator, an || or a missing
    // constant.
    int result;
    // Terms counted until the classing gives up: with Speed between two adapters the count is 1,
    // without it 2.
    int adapters;
  } cases[] = {
      {"(Arch == \"x86_64\") && (Memory >= 1024)", ZQB_REQUIREMENTS, 0, 0},
      {"(Memory >= 512) && (Memory >= 1024)", ZQB_REQUIREMENTS, 4, 0},  // the same item twice
      {"(Memory == 512)", ZQB_REQUIREMENTS, 4, 0},
      {"(Arch != \"x86_64\")", ZQB_REQUIREMENTS, 4, 0},
      {"(Speed >= 2)", ZQB_REQUIREMENTS, 16, 0},
      {"(Arch == \"a\") || (OpSys == \"b\")", ZQB_REQUIREMENTS, 4, 0},
      {"(Memory >= 512 + 1)", ZQB_REQUIREMENTS, 4, 0},
      {"(Arch == \"a\") && (Arch == \"b\")", ZQB_REQUIREMENTS, 0, 0},  // the writer's two words
      {"(Machine == {\"n1\" \"n2\"})", ZQB_REQUIREMENTS, 0, 0},
      {"(Pool == 7) && (Disk >= 10) && (Connectivity >= 0.5)", ZQB_REQUIREMENTS, 0, 0},
      {"(ZQ_Version >= \"3.5\")", ZQB_REQUIREMENTS, 0, 0},
      {"(ZQ_Version == \"3.5\")", ZQB_REQUIREMENTS, 4, 0},
      {"(ZQ_Version == \"3.5\")", ZQB_PREFERENCES, 0, 0},
      {"(Adapter == \"hps_user\")", ZQB_REQUIREMENTS, 0, 1},
      {"(Adapter == \"a\") && (Adapter == \"b\")", ZQB_REQUIREMENTS, 4, 2},
      {"(Memory >= 1) && (Speed >= 2)", ZQB_REQUIREMENTS, 16, 0},
      {"(Adapter == \"a\") && (Speed >= 2) && (Adapter == \"b\")", ZQB_REQUIREMENTS, 16, 1},
      {"Memory", ZQB_REQUIREMENTS, 4, 0},
      {"(Arch == OpSys)", ZQB_REQUIREMENTS, 4, 0},  // no constant to hold
      {"(Memory >= TRUE)", ZQB_REQUIREMENTS, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scanned s(c.text);
    ASSERT_NE(s.e, nullptr);
    // Starts at -1 so that an expected 0 proves the count was written.
    int adapters = -1;
    EXPECT_EQ(display_requirements(s.e, c.which, adapters), c.result);
    EXPECT_EQ(adapters, c.adapters);
  }
  int adapters = -1;
  EXPECT_EQ(display_requirements(nullptr, ZQB_REQUIREMENTS, adapters), 0);
}

TEST(ExprClass, StripSet) {
  EXPECT_EQ(build_strip_set("{\"a\" \"b\"}"), "a b");
  EXPECT_EQ(build_strip_set("  {  \"a\"   \"b\"  }  "), "a b");
  EXPECT_EQ(build_strip_set("{}"), "");
}

class ExprWalk : public ::testing::Test {
 protected:
  // The builder takes the window and the reader takes the builder, so these three must stay in
  // this order.
  RecordingUi ui;
  Builder b{&ui};
  ExprReader r{b};
  std::vector<std::string> adapters;
  void SetUp() override {
    r.adapter_to_network = [this](const std::string& a) { adapters.push_back(a); };
  }
  void walk(const char* t, int which, int show = 1) {
    Scanned s(t);
    ASSERT_NE(s.e, nullptr) << t;
    int n = 0;
    // Walks only what the items can hold. A failed ASSERT leaves this helper, not the calling
    // test.
    ASSERT_EQ(display_requirements(s.e, which, n), 0) << t;
    r.build_parse_requirements(s.e, which, show);
  }
  const Proc& p() const { return *b.BuilderProcs; }
};

TEST_F(ExprWalk, ItemsOfRequirements) {
  walk("(Arch == \"x86_64\") && (Memory >= 1024)", ZQB_REQUIREMENTS);
  EXPECT_EQ(p().ReqArchitecture, "x86_64 ");
  EXPECT_EQ(p().ReqMemory, "1024");
  EXPECT_EQ(p().PrfArchitecture, "");
}

TEST_F(ExprWalk, SetsAndRepeatedWordsJoin) {
  walk("(Arch == {\"a\" \"b\"}) && (Machine == {\"n1\" \"n2\"} ) && (Feature == \"gpu\") && "
       "(Feature == \"fast\")",
       ZQB_REQUIREMENTS);
  EXPECT_EQ(p().ReqArchitecture, "a b");
  EXPECT_EQ(p().ReqMachine, "n1 n2");
  // Words from separate terms are appended, each followed by a blank: "gpu " and then "gpu fast ".
  // A set is stored as one text without a final blank.
  EXPECT_EQ(p().ReqFeature, "gpu fast ");
}

TEST_F(ExprWalk, EveryItemOfPreferences) {
  walk("(OpSys == \"Linux\") && (Disk >= 10) && (LargePageMemory >= 2) && (TotalMemory >= 3) && "
       "(Pool == 7) && (Connectivity >= 0.5) && (ZQ_Version == \"3.5\")",
       ZQB_PREFERENCES);
  EXPECT_EQ(p().PrfOpSys, "Linux ");
  EXPECT_EQ(p().PrfDisk, "10");
  EXPECT_EQ(p().PrfLargeMemory, "2");
  EXPECT_EQ(p().PrfTotalMemory, "3");
  EXPECT_EQ(p().PrfPool, "7");
  EXPECT_EQ(p().PrfConnectivity, "0.5");
  EXPECT_EQ(p().PrfZQ_Version, "3.5");
  EXPECT_EQ(p().ReqOpSys, "");
}

TEST_F(ExprWalk, UnquotedVersionIsReportedAndNotStored) {
  // An unquoted 3.5 still classes as 0, so the walk itself has to catch it.
  walk("(ZQ_Version >= 3.5)", ZQB_REQUIREMENTS);
  EXPECT_EQ(p().ReqZQ_Version, "");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].number, 239);
}

TEST_F(ExprWalk, AdapterPreferenceIsRefusedAdapterRequirementGoesToTheNetwork) {
  walk("(Adapter == \"hps_user\")", ZQB_PREFERENCES);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].number, 209);
  EXPECT_TRUE(adapters.empty());
  walk("(Adapter == \"hps_user\")", ZQB_REQUIREMENTS);
  EXPECT_EQ(adapters, (std::vector<std::string>{"hps_user"}));
  EXPECT_EQ(ui.dialogs.size(), 1u);
}

TEST_F(ExprWalk, GrallixSetsOnlyItsMemory) {
  b.cmdSetJobType(2);
  // Under ZQB_GRALLIX memory goes to GXReqMemory instead of ReqMemory, and the other terms are
  // passed over.
  walk("(Memory >= 256) && (Arch == \"x\") && (Machine == \"m\")", ZQB_GRALLIX);
  EXPECT_EQ(p().GXReqMemory, "256");
  EXPECT_EQ(p().ReqArchitecture, "");
  EXPECT_EQ(p().ReqMachine, "");
  EXPECT_EQ(p().ReqMemory, "");
}

// The accumulators hold what the expression gives, however long.
TEST_F(ExprWalk, LongMachineListIsKeptWhole) {
  std::string set = "(Machine == {";
  std::string words;
  for (int i = 0; i < 400; ++i) {
    set += "\"node" + std::to_string(i) + "\" ";
    words += (i ? " node" : "node") + std::to_string(i);
  }
  set += "})";
  walk(set.c_str(), ZQB_REQUIREMENTS);
  // Guards the test's own input: 2690 characters of names and 399 blanks make 3089, well beyond
  // 1024.
  EXPECT_GT(words.size(), 1024u);
  EXPECT_EQ(p().ReqMachine, words);
}

// The items the writer joins are what the walk gives back.
TEST_F(ExprWalk, WrittenItemsReadBack) {
  Builder src;
  src.cmdSetReqArchitecture("x86_64 ppc64");
  src.cmdSetReqOpSys("Linux");
  src.cmdSetReqMemory("512");
  src.cmdSetReqMachine("node1 node2");
  src.cmdSetReqPool("7");
  src.cmdSetReqZQ_Version("3.5");
  src.cmdSetReqDisk("100");
  src.cmdSetPrfZQ_Version("3.5");
  src.cmdSetPrfConnectivity("2");
  JobWriter w(src);
  w.buildExpressions(*src.BuilderProcs);
  walk(src.BuilderProcs->requirements.c_str(), ZQB_REQUIREMENTS);
  walk(src.BuilderProcs->preferences.c_str(), ZQB_PREFERENCES);
  const Proc& s = *src.BuilderProcs;
  // The final blank shows that these words came back as separate terms; the machines came back as
  // one set.
  EXPECT_EQ(p().ReqArchitecture, s.ReqArchitecture + " ");
  EXPECT_EQ(p().ReqOpSys, s.ReqOpSys + " ");
  EXPECT_EQ(p().ReqMemory, s.ReqMemory);
  EXPECT_EQ(p().ReqMachine, s.ReqMachine);
  EXPECT_EQ(p().ReqPool, s.ReqPool);
  EXPECT_EQ(p().ReqZQ_Version, s.ReqZQ_Version);
  EXPECT_EQ(p().ReqDisk, s.ReqDisk);
  EXPECT_EQ(p().PrfZQ_Version, s.PrfZQ_Version);
  EXPECT_EQ(p().PrfConnectivity, s.PrfConnectivity);
  JobWriter again(b);
  again.buildExpressions(*b.BuilderProcs);
  // Writing again gives the same text, so the final blanks make no difference to the writer.
  EXPECT_EQ(b.BuilderProcs->requirements, s.requirements);
  EXPECT_EQ(b.BuilderProcs->preferences, s.preferences);
}

}  // namespace
