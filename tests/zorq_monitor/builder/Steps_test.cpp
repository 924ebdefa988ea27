// The builder's step list: the moves and their refusals, deleting and adding at either end,
// and random sequences of operations keeping the counts and links right.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "zorq_monitor/builder/Builder.h"

namespace {

// A window that counts its commits and shows, and remembers the last step it showed.
struct StepsUi : RecordingUi {
  // The counters run from construction on, setup calls included; a test that measures a single
  // operation has to reset them first.
  int commits = 0, clears = 0, shows = 0;
  const Proc* shown = nullptr;
  // Must be set before the first operation that shows a step, because showStep reads through it.
  // The Builder needs the window's address to be constructed, so the link back can only be made
  // afterwards.
  Builder* b = nullptr;
  void commitWindow() override { ++commits; }
  void clearWindow() override { ++clears; }
  void showStep() override {
    ++shows;
    // Taken at the moment of the call, so a show made before the builder changed its current step
    // would leave the wrong step here.
    shown = b->BuilderProcs;
  }
};

// The chain's links, counts and current position agree; the failure names what does not.
::testing::AssertionResult chainIsSound(const Builder& b) {
  // A builder holds at least one step, so an empty chain fails too; the null test has to come
  // first.
  if (b.First_Proc == nullptr || b.First_Proc->prev != nullptr)
    return ::testing::AssertionFailure() << "first step has a prev";
  // Places count from 1 like Step_Num, which leaves 0 free to mean that the current step was not
  // met on the walk.
  int length = 0, position = 0;
  for (const Proc* p = b.First_Proc; p; p = p->next) {
    ++length;
    if (p == b.BuilderProcs) position = length;
    if (p->next && p->next->prev != p)
      return ::testing::AssertionFailure() << "step " << length << "'s next does not point back";
    // Bounds the walk. The random test starts with one step and adds at most one in each of 400
    // operations, so a proper chain stays at 401 or fewer.
    if (length > 100000) return ::testing::AssertionFailure() << "the chain is a loop";
  }
  if (length != b.Total_Num_Steps)
    return ::testing::AssertionFailure() << "Total_Num_Steps " << b.Total_Num_Steps << ", chain "
                                         << length;
  if (position == 0) return ::testing::AssertionFailure() << "the current step is not in the chain";
  if (position != b.Step_Num)
    return ::testing::AssertionFailure() << "Step_Num " << b.Step_Num << ", position " << position;
  return ::testing::AssertionSuccess();
}

class StepsTest : public ::testing::Test {
 protected:
  // Declared before the builder, which is given its address: members are constructed in this order
  // and destroyed in reverse, so the window outlives the builder.
  StepsUi ui;
  Builder b{&ui};
  void SetUp() override { ui.b = &b; }
  // n steps, the executable of step i "/bin/s<i>"; the current step is the last.
  void steps(int n) {
    // A new builder already has its first step, so n steps take n - 1 adds. BuildAdd makes the new
    // step current, which is why the executable set next lands in it.
    b.cmdSetExecutable("/bin/s1");
    for (int i = 2; i <= n; ++i) {
      b.BuildAdd();
      b.cmdSetExecutable(("/bin/s" + std::to_string(i)).c_str());
    }
  }
  std::vector<std::string> executables() const {
    std::vector<std::string> out;
    for (const Proc* p = b.First_Proc; p; p = p->next) out.push_back(p->executable);
    return out;
  }
};

// Each move from a given place among three steps: where it lands, and what it shows.
TEST_F(StepsTest, MovesLandOrRefuse) {
  // Asking for the current step by number is an accepted move with a commit and a show, while
  // "last" on the last step is refused. Typed numbers may have blanks around them, but "1x" is
  // refused as a whole, and a number too large for 64 bits counts as out of range.
  struct Case {
    const char* name;
    int from;
    std::string op;  // "next", "previous", "last" or a step number for "Get"
    int to;
    int dialog;      // catalogue number of the refusal, 0 for none
    std::string text;
  } cases[] = {
      {"next in the middle", 2, "next", 3, 0, ""},
      {"next on the last", 3, "next", 3, 28, "This is the last step"},
      {"previous in the middle", 2, "previous", 1, 0, ""},
      {"previous on the first", 1, "previous", 1, 29, "This is the first step"},
      {"last from the first", 1, "last", 3, 0, ""},
      {"last on the last", 3, "last", 3, 31, "This is the last step."},
      {"get 1", 3, "1", 1, 0, ""},
      {"get forward", 1, "3", 3, 0, ""},
      {"get back", 3, "2", 2, 0, ""},
      {"get the current step", 2, "2", 2, 0, ""},
      {"get with blanks", 1, " 2 ", 2, 0, ""},
      {"get 0", 2, "0", 2, 30, "Step Number is out of range."},
      {"get above the count", 2, "4", 2, 30, "Step Number is out of range."},
      {"get a huge number", 2, "99999999999999999999", 2, 30, "Step Number is out of range."},
      {"get no number", 2, "two", 2, 30, "Step Number is out of range."},
      {"get a number and text", 2, "1x", 2, 30, "Step Number is out of range."},
      {"get nothing", 2, "", 2, 30, "Step Number is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepsUi u;
    Builder bb{&u};
    u.b = &bb;
    for (int i = 2; i <= 3; ++i) bb.BuildAdd();
    // The two adds leave step 3 current, so the starting place is reached by a move of its own,
    // checked before the case goes on.
    bb.check_step_num(std::to_string(c.from).c_str());
    ASSERT_EQ(bb.Step_Num, c.from);
    // The adds and the move above have used the window as well; clearing the records leaves only
    // what the tested operation does.
    u.dialogs.clear();
    u.commits = u.shows = 0;
    const Proc* before = bb.BuilderProcs;
    if (c.op == "next") bb.BuildNext();
    else if (c.op == "previous") bb.BuildPrevious();
    else if (c.op == "last") bb.BuildLast();
    else bb.check_step_num(c.op.c_str());
    EXPECT_EQ(bb.Step_Num, c.to);
    EXPECT_TRUE(chainIsSound(bb));
    if (c.dialog) {
      ASSERT_EQ(u.dialogs.size(), 1u);
      EXPECT_EQ(u.dialogs[0].number, c.dialog);
      EXPECT_EQ(u.dialogs[0].text, c.text);
      EXPECT_EQ(bb.BuilderProcs, before);
      EXPECT_EQ(u.commits, 0);  // a refused move leaves the window alone
      EXPECT_EQ(u.shows, 0);
    } else {
      EXPECT_TRUE(u.dialogs.empty());
      EXPECT_EQ(u.commits, 1);  // what was typed is kept in the step left, on every move
      EXPECT_EQ(u.shows, 1);
      EXPECT_EQ(u.shown, bb.BuilderProcs);
    }
  }
}

// The builder never runs out of steps: the deleted one is replaced by an empty step that keeps job
// type 1, so the count stays 1.
TEST_F(StepsTest, DeletingTheOnlyStepLeavesOneFreshStepOfTheSameType) {
  b.cmdSetJobType(1);
  b.cmdSetExecutable("/bin/a");
  b.really_delete();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Total_Num_Steps, 1);
  EXPECT_EQ(b.First_Proc->executable, "");
  EXPECT_EQ(b.First_Proc->job_type_code, 1);
  EXPECT_EQ(ui.shows, 0);  // the window stays empty
  EXPECT_EQ(ui.clears, 1);
}

// Job name, cluster list and script are kept in the first step, so they must move to its successor
// before it goes. The script line comes back as "echo done\n", with the newline added when it was
// set.
TEST_F(StepsTest, DeletingTheFirstStepHandsTheJobFieldsToTheSecond) {
  steps(3);
  b.check_step_num("1");
  b.cmdSetJobName("pair");
  b.cmdSetCluster("east");
  b.cmdSetScript({"echo done"});
  b.really_delete();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Step_Num, 1);
  EXPECT_EQ(executables(), (std::vector<std::string>{"/bin/s2", "/bin/s3"}));
  EXPECT_EQ(b.First_Proc->job_name, "pair");
  EXPECT_EQ(b.First_Proc->cluster_list, "east");
  EXPECT_EQ(b.First_Proc->script, (std::vector<std::string>{"echo done\n"}));
  EXPECT_EQ(ui.shown, b.First_Proc);
}

