// A checkpoint with hold (zqckpt -u) ends a step on its machine: its job queue daemon holds it
// (40, as the daemon) and reports it vacated (12). The two reach the negotiator in either
// order, and its user releases it (40, release) after them or between them: whatever the
// order, the step ends held in the hold queue and a release makes it Idle in the global wait
// queue; a step whose state changed without its being moved is repaired where it is found,
// never an end of the daemon.
#include "cm/trans/HoldRelease.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/queues/StepQueues.h"
#include "cm/trans/StatusUpdates.h"
#include "lib/model/CmdParms.h"
#include "lib/model/StepCmdParms.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"

namespace {

using zqtest::CommandFixture;

class HoldRelease : public CommandFixture {
 protected:
  static void SetUpTestSuite() { startCommandDaemon("test_cm_holdrelease"); }

  // The hold the job queue daemon sends for a step it vacates with a hold: as root, the
  // daemon's own command type.
  int scheddHold(cmStep* s) {
    ZqHoldParms p(CmdParms::CMD_SCHEDD);
    p.holdType = ZqHoldParms::HOLD_USER;
    p.origin = CmdParms::CMD_SCHEDD;
    setList(p.steps, {s->id().data()});
    return ask<HoldCommand>(40, &p, "root");
  }
  // zqhold -r by the step's owner.
  int release(cmStep* s) {
    ZqHoldParms p;
    p.holdType = ZqHoldParms::HOLD_RELEASE;
    setList(p.steps, {s->id().data()});
    return ask<HoldCommand>(40, &p, "alice");
  }
  // The vacated report as the negotiator thread applies it.
  void vacated(cmStep* s) {
    lock();
    JobVacatedCommand::do_work(s);
    unlock();
  }
  // Where the queues hold the step: "hold", "wait" (global wait), "running", or "none".
  std::string where(cmStep* s) {
    StepQueues& q = queues();
    const bool hold = q.inHold(s), wait = q.inGlobalWait(s), run = local && q.inRunning(local, s);
    if (hold + wait + run > 1) return "several";
    return hold ? "hold" : wait ? "wait" : run ? "running" : "none";
  }
};

TEST_F(HoldRelease, AVacatedHeldStepIsHeldAndReleasedWhateverTheOrderOfItsReports) {
  enum Event { HOLD, VACATED, RELEASE };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int state;           // after the events
    std::string queue;   // after the events
    bool held;           // the user hold bit after the events
  };
  const Case cases[] = {
      {"hold, then vacated", {HOLD, VACATED}, Step::HOLD, "hold", true},
      {"vacated, then hold", {VACATED, HOLD}, Step::HOLD, "hold", true},
      {"hold, vacated, release", {HOLD, VACATED, RELEASE}, Step::IDLE, "wait", false},
      {"vacated, hold, release", {VACATED, HOLD, RELEASE}, Step::IDLE, "wait", false},
      {"hold, release while it runs, vacated", {HOLD, RELEASE, VACATED}, Step::IDLE, "wait", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "localhost.7" + std::to_string(++n);
    cmStep* s = step(job(id.c_str(), "alice"), (id + ".0").c_str(), Step::RUNNING, local);
    ASSERT_EQ(where(s), "running");
    for (Event e : c.events) {
      if (e == HOLD) { EXPECT_EQ(scheddHold(s), 0); }
      if (e == VACATED) vacated(s);
      if (e == RELEASE) { EXPECT_EQ(release(s), 0); }
    }
    EXPECT_EQ(s->state, c.state) << Step::stateName(s->state);
    EXPECT_EQ(where(s), c.queue);
    EXPECT_EQ((s->flags & Step::USER_HOLD) != 0, c.held);
    if (c.state != Step::HOLD) continue;
    // Released, it waits to run again.
    EXPECT_EQ(release(s), 0);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(where(s), "wait");
  }
}

// A step whose state was changed without it being moved (Idle while it sits in the hold
// queue) is taken out where it is queued and placed by its state, with a log line.
TEST_F(HoldRelease, AStepFoundInTheWrongQueueIsRepairedAndPlacedByItsState) {
  cmStep* s = step(job("localhost.79", "alice"), "localhost.79.0", Step::IDLE, nullptr, Step::USER_HOLD);
  ASSERT_EQ(s->state, Step::HOLD);
  ASSERT_EQ(where(s), "hold");
  s->state = Step::IDLE;  // as a change that skipped the queues leaves it
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(release(s), 0);
  EXPECT_TRUE(log.contains("Step localhost.79.0 is Idle but is queued as Hold: it is taken out of the queues of Hold."));
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(where(s), "wait");
}

// A request of another cluster, relayed by this cluster's inbound job queue daemon (the
// record carries the envelope, a daemon sends it), acts for the user the record names, with
// that user's rights, and never as the daemon's own; from a user, the envelope changes nothing.
TEST_F(HoldRelease, ARelayedHoldActsForTheUserItNames) {
  struct Case {
    const char* what;
    const char* sender;  // the proven user
    const char* named;   // the record's user
    int holdType;
    int origin;
    int answer;
    bool held;
  } cases[] = {
      {"relayed for the owner", "root", "alice", ZqHoldParms::HOLD_USER, CmdParms::CMD_USER, 0, true},
      {"relayed for another user", "root", "bob", ZqHoldParms::HOLD_USER, CmdParms::CMD_USER, -1, false},
      {"relayed, claiming the daemons' own release of a move", "root", "alice", ZqHoldParms::HOLD_RELEASE_MOVE,
       CmdParms::CMD_SCHEDD, -1, false},
      {"a user's record with an envelope naming the owner", "bob", "alice", ZqHoldParms::HOLD_USER,
       CmdParms::CMD_USER, -1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "localhost.8" + std::to_string(++n);
    cmStep* s = step(job(id.c_str(), "alice"), (id + ".0").c_str(), Step::IDLE, nullptr);
    ZqHoldParms p;
    p.holdType = c.holdType;
    p.origin = c.origin;
    p.userName = c.named;
    auto* env = new RemoteCmdParms;
    env->get_ref("test");
    env->origCluster = "far";
    p.setRemote(env);
    env->rel_ref("test");
    setList(p.steps, {s->id().data()});
    EXPECT_EQ(ask<HoldCommand>(40, &p, c.sender), c.answer);
    EXPECT_EQ((s->flags & Step::USER_HOLD) != 0, c.held);
  }
}

}  // namespace
