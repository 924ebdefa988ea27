// The system priority of steps (the configured SYSPRIO expression and its variables) and the
// orders of the negotiator's step queues.
#include <gtest/gtest.h>

#include <functional>

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/SysPrio.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmFairShare.h"
#include "lib/thread/Clock.h"
#include "tests/cm/ModelFixture.h"

namespace {

// No stanza names the u_ and g_ owners that arrived() makes, so they fall under the defaults. The
// 7 and 3 shares of alice and staff are the totals the fair share test expects back.
const char* const kAdmin =
    "default: type = user\n"
    "alice: type = user\n\tfair_shares = 7\n"
    "default: type = group\n"
    "staff: type = group\n\tfair_shares = 3\n"
    "default: type = class\n"
    "small: type = class\n";

class SysPrioTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
  }
  void TearDown() override {
    // The expression is set through a static call and would outlive the test, so it is dropped
    // before the base fixture goes down.
    SysPrio::setText(nullptr);
    ModelFixture::TearDown();
  }
  // An arrived step of a user and group of its own, whose job was queued at second 1000 of a
  // daemon started at 400.
  cmStep* arrived(const char* id) {
    // QDate counts from this start: 1000 - 400 = 600, which the expression 0 - (QDate) turns into
    // -600.
    cmModel::the().start_time = 400;
    // The id goes into both names, so steps with different ids never share a user or group and
    // their job counts stay at one.
    const std::string owner = std::string("u_") + id;
    const std::string group = std::string("g_") + id;
    cmStep* s = step(job(id, owner.c_str(), 1000), (std::string(id) + ".0").c_str(), "small",
                     group.c_str());
    // initialize() also evaluates the expression and stores the result, so a test must call
    // setText() or configure() before arrived(). A nonzero return means the step was refused.
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    return s;
  }
};

// Each expression evaluated for one arrived step whose user and group have counts.
TEST_F(SysPrioTest, ExpressionsTable) {
  // Arrival counts the step in the totals but not as queued or running: 1 * 100 + 1 = 101, while 0
  // + 5 = 5 and 0 - 2 = -2.
  struct Case {
    const char* expr;
    int expected;
  } cases[] = {
      {"0 - (QDate)", -600},
      {"UserTotalJobs * 100 + GroupTotalJobs", 101},
      {"usertotaljobs", 1},  // names ignore case
      {"UserQueuedJobs + 5", 5},
      {"UserRunningJobs - 2", -2},
      {"JobIsGrallix", 0},
      {"UserUsedShares + GroupTotalShares", 0},  // fair share off: the share inputs read 0
      {"UserHoldTime", 0},
      {"NoSuchVariable + 1", 0},  // cannot be evaluated: 0
      {"1 +", 0},                 // no expression: 0
      {"\"text\"", 0},            // not an int: 0
  };
  int n = 0;
  for (const Case& c : cases) {
    SysPrio::setText(c.expr);
    // A new id for each row brings a new user and group; with a shared owner the totals could grow
    // from row to row and 101 would no longer hold.
    cmStep* s = arrived(("j" + std::to_string(n++)).c_str());
    EXPECT_EQ(s->sysPrio, c.expected) << c.expr;
    EXPECT_EQ(s->queueSysPrio, c.expected) << c.expr;
  }
}

