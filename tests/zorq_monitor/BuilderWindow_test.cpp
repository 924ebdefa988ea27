// The job builder's window on a private X server, driven through the test hook: its widget
// tree for each job type, the fields handed to the setters and written by Save, the step
// menus, Submit and View through private temporary files, the script window and the submit
// window, with a recording zqsubmit on the search path.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "lib/model/StepVars.h"
#include "tests/zorq_monitor/MonitorGui.h"
#include "tests/zorq_monitor/builder/ParsedJob.h"

using namespace zqtest;

namespace {

// zqsubmit as a recorder: its arguments one a line, then the submitted file's text, in
// rec.<pid>; the file's mode and whether it was a link in the first line.
const char* const kSubmitRecorder =
    "#!/bin/sh\n"
    "out=\"$REC_DIR/rec.$$\"\n"
    "for a in \"$@\"; do last=\"$a\"; printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "echo ---- >> \"$out.tmp\"\n"
    "cat \"$last\" >> \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

// What the recorder saw, all runs together.
std::string recorded(const std::string& dir) {
  std::string all;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "rec.", 4) == 0 && !strstr(e->d_name, ".tmp")) all += slurp(dir + "/" + e->d_name);
  closedir(d);
  return all;
}

class BuilderGui {
 public:
  explicit BuilderGui(GuiOptions o = {}) : g(o) {
    g.addTool("zqsubmit", kSubmitRecorder);
    setenv("REC_DIR", g.dir().path().c_str(), 1);
  }
  bool open() { return g.start() && g.request("activate *job_status*File_Build_Job") == "ok\n"; }
  // The row's input: "A~input" is the input beside the label A.
  std::string set(const std::string& row, const std::string& text) {
    return g.request("set *builder*" + row + "~input\t" + text);
  }
  std::string activate(const std::string& path) { return g.request("activate " + path); }
  // The builder's tree with the values of this run (directory, host) named.
  std::string tree() {
    std::string t = g.request("dump builder");
    t = std::regex_replace(t, std::regex(g.dir().path()), "<dir>");
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return std::regex_replace(t, std::regex("root@" + std::string(host) + "\""), "root@<host>\"");
  }
  // The text of a row's input as the tree shows it.
  std::string field(const std::string& row) {
    const std::string t = g.request("dump *builder*" + row + "~input");
    const size_t at = t.find("text=\"");
    if (at == std::string::npos) return "";
    return t.substr(at + 6, t.find("\"\n", at) - at - 6);
  }
  bool hasWidget(const std::string& path) { return g.request("dump " + path).rfind("no widget", 0) != 0; }
  // Answers the file or value prompt with text.
  bool answerPrompt(const std::string& text) {
    return waitFor(5, [&] { return hasWidget("*prompt*Text"); }) &&
           g.request("set *prompt*Text\t" + text) == "ok\n" && activate("*prompt*OK") == "ok\n";
  }
  Gui g;
};

}  // namespace

// The window of each job type: which dialog buttons and checkpoint groups a user can reach.
TEST(BuilderWindow, GoldenTreesOfTheJobTypes) {
  const struct {
    const char* toggle;
    const char* golden;
  } cases[] = {{nullptr, "builder_serial.tree"},
               {"JobType_Parallel", "builder_parallel.tree"},
               {"JobType_Grallix", "builder_grallix.tree"},
               {"JobType_MPICH", "builder_mpich.tree"}};
  for (const auto& c : cases) {
    BuilderGui b;
    ASSERT_TRUE(b.open()) << b.g.err();
    if (c.toggle) {
      ASSERT_EQ(b.activate(std::string("*builder*") + c.toggle), "ok\n");
    }
    EXPECT_TRUE(matchesGolden(c.golden, b.tree())) << c.golden;
  }
}

// Grallix makes the checkpoint groups unreachable and pops down an open nodes dialog; MPICH
// gives them back.
TEST(BuilderWindow, JobTypeSensitivity) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Nodes"), "ok\n");
  auto nodesShown = [&] {
    const std::string t = b.g.request("geometry nodes");
    return t.rfind("no widget", 0) != 0 && b.g.request("dump").find("nodes XmDialogShell") != std::string::npos;
  };
  ASSERT_TRUE(nodesShown());
  ASSERT_EQ(b.activate("*builder*JobType_Grallix"), "ok\n");
  EXPECT_EQ(b.activate("*builder*Checkpoint_yes"), "insensitive\n");
  EXPECT_EQ(b.activate("*builder*fr3*Nodes"), "insensitive\n");
  EXPECT_EQ(b.activate("*builder*fr3*Grallix"), "ok\n");
  ASSERT_EQ(b.activate("*builder*JobType_MPICH"), "ok\n");
  EXPECT_EQ(b.activate("*builder*Checkpoint_yes"), "ok\n");
  EXPECT_EQ(b.activate("*builder*fr3*Grallix"), "insensitive\n");
}

