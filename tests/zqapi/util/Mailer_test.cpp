// Mail: the rendered message, the file sink, and the submission program run without a shell
// (a stand-in program here records its arguments and what it read).
#include "zqapi/util/Mailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zq-mailer-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    Mailer::install(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A stand-in submission program that writes its arguments and its input to files, then
  // exits with the given code.
  std::string fakeProgram(int exitCode) {
    const std::string path = dir + "/sendmail";
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << dir << "/args'\n"
        << "cat > '" << dir << "/input'\n"
        << "exit " << exitCode << "\n";
    out.close();
    chmod(path.c_str(), 0700);
    return path;
  }
  std::string dir;
};

}  // namespace

TEST_F(MailerTest, HeaderFieldsCannotStartLinesOfTheirOwn) {
  MailMessage m{"alice\r\nBcc: eve", "", "Job 1\nX-Evil: 1", "line one\nline two\n"};
  const std::string text = Mailer::render(m).data();
  EXPECT_EQ(text, "To: alice  Bcc: eve\nSubject: Job 1 X-Evil: 1\n\nline one\nline two\n");
  m.from = "zorq";
  EXPECT_NE(std::string(Mailer::render(m).data()).find("\nFrom: zorq\n"), std::string::npos);
}

TEST_F(MailerTest, LocalMailerDeliversThroughTheInstalledMailer) {
  FileMailer sink((dir + "/box").c_str());
  Mailer::install(&sink);
  LocalMailer mail;
  mail.initialize(string("root alice"), string(), string("Problem"));
  mail.append_line("first");
  mail.append_line("second\n");
  EXPECT_EQ(mail.send(), 0);
  EXPECT_EQ(mail.send(), 0);
  const std::string one = "To: root alice\nSubject: Problem\n\nfirst\nsecond\n%%\n";
  EXPECT_EQ(slurp(dir + "/box"), one + one);
  // A sink that cannot write reports it instead of losing the failure.
  FileMailer broken((dir + "/missing/box").c_str());
  Mailer::install(&broken);
  EXPECT_EQ(mail.send(), -1);
}

TEST_F(MailerTest, SendmailGetsTheMessageOnItsInputAndNoShell) {
  SendmailMailer ok(fakeProgram(0).c_str());
  MailMessage m{"alice; rm -rf /", "", "Subject with $(cmd)", "body\n"};
  string why;
  ASSERT_EQ(ok.deliver(m, why), 0) << why.data();
  // The recipients travel in the header only: the arguments stay the fixed ones.
  EXPECT_EQ(slurp(dir + "/args"), "-t\n-oi\n");
  EXPECT_EQ(slurp(dir + "/input"), std::string(Mailer::render(m).data()));

  SendmailMailer failing(fakeProgram(3).c_str());
  EXPECT_EQ(failing.deliver(m, why), -1);
  SendmailMailer absent((dir + "/none").c_str());
  EXPECT_EQ(absent.deliver(m, why), -1);
  EXPECT_NE(std::string(why.data()).find("cannot run"), std::string::npos);
}