TEST_F(SysPrioTest, FairShareInputsComeFromTheTableAndTheStanzas) {
  FairShare::isOn = true;
  // These scales are static, so the old values are kept and put back at the end. The checks in
  // between are EXPECTs, which let the test run on to that point.
  const double cpu = cmFairShare::cpu_per_share, cnode = cmFairShare::cnode_seconds_per_share;
  // The used shares are the usage divided by the scale, with the fraction cut off: alice has 55 /
  // 10 = 5.5, so 5, and 31.5 / 3 = 10.5, so 10; staff has 25 / 10 = 2.5, so 2.
  cmFairShare::cpu_per_share = 10;
  cmFairShare::cnode_seconds_per_share = 3;
  // Halfway between whole shares, so that a second's decay changes no count.
  const int64_t now = Clock::current()->wall_s();
  FairShareHashtable sent(FairShare::SCHEDD_TABLE_NAME);
  sent.do_insert(new FairShareData(string("alice"), 55.0, now, FairShare::USER, 7, 31.5), "test");
  sent.do_insert(new FairShareData(string("staff"), 25.0, now, FairShare::GROUP, 3, 0.0), "test");
  cmFairShareHashtable table("test");
  table.receiveNewData(string("localhost"), &sent, "test", cmFairShareData::REPLACE);
  // The model now points at a table on this function's stack, so the pointer has to be cleared
  // before the test returns.
  cmModel::the().fair_share_table = &table;
  // Each input gets decimal places of its own, so a wrong one shows up in the sum: 5000000 +
  // 100000 + 700 + 20 + 3 = 5100723.
  SysPrio::setText(
      "UserUsedShares * 1000000 + UserUsedGxShares * 10000 + UserTotalShares * 100 + "
      "GroupUsedShares * 10 + GroupTotalShares");
  cmStep* s = step(job("fs", "alice"), "fs.0", "small", "staff");
  EXPECT_EQ(s->initialize(), 0);
  EXPECT_EQ(s->sysPrio, 5 * 1000000 + 10 * 10000 + 7 * 100 + 2 * 10 + 3);
  // Off again: every share input reads 0.
  FairShare::isOn = false;
  // The same step is evaluated again without a new initialize(): the switch is read at each
  // calculation, not remembered from arrival.
  EXPECT_EQ(s->calculate_sysprio(), 0);
  cmFairShare::cpu_per_share = cpu;
  cmFairShare::cnode_seconds_per_share = cnode;
  cmModel::the().fair_share_table = nullptr;
  table.clear("test");
}

TEST_F(SysPrioTest, FailureIsTracedAndGivesZero) {
  SysPrio::setText("Undefined * 2");
  // The capture starts before the step arrives, because arrival already evaluates the expression
  // once.
  LogCapture log(D_ALWAYS);
  cmStep* s = arrived("fail");
  EXPECT_EQ(s->calculate_sysprio(), 0);
  EXPECT_TRUE(log.contains("Cannot evaluate \"SYSPRIO\" for step fail.0"));
}

TEST_F(SysPrioTest, ConfiguredExpressionIsUsed) {
  // This replaces the empty configuration from SetUp(). No setText() is called, so the expression
  // comes from the configuration: 42 + 1 job = 43.
  configure("SYSPRIO = 42 + UserTotalJobs\n", kAdmin);
  cmStep* s = arrived("conf");
  EXPECT_EQ(s->sysPrio, 43);
}

TEST_F(SysPrioTest, FixedSysprioKeepsTheQueueValue) {
  SysPrio::setText("UserQueuedJobs * 10");
  cmStep* s = arrived("fixed");
  s->flags |= Step::SYSPRIO_FIXED;
  // 77 is not a multiple of 10, so the expression could not have produced it; getting it back
  // shows that the stored queue value was returned.
  s->queueSysPrio = 77;
  s->user_rec->queued_count = 9;
  // Opened after arrived(), so the evaluation made on arrival cannot put its own line into the
  // capture.
  LogCapture log(D_FULLDEBUG);
  EXPECT_EQ(s->calculate_sysprio(), 77);
  EXPECT_FALSE(log.contains("SYSPRIO for step"));
  s->flags &= ~Step::SYSPRIO_FIXED;
  // With the flag gone the expression counts again and sees the changed user record: 9 * 10 = 90.
  EXPECT_EQ(s->calculate_sysprio(), 90);
  EXPECT_TRUE(log.contains("SYSPRIO for step fixed.0 is 90"));
}

// setSysprio() moves the old queue value to prevQueueSysPrio only when the new value differs from
// it: 0 to 5 leaves 0 behind, 5 to 8 leaves 5.
TEST_F(SysPrioTest, StoringKeepsThePreviousQueueValue) {
  SysPrio::setText("5");
  cmStep* s = arrived("store");
  EXPECT_EQ(s->queueSysPrio, 5);
  EXPECT_EQ(s->prevQueueSysPrio, 0);
  // If an equal value were stored like a new one, the previous value would become 5 here and the
  // last real change would be lost.
  s->setSysprio(5);
  EXPECT_EQ(s->prevQueueSysPrio, 0);  // unchanged: nothing moves
  s->setSysprio(8);
  EXPECT_EQ(s->sysPrio, 8);
  EXPECT_EQ(s->queueSysPrio, 8);
  EXPECT_EQ(s->prevQueueSysPrio, 5);
}

