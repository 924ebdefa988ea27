// The name a job command file gives a job (job_name) on the real programs under the master:
// zqq's custom, raw and long listings show it, the steps' environment carries it as
// ZORQ_JOB_NAME and the completion mail has it as its subject. The job's id stays its id.
#include <sys/stat.h>

#include <string>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class JobName : public OneMachine {};

TEST_F(JobName, TheNameReachesTheListingsTheEnvironmentAndTheMail) {
  TestUser& u = addUser();
  startCluster();
  // The first step waits for the test's word, so that the job is listed while it runs.
  const std::string file = jobFile(
      u, "pipeline.cmd",
      "#!/bin/sh\n# @ job_name = pipeline\n# @ initialdir = " + u.home +
          "\n# @ step_name = first\n# @ output = first.out\n# @ error = first.err\n# @ queue\n"
          "# @ step_name = second\n# @ dependency = (first == 0)\n# @ output = second.out\n"
          "# @ error = second.err\n# @ queue\n"
          "echo \"step $ZORQ_STEP_NAME of job $ZORQ_JOB_NAME ran\"\n"
          "if [ \"$ZORQ_STEP_NAME\" = first ]; then i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do "
          "sleep 0.1; i=$((i+1)); done; fi\n");
  std::string out;
  const std::string id = submit(u, file, &out);
  ASSERT_FALSE(id.empty()) << out;
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/first.out").find("ran") != std::string::npos; }))
      << "the first step did not start";

  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  auto zqq = [&](const std::string& args) {
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq " + args + " 2>&1");
  };
  const std::string custom = zqq("-f %id %jn %sn " + id);
  EXPECT_NE(custom.find(id + ".0"), std::string::npos) << custom;
  EXPECT_NE(custom.find("pipeline"), std::string::npos) << custom;
  const std::string raw = zqq("-r %jn %sn %id " + id);
  EXPECT_NE(raw.find("pipeline!first!" + id + ".0\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("pipeline!second!" + id + ".1\n"), std::string::npos) << raw;
  const std::string listing = zqq("-l " + id);
  EXPECT_NE(listing.find("Job Name: pipeline\n"), std::string::npos) << listing;

  const std::string go = u.home + "/go";
  ASSERT_TRUE(std::ofstream(go).good());
  ASSERT_TRUE(waitEnded({id + ".0", id + ".1"}, 120));
  EXPECT_EQ(readFile(u.home + "/first.out"), "step first of job pipeline ran\n");
  EXPECT_EQ(readFile(u.home + "/second.out"), "step second of job pipeline ran\n");
  EXPECT_TRUE(within(30, [&] { return readFile(dir + "/log/mail").find("Subject: pipeline\n") != std::string::npos; }))
      << readFile(dir + "/log/mail");
}

}  // namespace
