// The execute-node daemon's journal: what its rounds append reads back in order (a step ended
// and dispatched again keeps its new dispatch), a torn or damaged append loses only itself and
// what follows, a snapshot replaces the whole, and a file that is no journal is told apart.
#include "startd/StartdJournal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/zqapi/store/StoreTestUtil.h"

namespace {

// In a temporary directory of its own.
class StartdJournalTest : public SpoolDir {
 protected:
  void SetUp() override {
    SpoolDir::SetUp();
    path = dir + "/startd.journal";
  }
  std::string bytes() {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void overwrite(const std::string& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  }
  StartdJournal::Contents readBack(int expect = 1, std::string* whyOut = nullptr) {
    StartdJournal::Contents c;
    std::string why;
    EXPECT_EQ(StartdJournal::read(path, c, why), expect) << why;
    if (whyOut) *whyOut = why;
    return c;
  }
  std::string path;
};

TEST_F(StartdJournalTest, AppendsReadBackInTheOrderTheyApply) {
  StartdJournal j(path);
  StartdJournal::Contents none;
  ASSERT_EQ(j.rewrite(none), 0);
  std::string a;
  j.putJob(a, "m.1.0", "job one");
  j.putJob(a, "m.2.0", "job two");
  j.putStatus(a, "m.1.0", "ready");
  j.putState(a, "state text 1");
  ASSERT_EQ(j.append(a), 0);
  a.clear();
  j.putStatus(a, "m.1.0", "running");
  j.putStatus(a, "m.2.0", "ended");
  std::string b;
  j.dropStep(b, "m.2.0");
  // Ended and dispatched again within one round: the drop goes first.
  j.dropStep(b, "m.3.0");
  j.putJob(b, "m.3.0", "job three, second dispatch");
  j.putState(b, "state text 2");
  ASSERT_EQ(j.append(a), 0);
  ASSERT_EQ(j.append(b), 0);
  EXPECT_EQ(j.size(), bytes().size());

  const StartdJournal::Contents c = readBack();
  EXPECT_TRUE(c.hasState);
  EXPECT_EQ(c.state, "state text 2");
  EXPECT_EQ(c.statuses, (std::map<std::string, std::string>{{"m.1.0", "running"}}));
  EXPECT_EQ(c.jobs, (std::map<std::string, std::string>{{"m.1.0", "job one"},
                                                        {"m.3.0", "job three, second dispatch"}}));
}

// The process may die in the middle of an append, and the disk may keep any prefix of it:
// every whole entry before the cut is read, nothing after it.
TEST_F(StartdJournalTest, ATornAppendLosesOnlyItself) {
  StartdJournal j(path);
  StartdJournal::Contents base;
  base.hasState = true;
  base.state = "kept state";
  base.statuses["m.1.0"] = "kept status";
  ASSERT_EQ(j.rewrite(base), 0);
  const size_t whole = bytes().size();
  std::string a;
  j.putStatus(a, "m.1.0", "new status");
  j.putState(a, "new state");
  ASSERT_EQ(j.append(a), 0);
  const std::string all = bytes();
  std::string first;  // where the first entry of the append ends
  j.putStatus(first, "m.1.0", "new status");
  for (size_t cut = whole; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    overwrite(all.substr(0, cut));
    std::string why;
    const StartdJournal::Contents c = readBack(1, &why);
    const bool firstWhole = cut >= whole + first.size();
    EXPECT_EQ(c.statuses.at("m.1.0"), firstWhole ? "new status" : "kept status");
    EXPECT_EQ(c.state, cut == all.size() ? "new state" : "kept state");
    EXPECT_EQ(why.empty(), cut == whole || cut == whole + first.size() || cut == all.size()) << why;
  }
  // A byte changed inside the first entry: it and what follows are passed over.
  std::string bad = all;
  bad[whole + first.size() - 3] ^= 0x20;
  overwrite(bad);
  std::string why;
  const StartdJournal::Contents c = readBack(1, &why);
  EXPECT_EQ(c.statuses.at("m.1.0"), "kept status");
  EXPECT_EQ(c.state, "kept state");
  EXPECT_NE(why.find("checksum"), std::string::npos) << why;
}

TEST_F(StartdJournalTest, ASnapshotReplacesTheWholeAndAppendsGoOnAfterIt) {
  StartdJournal j(path);
  StartdJournal::Contents none;
  ASSERT_EQ(j.rewrite(none), 0);
  std::string a;
  for (int i = 0; i < 50; ++i) j.putStatus(a, "m.1.0", "status " + std::to_string(i));
  j.putJob(a, "m.1.0", "job");
  j.putState(a, "state");
  ASSERT_EQ(j.append(a), 0);
  const StartdJournal::Contents live = readBack();
  ASSERT_EQ(j.rewrite(live), 0);
  EXPECT_EQ(j.size(), j.snapshotSize());
  EXPECT_EQ(j.size(), bytes().size());
  EXPECT_LT(j.size(), a.size());
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "the new file was renamed into place";
  std::string b;
  j.putStatus(b, "m.1.0", "after");
  ASSERT_EQ(j.append(b), 0);
  const StartdJournal::Contents c = readBack();
  EXPECT_EQ(c.state, "state");
  EXPECT_EQ(c.jobs.at("m.1.0"), "job");
  EXPECT_EQ(c.statuses.at("m.1.0"), "after");
}

TEST_F(StartdJournalTest, NoJournalAndAFileThatIsNoneAreToldApart) {
  readBack(0);
  overwrite("ZORQ_STARTD_STATE 1\nstate 0\n");
  std::string why;
  readBack(-1, &why);
  EXPECT_FALSE(why.empty());
  overwrite("short");
  readBack(-1, &why);
  EXPECT_NE(why.find("shorter"), std::string::npos) << why;
  // Appending to a journal that was never opened fails, and writes nothing.
  StartdJournal j(path);
  std::string a;
  j.putState(a, "x");
  EXPECT_EQ(j.append(a), -1);
  EXPECT_EQ(bytes(), "short");
}

}  // namespace
