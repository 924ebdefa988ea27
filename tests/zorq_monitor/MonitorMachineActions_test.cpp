// The machine pane's Admin entries that start masters, on a private X server with recording
// stand-ins for the master and the remote shell.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/zorq_monitor/MonitorGui.h"

using namespace zqtest;

namespace {

std::string recorder(const std::string& rec) {
  return "#!/bin/sh\nl=\"${0##*/}\"\nfor a in \"$@\"; do l=\"$l [$a]\"; done\nprintf '%s\\n' \"$l\" >> " + rec + "\n";
}

}  // namespace

// Start Zorqen: this machine runs the master itself, another one the configured remote shell
// with the name as its own argument; a name the daemon control tool would not hand to the
// remote shell runs nothing; with no master configured, 2539-060.
TEST(MonitorMachineActions, StartRunsTheMasterHereOrThroughTheRemoteShell) {
  struct Case {
    std::string machine;
    bool master;  // configured
    std::string recorded, said;
  } cases[] = {
      {"localhost", true, "master\n", "Restarting Zorqen on localhost"},
      {"far.example_1", true, "rsh [far.example_1] [-n] [MASTER]\n", "Restarting Zorqen on far.example_1"},
      {"-x", true, "", "-x is not a valid host name.  Zorqen is not started there."},
      {"a;b", true, "", "a;b is not a valid host name.  Zorqen is not started there."},
      {"a$(x)`y`", true, "", "is not a valid host name."},
      {"far.example", false, "", "2539-060 Can not find name of executable for Zorq_master in config file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    // The stand-ins live apart: the configuration names them before the fixture exists.
    TempDir tools;
    const std::string hrec = tools / "rec", hbin = tools.path();
    spit(tools / "rsh", recorder(hrec), 0755);
    spit(tools / "master", recorder(hrec), 0755);
    GuiOptions o;
    o.args = {"-xrm", "*prompt: False"};
    o.config_extra = "ZQ_RSH_COMMAND = " + hbin + "/rsh\n";
    if (c.master) o.config_extra += "MASTER = " + hbin + "/master\n";
    Gui h(o);
    ASSERT_TRUE(h.start()) << h.err();
    ASSERT_EQ(h.request("lines machine " + c.machine + " Avail"), "ok\n");
    ASSERT_EQ(h.request("select machine 1"), "ok\n");
    ASSERT_EQ(h.request("activate *machine_status*Admin_Start"), "ok\n");
    EXPECT_TRUE(h.waitMessage(c.said)) << h.messages();
    std::string want = c.recorded;
    const size_t at = want.find("MASTER");
    if (at != std::string::npos) want.replace(at, 6, hbin + "/master");
    if (!want.empty()) waitFor(10, [&] { return slurp(hrec) == want; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slurp(hrec), want);
  }
}

namespace {

void answerPrompt(const Gui& g, const std::string& text) {
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("prompt XmSelectionBox") != std::string::npos; }));
  ASSERT_EQ(g.request("set *prompt*Text\t" + text), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
}

}  // namespace