// Steps made bare, keyed as the comparisons read them.
class OrderTest : public ModelFixture {
 protected:
  // The step has no job and is not initialized, so the keys hold just what the arguments or the
  // test put there.
  cmStep* bare(const char* id, int qprio = 0, int64_t orderDate = 0, unsigned seq = 0) {
    cmStep* s = step(nullptr, id);
    s->queueSysPrio = qprio;
    s->order_date = orderDate;
    s->arrival_seq = seq;
    return s;
  }
  // The comparisons are checked by sign, not by size; reducing them to -1, 0 or 1 lets a table
  // hold one expected number and negate it for the swapped call.
  static int sgn(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
};

TEST_F(OrderTest, StepPrioCompareTable) {
  UserRec favoured("fav");
  favoured.flags |= UserRec::FAVORED;
  struct Case {
    const char* what;
    std::function<void(cmStep*, cmStep*)> setup;
    int expected;  // the sign of compare(a, b)
  } cases[] = {
      {"all equal", [](cmStep*, cmStep*) {}, 0},
      {"favoured step first even with a lower priority",
       [](cmStep* a, cmStep* b) {
         a->flags |= Step::FAVORED;
         a->queueSysPrio = -100;
         b->queueSysPrio = 1000;
       },
       -1},
      {"favoured user first",
       [&](cmStep* a, cmStep* b) {
         b->user_rec = &favoured;
         a->queueSysPrio = 50;
       },
       1},
      {"higher queue priority first",
       [](cmStep* a, cmStep* b) {
         a->queueSysPrio = 2;
         b->queueSysPrio = 1;
       },
       -1},
      {"the system priority is not the queue's", [](cmStep* a, cmStep*) { a->sysPrio = 99; }, 0},
      {"older order date first",
       [](cmStep* a, cmStep* b) {
         a->order_date = 10;
         b->order_date = 5;
       },
       1},
      {"lower arrival first",
       [](cmStep* a, cmStep* b) {
         a->arrival_seq = 3;
         b->arrival_seq = 4;
       },
       -1},
      {"arrival compared unsigned",
       [](cmStep* a, cmStep* b) {
         // 2147483648 is 2 to the power 31. Read as a signed 32-bit number it would be negative
         // and sort before 5; unsigned it is the later arrival.
         a->arrival_seq = 2147483648u;
         b->arrival_seq = 5;
       },
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    cmStep* a = bare(("a" + std::to_string(n)).c_str());
    cmStep* b = bare(("b" + std::to_string(n++)).c_str());
    c.setup(a, b);
    EXPECT_EQ(sgn(step_prio_compare(a, b)), c.expected) << c.what;
    // Swapping the arguments must reverse the sign, and a tie must stay 0; a tree ordered by the
    // comparison depends on that.
    EXPECT_EQ(sgn(step_prio_compare(b, a)), -c.expected) << c.what;
    // The favoured user record is local to this test, while the steps belong to the fixture, so
    // they must not keep a pointer to it.
    a->user_rec = b->user_rec = nullptr;
  }
}

TEST_F(OrderTest, QueueOrdersByPriorityThenDateThenArrival) {
  BTreeManager<cmStep, cmStep> queue(step_prio_compare);
  // Each step is misleading in a weaker key: late has the lowest arrival but the later date among
  // the tens, and high has the newest date but the top priority. early and tie differ only in
  // arrival, 9 against 10.
  cmStep* late = bare("late", 10, 200, 1);
  cmStep* early = bare("early", 10, 100, 9);
  cmStep* tie = bare("tie", 10, 100, 10);
  cmStep* high = bare("high", 20, 900, 50);
  // The steps go in out of order, so the expected sequence cannot come from insertion alone.
  for (cmStep* s : {late, tie, high, early}) ASSERT_EQ(queue.enqueue(s, nullptr), 1);
  std::vector<std::string> got;
  queue.scan([](cmStep* s, void* out,
                void*) { static_cast<std::vector<std::string>*>(out)->push_back(s->id().data()); },
             &got, nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"high", "early", "tie", "late"}));
  for (cmStep* s : {late, tie, high, early}) queue.dequeue(s);
}

