// The file-system monitor's parts without a master: when a threshold acts, what its actions
// write, the history directory and range forms, and which directories share one monitor.
#include "master/FileSystemMonitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/Debug.h"

namespace {

// Records its actions as "L<reading>" and "H<reading>".
class Recording : public Threshhold {
 public:
  Recording(int64_t low, int64_t high, std::string* out)
      : Threshhold("File System Size", "B", low, high, nullptr), out_(out) {}
  void lowAction(const string&) override { *out_ += "L" + std::to_string(current_) + " "; }
  void highAction(const string&) override { *out_ += "H" + std::to_string(current_) + " "; }

 private:
  std::string* out_;
};

TEST(Threshhold, ActsOnlyOnACrossingFromTheSideLastSeen) {
  const struct {
    const char* what;
    std::vector<int64_t> readings;  // low 100, high 200
    const char* actions;
  } cases[] = {
      {"at the low value nothing, one below acts", {150, 100, 99}, "L99 "},
      {"a first reading already below acts", {50}, "L50 "},
      {"at the high value nothing, one above acts", {50, 120, 200, 201}, "L50 H201 "},
      {"between the values after a fall nothing", {50, 150, 99, 199, 150}, "L50 "},
      {"a jump over both values acts once each way", {300, 10, 300, 10}, "L10 H300 L10 "},
      {"staying below does not act again", {10, 5, 0, 99}, "L10 "},
      {"staying above does not act", {300, 250, 100, 201}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    Recording t(100, 200, &got);
    for (int64_t r : c.readings) t.check(r, "d");
    EXPECT_EQ(got, c.actions) << c.what;
  }
}

class ThreshholdActions : public CaptureTest {
 protected:
  // The one line logged by the action (the body), without its header.
  std::string body() {
    const std::string l = lastText();
    return l.size() && l.back() == '\n' ? l.substr(0, l.size() - 1) : l;
  }
};

TEST_F(ThreshholdActions, TheBodiesNameTheFileSystemTheValueAndTheReading) {
  const string desc("Filesystem ID = 1 2\nDirectory(ies) =/a, /b");
  {
    NotifyThreshhold t("File System Size", "B", 2048, 4096, nullptr);
    t.check(1024, desc);
    EXPECT_EQ(body(),
              "Filesystem ID = 1 2\nDirectory(ies) =/a, /b\nFile System Size has fallen below the "
              "specified lower Notify threshhold of 2.0 KB\nit is currently at 1.0 KB");
    t.check(5120, desc);
    EXPECT_EQ(body(),
              "Filesystem ID = 1 2\nDirectory(ies) =/a, /b\nFile System Size has recovered and is "
              "now above specified upper Notify threshhold of 4.0 KB\nit is currently at 5.0 KB");
  }
  {
    // Inode values carry no unit.
    NotifyThreshhold t("Available Inodes", "", 2048, 4096, nullptr);
    t.check(100, desc);
    EXPECT_EQ(body(),
              "Filesystem ID = 1 2\nDirectory(ies) =/a, /b\nAvailable Inodes has fallen below the "
              "specified lower Notify threshhold of 2.0 K\nit is currently at 100");
  }
  {
    TerminateThreshhold t("File System Size", "B", 10, 20, nullptr);
    t.check(5, desc);
    EXPECT_EQ(body(),
              "Zorqen is being terminated because Filesystem ID = 1 2\nDirectory(ies) =/a, "
              "/b\nFile System Size has fallen below the specified lower Terminate threshhold of "
              "10 B\nit is currently at 5 B");
  }
}

TEST_F(ThreshholdActions, ASuspendNamesEachMarkedServiceInItsOrder) {
  const string desc("D");
  const std::string low = "D\nFile System Size has fallen below the specified lower Suspend threshhold of 10 B\nit is currently at 5 B";
  const std::string high = "D\nFile System Size has risen above the upper Suspend threshhold of 20 B\nit is currently at 30 B";
  const struct {
    unsigned marks;
    const char* stopped;
    const char* resumed;
  } cases[] = {
      {0, "", ""},
      {SuspendThreshhold::LOGS | SuspendThreshhold::SCHEDD,
       "\nZorqen logs are being stopped\nSchedd is being drained",
       "\nZorqen logs are being resumed\nSchedd is being resumed"},
      {0x3F,
       "\nZorqen logs are being stopped\nZorqen savelogs are being stopped\nSchedd is being "
       "drained\nStartd is being drained\nAccounting is being turned off\nReservation accounting "
       "is being turned off",
       "\nZorqen logs are being resumed\nZorqen savelogs are being resumed\nSchedd is being "
       "resumed\nStartd is being resumed\nAccounting is being turned on\nReservation accounting "
       "is being turned on"},
  };
  for (const auto& c : cases) {
    SuspendThreshhold t("File System Size", "B", 10, 20, nullptr);
    t.setReservationHistory(c.marks >> 5);
    t.setHistory(c.marks >> 4);
    t.setStartd(c.marks >> 3);
    t.setSchedd(c.marks >> 2);
    t.setSavelogs(c.marks >> 1);
    t.setLogs(c.marks);
    EXPECT_EQ(t.marks(), c.marks);
    t.check(5, desc);
    EXPECT_EQ(body(), low + c.stopped) << c.marks;
    t.check(30, desc);
    EXPECT_EQ(body(), high + c.resumed) << c.marks;
  }
}

TEST(FileSystemMonitorForms, HistoryDirectoryAndRanges) {
  const struct {
    const char* path;
    const char* dir;
  } dirs[] = {{"/var/acct/history", "/var/acct/"}, {"history", "."}, {"/history", "/"}, {"", ""}};
  for (const auto& d : dirs) EXPECT_STREQ(historyDirectory(d.path).data(), d.dir) << d.path;

  const struct {
    const char* text;
    int ok;
    int64_t low, high;
  } ranges[] = {
      {"100 200", 1, 100, 200},
      {" 1K, 2MB ", 1, 1024, 2 << 20},
      {"1g,1T", 1, 1LL << 30, 1LL << 40},
      {"0 0", 1, 0, 0},
      {"", 0, 0, 0},
      {"5", 0, 0, 0},
      {"5 6 7", 0, 0, 0},
      {"9 3", 0, 0, 0},
      {"1X 2", 0, 0, 0},
      {"-1 5", 0, 0, 0},
      {"9223372036854775807 9223372036854775807", 1, INT64_MAX, INT64_MAX},
      {"8E 9E", 0, 0, 0},
      {"9000000P 9000001P", 0, 0, 0},
  };
  for (const auto& r : ranges) {
    int64_t low = -7, high = -7;
    string why;
    EXPECT_EQ(parseThreshholdRange(r.text, low, high, why), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(low, r.low) << r.text;
      EXPECT_EQ(high, r.high) << r.text;
    } else {
      EXPECT_FALSE(why.empty()) << r.text;
      EXPECT_EQ(low, -7) << r.text;
    }
  }
}

class Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_fsmon_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* d : {"/log", "/spool"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0700), 0);
  }
  void TearDown() override {
    rmdir((dir + "/log").c_str());
    rmdir((dir + "/spool").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};


TEST_F(Monitors, DirectoriesOfOneFileSystemShareOneMonitor) {
  FileSystemMonitorList list;
  const string log((dir + "/log").c_str()), spool((dir + "/spool").c_str());
  FileSystemMonitor* a = FileSystemSizeMonitor::create(log, list);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(FileSystemSizeMonitor::create(spool, list), a);
  EXPECT_EQ(FileSystemSizeMonitor::create(log, list), a);  // not listed twice
  // /proc is a file system of its own.
  FileSystemMonitor* b = FileSystemSizeMonitor::create("/proc", list);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  // A directory that does not exist is not watched and adds nothing.
  EXPECT_EQ(FileSystemSizeMonitor::create((dir + "/missing").c_str(), list), nullptr);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(a->directories().size(), 2u);
  EXPECT_STREQ(a->directories()[0].data(), log.data());
  EXPECT_STREQ(a->directories()[1].data(), spool.data());
  // The inode kind keeps its own list.
  FileSystemMonitorList inodes;
  EXPECT_NE(FileSystemInodeMonitor::create(spool, inodes), nullptr);
  EXPECT_EQ(inodes.size(), 1u);
}

TEST_F(Monitors, ACheckHandsTheReadingAndTheDescriptionToEachThreshold) {
  FileSystemMonitorList list;
  const string log((dir + "/log").c_str()), spool((dir + "/spool").c_str());
  FileSystemMonitor* m = FileSystemSizeMonitor::create(log, list);
  ASSERT_NE(m, nullptr);
  FileSystemSizeMonitor::create(spool, list);
  std::string first, second;
  // Below INT64_MAX free bytes on any file system: both low actions run.
  m->addThreshhold(std::make_unique<Recording>(INT64_MAX, INT64_MAX, &first));
  m->addThreshhold(std::make_unique<Recording>(INT64_MAX, INT64_MAX, &second));
  m->check();
  struct statfs st;
  ASSERT_EQ(statfs(log.data(), &st), 0);
  char id[64];
  snprintf(id, sizeof id, "%x %x", static_cast<unsigned>(st.f_fsid.__val[0]),
           static_cast<unsigned>(st.f_fsid.__val[1]));
  EXPECT_EQ(std::string(m->description().data()),
            std::string("Filesystem ID = ") + id + "\nDirectory(ies) =" + log.data() + ", " + spool.data());
  EXPECT_EQ(first.substr(0, 1), "L");
  EXPECT_EQ(second.substr(0, 1), "L");
  // The reading is the free bytes, root's reserve included (the file system may move a little).
  const int64_t reading = std::stoll(first.substr(1));
  const int64_t now = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bfree);
  EXPECT_LT(std::llabs(reading - now), int64_t{1} << 30);
  EXPECT_EQ(m->reading(), reading);
}

