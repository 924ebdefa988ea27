// Sorting the job list by a primary and a secondary code.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/lists/Fixtures.h"

namespace zqlists_test {
namespace {

std::vector<Proc> mixed() {
  std::vector<Proc> v;
  auto add = [&](const char* host, int job, const char* owner, int status, int64_t q, const char* cls,
                 int prio, const char* group, const char* run) {
    Proc p = step(host, job, 0, owner, status);
    p.q_date = q;
    p.class_name = cls;
    p.user_priority = prio;
    p.group = group;
    if (run) {
      p.has_run_machine = true;
      p.run_machine = run;
    }
    v.push_back(p);
  };
  add("Hb", 1, "carol", 3, 300, "long", 10, "g2", "m2");
  add("ha", 2, "alice", 0, 100, "short", 30, "g1", nullptr);
  add("hc", 3, "bob", 3, 200, "long", 20, "g1", "M1");
  add("hA", 4, "alice", 3, 400, "batch", 40, "g3", "m3");
  return v;
}

std::string jobs(const JobList& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) out += std::to_string(l.proc(i).job_number);
  return out;
}

TEST(JobSort, PrimaryCodes) {
  struct Case {
    int code;
    const char* order;
  } cases[] = {
      {SORT_OWNER, "2431"},        // alice(2, 4 kept in list order), bob, carol
      {SORT_QDATE, "2314"},
      {SORT_CLASS, "4132"},        // batch, long, long, short
      {SORT_SUBMIT_HOST, "2413"},  // ha, hA (equal without case), Hb, hc
      {SORT_PRIORITY, "1324"},
      {SORT_STATE, "2134"},
      {SORT_RUN_MACHINE, "2314"},  // no machine first, then M1, m2, m3 without case
      {SORT_NONE, "1234"},
      {SORT_GROUP, "2314"},
  };
  for (const Case& c : cases) {
    JobList list;
    Messages m;
    list.resort(c.code, -1, m);
    list.setRecords(mixed(), m);
    EXPECT_EQ(jobs(list), c.order) << "code " << c.code;
    EXPECT_TRUE(m.empty()) << "code " << c.code;
  }
}

TEST(JobSort, SecondarySortsRunsOfThePrimary) {
  JobList list;
  Messages m;
  list.resort(SORT_STATE, SORT_OWNER, m);
  list.setRecords(mixed(), m);
  // Idle 2, then the running steps together ordered by owner: alice 4, bob 3, carol 1.
  EXPECT_EQ(jobs(list), "2431");
  // Lines follow the order.
  EXPECT_EQ(list.lines()[1].substr(0, 4), "hA.4");
}

TEST(JobSort, EqualCodesSortOnce) {
  JobList list;
  Messages m;
  list.resort(SORT_CLASS, SORT_CLASS, m);
  list.setRecords(mixed(), m);
  EXPECT_EQ(jobs(list), "4132");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].debug);
  EXPECT_EQ(m[0].text, "Primary = Secondary (Ignored)\n");
}

TEST(JobSort, UnknownCodes) {
  for (int code : {6, 7, 9, 10, 11, 12, 14, 15, 2, 99}) {
    JobList list;
    Messages m;
    list.resort(code, -1, m);
    list.setRecords(mixed(), m);
    EXPECT_EQ(jobs(list), "1234") << code;
    EXPECT_EQ(shownText(m), "2539-072 Unrecognized job primary sort request: " + std::to_string(code) + ".\n");
  }
  JobList list;
  Messages m;
  list.resort(SORT_QDATE, 7, m);
  list.setRecords(mixed(), m);
  EXPECT_EQ(jobs(list), "2314");
  EXPECT_EQ(shownText(m), "2539-073 Unrecognized job secondary sort request: 7.\n");
  // -1 keeps the stored code.
  m.clear();
  list.resort(-1, -1, m);
  EXPECT_EQ(list.sortPrimary(), SORT_QDATE);
  EXPECT_EQ(list.sortSecondary(), 7);
}

TEST(JobSort, DispatchOrder) {
  std::vector<Proc> v;
  auto add = [&](int job, int status, int flags, int sysprio) {
    Proc p = step("h", job, 0, "u", status);
    p.step_flags = flags;
    p.sysprio = sysprio;
    v.push_back(p);
  };
  add(1, 0, 0, 10);             // idle
  add(2, 8, 0, 0);              // completed: rank 8
  add(3, 0, PROC_FAVORED, 1);   // favored idle comes before other idle
  add(4, 3, 0, 0);              // running: rank 0
  add(5, 0, 0, 50);             // higher sysprio first
  add(6, 19, 0, 1);             // NQ rank 4
  add(7, 19, 0, 9);
  add(8, 2, 0, 0);              // starting: rank 1
  add(9, 17, 0, 0);             // rank 7
  JobList list;
  Messages m;
  list.resort(SORT_DISPATCH, -1, m);
  list.setRecords(v, m);
  std::string order;
  for (size_t i = 0; i < list.size(); ++i) order += std::to_string(list.proc(i).job_number);
  EXPECT_EQ(order, "483517692");
  EXPECT_EQ(stateOrder(23), 99);
  EXPECT_EQ(stateOrder(15), 9);
}

}  // namespace
}  // namespace zqlists_test
