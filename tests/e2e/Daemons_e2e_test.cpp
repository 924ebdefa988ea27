// What every daemon program does alike, run as the real programs: -v prints the library's
// version line and ends with 0 before any configuration is read.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "zqapi/util/Version.h"

namespace {

using namespace zqtest;

TEST(DaemonPrograms, VersionOptionPrintsTheLineAndExitsWithoutAConfiguration) {
  char tmpl[] = "/tmp/zq_version_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The starter ends a version report with 1, like its other ends that run no step.
  const struct {
    const char* program;
    int status;
  } programs[] = {{"cm/Zorq_negotiator", 0}, {"schedd/Zorq_schedd", 0}, {"startd/Zorq_startd", 0},
                  {"starter/Zorq_starter", 1}, {"master/Zorq_master", 0}, {"kbdd/Zorq_kbdd", 0}};
  for (const auto& [program, code] : programs) {
    const std::string name = std::string(program).substr(std::string(program).find('/') + 1);
    DaemonProcess p(program, dir + "/no-such-config", {"-v"}, dir + "/" + name + ".out");
    ASSERT_TRUE(p.start()) << program;
    int status = p.waitExit(20);
    ASSERT_NE(status, -1) << program << " did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << program << ": " << p.output();
    const std::string out = p.output();
    // "<name padded to 16> <release>  <build>  <date>  <system>  191": the library's line,
    // the same in every program.
    EXPECT_EQ(out, version_line(name.c_str()).data()) << program;
    EXPECT_EQ(out.find("configuration"), std::string::npos) << "nothing was read: " << out;
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// What a daemon says before it has a log is for the terminal: a bad command line gets the
// usage, a configuration that cannot be read its reason, without the log's time stamp and
// thread number before each line.
TEST(DaemonPrograms, TextsForTheTerminalCarryNoLogHeader) {
  char tmpl[] = "/tmp/zq_terminal_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::regex header("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ T[0-9]+ ");
  int runs = 0;
  for (const char* program : {"cm/Zorq_negotiator", "schedd/Zorq_schedd", "startd/Zorq_startd"}) {
    const std::string name = std::string(program).substr(std::string(program).find('/') + 1);
    SCOPED_TRACE(name);
    const struct {
      std::vector<std::string> args;
      std::string out;  // the whole output, or "" for any that names the configuration
    } cases[] = {
        {{"-c"}, "Usage: " + name + " [-f] [-c comm_directory] [-C core_directory] [-d]\n"},
        {{"-f"}, ""},
    };
    for (const auto& c : cases) {
      DaemonProcess p(program, dir + "/no-such-config", c.args, dir + "/" + std::to_string(++runs) + ".out");
      ASSERT_TRUE(p.start());
      ASSERT_NE(p.waitExit(20), -1) << "did not end";
      const std::string out = p.output();
      if (!c.out.empty()) {
        EXPECT_EQ(out, c.out);
      }
      EXPECT_NE(out.find(c.out.empty() ? "2512-023 Could not obtain configuration data." : "Usage: "),
                std::string::npos)
          << out;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(std::regex_search(line, header)) << line;
    }
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
