// The job pane's actions on a private X server each, with recording stand-ins for the tools:
// the argument vectors each entry runs, for the owner, a class administrator, an
// administrator and another user, the refusals that spare useless commands, and the bound on
// one-by-one commands.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "tests/zorq_monitor/MonitorGui.h"

using namespace zqtest;

namespace {

// Steps of the fixture: root's in class "short", alice's in class "short", alice's in class
// "batch".
const char* const kSteps = "h.1.0:root:short:g1\th.2.0:alice:short:g1\th.3.0:alice:batch:g1";
const char* const kTools[] = {"zqcancel", "zqhold", "zqprio", "zqpreempt", "zqmodify",
                              "zqbind",   "zqmovejob", "zqfavorjob", "zqfavoruser"};

// Each tool records its name and its arguments, each in brackets, one run a line.
void addRecorders(Gui& g) {
  const std::string rec = g.dir() / "rec";
  for (const char* t : kTools)
    g.addTool(t, "#!/bin/sh\nl=\"${0##*/}\"\nfor a in \"$@\"; do l=\"$l [$a]\"; done\nprintf '%s\\n' \"$l\" >> " +
                     rec + "\n");
  g.addTool("sentinel", "#!/bin/sh\nprintf 'sentinel\\n' >> " + rec + "\n");
}

std::vector<std::string> records(const Gui& g) {
  std::vector<std::string> out;
  std::istringstream in(slurp(g.dir() / "rec"));
  for (std::string l; std::getline(in, l);)
    if (l != "sentinel") out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until every command the entry started has written its line: a sentinel run after
// them lands after them (each records within a moment of its start).
std::vector<std::string> settle(const Gui& g, size_t expected) {
  waitFor(10, [&] { return records(g).size() >= expected; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g.request("run sentinel"), "ok\n");
  waitFor(10, [&] { return slurp(g.dir() / "rec").find("sentinel") != std::string::npos; });
  return records(g);
}

// Whether a process named comm has pid as its parent.
bool hasChildNamed(int pid, const std::string& comm) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (atoi(e->d_name) <= 0) continue;
    const std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) == comm && atoi(stat.c_str() + close + 4) == pid) found = true;
  }
  if (d) closedir(d);
  return found;
}

std::string since(const Gui& g, size_t mark) {
  const std::string t = g.messages();
  return t.size() > mark ? t.substr(mark) : "";
}

void answerPrompt(const Gui& g, const std::string& text) {
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("prompt XmSelectionBox") != std::string::npos; }));
  ASSERT_EQ(g.request("set *prompt*Text\t" + text), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
}

enum Mode { BATCH, ONE_BY_ONE, NO_IDS };
enum Check { OWNER, ADMIN, OWNER_OR_CLASS };

struct Action {
  std::string entry;   // under *job_status*
  std::string answer;  // the prompt's text, or none
  std::string argv;    // the recorded words before the ids
  Mode mode;
  Check check;
};

// The BACKFILL scheduler's entries (the fixtures' default).
const Action kActions[] = {
    {"Actions_Cancel", "", "zqcancel", BATCH, OWNER_OR_CLASS},
    {"Actions_Priority", "+5", "zqprio [+5]", BATCH, OWNER},
    {"Actions_Priority", "20", "zqprio [-p] [20]", BATCH, OWNER},
    {"Actions_Hold", "", "zqhold", BATCH, OWNER_OR_CLASS},
    {"Admin_Set_SysHold", "", "zqhold [-s]", BATCH, ADMIN},
    {"Actions_Release", "", "zqhold [-r]", BATCH, OWNER_OR_CLASS},
    {"Admin_Unpreempt", "", "zqpreempt [-r]", ONE_BY_ONE, ADMIN},
    {"Admin_Preempt_Suspend", "", "zqpreempt [-m] [su]", ONE_BY_ONE, ADMIN},
    {"Admin_Preempt_Vacate", "", "zqpreempt [-m] [vc]", ONE_BY_ONE, ADMIN},
    {"Admin_Preempt_Remove", "", "zqpreempt [-m] [rm]", ONE_BY_ONE, ADMIN},
    {"Admin_Preempt_SysHold", "", "zqpreempt [-m] [sh]", ONE_BY_ONE, ADMIN},
    {"Admin_Preempt_UserHold", "", "zqpreempt [-m] [uh]", ONE_BY_ONE, ADMIN},
    {"Admin_NoPreempt", "", "zqmodify [-p] [nopreempt]", BATCH, ADMIN},
    {"Admin_AllowPreempt", "", "zqmodify [-p] [preempt]", BATCH, ADMIN},
    {"Actions_Unbind", "", "zqbind [-r]", BATCH, OWNER},
    {"Admin_Favor_Job", "", "zqfavorjob [-q]", BATCH, ADMIN},
    {"Admin_End_Favor_Job", "", "zqfavorjob [-q] [-u]", BATCH, ADMIN},
    {"Actions_Modify_ConsCpus", "4", "zqmodify [-c] [4]", ONE_BY_ONE, OWNER},
    {"Actions_Modify_Class", "new class", "zqmodify [-C] [new class]", ONE_BY_ONE, OWNER},
};