// A reread makes new monitors; what the suspend threshold of the last pass did must be undone
// exactly once: by the new threshold when the file system and ranges are the same and space
// recovers, at the reread when nothing would undo it any more.
class Rereads : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    char tmpl[] = "/tmp/zq_fsreread_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    rmdir(dir.c_str());
    CaptureTest::TearDown();
  }
  // A pass: one size monitor of dir with a suspend threshold of low..high and the marks.
  FileSystemMonitorList pass(int64_t low, int64_t high, unsigned marks) {
    FileSystemMonitorList list;
    FileSystemMonitor* m = FileSystemSizeMonitor::create(dir.c_str(), list);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return list;
    m->addThreshhold(std::make_unique<SuspendThreshhold>("File System Size", "B", low, high, nullptr));
    m->setLogs(marks & SuspendThreshhold::LOGS);
    m->setSchedd((marks & SuspendThreshhold::SCHEDD) ? 1 : 0);
    return list;
  }
  static Threshhold& suspend(FileSystemMonitorList& l) { return *l.at(0)->threshholds().at(0); }
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string dir;
};

TEST_F(Rereads, ASuspensionIsUndoneOnceWhateverTheRereadKeeps) {
  const unsigned both = SuspendThreshhold::LOGS | SuspendThreshhold::SCHEDD;
  const struct {
    const char* what;
    bool suspended;   // the last pass's threshold fell below its low value
    bool watched;     // the reread still watches the file system
    int64_t low;      // the reread's range (the last pass's: 100..200)
    unsigned marks;   // the reread's marks (the last pass's: logs and schedd)
    const char* atReread;  // what the reread itself resumed
    const char* later;     // what a later reading of 300 resumed
  } cases[] = {
      {"same ranges, space recovered", true, true, 100, both, "", "logs schedd"},
      {"no longer watched", true, false, 0, 0, "logs schedd", ""},
      {"ranges changed", true, true, 50, both, "logs schedd", ""},
      {"the spool moved away", true, true, 100, SuspendThreshhold::LOGS, "schedd", "logs"},
      {"not suspended", false, true, 100, both, "", ""},
      {"not suspended, no longer watched", false, false, 0, 0, "", ""},
  };
  auto resumed = [&](size_t logsBefore, size_t scheddBefore) {
    std::string r;
    if (logged("Zorqen logs are being resumed") > logsBefore) r += "logs";
    if (logged("Schedd is being resumed") > scheddBefore) r += r.empty() ? "schedd" : " schedd";
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileSystemMonitorList before = pass(100, 200, both);
    ASSERT_FALSE(before.empty());
    if (c.suspended) before.at(0)->threshholds().at(0)->check(50, before.at(0)->description());
    FileSystemMonitorList after = c.watched ? pass(c.low, c.low + 100, c.marks) : FileSystemMonitorList();
    size_t logs = logged("Zorqen logs are being resumed"), schedd = logged("Schedd is being resumed");
    carryOverThreshholds(before, after);
    EXPECT_EQ(resumed(logs, schedd), c.atReread);
    if (!c.watched) continue;
    // The new threshold goes on from where the old one stood when it stands for the same.
    const bool same = c.suspended && c.low == 100;
    EXPECT_EQ(suspend(after).state(), same ? Threshhold::BELOW : Threshhold::ABOVE);
    logs = logged("Zorqen logs are being resumed");
    schedd = logged("Schedd is being resumed");
    // A reading between the values changes nothing; one above the high value resumes.
    suspend(after).check(c.low + 50, "d");
    suspend(after).check(300, "d");
    EXPECT_EQ(resumed(logs, schedd), c.later);
  }
  // A reread that keeps a suspended threshold does not suspend again.
  FileSystemMonitorList before = pass(100, 200, both);
  suspend(before).check(50, "d");
  const size_t drained = logged("Schedd is being drained");
  FileSystemMonitorList after = pass(100, 200, both);
  carryOverThreshholds(before, after);
  suspend(after).check(40, "d");
  EXPECT_EQ(logged("Schedd is being drained"), drained);
}

}  // namespace