// What is typed, toggled and chosen in the window reaches the saved file, and our parser
// reads the same values back; Save proposes "<executable>.cmd", then the file last saved,
// and asks before it overwrites.
TEST(BuilderWindow, SaveWritesTheWindowAndAsksBeforeOverwriting) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  const std::string exe = b.g.dir() / "job";
  ASSERT_EQ(b.set("Executable", exe), "ok\n");
  ASSERT_EQ(b.set("Arguments", "one two"), "ok\n");
  ASSERT_EQ(b.set("StepName", "first"), "ok\n");
  ASSERT_EQ(b.set("Comment", "a comment"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Notify_Never"), "ok\n");
  ASSERT_EQ(b.g.request("choose *builder*LargePage~input\tMandatory"), "ok\n");
  ASSERT_EQ(b.g.request("choose *builder*Hold~input\tuser"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*prompt*Text"); }));
  EXPECT_NE(b.g.request("dump *prompt*Text").find("text=\"" + exe + ".cmd\""), std::string::npos);
  const std::string path = b.g.dir() / "saved.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("File " + path + " was written.")) << b.g.messages();
  const std::string text = slurp(path);
  EXPECT_NE(text.find("# @ arguments = one two\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# @ hold = user\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# @ queue\n"), std::string::npos) << text;
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors << text;
  const StepVars& v = p.step(0)->stepVars();
  EXPECT_STREQ(v.executable.data(), exe.c_str());
  EXPECT_STREQ(v.arguments.data(), "one two");
  EXPECT_STREQ(v.input.data(), "/dev/null");
  EXPECT_EQ(v.notification, StepVars::NOTIFY_NEVER);
  EXPECT_EQ(v.largePage, 2);

  // The next save proposes that file and asks before writing over it; no keeps it as it was.
  ASSERT_EQ(b.set("Arguments", "three"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*prompt*Text"); }));
  EXPECT_NE(b.g.request("dump *prompt*Text").find("text=\"" + path + "\""), std::string::npos);
  ASSERT_EQ(b.activate("*prompt*OK"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*attention*Cancel"); }));
  EXPECT_NE(b.g.request("dump").find("Attention! File already exists.  Overwrite it?"), std::string::npos);
  ASSERT_EQ(b.activate("*attention*Cancel"), "ok\n");
  EXPECT_EQ(slurp(path), text);
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*prompt*Text"); }));
  EXPECT_NE(b.g.request("dump *prompt*Text").find("text=\"" + path + "\""), std::string::npos);
  ASSERT_EQ(b.activate("*prompt*OK"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*attention*OK"); }));
  ASSERT_EQ(b.activate("*attention*OK"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return slurp(path).find("# @ arguments = three\n") != std::string::npos; }));
}

// Steps through the Edit menu: each keeps what was typed in it, the window shows the step
// it moves to, and the moves beyond the ends say so and change nothing.
TEST(BuilderWindow, StepMenusKeepEachStepsFields) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/first"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "");
  ASSERT_EQ(b.set("Executable", "/bin/second"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  ASSERT_EQ(b.set("Executable", "/bin/third"), "ok\n");

  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("This is the last step\"") != std::string::npos; }));
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "/bin/second");
  ASSERT_EQ(b.activate("*builder*Tools_What_Num"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("Currently displaying Step # 2") != std::string::npos; }));

  for (const char* bad : {"0", "4", "two"}) {
    ASSERT_EQ(b.activate("*builder*Edit_Get"), "ok\n");
    ASSERT_TRUE(b.answerPrompt(bad)) << bad;
    EXPECT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("Step Number is out of range.") != std::string::npos; })) << bad;
    ASSERT_EQ(b.activate("*error*OK"), "ok\n");
    EXPECT_EQ(b.field("Executable"), "/bin/second") << bad;
  }
  ASSERT_EQ(b.activate("*builder*Edit_Get"), "ok\n");
  ASSERT_TRUE(b.answerPrompt("1"));
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Executable") == "/bin/first"; }));
  ASSERT_EQ(b.activate("*builder*Edit_Last"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "/bin/third");

  // Deleting the last step shows the one before it; the job then has two steps.
  ASSERT_EQ(b.activate("*builder*Edit_Delete"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*warning*OK"); }));
  ASSERT_EQ(b.activate("*warning*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Executable") == "/bin/second"; }));
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "steps.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written."));
  Parsed p;
  parse(slurp(path), p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  EXPECT_STREQ(p.step(0)->stepVars().executable.data(), "/bin/first");
  EXPECT_STREQ(p.step(1)->stepVars().executable.data(), "/bin/second");
  EXPECT_EQ(p.step(2), nullptr);
}

// The script window stores the shell lines after the statements: the first Ok creates the
// script, the next one changes it; View shows the whole job and leaves no file behind.
TEST(BuilderWindow, ScriptWindowAndView) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Tools_Script"), "ok\n");
  ASSERT_EQ(b.g.request("set *script*text_w\techo one"), "ok\n");
  ASSERT_EQ(b.activate("*script*Ok"), "ok\n");
  EXPECT_TRUE(b.g.waitMessage("Job script has been created.\n"));
  ASSERT_EQ(b.g.request("set *script*text_w\techo two"), "ok\n");
  ASSERT_EQ(b.activate("*script*Ok"), "ok\n");
  EXPECT_TRUE(b.g.waitMessage("Current job script has been changed.\n"));
  EXPECT_EQ(b.g.messages().find("Job script has been created.\n"),
            b.g.messages().rfind("Job script has been created.\n"));

  ASSERT_EQ(b.activate("*builder*Tools_View_Job"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("view ApplicationShell title=\"View the Entire Job\"") != std::string::npos; }));
  const std::string view = b.g.request("dump view");
  EXPECT_NE(view.find("# @ executable = /bin/date\\n"), std::string::npos) << view;
  EXPECT_LT(view.find("# @ queue\\n"), view.find("\\necho two\\n")) << view;
  EXPECT_EQ(view.find("echo one"), std::string::npos) << view;
}