struct Role {
  const char* name;
  std::string admins, admin_extra;
  bool admin, class_admin;  // of class "short"
};

// Whether the role's user may act on step i (0 root's, 1 and 2 alice's) under the check.
bool admitted(const Role& r, Check c, int i) {
  if (r.admin) return true;
  if (c == ADMIN) return false;
  if (i == 0) return true;
  return c == OWNER_OR_CLASS && r.class_admin && i == 1;
}

// The refusal each step gets under the check when it is not admitted.
std::vector<std::string> refusals(Check c) {
  if (c == ADMIN) return {"2539-080 You are not a Zorqen Administrator."};
  if (c == OWNER) return {"2539-052 You do not own Job"};
  return {"2539-052 You do not own Job", "2539-081 You do not have the needed admin privileges"};
}

void runTable(const Role& role, bool prompt) {
  GuiOptions o;
  o.admins = role.admins;
  o.admin_extra = role.admin_extra;
  if (!prompt) o.args = {"-xrm", "*prompt: False"};
  Gui g(o);
  addRecorders(g);
  ASSERT_TRUE(g.start()) << g.err();
  // The Admin menu is offered to administrators only; the checks behind it are tested here.
  if (!role.admin) { ASSERT_EQ(g.request("sensitive *job_status*Admin 1"), "ok\n"); }
  const std::vector<std::vector<int>> selections = {{0}, {0, 1}, {1, 2}};
  for (const Action& a : kActions) {
    for (const std::vector<int>& sel : selections) {
      // The preemption switches ask about one step: two are refused before the question.
      const bool one_only = prompt && a.entry.find("Preempt") != std::string::npos &&
                            a.entry.find("Admin_Preempt") == std::string::npos &&
                            a.entry != "Admin_Unpreempt" && sel.size() > 1;
      SCOPED_TRACE(std::string(role.name) + " " + a.entry + " " + a.answer + " selected " +
                   std::to_string(sel.size()) + (prompt ? " prompt" : ""));
      unlink((g.dir() / "rec").c_str());
      ASSERT_EQ(g.request(std::string("steps ") + kSteps), "ok\n");
      for (int i : sel) ASSERT_EQ(g.request("select job " + std::to_string(i + 1)), "ok\n");
      const size_t mark = g.messages().size();
      ASSERT_EQ(g.request("activate *job_status*" + a.entry), "ok\n");
      const bool asks = prompt && !one_only && a.entry.find("Modify_") == std::string::npos &&
                        a.entry.find("Favor_Job") == std::string::npos && a.entry != "Actions_Unbind";
      if (asks) { ASSERT_TRUE(waitFor(5, [&] { return g.request("activate *verify*OK") == "ok\n"; })); }
      if (!a.answer.empty() && !one_only) answerPrompt(g, a.answer);

      std::vector<std::string> ids, want;
      for (int i : sel)
        if (admitted(role, a.check, i)) ids.push_back("h." + std::to_string(i + 1) + ".0");
      const bool favor_refused = a.entry.find("Favor_Job") != std::string::npos && !role.admin;
      if (one_only || favor_refused) {
      } else if (a.mode == ONE_BY_ONE) {
        for (const std::string& id : ids) want.push_back(a.argv + " [" + id + "]");
      } else if (!ids.empty()) {
        std::string l = a.argv;
        for (const std::string& id : ids) l += " [" + id + "]";
        want.push_back(l);
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(settle(g, want.size()), want) << since(g, mark);
      const std::string said = since(g, mark);
      if (one_only) {
        EXPECT_NE(said.find("2539-199 More than one job is selected."), std::string::npos) << said;
        continue;
      }
      if (favor_refused) {
        EXPECT_NE(said.find("2539 -054 Only the Zorqen administrator may order jobs."), std::string::npos) << said;
        continue;
      }
      for (int i : sel) {
        if (admitted(role, a.check, i)) continue;
        for (const std::string& r : refusals(a.check)) EXPECT_NE(said.find(r), std::string::npos) << said;
      }
      const bool none = std::none_of(sel.begin(), sel.end(), [&](int i) { return admitted(role, a.check, i); });
      EXPECT_EQ(said.find("2539-083 No valid jobs selected.  Command not sent") != std::string::npos,
                none && a.mode == BATCH)
          << said;
    }
  }
  // Favouring users: administrators only, the typed names one argument each, no step ids.
  unlink((g.dir() / "rec").c_str());
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Admin_End_Favor_User"), "ok\n");
  if (role.admin) {
    answerPrompt(g, "u1 u2");
    EXPECT_EQ(settle(g, 1), std::vector<std::string>{"zqfavoruser [-q] [-u] [u1] [u2]"});
    EXPECT_NE(since(g, mark).find("Removing favor from users: u1 u2"), std::string::npos);
  } else {
    EXPECT_TRUE(waitFor(5, [&] {
      return since(g, mark).find("2539-020 Only the Zorqen administrator may order users") != std::string::npos;
    }));
    EXPECT_EQ(settle(g, 0), std::vector<std::string>{});
  }
}

const Role kOwner{"owner", "nobody", "", false, false};
const Role kClassAdmin{"class administrator", "nobody", "short: type = class\n admin = root\n", false, true};
const Role kAdmin{"administrator", "root", "", true, false};

}  // namespace