TEST_F(OrderTest, UserPriorityOrder) {
  // The checks climb from the weakest key to the strongest. Each change favours the other step in
  // a stronger key, so the sign has to flip although the weaker keys still say the opposite.
  cmJob* j1 = job("o.1", "u", 300);
  cmJob* j2 = job("o.2", "u", 200);
  cmStep* a = step(j1, "o.1.0");
  cmStep* b = step(j2, "o.2.0");
  a->stepVars().userPriority = b->stepVars().userPriority = 50;
  a->sysPrio = b->sysPrio = 1;
  EXPECT_GT(step_uprio_compare(a, b), 0);  // b's job queued earlier
  a->sysPrio = 2;
  EXPECT_LT(step_uprio_compare(a, b), 0);  // higher system priority
  b->stepVars().userPriority = 60;
  EXPECT_GT(step_uprio_compare(a, b), 0);  // higher user priority
  a->flags |= Step::FAVORED;
  EXPECT_LT(step_uprio_compare(a, b), 0);  // favoured
  b->flags |= Step::FAVORED;
  b->stepVars().userPriority = 50;
  b->sysPrio = 2;
  // Favour, user priority and system priority are level by now; with the dates equal too, only the
  // ids o.1.0 and o.2.0 are left to decide.
  j1->queueDate = j2->queueDate;
  EXPECT_LT(step_uprio_compare(a, b), 0);  // last: the step ids
}

// Equal in all else, steps follow their ids with the numbers in them taken by value, which is
// the order they were numbered in; ids equal that way still differ.
TEST_F(OrderTest, UserOrderTiesFollowTheNumbersOfTheIds) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"o.9.0", "o.10.0", -1}, {"o.10.0", "o.9.0", 1},   {"o.2.0", "o.2.1", -1},
      {"o.1.10", "o.1.9", 1},  {"o.7.0", "p.1.0", -1},   {"o.1.0", "o.1.0.1", -1},
      {"o.01.0", "o.1.0", -1}, {"o.999.0", "o.1000.0", -1},
  };
  // As text 10 would sort before 9, by value it comes after. An id that is the beginning of the
  // other goes first, and o.01.0 and o.1.0, equal by value, are still told apart.
  for (const Case& c : cases) {
    cmStep* a = step(job((std::string(c.a) + "j").c_str(), "u", 100), c.a);
    cmStep* b = step(job((std::string(c.b) + "j").c_str(), "u", 100), c.b);
    EXPECT_EQ(step_uprio_compare(a, b), c.want) << c.a << " against " << c.b;
    EXPECT_EQ(step_uprio_compare(b, a), -c.want) << c.b << " against " << c.a;
  }
}

TEST_F(OrderTest, PreemptionCandidatesAndPreemptedSteps) {
  cmStep* once = bare("once");
  cmStep* twice = bare("twice");
  once->preempt_count = 1;
  twice->preempt_count = 2;
  // The step preempted once has the later preemption time, so the first check passes only if the
  // count is looked at before the time.
  once->preemptTime = 500;
  twice->preemptTime = 100;
  EXPECT_LT(step_preempt_prio_compare(once, twice), 0);  // fewer preemptions first
  twice->preempt_count = 1;
  EXPECT_GT(step_preempt_prio_compare(once, twice), 0);  // then the earlier preemption
  twice->preemptTime = 500;
  once->arrival_seq = 1;
  twice->arrival_seq = 2;
  EXPECT_LT(step_preempt_prio_compare(once, twice), 0);
  EXPECT_EQ(step_preempt_prio_compare(once, once), 0);

  // A user-preempted step goes before a system-preempted one whatever their priorities.
  cmStep* user = bare("user", -5);
  cmStep* sys = bare("sys", 1000);
  // An origin naming a step is what makes the comparison treat a step as preempted by the system;
  // the user's step has none yet.
  sys->preemptOrigin = "other.1.0";
  EXPECT_EQ(step_preempted_prio_compare(user, sys), -1);
  EXPECT_EQ(step_preempted_prio_compare(sys, user), 1);
  user->preemptOrigin = "x.1.0";
  // Now priority decides, and 1000 goes before -5, the reverse of the two checks above.
  EXPECT_GT(step_preempted_prio_compare(user, sys), 0);  // both system: by priority
}

TEST_F(OrderTest, IdAndNameCompares) {
  cmStep* a = bare("h.1.0");
  cmStep* b = bare("h.2.0");
  EXPECT_EQ(step_compare(a, b), -1);
  EXPECT_EQ(step_compare(b, a), 1);
  // The id comparisons take a record on the left and a bare key string on the right, so a record
  // can be looked up by id without building a second one.
  string key("h.1.0");
  EXPECT_EQ(step_id_compare(a, &key), 0);
  EXPECT_EQ(step_id_compare(b, &key), 1);
  cmJob* j = job("h.5", "u");
  string jk("h.6");
  EXPECT_EQ(job_id_compare(j, &jk), -1);
}

}  // namespace
