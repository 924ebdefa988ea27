// The priority (38), favour-job (42) and favour-user (41) commands on an in-process negotiator:
// what each request answers, how the named steps change and move in the queues, which
// orders reach the fake job queue daemon, and that a request from someone the command does
// not admit, or one it cannot take as a whole, changes nothing.
#include "cm/trans/PrioOrder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "lib/model/StepCmdParms.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"

namespace {

using zqtest::CommandFixture;
using zqtest::Order;

// Each helper below fills one command's parameter record, hands it to ask with the command's
// number and the asking user, and returns the answer. In these tests 0 means the request was taken
// and -1 that it was refused. Kinds go through as plain integers, so a test can also send one the
// command does not know.
class PrioOrder : public CommandFixture {
 protected:
  // googletest calls this once for the whole suite, not before each test, so the tests share what
  // it starts. They use job ids that do not overlap.
  static void SetUpTestSuite() { startCommandDaemon("test_cm_prio"); }

  int prio(int kind, int value, const std::vector<std::string>& steps, const std::string& user,
           const std::vector<std::string>& jobs = {}) {
    ZqPrioParms p;
    p.prioType = kind;
    p.value = value;
    setList(p.steps, steps);
    setList(p.jobs, jobs);
    return ask<PrioCommand>(38, &p, user);
  }
  int favourJob(int kind, const std::vector<std::string>& steps, const std::string& user) {
    ZqFavorjobParms p;
    p.favorType = kind;
    setList(p.steps, steps);
    return ask<OrderJobCommand>(42, &p, user);
  }
  int favourUser(int kind, const std::vector<std::string>& users, const std::string& user) {
    ZqFavoruserParms p;
    p.favorType = kind;
    setList(p.users, users);
    return ask<OrderUserCommand>(41, &p, user);
  }
  // The step ids of a queue of steps, in its order.
  static std::vector<std::string> idsIn(BTreeManager<cmStep, cmStep>& queue) {
    // The scan takes a plain callback, which cannot capture, so the result vector travels through
    // the void pointer and is cast back inside.
    std::vector<std::string> out;
    queue.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<std::string>*>(v)->push_back(s->id().data()); },
               &out, nullptr);
    return out;
  }
};

// A value outside 0 to 100 is not refused: the request is answered 0 and the priority stops at the
// nearer end. For example, 90 + 30 = 120 becomes 100, and 10 - 30 = -20 becomes 0.
TEST_F(PrioOrder, ThePriorityIsSetOrMovedAndHeldWithinItsRange) {
  struct Case {
    const char* name;
    int kind, value, before, after;
  } cases[] = {
      {"set", ZqPrioParms::PRIO_ABSOLUTE, 30, 50, 30},
      {"set above the range", ZqPrioParms::PRIO_ABSOLUTE, 150, 50, 100},
      {"set below the range", ZqPrioParms::PRIO_ABSOLUTE, -5, 50, 0},
      {"+30 at 90", ZqPrioParms::PRIO_ADJUST, 30, 90, 100},
      {"-30 at 10", ZqPrioParms::PRIO_ADJUST, -30, 10, 0},
      // The sum is taken in 64 bits: in 32 it would wrap and land at the other end.
      {"the largest step up at 90", ZqPrioParms::PRIO_ADJUST, INT_MAX, 90, 100},
      {"the largest step down at 10", ZqPrioParms::PRIO_ADJUST, INT_MIN, 10, 0},
  };
  cmJob* j = job("localhost.1", "alice");
  cmStep* s = step(j, "localhost.1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Orders left from the previous case would spoil the count of exactly one below.
    clearOrders();
    // The starting priority is written straight into the step, so no case depends on the result of
    // the one before.
    s->stepVars().userPriority = c.before;
    EXPECT_EQ(prio(c.kind, c.value, {"localhost.1.0"}, "alice"), 0);
    EXPECT_EQ(s->stepVars().userPriority, c.after);
    // Back in its queues, and its job queue daemon told.
    EXPECT_TRUE(queues().inGlobalWait(s));
    const std::vector<Order> got = deliveredOrders();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 5);
    // The order carries the priority after it was held in range, not the requested one: asking for
    // 150 tells the job queue daemon 100.
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"localhost.1.0", std::to_string(c.after)}));
  }
  EXPECT_EQ(daemon->cycle_requested, 0) << "the command's end tapped the negotiator thread";
}