// Submit writes the job into a fresh 0600 file of a private directory, hands exactly that
// file to zqsubmit, and removes it when the tool has ended; links planted in the shared
// temporary directory are never written through.
TEST(BuilderWindow, SubmitThroughAPrivateFile) {
  BuilderGui b;
  const std::string tmp = b.g.dir() / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
  chmod(tmp.c_str(), 01777);
  const std::string victim = b.g.dir() / "victim";
  spit(victim, "untouched\n");
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(symlink(victim.c_str(), (tmp + "/CON" + std::to_string(i) + ".0.cmd").c_str()), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  // zqsubmit notes the file's mode before it reads it.
  b.g.addTool("stat", "#!/bin/sh\nexec /usr/bin/stat \"$@\"\n");
  b.g.addTool("zqsubmit", std::string("#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                                      "stat -c %a \"$last\" > \"$REC_DIR/mode\"\n") +
                              (kSubmitRecorder + strlen("#!/bin/sh\n")));
  ASSERT_TRUE(b.open()) << b.g.err();
  unsetenv("TMPDIR");
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Submit"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(b.g.dir().path()).empty(); })) << b.g.messages();
  const std::string rec = recorded(b.g.dir().path());
  const std::string file = rec.substr(0, rec.find('\n'));
  EXPECT_EQ(file.compare(0, tmp.size() + 7, tmp + "/xzorq."), 0) << file;
  EXPECT_NE(rec.find("# @ executable = /bin/date\n"), std::string::npos) << rec;
  EXPECT_EQ(slurp(b.g.dir() / "mode"), "600\n");
  EXPECT_TRUE(waitFor(5, [&] { return !pathExists(file); })) << file;
  EXPECT_EQ(slurp(victim), "untouched\n");
}

// A chosen file is submitted as it is: "-X" and the cluster of -XCluster before it, the
// window titled after that cluster; choosing "any" in a multicluster retitles the window and
// submits with "-X any". A file given with a directory is submitted from that directory.
TEST(BuilderWindow, SubmitWindowTitleAndCluster) {
  GuiOptions o;
  o.admin_extra = "c1: type = cluster\n local = true\nc2: type = cluster\n";
  o.args = {"-XCluster", "c2"};
  BuilderGui b(o);
  ASSERT_TRUE(b.g.start()) << b.g.err();
  ASSERT_EQ(b.activate("*job_status*File_Submit_Job"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("submit ApplicationShell title=\"Submit a job to c2 \"") != std::string::npos; }))
      << b.g.request("dump");
  const std::string sub = b.g.dir() / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  spit(sub + "/job.cmd", "# @ executable = /bin/date\n# @ queue\n");
  ASSERT_EQ(b.g.request("set *submit*Text\t" + sub + "/job.cmd"), "ok\n");
  ASSERT_EQ(b.activate("*submit*OK"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(b.g.dir().path()).empty(); })) << b.g.messages();
  EXPECT_EQ(recorded(b.g.dir().path()).substr(0, recorded(b.g.dir().path()).find("----")),
            "-X\nc2\n" + sub + "/job.cmd\n");
  EXPECT_TRUE(b.g.waitMessage("Submitting " + sub + "/job.cmd\n"));
  char cwd[4096] = "";
  ASSERT_GT(readlink(("/proc/" + std::to_string(b.g.pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_EQ(std::string(cwd), sub);

  ASSERT_EQ(b.activate("*submit*Change_Cluster"), "ok\n");
  ASSERT_EQ(b.activate("*cluster_select_box*any"), "ok\n");
  ASSERT_EQ(b.activate("*launch*Ok"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("submit ApplicationShell title=\"Submit a job to any cluster\"") != std::string::npos; }));
  ASSERT_EQ(system(("rm -f " + b.g.dir().path() + "/rec.*").c_str()), 0);
  ASSERT_EQ(b.g.request("set *submit*Text\tjob.cmd"), "ok\n");
  ASSERT_EQ(b.activate("*submit*OK"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(b.g.dir().path()).empty(); }));
  EXPECT_EQ(recorded(b.g.dir().path()).substr(0, recorded(b.g.dir().path()).find("----")), "-X\nany\njob.cmd\n");
}

// The limits and checkpoint dialogs edit the current step like the window's own fields: the
// values are written, read back by our parser, and shown again when the step is.
TEST(BuilderDialogs, LimitsAndCheckpointFieldsFollowTheirStep) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Limits"), "ok\n");
  ASSERT_EQ(b.g.request("set *limits*cpu_limit~input\t00:10:00"), "ok\n");
  ASSERT_EQ(b.g.request("set *limits*wall_clock_limit~input\t1:00:00"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Checkpoint_yes"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Ckpt"), "ok\n");
  ASSERT_EQ(b.g.request("set *ckpt*ckpt_file~input\tmy.ckpt"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.g.request("dump *limits*cpu_limit~input").find("text="), std::string::npos);
  ASSERT_EQ(b.set("Executable", "/bin/true"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_NE(b.g.request("dump *limits*cpu_limit~input").find("text=\"00:10:00\""), std::string::npos);
  EXPECT_NE(b.g.request("dump *ckpt*ckpt_file~input").find("text=\"my.ckpt\""), std::string::npos);

  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "limits.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written."));
  const std::string text = slurp(path);
  EXPECT_NE(text.find("# @ Cpu_Limit = 00:10:00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# @ wall_clock_limit = 1:00:00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# @ ckpt_file = my.ckpt\n"), std::string::npos) << text;
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors << text;
  // The checkpoint choice is one a new step takes from the step it was made from.
  EXPECT_TRUE(p.step(0)->stepVars().isCheckpointable());
  EXPECT_TRUE(p.step(1)->stepVars().isCheckpointable());
  EXPECT_EQ(text.find("my.ckpt"), text.rfind("my.ckpt"));
}

// Checkpointing a step whose restart is "no" switches restart to "yes" and says why; the
// Restart "No" toggle stays unreachable until checkpointing is off again.
TEST(BuilderDialogs, CheckpointResetsRestart) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  EXPECT_EQ(b.activate("*builder*fr3*Ckpt"), "insensitive\n");
  ASSERT_EQ(b.activate("*builder*Checkpoint_interval"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.hasWidget("*Reset_restart"); }));
  EXPECT_NE(b.g.request("dump *builder*Restart_yes").find(" set"), std::string::npos);
  EXPECT_EQ(b.activate("*builder*Restart_no"), "insensitive\n");
  EXPECT_EQ(b.activate("*builder*fr3*Ckpt"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Checkpoint_no"), "ok\n");
  EXPECT_EQ(b.activate("*builder*Restart_no"), "ok\n");
  EXPECT_EQ(b.activate("*builder*fr3*Ckpt"), "insensitive\n");
}

// The nodes dialog's rows follow the parallel model and the blocking kind.
TEST(BuilderDialogs, NodeModelSensitivity) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  auto sensitive = [&](const std::string& row) {
    const std::string t = b.g.request("dump *nodes*" + row);
    return t.substr(0, t.find('\n')).find(" insensitive") == std::string::npos;
  };
  const struct {
    const char* toggle;
    bool min, max, tpn, total, geometry, blocking;
  } cases[] = {{"NodeModel_TPN", true, true, true, false, false, false},
               {"NodeModel_TT", true, false, false, true, false, false},
               {"NodeModel_Block", false, false, false, true, false, true},
               {"NodeModel_TaskGeom", false, false, false, false, true, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(b.activate(std::string("*nodes*") + c.toggle), "ok\n") << c.toggle;
    EXPECT_EQ(sensitive("min_nodes"), c.min) << c.toggle;
    EXPECT_EQ(sensitive("max_nodes"), c.max) << c.toggle;
    EXPECT_EQ(sensitive("tasks_per_node"), c.tpn) << c.toggle;
    EXPECT_EQ(sensitive("total_tasks"), c.total) << c.toggle;
    EXPECT_EQ(sensitive("task_geometry"), c.geometry) << c.toggle;
    EXPECT_EQ(sensitive("Blocking~input"), c.blocking) << c.toggle;
  }
  ASSERT_EQ(b.activate("*nodes*NodeModel_Block"), "ok\n");
  EXPECT_FALSE(sensitive("childinput"));
  ASSERT_EQ(b.activate("*nodes*Integer"), "ok\n");
  EXPECT_TRUE(sensitive("childinput"));
  ASSERT_EQ(b.activate("*nodes*Unlimited"), "ok\n");
  EXPECT_FALSE(sensitive("childinput"));
}

// Under the default scheduler the node model is fixed and the keywords it refuses are named.
TEST(BuilderDialogs, DefaultSchedulerFixesTheNodeModel) {
  GuiOptions o;
  o.scheduler = "ZQ_DEFAULT";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  EXPECT_TRUE(b.g.waitMessage("The ZQ_DEFAULT scheduler is in use, so the following job cmd file keywords are "
                              "not supported:\n\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n"))
      << b.g.messages();
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  EXPECT_EQ(b.activate("*nodes*NodeModel_TPN"), "insensitive\n");
  EXPECT_EQ(b.g.request("dump *nodes*min_nodes").find(" insensitive"), std::string::npos);
  ASSERT_EQ(b.g.request("set *nodes*min_nodes~input\t2"), "ok\n");
  ASSERT_EQ(b.g.request("set *nodes*max_nodes~input\t4"), "ok\n");
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "nodes.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written."));
  EXPECT_NE(slurp(path).find("# @ node = 2,4\n"), std::string::npos) << slurp(path);
}