TEST_F(StepsTest, DeletingTheLastStepShowsTheOneBefore) {
  steps(3);
  b.really_delete();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Step_Num, 2);
  EXPECT_EQ(b.BuilderProcs->executable, "/bin/s2");
  EXPECT_EQ(b.BuilderProcs->next, nullptr);
  EXPECT_EQ(ui.shown, b.BuilderProcs);
}

TEST_F(StepsTest, AddingAfterAMiddleStepLinksItBeforeTheNext) {
  steps(3);
  b.check_step_num("2");
  // Remembered before the add, to prove that the new step is linked to the very same third step
  // and not to a copy.
  Proc* old3 = b.BuilderProcs->next;
  b.cmdSetNotification(3);
  b.BuildAdd();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Total_Num_Steps, 4);
  EXPECT_EQ(b.Step_Num, 3);
  EXPECT_EQ(b.BuilderProcs->next, old3);
  EXPECT_EQ(b.BuilderProcs->notification, 3);  // the job-level settings come along
  EXPECT_EQ(executables(), (std::vector<std::string>{"/bin/s1", "/bin/s2", "", "/bin/s3"}));
}

TEST_F(StepsTest, AddingInFrontTakesOverTheJobFields) {
  steps(2);
  b.check_step_num("1");
  b.cmdSetJobName("pair");
  b.cmdSetCluster("east");
  b.cmdSetScript({"echo done"});
  b.cmdSetCheckpoint(1);
  // Makes step 2 current, so the test shows that BuildAddFirst inserts at the head and not beside
  // the current step.
  b.check_step_num("2");
  b.BuildAddFirst();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Step_Num, 1);
  EXPECT_EQ(b.Total_Num_Steps, 3);
  EXPECT_EQ(b.First_Proc->checkpoint, 1);
  EXPECT_EQ(b.First_Proc->job_name, "pair");
  EXPECT_EQ(b.First_Proc->cluster_list, "east");
  EXPECT_EQ(b.First_Proc->script.size(), 1u);
  // The old first step must give the job fields up, so that they stand in one step only.
  EXPECT_EQ(b.First_Proc->next->job_name, "");
  EXPECT_EQ(b.First_Proc->next->cluster_list, "");
  EXPECT_TRUE(b.First_Proc->next->script.empty());
  EXPECT_EQ(executables(), (std::vector<std::string>{"", "/bin/s1", "/bin/s2"}));
}

