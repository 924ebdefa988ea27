// The test tool as a program: it refuses non-ASCII arguments, collects users and job ids
// into fixed columns, ends with the recorded status, prints zqq's usage and help texts
// byte for byte, reads the central-manager file and resolves -X all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/commands/ToolRun.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ProcId.h"

namespace {

using namespace zqtest;

std::string golden(const std::string& name) { return readFile(std::string(ZQ_GOLDEN_DIR) + "/" + name); }

// gtest builds a new fixture for each test, so every test has its own cluster, and files written
// by one are not seen by another.
class Tool : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.ready()) << cluster.error(); }
  // The extra text is added to the configuration that the tool reads, which is how the cluster
  // tests below name their administration file.
  ToolRun run(std::vector<std::string> args, const std::string& extra = "") {
    return runTool(cluster, std::move(args), extra);
  }
  TestCluster cluster;
};

TEST_F(Tool, RefusesArgumentsOutsideAscii) {
  // The two escaped bytes are the UTF-8 form of an accented e; both lie above 0x7F.
  ToolRun r = run({"-u", "caf\xc3\xa9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "zqtool: 2512-297 The arguments of this command contain characters not in the ASCII "
            "character set. Exiting.\n");
}

TEST_F(Tool, CollectsUsersAndIdsIntoFixedColumns) {
  // The tool completes ids as this process does: the same resolver, the same host.
  string host("localhost");
  adjustHostName(host);
  const std::string h = host.data();
  // A bare "12" names no host, so the expected one is taken from the same conversion in this
  // process and not written out.
  const std::string local = ConvertToProcId("12")->host;
  ToolRun r = run({"-u", "alice", "bob", "-j", "localhost.12.3", "localhost.12", "12"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The comparison with the size comes before the subtraction because both are unsigned: a text
  // longer than the column would otherwise ask for an enormous number of blanks.
  auto pad = [](std::string s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  auto rpad = [](std::string s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
  // The three ids are sorted by kind: the one with a step number goes to the steps line, the two
  // without go to the jobs line in the order they were typed.
  std::string want = "users: alice bob\nsteps: " + h + ".12.3\njobs: " + h + ".12 " + local +
                     ".12\n" + pad("Id", 24) + " " + pad("Owner", 10) + "\n" +
                     std::string(24, '-') + " " + std::string(10, '-') + "\n";
  // Rows follow the order of the options, users before ids, and within -j the steps come before
  // the jobs.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"user", "alice"}, {"user", "bob"}, {h + ".12.3", "step"}, {h + ".12", "job"},
           {local + ".12", "job"}})
    want += pad(a, 24).substr(0, 24) + " " + rpad(b, 10) + "\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(Tool, AMalformedIdIsRecordedAndTheToolGoesOn) {
  // The middle part "b" is no job number. The good -u after it shows that the status 1 is
  // remembered while the run continues.
  ToolRun r = run({"-j", "a.b.c", "-u", "carol"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("zqtool: 2512-232 The format of character string specified \"a.b.c\" is "
                       "not valid for a Zorqen job or job step.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("users: carol\n"), std::string::npos) << r.out;
}

TEST_F(Tool, EndsWithTheRecordedStatus) {
  EXPECT_EQ(run({"-e", "3"}).status, 3);
  EXPECT_EQ(run({}).status, 0);
}

TEST_F(Tool, UsageAndHelpTextsAreExact) {
  ToolRun u = run({"-?"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, golden("zqq_usage.txt"));
  ToolRun bad = run({"-Z"});
  EXPECT_EQ(bad.status, 1) << "a refused command line ends after the usage";
  EXPECT_EQ(bad.out, golden("zqq_usage.txt"));
  // Status 0 and not 4 shows that the help ends the run before -e is reached.
  ToolRun h = run({"-H", "-e", "4"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, golden("zqq_extended_usage.txt"));
}

TEST_F(Tool, ReadsTheCentralManagerFile) {
  // The length is given because the text holds a NUL: 6 bytes for the name, 1 for the NUL and 16
  // for the rest make 23. Without it the string would end at "cmhost" and the cut would go
  // untested.
  cluster.writeFile("Zorq_CM", std::string("cmhost\0rest of the file", 23));
  EXPECT_EQ(run({"-C", cluster.dir()}).out, "central manager: cmhost\n");
  // The same file is now empty, which yields both the complaint and the "(none)" line.
  cluster.writeFile("Zorq_CM", "");
  ToolRun r = run({"-C", cluster.dir()});
  EXPECT_NE(r.out.find("names no valid host"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("central manager: (none)\n"), std::string::npos) << r.out;
}

TEST_F(Tool, ResolvesAllClusters) {
  // c1 is the local cluster and c2 has schedds in both directions. c3 has just outbound ones, so
  // "all" must leave it out.
  std::string admin = cluster.writeFile(
      "Zorq_admin",
      "c1: type = cluster\n\tinbound_schedds = a\n\toutbound_schedds = a\n"
      "c2: type = cluster\n\tinbound_schedds = b\n\toutbound_schedds = b\n"
      "c3: type = cluster\n\toutbound_schedds = c\n");
  // c1 is typed twice and is also covered by "all", yet may appear once. The -e behind the names
  // must still be read as an option and not as a cluster.
  ToolRun r = run({"-X", "c1", "c1", "all", "-e", "2"},
              "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = c1\n");
  EXPECT_EQ(r.out, "clusters: c1 c2\n");
  EXPECT_EQ(r.status, 2) << "the cursor stopped on -e";
  ToolRun any = run({"-X", "any"}, "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = c1\n");
  EXPECT_EQ(any.status, 1);
  EXPECT_NE(any.out.find("The reserved word \"any\" is not a valid value for -X for this command."),
            std::string::npos)
      << any.out;
}

// The frame keeps a configuration record of the command kind once a configuration was
// read, and none when it could not be.
TEST_F(Tool, KeepsTheCommandConfigurationRecordOnlyWhenConfigured) {
  EXPECT_EQ(run({"-G"}).out, "config: api\n");
  // The configuration path points to a file that does not exist, so the frame is created without a
  // record.
  ToolRun none = runWithConfig("tests/commands/zq_cmdutil_tool", cluster.dir() + "/missing",
                               {"-G"}, cluster.dir() + "/none.out");
  EXPECT_NE(none.out.find("config: none\n"), std::string::npos) << none.out;
}

}  // namespace
