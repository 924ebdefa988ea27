// Spool job moves (156) through the transaction driver: the reply for each combination of
// old and new job queue daemon and job, the steps placed again for the new daemon (held-back
// ones admitted anew), and the senders refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cm/trans/MoveSpoolJobs.h"
#include "cm/model/UserRec.h"
#include "tests/cm/QueuesFixture.h"

namespace {

using Move = MoveSpoolJobsInboundTransaction;

// Gives each test two machines, old_host whose daemon is down and new_host whose daemon is up, and
// one call, ask(), that sends a move request through the transaction and returns its reply code.
// Tests then compare the reply with the state of the jobs, steps and queues, since a refusal has
// to leave all of them alone.
class MoveSpoolJobsTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because machine() belongs to it.
    QueuesFixture::SetUp();
    old_host = machine("old.example.org");
    new_host = machine("schedd2.example.org");
    old_host->clearFlag(~0);
    new_host->clearFlag(~0);
    // The old daemon ran and went down.
    old_host->setFlag(cmMachine::CONNECTED);
    // Clears this one bit, not ~0: the request is accepted only if the machine is down and is also
    // known to have run a daemon.
    old_host->clearFlag(cmMachine::CONNECTED);
    new_host->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  }
  // Writes the three names in the order job, old host, new host, which the transaction reads by
  // position, and runs it as message 156 with the given sender.
  int ask(const char* job_id, const char* old_name, const char* new_name, const ProvenIdentity& who) {
    auto in = zqtest::records([&](ZqStream& out) {
      string a = job_id, b = old_name, c = new_name;
      out.route(a);
      out.route(b);
      out.route(c);
    });
    // An identity without a machine still connects from new_host, so a refusal of it comes from
    // the missing proof and not from the peer's address.
    Machine* peer = who.machine ? who.machine : new_host;
    return zqtest::answerOf(zqtest::runInbound<Move>(156, in, who, peer));
  }
  // With no second argument the sender counts as the daemon on that host; passing one, as in
  // provenSender(new_host, 4242), makes it a user there.
  ProvenIdentity fromNewHost() { return zqtest::provenSender(new_host); }

  cmMachine* old_host = nullptr;
  cmMachine* new_host = nullptr;
  // The steps filed under the new daemon so far.
  size_t moved() const {
    // Looks at the steps of every job in the fixture, so a test that moves two jobs has to expect
    // the sum.
    size_t n = 0;
    for (cmStep* s : steps_) n += s->schedd_machine == new_host;
    return n;
  }
};

// Each row breaks one condition and leaves the others met, so the reply names that condition. The
// rows share one job, which works only because none of them moves it.
TEST_F(MoveSpoolJobsTest, RepliesInTheOrderOfTheirChecks) {
  cmJob* j = job("old.1", "alice", "old.example.org");
  step(j, "old.1.0");
  struct Case {
    const char* what;
    const char* old_name;
    const char* new_name;
    const char* job;
    int old_flags, new_flags;
    int reply;
  } cases[] = {
      {"old host unknown", "nowhere.example.org", "schedd2.example.org", "old.1", 0, 3, Move::OLD_NOT_DOWN},
      {"old daemon still up", "old.example.org", "schedd2.example.org", "old.1", 1, 3, Move::OLD_NOT_DOWN},
      {"new host unknown", "old.example.org", "nowhere.example.org", "old.1", 0, 3, Move::NO_SCHEDD},
      {"new daemon down", "old.example.org", "schedd2.example.org", "old.1", 0, 0, Move::NEW_DOWN},
      {"job unknown", "old.example.org", "schedd2.example.org", "old.99", 0, 3, Move::NO_JOB},
  };
  for (const Case& c : cases) {
    // WAS_SCHEDD is kept. Without it old_host would count as never having run a daemon, and the
    // later rows would stop at OLD_NOT_DOWN instead of reaching their own check.
    old_host->clearFlag(~cmMachine::WAS_SCHEDD);
    old_host->setFlag(c.old_flags);
    new_host->clearFlag(~0);
    new_host->setFlag(c.new_flags);
    ProvenIdentity admin = zqtest::provenSender(machine("localhost"), 4242);
    admin.user = "opadmin";
    // Unknown new hosts can only be named by an administrator.
    EXPECT_EQ(ask(c.job, c.old_name, c.new_name, admin), c.reply) << c.what;
    EXPECT_EQ(std::string(j->scheddHost.data()), "old.example.org") << c.what << ": nothing moved";
    EXPECT_EQ(moved(), 0u) << c.what;
  }
}