// One step or job that alice does not own refuses the whole request, so even her own step beside
// it keeps its 50. An unknown name, an unknown type and an empty request are refused too.
TEST_F(PrioOrder, APriorityRequestThatCannotBeTakenWholeChangesNothing) {
  cmJob* mine = job("localhost.2", "alice");
  cmStep* own = step(mine, "localhost.2.0");
  // A completed step differs from a refusal: the request naming it is answered 0, yet its priority
  // stays and no order goes out.
  cmStep* done = step(mine, "localhost.2.1", Step::COMPLETED);
  cmJob* hers = job("localhost.3", "bob");
  cmStep* other = step(hers, "localhost.3.0");
  struct Case {
    const char* name;
    int kind;
    std::vector<std::string> steps, jobs;
    const char* user;
    int answer;
    std::vector<int> after;  // own, other
    size_t sent;
  } cases[] = {
      {"an unknown type", 2, {"localhost.2.0"}, {}, "alice", -1, {50, 50}, 0},
      {"only unknown steps", 0, {"localhost.2.9"}, {"localhost.7"}, "alice", -1, {50, 50}, 0},
      {"nothing named", 0, {}, {}, "alice", -1, {50, 50}, 0},
      {"another's step beside one's own", 0, {"localhost.2.0", "localhost.3.0"}, {}, "alice", -1, {50, 50}, 0},
      {"another's job", 0, {}, {"localhost.3"}, "alice", -1, {50, 50}, 0},
      {"a completed step", 0, {"localhost.2.1"}, {}, "alice", 0, {50, 50}, 0},
      {"an administrator, any step", 0, {"localhost.2.0", "localhost.3.0"}, {}, "opadmin", 0, {20, 20}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    // The administrator's case really changes two steps, so all three start each round from 50,
    // whatever the order of the cases.
    own->stepVars().userPriority = other->stepVars().userPriority = done->stepVars().userPriority = 50;
    // The requested 20 tells the kinds apart: kind 0 sets, so the administrator's case ends at 20,
    // where an adjustment of 50 would end at 70.
    EXPECT_EQ(prio(c.kind, 20, c.steps, c.user, c.jobs), c.answer);
    EXPECT_EQ(own->stepVars().userPriority, c.after[0]);
    EXPECT_EQ(other->stepVars().userPriority, c.after[1]);
    EXPECT_EQ(done->stepVars().userPriority, 50);
    EXPECT_EQ(deliveredOrders().size(), c.sent);
  }
}

TEST_F(PrioOrder, FavouringAStepTwiceSendsItsFlagsOnce) {
  cmJob* j = job("localhost.4", "alice");
  cmStep* first = step(j, "localhost.4.0");
  cmStep* second = step(j, "localhost.4.1");
  // The favoured step goes first in its class's waiting queue.
  EXPECT_EQ(idsIn(first->class_rec->waiting_queue), (std::vector<std::string>{"localhost.4.0", "localhost.4.1"}));
  // These cases build on each other: the favoured flag is not reset between them. "Favour again"
  // needs the favour before it, and the two unfavour cases need the step still favoured, so their
  // order must stay.
  struct Case {
    const char* name;
    int kind;
    const char* user;
    int answer;
    bool favoured;
    size_t sent;
  } cases[] = {
      {"an ordinary user may not", ZqFavorjobParms::FAVOR, "alice", -1, false, 0},
      {"an unknown kind", 7, "opadmin", -1, false, 0},
      {"favour", ZqFavorjobParms::FAVOR, "opadmin", 0, true, 1},
      {"favour again: already ordered", ZqFavorjobParms::FAVOR, "opadmin", 0, true, 0},
      {"unfavour", ZqFavorjobParms::UNFAVOR, "opadmin", 0, false, 1},
      {"unfavour again: not ordered", ZqFavorjobParms::UNFAVOR, "opadmin", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    EXPECT_EQ(favourJob(c.kind, {"localhost.4.1"}, c.user), c.answer);
    EXPECT_EQ((second->flags & Step::FAVORED) != 0, c.favoured);
    const std::vector<Order> got = deliveredOrders();
    // This has to be fatal on a mismatch, because got[0] is read next.
    ASSERT_EQ(got.size(), c.sent);
    if (c.sent) {
      EXPECT_EQ(got[0].number, 4);
      EXPECT_EQ(got[0].fields[0], "localhost.4.1");
      // The flags travel as decimal text. The favoured bit is masked out and compared alone, so
      // other bits in the step's flags do not matter.
      EXPECT_EQ(std::stoi(got[0].fields[1]) & Step::FAVORED, c.favoured ? Step::FAVORED : 0);
    }
    if (c.favoured) {
      EXPECT_EQ(idsIn(first->class_rec->waiting_queue), (std::vector<std::string>{"localhost.4.1", "localhost.4.0"}));
    }
  }
  // Unfavouring puts the step back behind its sibling, the order checked before the loop.
  EXPECT_EQ(idsIn(first->class_rec->waiting_queue), (std::vector<std::string>{"localhost.4.0", "localhost.4.1"}));
}

TEST_F(PrioOrder, FavouringAUserReordersItsGroupQueuesAndLeavesRunningStepsInPlace) {
  cmJob* a = job("localhost.5", "alice");
  cmStep* aIdle = step(a, "localhost.5.0");
  cmJob* b = job("localhost.6", "bob");
  cmStep* bIdle = step(b, "localhost.6.0");
  cmStep* bRunning = step(b, "localhost.6.1", Step::RUNNING, local);
  // Both users' steps must share one group record, or comparing their places in a single queue
  // would show nothing.
  AuxClassRec* group = aIdle->group_class_rec;
  ASSERT_EQ(group, bIdle->group_class_rec);
  EXPECT_EQ(idsIn(group->queued_queue),
            (std::vector<std::string>{"localhost.5.0", "localhost.6.0", "localhost.6.1"}));

  // A non-administrator, an unknown kind and an empty user list change nothing.
  EXPECT_EQ(favourUser(ZqFavorjobParms::FAVOR, {"bob"}, "alice"), -1);
  EXPECT_EQ(favourUser(3, {"bob"}, "opadmin"), -1);
  EXPECT_EQ(favourUser(ZqFavorjobParms::FAVOR, {}, "opadmin"), -1);
  // Read after all three refused requests, so none of them may have set the flag.
  EXPECT_EQ(bIdle->user_rec->flags & UserRec::FAVORED, 0);

  {
    // Each block has a capture of its own, so its counts cover one request and do not mix with the
    // repeated one below.
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(favourUser(ZqFavorjobParms::FAVOR, {"bob"}, "opadmin"), 0);
    // The idle step left the negotiator's queues and came back; the running one stayed.
    EXPECT_EQ(log.count("dequeue_step localhost.6.0."), 1);
    EXPECT_EQ(log.count("dequeue_step localhost.6.1."), 0);
    EXPECT_EQ(log.count("Ordered user bob"), 1);
  }
  EXPECT_NE(bIdle->user_rec->flags & UserRec::FAVORED, 0);
  // Both of bob's steps now stand ahead of alice's. The running one is ahead too, although it was
  // never dequeued.
  EXPECT_EQ(idsIn(group->queued_queue),
            (std::vector<std::string>{"localhost.6.0", "localhost.6.1", "localhost.5.0"}));
  EXPECT_TRUE(queues().inRunning(local, bRunning));
  // The class's waiting queue holds the two idle steps in the new order; the running step is not
  // in it.
  EXPECT_EQ(idsIn(aIdle->class_rec->waiting_queue), (std::vector<std::string>{"localhost.6.0", "localhost.5.0"}));

  {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(favourUser(ZqFavorjobParms::FAVOR, {"bob"}, "opadmin"), 0);
    EXPECT_EQ(log.count("User bob already ordered"), 1);
    // The bare prefix, without a step id, matches a dequeue of whichever step.
    EXPECT_EQ(log.count("dequeue_step"), 0) << "no step is touched";
  }
  EXPECT_EQ(favourUser(ZqFavorjobParms::UNFAVOR, {"bob"}, "opadmin"), 0);
  EXPECT_EQ(idsIn(group->queued_queue),
            (std::vector<std::string>{"localhost.5.0", "localhost.6.0", "localhost.6.1"}));
  // This test never clears the orders, so the zero covers every request made above.
  EXPECT_EQ(deliveredOrders().size(), 0u) << "favouring a user tells no job queue daemon";
}

TEST_F(PrioOrder, FavouringAUserWithoutStepsMakesItsRecord) {
  // The user must be unknown beforehand, otherwise finding a record afterwards would not show that
  // the command made it.
  ASSERT_EQ(cmModel::the().userpath.find(const_cast<char*>("carla")), nullptr);
  EXPECT_EQ(favourUser(ZqFavorjobParms::FAVOR, {"carla"}, "opadmin"), 0);
  UserRec* u = cmModel::the().userpath.find(const_cast<char*>("carla"));
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u->flags & UserRec::FAVORED, 0);
  // Unfavouring clears the flag on the same record, which is read again through the pointer found
  // above.
  EXPECT_EQ(favourUser(ZqFavorjobParms::UNFAVOR, {"carla"}, "opadmin"), 0);
  EXPECT_EQ(u->flags & UserRec::FAVORED, 0);
}

}  // namespace
