// The panes' menus on a private X server each, without daemons (the queries fail, which the
// panes must survive): the job and machine filters with their prompts, the sort window and
// the sort messages, the refresh timers, Exit, Restart, the reservation window, and Find
// Central Manager against listeners of the test's own on loopback.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/LoopbackListener.h"
#include "tests/zorq_monitor/MonitorGui.h"

using namespace zqtest;

namespace {

// Answers a prompt of the window: its text, then OK.
void answer(const Gui& g, const std::string& text) {
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("prompt XmSelectionBox") != std::string::npos; }));
  ASSERT_EQ(g.request("set *prompt*Text\t" + text), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
}

// The messages added since mark (a length of the message area).
std::string since(const Gui& g, size_t mark) {
  const std::string t = g.messages();
  return t.size() > mark ? t.substr(mark) : "";
}

int refreshes(const Gui& g, bool job) {
  const std::string r = g.request("refreshes");
  return job ? atoi(r.c_str()) : atoi(r.c_str() + r.find(' ') + 1);
}

}  // namespace

// Each prompt's answer and what "Show Selection" then says; texts that cannot be used keep
// the filter in force.
TEST(MonitorPanes, JobFilterPrompts) {
  Gui g;
  ASSERT_TRUE(g.start());
  struct {
    std::string entry, text, said;  // said: after the answer; then the Show line
    std::string shown;
  } cases[] = {
      {"Select_User_Jobs", "alice", "", "Show all jobs owned by alice.\n"},
      {"Select_Machines_Running", "(unclosed", "2539-014 The selection parameter was not changed.\n",
       "Show all jobs owned by alice.\n"},
      {"Select_Group_All", "", "2539-016 No group specified. No selection performed.\n",
       "Show all jobs owned by alice.\n"},
      {"Select_Machines_Idle", "m1 m2", "", "Show all jobs not in running state submitted to m1 m2.\n"},
      {"Select_All_Running", "", "", "Show all running jobs.\n"},
  };
  for (const auto& c : cases) {
    const size_t mark = g.messages().size();
    ASSERT_EQ(g.request("activate *job_status*" + c.entry), "ok\n");
    if (c.entry.find("All_") == std::string::npos) answer(g, c.text);
    if (!c.said.empty()) { EXPECT_TRUE(g.waitMessage(c.said)) << c.entry << since(g, mark); }
    ASSERT_EQ(g.request("activate *job_status*Select_Show"), "ok\n");
    EXPECT_TRUE(g.waitMessage(c.shown)) << c.entry << "\n" << since(g, mark);
  }
  // Cancel keeps the filter in force.
  ASSERT_EQ(g.request("activate *job_status*Select_User_Running"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("activate *prompt*Cancel") == "ok\n"; }));
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Select_Show"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return since(g, mark).find("Show all running jobs.\n") != std::string::npos; }));
  // A job id that is none: the dialogue, and the filter stays.
  ASSERT_EQ(g.request("activate *job_status*Select_Job_Id"), "ok\n");
  answer(g, "not.an.id.at.all");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("select_by_jobid XmMessageBox") != std::string::npos; }));
  EXPECT_NE(g.request("dump").find("The selection is not changed. not.an.id.at.all is not a valid job identifier."),
            std::string::npos);
  mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Select_Show"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return since(g, mark).find("Show all running jobs.\n") != std::string::npos; }));
}

TEST(MonitorPanes, MachineFilters) {
  Gui g;
  ASSERT_TRUE(g.start());
  struct {
    std::string entry, text, said, shown;
  } cases[] = {
      {"Select_State_Down", "-", "", "All Down Machines are displayed\n"},
      {"Select_Op_Sys", "", "2539-034 No Operating System specified. No selection performed.\n",
       "All Down Machines are displayed\n"},
      {"Select_Arch", "x86_64", "", "Machines with x86_64 Architecture are displayed\n"},
      {"Select_State_Not_Admin", "-", "",
       "All Machines not in the Flush, Drain or Suspend state are displayed\n"},
      {"Select_All", "-", "", "All Machines are displayed\n"},
  };
  for (const auto& c : cases) {
    const size_t mark = g.messages().size();
    ASSERT_EQ(g.request("activate *machine_status*" + c.entry), "ok\n");
    if (c.text != "-") answer(g, c.text);
    if (!c.said.empty()) { EXPECT_TRUE(g.waitMessage(c.said)) << c.entry; }
    ASSERT_EQ(g.request("activate *machine_status*Select_Show"), "ok\n");
    EXPECT_TRUE(waitFor(5, [&] { return since(g, mark).find(c.shown) != std::string::npos; }))
        << c.entry << "\n" << since(g, mark);
  }
}