// Move Spool takes exactly one machine and asks even with the prompt resource off, naming the
// machine; Capture Data hands the typed event name to zqctl as one argument.
TEST(MonitorMachineActions, MoveSpoolAndCapture) {
  GuiOptions o;
  o.args = {"-xrm", "*prompt: False"};
  Gui g(o);
  const std::string rec = g.dir() / "rec";
  g.addTool("zqmovespool", recorder(rec));
  g.addTool("zqctl", recorder(rec));
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("lines machine m1 Avail\tm2 Avail"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_MoveSpool"), "ok\n");
  EXPECT_TRUE(g.waitMessage("A schedd host was not selected in the Machines window when trying to run the Move "
                            "Spool command.\n"));
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("select machine 2"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_MoveSpool"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Multiple schedd hosts cannot be selected in the Machines window when trying to run "
                            "the Move Spool command.\n"));
  ASSERT_EQ(g.request("select machine 1"), "ok\n");  // m2 alone
  ASSERT_EQ(g.request("activate *machine_status*Admin_MoveSpool"), "ok\n");
  answerPrompt(g, "/var/spool/old one");
  std::string tree;
  ASSERT_TRUE(waitFor(5, [&] {
    tree = g.request("dump");
    return tree.find("verify XmMessageBox") != std::string::npos;
  }));
  EXPECT_NE(tree.find("label=\"Moving the job spool records to m2. Are you sure?\""), std::string::npos) << tree;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slurp(rec), "");
  ASSERT_EQ(g.request("activate *verify*OK"), "ok\n");
  EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == "zqmovespool [-h] [m2] [-d] [/var/spool/old one]\n"; }))
      << slurp(rec);
  // The directory is offered again.
  ASSERT_EQ(g.request("activate *machine_status*Admin_MoveSpool"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("text=\"/var/spool/old one\"") != std::string::npos; }));
  ASSERT_EQ(g.request("activate *prompt*Cancel"), "ok\n");

  unlink(rec.c_str());
  ASSERT_EQ(g.request("activate *machine_status*Admin_Capture"), "ok\n");
  answerPrompt(g, "night run");
  EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == "zqctl [-h] [m2] [capture] [night run]\n"; })) << slurp(rec);
}

// The Collect entries merge the history of the selected machines, in selection order, into the
// typed directory (none typed: no -d).
TEST(MonitorMachineActions, CollectAccountingData) {
  Gui g;
  const std::string rec = g.dir() / "rec";
  g.addTool("zqacctmrg", recorder(rec));
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("activate *machine_status*Admin_Collect"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-033 No host selected for Collecting data.\n"));
  ASSERT_EQ(g.request("lines machine m1 Avail\tm2 Avail\tm3 Avail"), "ok\n");
  for (int i : {1, 2, 3}) ASSERT_EQ(g.request("select machine " + std::to_string(i)), "ok\n");
  struct Case {
    std::string entry, dir, recorded;
  } cases[] = {
      {"Admin_Collect", "", "zqacctmrg [-h] [m1] [m2] [m3]\n"},
      {"Admin_CollectRes", "/acct/dir one", "zqacctmrg [-R] [-h] [m1] [m2] [m3] [-d] [/acct/dir one]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    unlink(rec.c_str());
    ASSERT_EQ(g.request("activate *machine_status*" + c.entry), "ok\n");
    answerPrompt(g, c.dir);
    EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == c.recorded; })) << slurp(rec);
  }
}

// The report window: Long with a start range gives "-l", "-s", the date, "to", the date; the
// output file (created or truncated, no shell) receives the tool's standard output; Short with
// no field set gives no argument; a section typed that the list does not hold is refused with
// 2539-007 and the field stays, a listed one fills it.
TEST(MonitorMachineActions, AccountingReport) {
  Gui g;
  const std::string rec = g.dir() / "rec";
  g.addTool("zqsummary", recorder(rec) + "echo the report\necho complaint >&2\n");
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("activate *machine_status*Admin_Report"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("reporter") != std::string::npos; }));
  const std::string out = g.dir() / "report out";
  spit(out, "old text that is longer than the report\n");
  ASSERT_EQ(g.request("activate *reporter*Long"), "ok\n");
  ASSERT_EQ(g.request("set *reporter*Start\t12/01/2026"), "ok\n");
  ASSERT_EQ(g.request("set *reporter*StartTo\t12/31/2026"), "ok\n");
  ASSERT_EQ(g.request("set *reporter*Output\t" + out), "ok\n");
  ASSERT_EQ(g.request("activate *reporter*OK"), "ok\n");
  EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == "zqsummary [-l] [-s] [12/01/2026] [to] [12/31/2026]\n"; }))
      << slurp(rec);
  EXPECT_TRUE(waitFor(10, [&] { return slurp(out) == "the report\n"; })) << slurp(out);
  EXPECT_TRUE(g.waitMessage("complaint\n"));
  EXPECT_EQ(g.messages().find("the report"), std::string::npos);

  unlink(rec.c_str());
  for (const char* f : {"Start", "StartTo", "Output"}) ASSERT_EQ(g.request(std::string("set *reporter*") + f + "\t"), "ok\n");
  ASSERT_EQ(g.request("activate *reporter*Short"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_Report"), "ok\n");
  ASSERT_EQ(g.request("activate *reporter*OK"), "ok\n");
  EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == "zqsummary\n"; })) << slurp(rec);
  EXPECT_TRUE(g.waitMessage("the report\n"));

  ASSERT_EQ(g.request("activate *machine_status*Admin_Report"), "ok\n");
  ASSERT_EQ(g.request("activate *reporter*Section_choices"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("section_type") != std::string::npos; }));
  ASSERT_EQ(g.request("set *section_type*Text\tfortnight"), "ok\n");
  ASSERT_EQ(g.request("activate *section_type*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return g.request("dump").find("2539-007 Not a valid selection.  Field is not set.") != std::string::npos;
  }));
  ASSERT_EQ(g.request("activate *reporter*Section_choices"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("section_type") != std::string::npos; }));
  ASSERT_EQ(g.request("set *section_type*Text\tweek"), "ok\n");
  ASSERT_EQ(g.request("activate *section_type*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return g.request("dump").find("Section XmTextField text=\"week\"") != std::string::npos; }))
      << g.request("dump");
}

