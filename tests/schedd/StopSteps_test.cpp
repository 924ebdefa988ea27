// Stopping steps in the job queue daemon object of the test's process: remove, vacate and
// reject of a step that runs on a machine whose execute-node daemon (a test node on
// 127.0.0.2) takes the order, of one whose machine is down (nothing listens on 127.0.0.3:
// the fan-out's failure stands for the machine's report), and of one not yet started, and
// the daemon's own refusal of a step. After each, the step's state is what the stop leads
// to, the nodes got the order, and the per-state counts hold exactly the one step in its
// state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <numeric>

#include "lib/model/StepVars.h"
#include "lib/thread/Thread.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StopSteps.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/schedd/InProcessSchedd.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/JobQueue.h"

using namespace dispatchtest;

namespace {

enum Op { REMOVE, VACATE, REJECT, SCHEDD_REJECT };
enum Where { NOT_STARTED, LIVE, DOWN, LIVE_AND_DOWN };

class StopSteps : public InProcessSchedd {};

int run(ZmDaemon& d, Op op, ScheddStep* r) {
  Step::writeLock(r->step(), "test", __LINE__);
  int rc = 0;
  switch (op) {
    case REMOVE: rc = stop::removeStep(d, r); break;
    case VACATE: rc = stop::vacateStep(d, r); break;
    case REJECT:
      rc = dispatch::rejectStep(d, r, r->machines[0]->name(), "refused by the test");
      break;
    case SCHEDD_REJECT: rc = stop::scheddRejectStep(d, r); break;
  }
  Step::unlock(r->step(), "test", __LINE__);
  // As every caller does: a step that ended may end its job.
  if (rc > 0) d.stepEnded(r);
  return rc;
}

TEST_F(StopSteps, EachStopEndsWhereItsPartSaysWithTheCountsRight) {
  const std::string live = nodeName(0), down = nodeName(1);
  struct Case {
    const char* what;
    Op op;
    int from;
    Where where;
    bool interactive;
    int flags;
    int command;  // the order the live node gets (0: none)
    int to;
    int counter;  // the counter that holds the step afterwards (-1: none)
  } cases[] = {
      {"remove of a step not yet started", REMOVE, Step::IDLE, NOT_STARTED, false,
       StepVars::RESTARTABLE, 0, Step::REMOVED, ZmDaemon::REMOVED_STEPS},
      {"remove of a running step", REMOVE, Step::RUNNING, LIVE, false, StepVars::RESTARTABLE, 53,
       Step::REMOVE_PENDING, ZmDaemon::REMOVE_PENDING_STEPS},
      {"remove of a step whose machine is down", REMOVE, Step::RUNNING, DOWN, false,
       StepVars::RESTARTABLE, 0, Step::REMOVED, ZmDaemon::REMOVED_STEPS},
      {"vacate of a running step", VACATE, Step::RUNNING, LIVE, false, StepVars::RESTARTABLE, 56,
       Step::VACATE_PENDING, -1},
      {"vacate of a step whose machine is down", VACATE, Step::RUNNING, DOWN, false,
       StepVars::RESTARTABLE, 0, Step::IDLE, ZmDaemon::IDLE_STEPS},
      {"vacate of a step that cannot restart", VACATE, Step::RUNNING, DOWN, false, 0, 0,
       Step::REMOVED, ZmDaemon::REMOVED_STEPS},
      {"reject with the other machine running", REJECT, Step::RUNNING, LIVE_AND_DOWN, false,
       StepVars::RESTARTABLE, 56, Step::REJECT_PENDING, -1},
      {"reject with the other machine down", REJECT, Step::PENDING, LIVE_AND_DOWN, false,
       StepVars::RESTARTABLE, 0, Step::IDLE, ZmDaemon::IDLE_STEPS},
      {"this daemon refuses a batch step", SCHEDD_REJECT, Step::PENDING, NOT_STARTED, false,
       StepVars::RESTARTABLE, 0, Step::IDLE, ZmDaemon::IDLE_STEPS},
      {"this daemon refuses an interactive step", SCHEDD_REJECT, Step::PENDING, NOT_STARTED, true,
       StepVars::RESTARTABLE, 0, Step::NOT_RUN, ZmDaemon::NOT_RUN_STEPS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    std::vector<std::string> machines;
    if (k.where == LIVE) machines = {live};
    if (k.where == DOWN) machines = {down};
    // The rejecting machine is the first; the second has the step still, or is down.
    if (k.where == LIVE_AND_DOWN) machines = k.from == Step::RUNNING ? std::vector<std::string>{down, live}
                                                                       : std::vector<std::string>{live, down};
    ScheddStep* r = stepIn(k.from, machines, k.interactive, k.flags);
    ASSERT_NE(r, nullptr);
    run(*daemon, k.op, r);
    // The fan-out's threads (orders, failure reports, the nodes' clean-up) have ended.
    EXPECT_TRUE(within(20, [&] { return state(r) == k.to && Thread::running_count() == 0; }))
        << Step::stateName(state(r)) << " instead of " << Step::stateName(k.to);
    if (k.command) {
      EXPECT_EQ(commandsGot(k.command), 1);
    }
    std::vector<int> c = counts();
    const bool ended = k.to == Step::REMOVED || k.to == Step::NOT_RUN;
    if (ended) {
      // The one-step job left the queue; no count of a live state is left behind (whether the
      // end state keeps its count is the job's termination's business).
      if (k.counter >= 0) c[static_cast<size_t>(k.counter)] = 0;
      EXPECT_EQ(c, std::vector<int>(ZmDaemon::STEP_COUNTERS, 0));
    } else {
      std::vector<int> want(ZmDaemon::STEP_COUNTERS, 0);
      if (k.counter >= 0) want[static_cast<size_t>(k.counter)] = 1;
      EXPECT_EQ(c, want);
    }
    ScheddStep* left = daemon->findStep(r->id(), "test left");
    // An interactive job stays until its API process orders its completion (89).
    EXPECT_EQ(left == nullptr, ended && !k.interactive);
    if (left) left->rel_stepRef("test left");
    r->rel_stepRef("test");
  }
}

// At the reject limit the step is cancelled (ended as removed) or held and back to Idle
// with its count started over; a negative limit never stops it.
TEST_F(StopSteps, TheRejectLimitCancelsOrHolds) {
  struct Case {
    const char* config;
    int rejections, to, count;
  } cases[] = {
      {"MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = CANCEL\n", 2, Step::REMOVED, 2},
      {"MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = USER_HOLD\n", 2, Step::IDLE, 0},
      {"MAX_JOB_REJECT = -1\n", 3, Step::IDLE, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.config);
    start(k.config);
    ScheddStep* r = stepIn(Step::PENDING, {});
    for (int i = 0; i < k.rejections && state(r) != Step::REMOVED; ++i) {
      if (state(r) == Step::IDLE) {
        Step::writeLock(r->step(), "test", __LINE__);
        dispatch::requeueStep(*daemon, r, Step::PENDING);
        Step::unlock(r->step(), "test", __LINE__);
      }
      run(*daemon, SCHEDD_REJECT, r);
    }
    EXPECT_EQ(state(r), k.to);
    EXPECT_EQ(r->rejectCount, k.count);
    r->rel_stepRef("test");
  }
}

}  // namespace
