// The starter's status file: values come back in order, a damaged file is refused, a
// rewrite never follows a link.
#include "zqapi/store/StatusFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_status_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

}  // namespace

TEST_F(StatusFileTest, ValuesComeBackInANewReader) {
  {
    StatusFile f(string(dir_.c_str()), string("h.1.0"));
    int a = 1, b = 0;
    string t1 = "with a\nnewline", t2 = "";
    ASSERT_EQ(f.save(8, &a), 0);
    ASSERT_EQ(f.save(8, &b), 0);  // the last value of an int item counts
    ASSERT_EQ(f.save(110, &t1), 0);
    ASSERT_EQ(f.save(110, &t2), 0);
  }
  StatusFile g(string(dir_.c_str()), string("h.1.0"));
  int v = -1;
  ASSERT_EQ(g.restore(8, &v), StatusFile::OK);
  EXPECT_EQ(v, 0);
  SimpleVector<string> texts(0, 2);
  ASSERT_EQ(g.restore(110, &texts), StatusFile::OK);
  ASSERT_EQ(texts.size(), 2);
  EXPECT_STREQ(texts[0].data(), "with a\nnewline");
  EXPECT_STREQ(texts[1].data(), "");
  EXPECT_EQ(g.restore(9, &v), StatusFile::NOT_FOUND);
}

TEST_F(StatusFileTest, DamagedFilesAreRefused) {
  const char* bodies[] = {"", "zorq-status 1\n8 i\n", "zorq-status 1\n106 s 99 short\n",
                          "something else\n8 i 1\n", "zorq-status 1\n8 x 1\n"};
  for (const char* body : bodies) {
    std::ofstream(dir_ + "/h.2.0.status") << body;
    StatusFile f(string(dir_.c_str()), string("h.2.0"));
    int v = 7;
    EXPECT_EQ(f.restore(8, &v), StatusFile::BAD_FILE) << body;
    EXPECT_EQ(v, 7);
  }
}

TEST_F(StatusFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/h.3.0.status").c_str()), 0);
  StatusFile f(string(dir_.c_str()), string("h.3.0"));
  int v = 0;
  EXPECT_NE(f.restore(8, &v), StatusFile::OK);
  int one = 1;
  ASSERT_EQ(f.save(8, &one), 0);
  std::stringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/h.3.0.status").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Saves under a hold change the values at once and reach the file together: when the
// outermost hold ends, or at a flush; a removed file is not written back by a hold.
TEST_F(StatusFileTest, SavesUnderAHoldReachTheFileWhenItEnds) {
  const string dir(dir_.c_str()), id("h.4.0");
  auto onDisk = [&](int item) {
    StatusFile reader(dir, id);
    int v = -1;
    return reader.restore(item, &v) == StatusFile::OK ? v : -1;
  };
  StatusFile f(dir, id);
  int one = 1, two = 2, three = 3;
  {
    StatusFile::Hold outer(&f);
    ASSERT_EQ(f.save(8, &one), 0);
    {
      StatusFile::Hold inner(&f);
      ASSERT_EQ(f.save(9, &two), 0);
    }
    int v = -1;
    ASSERT_EQ(f.restore(9, &v), StatusFile::OK);  // the value is there at once
    EXPECT_EQ(v, 2);
    EXPECT_EQ(onDisk(8), -1);  // the inner hold's end wrote nothing
    EXPECT_EQ(onDisk(9), -1);
  }
  EXPECT_EQ(onDisk(8), 1);
  EXPECT_EQ(onDisk(9), 2);
  {
    StatusFile::Hold h(&f);
    ASSERT_EQ(f.save(10, &three), 0);
    EXPECT_EQ(onDisk(10), -1);
    ASSERT_EQ(f.flush(), StatusFile::OK);
    EXPECT_EQ(onDisk(10), 3);
    ASSERT_EQ(f.save(11, &three), 0);
    ASSERT_EQ(f.remove(), StatusFile::OK);
  }
  struct stat st;
  EXPECT_NE(stat((dir_ + "/h.4.0.status").c_str(), &st), 0);
  StatusFile::Hold none(nullptr);
  EXPECT_EQ(none.end(), StatusFile::OK);
}
