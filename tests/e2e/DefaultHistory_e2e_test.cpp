// Accounting with the history files as documented by default, on the real programs under
// Zorq_master: a configuration with ACCT = A_ON A_RES that leaves HISTORY and
// RESERVATION_HISTORY unset. The job queue daemon keeps its job and reservation histories in
// $(SPOOL)/history and $(SPOOL)/reservation_history, a job that ran has its record there, and
// zqsummary without a file reads it; nothing turns accounting off or mails the administrator.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class DefaultHistory : public OneMachine {};

TEST_F(DefaultHistory, UnsetHistoryFilesAreTheSpoolsAndZqsummaryReadsTheJobsRecord) {
  writeConfig("ACCT = A_ON A_RES\n");
  // The fixture names HISTORY; this cluster leaves both history files to their defaults.
  const std::string text = std::regex_replace(readFile(config), std::regex("(^|\n)HISTORY = [^\n]*"), "");
  ASSERT_EQ(text.find("HISTORY"), std::string::npos) << text;
  std::ofstream(config, std::ios::trunc) << text;
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // Both files are opened where the defaults put them.
  struct stat st;
  EXPECT_TRUE(within(10, [&] { return stat((dir + "/spool/reservation_history").c_str(), &st) == 0; }))
      << log("SchedLog");
  TestUser& u = addUser();
  const std::string id = submit(u, jobFile(u, "acct.cmd",
                                           "#!/bin/sh\n# @ job_name = acct\n# @ output = acct.out\n"
                                           "# @ error = acct.err\n# @ queue\necho ran\n"));
  ASSERT_FALSE(id.empty());
  // history() is the spool's history, the default.
  ASSERT_TRUE(waitEnded({id + ".0"}, 120)) << "no history record of the job\n" << log("SchedLog");
  EXPECT_EQ(ends()[id + ".0"].state, Step::COMPLETED);
  EXPECT_EQ(log("SchedLog").find("Cannot open history file"), std::string::npos) << log("SchedLog");
  EXPECT_EQ(readFile(dir + "/log/mail").find("Problem with history file"), std::string::npos)
      << readFile(dir + "/log/mail");

  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string out = commandOutput("env ZORQ_CONFIG=" + config + " " + bin +
                                        "/commands/zqsummary 2>&1; echo \"exit $?\"");
  EXPECT_EQ(out.find("Open failed"), std::string::npos) << out;
  EXPECT_NE(out.find(u.name), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

}  // namespace
