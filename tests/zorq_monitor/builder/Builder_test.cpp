// The job builder's setters: what each stores, what it reports and whether it raises
// found_errors; the refusal of values that would change the job command file's structure;
// the step list's inherited settings.
#include "zorq_monitor/builder/Builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"

namespace {

// Runs the builder's setters through a table: a row holds an action on a fresh Builder, a reader
// that turns the stored value into text, and the expected text, report and found_errors.
// StoreReportAndRaise performs the action, then compares these with the current step and with what
// RecordingUi recorded. Separate tests after the table cover what a row can't express, such as
// button states, directory changes, inheritance between steps and cluster file rows. The order of
// calls inside an action matters, because several setters judge a value by what an earlier call
// stored or by the window texts in the fields map.
struct SetterCase {
  const char* name;
  std::function<void(Builder&, RecordingUi&)> act;
  std::function<std::string(const Proc&)> field;
  std::string expected;
  int message;             // number of the last message or dialog shown, 0 for none
  // Empty together with message 0 means that no dialog may appear; a piece with message 0 expects
  // a report whose number is 0, as in PastedNewline.
  const char* text;        // a piece of it
  int found_errors;
};

std::string num(int v) { return std::to_string(v); }

const SetterCase kCases[] = {
    {"PriorityZero", [](Builder& b, RecordingUi&) { b.cmdSetPriority("0"); },
     [](const Proc& p) { return num(p.user_priority); }, "0", 0, "", 0},
    {"PriorityBlankPlusZero", [](Builder& b, RecordingUi&) { b.cmdSetPriority(" +0"); },
     [](const Proc& p) { return num(p.user_priority); }, "0", 0, "", 0},
    {"PriorityNotANumberFreshStep", [](Builder& b, RecordingUi&) { b.cmdSetPriority("high"); },
     [](const Proc& p) { return num(p.user_priority); }, "-1", 175, "2539-067", 1},
    {"PriorityNotANumberKeepsFifty",
     [](Builder& b, RecordingUi&) {
       // Gives the second call a valid value to fall back on: 50 stays, message 176 replaces 175
       // and found_errors is not raised, whereas the same word on a fresh step leaves -1 and
       // raises it.
       b.cmdSetPriority("50");
       b.cmdSetPriority("high");
     },
     [](const Proc& p) { return num(p.user_priority); }, "50", 176,
     "2539-068 Previously set user priority value, 50, is used.", 0},
    {"PriorityAboveMaximum", [](Builder& b, RecordingUi&) { b.cmdSetPriority("250"); },
     [](const Proc& p) { return num(p.user_priority); }, "100", 177,
     "2539-069 The maximum value for user priority, 100, is used instead of 250", 0},
    {"PriorityNegative", [](Builder& b, RecordingUi&) { b.cmdSetPriority("-3"); },
     [](const Proc& p) { return num(p.user_priority); }, "-1", 175, "2539-067", 1},
    {"BulkXferCapitals", [](Builder& b, RecordingUi&) { b.cmdSetBulkXfer("YES"); },
     [](const Proc& p) { return p.bulkxfer; }, "yes", 0, "", 0},
    {"BulkXferOtherWordKeepsOldNoError",
     [](Builder& b, RecordingUi&) {
       b.cmdSetBulkXfer("no");
       b.cmdSetBulkXfer("maybe");
     },
     [](const Proc& p) { return p.bulkxfer; }, "no", 309,
     "2539-125 maybe is not a valid Bulk Transfer option. It is ignored.", 0},
    {"CopyEnvBad", [](Builder& b, RecordingUi&) { b.cmdSetCopyEnv("Some"); },
     [](const Proc& p) { return p.env_copy; }, "", 310,
     "2539-126 some is not a valid Copy Environment option.", 0},
    {"NodeUsageBadRaises", [](Builder& b, RecordingUi&) { b.cmdSetNodeUsage("exclusive"); },
     [](const Proc& p) { return p.node_usage; }, "", 205,
     "2539-097 Node Usage, exclusive, is not valid.  It is ignored.", 1},
    {"NodeUsageSlice", [](Builder& b, RecordingUi&) { b.cmdSetNodeUsage("Slice_Not_Shared"); },
     [](const Proc& p) { return p.node_usage; }, "slice_not_shared", 0, "", 0},
    {"SmtBad", [](Builder& b, RecordingUi&) { b.cmdSetSMT("on"); },
     [](const Proc& p) { return p.smt; }, "", 219, "is not a valid SMT option", 0},
    {"EmptyImageSizeKeepsOld",
     [](Builder& b, RecordingUi&) {
       // Empty input keeps the old image size, while the next row shows that empty input clears
       // the executable; the setters do not share one rule for empty text.
       b.cmdSetImageSize("2048");
       b.cmdSetImageSize("");
     },
     [](const Proc& p) { return p.image_size; }, "2048", 0, "", 0},
    {"EmptyExecutableClears",
     [](Builder& b, RecordingUi&) {
       b.cmdSetExecutable("/bin/a");
       b.cmdSetExecutable("");
     },
     [](const Proc& p) { return p.executable; }, "", 0, "", 0},
    {"RestartFromCkptMinusOneClears",
     [](Builder& b, RecordingUi&) {
       b.cmdSetRestartCkpt(1);
       b.cmdSetRestartCkpt(-1);
     },
     [](const Proc& p) { return p.restart_from_ckpt; }, "", 0, "", 0},
    {"LevelUnderIpStoredAnyway",
     [](Builder& b, RecordingUi&) {
       // The IP mode must be set before the level, as the dialog depends on it. The dialog only
       // informs: "high", the part of the button name after the underscore, is stored all the same
       // and found_errors stays 0.
       b.cmdSetNetMode1(0);
       b.cmdSetNetSClass("*MPI_high");
     },
     [](const Proc& p) { return p.mpi_comm_level; }, "high", 277,
     "2539-195  Cannot set communication level with a communication mode of IP.", 0},
    {"RcxtWithoutModeRefused", [](Builder& b, RecordingUi&) { b.cmdSetMpiRcxtBlocks("4"); },
     [](const Proc& p) { return p.mpi_rcxtblocks; }, "", 321, "2539-111", 0},
    {"RcxtUnderUsBelowOne",
     [](Builder& b, RecordingUi&) {
       // With a mode chosen, 0 gets as far as the range check and ends in 320 with found_errors
       // raised; the row before, without a mode, ends in 321 with found_errors still 0.
       b.cmdSetNetMode("*TRUX_US");
       b.cmdSetTruxRcxtBlocks("0");
     },
     [](const Proc& p) { return p.trux_rcxtblocks; }, "", 320,
     "2539-110 rCxtBlocks, 0, is not valid.  It is ignored.", 1},
    {"RcxtUnderUs",
     [](Builder& b, RecordingUi&) {
       b.cmdSetNetMode1(1);
       b.cmdSetMpiRcxtBlocks("4");
     },
     [](const Proc& p) { return p.mpi_rcxtblocks; }, "4", 0, "", 0},
    {"InstancesMax", [](Builder& b, RecordingUi&) { b.cmdSetMpiInstances("MAX"); },
     [](const Proc& p) { return p.mpi_instances; }, "MAX", 0, "", 0},
    {"InstancesZero", [](Builder& b, RecordingUi&) { b.cmdSetTruxInstances("0"); },
     [](const Proc& p) { return p.trux_instances; }, "", 302,
     "2539-108 Instances, 0, is not valid.", 1},
    {"TwoAdapterTerms",
     [](Builder& b, RecordingUi&) {
       // The expected text is empty, so an earlier requirement does not outlive a refused one. The
       // two terms differ in capitals, which shows that the adapter count ignores case.
       b.cmdSetRequirement("(Memory > 1)");
       b.cmdSetRequirement("(Adapter == \"a\") || (adapter == \"b\")");
     },
     [](const Proc& p) { return p.Requirement; }, "", 215,
     "2539-136  Adapter can only occur once in a valid Requirements line.", 0},
    {"OneAdapterTermWithNetwork",
     [](Builder& b, RecordingUi&) {
       b.cmdSetNet("MPI");
       b.cmdSetRequirement("(Adapter == \"a\")");
     },
     [](const Proc& p) { return p.Requirement; }, "", 233, "2539-154", 0},
    {"AdapterPreference", [](Builder& b, RecordingUi&) { b.cmdSetPreference("(adapter == 1)"); },
     [](const Proc& p) { return p.Preference; }, "", 209, "2539-130", 0},
    {"ClusterFileRemovedShifts",
     [](Builder& b, RecordingUi&) {
       Proc& p = *b.BuilderProcs;
       // Writes the eight slots and the count directly, so that the setter meets a known list. An
       // empty path then removes slot 0: A goes, B and C move down, and the count falls from 3 to
       // 2, giving "2:B,C,".
       p.cluster_output_file = {"A", "B", "C", "", "", "", "", ""};
       p.cluster_output_count = 3;
       b.cmdSetClusterOut("");
     },
     [](const Proc& p) {
       return num(p.cluster_output_count) + ":" + p.cluster_output_file[0] + "," +
              p.cluster_output_file[1] + "," + p.cluster_output_file[2];
     },
     "2:B,C,", 0, "", 0},
    {"ClusterFileReplaced",
     [](Builder& b, RecordingUi&) {
       Proc& p = *b.BuilderProcs;
       p.cluster_output_file = {"A", "B", "C", "", "", "", "", ""};
       p.cluster_output_count = 3;
       b.cmdSetClusterOut("D");
     },
     [](const Proc& p) {
       return num(p.cluster_output_count) + ":" + p.cluster_output_file[0] + "," +
              p.cluster_output_file[1] + "," + p.cluster_output_file[2];
     },
     "3:D,B,C", 0, "", 0},
    {"ClusterInFirstUse", [](Builder& b, RecordingUi&) { b.cmdSetClusterIn("/a,/b"); },
     [](const Proc& p) { return num(p.cluster_input_count) + ":" + p.cluster_input_file[0]; },
     "1:/a,/b", 0, "", 0},
    {"GxShapeOfTwoNumbers",
     [](Builder& b, RecordingUi&) {
       // Job type and request kind come before the shape; GxSizeOnSerialStepIgnored shows a
       // Grallix value being dropped when no job type was set. "4x4" yields only two numbers,
       // which are stored with 0 as the third even though the shape is reported.
       b.cmdSetJobType(2);
       b.cmdSetGXRequest(2);
       b.cmdSetGXShape("4x4");
     },
     [](const Proc& p) {
       return num(p.gx_shape[0]) + "," + num(p.gx_shape[1]) + "," + num(p.gx_shape[2]);
     },
     "4,4,0", 327, "2539-117 The Grallix Shape, 4x4, is not valid.", 1},
    {"GxSecondBadShapeStoresOnly",
     [](Builder& b, RecordingUi& ui) {
       b.cmdSetJobType(2);
       b.cmdSetGXRequest(2);
       b.cmdSetGXShape("4x4");
       // Resets flag and record after the first bad shape, so that the final checks see the second
       // call alone. That call stores 2,0,1, zero included, but shows no further dialog and leaves
       // found_errors at 0; the capital X separates numbers as x does.
       b.found_errors = 0;
       ui.dialogs.clear();
       b.cmdSetGXShape("2X0X1");
     },
     [](const Proc& p) {
       return num(p.gx_shape[0]) + "," + num(p.gx_shape[1]) + "," + num(p.gx_shape[2]);
     },
     "2,0,1", 0, "", 0},
    {"GxSizeNotDigits",
     [](Builder& b, RecordingUi&) {
       b.cmdSetJobType(2);
       b.cmdSetGXRequest(1);
       b.cmdSetGXSize("32k");
     },
     [](const Proc& p) { return num(p.gx_size); }, "0", 328, "2539-118", 1},
    {"GxSizeOnSerialStepIgnored",
     [](Builder& b, RecordingUi&) {
       b.cmdSetGXRequest(1);
       b.cmdSetGXSize("32");
     },
     [](const Proc& p) { return num(p.gx_size); }, "0", 0, "", 0},
    {"MinNodeZero", [](Builder& b, RecordingUi&) { b.cmdSetMinNode("0"); },
     [](const Proc& p) { return num(p.node_min); }, "0", 199,
     "2539-091 Minimum number of nodes, 0, is not valid.", 1},
    {"MinNodeAboveTypedMax",
     [](Builder& b, RecordingUi& ui) {
       b.cmdSetNodeModel(1);
       b.cmdSetMaxNode("2");
       // The recording window gives an empty text for a field not listed, so the maximum is put
       // here as well as through cmdSetMaxNode. With 3 above 2 the minimum is reported but still
       // stored.
       ui.fields["node_max"] = "2";
       b.cmdSetMinNode("3");
     },
     [](const Proc& p) { return num(p.node_min); }, "3", 197, "2539-089", 1},
    {"TasksPerNodeZeroStored", [](Builder& b, RecordingUi&) { b.cmdSetTasksPerNode("0"); },
     [](const Proc& p) { return p.tasks_per_node; }, "0", 201, "2539-093", 1},
    {"TotalTasksBelowNodes",
     [](Builder& b, RecordingUi& ui) {
       ui.fields["node_min"] = "2";
       ui.fields["node_max"] = "4";
       // 3 tasks cover the minimum of 2 nodes but not the maximum of 4, and that is enough for the
       // report; the value is stored nevertheless.
       b.cmdSetTotalTasks("3");
     },
     [](const Proc& p) { return p.total_tasks; }, "3", 206, "2539-098", 1},
    {"TotalTasksEmptyUnderBlocking",
     [](Builder& b, RecordingUi&) {
       b.cmdSetNodeModel(3);
       b.cmdSetTotalTasks("");
     },
     [](const Proc& p) { return p.total_tasks; }, "", 262,
     "2539-182 When Blocking is specified, Total Tasks must also be specified.", 1},
    {"BlockingAboveTotal",
     [](Builder& b, RecordingUi& ui) {
       // The total comes from the window text and is not set on the step: 8 exceeds 4, so the
       // dialog names both numbers, and 8 is still stored.
       ui.fields["total_tasks"] = "4";
       b.cmdSetBlockingInteger("8");
     },
     [](const Proc& p) { return p.blocking; }, "8", 261,
     "2539-181 The value for blocking (8) exceeds the number of tasks (4).", 1},
    {"BlockingIntegerMissing",
     [](Builder& b, RecordingUi&) {
       b.cmdSetBlocking(2);
       b.cmdSetBlockingInteger("");
     },
     [](const Proc& p) { return p.blocking; }, "", 272, "2539-192", 1},
    {"CkptPathTooLong",
     [](Builder& b, RecordingUi&) {
       b.cmdSetCkptDir(("/" + std::string(250, 'd')).c_str());
       // Each part alone stays under 255 characters, but joined they do not: 251 for the
       // directory, 1 for the slash and 9 for the name make 261.
       b.cmdSetCkptFile("file.ckpt");
     },
     [](const Proc& p) { return p.ckpt_file; }, "file.ckpt", 291, "2539-103", 1},
    {"CkptMacroPathMayExceed",
     [](Builder& b, RecordingUi&) {
       // The text has 1 + 240 + 8 = 249 characters, still under 255; it is reported because
       // expanding $(jobid) may lengthen it, hence 292 and not 291.
       b.cmdSetCkptFile(("/" + std::string(240, 'f') + "$(jobid)").c_str());
     },
     [](const Proc& p) { return std::to_string(p.ckpt_file.size()); }, "249", 292,
     "may exceed 255 characters after macros are expanded", 1},
    {"JobNameSetThenReset",
     [](Builder& b, RecordingUi& ui) {
       b.cmdSetJobName("one");
       EXPECT_EQ(ui.messages.back().number, 101);
       b.cmdSetJobName("two");
     },
     [](const Proc& p) { return p.job_name; }, "two", 100, "Resetting Job Name to two", 0},
    {"ReqMemoryNotANumber", [](Builder& b, RecordingUi&) { b.cmdSetReqMemory("512) || (1"); },
     [](const Proc& p) { return p.ReqMemory; }, "", 0, "is not a number", 1},
    {"ReqPoolWords", [](Builder& b, RecordingUi&) { b.cmdSetReqPool("1 2"); },
     [](const Proc& p) { return p.ReqPool; }, "1 2", 0, "", 0},
    {"ReqMachineWithQuote",
     [](Builder& b, RecordingUi&) { b.cmdSetReqMachine("a\" || Machine == \"b"); },
     [](const Proc& p) { return p.ReqMachine; }, "", 0, "may not hold a double quote", 1},
    {"PastedNewline",
     [](Builder& b, RecordingUi&) {
       b.cmdSetExecutable("/bin/a");
       // Stored as typed, the part after the line end would become a line of its own in the job
       // command file. The whole value is refused and the earlier path stays.
       b.cmdSetExecutable("/bin/b\n# @ class = fast");
     },
     [](const Proc& p) { return p.executable; }, "/bin/a", 0, "line end or another control", 1},
    {"CkptRelativeFileUnderTheClassDirectory",
     [](Builder& b, RecordingUi&) {
       b.env.class_ckpt_dir = [](const std::string& c) {
         return c == "long" ? "/" + std::string(250, 'c') : std::string();
       };
       b.cmdSetClass("long");
       b.cmdSetCkptDir("sub");  // relative: joined below the class's directory
       // The typed texts are short; the class's directory makes the joined path 251 + 4 + 7 = 262
       // characters. The join is not stored: ckpt_dir still holds "sub".
       b.cmdSetCkptFile("f.ckpt");
     },
     [](const Proc& p) { return p.ckpt_dir; }, "sub", 291, "2539-103", 1},
    {"CkptRelativeFileUnderTheInitialDirectory",
     [](Builder& b, RecordingUi&) {
       b.cmdSetWorkdir("/home/u");
       b.cmdSetCkptFile("f.ckpt");
     },
     [](const Proc& p) { return p.ckpt_file; }, "f.ckpt", 0, "", 0},
    {"AdapterRequirementWithNetwork",
     [](Builder& b, RecordingUi&) {
       b.cmdSetNet("TRUX");
       b.cmdSetReqAdapter("sn0");
     },
     [](const Proc& p) { return p.ReqAdapter; }, "", 103,
     "Adapter Requirement cannot be used because Network is already set.", 0},
    {"NetUsageByButtonName", [](Builder& b, RecordingUi&) { b.cmdSetNetUsage("*TRUX_not_shared extra"); },
     [](const Proc& p) { return p.trux_usage + "|" + p.mpi_usage; }, "not_shared|", 0, "", 0},
    {"NetButtonOfNoProtocol", [](Builder& b, RecordingUi&) { b.cmdSetNetMode("*LAPI_US"); },
     [](const Proc& p) { return p.mpi_mode + "|" + p.trux_mode; }, "|", 0, "", 0},
    {"McmCodes",
     [](Builder& b, RecordingUi&) {
       // One setter serves three fields and the code picks which: 2 goes to mcm_mem, 4 to mcm_sni,
       // 6 to mcm_distribution, and 8 belongs to none and changes nothing.
       b.cmdSetMcm(2);
       b.cmdSetMcm(4);
       b.cmdSetMcm(6);
       b.cmdSetMcm(8);
     },
     [](const Proc& p) {
       return num(p.mcm_mem) + "," + num(p.mcm_sni) + "," + num(p.mcm_distribution);
     },
     "2,4,6", 0, "", 0},
    {"BlockingKinds",
     [](Builder& b, RecordingUi&) {
       b.cmdSetBlocking(3);
       b.cmdSetBlocking(7);
     },
     [](const Proc& p) { return num(p.blocking_kind); }, "3", 0, "", 0},
    {"NotificationOutOfRange",
     [](Builder& b, RecordingUi&) {
       b.cmdSetNotification(4);
       b.cmdSetNotification(5);
     },
     [](const Proc& p) { return num(p.notification); }, "4", 0, "", 0},
    {"TabInComment", [](Builder& b, RecordingUi&) { b.cmdSetComment("a\tb"); },
     [](const Proc& p) { return p.comment; }, "", 0, "control character", 1},
};

class Setters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(Setters, StoreReportAndRaise) {
  const SetterCase& c = GetParam();
  RecordingUi ui;
  Builder b(&ui);
  c.act(b, ui);
  EXPECT_EQ(c.field(*b.BuilderProcs), c.expected);
  EXPECT_EQ(b.found_errors, c.found_errors) << ui.all();
  // Looks at dialogs only: a plain message, such as a confirmation, does not break a row that
  // expects nothing.
  if (c.message == 0 && c.text[0] == '\0') {
    EXPECT_TRUE(ui.dialogs.empty()) << ui.all();
    return;
  }
  // Stops here when nothing was shown, because back() on an empty vector is undefined.
  ASSERT_FALSE(ui.messages.empty() && ui.dialogs.empty());
  // The two lists keep no common order, so a dialog takes precedence even over a later message; a
  // row can expect a message only if its action shows no dialog.
  const auto& shown = !ui.dialogs.empty() ? ui.dialogs.back() : ui.messages.back();
  EXPECT_EQ(shown.number, c.message) << ui.all();
  EXPECT_NE(shown.text.find(c.text), std::string::npos) << ui.all();
}

// Row names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Builder, Setters, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuilderSetters, LowerCasingLeavesTheCallersText) {
  Builder b;
  char typed[] = "YES";
  b.cmdSetBulkXfer(typed);
  EXPECT_STREQ(typed, "YES");
  EXPECT_EQ(b.BuilderProcs->bulkxfer, "yes");
  char usage[] = "Not_Shared";
  b.cmdSetNodeUsage(usage);
  EXPECT_STREQ(usage, "Not_Shared");
  EXPECT_EQ(b.BuilderProcs->node_usage, "not_shared");
}