// The requirements and preferences dialogs hand their items to the setters with the window;
// the writer joins them into the two statements, which our parser takes; a pool chosen from
// the configured ones fills its field.
TEST(BuilderDialogs, RequirementsAndPreferencesReachTheirStatements) {
  GuiOptions o;
  o.admin_extra = "7: type = pool\n";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  EXPECT_NE(b.g.request("dump *requirements*Req_Feature_Choice").find("label=\"No Choices\""), std::string::npos);
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Requirements"), "ok\n");
  ASSERT_EQ(b.g.request("set *requirements*Memory~input\t512"), "ok\n");
  ASSERT_EQ(b.g.request("set *requirements*Architecture~input\tx86_64 ppc64"), "ok\n");
  ASSERT_EQ(b.activate("*requirements*Req_Pool_Choice"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*pools*OK"); }));
  ASSERT_EQ(b.g.request("set *pools*Text\t7"), "ok\n");
  ASSERT_EQ(b.activate("*pools*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return b.g.request("dump *requirements*Pool~input").find("text=\"7\"") != std::string::npos;
  }));
  ASSERT_EQ(b.activate("*builder*fr3*Preferences"), "ok\n");
  ASSERT_EQ(b.g.request("set *preferences*ZQ_Version~input\t3.5"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "expr.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written.")) << b.g.messages();
  const std::string text = slurp(path);
  EXPECT_NE(text.find("# @ requirements = (Arch == \"x86_64\") && (Arch == \"ppc64\") &&  (Memory >= 512) && "
                      "(Pool == 7)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# @ preferences =  (ZQ_Version == \"3.5\")\n"), std::string::npos) << text;
  Parsed p;
  parse(text, p);
  EXPECT_EQ(p.rc, 0) << p.errors << text;
  // A step added next starts with empty items.
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.g.request("dump *requirements*Memory~input").find("text="), std::string::npos);
}

// The class choice reads the names from zqclass's long listing; with no classes it says so
// and shows nothing.
TEST(BuilderWindow, ClassChoices) {
  BuilderGui b;
  b.g.addTool("zqclass", "#!/bin/sh\necho 'No classes.'\n");
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*Class_Choice"), "ok\n");
  EXPECT_TRUE(b.g.waitMessage("2539-146 No Class Choices are available\n"));
  EXPECT_FALSE(b.hasWidget("*class_select"));

  b.g.addTool("zqclass",
              "#!/bin/sh\n"
              "if [ \"$1\" = -l ]; then\n"
              "  printf '====================\\n          Name:       batch   (x)\\n'\n"
              "  printf 'Priority: 0\\n==========\\n          Name:       long\\n'\n"
              "else printf 'Name MaxJobCPU\\nbatch 1\\nlong 2\\n'; fi\n");
  ASSERT_EQ(b.activate("*builder*Class_Choice"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*class_select*OK"); }));
  EXPECT_NE(b.g.request("dump *class_select").find("List XmList items=2"), std::string::npos);
  ASSERT_EQ(b.g.request("set *class_select*Text\tlong"), "ok\n");
  ASSERT_EQ(b.activate("*class_select*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Class") == "long"; }));
}