// Clearing empties the current step's own fields, while its neighbours, its number and job type 3
// stay as they were.
TEST_F(StepsTest, ClearKeepsThePlaceAndTheJobType) {
  steps(3);
  b.check_step_num("2");
  b.cmdSetJobType(3);
  b.cmdSetComment("x");
  b.Build_Dialogue_Clear();
  EXPECT_TRUE(chainIsSound(b));
  EXPECT_EQ(b.Step_Num, 2);
  EXPECT_EQ(b.BuilderProcs->comment, "");
  EXPECT_EQ(b.BuilderProcs->executable, "");
  EXPECT_EQ(b.BuilderProcs->job_type_code, 3);
  EXPECT_EQ(executables(), (std::vector<std::string>{"/bin/s1", "", "/bin/s3"}));
}

// Random operations against a model list of step tags: the chain always matches it.
TEST_F(StepsTest, RandomOperationsKeepCountsAndLinks) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A fixed seed gives the same sequence on every run, so the seed and operation number in a
    // failure are enough to repeat it.
    std::mt19937 rng(seed);
    StepsUi u;
    Builder bb{&u};
    u.b = &bb;
    int tag = 0;
    // Each step carries a unique tag in its comment, so steps that were swapped, lost or repeated
    // show up even when the counts are right.
    std::vector<std::string> model{"t0"};
    // Counts from 0 as an index into the model, so it is compared with Step_Num as cur + 1.
    int cur = 0;
    bb.cmdSetComment("t0");
    for (int op = 0; op < 400; ++op) {
      switch (rng() % 7) {
        case 0:
          bb.BuildAdd();
          model.insert(model.begin() + cur + 1, "t" + std::to_string(++tag));
          ++cur;
          bb.cmdSetComment(model[cur].c_str());
          break;
        case 1:
          bb.BuildAddFirst();
          model.insert(model.begin(), "t" + std::to_string(++tag));
          cur = 0;
          bb.cmdSetComment(model[cur].c_str());
          break;
        case 2:
          bb.really_delete();
          if (model.size() == 1) {
            model[0] = "t" + std::to_string(++tag);
            // The replacement step starts without a comment, so it gets a new tag to match the
            // model again.
            bb.cmdSetComment(model[0].c_str());
          } else {
            model.erase(model.begin() + cur);
            // After a delete the step before becomes current; when the first was deleted, the
            // second moves into index 0 and cur stays.
            if (cur > 0) --cur;
          }
          break;
        case 3:
          bb.BuildNext();
          if (cur + 1 < static_cast<int>(model.size())) ++cur;
          break;
        case 4:
          bb.BuildPrevious();
          if (cur > 0) --cur;
          break;
        case 5:
          bb.BuildLast();
          // Holds for a refused move too: on the last step BuildLast stays put, and cur already
          // has this value.
          cur = static_cast<int>(model.size()) - 1;
          break;
        default: {
          const int n = static_cast<int>(rng() % (model.size() + 2));  // 0 and one past: refused
          bb.check_step_num(std::to_string(n).c_str());
          if (n >= 1 && n <= static_cast<int>(model.size())) cur = n - 1;
        }
      }
      ASSERT_TRUE(chainIsSound(bb)) << "after operation " << op;
      ASSERT_EQ(bb.Step_Num, cur + 1) << "after operation " << op;
      std::vector<std::string> seen;
      for (const Proc* p = bb.First_Proc; p; p = p->next) seen.push_back(p->comment);
      ASSERT_EQ(seen, model) << "after operation " << op;
    }
  }
}

}  // namespace

namespace {

// Empty parts are left out along with their comma, so "sn_all" and "US" join as "sn_all,US". An
// unknown large page code such as 7 gives a single blank, whereas 0 gives an empty string.
TEST(StepShown, NetworkTextAndLargePage) {
  EXPECT_EQ(zqb_network_text("sn_all", "", "US", ""), "sn_all,US");
  EXPECT_EQ(zqb_network_text("sn_all", "shared", "US", "HIGH"), "sn_all,shared,US,HIGH");
  EXPECT_EQ(zqb_network_text("sn_all", "", "", ""), "sn_all");
  EXPECT_STREQ(zqb_large_page_item(2), "Mandatory");
  EXPECT_STREQ(zqb_large_page_item(1), "Yes");
  EXPECT_STREQ(zqb_large_page_item(3), "No");
  EXPECT_STREQ(zqb_large_page_item(7), " ");
  EXPECT_STREQ(zqb_large_page_item(0), "");
}

}  // namespace