// The sort window's toggles set the keys that "Show Sort Parameters" reports; the same key
// twice sorts once.
TEST(MonitorPanes, SortWindows) {
  GuiOptions o;
  o.args = {"-debug"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *Debug2_D_GUI_DEBUG"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Sort_Show"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Job Sort - Primary:  job owner\n"));  // the start-up keys
  EXPECT_TRUE(g.waitMessage("Job Sort - Secondary:  no sort\n"));
  ASSERT_EQ(g.request("activate *job_status*Sort_Set"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("jobsort XmDialogShell") != std::string::npos; }));
  const std::string tree = g.request("dump");
  EXPECT_NE(tree.find("by_State XmToggleButton label=\"Sort by State\" unset"), std::string::npos) << tree;
  EXPECT_NE(tree.find("by_Name XmToggleButton label=\"Sort by Owner\" set"), std::string::npos);
  ASSERT_EQ(g.request("activate *jobsort*JobSortPrimary_box.by_State"), "ok\n");
  ASSERT_EQ(g.request("activate *jobsort*JobSortSecondary_box.by_Class"), "ok\n");
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Sort_Show"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    const std::string s = since(g, mark);
    return s.find("Job Sort - Primary:  state\n") != std::string::npos &&
           s.find("Job Sort - Secondary:  class\n") != std::string::npos;
  })) << since(g, mark);
  const std::string all = g.messages();
  EXPECT_NE(all.find("JobSort by (8)\n"), std::string::npos);
  EXPECT_NE(all.find("Secondary JobSort by (3)\n"), std::string::npos);

  ASSERT_EQ(g.request("activate *machine_status*Sort_Set"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("hostsort XmDialogShell") != std::string::npos; }));
  ASSERT_EQ(g.request("activate *hostsort*HostSortPrimary_box.by_LdAvg"), "ok\n");
  mark = g.messages().size();
  ASSERT_EQ(g.request("activate *machine_status*Sort_Show"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    const std::string s = since(g, mark);
    return s.find("Machine Sort - Primary:  load average \n") != std::string::npos &&
           s.find("Machine Sort - Secondary:  No sort \n") != std::string::npos;
  })) << since(g, mark);
}

// The periods: the minimum without the GUI debug category, a short one with it that
// refreshes, 0 that cancels (each time), and a new period that replaces the armed one.
TEST(MonitorPanes, RefreshTimers) {
  GuiOptions o;
  o.args = {"-debug"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  auto set = [&](const std::string& seconds) {
    ASSERT_EQ(g.request("activate *job_status*Refresh_Auto"), "ok\n");
    answer(g, seconds);
  };
  set("30");
  EXPECT_TRUE(g.waitMessage("Automatic refresh is set to the minimum timeout value, 60 seconds.\n"));
  EXPECT_TRUE(g.waitMessage("Setting Job Status timeout to 60 seconds\n"));
  ASSERT_EQ(g.request("activate *Debug2_D_GUI_DEBUG"), "ok\n");
  set("300");
  EXPECT_TRUE(g.waitMessage("Setting Job Status timeout to 300 seconds\n"));
  int before = refreshes(g, true);
  set("2");  // replaces the 300 s timer
  EXPECT_TRUE(g.waitMessage("Setting Job Status timeout to 2 seconds\n"));
  EXPECT_TRUE(waitFor(8, [&] { return refreshes(g, true) >= before + 2; })) << refreshes(g, true);
  set("0");
  EXPECT_TRUE(g.waitMessage("Cancelling Automatic Job Status Refresh\n"));
  before = refreshes(g, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(refreshes(g, true), before);
  const size_t mark = g.messages().size();
  set("0");
  EXPECT_TRUE(waitFor(5, [&] {
    return since(g, mark).find("Cancelling Automatic Job Status Refresh\n") != std::string::npos;
  }));
  // Machines alike; a period too large for the timer is held to the largest it takes.
  ASSERT_EQ(g.request("activate *machine_status*Refresh_Auto"), "ok\n");
  answer(g, "99999999999");
  EXPECT_TRUE(g.waitMessage("Setting Host Status timeout to 2147483 seconds\n"));
}

TEST(MonitorPanes, ExitAsksAndYesEndsWithZero) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *job_status*File_Exit"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("exit XmMessageBox") != std::string::npos; }));
  EXPECT_NE(g.request("dump").find("label=\"Exit xzorq.  Are you sure?\""), std::string::npos);
  ASSERT_EQ(g.request("activate *exit*Cancel"), "ok\n");  // No
  EXPECT_EQ(g.waitExit(1), -2);
  ASSERT_EQ(g.request("activate *machine_status*File_Exit"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("exit XmMessageBox\n") != std::string::npos; }));
  g.request("activate *exit*OK");  // the program may end before it answers
  EXPECT_EQ(g.waitExit(10), 0);
}