// A saved job read back with "Restore from File" fills the window again, step by step, and
// the restore proposes the file last saved; "Start a New Job" asks first and empties it.
TEST(BuilderWindow, RestoreAndStartNew) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/first"), "ok\n");
  ASSERT_EQ(b.set("Arguments", "-x"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  ASSERT_EQ(b.set("Executable", "/bin/second"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "two.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written."));

  ASSERT_EQ(b.activate("*builder*Tools_Start_New"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*warning*OK"); }));
  ASSERT_EQ(b.activate("*warning*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Executable").empty(); }));
  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("This is the last step\"") != std::string::npos; }));
  ASSERT_EQ(b.activate("*error*OK"), "ok\n");

  ASSERT_EQ(b.activate("*builder*Tools_Restore"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*prompt*Text"); }));
  EXPECT_NE(b.g.request("dump *prompt*Text").find("text=\"" + path + "\""), std::string::npos);
  ASSERT_EQ(b.activate("*prompt*OK"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Executable") == "/bin/first"; })) << b.g.messages();
  EXPECT_EQ(b.field("Arguments"), "-x");
  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "/bin/second");
  EXPECT_EQ(b.field("Arguments"), "");
}

// One input per configured resource: Save composes the statement of the step, a refused value
// keeps the dialog open and the step as it was, Cancel shows the step's statement again, and
// a step shown later fills the inputs from its statement.
TEST(BuilderDialogs, ResourcesSaveAndShow) {
  GuiOptions o;
  o.config_extra = "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\nFLOATING_RESOURCES = Licenses(5)\n";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  // A floating resource's row is marked with "*".
  ASSERT_NE(b.g.request("dump resources").find("Licenses* XmLabel"), std::string::npos) << b.g.request("dump resources");
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Resources"), "ok\n");
  ASSERT_EQ(b.g.request("set *resources*ConsumableCpus~input\t2"), "ok\n");
  ASSERT_EQ(b.g.request("set *resources*ConsumableMemory~input\t512 mk"), "ok\n");
  ASSERT_EQ(b.activate("*resources*Save"), "ok\n");
  ASSERT_TRUE(waitFor(5, [&] {
    return b.g.request("dump").find("2539-189 Unexpected value 512 mk is found in input field for ConsumableMemory.") !=
           std::string::npos;
  }));
  ASSERT_EQ(b.activate("*resources*error*OK"), "ok\n");
  ASSERT_EQ(b.g.request("set *resources*ConsumableMemory~input\t512 mb"), "ok\n");
  ASSERT_EQ(b.activate("*resources*Save"), "ok\n");

  // Cancel after more typing shows the step's statement again.
  ASSERT_EQ(b.g.request("set *resources*ConsumableCpus~input\t9"), "ok\n");
  ASSERT_EQ(b.activate("*resources*Cancel"), "ok\n");
  EXPECT_NE(b.g.request("dump *resources*ConsumableCpus~input").find("text=\"2\""), std::string::npos);

  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.g.request("dump *resources*ConsumableCpus~input").find("text="), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_NE(b.g.request("dump *resources*ConsumableMemory~input").find("text=\"512mb\""), std::string::npos);

  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "res.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(b.g.waitMessage("was written.")) << b.g.messages();
  const std::string text = slurp(path);
  EXPECT_NE(text.find("# @ resources = ConsumableCpus(2) ConsumableMemory(512mb) \n"), std::string::npos)
      << text;
}

// The Grallix dialog: only the request row at first; the request kind opens its rows; the
// shape takes digits and "x" only; the request and its value stay with their step when the
// window moves away and back.
TEST(BuilderDialogs, GrallixRequestRowsAndSteps) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*JobType_Grallix"), "ok\n");
  ASSERT_EQ(b.set("Executable", "/bin/gx"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Grallix"), "ok\n");
  auto sensitive = [&](const std::string& row) {
    const std::string t = b.g.request("dump *gx*" + row);
    return t.substr(0, t.find('\n')).find(" insensitive") == std::string::npos;
  };
  EXPECT_FALSE(sensitive("size~input"));
  EXPECT_FALSE(sensitive("connection~input"));
  ASSERT_EQ(b.activate("*gx*GX_ByShape"), "ok\n");
  EXPECT_FALSE(sensitive("size~input"));
  EXPECT_TRUE(sensitive("shape~input"));
  EXPECT_TRUE(sensitive("rotate~input"));
  ASSERT_EQ(b.g.request("set *gx*shape~input\t2y2"), "ok\n");
  EXPECT_EQ(b.g.request("dump *gx*shape~input").find("text="), std::string::npos);
  ASSERT_EQ(b.activate("*gx*GX_ByPartition"), "ok\n");
  EXPECT_TRUE(sensitive("partition~input"));
  EXPECT_FALSE(sensitive("GXmemory~input"));
  ASSERT_EQ(b.activate("*gx*GX_BySize"), "ok\n");
  ASSERT_EQ(b.g.request("set *gx*size~input\t128"), "ok\n");
  ASSERT_EQ(b.activate("*gx*Torus"), "ok\n");

  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.g.request("dump *gx*size~input").find("text="), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_NE(b.g.request("dump *gx*size~input").find("text=\"128\""), std::string::npos);
  EXPECT_NE(b.g.request("dump *gx*GX_BySize").find(" set"), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "gx.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(waitFor(10, [&] { return pathExists(path); })) << b.g.messages();
  const std::string text = slurp(path);
  const std::string first = text.substr(0, text.find("# @ queue"));
  EXPECT_NE(first.find("# @ gx_size = 128\n# @ gx_connection = torus\n"), std::string::npos) << text;
}

// The MCM options dialog shows the current step's choices and sets them.
TEST(BuilderDialogs, McmOptionsFollowTheStep) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  EXPECT_EQ(b.activate("*builder*MCMopts_Choice"), "insensitive\n");
  ASSERT_EQ(b.g.request("choose *builder*Rset~input\trset_mcm_affinity"), "ok\n");
  ASSERT_EQ(b.activate("*builder*MCMopts_Choice"), "ok\n");
  ASSERT_EQ(b.activate("*mcmopts*MCM_MEM_PREF"), "ok\n");
  ASSERT_EQ(b.activate("*mcmopts*MCM_ACCUMULATE"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_EQ(b.g.request("dump *mcmopts*MCM_MEM_PREF").find(" set"), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_NE(b.g.request("dump *mcmopts*MCM_MEM_PREF").find(" set"), std::string::npos);
  EXPECT_NE(b.g.request("dump *mcmopts*MCM_ACCUMULATE").find(" set"), std::string::npos);
}

// The cluster output file dialog: filled rows become the step's entries (empty ones skipped)
// and are shown again packed; a row with one path is refused; Set Cluster names the job's
// clusters and the Submit button says where the job goes.
TEST(BuilderDialogs, ClusterFilesAndClusterList) {
  GuiOptions o;
  o.admin_extra = "c1: type = cluster\n local = true\nc2: type = cluster\nc3: type = cluster\n";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Cluster_Output"), "ok\n");
  ASSERT_EQ(b.g.request("set *cloutfile*l1\t/local/a"), "ok\n");
  ASSERT_EQ(b.g.request("set *cloutfile*r1\t/remote/a"), "ok\n");
  ASSERT_EQ(b.g.request("set *cloutfile*l3\t/local/with blank"), "ok\n");
  ASSERT_EQ(b.g.request("set *cloutfile*r3\t/remote/c"), "ok\n");
  ASSERT_EQ(b.activate("*cloutfile*Close"), "ok\n");
  EXPECT_EQ(b.field("ClusterOutput"), "/local/a,/remote/a");
  EXPECT_NE(b.g.request("dump *cloutfile*l2").find("text=\"/local/with blank\""), std::string::npos);
  EXPECT_EQ(b.g.request("dump *cloutfile*l3").find("text="), std::string::npos);

  ASSERT_EQ(b.g.request("set *cloutfile*l3\t/local/only"), "ok\n");
  ASSERT_EQ(b.activate("*cloutfile*Close"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return b.g.request("dump cloutfile").find("2539-128 Full path names for both local and remote files") != std::string::npos;
  }));

  ASSERT_EQ(b.activate("*builder*Tools_Set_Cluster"), "ok\n");
  ASSERT_EQ(b.activate("*cluster_select_box*c1"), "ok\n");
  ASSERT_EQ(b.activate("*cluster_select_box*c3"), "ok\n");
  ASSERT_EQ(b.activate("*launch*Ok"), "ok\n");
  EXPECT_TRUE(b.g.waitMessage("Setting cluster list to c1 c3 \n"));
  // The tree shows a label's first line only.
  EXPECT_NE(b.g.request("dump *builder*Submit").find("label=\"Submit to\""), std::string::npos)
      << b.g.request("dump *builder*Submit");

  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "mc.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(waitFor(10, [&] { return pathExists(path); })) << b.g.messages();
  const std::string text = slurp(path);
  EXPECT_NE(text.find("cluster_output_file = /local/a,/remote/a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cluster_output_file = /local/with blank,/remote/c\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cluster_list = c1 c3"), std::string::npos) << text;
}

// The custom geometry dialog: one input per node, ids separated by blanks; a gap in the ids
// is named, a complete set goes to the Task Geometry field and the step; a node count beyond
// the bound makes no dialog.
TEST(BuilderDialogs, CustomGeometry) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Nodes"), "ok\n");
  ASSERT_EQ(b.activate("*nodes*NodeModel_TaskGeom"), "ok\n");
  ASSERT_EQ(b.activate("*nodes*Create_Geometry"), "ok\n");
  ASSERT_TRUE(b.answerPrompt("1000000"));
  EXPECT_TRUE(waitFor(5, [&] { return b.g.request("dump").find("must be 1 to 4096") != std::string::npos; }));
  EXPECT_FALSE(b.hasWidget("*tgeometry"));
  ASSERT_EQ(b.activate("*error*OK"), "ok\n");

  ASSERT_EQ(b.activate("*nodes*Create_Geometry"), "ok\n");
  ASSERT_TRUE(b.answerPrompt("2"));
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*tgeometry*Node 2"); }));
  ASSERT_EQ(b.g.request("set *tgeometry*Node 1~input\t0 1"), "ok\n");
  ASSERT_EQ(b.g.request("set *tgeometry*Node 2~input\t3"), "ok\n");
  ASSERT_EQ(b.activate("*tgeometry*Save"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return b.g.request("dump tgeometry").find("2539-165 These task IDs are missing from the specified range: 2 ") !=
           std::string::npos;
  }));
  ASSERT_EQ(b.activate("*tgeometry*error*OK"), "ok\n");
  ASSERT_EQ(b.g.request("set *tgeometry*Node 2~input\t2"), "ok\n");
  ASSERT_EQ(b.activate("*tgeometry*Save"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return b.g.request("dump *nodes*task_geometry~input").find("text=\"{(0,1)(2)}\"") != std::string::npos;
  }));
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "geom.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(waitFor(10, [&] { return pathExists(path); })) << b.g.messages();
  EXPECT_NE(slurp(path).find("# @ task_geometry = {(0,1)(2)}\n"), std::string::npos) << slurp(path);
}

// The network dialog: a protocol's rows follow its switch; committing it without an adapter
// says so; its settings reach the statement and come back with the step; sharing windows
// greys the TRUX frame; both protocols under the default scheduler are refused by name.
TEST(BuilderDialogs, NetworkProtocols) {
  GuiOptions o;
  o.config_extra = "ADAPTER_LIST = kvs0\n";
  o.admin_extra = "kvs0: type = adapter\n adapter_name = kvs0\n network_type = switch\n";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.activate("*builder*fr3*Network"), "ok\n");
  EXPECT_EQ(b.activate("*network*MPI_Shared"), "insensitive\n");
  ASSERT_EQ(b.activate("*network*MPICK*button_0"), "ok\n");
  ASSERT_EQ(b.activate("*network*MPI_Not_Shared"), "ok\n");
  ASSERT_EQ(b.activate("*network*MPI_US"), "ok\n");
  ASSERT_EQ(b.activate("*network*MPI_High"), "ok\n");
  ASSERT_EQ(b.g.request("set *network*MPI_Instances~input\t2"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Add"), "ok\n");
  EXPECT_TRUE(waitFor(5, [&] {
    return b.g.request("dump").find("You must select or enter a value for the Adapter/Network Selection Box.") !=
           std::string::npos;
  }));
  ASSERT_EQ(b.activate("*network*error*OK"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  // The step asked for MPI: its frame shows it switched on.
  EXPECT_NE(b.g.request("dump *network*MPICK*button_0").find(" set"), std::string::npos);
  ASSERT_EQ(b.activate("*network*MPI_Not_Shared"), "ok\n");
  ASSERT_EQ(b.activate("*network*MPI_US"), "ok\n");
  ASSERT_EQ(b.activate("*network*MPI_High"), "ok\n");
  ASSERT_EQ(b.g.request("set *network*MPICB*Text\tsn_all"), "ok\n");
  ASSERT_EQ(b.g.request("set *network*MPI_Instances~input\t2"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_EQ(b.g.request("dump *network*MPICB*Text").find("text="), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Previous"), "ok\n");
  EXPECT_NE(b.g.request("dump *network*MPICB*Text").find("text=\"sn_all\""), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*MPI_High").find(" set"), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*MPI_Instances~input").find("text=\"2\""), std::string::npos);

  ASSERT_EQ(b.activate("*network*MPICKmpi_trux*button_0"), "ok\n");
  EXPECT_NE(b.g.request("dump *network*MPICK*button_0").find("label=\"MPI_TRUX\""), std::string::npos);
  EXPECT_EQ(b.activate("*network*TRUXCK*button_0"), "insensitive\n");
  ASSERT_EQ(b.activate("*network*MPICKmpi_trux*button_0"), "ok\n");
  ASSERT_EQ(b.activate("*network*TRUXCK*button_0"), "ok\n");
  ASSERT_EQ(b.g.request("set *network*TRUXCB*Text\tsn_all"), "ok\n");
  ASSERT_EQ(b.activate("*builder*Save"), "ok\n");
  const std::string path = b.g.dir() / "net.cmd";
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(waitFor(10, [&] { return pathExists(path); })) << b.g.messages();
  EXPECT_NE(slurp(path).find("# @ network.MPI = sn_all,not_shared,US,high,instances=2\n"), std::string::npos)
      << slurp(path);
  EXPECT_NE(slurp(path).find("# @ network.TRUX = sn_all\n"), std::string::npos) << slurp(path);
  EXPECT_EQ(b.g.messages().find("2544-853"), std::string::npos);

  // The default scheduler takes one network statement only.
  o.scheduler = "ZQ_DEFAULT";
  BuilderGui d(o);
  ASSERT_TRUE(d.open()) << d.g.err();
  ASSERT_EQ(d.activate("*builder*JobType_Parallel"), "ok\n");
  for (const char* proto : {"MPI", "TRUX"}) {
    ASSERT_EQ(d.activate(std::string("*network*") + proto + "CK*button_0"), "ok\n");
    ASSERT_EQ(d.g.request(std::string("set *network*") + proto + "CB*Text\tsn_all"), "ok\n");
  }
  ASSERT_EQ(d.activate("*builder*Save"), "ok\n");
  EXPECT_TRUE(d.g.waitMessage("2544-853 The default scheduler does not support multiple adapter requirements.\n"))
      << d.g.messages();
}

// The builder's text fields take ASCII only, but for the comment.
TEST(BuilderWindow, NonAsciiOnlyInTheComment) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/d\xc3\xa9j\xc3\xa0"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "");
  ASSERT_EQ(b.set("Comment", "d\xc3\xa9j\xc3\xa0 vu"), "ok\n");
  EXPECT_EQ(b.field("Comment"), "d\xc3\xa9j\xc3\xa0 vu");
}

// An adapter requirement read from a file becomes the MPI network of its step in IP mode when
// the adapter is configured; otherwise it is named and ignored.
TEST(BuilderDialogs, AdapterRequirementBecomesTheNetwork) {
  GuiOptions o;
  o.config_extra = "ADAPTER_LIST = kvs0\n";
  o.admin_extra = "kvs0: type = adapter\n adapter_name = kvs0\n network_type = switch\n";
  BuilderGui b(o);
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_NE(b.g.request("config").find("networks = [kvs0] [sn_all] [sn_single]\n"), std::string::npos)
      << b.g.request("config");
  // Each opening offers the configured names once.
  ASSERT_EQ(b.activate("*builder*JobType_Parallel"), "ok\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(b.activate("*builder*fr3*Network"), "ok\n");
  EXPECT_NE(b.g.request("dump *network*MPICB").find("List XmList insensitive items=3"), std::string::npos)
      << b.g.request("dump *network*MPICB");
  ASSERT_EQ(b.activate("*builder*JobType_Serial"), "ok\n");
  const std::string path = b.g.dir() / "adapter.cmd";
  spit(path,
       "# @ job_type = parallel\n# @ executable = /bin/a\n# @ requirements = (Adapter == \"zps_ip\")\n# @ queue\n"
       "# @ job_type = parallel\n# @ executable = /bin/b\n# @ requirements = (Adapter == \"fddi\")\n# @ queue\n");
  ASSERT_EQ(b.activate("*builder*Tools_Restore"), "ok\n");
  ASSERT_TRUE(b.answerPrompt(path));
  EXPECT_TRUE(b.g.waitMessage("The information in the Network window is generated from the Adapter zps_ip in the "
                              "\"Requirements\" line.\n"))
      << b.g.messages();
  EXPECT_TRUE(b.g.waitMessage("2539-152  The Adapter fddi in the \"Requirements\" line is ignored because it is not "
                              "configured.\n"))
      << b.g.messages();
  EXPECT_TRUE(waitFor(5, [&] { return b.field("Executable") == "/bin/a"; }));
  EXPECT_NE(b.g.request("dump *network*MPICK*button_0").find(" set"), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*MPICB*Text").find("text=\"kvs0\""), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*MPI_IP").find(" set"), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_EQ(b.g.request("dump *network*MPICK*button_0").find(" set"), std::string::npos);
}

// A relative name with a directory is submitted from that directory under its own name.
TEST(BuilderWindow, SubmitRelativeNameFromItsDirectory) {
  BuilderGui b;
  ASSERT_TRUE(b.g.start()) << b.g.err();
  ASSERT_EQ(mkdir((b.g.dir() / "jobs").c_str(), 0755), 0);
  spit(b.g.dir() / "jobs/rel.cmd", "# @ executable = /bin/date\n# @ queue\n");
  ASSERT_EQ(b.activate("*job_status*File_Submit_Job"), "ok\n");
  ASSERT_EQ(b.g.request("set *submit*Text\tjobs/rel.cmd"), "ok\n");
  ASSERT_EQ(b.activate("*submit*OK"), "ok\n");
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(b.g.dir().path()).empty(); })) << b.g.messages();
  const std::string rec = recorded(b.g.dir().path());
  EXPECT_EQ(rec, "rel.cmd\n----\n# @ executable = /bin/date\n# @ queue\n");
}

// A "zps_user" adapter requirement asks, once the file is read, which protocol it stands for;
// the one chosen is set in user space mode on the step that named it.
TEST(BuilderDialogs, ZpsUserAsksForItsProtocol) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  const std::string path = b.g.dir() / "zps.cmd";
  spit(path,
       "# @ job_type = parallel\n# @ executable = /bin/a\n# @ queue\n"
       "# @ job_type = parallel\n# @ executable = /bin/b\n# @ requirements = (Adapter == \"zps_user\")\n# @ queue\n");
  ASSERT_EQ(b.activate("*builder*Tools_Restore"), "ok\n");
  ASSERT_TRUE(b.answerPrompt(path));
  ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*adapt2net*OK"); })) << b.g.messages();
  // No way around the choice but its third item.
  EXPECT_NE(b.g.request("dump *adapt2net*Cancel").find("unmanaged"), std::string::npos);
  ASSERT_EQ(b.g.request("set *adapt2net*Text\tnetwork.TRUX"), "ok\n");
  ASSERT_EQ(b.activate("*adapt2net*OK"), "ok\n");
  EXPECT_TRUE(b.g.waitMessage("generated from the Adapter zps_user in the \"Requirements\" line.\n"));
  EXPECT_EQ(b.g.request("dump *network*TRUXCK*button_0").find(" set"), std::string::npos);
  ASSERT_EQ(b.activate("*builder*Edit_Next"), "ok\n");
  EXPECT_EQ(b.field("Executable"), "/bin/b");
  EXPECT_NE(b.g.request("dump *network*TRUXCK*button_0").find(" set"), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*TRUXCB*Text").find("text=\"kvs0\""), std::string::npos);
  EXPECT_NE(b.g.request("dump *network*TRUX_US").find(" set"), std::string::npos);
}

// A refused value makes Submit ask first; "No" submits nothing, "Yes" submits the file.
TEST(BuilderWindow, SubmitWithErrorsAsksFirst) {
  BuilderGui b;
  ASSERT_TRUE(b.open()) << b.g.err();
  ASSERT_EQ(b.set("Executable", "/bin/date"), "ok\n");
  ASSERT_EQ(b.g.request("set *requirements*Memory~input\tlots"), "ok\n");
  for (const char* answer : {"Cancel", "OK"}) {
    ASSERT_EQ(b.activate("*builder*Submit"), "ok\n");
    ASSERT_TRUE(waitFor(5, [&] { return b.hasWidget("*verify*OK"); })) << b.g.messages();
    EXPECT_NE(b.g.request("dump").find("verify_popup XmDialogShell title=\"Continue Submit\""), std::string::npos);
    ASSERT_EQ(b.activate(std::string("*verify*") + answer), "ok\n");
  }
  ASSERT_TRUE(waitFor(10, [&] { return !recorded(b.g.dir().path()).empty(); })) << b.g.messages();
  // One run only, the one answered with OK: no second one comes.
  EXPECT_FALSE(waitFor(2, [&] {
    const std::string rec = recorded(b.g.dir().path());
    return rec.find("----") != rec.rfind("----");
  })) << recorded(b.g.dir().path());
}
