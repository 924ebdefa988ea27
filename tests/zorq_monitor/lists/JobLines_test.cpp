// The job pane's lines: golden lines for the default and for every column, the state
// abbreviations, the id column's cuts, blank dates, and the start-up checks of the widths.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/lists/Fixtures.h"

namespace zqlists_test {
namespace {

Proc running() {
  Proc p = step("node1.example.org", 1234, 0, "alice", 3);
  p.has_run_machine = true;
  p.run_machine = "node2.example.org";
  return p;
}

TEST(JobLines, GoldenDefaultColumns) {
  utc();
  JobList list;
  EXPECT_EQ(list.header(), "Id | Name                Owner      Submitted   ST PRI Class        Running On ");
  EXPECT_EQ(list.formatLine(running()),
            "node1.example.org.1234.0 alice       1/1  00:00 R  50  No_Class     node2      ");
  Proc idle = step("node1.example.org", 1234, 1, "bob", 0);
  idle.step_flags = PROC_USER_HOLD;
  idle.has_run_machine = true;  // an idle step shows no machine even with one
  idle.run_machine = "node2";
  EXPECT_EQ(list.formatLine(idle),
            "node1.example.org.1234.1 bob         1/1  00:00 H  50  No_Class                ");
}

TEST(JobLines, GoldenAllColumns) {
  utc();
  ColumnSettings c = defaultJobColumns();
  for (int i = 0; i < JOB_COLUMNS; ++i)
    if (c.width[i] == 0) c.width[i] = 8;
  Messages m = checkJobColumns(c, "xzorq");
  JobList list(c);
  Proc p = running();
  p.job_name = "nightly_build";
  p.hold_until_date = 0;
  p.dispatch_date = 1798761600 + 3600;
  p.step_start_date = 1798761600 + 3660;
  p.group = "physics";
  p.job_type_name = "Parallel";
  p.host_count = 2;
  p.window_count = 4;
  p.completion_date = 1798761600 + 7200;
  p.completion_code = 3;
  p.owner.account_no = "42";
  p.owner.unix_group = "staff";
  p.step_image_size = 123456789012LL;
  p.reservation_id = "node1.7.r";
  p.scheduling_cluster = "east";
  p.submitting_cluster = "west";
  p.sending_cluster = "";
  p.requested_cluster = "north";
  p.submitting_user = "alice";
  p.step_flags = PROC_FAVORED;
  EXPECT_EQ(list.header(),
            "Id | Name                Job Name Owner      Submitted   Hold Until  Dispatched  Started     ST PRI "
            "Class        Group    Type     Running On        #H       #W Completed         RC Acct#    UnixGrp  "
            "      SZ Reservat Scheduli Submitti Sending  Requeste Submitti Favored ");
  EXPECT_EQ(list.formatLine(p),
            "node1.example.org.1234.0 nightly_ alice       1/1  00:00              1/1  01:00  1/1  01:01 R  "
            "50  No_Class     physics  Parallel node2              2        4  1/1  02:00        3 42       staff"
            "    123456789012 node1.7. east     west              north    alice    Yes     ");
}

TEST(JobLines, StateAbbreviations) {
  struct Case {
    int status, flags, ckpt;
    const char* shown;
  } cases[] = {
      {0, 0, 0, "I"},   {0, PROC_USER_HOLD, 0, "H"}, {0, PROC_SYSTEM_HOLD, 0, "S"},
      {0, PROC_USER_HOLD | PROC_SYSTEM_HOLD, 0, "HS"}, {15, PROC_SYSTEM_HOLD, 0, "S"},
      {1, 0, 0, "P"},   {2, 0, 0, "ST"}, {3, 0, 0, "R"}, {3, 0, 1, "CK"}, {4, 0, 0, "CP"},
      {5, 0, 0, "XP"},  {6, 0, 0, "RP"}, {7, 0, 0, "VP"}, {8, 0, 0, "C"}, {9, 0, 0, "X"},
      {10, 0, 0, "RM"}, {11, 0, 0, "V"}, {12, 0, 0, "CA"}, {13, 0, 0, "NR"}, {14, 0, 0, "X"},
      {16, 0, 0, "SX"}, {17, 0, 0, "H"}, {17, PROC_SYSTEM_HOLD, 0, "S"},
      {17, PROC_USER_HOLD | PROC_SYSTEM_HOLD, 0, "HS"}, {18, 0, 0, "D"}, {19, 0, 0, "NQ"},
      {20, 0, 0, "E"},  {21, 0, 0, "EP"}, {22, 0, 0, "MP"}, {23, 0, 0, "?"}, {-1, 0, 0, "?"},
  };
  for (const Case& c : cases) {
    Proc p;
    p.status = c.status;
    p.step_flags = c.flags;
    p.number = c.ckpt;
    EXPECT_STREQ(stateAbbreviation(p), c.shown) << "state " << c.status << " flags " << c.flags;
  }
}

TEST(JobLines, IdColumnCuts) {
  struct Case {
    const char* host;
    int job;
    const char* name;
    int width;
    const char* shown;
  } cases[] = {
      {"node1.example.org", 1234, "0", 24, "node1.example.org.1234.0"},
      {"node1.example.org", 1234, "abc", 24, "node1.1234.abc          "},
      // A long host and a long step name: both cut, 18 and 5 characters at width 24.
      {"averyveryverylonghostname", 1234, "stepnamelong", 24, "averyveryverylong-.step-"},
      // Only the step name too long: it fills what the host leaves.
      {"n1", 7, "a_step_name_that_is_far_too_long", 24, "n1.7.a_step_name_that_i-"},
      // Only host.job too long.
      {"averyveryverylonghostnamewithoutdomain", 5, "s", 24, "averyveryverylonghost-.s"},
      // A wider column lets each piece keep more: h = (30 - 24) / 2 = 3.
      {"averyveryverylonghostname", 1234, "stepnamelong", 30, "averyveryverylonghos-.stepnam-"},
  };
  for (const Case& c : cases) {
    Proc p;
    p.schedd_host = c.host;
    p.job_number = c.job;
    p.step_name = c.name;
    const std::string id = idColumn(p, c.width);
    EXPECT_EQ(id, c.shown) << c.host << " " << c.name;
  }
}

TEST(JobLines, UnsetDatesAndReturnCodeAreBlank) {
  utc();
  ColumnSettings c = defaultJobColumns();
  c.width[COL_DISPATCHED] = 11;
  c.width[COL_COMPLETED] = 11;
  c.width[COL_RC] = 3;
  JobList list(c);
  Proc p = step("n1", 1, 0, "u", 8);
  p.completion_code = 9;  // no completion date: the code is not shown
  std::string line = list.formatLine(p);
  EXPECT_NE(line.find(" 1/1  00:00"), std::string::npos);  // submitted always shows
  // dispatched (12 blanks), completed (12 blanks) and RC (4 blanks) follow the class.
  EXPECT_EQ(line.substr(line.size() - 12 - 12 - 4), std::string(12 + 12 + 4, ' '));
  p.completion_date = 1798761600;
  line = list.formatLine(p);
  EXPECT_EQ(line.substr(line.size() - 4), "   9");
}

TEST(JobLines, DatesBeyond2038) {
  utc();
  EXPECT_EQ(dateField(4102444800LL, 11), "  1/1  00:00");  // 2100-01-01
  EXPECT_EQ(dateField(4102444800LL + 86400 * 45 + 3600 * 13 + 60 * 7, 13), "  2/15 13:07  ");
}

TEST(JobLines, WidthChecks) {
  ColumnSettings c = defaultJobColumns();
  c.width[COL_ID] = 10;
  c.width[COL_SUBMITTED] = 5;
  c.width[COL_DISPATCHED] = 0;   // stays hidden
  c.width[COL_COMPLETED] = 10;
  c.width[COL_NAME] = 100000;    // bounded
  c.width[COL_OWNER] = 3;        // shorter than "Owner"
  Messages m = checkJobColumns(c, "xzorq");
  EXPECT_EQ(c.width[COL_ID], 24);
  EXPECT_EQ(c.width[COL_SUBMITTED], 11);
  EXPECT_EQ(c.width[COL_DISPATCHED], 0);
  EXPECT_EQ(c.width[COL_COMPLETED], 11);
  EXPECT_EQ(c.width[COL_NAME], MAX_COLUMN_WIDTH);
  const std::string shown = shownText(m);
  EXPECT_NE(shown.find("xzorq: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n"), std::string::npos);
  EXPECT_NE(shown.find("xzorq: 2539-038 value of job_stime_len is not valid, resetting from 5 to 11.\n"), std::string::npos);
  EXPECT_NE(shown.find("xzorq: 2539-038 value of job_dc_len is not valid, resetting from 10 to 11.\n"), std::string::npos);
  EXPECT_NE(shown.find("resetting from 100000 to 512"), std::string::npos);
  EXPECT_EQ(shown.find("job_dd_len"), std::string::npos);
  EXPECT_NE(shown.find("xzorq: The length of label Owner is shortened to 3 (job_owner_len).\n"), std::string::npos);
  // A width 11 date at the edge is not reported.
  ColumnSettings d = defaultJobColumns();
  d.width[COL_STARTED] = 11;
  EXPECT_FALSE(hasId(checkJobColumns(d, "xzorq"), "2539-038"));

  // Unchecked widths given straight to a list are held to the same rules.
  ColumnSettings raw = defaultJobColumns();
  raw.width[COL_ID] = 0;
  raw.width[COL_OWNER] = -5;
  JobList unchecked(raw);
  const std::string line = unchecked.formatLine(step("n1", 1, 0, "u", 0));
  EXPECT_EQ(line.substr(0, 24), "n1.1.0                  ");
  EXPECT_EQ(unchecked.columns().width[COL_OWNER], 0);

  // The heading is cut in the header; a hidden column is in neither header nor lines.
  JobList list(c);
  EXPECT_NE(list.header().find(" Own "), std::string::npos);
  EXPECT_EQ(list.header().find("Dispatched"), std::string::npos);
}

}  // namespace
}  // namespace zqlists_test
