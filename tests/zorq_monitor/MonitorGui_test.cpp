// The interface's programs on a private X server each: start-up and its failures, the main
// window's widget tree against golden files, the message area and its log, and the command
// runner through a wrapper on the search path.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <regex>
#include <tuple>

#include "tests/zorq_monitor/MonitorGui.h"

using namespace zqtest;

namespace {

// Passed as admin_extra by the tests that need several clusters. Only c1 carries local = true, so
// c2 and c3 are the remote ones. The launch test expects exactly these two to be started, and "-X
// c2" is accepted only in tests that add these stanzas.
const char* const kMulticluster =
    "c1: type = cluster\n local = true\n"
    "c2: type = cluster\n"
    "c3: type = cluster\n";

// Children of pid (from /proc), with their state letters.
std::vector<std::pair<int, char>> childrenOf(int pid) {
  // A child that has ended but has not been waited for still has its /proc entry, so zombies are
  // listed too. The tests rely on this: an empty list means that the GUI has reaped its children,
  // not merely that they have ended.
  std::vector<std::pair<int, char>> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const int p = atoi(e->d_name);
    // atoi gives 0 for names such as "self" or "meminfo", so this leaves just the numbered process
    // directories.
    if (p <= 0) continue;
    const std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a ')', so parsing
    // starts after the last one: "42 (a) b) S 7 ..." gives state S and parent 7. A text with no
    // ')' at all, such as an empty one, is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      out.emplace_back(p, state);
  }
  closedir(d);
  return out;
}

// The run's argument vector as the wrapper recorded it, one argument a line.
const char* const kRecorder =
    "#!/bin/sh\n"
    "out=\"$REC_DIR/rec.$$\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "printf 'ZQ_CLUSTER_LIST=%s\\n' \"$ZQ_CLUSTER_LIST\" >> \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

// Joins the recordings of all runs so far. They come in directory order, which is not the order of
// the runs, so tests with several runs search for each run's block instead of comparing the whole
// text. The recorder writes to a .tmp name and renames it when done; skipping .tmp names therefore
// means that a recording is seen complete or not at all.
std::string recorded(const Gui& g) {
  std::string all;
  DIR* d = opendir(g.dir().path().c_str());
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "rec.", 4) == 0 && !strstr(e->d_name, ".tmp"))
      all += slurp(g.dir() / e->d_name);
  closedir(d);
  return all;
}

// The text shown in the information window, as the tree shows it ("text=\"...\""); "" when
// the window is not there.
std::string informationText(const Gui& g) {
  // Asks for a fresh dump at each call, so it can be polled inside waitFor. The result runs from
  // text=" to the end of that tree line, quotes included, and a newline within the shown text
  // appears as a backslash and an n. Expected values are therefore written as "text=\"zqfs\\n\"".
  const std::string t = g.request("dump");
  const size_t shell = t.find("details ApplicationShell");
  if (shell == std::string::npos) return "";
  // The search starts at the shell's own position, so a text field of a widget earlier in the tree
  // is not taken. With several information windows open, the first one in the tree counts.
  const size_t at = t.find("text=\"", shell);
  return at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
}

}  // namespace

TEST(MonitorStartup, VersionWithoutDisplay) {
  for (const char* arg : {"-v", "-version", "-vx"}) {
    auto r = runProgram(builtProgram("zorq_monitor/xzorq"), {arg}, {"-DISPLAY"});
    EXPECT_EQ(r.status, 0) << arg << r.err;
    // regex_match has to cover the whole output and '.' does not match a newline, so this also
    // proves that exactly one line was printed.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("xzorq +1\\.0\\.0  .*  191\n"))) << r.out;
  }
  auto so = runProgram(builtProgram("zorq_monitor/xzorq_so"), {"-v"}, {"-DISPLAY"});
  EXPECT_EQ(so.status, 0);
  // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
  EXPECT_EQ(so.out.rfind("xzorq_so ", 0), 0u) << so.out;
}

// Usage errors are expected on standard output and cluster name errors on standard error, which is
// why each case names its stream. In all cases start() must fail and the exit status must be 1.
TEST(MonitorStartup, BadArgumentsEnd) {
  struct {
    std::vector<std::string> args;
    std::string where, text;
  } cases[] = {
      {{"-bogus"}, "out", "Usage: xzorq"},
      {{"-Xcluster", "c2"}, "out", "Usage: xzorq"},  // a small c is no prefix of -XCluster
      {{"-X", "nosuch"}, "err", "2539-112 nosuch is not a valid cluster name.\n"},
      {{"-XCluster", "c2"}, "err", "2539-112 c2 is not a valid cluster name.\n"},  // no multicluster
  };
  for (const auto& c : cases) {
    GuiOptions o;
    o.args = c.args;
    Gui g(o);
    EXPECT_FALSE(g.start());
    EXPECT_EQ(g.waitExit(20), 1) << c.args[0];
    EXPECT_NE((c.where == "out" ? g.out() : g.err()).find(c.text), std::string::npos)
        << c.args[0] << "\nout: " << g.out() << "\nerr: " << g.err();
  }
}

// Each case leaves out one thing the configuration needs and expects the program to end with
// status 1 and name it on standard error. The two TALVEX cases differ in which of the two groups
// is absent.
TEST(MonitorStartup, ConfigurationRefusals) {
  struct {
    std::string name;
    GuiOptions o;
    std::string text;
  } cases[3];
  cases[0].name = "no ADMIN_FILE";
  cases[0].o.admin_file = false;
  cases[0].text = "2539-039 No ADMIN_FILE specified in Zorq_config.  Cannot start xzorq.\n";
  cases[1].name = "TALVEX without services group";
  cases[1].o.config_extra = "SEC_MECHANISM = TALVEX\nSEC_ADMIN_GROUP = zqadm\n";
  cases[1].text = "xzorq: 2512-191 TALVEX is enabled for this Zorqen cluster. The "
                  "SEC_SERVICES_GROUP keyword of the configuration file must be assigned a value.\n";
  cases[2].name = "TALVEX without admin group";
  // The mechanism is in small letters here and in capitals in the case before; both must lead to
  // the check of the groups, so the keyword's value is compared without regard to case.
  cases[2].o.config_extra = "SEC_MECHANISM = talvex\nSEC_SERVICES_GROUP = zqsvc\n";
  cases[2].text = "The SEC_ADMIN_GROUP keyword";
  for (auto& c : cases) {
    Gui g(c.o);
    EXPECT_FALSE(g.start()) << c.name;
    EXPECT_EQ(g.waitExit(20), 1) << c.name;
    EXPECT_NE(g.err().find(c.text), std::string::npos) << c.name << "\n" << g.err();
  }
  // Both groups set: it starts, and the user counts as administrator until a machine query
  // says otherwise.
  GuiOptions o;
  // With an administrator list that names somebody else, the user's standing as administrator
  // cannot come from that list.
  o.admins = "nobody";
  o.config_extra = "SEC_MECHANISM = TALVEX\nSEC_ADMIN_GROUP = a\nSEC_SERVICES_GROUP = b\n";
  Gui g(o);
  ASSERT_TRUE(g.start()) << g.err();
  EXPECT_EQ(g.request("dump").find("Admin XmCascadeButton insensitive"), std::string::npos);
}

// A bad value does not stop the start: it is replaced by its default and reported on standard
// output. "state" is a valid machine sort, so the last check wants no mention of it at all.
TEST(MonitorStartup, BadSortAndFilterKeywordsAreReported) {
  GuiOptions o;
  o.args = {"-job_sort", "bogus", "-job_filter", "nofilter", "-machine_sort", "state"};
  Gui g(o);
  ASSERT_TRUE(g.start()) << g.err();
  EXPECT_NE(g.out().find("xzorq: The sort specification bogus is not valid so the default, "
                         "name, is used.\n"),
            std::string::npos)
      << g.out();
  EXPECT_NE(g.out().find("xzorq: The job filter nofilter is not valid so the default, all "
                         "jobs, is used.\n"),
            std::string::npos);
  EXPECT_EQ(g.out().find("state"), std::string::npos);
}

