// scripts/demo.sh tells the truth about its scenarios: with one sample job made to fail
// (ZQ_DEMO_BREAK), the final table marks that step's end against the one its scenario
// expects and the demo exits non-zero. The demo runs its own one-machine cluster as root.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Demo, AScenarioThatFailsIsMarkedAndFailsTheDemo) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo starts the cluster's daemons as root";
  const std::string cmd = std::string("cd ") + ZQ_SOURCE_DIR + " && ZQ_DEMO_BREAK=serial timeout -k 10 400 " +
                          "scripts/demo.sh " + getenv("ZQ_TEST_BINARY_DIR") + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  ASSERT_TRUE(WIFEXITED(st)) << out;
  EXPECT_NE(WEXITSTATUS(st), 124) << "the demo did not end in time:\n" << out;
  EXPECT_NE(WEXITSTATUS(st), 0) << out;
  // The broken step: ended with its exit code 7, marked against the expected 0.
  EXPECT_NE(out.find("exit code 7   <- expected: Completed, exit code 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The demo did not go as shown (1):"), std::string::npos) << out;
  // The other samples went as shown: the failing job's exit code 3 is what it expects.
  EXPECT_EQ(out.find("exit code 3   <- expected"), std::string::npos) << out;
}

}  // namespace
