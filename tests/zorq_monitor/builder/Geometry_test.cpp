// The task geometry: the typed text's check, the custom dialog's join of its node inputs, and
// the bounds on ids and nodes.
#include "zorq_monitor/builder/Geometry.h"

#include <gtest/gtest.h>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "zorq_monitor/builder/Builder.h"

namespace {

// One text per row, with the number of the problem it must give. The ids of an accepted text fill
// the range from 0 to their count minus 1, in whatever order: {(3,1) (0,2)} holds four ids and
// passes, while {(0)(2)} holds two, so 2 lies beyond 1 and gives 256.
TEST(GeometryCheck, TypedTexts) {
  struct Case {
    const char* text;
    int number;          // 0: accepted
    const char* detail;  // a part of the message, when it carries one
  } cases[] = {
      {"", 0, ""},
      {"{(0)}", 0, ""},
      {"{(0,1)(2,3)}", 0, ""},
      {"  { ( 0 , 2 ) (1) }  ", 0, ""},
      {"{(3,1) (0,2)}", 0, ""},
      {"{(0,1) (2,3)}", 0, ""},
      {"   ", 246, ""},
      {"(0)", 247, ""},
      {"{(0)", 248, ""},
      {"{(0)} x", 249, ""},
      {"{((0))}", 250, ""},
      {"{0,(1)}", 251, ""},
      {"{(0))}", 251, ""},
      {"{(0,1}", 252, ""},
      {"{}", 253, ""},
      {"{ x }", 253, ""},
      {"{(0) x (1)}", 253, ""},
      {"{(0,,1)}", 254, ""},
      {"{()}", 254, ""},
      {"{(0 1)}", 254, ""},  // ids separated by a blank only
      {"{(0,-1)}", 255, ""},
      {"{(0,a)}", 255, ""},
      {"{(0)(2)}", 256, "(0 - 2)"},  // two ids, so 2 is out of range
      {"{(0,99999999999999999999)}", 256, ""},
      {"{(0,0)}", 257, ""},
      {"{(0) x}", 258, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GeometryProblem pr = zqb_check_geometry(c.text);
    EXPECT_EQ(pr.number, c.number) << pr.text;
    EXPECT_NE(pr.text.find(c.detail), std::string::npos) << pr.text;
    // rfind with position 0 can match at the start only, so this asks whether the message begins
    // with the catalogue prefix.
    if (c.number) { EXPECT_EQ(pr.text.rfind("2539-", 0), 0u) << pr.text; }
  }
}

// Ten thousand ids in falling order still fill the range 0 to 9999. The second text holds
// 2147483648, one above the largest 32-bit int, which must give the range problem 256 and not wrap
// round to a negative id.
TEST(GeometryCheck, ALargeRangeIsCheckedWithoutSurprise) {
  std::string t = "{(";
  for (int i = 9999; i >= 0; --i) t += std::to_string(i) + (i ? "," : "");
  t += ")}";
  EXPECT_EQ(zqb_check_geometry(t).number, 0);
  EXPECT_EQ(zqb_check_geometry("{(2147483648)}").number, 256);
}

// Ids within one node input may be parted by blanks, commas or both, and they keep the order
// typed: " 1 ,, 0 " gives (1,0). Messages count nodes from 1, so a fault in the second input names
// Node 2.
TEST(GeometryJoin, NodeInputs) {
  struct Case {
    std::vector<std::string> nodes;
    int number;
    std::string out;  // the text, or the message
  } cases[] = {
      {{"0 1", "2,3"}, 0, "{(0,1)(2,3)}"},
      {{" 1 ,, 0 "}, 0, "{(1,0)}"},
      {{"0 1", "3"}, 245, "2539-165 These task IDs are missing from the specified range: 2 "},
      {{"0 1", "1"}, 244, "2539-164 Task ID 1 on Node 2 is a duplicate."},
      {{"0", ""}, 243, "2539-163 A task ID is needed for Node 2."},
      {{"0", " , "}, 243, "2539-163 A task ID is needed for Node 2."},
      {{"0", "2147483648"}, 256, "2539-176"},
      {{"0", std::to_string(ZQB_MAX_TASK_ID + 1)}, 256, "2539-176"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string text;
    std::vector<int> flags;
    const GeometryProblem pr = zqb_join_geometry(c.nodes, text, flags);
    EXPECT_EQ(pr.number, c.number);
    if (c.number == 0) {
      EXPECT_EQ(text, c.out);
      EXPECT_EQ(zqb_check_geometry(text).number, 0);  // what the dialog makes, the check takes
    } else {
      EXPECT_EQ(pr.text.rfind(c.out, 0), 0u) << pr.text;
      EXPECT_TRUE(text.empty());
      EXPECT_TRUE(flags.empty());
    }
  }
}

// Ids 0 to 600 need 601 entries and the table has 1024. The three ids in
// SaveStoresTheTextAndTheTable give 512, so the table's size says nothing about how many ids are
// in use.
TEST(GeometryJoin, TheIdTableGrowsInSteps) {
  std::string text;
  std::vector<int> flags;
  std::string ids;
  for (int i = 0; i <= 600; ++i) ids += std::to_string(i) + " ";
  ASSERT_EQ(zqb_join_geometry({ids}, text, flags).number, 0);
  EXPECT_EQ(flags.size(), 1024u);
}

// A result of 0 stands both for the text 0 and for a refused one, such as x or a number too large
// for an int. The bound itself is still accepted.
TEST(GeometryNodes, CountIsBounded) {
  EXPECT_EQ(zqb_geometry_nodes("3"), 3);
  EXPECT_EQ(zqb_geometry_nodes("0"), 0);
  EXPECT_EQ(zqb_geometry_nodes("1000000"), 0);
  EXPECT_EQ(zqb_geometry_nodes("99999999999999999999999"), 0);
  EXPECT_EQ(zqb_geometry_nodes("x"), 0);
  EXPECT_EQ(zqb_geometry_nodes(std::to_string(ZQB_MAX_GEOMETRY_NODES).c_str()), ZQB_MAX_GEOMETRY_NODES);
}

TEST(GeometrySetter, TypedRefusalIsReportedAndNotStored) {
  RecordingUi ui;
  Builder b{&ui};
  b.cmdSetTaskGeometry("{(0)(1)}");
  EXPECT_EQ(b.BuilderProcs->task_geometry, "{(0)(1)}");
  EXPECT_EQ(b.found_errors, 0);
  b.cmdSetTaskGeometry("{(0)(2)}");
  EXPECT_EQ(b.BuilderProcs->task_geometry, "{(0)(1)}");
  EXPECT_EQ(b.found_errors, 1);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].number, 256);
  // Quiet, as the reader checks: nothing shown.
  EXPECT_FALSE(b.checkGeometry("{(1)}", 1));
  EXPECT_EQ(ui.dialogs.size(), 1u);
}

TEST(GeometrySetter, SaveStoresTheTextAndTheTable) {
  RecordingUi ui;
  Builder b{&ui};
  ASSERT_TRUE(b.Build_Save_Geometry({"0 2", "1"}));
  EXPECT_EQ(b.BuilderProcs->task_geometry, "{(0,2)(1)}");
  ASSERT_EQ(b.BuilderProcs->task_id_flags.size(), 512u);
  // The table is indexed by task id: the first node names id 2, so entry 2 is set.
  EXPECT_EQ(b.BuilderProcs->task_id_flags[2], 1);
  EXPECT_FALSE(b.Build_Save_Geometry({"0", "0"}));
  // A refused save empties the id table yet leaves the last accepted text, so after a refusal the
  // two no longer go together.
  EXPECT_TRUE(b.BuilderProcs->task_id_flags.empty());
  EXPECT_EQ(b.BuilderProcs->task_geometry, "{(0,2)(1)}");
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].number, 244);
}

}  // namespace