// Restart: the old process ends with 0, a new one of the same file comes up with both debug
// menus in a process group of its own.
TEST(MonitorPanes, RestartComesBackWithTheDebugMenus) {
  GuiOptions o;
  o.args = {"-debug"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  const int first = atoi(g.request("pid").c_str());
  g.request("activate *Debug1_Restart");  // the program ends before it answers
  EXPECT_EQ(g.waitExit(10), 0);
  int fresh = 0;
  ASSERT_TRUE(waitFor(30, [&] {
    fresh = atoi(g.request("pid").c_str());
    return fresh > 0 && fresh != first;
  }));
  const std::string tree = g.request("dump");
  EXPECT_NE(tree.find("Debug1 XmCascadeButton"), std::string::npos) << tree.substr(0, 2000);
  EXPECT_NE(tree.find("Debug2 XmCascadeButton"), std::string::npos);
  const std::string cmdline = slurp("/proc/" + std::to_string(fresh) + "/cmdline");
  EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), std::string("-debug\0", 7));
  EXPECT_EQ(getpgid(fresh), fresh);
  kill(-fresh, SIGKILL);
  kill(fresh, SIGKILL);
  waitFor(5, [&] { return kill(fresh, 0) != 0; });
}

// The reservation window: a stand-in java first on the search path records its vector and
// environment; the GUI's own environment (and so the next tool's) keeps no class path.
TEST(MonitorPanes, ReservationWindow) {
  {
    Gui g;
    g.addTool("java",
              "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
              "  printf 'CLASSPATH=%s\\nJAVA_COMPILER=%s\\n' \"$CLASSPATH\" \"$JAVA_COMPILER\"; } > \"$HOME/java.tmp\"\n"
              "mv \"$HOME/java.tmp\" \"$HOME/java.rec\"\n");
    g.addTool("env", "#!/bin/sh\nprintf 'CLASSPATH=[%s] JAVA_COMPILER=[%s]\\n' \"$CLASSPATH\" \"$JAVA_COMPILER\"\n");
    ASSERT_TRUE(g.start());
    ASSERT_EQ(g.request("activate *job_status*File_Reservations"), "ok\n");
    EXPECT_TRUE(g.waitMessage("Starting Reservations Window.\n"));
    ASSERT_TRUE(waitFor(10, [&] { return !slurp(g.dir() / "java.rec").empty(); }));
    EXPECT_EQ(slurp(g.dir() / "java.rec"),
              "arg=zqres.ZQRes\narg=0\nCLASSPATH=/opt/velkorzq/Zorq/full/lib/zqres.jar\nJAVA_COMPILER=NONE\n");
    ASSERT_EQ(g.request("run env"), "ok\n");
    EXPECT_TRUE(g.waitMessage("CLASSPATH=[] JAVA_COMPILER=[]\n")) << g.messages();
  }
  {
    Gui g;  // no Java runtime on the search path: only the message
    ASSERT_TRUE(g.start());
    ASSERT_EQ(g.request("activate *job_status*File_Reservations"), "ok\n");
    EXPECT_TRUE(g.waitMessage("Cannot start Reservations window because java was not found.\n"));
  }
}

