// A running step's wall-clock limit changed with zqmodify -W is the limit enforced, on the real
// programs under Zorq_master with a user the test makes: the step outlives the limit it was
// dispatched with and is ended at the extended one, by the execute-node daemon that watches
// it, whatever scheduler the negotiator runs.
#include <time.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

// The limit a notice of the execute-node daemon names for step: "hard N" of its line, -1
// when there is none.
long long noticedHardLimit(const std::string& log, const std::string& step) {
  const std::string key = "the hard wall-clock limit of step " + step + " is exceeded (soft ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return -1;
  const size_t hard = log.find("hard ", at + key.size());
  return hard == std::string::npos ? -1 : atoll(log.c_str() + hard + 5);
}

class WallClockModify : public OneMachine, public ::testing::WithParamInterface<const char*> {};

TEST_P(WallClockModify, AnExtendedLimitIsTheOneTheRunningStepIsEndedAt) {
  writeConfig(std::string("SCHEDULER_TYPE = ") + GetParam() + "\nSTARTD_DEBUG = D_FULLDEBUG D_STARTD\n");
  ASSERT_NO_FATAL_FAILURE(startCluster());
  TestUser& u = addUser();
  // 20 seconds as dispatched, one minute more once it runs: it ends at 80.
  const std::string id = submit(
      u, jobFile(u, "long.cmd",
                 "#!/bin/sh\n# @ job_name = long\n# @ output = long.out\n# @ error = long.err\n"
                 "# @ wall_clock_limit = 20\n# @ queue\ndate +%s > long.start\nexec sleep 300\n"));
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0", started = u.home + "/long.start";
  ASSERT_TRUE(within(60, [&] { return readFile(started).find('\n') != std::string::npos; }))
      << "the step did not start\n" << log("StartLog");
  const long long start = atoll(readFile(started).c_str());
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string said =
      commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqmodify -W 1 " + step + " 2>&1");
  ASSERT_NE(said.find("request has been sent"), std::string::npos) << said;
  // The job queue daemon passed the extension on to the execute-node daemon.
  EXPECT_TRUE(within(15, [&] {
    return log("StartLog").find("the wall-clock limits of step " + step + " are extended by 60 s") != std::string::npos;
  })) << log("SchedLog");
  ASSERT_TRUE(waitEnded({step}, 180)) << "the step did not end";
  const long long now = static_cast<long long>(time(nullptr));
  EXPECT_EQ(ends()[step].state, Step::REMOVED);
  EXPECT_EQ(noticedHardLimit(log("StartLog"), step), 80) << log("StartLog");
  // It ran past the 20 seconds it was dispatched with, to the 80 it had been given.
  EXPECT_GE(now - start, 78) << "the step ended at the limit it was dispatched with";
}

INSTANTIATE_TEST_SUITE_P(Schedulers, WallClockModify, ::testing::Values("BACKFILL", "ZQ_DEFAULT"));

}  // namespace
