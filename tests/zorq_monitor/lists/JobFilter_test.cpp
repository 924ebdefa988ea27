// The job filter: each of the 13 codes with its lines and "Show ..." message, step names
// turned into ids, the group text, host expressions, the prompts' refusals, and a failed
// query keeping the shown list.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/lists/Fixtures.h"

namespace zqlists_test {
namespace {

// Steps of alice and bob, in groups a, ab and b, some running, one starting, on two job
// queue daemons.
std::vector<Proc> fixtureSteps() {
  std::vector<Proc> v;
  auto add = [&](const char* host, int job, int st, const char* owner, int status, const char* group) {
    Proc p = step(host, job, st, owner, status);
    p.group = group;
    v.push_back(p);
  };
  add("h1", 1, 0, "alice", 3, "a");
  add("h1", 1, 1, "alice", 0, "a");
  add("h1", 2, 0, "bob", 3, "ab");
  add("h2", 3, 0, "bob", 2, "b");   // Starting is not running
  add("h2", 4, 0, "alice", 8, "ab");
  return v;
}

std::string ids(const JobList& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) out += l.proc(i).stepId() + " ";
  return out;
}

TEST(JobFilter, ThirteenCodes) {
  // The source answers every fixture step whatever was asked: what remains is the client
  // side's filter. Hosts and users narrow the daemon's answer, so their request is checked.
  struct Case {
    int code;
    const char* text;
    const char* kept;
    const char* shown;
    int flags;
  } cases[] = {
      {0, "alice bob", "h1.1.0 h1.2.0 ", "Show all running jobs owned by alice bob.\n", QU_USERS},
      {1, "alice", "h1.1.1 h2.3.0 h2.4.0 ", "Show all jobs not in running state owned by alice.\n", QU_USERS},
      {2, "alice", "h1.1.0 h1.1.1 h1.2.0 h2.3.0 h2.4.0 ", "Show all jobs owned by alice.\n", QU_USERS},
      {3, "h1", "h1.1.0 h1.2.0 ", "Show all running jobs submitted to h1.\n", QU_HOSTS},
      {4, "h1", "h1.1.1 h2.3.0 h2.4.0 ", "Show all jobs not in running state submitted to h1.\n", QU_HOSTS},
      {5, "h2", "h1.1.0 h1.1.1 h1.2.0 h2.3.0 h2.4.0 ", "Show all jobs submitted to h2.\n", QU_HOSTS},
      {6, "h1.1.0 h2.3", "h1.1.0 h1.1.1 h1.2.0 h2.3.0 h2.4.0 ", "Show the following jobs:\n   h1.1.0\n   h2.3\n", QU_STEPIDS},
      {7, nullptr, "h1.1.0 h1.2.0 ", "Show all running jobs.\n", QU_ALL},
      {8, nullptr, "h1.1.1 h2.3.0 h2.4.0 ", "Show all jobs not running.\n", QU_ALL},
      {9, nullptr, "h1.1.0 h1.1.1 h1.2.0 h2.3.0 h2.4.0 ", "Show all jobs.\n", QU_ALL},
      {10, "a b", "h1.1.0 ", "Show all running jobs in group a b.\n", QU_ALL},
      {11, "a b", "h1.1.1 h2.3.0 ", "Show all jobs not in running state in group a b.\n", QU_ALL},
      {12, "a b", "h1.1.0 h1.1.1 h2.3.0 ", "Show all jobs in group a b.\n", QU_ALL},
  };
  for (const Case& c : cases) {
    JobList list;
    FixtureSource src;
    src.records = fixtureSteps();
    Messages m;
    list.setFilter(c.code);
    ASSERT_EQ(list.parseQueryParms(c.text, m), 1) << c.code;
    ASSERT_EQ(list.refresh(src, m), 1) << c.code;
    EXPECT_EQ(ids(list), c.kept) << "code " << c.code;
    EXPECT_EQ(list.lines().size(), list.size());
    EXPECT_EQ(shownText(list.showQueryParms()), c.shown) << "code " << c.code;
    EXPECT_EQ(src.last.flags, c.flags) << "code " << c.code;
  }
}

TEST(JobFilter, RequestsCarryTheNames) {
  JobList list;
  Messages m;
  list.setFilter(2);
  ASSERT_EQ(list.parseQueryParms("alice  bob", m), 1);
  EXPECT_EQ(list.request().users, (std::vector<std::string>{"alice", "bob"}));
  list.setFilter(6);
  ASSERT_EQ(list.parseQueryParms("h1.1.0 h2.3", m), 1);
  EXPECT_EQ(list.request().step_ids, std::vector<std::string>{"h1.1.0"});
  EXPECT_EQ(list.request().job_ids, std::vector<std::string>{"h2.3"});
  // A text without a word asks nothing.
  list.setFilter(0);
  EXPECT_EQ(list.parseQueryParms("   ", m), 0);
  list.setFilter(3);
  EXPECT_EQ(list.parseQueryParms(nullptr, m), 0);
}

TEST(JobFilter, QueryTargets) {
  JobList list;
  FixtureSource src;
  Messages m;
  list.cm_connected = "cm1";
  list.refresh(src, m);
  EXPECT_EQ(src.last.daemon, DAEMON_CM);
  EXPECT_EQ(src.last.host, "cm1");
  list.override_host = "cm2";
  list.refresh(src, m);
  EXPECT_EQ(src.last.host, "cm2");
  list.query_host = "s1";
  list.refresh(src, m);
  EXPECT_EQ(src.last.daemon, DAEMON_SCHEDD);
  EXPECT_EQ(src.last.host, "s1");
}

TEST(JobFilter, StepNamesBecomeIds) {
  JobList list;
  Messages m;
  Proc p = step("host", 12, 3, "alice", 0);
  p.step_name = "s1";
  list.setRecords({p}, m);
  EXPECT_EQ(list.convertStepname("host.12.s1"), "host.12.3 ");
  EXPECT_EQ(list.convertStepname("myjob.s1"), " ");  // job number 0: nothing
  EXPECT_EQ(list.convertStepname("other.12.s1 h.5.0"), "other.12.3 h.5.0 ");  // the host is not compared
  list.setFilter(6);
  EXPECT_EQ(list.parseQueryParms("myjob.s1", m), 0);
  ASSERT_EQ(list.parseQueryParms("host.12.s1", m), 1);
  EXPECT_EQ(list.request().step_ids, std::vector<std::string>{"host.12.3"});
}

TEST(JobFilter, GroupTextDropsLongerNames) {
  JobList list;
  Messages m;
  list.setFilter(12);
  ASSERT_EQ(list.parseQueryParms("a b", m), 1);
  EXPECT_EQ(list.groupCompareString(), "(^a$|^b$)");
  ASSERT_EQ(list.parseQueryParms("(^a)", m), 1);
  EXPECT_EQ(list.groupCompareString(), "(^a)");
}

TEST(JobFilter, UserExpressionIsMatchedOnTheClient) {
  JobList list;
  FixtureSource src;
  src.records = fixtureSteps();
  Messages m;
  list.setFilter(2);
  ASSERT_EQ(list.parseQueryParms("(^b)", m), 1);
  EXPECT_EQ(list.request().flags, QU_ALL);
  list.refresh(src, m);
  EXPECT_EQ(ids(list), "h1.2.0 h2.3.0 ");
}

TEST(JobFilter, HostExpressionFollowsTheMachineList) {
  JobList list;
  Messages m;
  list.setFilter(3);
  // No machine query yet: nothing matches, the parse succeeds and sets no host list.
  ASSERT_EQ(list.parseQueryParms("(^node)", m), 1);
  EXPECT_TRUE(list.request().hosts.empty());
  EXPECT_EQ(list.request().flags & QU_HOSTS, 0);
  // Nothing is asked and nothing shown.
  FixtureSource src;
  src.records = fixtureSteps();
  EXPECT_EQ(list.refresh(src, m), 1);
  EXPECT_EQ(src.calls, 0);
  EXPECT_EQ(list.size(), 0u);
  // After a machine query the next refresh asks for the matching machines.
  list.setMachineNames({"node1", "other", "node2"});
  list.refresh(src, m);
  EXPECT_EQ(src.last.hosts, (std::vector<std::string>{"node1", "node2"}));
  EXPECT_EQ(src.last.flags, QU_HOSTS);
}

TEST(JobFilter, PromptRefusalsKeepTheOldFilter) {
  JobList list;
  list.setFilter(9);
  Messages m;
  EXPECT_EQ(list.selectWithText(3, "(unclosed", m), 0);
  EXPECT_EQ(list.filter(), 9);
  EXPECT_TRUE(hasId(m, "2539-087"));
  EXPECT_TRUE(hasId(m, "2539-014"));
  m.clear();
  EXPECT_EQ(list.selectWithText(0, "", m), 0);
  EXPECT_EQ(list.filter(), 9);
  EXPECT_TRUE(hasId(m, "2539-015"));
  m.clear();
  EXPECT_EQ(list.selectWithText(10, nullptr, m), 0);
  EXPECT_TRUE(hasId(m, "2539-016"));
  m.clear();
  EXPECT_EQ(list.selectWithText(4, "", m), 0);
  EXPECT_TRUE(hasId(m, "2539-013"));
  m.clear();
  EXPECT_EQ(list.selectWithText(6, "", m), 0);
  EXPECT_TRUE(hasId(m, "2539-017"));
  m.clear();
  EXPECT_EQ(list.selectWithText(6, "notanid", m), 0);
  EXPECT_EQ(list.filter(), 9);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].set, 34);
  EXPECT_EQ(m[0].text, "The selection is not changed. notanid is not a valid job identifier.");
  m.clear();
  EXPECT_EQ(list.selectWithText(6, "h1.4.0", m), 1);
  EXPECT_EQ(list.filter(), 6);
  EXPECT_EQ(list.step_text, "h1.4.0");
  m.clear();
  EXPECT_EQ(list.selectWithText(0, "alice", m), 1);
  EXPECT_EQ(list.filter(), 0);
  EXPECT_EQ(list.user_text, "alice");
  EXPECT_TRUE(m.empty());
}

TEST(JobFilter, FailedQueryKeepsTheShownList) {
  JobList list;
  FixtureSource src;
  src.records = fixtureSteps();
  Messages m;
  ASSERT_EQ(list.refresh(src, m), 1);
  const std::vector<std::string> before = list.lines();
  ASSERT_EQ(before.size(), 5u);
  src.rc = -2;
  m.clear();
  EXPECT_EQ(list.refresh(src, m), 0);
  EXPECT_TRUE(hasId(m, "2539-046"));
  EXPECT_EQ(list.lines(), before);
  ASSERT_EQ(list.size(), 5u);
  // Every shown line still has its record: an action on line 2 names that step.
  const Proc* p = list.procOfLine(2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stepId(), "h1.2.0");
  EXPECT_EQ(before[2].substr(0, 6), "h1.2.0");
}

TEST(JobFilter, NothingFoundEmptiesTheListQuietly) {
  JobList list;
  FixtureSource src;
  src.records = fixtureSteps();
  Messages m;
  list.refresh(src, m);
  src.records.clear();
  m.clear();
  EXPECT_EQ(list.refresh(src, m), 1);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(shownText(m), "");
}

}  // namespace
}  // namespace zqlists_test