TEST(BuilderSetters, OnceOnlyDialogsUntilReset) {
  RecordingUi ui;
  Builder b(&ui);
  b.cmdSetNodeModel(3);
  b.cmdSetTotalTasks("");
  // Same error again, but the dialog was already shown, so the count stays at 1 until
  // resetDialogFlags.
  b.cmdSetTotalTasks("");
  EXPECT_EQ(ui.dialogs.size(), 1u);
  b.resetDialogFlags();
  b.cmdSetTotalTasks("");
  EXPECT_EQ(ui.dialogs.size(), 2u);
  // The nodes window is opened once for each dialog shown, not for each bad call: two entries for
  // three calls.
  EXPECT_EQ(ui.opened, (std::vector<std::string>{"nodes", "nodes"}));
}

TEST(BuilderSetters, RsetSwitchesTheMcmButton) {
  struct Ui : RecordingUi {
    std::vector<bool> states;
    void sensitize(const char* what, bool on) override {
      if (std::string(what) == "mcm_button") states.push_back(on);
    }
  } ui;
  Builder b(&ui);
  b.cmdSetRset("RSET_MCM_AFFINITY");
  b.cmdSetRset("myset");
  // The exact list also rules out further switching, for example while the Builder is constructed.
  EXPECT_EQ(ui.states, (std::vector<bool>{true, false}));
}

