// The job query tool run for another cluster's -s query: a fake zqq in a directory of its
// own shows what it was given, as whom it ran and what it wrote; the lists take step and job
// ids only, both output pipes are read as they fill, and the output and the time are bounded.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "schedd/cluster/ZqqsProcess.h"

namespace {

class ZqqsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the tool runs as another user: needs root";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    char tmpl[] = "/tmp/zq_zqqs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }
  // The fake zqq: a shell script of body.
  void tool(const std::string& body) {
    const std::string path = dir + "/zqq";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  static SimpleVector<string> list(std::initializer_list<const char*> items) {
    SimpleVector<string> out(0, 5);
    for (const char* i : items) out.insert(string(i));
    return out;
  }
  int run(const SimpleVector<string>& steps, const SimpleVector<string>& jobs, std::string& out,
          const std::string& user = "nobody", int seconds = 0) {
    string text;
    const int rc = zqqs::zqqsProcess(steps, jobs, string(user.c_str()), string("beta"), text,
                                     string(dir.c_str()), seconds);
    out = text.data();
    return rc;
  }
  std::string dir;
};

TEST(StepOrJobId, WhatTheListsTake) {
  struct Case {
    const char* text;
    int id;
  } cases[] = {
      {"c1.example.com.12", 1}, {"c1.example.com.12.0", 1}, {"node-7.3", 1}, {"h_1.9.1", 1},
      {"-l", 0}, {"-s", 0}, {"", 0}, {"c1.example.com", 0}, {".12", 0}, {"c1.12.", 0},
      {"c1.12 -l", 0}, {"c1.12;id", 0}, {"c1.$(id).1", 0}, {"c1/../x.1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zqqs::isStepOrJobId(string(c.text)), c.id) << c.text;
}

TEST_F(ZqqsProcess, TheIdsAreTheArgumentsAsTheyAreAndTheToolRunsAsTheUser) {
  tool("echo \"user=$(id -un) args=$*\"\necho \"argc=$#\"");
  std::string out;
  EXPECT_EQ(run(list({"a.example.1.0", "b.2.3"}), list({"a.example.4"}), out), 0);
  EXPECT_EQ(out, "user=nobody args=-s a.example.1.0 b.2.3 a.example.4\nargc=4\n");
  // Empty lists: the tool gets -s alone.
  EXPECT_EQ(run(list({}), list({}), out), 0);
  EXPECT_EQ(out, "user=nobody args=-s\nargc=1\n");
}

TEST_F(ZqqsProcess, AnEntryThatIsNoIdRunsNothing) {
  tool("touch " + dir + "/ran");
  for (const char* bad : {"-l", "a.1 -x", "a.1;touch"}) {
    std::string out;
    EXPECT_EQ(run(list({"a.1.0"}), list({bad}), out), zqqs::NOT_AN_ID) << bad;
    EXPECT_EQ(out.rfind("zqq: 2539-833 The ArgList creation returned the error 22 while creating the argument list "
                        "to process the remote zqq command: " + dir + "/zqq -s a.1.0 " + bad +
                            " . The zqq -s command failed for the remote node in cluster beta.\n", 0),
              0u)
        << out;
  }
  EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the tool ran";
}

TEST_F(ZqqsProcess, AMissingToolIsReportedWithItsErrno) {
  std::string out;
  EXPECT_EQ(run(list({"a.1.0"}), list({}), out), -1);
  EXPECT_EQ(out, "2539-834 The Schedd cannot access the Zorqen zqq binary " + dir +
                     "/zqq. The zqq -s command failed for the remote node in cluster beta, errno=2 [No such file or "
                     "directory].\n");
}

TEST_F(ZqqsProcess, NeverAsRootOrAnUnknownUser) {
  tool("touch " + dir + "/ran");
  for (const char* user : {"root", "zq-no-such-user"}) {
    std::string out;
    EXPECT_EQ(run(list({"a.1.0"}), list({}), out, user), 1) << user;
    EXPECT_NE(out.find("2539-835"), std::string::npos) << out;
  }
  EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the tool ran";
}

// Standard error alone is the answer too; a tool that fills its error pipe before it writes
// its output is not left waiting (each pipe holds 64 KiB).
TEST_F(ZqqsProcess, BothPipesAreReadAsTheyFill) {
  tool("echo only-on-stderr >&2");
  std::string out;
  EXPECT_EQ(run(list({"a.1.0"}), list({}), out), 0);
  EXPECT_EQ(out, "only-on-stderr\n");

  tool("head -c 200000 /dev/zero | tr '\\0' e >&2\nhead -c 200000 /dev/zero | tr '\\0' o");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(list({"a.1.0"}), list({}), out, "nobody", 20), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(out.size(), 400000u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'e'), 200000);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'o'), 200000);
}

TEST_F(ZqqsProcess, TheOutputAndTheTimeAreBounded) {
  tool("exec yes");
  std::string out;
  EXPECT_EQ(run(list({"a.1.0"}), list({}), out, "nobody", 20), 0);
  EXPECT_EQ(out.size(), size_t(zqqs::MAX_OUTPUT));

  // A tool that never ends is ended at the limit, with what it wrote so far.
  tool("echo started\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(list({"a.1.0"}), list({}), out, "nobody", 2), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(out, "started\n");
}

}  // namespace
