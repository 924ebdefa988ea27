// The log tails of the master's mail: the last lines as tail(1) counts them, across the read
// blocks, into a copy file made without following a link; the copy read into a mail.
#include "master/LogTail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/DaemonTest.h"
#include "zqapi/util/Mailer.h"

namespace {

class LogTail : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_logtail_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/Log";
    copy = log + ".temp";
  }
  void TearDown() override {
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir, log, copy;
};

TEST_F(LogTail, CopiesTheLastLinesAsTailCountsThem) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  const struct {
    std::string text;
    int lines;
    std::string tail;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},  // a last line without a newline is a line
      {"a\n\nc\n", 2, "\nc\n"},
      {"a\nb\n", 5, "a\nb\n"},
      {"a\nb\n", 0, ""},
      {"a\nb\n", -1, ""},
      {"", 3, ""},
      {many, 3, "line 19997\nline 19998\nline 19999\n"},  // more than one read block back
      {many, 20000, many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.lines));
    write(log, c.text);
    ASSERT_EQ(copyLogTail(log.c_str(), copy.c_str(), c.lines), 0);
    EXPECT_EQ(zqtest::readFile(copy), c.tail);
  }
}

TEST_F(LogTail, AMissingLogGivesAnEmptyCopyAndALinkIsNotFollowed) {
  ASSERT_EQ(copyLogTail(log.c_str(), copy.c_str(), 5), 0);
  EXPECT_EQ(zqtest::readFile(copy), "");

  // A link at the copy's name is replaced, not written through.
  const std::string victim = dir + "/victim";
  write(victim, "keep\n");
  unlink(copy.c_str());
  ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
  write(log, "secret\n");
  ASSERT_EQ(copyLogTail(log.c_str(), copy.c_str(), 5), 0);
  EXPECT_EQ(zqtest::readFile(victim), "keep\n");
  struct stat st;
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(zqtest::readFile(copy), "secret\n");
}

TEST_F(LogTail, TheCopyReachesTheMailWholeAndAMissingCopyIsNamed) {
  const std::string longLine(20000, 'x');
  write(copy, "first\n" + longLine + "\nlast\n");
  LocalMailer mail;
  mail.initialize("root ", "", "s");
  readCopyInto(mail, copy.c_str());
  std::string body = mail.message().body.data();
  EXPECT_EQ(body.rfind("first\n", 0), 0u);
  EXPECT_NE(body.find("\nlast\n"), std::string::npos);
  // A line longer than a piece arrives in pieces, every byte of it in order.
  std::string joined;
  for (char c : body)
    if (c != '\n') joined += c;
  EXPECT_EQ(joined, "first" + longLine + "last");

  LocalMailer none;
  none.initialize("root ", "", "s");
  readCopyInto(none, (dir + "/nowhere").c_str());
  EXPECT_EQ(std::string(none.message().body.data()), "Can't open " + dir + "/nowhere\n");
}

}  // namespace
