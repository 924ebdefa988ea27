/*
 * Writes one log from eight threads at once and matches each line read back against the pattern of
 * a whole line, so that torn or mixed lines show up. One test has no size limit and also counts
 * the lines; the other rotates under load and checks both remaining files. The threads are joined
 * before run returns, so the reading starts after the last line is logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "zqapi/log/Debug.h"
#include "zqapi/log/LogFile.h"

namespace fs = std::filesystem;

namespace {

class LogThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqlogtXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/Log";
  }
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    fs::remove_all(dir);
  }
  // Every line of the file whole: header, thread, index, padding; counts the lines.
  static int checkLines(const std::string& path) {
    // The match has to cover the whole line, so two lines run together fail just as a cut one
    // does.
    static const std::regex whole(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} T\d+ worker (\d+) line (\d+) x{40} end)");
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_match(line, whole)) << path << ": " << line;
      n++;
    }
    return n;
  }
  static void run(int threads, int per_thread) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
      ts.emplace_back([t, per_thread] {
        dprintf_set_thread_number(t + 1);
        for (int i = 0; i < per_thread; i++)
          dprintfx(D_ALWAYS, "worker %d line %d %s end\n", t, i,
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
      });
    for (auto& t : ts) t.join();
  }

  std::string dir, log;
};

TEST_F(LogThreadsTest, ConcurrentLinesStayWhole) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 0, 0, 1), 0);
  run(8, 2000);
  EXPECT_EQ(checkLines(log), 8 * 2000);
}

TEST_F(LogThreadsTest, ConcurrentLinesStayWholeAcrossRotations) {
  ASSERT_EQ(init_log_printer(log.c_str(), "D_ALWAYS", 16384, 8192, 1), 0);
  run(8, 1000);
  // The 8000 lines, each over 80 bytes, far exceed two files of 16384 bytes, so early lines are
  // gone and the count is not checked.
  checkLines(log);
  checkLines(log + ".old");
  EXPECT_LE(fs::file_size(log), 16384u);
  EXPECT_LE(fs::file_size(log + ".old"), 16384u);
}

}  // namespace
