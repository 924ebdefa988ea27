// The last-known central-manager record: a rewrite replaces the whole name, the file is
// readable by all whatever the process's mask, a link in its place is never followed, a long
// name is read back cut at 256 bytes and a missing record reads as none.
#include "zqapi/util/CmRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class CmRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_cmrec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    unlink((dir + "/Zorq_CM").c_str());
    unlink((dir + "/elsewhere").c_str());
    rmdir(dir.c_str());
  }
  std::string read() {
    string name;
    return read_cm_rec(dir.c_str(), name) == 0 ? std::string(name.data()) : "(none)";
  }
  std::string dir;
};

TEST_F(CmRecordTest, WritesReplacesReadsAndRemoves) {
  EXPECT_EQ(read(), "(none)");
  const mode_t old = umask(077);
  ASSERT_EQ(write_cm_rec(dir.c_str(), "alternate.example.com"), 0);
  umask(old);
  EXPECT_EQ(read(), "alternate.example.com");
  struct stat st;
  ASSERT_EQ(stat((dir + "/Zorq_CM").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(write_cm_rec(dir.c_str(), "cm1"), 0);
  EXPECT_EQ(read(), "cm1") << "a shorter name leaves nothing of the longer one";
  const std::string longName(300, 'x');
  ASSERT_EQ(write_cm_rec(dir.c_str(), longName.c_str()), 0);
  EXPECT_EQ(read(), std::string(256, 'x'));
  EXPECT_EQ(remove_cm_rec(dir.c_str()), 0);
  EXPECT_EQ(read(), "(none)");
  EXPECT_EQ(remove_cm_rec(dir.c_str()), 0) << "a missing record is removed already";
}

TEST_F(CmRecordTest, ALinkInItsPlaceIsNeitherFollowedNorRead) {
  const std::string target = dir + "/elsewhere";
  { std::ofstream(target) << "victim"; }
  ASSERT_EQ(symlink(target.c_str(), (dir + "/Zorq_CM").c_str()), 0);
  EXPECT_EQ(read(), "(none)");
  EXPECT_EQ(write_cm_rec(dir.c_str(), "cm2"), 0);
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "victim") << "the link's target is untouched";
  EXPECT_EQ(read(), "cm2") << "the link was replaced by the record";
}

}  // namespace