TEST_F(MoveSpoolJobsTest, OnlyTheOldDaemonsOwnJobMovesAndOnlyFromAMachineThatRanOne) {
  cmMachine* third = machine("third.example.org");
  third->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  cmJob* live = job("third.1", "alice", "third.example.org");
  cmStep* s = step(live, "third.1.0");
  struct Case {
    const char* what;
    const char* old_name;
    int reply;
  } cases[] = {
      // The named old daemon is down, but the job is a live daemon's.
      {"a live daemon's job", "old.example.org", Move::REFUSED},
      // A machine that never ran a job queue daemon counts as no daemon at all.
      {"a machine that never ran a daemon", "exec5.example.org", Move::OLD_NOT_DOWN},
  };
  // The machine is known but has no WAS_SCHEDD, and gets the same reply as an unknown host.
  machine("exec5.example.org")->clearFlag(~0);
  for (const Case& c : cases) {
    EXPECT_EQ(ask("third.1", c.old_name, "schedd2.example.org", fromNewHost()), c.reply) << c.what;
    EXPECT_EQ(std::string(live->scheddHost.data()), "third.example.org") << c.what;
    EXPECT_EQ(s->schedd_machine, third) << c.what;
    EXPECT_EQ(moved(), 0u) << c.what;
  }
  // A move asked again after it was done is answered as done, and changes nothing.
  cmJob* j = job("old.7", "alice", "old.example.org");
  step(j, "old.7.0");
  EXPECT_EQ(ask("old.7", "old.example.org", "schedd2.example.org", fromNewHost()), Move::MOVED);
  EXPECT_EQ(moved(), 1u);
  // The job already names the new host here, yet the reply is MOVED again, so a sender that missed
  // the first reply can repeat its request. The count stays at 1.
  EXPECT_EQ(ask("old.7", "old.example.org", "schedd2.example.org", fromNewHost()), Move::MOVED);
  EXPECT_EQ(moved(), 1u);
}

TEST_F(MoveSpoolJobsTest, StepsAreMovedAndHeldBackOnesAdmittedAnew) {
  cmJob* j = job("old.2", "carol", "old.example.org");
  cmStep* first = step(j, "old.2.0");
  cmStep* second = step(j, "old.2.1");
  ASSERT_EQ(first->state, Step::IDLE);
  ASSERT_EQ(second->state, Step::NOT_QUEUED) << "carol may have one queued step";
  ASSERT_NE(second->flags & StepQueues::USER_MAX, 0);
  // Set by hand, so that the move has a mark to clear besides the limit mark the step already
  // carries.
  second->flags |= Step::SCHEDD_DOWN;
  // Carol's limit was raised meanwhile: the held-back step gets in when it is placed again.
  cmModel::the().userpath.find(const_cast<char*>("carol"))->max_queued = 2;

  EXPECT_EQ(ask("old.2", "old.example.org", "schedd2.example.org", fromNewHost()), Move::MOVED);
  EXPECT_EQ(std::string(j->scheddHost.data()), "schedd2.example.org");
  ASSERT_EQ(moved(), 2u);
  for (cmStep* s : {first, second}) {
    EXPECT_EQ(s->schedd_machine, new_host) << s->id().data();
    EXPECT_EQ(s->state, Step::IDLE) << s->id().data();
    EXPECT_EQ(s->flags & (static_cast<int>(Step::SCHEDD_DOWN) | StepQueues::LIMIT_MARKS), 0) << s->id().data();
    EXPECT_TRUE(queues().inGlobalWait(s)) << s->id().data();
    EXPECT_TRUE(queues().inScheddSteps(s)) << s->id().data() << ": filed under the new daemon";
  }
}