// Selections {root's}, {root's, alice's} and {alice's, alice's}: the last is another user's
// steps for the owner.
TEST(MonitorJobActions, OwnerWithoutQuestions) { runTable(kOwner, false); }
TEST(MonitorJobActions, OwnerWithQuestions) { runTable(kOwner, true); }
TEST(MonitorJobActions, ClassAdministrator) { runTable(kClassAdmin, false); }
TEST(MonitorJobActions, Administrator) { runTable(kAdmin, false); }
TEST(MonitorJobActions, AdministratorWithQuestions) { runTable(kAdmin, true); }

// The job popups name the steps by their records' ids, a line without its record skipped
// with 2539-051; a tool that prints nothing gives the popup's failure message, one that hangs
// gives it once the capture time-out has passed, and output past the bound is cut with a note.
TEST(MonitorJobActions, PopupsFromTheRecords) {
  GuiOptions o;
  o.args = {"-xrm", "*captureTimeout: 1500", "-X", "C2"};
  o.admin_extra = "c1: type = cluster\n local = true\nc2: type = cluster\n";
  Gui g(o);
  const std::string rec = g.dir() / "rec";
  g.addTool("zqq", "#!/bin/sh\nl=zqq\nfor a in \"$@\"; do l=\"$l [$a]\"; done\nprintf '%s\\n' \"$l\" >> " + rec +
                       "\ncase \"$2\" in\n  hang*) exec sleep 60;;\n  quiet*) exit 0;;\n"
                       "  big*) head -c 3000000 /dev/zero | tr '\\0' x;;\nesac\necho \"report of $*\"\n");
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("steps h.1.0:root:short:g1\th.2.0:root:short:g1"), "ok\n");
  ASSERT_EQ(g.request("select job 2"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Details"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return g.request("dump").find("report of -l h.2.0 -X C2") != std::string::npos; }))
      << g.messages();
  EXPECT_EQ(slurp(rec), "zqq [-l] [h.2.0] [-X] [C2]\n");

  struct Case {
    std::string step;  // the second argument steers the stand-in
    std::string entry, said;
  } cases[] = {
      {"quiet", "Actions_Details", "2539-010 Could not get details for selected jobs."},
      {"hang", "Actions_Details", "2539-010 Could not get details for selected jobs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(g.request("steps " + c.step + ".1.0:root:short:g1"), "ok\n");
    ASSERT_EQ(g.request("select job 1"), "ok\n");
    const size_t mark = g.messages().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(g.request("activate *job_status*" + c.entry), "ok\n");
    EXPECT_TRUE(waitFor(20, [&] { return since(g, mark).find(c.said) != std::string::npos; })) << since(g, mark);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.step == "hang") { EXPECT_GE(s, 1.4); }
    EXPECT_LT(s, 15);
  }
  // The window still answers and redraws; the hung tool is gone.
  EXPECT_EQ(g.request("pid").empty(), false);
  EXPECT_TRUE(waitFor(5, [&] { return !hasChildNamed(atoi(g.request("pid").c_str()), "sleep"); }));

  ASSERT_EQ(g.request("steps big.1.0:root:short:g1"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Details"), "ok\n");
  EXPECT_TRUE(waitFor(20, [&] { return g.request("dump").find("(The output was cut after 1048576 bytes.)") !=
                                       std::string::npos; }));

  // Lines without records: none is read, each reported.
  ASSERT_EQ(g.request("steps"), "ok\n");
  ASSERT_EQ(g.request("lines job only.a.line"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  unlink(rec.c_str());
  const size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Actions_Details"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return since(g, mark).find("2539-051 Access to this job is denied.") != std::string::npos; }));
  EXPECT_EQ(slurp(rec), "");
}

// A modify of many selected steps runs one zqmodify per step, never more than the bound at
// once, and every step gets its command.
TEST(MonitorJobActions, OneByOneRunsABoundedNumberAtATime) {
  Gui g;
  const std::string rec = g.dir() / "rec";
  // Each run stays a moment, so that unbounded starts would overlap.
  g.addTool("zqmodify", "#!/bin/sh\nprintf '%s\\n' \"$3\" >> " + rec + "\nsleep 0.2\n");
  ASSERT_TRUE(g.start()) << g.err();
  const int n = 60;
  std::string steps;
  for (int i = 1; i <= n; ++i) steps += (i > 1 ? "\t" : "") + ("h." + std::to_string(i) + ".0:root:c:g");
  ASSERT_EQ(g.request("steps " + steps), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Select_All"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Modify_ConsMemory"), "ok\n");
  answerPrompt(g, "512");
  std::string r;
  EXPECT_TRUE(waitFor(60, [&] {
    r = g.request("jobcmds");
    return r.size() > 2 && r.substr(r.find(' ')) == " 0\n";
  })) << r;
  EXPECT_EQ(atoi(r.c_str()), 8) << "the most that ran at once";
  std::vector<std::string> got;
  std::istringstream in(slurp(rec));
  for (std::string l; std::getline(in, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 1; i <= n; ++i) want.push_back("h." + std::to_string(i) + ".0");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Bind needs a selection, and with no central manager to answer it reports 2539-124 and opens
// no choice.
TEST(MonitorJobActions, BindWithoutACentralManager) {
  Gui g;
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("activate *job_status*Actions_Bind"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-009 No jobs are selected.\n"));
  ASSERT_EQ(g.request("steps h.1.0:root:c:g"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Bind"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-124 Error receiving reservation data.\n", 30)) << g.messages();
  EXPECT_EQ(g.request("dump").find("Res_ID_selection"), std::string::npos);
}

// With -X the cluster option follows the tool's words in batch and one-by-one commands; Move
// offers every cluster but the local one (whatever its case) and runs zqmovejob per step with
// the job id and no cluster option.
TEST(MonitorJobActions, ClusterOptionAndMove) {
  const std::string clusters = "C1: type = cluster\n local = true\nc2: type = cluster\nc3: type = cluster\n";
  {
    GuiOptions o;
    o.admin_extra = clusters;
    o.args = {"-X", "c2", "-xrm", "*prompt: False"};
    Gui g(o);
    addRecorders(g);
    ASSERT_TRUE(g.start()) << g.err();
    ASSERT_EQ(g.request("steps h.1.0:root:c:g\th.2.0:root:c:g"), "ok\n");
    ASSERT_EQ(g.request("activate *job_status*Actions_Select_All"), "ok\n");
    ASSERT_EQ(g.request("activate *job_status*Actions_Cancel"), "ok\n");
    EXPECT_EQ(settle(g, 1), std::vector<std::string>{"zqcancel [-X] [c2] [h.1.0] [h.2.0]"});
    unlink((g.dir() / "rec").c_str());
    ASSERT_EQ(g.request("activate *job_status*Actions_Modify_ConsCpus"), "ok\n");
    answerPrompt(g, "4");
    EXPECT_EQ(settle(g, 2), (std::vector<std::string>{"zqmodify [-c] [4] [-X] [c2] [h.1.0]",
                                                      "zqmodify [-c] [4] [-X] [c2] [h.2.0]"}));
  }
  GuiOptions o;
  o.admin_extra = clusters;
  Gui g(o);
  addRecorders(g);
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("steps h.1.0:root:c:g\th.2.1:root:c:g"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Select_All"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Admin_MoveJob"), "ok\n");
  std::string tree;
  ASSERT_TRUE(waitFor(5, [&] {
    tree = g.request("dump");
    return tree.find("cluster_select") != std::string::npos;
  }));
  EXPECT_NE(tree.find("items=2"), std::string::npos) << tree;
  ASSERT_EQ(g.request("set *cluster_select*Text\tc1"), "ok\n");
  ASSERT_EQ(g.request("activate *cluster_select*OK"), "ok\n");
  EXPECT_EQ(settle(g, 0), std::vector<std::string>{}) << "the local cluster is no target";
  EXPECT_EQ(g.request("dump").find("cluster_select"), std::string::npos) << "the choice closes";
  ASSERT_EQ(g.request("activate *job_status*Admin_MoveJob"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("cluster_select") != std::string::npos; }));
  ASSERT_EQ(g.request("set *cluster_select*Text\tc3"), "ok\n");
  ASSERT_EQ(g.request("activate *cluster_select*OK"), "ok\n");
  EXPECT_EQ(settle(g, 2), (std::vector<std::string>{"zqmovejob [-C] [c3] [-j] [h.1]", "zqmovejob [-C] [c3] [-j] [h.2]"}));
}

// Grallix Job Status takes the selected steps or, with none, shows every job, with the
// cluster option; Resource Use with none selected shows every job's, with a selection it asks
// for a host: blank gives one run for all steps, a host one run per step with "-h".
TEST(MonitorJobActions, GrallixJobStatusAndResourceUse) {
  struct Case {
    bool cluster;
    std::string entry, selected, host, recorded;
  } cases[] = {
      {true, "Actions_GXJob", "", "", "zqq [-b] [-X] [C2]\n"},
      {true, "Actions_GXJob", "1 2", "", "zqq [-b] [h.1.0] [h.2.0] [-X] [C2]\n"},
      {false, "Actions_ResUse", "", "", "zqq [-w]\n"},
      {false, "Actions_ResUse", "1 2", " ", "zqq [-w] [h.1.0] [h.2.0]\n"},
      {false, "Actions_ResUse", "1 2", "node one",
       "zqq [-w] [h.1.0] [-h] [node one]\nzqq [-w] [h.2.0] [-h] [node one]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.selected + " [" + c.host + "]");
    GuiOptions o;
    o.config_extra = "GRALLIX_ENABLED = true\n";
    if (c.cluster) {
      o.args = {"-X", "C2"};
      o.admin_extra = "c1: type = cluster\n local = true\nc2: type = cluster\n";
    }
    Gui g(o);
    const std::string rec = g.dir() / "rec";
    g.addTool("zqq", "#!/bin/sh\nl=zqq\nfor a in \"$@\"; do l=\"$l [$a]\"; done\nprintf '%s\\n' \"$l\" >> " + rec +
                         "\necho \"usage of $*\"\n");
    ASSERT_TRUE(g.start()) << g.err();
    ASSERT_EQ(g.request("steps h.1.0:root:short:g1\th.2.0:root:short:g1"), "ok\n");
    ASSERT_EQ(g.request("lines machine m1 Avail\tm2 Avail"), "ok\n");
    std::istringstream sel(c.selected);
    for (std::string n; sel >> n;) ASSERT_EQ(g.request("select job " + n), "ok\n");
    ASSERT_EQ(g.request("activate *job_status*" + c.entry), "ok\n");
    if (c.entry == "Actions_ResUse" && !c.selected.empty()) {
      std::string tree;
      ASSERT_TRUE(waitFor(5, [&] {
        tree = g.request("dump");
        return tree.find("mach_selection XmSelectionBox") != std::string::npos;
      }));
      // The machines are offered; the typed value need not be one of them.
      EXPECT_NE(tree.find("Resource Use Statistics on Host"), std::string::npos) << tree;
      EXPECT_EQ(slurp(rec), "");
      ASSERT_EQ(g.request("set *mach_selection*Text\t" + c.host), "ok\n");
      ASSERT_EQ(g.request("activate *mach_selection*OK"), "ok\n");
    }
    EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == c.recorded; })) << slurp(rec);
    EXPECT_TRUE(waitFor(10, [&] { return g.request("dump").find("usage of -") != std::string::npos; }));
  }
}