// Find Central Manager with the first central manager refusing, then dropping connections,
// and the alternate answering: the lines name both, the drop ends within the time-out, and the
// window answers while the probe waits.
TEST(MonitorPanes, FindCentralManager) {
  LoopbackListener alternate("127.0.0.3", 0, 16);  // answers: the kernel completes the connection
  ASSERT_GT(alternate.port, 0);
  GuiOptions o;
  o.args = {"-xrm", "*connectTimeout: 1500"};
  o.config_extra = "NEGOTIATOR_STREAM_PORT = " + std::to_string(alternate.port) +
                   "\nCENTRAL_MANAGER_LIST = 127.0.0.2 127.0.0.3\n";
  Gui g(o);
  ASSERT_TRUE(g.start());
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *machine_status*Actions_Find_Central_Manager"), "ok\n");
  EXPECT_TRUE(waitFor(10, [&] { return since(g, mark).find("unusable") != std::string::npos; }));
  std::string s = since(g, mark);
  EXPECT_NE(s.find("The Central Manager is defined on 127.0.0.2, but is unusable\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Alternate Central Manager is serving from 127.0.0.3\n"), std::string::npos) << s;

  LoopbackListener dropping("127.0.0.2", alternate.port, 0);
  ASSERT_EQ(dropping.port, alternate.port);
  dropping.fill();
  mark = g.messages().size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(g.request("activate *machine_status*Actions_Find_Central_Manager"), "ok\n");
  // Meanwhile the window answers at once.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(g.request("dump").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
  EXPECT_EQ(since(g, mark).find("Alternate"), std::string::npos);
  EXPECT_TRUE(waitFor(15, [&] { return since(g, mark).find("Alternate Central Manager") != std::string::npos; }));
  const auto took = std::chrono::steady_clock::now() - start;
  // Two unanswered attempts at 127.0.0.2, each cut at 1.5 s.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(10));
  s = since(g, mark);
  EXPECT_NE(s.find("The Central Manager is defined on 127.0.0.2, but is unusable\n"), std::string::npos) << s;

  // Find Public Scheduler and Find Scheduler Type read the configuration.
  mark = g.messages().size();
  ASSERT_EQ(g.request("activate *machine_status*Actions_Find_Scheduler"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return since(g, mark).find("The BACKFILL scheduler is in use.\n") != std::string::npos; }));
}

// A refresh keeps the selection on the selected steps themselves: with long hosts the id
// column cuts the ids of a job's steps to the same first word, which must not select them all.
TEST(MonitorPanes, RefreshKeepsTheSelectedStepOnly) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_NE(g.request("bench 40"), "");
  const std::string lines = g.request("items job");
  // The four steps of job 1000 show the same cut id.
  ASSERT_EQ(lines.find("node0.example.org.1000. "), 0u) << lines;
  ASSERT_EQ(g.request("select job 2"), "ok\n");
  const std::string step = g.request("stepid 2");
  const std::string again = g.request("bench 40");
  EXPECT_NE(again.find(" 1 " + step), std::string::npos) << again << step;
  EXPECT_EQ(g.request("selected job").find(' '), g.request("selected job").size() - 2);
}

// The debug menu's query host: a new one refreshes the job list from that host at once, and
// an empty answer clears it and refreshes again; the other overrides wait for the next command.
TEST(MonitorPanes, DebugQueryHostRefreshes) {
  GuiOptions o;
  o.args = {"-debug"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  int before = refreshes(g, true);
  ASSERT_EQ(g.request("activate *Debug1_Query_Host"), "ok\n");
  answer(g, "127.0.0.1");
  EXPECT_TRUE(waitFor(10, [&] { return refreshes(g, true) == before + 1; })) << refreshes(g, true);
  ASSERT_EQ(g.request("activate *Debug1_Query_Host"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("text=\"127.0.0.1\"") != std::string::npos; }));
  answer(g, "");
  EXPECT_TRUE(waitFor(10, [&] { return refreshes(g, true) == before + 2; }));
  before = refreshes(g, true);
  ASSERT_EQ(g.request("activate *Debug1_Hold_Host"), "ok\n");
  answer(g, "127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(refreshes(g, true), before);
}

// The columns' resources: widths the checks change are reported (2539-038) and the headings
// follow the widths in force.
TEST(MonitorPanes, ColumnResources) {
  GuiOptions o;
  o.args = {"-xrm", "*jobid_len: 10", "-xrm", "*mach_name_len: 99999", "-xrm", "*job_owner_label: Job owner name"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  EXPECT_TRUE(g.waitMessage("xzorq: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n"))
      << g.messages();
  EXPECT_TRUE(g.waitMessage("xzorq: 2539-038 value of mach_name_len is not valid, resetting from 99999 to 512.\n"));
  EXPECT_TRUE(g.waitMessage("xzorq: The length of label Job owner name is shortened to 10 (job_owner_len).\n"));
  const std::string tree = g.request("dump");
  EXPECT_NE(tree.find("headings XmTextField text=\"Id | Name                Job owner  Submitted"), std::string::npos)
      << tree.substr(tree.find("headings"), 200);
}