TEST_F(MoveSpoolJobsTest, RunningStepsKeepRunningForTheNewDaemon) {
  cmJob* j = job("old.5", "alice", "old.example.org");
  cmStep* s = step(j, "old.5.0", Step::RUNNING, local);
  EXPECT_EQ(ask("old.5", "old.example.org", "schedd2.example.org", fromNewHost()), Move::MOVED);
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_EQ(s->schedd_machine, new_host);
  EXPECT_TRUE(queues().inRunning(local, s));
  // The running count has to follow the step, from 1 and 0 to 0 and 1 for old and new; a count
  // left behind would charge the old daemon for a step it no longer owns.
  EXPECT_EQ(queues().scheddRunning(new_host), 1);
  EXPECT_EQ(queues().scheddRunning(old_host), 0);
}

TEST_F(MoveSpoolJobsTest, FinishedStepsMoveWithoutBeingPlacedAgainHeldOnesAreHeldAgain) {
  cmJob* j = job("old.6", "alice", "old.example.org");
  cmStep* waiting = step(j, "old.6.0");
  // Starts as IDLE with a user hold set, so reaching HOLD below shows that placing a step again
  // honours its hold flags.
  cmStep* held = step(j, "old.6.4", Step::IDLE, nullptr, Step::USER_HOLD);
  std::vector<cmStep*> finished = {step(j, "old.6.1", Step::REMOVED),
                                   step(j, "old.6.2", Step::NOT_RUN),
                                   step(j, "old.6.3", Step::COMPLETED)};
  EXPECT_EQ(ask("old.6", "old.example.org", "schedd2.example.org", fromNewHost()), Move::MOVED);
  // One waiting, one held and three finished steps: finished ones change daemon too, but stay in
  // the completed queue.
  EXPECT_EQ(moved(), 5u);
  EXPECT_EQ(held->state, Step::HOLD) << "placed again, and held again";
  EXPECT_TRUE(queues().inHold(held));
  for (cmStep* s : finished) {
    EXPECT_EQ(s->schedd_machine, new_host) << s->id().data();
    EXPECT_TRUE(queues().inCompleted(s)) << s->id().data();
  }
  EXPECT_TRUE(queues().inGlobalWait(waiting));
}

TEST_F(MoveSpoolJobsTest, OnlyAnAdministratorOrTheNewDaemonMayMove) {
  cmJob* j = job("old.3", "alice", "old.example.org");
  step(j, "old.3.0");
  struct Case {
    const char* what;
    ProvenIdentity who;
  } refused[] = {
      {"unproven", ProvenIdentity{}},
      {"a user on the new host", zqtest::provenSender(new_host, 4242)},
      {"a daemon of another host", zqtest::provenSender(machine("localhost"))},
  };
  for (Case& c : refused) {
    EXPECT_EQ(ask("old.3", "old.example.org", "schedd2.example.org", c.who), Move::REFUSED) << c.what;
    EXPECT_EQ(moved(), 0u) << c.what;
  }
  ProvenIdentity admin = zqtest::provenSender(machine("localhost"), 4242);
  admin.user = "opadmin";
  // The same request now succeeds, so the refusals above were due to the sender alone. This sender
  // differs from a plain user by its user name.
  EXPECT_EQ(ask("old.3", "old.example.org", "schedd2.example.org", admin), Move::MOVED);
}

TEST_F(MoveSpoolJobsTest, WithoutTheQueuesMoveNothingIsChanged) {
  cmJob* j = job("old.4", "alice", "old.example.org");
  step(j, "old.4.0");
  // Without the daemon object there are no step queues to move steps through.
  cm* const the_daemon = cm::thecm;
  cm::thecm = nullptr;
  const int reply = ask("old.4", "old.example.org", "schedd2.example.org", fromNewHost());
  // Put back before any check runs, because the pointer is global and the fixture's teardown and
  // later tests would otherwise find it null.
  cm::thecm = the_daemon;
  EXPECT_EQ(reply, Move::NOT_READY);
  // The job must still name its old host: changing it before finding the queues missing would
  // leave job and steps under different daemons.
  EXPECT_EQ(std::string(j->scheddHost.data()), "old.example.org");
}

}  // namespace