// The main window's widget tree under each scheduler, installation and user.
TEST(MonitorMainWindow, GoldenTrees) {
  struct Case {
    std::string golden;
    GuiOptions o;
  };
  // The cases are filled in by index, so the size has to grow along with them; assigning to
  // cases[9] without raising it would write past the end. Options that a case does not set keep
  // the defaults of GuiOptions, on which the golden files depend as well.
  std::vector<Case> cases(9);
  cases[0].golden = "backfill_admin.tree";
  cases[1].golden = "gang_user.tree";
  cases[1].o.scheduler = "GANG";
  cases[1].o.admins = "somebody";
  cases[2].golden = "api_admin.tree";
  cases[2].o.scheduler = "API";
  cases[3].golden = "default_admin.tree";
  cases[3].o.scheduler = "ZQ_DEFAULT";
  cases[4].golden = "multicluster.tree";
  cases[4].o.admin_extra = kMulticluster;
  cases[5].golden = "multicluster_xcluster.tree";
  cases[5].o.admin_extra = kMulticluster;
  // The stanza is named c2 and the argument C2. Since the start is asserted below, this case also
  // shows that cluster names are accepted in either case.
  cases[5].o.args = {"-X", "C2"};
  cases[6].golden = "userjob_option3.tree";
  cases[6].o.args = {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option3: True"};
  cases[7].golden = "submit_only.tree";
  cases[7].o.program = "zorq_monitor/xzorq_so";
  cases[8].golden = "debug_grallix.tree";
  cases[8].o.args = {"-debug"};
  cases[8].o.config_extra = "GRALLIX_ENABLED = true\n";
  for (Case& c : cases) {
    Gui g(c.o);
    ASSERT_TRUE(g.start()) << c.golden << "\n" << g.err();
    // EXPECT lets the remaining trees be compared after a mismatch, whereas a program that fails
    // to start ends the whole test.
    EXPECT_TRUE(matchesGolden(c.golden, g.request("dump"))) << c.golden;
  }
}

TEST(MonitorMainWindow, JavaEntriesFollowTheRuntimeFound) {
  Gui g;
  // The tool is added before start() so that it is already there when the program starts and looks
  // for a runtime.
  g.addTool("java", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(g.start());
  const std::string tree = g.request("dump");
  // The newline right after the label is part of the check: an insensitive entry has "
  // insensitive" at that place, as the second half of the test expects, and would not match.
  EXPECT_NE(tree.find("Actions_Checkpoint XmCascadeButton label=\"Take Ckpt\"\n"), std::string::npos);
  Gui none;
  ASSERT_TRUE(none.start());
  EXPECT_NE(none.request("dump").find("Actions_Checkpoint XmCascadeButton label=\"Take Ckpt\" insensitive"),
            std::string::npos);
}

// The steps build on each other and cannot be reordered. The second choice of Actions_File needs
// the log still open, the good snapshot is recognised by the error that the failed snapshot left
// in the area, and the final clear needs the area filled.
TEST(MonitorMessages, LoggingSnapshotAndErrors) {
  Gui g;
  ASSERT_TRUE(g.start()) << g.err();
  // The logging prompt; a relative name is taken from the start directory.
  ASSERT_EQ(g.request("activate *message_area*Actions_File"), "ok\n");
  // A request separates the widget's path from the value with a tab, so the value itself may hold
  // blanks.
  ASSERT_EQ(g.request("set *prompt*Text\tmy.log"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  const std::string full = g.dir() / "my.log";
  EXPECT_TRUE(g.waitMessage("Logging started to " + full + "\n")) << g.messages();
  // While a log is open, the same entry answers with a message instead of a prompt. The dump below
  // checks that no file prompt is up, and the log file must hold this very message, since logging
  // is still on.
  ASSERT_EQ(g.request("activate *message_area*Actions_File"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-008 Logging has already been started to file " + full + ".\n"));
  EXPECT_EQ(g.request("dump").find("prompt XmFileSelectionBox"), std::string::npos);
  EXPECT_NE(slurp(full).find("2539-008"), std::string::npos);
  ASSERT_EQ(g.request("activate *message_area*Actions_End"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Message logging to " + full + " has stopped.\n"));

  // A snapshot into a directory that is not there.
  ASSERT_EQ(g.request("activate *message_area*Actions_Snapshot"), "ok\n");
  ASSERT_EQ(g.request("set *prompt*Text\tno/such/dir/snap"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("xzorq: 2512-005 Open failed for file " + g.dir().path() +
                            "/no/such/dir/snap, errno = 2\n"))
      << g.messages();
  // A good one holds the area's text.
  ASSERT_EQ(g.request("activate *message_area*Actions_Snapshot"), "ok\n");
  ASSERT_EQ(g.request("set *prompt*Text\tsnap.txt"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  // The file is polled because it may be written after the request has been answered. The text
  // looked for is the message of the failed snapshot above, so finding it shows that the area's
  // contents were saved.
  EXPECT_TRUE(waitFor(10, [&] { return slurp(g.dir() / "snap.txt").find("2512-005") != std::string::npos; }));

  // A log that cannot be opened leaves logging off.
  ASSERT_EQ(g.request("activate *message_area*Actions_File"), "ok\n");
  ASSERT_EQ(g.request("set *prompt*Text\t/no/such/dir/x.log"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2512-005 Open failed for file /no/such/dir/x.log, errno = 2\n"));
  // With no log open the closing message names no file, unlike the one after a real log. That
  // difference shows that the failed open left logging off.
  ASSERT_EQ(g.request("activate *message_area*Actions_End"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Message logging has stopped.\n"));

  ASSERT_EQ(g.request("activate *message_area*Actions_Clear"), "ok\n");
  EXPECT_EQ(g.messages(), "");
}

TEST(MonitorMessages, DebugCategories) {
  GuiOptions o;
  o.args = {"-debug"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  // Adding a tool after the start works as well, because the command is looked up when it is run.
  g.addTool("quick", "#!/bin/sh\nexit 3\n");
  // Reaping is traced only under D_FULLDEBUG.
  g.request("run quick");
  ASSERT_TRUE(waitFor(10, [&] { return g.request("completions") == "1\n"; }));
  // The child has to be reaped before the absence of the trace is checked; otherwise the message
  // could still be on its way and the check would pass too early.
  ASSERT_TRUE(waitFor(10, [&] { return childrenOf(g.pid()).empty(); }));
  EXPECT_EQ(g.messages().find("Child with pid"), std::string::npos);
  ASSERT_EQ(g.request("activate *message_area*Debug2_D_FULLDEBUG"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Setting debug flag\n"));
  g.request("run quick");
  // The number is the raw wait status, not the exit code: exit 3 is stored in the high byte, and 3
  // * 256 = 768.
  EXPECT_TRUE(g.waitMessage("exited with status 768\n")) << g.messages();
}

TEST(MonitorMessages, AreaStaysWithinItsLimit) {
  GuiOptions o;
  o.args = {"-messageWindowMax", "1000"};
  Gui g(o);
  ASSERT_TRUE(g.start());
  // One endless line of a megabyte, then lines.
  g.addTool("flood", "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' x\n");
  g.addTool("lines", "#!/bin/sh\nfor i in $(seq 1 200); do echo \"line $i\"; done\n");
  g.request("run flood");
  ASSERT_TRUE(waitFor(20, [&] { return g.request("completions") == "1\n"; }));
  EXPECT_LE(g.messages().size(), 1000u);
  // The lower bound makes sure that trimming keeps a good part of the text instead of emptying the
  // area.
  EXPECT_GT(g.messages().size(), 500u);
  g.request("run lines");
  ASSERT_TRUE(waitFor(20, [&] { return g.request("completions") == "2\n"; }));
  const std::string text = g.messages();
  EXPECT_LE(text.size(), 1000u);
  EXPECT_NE(text.find("line 200\n"), std::string::npos);
}

TEST(MonitorRunner, ArgumentVectorsArriveExactly) {
  GuiOptions o;
  o.admin_extra = kMulticluster;
  o.args = {"-X", "c2"};
  Gui g(o);
  g.addTool("rec", kRecorder);
  // The GUI takes over the test's environment when it is started and hands it on to the recorder,
  // so REC_DIR has to be set before start(). It is unset right afterwards so that programs started
  // later by this process do not inherit it.
  setenv("REC_DIR", g.dir().path().c_str(), 1);
  ASSERT_TRUE(g.start()) << g.err();
  unsetenv("REC_DIR");
  // Tabs separate the arguments, and the tab at the end adds an empty one. That is the blank line
  // before ZQ_CLUSTER_LIST in the expected recording. The other arguments hold a blank, a command
  // substitution, a semicolon and a wildcard, which a shell would split, run or expand.
  g.request("run rec\tone two\t$(touch pwned)\t;\t*\t");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(g).empty(); }));
  EXPECT_EQ(recorded(g), "one two\n$(touch pwned)\n;\n*\n\nZQ_CLUSTER_LIST=c2\n");
  // access() gives a value other than 0 when the file does not exist, so this proves that the
  // substitution was not carried out.
  EXPECT_NE(access((g.dir() / "pwned").c_str(), F_OK), 0);
}

TEST(MonitorRunner, OutputIsTextNotFormat) {
  Gui g;
  // The tool's own printf writes its second argument literally. If the GUI then used that output
  // as a format, %s and %n would be acted on instead of being shown.
  g.addTool("pct", "#!/bin/sh\nprintf '%s' '%s%n%d %1$s'\necho\n");
  ASSERT_TRUE(g.start());
  g.request("run pct");
  EXPECT_TRUE(g.waitMessage("%s%n%d %1$s\n")) << g.messages();
}

// The error output of zqsubmit goes to two places: all twelve chunks to the message area, and the
// first ten to a window of their own. The short sleeps keep the echoes apart so that they arrive
// as separate chunks.
TEST(MonitorRunner, SubmitErrorChunks) {
  Gui g;
  g.addTool("zqsubmit",
            "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"chunk $i\" >&2; sleep 0.05; "
            "done\n");
  ASSERT_TRUE(g.start());
  g.request("run zqsubmit\tjob.cmd");
  ASSERT_TRUE(g.waitMessage("chunk 12\n")) << g.messages();
  for (int i = 1; i <= 12; ++i)
    EXPECT_NE(g.messages().find("chunk " + std::to_string(i) + "\n"), std::string::npos) << i;
  std::string tree;
  ASSERT_TRUE(waitFor(10, [&] {
    tree = g.request("dump");
    return tree.find("errdetails") != std::string::npos;
  }));
  // Searching from the error window's position avoids the message area, which holds the same
  // lines. The opening quote before "chunk 1" means that the window's text begins there, and the
  // \\n keeps "chunk 10" from matching.
  const size_t at = tree.find("text=\"chunk 1\\n", tree.find("errdetails"));
  ASSERT_NE(at, std::string::npos) << tree;
  const std::string shown = tree.substr(at, tree.find('\n', at) - at);
  EXPECT_NE(shown.find("chunk 10\\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("chunk 11"), std::string::npos) << shown;
}

TEST(MonitorRunner, CompletionOnceAfterOutputEnds) {
  Gui g;
  // Standard output ends first; the error output stays open a while longer.
  g.addTool("early", "#!/bin/sh\necho out\nexec 1>&-\nsleep 0.5\necho late >&2\n");
  // Completion belongs to the end of standard output. The script closes it at once and writes to
  // standard error half a second later, so the count must reach 1 before "late" is shown.
  ASSERT_TRUE(g.start());
  g.request("run early");
  ASSERT_TRUE(g.waitMessage("out\n"));
  ASSERT_TRUE(waitFor(10, [&] { return g.request("completions") == "1\n"; }));
  EXPECT_EQ(g.messages().find("late"), std::string::npos);  // it fired before the end of stderr
  ASSERT_TRUE(g.waitMessage("late\n"));
  // Leaves time for a second completion, which would come if the end of the error output were
  // counted as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g.request("completions"), "1\n");
}

TEST(MonitorRunner, ChildKeepsNoDescriptorOfTheGui) {
  Gui g;
  // With exec the shell turns into sleep, so the GUI's direct child is the process to inspect, and
  // the five seconds leave time to read its descriptors.
  g.addTool("hold", "#!/bin/sh\nexec sleep 5\n");
  ASSERT_TRUE(g.start());
  g.request("run hold");
  std::vector<std::pair<int, char>> kids;
  ASSERT_TRUE(waitFor(10, [&] {
    kids = childrenOf(g.pid());
    // The name "sleep" shows that the last exec is done. Read any earlier, the list could still
    // hold descriptors that are closed on exec, or the script the shell has open.
    return !kids.empty() && slurp("/proc/" + std::to_string(kids[0].first) + "/comm") == "sleep\n";
  }));
  std::vector<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string(kids[0].first) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order, so the names are sorted before the comparison.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

// Pending SIGCHLD signals do not queue, so one delivery may stand for many ended children. A
// handler that waited for a single child per signal would leave zombies, and childrenOf would
// still list them.
TEST(MonitorRunner, NoZombiesAfterManyShortCommands) {
  Gui g;
  ASSERT_TRUE(g.start());
  // They end at about the same moment, so their signals coalesce.
  g.addTool("short", "#!/bin/sh\nexec sleep 0.5\n");
  for (int i = 0; i < 100; ++i) g.request("run short");
  // Completions follow the end of the output, not the reaping, so the children are waited for
  // separately below.
  ASSERT_TRUE(waitFor(30, [&] { return g.request("completions") == "100\n"; }));
  EXPECT_TRUE(waitFor(10, [&] { return childrenOf(g.pid()).empty(); }))
      << childrenOf(g.pid()).size() << " children left";
}

TEST(MonitorRunner, MissingProgramIsReported) {
  Gui g;
  ASSERT_TRUE(g.start());
  g.request("run no-such-tool\tx");
  EXPECT_TRUE(g.waitMessage("2539-006 Could not execute command no-such-tool. errno=2\n"))
      << g.messages();
}

TEST(MonitorHook, RefusedOutsideAPrivateDirectory) {
  Gui g;
  // The mode is widened before the start. The program has to refuse such a directory and end with
  // status 1, not run without it.
  chmod((g.dir() / "hook").c_str(), 0755);
  EXPECT_FALSE(g.start());
  EXPECT_EQ(g.waitExit(20), 1);
  EXPECT_NE(g.err().find("is not the user's own with mode 0700"), std::string::npos) << g.err();
}

TEST(MonitorLaunch, StartsOneGuiPerCheckedCluster) {
  GuiOptions o;
  o.admin_extra = kMulticluster;
  // An argument with blanks reaches the new GUIs as one argument.
  o.args = {"-xrm", "*job_select_group: a b"};
  Gui g(o);
  // The recorder takes the name of the program to be launched, so Start opens no further windows
  // and leaves each new GUI's arguments to be read.
  g.addTool("xzorq", kRecorder);
  setenv("REC_DIR", g.dir().path().c_str(), 1);
  ASSERT_TRUE(g.start()) << g.err();
  unsetenv("REC_DIR");
  const std::string geo = g.request("geometry xzorq");
  int x = -1, y = -1, w = 0, h = 0;
  ASSERT_EQ(sscanf(geo.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << geo;
  ASSERT_EQ(g.request("activate *launch*Start"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Launching xzorq for cluster c2."));
  EXPECT_TRUE(g.waitMessage("Launching xzorq for cluster c3."));
  ASSERT_TRUE(waitFor(10, [&] {
    const std::string r = recorded(g);
    // Each recording holds exactly one '=', in its ZQ_CLUSTER_LIST line, and the arguments passed
    // here hold none. Two of them therefore mean two finished recordings.
    return std::count(r.begin(), r.end(), '=') == 2;
  }));
  const std::string all = recorded(g);
  // Each new GUI is as large as the running one and is shifted by 100 across and 25 down per
  // cluster, with 24 taken off the vertical position. For a window of 800x600 at 0,50 the option
  // for c2 would be 800x600+100+51 and that for c3 800x600+200+76.
  for (const auto& [cluster, dx, dy] : {std::tuple{"c2", 100, 25}, std::tuple{"c3", 200, 50}}) {
    const std::string want = "-X\n" + std::string(cluster) + "\n-xrm\n*job_select_group: a b\n-geometry\n" +
                             std::to_string(w) + "x" + std::to_string(h) + "+" +
                             std::to_string(x + dx) + "+" + std::to_string(y + dy - 24) + "\n";
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin\n" << all;
  }
  // The local cluster is not started again.
  EXPECT_EQ(all.find("-X\nc1\n"), std::string::npos);
  // Start must remain usable after a launch.
  EXPECT_EQ(g.request("activate *launch*Start"), "ok\n");
}

// A prompt opens with its corner at the pointer unless it would cross the edge of the 1024 by 900
// screen, in which case it is moved back to end exactly at the edge. With the pointer at 1015,890,
// a prompt 300 wide would be placed at x = 724.
TEST(MonitorDialogs, PromptPlacedAtPointerWithinScreen) {
  struct {
    int px, py;
    bool clamped;
  } cases[] = {{1015, 890, true}, {10, 20, false}};
  for (const auto& c : cases) {
    Gui g;
    ASSERT_TRUE(g.start());
    // The pointer has to be in place before the prompt is asked for, because the position is taken
    // when it pops up.
    auto moved = runProgram("/usr/bin/xdotool", {"mousemove", std::to_string(c.px), std::to_string(c.py)},
                            {"DISPLAY=" + g.display()});
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_EQ(g.request("activate *message_area*Actions_File"), "ok\n");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(waitFor(10, [&] {
      const std::string geo = g.request("geometry *prompt_popup");
      // A window that is not yet laid out can report a width of 1 or the position 0,0. Such
      // answers are passed over until the real geometry is there.
      return sscanf(geo.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4 && w > 1 &&
             (x != 0 || y != 0);
    }));
    if (c.clamped) {
      EXPECT_EQ(x + w, 1024);
      EXPECT_EQ(y + h, 900);
    } else {
      EXPECT_EQ(x, c.px);
      EXPECT_EQ(y, c.py);
    }
  }
}

TEST(MonitorDialogs, HelpWindowTitles) {
  Gui g;
  ASSERT_TRUE(g.start());
  struct {
    std::string path, title;
  } cases[] = {
      {"*job_status*Help_Overview", "xzorq Help: Overview"},  // leading blanks skipped
      {"*message_area*Help_Actions", "xzorq Help: Message Actions"},
      {"*job_status*Help_Sort", "xzorq Help: The help panel is not available."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(g.request("activate " + c.path), "ok\n");
    EXPECT_TRUE(waitFor(5, [&] {
      return g.request("dump").find("help ApplicationShell title=\"" + c.title + "\"") != std::string::npos;
    })) << c.title;
  }
  // The Close button pops it down and the next help reuses it.
  ASSERT_EQ(g.request("activate *help*Close"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Help_Overview"), "ok\n");
  const std::string tree = g.request("dump");
  // Equal first and last positions mean that the shell does not occur twice, so a second one was
  // not created.
  EXPECT_EQ(tree.find("help ApplicationShell"), tree.rfind("help ApplicationShell"));
}

namespace {
// The pixels of an xwd file (32 bits a pixel) with its width and height; empty when the file
// is not one.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
Picture readXwd(const std::string& bytes) {
  Picture p;
  // Reads the header's i-th 32-bit word, most significant byte first. A word beyond the end of the
  // file reads as 0, so a short or empty file fails the test of the bits per pixel below and gives
  // an empty picture.
  auto field = [&](size_t i) -> uint32_t {
    if (bytes.size() < (i + 1) * 4) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + i * 4;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  const uint32_t header = field(0), bpp = field(11), line = field(12), ncolors = field(19);
  p.width = field(4);
  p.height = field(5);
  // The pixels follow the header, whose length the file itself states, and a colour table of 12
  // bytes an entry. With a header of 104 bytes and 256 colours they start at 104 + 3072 = 3176.
  const size_t start = header + size_t{ncolors} * 12;
  // This has to come before the loop, which reads without further checks. The size is counted in
  // full stored lines.
  if (bpp != 32 || bytes.size() < start + size_t{line} * p.height) return Picture{};
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      uint32_t v;
      // Rows advance by the stored line length, which may exceed four bytes per pixel because of
      // padding. memcpy avoids a misaligned read. The value is taken in the machine's own byte
      // order, and the mask drops the unused top byte so that it cannot make equal colours differ.
      memcpy(&v, bytes.data() + start + size_t{y} * line + size_t{x} * 4, 4);
      p.pixels.push_back(v & 0xffffff);
    }
  return p;
}
}  // namespace

// One screenshot of the main window at its fixed geometry, compared pixel by pixel with the
// golden picture: at most one pixel in 200 may differ (font rendering, the scroll bars'
// stipple).
TEST(MonitorMainWindow, ScreenshotMatches) {
  Gui g;
  ASSERT_TRUE(g.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the expose events settle
  const std::string shot = g.dir() / "shot.xwd";
  auto r = runProgram("/usr/bin/xwd", {"-root", "-silent", "-out", shot}, {"DISPLAY=" + g.display()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string golden = goldenPath("main_window.xwd.gz");
  // With ZQ_UPDATE_GOLDEN=1 the new shot replaces the golden picture first, so the comparison that
  // follows is with itself. In such a run only the size and colour checks still say something
  // about the window.
  const char* update = getenv("ZQ_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    ASSERT_EQ(system(("gzip -9c '" + shot + "' > '" + golden + "'").c_str()), 0);
  }
  auto want = runProgram("/bin/gzip", {"-dc", golden});
  ASSERT_EQ(want.status, 0);
  const Picture a = readXwd(slurp(shot)), b = readXwd(want.out);
  // The sizes are compared first because the loop below indexes both pictures by the size of the
  // first. At 1024 by 900 there are 921600 pixels, so up to 4608 may differ.
  ASSERT_EQ(a.width, 1024u);
  ASSERT_EQ(a.height, 900u);
  ASSERT_EQ(b.width, a.width);
  ASSERT_EQ(b.height, a.height);
  size_t differ = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) differ += a.pixels[i] != b.pixels[i];
  EXPECT_LE(differ, a.pixels.size() / 200) << differ << " pixels differ";
  // The panes' colours are where the resources put them.
  const auto count = [&](uint32_t rgb) { return std::count(a.pixels.begin(), a.pixels.end(), rgb); };
  EXPECT_GT(count(0x4682b4), 10000) << "steelblue job pane";
  EXPECT_GT(count(0x5f9ea0), 10000) << "cadetblue machine pane";
  EXPECT_GT(count(0x1e90ff), 10000) << "dodgerblue message pane";
}

// The File menus of the machine and job panes must lead to the same question. The first is
// answered with Cancel and the second with OK, and only the latter may end the program, with
// status 0.
TEST(MonitorMainWindow, ExitAsksFirst) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *machine_status*File_Exit"), "ok\n");
  std::string tree;
  ASSERT_TRUE(waitFor(5, [&] {
    tree = g.request("dump");
    return tree.find("exit XmMessageBox") != std::string::npos;
  }));
  EXPECT_NE(tree.find("exit_popup XmDialogShell title=\"Exit\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("Message XmLabelGadget label=\"Exit xzorq.  Are you sure?\""), std::string::npos);
  ASSERT_EQ(g.request("activate *exit*Cancel"), "ok\n");
  // waitExit gives -2 here when the program is still running after the second allowed.
  EXPECT_EQ(g.waitExit(1), -2);  // No leaves it running
  ASSERT_EQ(g.request("activate *job_status*File_Exit"), "ok\n");
  // Yes ends the program at once, before the hook can answer.
  g.request("activate *exit*OK");
  EXPECT_EQ(g.waitExit(10), 0);
}

TEST(MonitorConfiguration, BridgeRecords) {
  GuiOptions o;
  // The two lists overlap on purpose. Licence is in both and must appear once, with the count 1 of
  // the first list; Tape is in the second alone and appears with 0; rdma is spelt differently in
  // each and must be dropped from both.
  o.config_extra = "SCHEDULE_BY_RESOURCES = ConsumableCpus rdma Licence\n"
                   "FLOATING_RESOURCES = Licence(4) RDMA(2) Tape(1)\n";
  // The stanzas are set up for the user root. short and research name him as administrator,
  // research also excludes him as a user, and ops includes him. Classes and groups are declared
  // out of alphabetical order, and teamx exists only as the default user's group, so the expected
  // lists show both the sorting and where the names come from.
  o.admin_extra =
      "sn0: type = network\nsn1: type = network\nethernet: type = network\nsnake: type = network\n"
      "ib0: type = adapter\n"
      "big: type = feature\nfast: type = feature\n"
      "p1: type = pool\n"
      "short: type = class\n admin = root\n"
      "long: type = class\n include_users = alice\n"
      "open: type = class\n"
      "default: type = user\n default_class = open short\n default_group = teamx\n"
      "research: type = group\n admin = root\n exclude_users = root\n"
      "ops: type = group\n include_users = root\n";
  Gui g(o);
  ASSERT_TRUE(g.start()) << g.err();
  // One request returns all the records. Each expected line is checked with its newline, so an
  // extra entry at the end of a list is noticed too.
  const std::string c = g.request("config");
  for (const char* line : {
           "central_manager = localhost\n",
           "known_machines = [localhost]\n",
           "scheduler_type = BACKFILL\n",
           "is_admin = 1\n",
           "admin_classes = [short]\n",
           // named in the include list or not in the exclude list: long admits root too
           "user_classes = [long] [open] [short]\n",
           "admin_groups = [research]\n",
           "user_groups = [ops]\n",
           // sn followed by a digit is an adapter, never a network choice; sn_all and
           // sn_single always end the list
           "networks = [ethernet] [snake] [ib0] [sn_all] [sn_single]\n",
           // rdma in any case is no builder resource; the second list adds what the first lacks
           "resources = [ConsumableCpus:1] [Licence:1] [Tape:0]\n",
           "features = [big] [fast]\n",
           "pools = [p1]\n",
           "groups = [ops] [research] [teamx] [ ]\n",
           "default_class = open\n",  // from the "default" user stanza: no stanza for root
       })
    EXPECT_NE(c.find(line), std::string::npos) << line << "in\n" << c;
}

// The same help number leads to different panels depending on the kind of prompt, so kind and
// number are tested in pairs, each in a fresh program whose help window has not been used before.
TEST(MonitorDialogs, PromptHelpPanelsAndAnswer) {
  struct {
    std::string kind;
    int help;
    std::string title;
  } cases[] = {
      {"value", 0, "xzorq Help: Prompt"},  // 0 stands for panel 80
      {"value", 1, "xzorq Help: Overview"},
      {"file", 0, "xzorq Help: The help panel is not available."},  // a file prompt keeps 0
      {"file", -1, "xzorq Help: Prompt"},
  };
  for (const auto& c : cases) {
    Gui g;
    ASSERT_TRUE(g.start());
    ASSERT_EQ(g.request("prompt " + c.kind + " " + std::to_string(c.help)), "ok\n");
    ASSERT_EQ(g.request("activate *prompt*Help"), "ok\n");
    EXPECT_TRUE(waitFor(5, [&] {
      return g.request("dump").find("help ApplicationShell title=\"" + c.title + "\"") != std::string::npos;
    })) << c.kind << " " << c.help;
  }
  // The value prompt filters its field and hands the text to its handler, then goes.
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("prompt value 0"), "ok\n");
  ASSERT_EQ(g.request("set *prompt*Text\tsome value"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("prompt: some value\n"));
  EXPECT_EQ(g.request("dump").find("prompt XmSelectionBox"), std::string::npos);
}

// After a refresh a line stays selected when its whole first word was that of a selected line
// before. The rest of the line may change, as "carol" to "carol R" does for host.2.0. Line numbers
// in the requests and answers count from 1.
TEST(MonitorMainWindow, RefreshKeepsSelectionOfTheSameFirstWord) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("lines job host.1.1 alice\thost.1.2 bob\thost.2.0 carol"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  ASSERT_EQ(g.request("select job 3"), "ok\n");
  EXPECT_EQ(g.request("selected job"), "1 3 \n");
  // host.1.1 is gone: host.1.10 begins with its text but is another job; host.2.0 moved.
  ASSERT_EQ(g.request("lines job host.1.10 dave\thost.1.2 bob\thost.2.0 carol R"), "ok\n");
  EXPECT_EQ(g.request("selected job"), "3 \n");
  // Select All and Deselect All of the Actions menu.
  ASSERT_EQ(g.request("activate *job_status*Actions_Select_All"), "ok\n");
  EXPECT_EQ(g.request("selected job"), "1 2 3 \n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Deselect_All"), "ok\n");
  EXPECT_EQ(g.request("selected job"), "\n");
  // The machine pane alike, and a refresh to fewer lines than before.
  ASSERT_EQ(g.request("lines machine m1\tm2\tm3\tm4"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Actions_SelectAll"), "ok\n");
  EXPECT_EQ(g.request("selected machine"), "1 2 3 4 \n");
  ASSERT_EQ(g.request("lines machine m4"), "ok\n");
  EXPECT_EQ(g.request("selected machine"), "1 \n");
}

TEST(MonitorRunner, UserCommandsGetWindowsOfTheirOwn) {
  Gui g;
  ASSERT_TRUE(g.start());
  // Three at once, the site's command lines through the shell; one prints nothing.
  ASSERT_EQ(g.request("popen sleep 0.3; echo first output"), "ok\n");
  ASSERT_EQ(g.request("popen echo second output; echo more"), "ok\n");
  ASSERT_EQ(g.request("popen true"), "ok\n");
  std::string tree;
  // The first command sleeps before it prints, so by the time its text is shown the quicker ones
  // have had time to finish, and one dump serves for all the checks below.
  ASSERT_TRUE(waitFor(10, [&] {
    tree = g.request("dump");
    return tree.find("first output") != std::string::npos;
  }));
  auto count = [](const std::string& t, const std::string& what) {
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  // Two windows for three commands: the one that printed nothing gets none.
  EXPECT_EQ(count(tree, "details ApplicationShell"), 2u) << tree;
  EXPECT_NE(tree.find("text=\"second output\\nmore\\n\""), std::string::npos);
  // Close destroys its own window only.
  ASSERT_EQ(g.request("activate *details*Close"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return count(g.request("dump"), "details ApplicationShell") == 1; }));
}

// Run A writes twelve lines and B three at the same pace, so they overlap and B ends first. Errors
// gathered in one shared place would mix the two, while with a store per run the window ends up
// with A's text alone.
TEST(MonitorRunner, OverlappingSubmissionsKeepTheirOwnErrors) {
  Gui g;
  g.addTool("zqsubmit",
            "#!/bin/sh\nfor i in $(seq 1 $2); do echo \"$1 $i\" >&2; sleep 0.05; done\n");
  ASSERT_TRUE(g.start());
  g.request("run zqsubmit\tA\t12");
  g.request("run zqsubmit\tB\t3");
  ASSERT_TRUE(waitFor(20, [&] { return g.request("completions") == "2\n"; }));
  std::string shown;
  ASSERT_TRUE(waitFor(10, [&] {
    const std::string tree = g.request("dump");
    // The wait is for a text that begins with A's first line, because until A's own text arrives
    // the window may be absent or hold that of B.
    const size_t at = tree.find("text=\"A 1\\n", tree.find("errdetails"));
    if (at == std::string::npos) return false;
    shown = tree.substr(at, tree.find('\n', at) - at);
    return true;
  }));
  // The last run to end (A) shows its own first ten chunks, none of B's.
  EXPECT_NE(shown.find("A 10\\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("A 11"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("B "), std::string::npos) << shown;
}

TEST(MonitorUserCommands, RoutingAndSelectedNames) {
  GuiOptions o;
  // The four job options cover the four ways for standard output: to the message area when no
  // output is named, to a file, to a window, or nowhere. printf repeats its format for each
  // argument, so "<%s>_" shows exactly where one argument ends and the next begins.
  o.args = {"-xrm", "*userJobPulldown: True", "-xrm", "*userMachinePulldown: True",
            "-xrm", "*userJob_Option1: True", "-xrm", "*userJob_Option1_command: printf '<%s>_'",
            "-xrm", "*userJob_Option1_parameter: True",
            "-xrm", "*userJob_Option2: True",
            "-xrm", "*userJob_Option2_command: echo to-file; echo to-area >&2",
            "-xrm", "*userJob_Option2_output: result.txt",
            "-xrm", "*userJob_Option3: True",
            "-xrm", "*userJob_Option3_command: echo win-out; echo win-err >&2",
            "-xrm", "*userJob_Option3_output: window",
            "-xrm", "*userJob_Option4: True",
            "-xrm", "*userJob_Option4_command: echo discarded; echo kept >&2",
            "-xrm", "*userJob_Option4_output: none",
            "-xrm", "*userMachine_Option1: True",
            "-xrm", "*userMachine_Option1_command: printf '[%s]_'",
            "-xrm", "*userMachine_Option1_parameter: True"};
  Gui g(o);
  ASSERT_TRUE(g.start()) << g.err();
  // The parameter flag with nothing selected runs nothing.
  ASSERT_EQ(g.request("activate *job_status*userJob_Option1"), "ok\n");
  EXPECT_TRUE(g.waitMessage("No job is selected.\n"));
  ASSERT_EQ(g.request("activate *machine_status*userMachine_Option1"), "ok\n");
  EXPECT_TRUE(g.waitMessage("No machine is selected.\n"));
  // Names with shell syntax arrive as one literal argument each, in selection order; steps by
  // their records' ids (a line's first word can be cut short).
  ASSERT_EQ(g.request("steps host.1.1:alice:short:g1\tit's;$(echo>pwned).2.0:bob:short:g1"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  ASSERT_EQ(g.request("select job 2"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*userJob_Option1"), "ok\n");
  EXPECT_TRUE(g.waitMessage("<host.1.1>_<it's;$(echo>pwned).2.0>_")) << g.messages();
  // A line whose record is gone is reported and left out; with none left nothing runs.
  ASSERT_EQ(g.request("steps"), "ok\n");
  ASSERT_EQ(g.request("lines job only.a.line"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  // The area still holds the output of the earlier run, so the check below searches only the text
  // added from here on.
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*userJob_Option1"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-051 Access to this job is denied."));
  // Gives a command started by mistake the time to print before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g.messages().find("<only", mark), std::string::npos) << g.messages();
  ASSERT_EQ(g.request("lines machine m`id`1\tm2"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*userMachine_Option1"), "ok\n");
  EXPECT_TRUE(g.waitMessage("[m`id`1]_"));
  // Covers the whole test up to here: a shell that acted on the substitution in the job name would
  // have created this file.
  EXPECT_NE(access((g.dir() / "pwned").c_str(), F_OK), 0);
  // A file name: standard output to the file, error output to the area.
  ASSERT_EQ(g.request("activate *job_status*userJob_Option2"), "ok\n");
  EXPECT_TRUE(g.waitMessage("to-area\n"));
  EXPECT_TRUE(waitFor(5, [&] { return slurp(g.dir() / "result.txt") == "to-file\n"; }));
  EXPECT_EQ(g.messages().find("to-file"), std::string::npos);
  // "none" discards standard output only.
  ASSERT_EQ(g.request("activate *job_status*userJob_Option4"), "ok\n");
  EXPECT_TRUE(g.waitMessage("kept\n"));
  EXPECT_EQ(g.messages().find("discarded"), std::string::npos);
  // "window": both outputs in a window of the command's own.
  ASSERT_EQ(g.request("activate *job_status*userJob_Option3"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    const std::string t = g.request("dump");
    return t.find("win-out\\n") != std::string::npos && t.find("win-err\\n") != std::string::npos;
  }));
  EXPECT_EQ(g.messages().find("win-"), std::string::npos);
}

TEST(MonitorFairShare, EntriesRunTheTool) {
  Gui g;
  // A zqfs that tells what it was given.
  g.addTool("zqfs", "#!/bin/sh\nprintf 'zqfs'\nfor a in \"$@\"; do printf ' <%s>' \"$a\"; done\necho\n");
  ASSERT_TRUE(g.start());
  auto details = [&] { return informationText(g); };
  // All shares: captured into the information window.
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Show_ShowALL"), "ok\n");
  // The whole text is compared, so a later result has to replace the earlier one in the window and
  // may not be added to it.
  EXPECT_TRUE(waitFor(5, [&] { return details() == "text=\"zqfs\\n\""; })) << details();
  // Users and groups: each word its own argument.
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Show_ShowUG"), "ok\n");
  // The two blanks between the names must not yield an empty argument.
  ASSERT_EQ(g.request("set *fss*Users_text\talice  bob"), "ok\n");
  ASSERT_EQ(g.request("set *fss*Groups_text\tg1"), "ok\n");
  ASSERT_EQ(g.request("activate *fss*Ok"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return details() == "text=\"zqfs <-u> <alice> <bob> <-g> <g1>\\n\""; }))
      << details();
  // Save: an empty directory is refused, a directory with blanks is one argument.
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Save"), "ok\n");
  // Nothing follows the tab, which empties the field.
  ASSERT_EQ(g.request("set *prompt*Text\t"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-129 No directory path was specified when using the Save option "
                            "for the Fair Share Command.\n"));
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Save"), "ok\n");
  ASSERT_EQ(g.request("set *prompt*Text\t/tmp/fs dir"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("zqfs <-s> </tmp/fs dir>\n"));
  // Reset asks first (the prompt resource is true by default).
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Reset"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("verify XmMessageBox") != std::string::npos; }));
  // The tool may not run before the question has been answered.
  EXPECT_EQ(g.messages().find("zqfs <-r>"), std::string::npos);
  ASSERT_EQ(g.request("activate *verify*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Resetting Fair Share Historic Data.\n"));
  EXPECT_TRUE(g.waitMessage("zqfs <-r>\n"));
}

// A tool that prints nothing has to produce a message, since there is nothing to show in the
// information window.
TEST(MonitorFairShare, NoOutputIsAFailure) {
  Gui g;
  g.addTool("zqfs", "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *machine_status*Admin_FairShare_Show_ShowALL"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-119 Cannot get the Fair Share information.\n"));
}

// The same steps are taken with the user on the administrator list and off it. The first case
// names root, so the test relies on the program running as root. Both cases get as far as the
// question; they differ in what OK does.
TEST(MonitorMachineAdmin, ControlThroughZqctl) {
  struct {
    std::string admins;
    bool runs;
  } cases[] = {{"root", true}, {"somebody", false}};
  for (const auto& c : cases) {
    GuiOptions o;
    o.admins = c.admins;
    Gui g(o);
    g.addTool("zqctl", kRecorder);
    setenv("REC_DIR", g.dir().path().c_str(), 1);
    ASSERT_TRUE(g.start());
    unsetenv("REC_DIR");
    // A non-administrator's Admin menu is insensitive; forced sensitive, the entry still
    // refuses.
    if (!c.runs) {
      // For an insensitive widget, activate answers "insensitive" instead of "ok".
      EXPECT_EQ(g.request("activate *machine_status*Admin_Stop"), "insensitive\n");
      ASSERT_EQ(g.request("sensitive *machine_status*Admin 1"), "ok\n");
    }
    ASSERT_EQ(g.request("activate *machine_status*Admin_Stop"), "ok\n");
    EXPECT_TRUE(g.waitMessage("2539-025 No host is selected.\n"));
    ASSERT_EQ(g.request("lines machine m1 Avail\tm2 Down\tm3 Avail"), "ok\n");
    // The selection is made in the order 3, 1, and one run is expected for each machine. Since the
    // recordings have no fixed order, the two are looked for separately, after two '=' have shown
    // that both are complete.
    ASSERT_EQ(g.request("select machine 3"), "ok\n");
    ASSERT_EQ(g.request("select machine 1"), "ok\n");
    ASSERT_EQ(g.request("activate *machine_status*Admin_Stop"), "ok\n");
    std::string tree;
    ASSERT_TRUE(waitFor(5, [&] {
      tree = g.request("dump");
      return tree.find("verify XmMessageBox") != std::string::npos;
    }));
    EXPECT_NE(tree.find("label=\"STOP Zorqen on the selected machines. Are you sure? \""),
              std::string::npos);
    ASSERT_EQ(g.request("activate *verify*OK"), "ok\n");
    if (c.runs) {
      ASSERT_TRUE(waitFor(10, [&] {
        const std::string r = recorded(g);
        return std::count(r.begin(), r.end(), '=') == 2;
      }));
      const std::string r = recorded(g);
      EXPECT_NE(r.find("-h\nm1\nstop\n"), std::string::npos) << r;
      EXPECT_NE(r.find("-h\nm3\nstop\n"), std::string::npos) << r;
    } else {
      EXPECT_TRUE(g.waitMessage("2539-059 Only the Zorqen administrator may issue Zorqen control "
                                "commands\n"));
      // A run started despite the refusal would have left its recording by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(recorded(g), "");
    }
  }
}

TEST(MonitorMachineAdmin, StopAllAsksAlways) {
  GuiOptions o;
  // Turns the questions off for the ordinary control entries. Stopping all machines must ask
  // nevertheless, and nothing may be recorded before OK.
  o.args = {"-xrm", "*prompt: False"};
  Gui g(o);
  g.addTool("zqctl", kRecorder);
  setenv("REC_DIR", g.dir().path().c_str(), 1);
  ASSERT_TRUE(g.start());
  unsetenv("REC_DIR");
  ASSERT_EQ(g.request("activate *machine_status*Admin_StopAll"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("verify XmMessageBox") != std::string::npos; }));
  EXPECT_EQ(recorded(g), "");
  ASSERT_EQ(g.request("activate *verify*OK"), "ok\n");
  EXPECT_TRUE(g.waitMessage("Stopping Zorqen on all Machines.\n"));
  EXPECT_TRUE(waitFor(10, [&] { return recorded(g) == "-g\nstop\nZQ_CLUSTER_LIST=\n"; })) << recorded(g);
  // Without prompting, a control entry runs at once.
  ASSERT_EQ(g.request("lines machine m1"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_Drain_Schedd"), "ok\n");
  // The recording of the stop is still in the directory and joined with this one, so the new run
  // is searched for and not compared as a whole.
  EXPECT_TRUE(waitFor(10, [&] { return recorded(g).find("-h\nm1\ndrain\nschedd\n") != std::string::npos; }));
}

// The tools print their own name and arguments, and one line on standard error that names their
// first argument. Which of the two outputs reaches the window differs from entry to entry, and so
// does whether the machines share a run or get one each.
TEST(MonitorMachinePopups, CapturedIntoTheInformationWindow) {
  Gui g;
  const char* const teller =
      "#!/bin/sh\nprintf '%s' \"$(basename $0)\"\nfor a in \"$@\"; do printf ' <%s>' \"$a\"; done\n"
      "echo\necho err-of-$1 >&2\n";
  g.addTool("zqstatus", teller);
  g.addTool("zqctl", teller);
  g.addTool("basename", "#!/bin/sh\necho ${1##*/}\n");
  ASSERT_TRUE(g.start());
  auto details = [&] { return informationText(g); };
  // Without a selection the per-machine entries refuse; the others run for all.
  ASSERT_EQ(g.request("activate *machine_status*Actions_Details"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-028 No host is selected for details.\n"));
  ASSERT_EQ(g.request("activate *machine_status*Admin_Version"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-031 No host selected for Version.\n"));
  ASSERT_EQ(g.request("activate *machine_status*Actions_Resources"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return details() == "text=\"zqstatus <-R>\\n\""; })) << details();
  ASSERT_EQ(g.request("lines machine m1 Avail\tm2 Down"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("select machine 2"), "ok\n");
  // Details: one run per machine, in order; standard error is not captured.
  ASSERT_EQ(g.request("activate *machine_status*Actions_Details"), "ok\n");
  // The exact comparison proves three things at once: m1 comes before m2, each has a run of its
  // own, and no error line is among them.
  EXPECT_TRUE(waitFor(5, [&] {
    return details() == "text=\"zqstatus <-l> <m1>\\nzqstatus <-l> <m2>\\n\"";
  })) << details();
  // Adapter details: one run for all.
  ASSERT_EQ(g.request("activate *machine_status*Actions_Adapter_Details"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return details() == "text=\"zqstatus <-a> <m1> <m2>\\n\""; }))
      << details();
  // Version: zqctl per machine, its error output kept too.
  ASSERT_EQ(g.request("activate *machine_status*Admin_Version"), "ok\n");
  // Here two outputs for each of two runs are kept, and their order is not fixed, so the parts are
  // looked for one by one. "err-of--h" is the error line for the first argument -h.
  EXPECT_TRUE(waitFor(5, [&] {
    const std::string d = details();
    return d.find("zqctl <-h> <m2> <version>\\n") != std::string::npos &&
           d.find("err-of--h\\n") != std::string::npos &&
           d.find("zqctl <-h> <m1> <version>\\n") != std::string::npos;
  })) << details();
}

TEST(MonitorMachinePopups, NothingPrintedIsAFailure) {
  Gui g;
  // The tool does write something, but only to standard error, which this entry must not take for
  // a result.
  g.addTool("zqstatus", "#!/bin/sh\necho only-error >&2\nexit 1\n");
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *machine_status*Actions_Floating_Resources"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-161 Could not get consumable floating resources.\n"));
}

TEST(MonitorJobPopups, StepIdsAndTheClusterOption) {
  const char* const teller =
      "#!/bin/sh\nprintf 'zqq'\nfor a in \"$@\"; do printf ' <%s>' \"$a\"; done\necho\n"
      "echo zqq-error >&2\n";
  {
    // The block ends this program before the second one is started with other options.
    Gui g;
    g.addTool("zqq", teller);
    ASSERT_TRUE(g.start());
    ASSERT_EQ(g.request("activate *job_status*Actions_Details"), "ok\n");
    EXPECT_TRUE(g.waitMessage("2539-009 No jobs are selected.\n"));
    // The ids come from the lines' records.
    ASSERT_EQ(g.request("steps h.1.0:alice:c:g\th.2.0:bob:c:g"), "ok\n");
    ASSERT_EQ(g.request("select job 1"), "ok\n");
    ASSERT_EQ(g.request("select job 2"), "ok\n");
    ASSERT_EQ(g.request("activate *job_status*Actions_ExDetails"), "ok\n");
    EXPECT_TRUE(waitFor(5, [&] { return informationText(g) == "text=\"zqq <-x> <-l> <h.1.0> <h.2.0>\\n\""; }))
        << informationText(g);
    // The other views' error output goes to the program's own, the status report's nowhere.
    ASSERT_TRUE(waitFor(5, [&] { return g.err().find("zqq-error") != std::string::npos; }));
    ASSERT_EQ(g.request("activate *job_status*Actions_Status"), "ok\n");
    EXPECT_TRUE(waitFor(5, [&] { return informationText(g) == "text=\"zqq <-s> <h.1.0> <h.2.0>\\n\""; }))
        << informationText(g);
    // Equal first and last positions mean that the text occurs once: it came from the extended
    // details, and the status report added no second copy.
    EXPECT_EQ(g.err().find("zqq-error"), g.err().rfind("zqq-error"));
  }
  // For one remote cluster Details carries the cluster option after the ids; the extended
  // views are not offered.
  GuiOptions o;
  o.admin_extra = kMulticluster;
  o.args = {"-X", "c2"};
  Gui g(o);
  g.addTool("zqq", teller);
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_EQ(g.request("steps h.1.0:alice:c:g"), "ok\n");
  ASSERT_EQ(g.request("select job 1"), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Details"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return informationText(g) == "text=\"zqq <-l> <h.1.0> <-X> <c2>\\n\""; }))
      << informationText(g);
  EXPECT_EQ(g.request("activate *job_status*Actions_ExDetails"), "insensitive\n");
}

namespace {

// The line of the widget named name (with a blank after it) in a tree; "" when absent.
std::string treeLine(const std::string& tree, const std::string& name, const std::string& after = "") {
  // Names such as Cancel or Help occur in several dialogues. Giving after starts the search at the
  // dialogue meant; a dialogue that is not in the tree gives "".
  const size_t from = after.empty() ? 0 : tree.find(after);
  if (from == std::string::npos) return "";
  // With a blank on both sides, "Items" does not match the line of ItemsList.
  const size_t at = tree.find(" " + name + " ", from);
  if (at == std::string::npos) return "";
  // When no newline comes before the match, rfind gives npos, and adding 1 wraps it to 0, the
  // start of the first line.
  const size_t start = tree.rfind('\n', at) + 1;
  return tree.substr(start, tree.find('\n', at) - start);
}

}  // namespace

TEST(MonitorDialogs, WarningHasCancelAndHelpOnlyWhenAsked) {
  struct {
    int help;
    bool help_shown;
  } cases[] = {{0, false}, {172, true}};
  for (const auto& c : cases) {
    Gui g;
    ASSERT_TRUE(g.start());
    ASSERT_EQ(g.request("warning " + std::to_string(c.help)), "ok\n");
    std::string tree;
    ASSERT_TRUE(waitFor(5, [&] {
      tree = g.request("dump");
      return tree.find("warning XmMessageBox") != std::string::npos;
    }));
    const std::string box = "warning XmMessageBox";
    EXPECT_EQ(treeLine(tree, "Cancel", box).find("unmanaged"), std::string::npos) << tree;
    // The comparison works both ways: Help must be managed when a help number was given and
    // unmanaged when it was 0.
    EXPECT_EQ(treeLine(tree, "Help", box).find("unmanaged") == std::string::npos, c.help_shown) << c.help;
    ASSERT_EQ(g.request("activate *warning*Cancel"), "ok\n");
    EXPECT_TRUE(g.waitMessage("warning: cancel\n"));
  }
}

TEST(MonitorDialogs, ScrolledDialogueWorkArea) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("scrolled"), "ok\n");
  std::string tree;
  ASSERT_TRUE(waitFor(5, [&] {
    tree = g.request("dump");
    return tree.find("scrolled XmDialogShell") != std::string::npos;
  }));
  EXPECT_NE(tree.find("work_area XmScrolledWindow"), std::string::npos) << tree;
  // The answer gives x, y, width and height. Only the last two are checked, as the position is not
  // fixed.
  const std::string geometry = g.request("geometry *scrolled*work_area");
  EXPECT_NE(geometry.find(" 620 340\n"), std::string::npos) << geometry;
}

// The class choice: duplicates dropped, Apply appends the highlighted class once (the second
// time rings the bell and changes nothing), OK runs zqctl with each class its own argument,
// All with "avodadures"; without classes only the information dialogue.
TEST(MonitorDialogs, ClassChoice) {
  Gui g;
  g.addTool("zqctl", kRecorder);
  setenv("REC_DIR", g.dir().path().c_str(), 1);
  ASSERT_TRUE(g.start());
  unsetenv("REC_DIR");
  ASSERT_EQ(g.request("lines machine m1 Avail"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  // The letter chooses the dialogue, s for draining and t for resuming, and the class names
  // follow, separated by tabs. Three names with one repeated must give two items.
  ASSERT_EQ(g.request("classes s small\tlarge\tsmall"), "ok\n");
  std::string tree;
  ASSERT_TRUE(waitFor(5, [&] {
    tree = g.request("dump");
    return tree.find("class_drain XmSelectionBox") != std::string::npos;
  }));
  EXPECT_NE(tree.find("title=\"Drain Startd by Class\""), std::string::npos) << tree;
  EXPECT_NE(treeLine(tree, "ItemsList").find("items=2"), std::string::npos) << tree;
  EXPECT_NE(treeLine(tree, "Items").find("label=\"Class Selections\""), std::string::npos);
  // The box's own text field is hidden; the chosen classes are gathered in Text_Append, each
  // followed by a blank.
  EXPECT_NE(treeLine(tree, "Text").find("unmanaged"), std::string::npos);
  EXPECT_EQ(treeLine(tree, "Apply").find("unmanaged"), std::string::npos);
  EXPECT_NE(treeLine(tree, "all_classes").find("label=\"All\""), std::string::npos);

  ASSERT_EQ(g.request("list *class_drain*ItemsList\tsmall"), "ok\n");
  ASSERT_EQ(g.request("activate *class_drain*Apply"), "ok\n");
  EXPECT_NE(treeLine(g.request("dump"), "Text_Append").find("text=\"small \""), std::string::npos);
  EXPECT_EQ(g.request("bells"), "0\n");
  ASSERT_EQ(g.request("activate *class_drain*Apply"), "ok\n");
  EXPECT_EQ(g.request("bells"), "1\n");
  EXPECT_TRUE(g.waitMessage(
      "The selected class small is already in the list.  The selection is ignored.\n"));
  EXPECT_NE(treeLine(g.request("dump"), "Text_Append").find("text=\"small \""), std::string::npos);

  ASSERT_EQ(g.request("list *class_drain*ItemsList\tlarge"), "ok\n");
  // large was highlighted but never applied. The recording must hold it after small, so OK adds
  // the highlighted class itself before it runs the command.
  ASSERT_EQ(g.request("activate *class_drain*OK"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(g).empty(); }));
  EXPECT_EQ(recorded(g), "-h\nm1\ndrain\nstartd\nsmall\nlarge\nZQ_CLUSTER_LIST=\n");

  // All, from a resume choice.
  DIR* d = opendir(g.dir().path().c_str());
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "rec.", 4) == 0) unlink((g.dir() / e->d_name).c_str());
  closedir(d);
  ASSERT_EQ(g.request("classes t small"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("class_resume XmSelectionBox") != std::string::npos; }));
  // Nothing is highlighted or applied here: the All button runs the command by itself, with one
  // fixed word in place of the class names.
  ASSERT_EQ(g.request("activate *class_resume*all_classes"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(g).empty(); }));
  EXPECT_EQ(recorded(g), "-h\nm1\nresume\nstartd\navodadures\nZQ_CLUSTER_LIST=\n");

  for (const auto& [code, text] : {std::pair<std::string, std::string>{
                                       "t", "There are no drained or draining classes for the selected machines."},
                                   {"s", "There are no available classes for the selected machines."}}) {
    // A code without names stands for an empty class list, and each of the two has its own
    // wording.
    ASSERT_EQ(g.request("classes " + code), "ok\n");
    ASSERT_TRUE(waitFor(5, [&] { return g.request("dump").find("label=\"" + text + "\"") != std::string::npos; }))
        << code;
  }
}

// Drain by class with no daemons to ask: no class list, the failure's messages.
TEST(MonitorDialogs, ClassChoiceWithoutAnswer) {
  Gui g;
  ASSERT_TRUE(g.start());
  ASSERT_EQ(g.request("activate *machine_status*Admin_Drain_StartdByClass"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-025 No host is selected.\n"));
  ASSERT_EQ(g.request("lines machine m1 Avail"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_Drain_StartdByClass"), "ok\n") << g.err();
  // Two messages are expected: one for the machine that could not be asked, then one for the
  // operation as a whole.
  EXPECT_TRUE(g.waitMessage("2539-063 Could not get class information for m1.\n")) << g.messages();
  EXPECT_TRUE(g.waitMessage("2539-120 Could not get classes for Drain Startd By Class.\n"));
}
