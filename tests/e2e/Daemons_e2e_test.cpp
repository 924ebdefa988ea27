// What every daemon program does alike, run as the real programs: -v prints the version line
// and ends with 0 before any configuration is read.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

TEST(DaemonPrograms, VersionOptionPrintsTheLineAndExitsWithoutAConfiguration) {
  char tmpl[] = "/tmp/zq_version_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* program : {"cm/Zorq_negotiator", "schedd/Zorq_schedd"}) {
    const std::string name = std::string(program).substr(std::string(program).find('/') + 1);
    DaemonProcess p(program, dir + "/no-such-config", {"-v"}, dir + "/" + name + ".out");
    ASSERT_TRUE(p.start()) << program;
    int status = p.waitExit(20);
    ASSERT_NE(status, -1) << program << " did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << ": " << p.output();
    const std::string out = p.output();
    // "<name padded to 16> <release>  <build>  <date>  <system>  191"
    EXPECT_EQ(out.rfind(name, 0), 0u) << out;
    EXPECT_NE(out.find("  191\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("configuration"), std::string::npos) << "nothing was read: " << out;
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
