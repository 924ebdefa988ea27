/*
 * Drives init_log_printer and set_log_savelogs against real files in a temporary directory and
 * reads the files back to check rotation, truncation, reconfiguration, buffering and the saving of
 * rotated logs. A test starts with the capture printer as the default; a successful
 * init_log_printer puts a printer over the log file in its place, and dprintfx then writes there.
 * Where init_log_printer cannot open the log, the capture printer stays the default and receives
 * the error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/LogFile.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    char tmpl[] = "/tmp/zqlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/CmLog";
  }
  void TearDown() override {
    // Drops the default printer before the directory goes, so no log printer stays installed over
    // a removed file.
    CaptureTest::TearDown();
    fs::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string, so a comparison with "" does not tell a
  // missing file from an empty one.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  PrinterToLogFile* logObject() {
    return dynamic_cast<PrinterToLogFile*>(Printer::getDefPrinter()->output());
  }

  std::string dir, log;
};

TEST_F(LogFileTest, RotatesToOldAtTheSizeLimit) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 200, 0, 0), 0);
  for (int i = 0; i < 12; i++) dprintfx(D_ALWAYS | D_NOHEADER, "line %02d %s\n", i, "........");
  // Each line is 17 bytes: 11 fit in 200, the twelfth starts a new file.
  std::string old = read(log + ".old"), cur = read(log);
  EXPECT_EQ(cur, "line 11 ........\n");
  EXPECT_EQ(old.size(), 11 * 17u);
  EXPECT_EQ(old.substr(0, 17), "line 00 ........\n");
  EXPECT_LE(fs::file_size(log), 200u);
  EXPECT_EQ(logObject()->size(), 17);
}

TEST_F(LogFileTest, NoLimitMeansNoRotation) {
  ASSERT_EQ(init_log_printer(log.c_str(), "", 0, 0, 0), 0);
  for (int i = 0; i < 100; i++) dprintfx(D_ALWAYS, "a fairly long line of log text %d\n", i);
  EXPECT_FALSE(fs::exists(log + ".old"));
}

TEST_F(LogFileTest, TruncateOnOpenOrAppend) {
  write(log, "from before\n");
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 0), 0);
  dprintfx(3, "appended\n");
  EXPECT_EQ(read(log), "from before\nappended\n");

  // With the log printer still in place, the second call would only change its settings and keep
  // the file, so the truncate argument would have no effect.
  Printer::setDefPrinter(nullptr);
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 1), 0);
  dprintfx(3, "fresh\n");
  EXPECT_EQ(read(log), "fresh\n");
}

TEST_F(LogFileTest, ReconfigurationKeepsTheFileAndChangesTheSettings) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 1), 0);
  Printer* first = Printer::getDefPrinter();
  dprintfx(3, "one\n");
  dprintfx(D_FULLDEBUG | D_NOHEADER, "hidden\n");
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS D_FULLDEBUG", 0, 0, 1), 0);
  EXPECT_EQ(Printer::getDefPrinter(), first);
  dprintfx(D_FULLDEBUG | D_NOHEADER, "shown\n");
  EXPECT_EQ(read(log), "one\nshown\n");  // not truncated again
}

TEST_F(LogFileTest, CatalogueAndProgramCarryOverToTheLog) {
  setenv("ZORQ_NLSPATH", ZQ_LOG_TEST_NLS, 1);
  // Loaded into the capture printer before the log exists: init_log_printer has to carry the
  // catalogue and the program name over to the printer it installs.
  ASSERT_EQ(printer->catalog("zqtest.cat", "Zorq_test", 0), 0);
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 0), 0);
  EXPECT_STREQ(Printer::getDefPrinter()->program(), "Zorq_test");
  dprintfx(0x83, 1, 1, "default %1$s\n", "x");
  EXPECT_EQ(read(log), "catalogued x\n");
}

TEST_F(LogFileTest, UnknownDebugCategoriesAreReportedInTheLog) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS D_NONSENSE", 0, 0, 0), 0);
  EXPECT_NE(read(log).find("Unknown debug categories ignored: D_NONSENSE\n"), std::string::npos);
  EXPECT_EQ(Printer::getDefPrinter()->mask(), D_ALWAYS);
}

TEST_F(LogFileTest, UnopenableLogLeavesTheDefaultPrinter) {
  std::string bad = dir + "/missing/dir/Log";
  EXPECT_EQ(init_log_printer(bad.c_str(), "D_ALWAYS", 0, 0, 0), -1);
  EXPECT_EQ(Printer::getDefPrinter(), printer);
  EXPECT_NE(lastText().find("Cannot open the log file " + bad), std::string::npos)
      << lastText();

  // The link's target does not exist, so an open that followed the link would create it; its
  // absence afterwards shows that the link was refused.
  fs::create_symlink(dir + "/elsewhere", log);  // never written through a link
  EXPECT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 0), -1);
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
  EXPECT_EQ(init_log_printer(nullptr, "D_ALWAYS", 0, 0, 0), -1);
}

TEST_F(LogFileTest, BufferedLinesAreDumpedIntoTheLog) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 4096, 0), 0);
  Printer* p = Printer::getDefPrinter();
  EXPECT_EQ(p->dumpLogsToFile(), -4);
  // D_LOCKING is outside the mask, so the line goes to the buffer alone and the file stays empty
  // until the dump. The dump before it returned -4 because nothing was buffered yet.
  dprintfx(D_LOCKING, "lock trace\n");
  EXPECT_EQ(read(log), "");
  EXPECT_EQ(p->dumpLogsToFile(), 0);
  std::string text = read(log);
  EXPECT_NE(text.find("Start of buffered log lines"), std::string::npos);
  EXPECT_NE(text.find("lock trace\n"), std::string::npos);

  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 0), 0);  // buffer switched off
  EXPECT_EQ(p->dumpLogsToFile(), -3);
}

// The callback takes no context pointer, so it leaves its results in these globals, which outlive
// a single test.
int g_failures = 0;
std::string g_failed_dir;
int g_failed_errno = 0;
void onFailure(const char* d, int e) {
  g_failures++;
  g_failed_dir = d;
  g_failed_errno = e;
}

TEST_F(LogFileTest, RotatedLogsMoveToTheSaveLogsDirectory) {
  std::string save = dir + "/save";
  fs::create_directory(save);
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 40, 0, 0), 0);
  ASSERT_EQ(set_log_savelogs(save.c_str(), onFailure), 0);
  // Two lines make exactly 40 bytes, which the limit still allows; the third would make 60, so the
  // first two are moved out before it is written.
  for (int i = 0; i < 3; i++) dprintfx(3, "twenty bytes line %d\n", i);  // 20 bytes each
  EXPECT_FALSE(fs::exists(log + ".old"));
  std::vector<fs::path> saved;
  for (auto& e : fs::directory_iterator(save)) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename().string().rfind("CmLog.", 0), 0u) << saved[0];
  EXPECT_EQ(read(saved[0]), "twenty bytes line 0\ntwenty bytes line 1\n");
  EXPECT_EQ(read(log), "twenty bytes line 2\n");
  EXPECT_EQ(g_failures, 0);
}

TEST_F(LogFileTest, SaveLogsFailureIsReportedOnceAndFallsBackToOld) {
  g_failures = 0;
  std::string save = dir + "/no_such_dir";
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 40, 0, 0), 0);
  // A directory that does not exist is still accepted with 0; the error comes through the callback
  // instead.
  ASSERT_EQ(set_log_savelogs(save.c_str(), onFailure), 0);
  for (int i = 0; i < 3; i++) dprintfx(3, "twenty bytes line %d\n", i);
  EXPECT_EQ(g_failures, 1);
  EXPECT_EQ(g_failed_dir, save);
  EXPECT_EQ(g_failed_errno, ENOENT);
  EXPECT_TRUE(fs::exists(log + ".old"));
  EXPECT_NE(read(log).find("Saving log files is disabled"), std::string::npos);
  // Six more lines are 120 bytes against a limit of 40, so the log has to rotate again, this time
  // without a call to onFailure.
  for (int i = 3; i < 9; i++) dprintfx(3, "twenty bytes line %d\n", i);
  EXPECT_EQ(g_failures, 1);  // saving stays off after the first failure
}

TEST_F(LogFileTest, SaveLogsNeedsALogPrinter) {
  EXPECT_EQ(set_log_savelogs("/tmp", onFailure), -1);  // the capture printer is no log file
}

}  // namespace