// The Grallix machine's four views run zqstatus with the cluster option after their own words
// and show its output; a tool that prints nothing gives 2539-116. Config Tasks exists only
// where the task guide program is installed, and runs it.
TEST(MonitorMachineActions, GrallixViewsAndTaskGuides) {
  GuiOptions o;
  o.config_extra = "GRALLIX_ENABLED = true\n";
  o.args = {"-X", "C2"};
  o.admin_extra = "c1: type = cluster\n local = true\nc2: type = cluster\n";
  Gui g(o);
  const std::string rec = g.dir() / "rec";
  g.addTool("zqstatus", recorder(rec) + "[ -e " + g.dir().path() + "/quiet ] || echo \"view of $*\"\n");
  ASSERT_TRUE(g.start()) << g.err();
  EXPECT_EQ(g.request("dump").find("Admin_ConfigTasks"), std::string::npos);
  struct Case {
    std::string entry, recorded;
  } cases[] = {
      {"Info", "zqstatus [-b] [-X] [C2]"},
      {"Details", "zqstatus [-b] [-l] [-X] [C2]"},
      {"Base_Partitions", "zqstatus [-B] [all] [-X] [C2]"},
      {"Partitions", "zqstatus [-P] [all] [-X] [C2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    unlink(rec.c_str());
    ASSERT_EQ(g.request("activate *machine_status*Actions_GX_Status_" + c.entry), "ok\n");
    EXPECT_TRUE(waitFor(10, [&] { return slurp(rec) == c.recorded + "\n"; })) << slurp(rec);
    std::string want = c.recorded.substr(9);
    for (char ch : {'[', ']'}) want.erase(std::remove(want.begin(), want.end(), ch), want.end());
    EXPECT_TRUE(waitFor(10, [&] { return g.request("dump").find("view of " + want) != std::string::npos; }));
  }
  spit(g.dir() / "quiet", "");
  ASSERT_EQ(g.request("activate *machine_status*Actions_GX_Status_Partitions"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-116 Cannot get information about the Grallix system.")) << g.messages();

  Gui t;
  const std::string trec = t.dir() / "rec";
  t.addTool("zqtg", recorder(trec));
  ASSERT_TRUE(t.start()) << t.err();
  ASSERT_NE(t.request("dump").find("Admin_ConfigTasks"), std::string::npos);
  ASSERT_EQ(t.request("activate *machine_status*Admin_ConfigTasks"), "ok\n");
  EXPECT_TRUE(waitFor(10, [&] { return slurp(trec) == "zqtg\n"; })) << slurp(trec);
}