TEST(BuilderSetters, WorkdirTakesTheUsersViewAndMoves) {
  std::string moved;
  BuilderEnv env;
  // The added prefix marks a path that passed through real_cwd: the step stores "/u/home/a", while
  // change_directory gets the path as typed.
  env.real_cwd = [](const std::string& p) { return "/u" + p; };
  env.change_directory = [&](const char* p) {
    moved = p;
    return 0;
  };
  Builder b(nullptr, env);
  b.cmdSetWorkdir("/home/a");
  EXPECT_EQ(b.BuilderProcs->initialdir, "/u/home/a");
  EXPECT_EQ(moved, "/home/a");
}

TEST(BuilderSteps, NextStepInheritsAndFreshProcsKeepsTheJobType) {
  Builder b;
  b.cmdSetJobType(1);
  b.cmdSetNotification(1);
  b.cmdSetCheckpoint(2);
  b.cmdSetRestart(0);
  b.cmdSetCoschedule(1);
  // Executable and script are set to prove the opposite of the settings above: the next step
  // starts without the executable, and fresh_procs clears both from the first step.
  b.cmdSetExecutable("/bin/a");
  b.cmdSetScript({"echo hi"});
  Proc* second = b.create_next_proc();
  EXPECT_EQ(b.Total_Num_Steps, 2);
  EXPECT_EQ(b.Step_Num, 2);
  EXPECT_EQ(second->prev, b.First_Proc);
  EXPECT_EQ(b.First_Proc->next, second);
  EXPECT_EQ(second->job_type, "parallel");
  EXPECT_EQ(second->notification, 1);
  EXPECT_EQ(second->checkpoint, 2);
  EXPECT_EQ(second->restart, "no");
  EXPECT_EQ(second->coschedule, 1);
  EXPECT_EQ(second->executable, "");
  EXPECT_EQ(second->user_priority, -1);
  // Cuts the list back to one step, so second is not used after this call. The job type survives,
  // while executable and script are emptied.
  b.fresh_procs();
  EXPECT_EQ(b.Total_Num_Steps, 1);
  EXPECT_EQ(b.BuilderProcs, b.First_Proc);
  EXPECT_EQ(b.First_Proc->next, nullptr);
  EXPECT_EQ(b.First_Proc->job_type, "parallel");
  EXPECT_EQ(b.First_Proc->executable, "");
  EXPECT_TRUE(b.First_Proc->script.empty());
}

TEST(BuilderSetters, ScriptLineWithLineEndRefused) {
  Builder b;
  b.cmdSetScript({"echo a"});
  b.cmdSetScript({"echo b\n# @ queue"});
  EXPECT_EQ(b.found_errors, 1);
  // The refused script leaves the earlier one whole. The setter adds the line end itself, which is
  // why "echo a" reads back as "echo a\n".
  EXPECT_EQ(b.First_Proc->script, (std::vector<std::string>{"echo a\n"}));
}

}  // namespace

// A cluster file dialog's rows become the step's entries: both paths of a row joined by one
// comma, empty rows skipped, a row with one path refused after the rows before it.
TEST(BuilderSetters, ClusterFileRows) {
  RecordingUi ui;
  Builder b(&ui);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_TRUE(b.cmdSetClusterFiles(true, Rows{{"/l/a", "/r/a"}, {"", ""}, {"/l/b c", "/r/b"}}));
  const Proc& p = *b.BuilderProcs;
  ASSERT_EQ(p.cluster_output_count, 2);
  EXPECT_EQ(p.cluster_output_file[0], "/l/a,/r/a");
  EXPECT_EQ(p.cluster_output_file[1], "/l/b c,/r/b");
  EXPECT_TRUE(ui.dialogs.empty());

  // Replaces the earlier list before failing: row one is stored, row two lacks its second path and
  // ends the call, so row three is not stored and the old slot 1 is emptied.
  EXPECT_FALSE(b.cmdSetClusterFiles(true, Rows{{"/l/x", "/r/x"}, {"/l/y", ""}, {"/l/z", "/r/z"}}));
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].number, 314);
  EXPECT_EQ(p.cluster_output_count, 1);
  EXPECT_EQ(p.cluster_output_file[0], "/l/x,/r/x");
  EXPECT_TRUE(p.cluster_output_file[1].empty());

  // Twelve rows raise the slots beyond them; the input files are a list of their own.
  Rows twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"/l" + std::to_string(i), "/r" + std::to_string(i)});
  EXPECT_TRUE(b.cmdSetClusterFiles(false, twelve));
  EXPECT_EQ(p.cluster_input_count, 12);
  // Twelve entries leave thirteen slots, one more than are used.
  EXPECT_EQ(b.cluster_infile_slots, 13);
  EXPECT_EQ(p.cluster_output_count, 1);
}
