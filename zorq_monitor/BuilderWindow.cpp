// The job builder's window: the basic fields, the radio groups and the column of dialog
// buttons over the current step, the step menus, and the ways out of it (Save, Submit, View)
// with the script window. Every value goes through the builder's setters (zq_builder); the
// window only shows a step and hands back what was typed.
// The builder's headers come first: X's macros (Bool, True) would clash with them.
#include "zorq_monitor/builder/JobReader.h"
#include "zorq_monitor/builder/Geometry.h"
#include "zorq_monitor/builder/JobWriter.h"
#include "zorq_monitor/builder/Resources.h"

#include <Xm/ComboBox.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zorq_monitor/BuilderWindow.h"
#include "zorq_monitor/Monitor.h"

// Null means there is nobody to tell. The writer's refresh hook set up in make_core tests it at
// the time of the call, so it may be set after the builder has been made.
void (*submit_refresh)() = nullptr;

namespace {

// Xt hands a callback one pointer of data. Small numbers such as row places and help panels travel
// inside that pointer, and value_of takes them out again; nothing is allocated or freed.
XtPointer data_of(long v) { return reinterpret_cast<XtPointer>(v); }
long value_of(XtPointer p) { return reinterpret_cast<long>(p); }
// The caller owns the result and must release it with XmStringFree. Motif widgets keep their own
// copy of a string resource, so it can go right after the widget has been created or set.
XmString xms(const std::string& s) { return XmStringCreateLocalized(const_cast<char*>(s.c_str())); }
// A null string, or one without text in the default tag, gives "". XtFree accepts null, so the one
// call covers both outcomes.
std::string from_xms(XmString x) {
  char* t = nullptr;
  std::string out;
  if (x && XmStringGetLtoR(x, XmFONTLIST_DEFAULT_TAG, &t) && t) out = t;
  XtFree(t);
  return out;
}

// ---- the builder and its window ----
Widget job_build_window, builder_form, fr3;
// The shells stay null until their window is first opened. The callbacks test for that, build the
// window once and afterwards show the same one again with its contents.
Widget script_shell, script_window, view_shell, view_text;
Widget job_submit_window, job_submit;
Widget cluster_select_window, cluster_select_box;
// The cluster dialog is shared by the builder and the submit window. This says who opened it last:
// open_cluster_select sets it and cluster_select_ok reads it to send the choice to the right
// place.
bool cluster_for_submit = false;
// The writer and the reader are built on a reference to this builder, so it has to be made before
// them and must live as long as they do.
std::unique_ptr<Builder> builder;
std::unique_ptr<JobWriter> writer;
std::unique_ptr<JobReader> reader;

// The kind also decides when a value reaches the step: press_enter commits TEXT rows, while the
// two list kinds hand over their value in list_selected when an item is picked.
enum Kind { TEXT, LIST, EDIT_LIST };
using TextSetter = void (Builder::*)(const char*);

// One row of the basic fields: its widget name, label, kind, setter, help panel, the button
// beside it and, for a list, its fixed items.
struct BuildField {
  // Serves as the label's widget name, as the key that row() looks for and as the name in the
  // lines of builder_fallback_lines, so a change here has to be made in those places too.
  const char* name;
  // Null where the widget name itself is good enough to be shown, since a Motif label without a
  // text shows its own name.
  const char* label;
  Kind kind;
  // Null where one plain setter is not enough: the large page list goes by the item's place, and
  // the resource and geometry rows are read by the Save of their dialogs.
  TextSetter set;
  int help;
  const char* button = nullptr;
  const char* button_label = nullptr;
  XtCallbackProc button_cb = nullptr;
  // The fixed choices. The Group row leaves this empty and gets the configured groups when its
  // widget is made.
  std::vector<const char*> items = {};
  // Null until bldCreate_Field has made the row. Reading, filling and committing all pass over a
  // row without a widget, so a dialog not made yet can neither show nor blank a value.
  Widget widget = nullptr;
  Widget button_widget = nullptr;
};

void Build_Class_Choices(Widget, XtPointer, XtPointer);
void Build_Cluster_Files(Widget, XtPointer, XtPointer);
void Build_MCMopts(Widget, XtPointer, XtPointer);

// A row is reached by name through row() and by its place: BuildJob gives the place to the list's
// callback, which uses it as an index into this table.
BuildField Basic_Job_Information[] = {
    {"Executable", nullptr, TEXT, &Builder::cmdSetExecutable, 22},
    {"Arguments", nullptr, TEXT, &Builder::cmdSetParameters, 23},
    {"Stdin", nullptr, TEXT, &Builder::cmdSetStdin, 24},
    {"Stdout", nullptr, TEXT, &Builder::cmdSetStdout, 25},
    {"Stderr", nullptr, TEXT, &Builder::cmdSetStderr, 26},
    {"ClusterInput", "Cluster Input File", TEXT, &Builder::cmdSetClusterIn, 269, "Cluster_Input",
     "More", Build_Cluster_Files},
    {"ClusterOutput", "Cluster Output File", TEXT, &Builder::cmdSetClusterOut, 268,
     "Cluster_Output", "More", Build_Cluster_Files},
    {"Workdir", "Initialdir", TEXT, &Builder::cmdSetWorkdir, 27},
    {"NotifyUser", "Notify User", TEXT, &Builder::cmdSetNotifyUser, 28},
    {"StartDate", "Start Date mm/dd/yyyy", TEXT, &Builder::cmdSetStartDate, 30},
    {"StartTime", "Start Time hh:mm:ss", TEXT, &Builder::cmdSetStartTime, 31},
    {"Priority", nullptr, TEXT, &Builder::cmdSetPriority, 47},
    {"ImageSize", "Image Size", TEXT, &Builder::cmdSetImageSize, 39},
    {"Class", nullptr, TEXT, &Builder::cmdSetClass, 38, "Class_Choice", "Choices",
     Build_Class_Choices},
    {"Hold", nullptr, LIST, &Builder::cmdSetHold, 82, nullptr, nullptr, nullptr,
     {"user", "system", "usersys", " "}},
    {"AccountNo", "Account Number", TEXT, &Builder::cmdSetAccountNo, 91},
    {"Environment", nullptr, TEXT, &Builder::cmdSetEnvironment, 94},
    {"CopyEnvironment", "Copy Environment", LIST, &Builder::cmdSetCopyEnv, 262, nullptr, nullptr,
     nullptr, {" ", "all", "master"}},
    {"Shell", nullptr, TEXT, &Builder::cmdSetShell, 108},
    {"Group", nullptr, EDIT_LIST, &Builder::cmdSetGroup, 123},
    {"StepName", "Step Name", TEXT, &Builder::cmdSetStepName, 124},
    {"NodeUsage", "Node Usage", LIST, &Builder::cmdSetNodeUsage, 175, nullptr, nullptr, nullptr,
     {"shared", "not_shared", "slice_not_shared", " "}},
    {"SMT", nullptr, LIST, &Builder::cmdSetSMT, 310, nullptr, nullptr, nullptr,
     {" ", "yes", "no", "as_is"}},
    {"Depend", "Dependency", TEXT, &Builder::cmdSetDependency, 125},
    {"LargePage", "Large Page", LIST, nullptr, 245, nullptr, nullptr, nullptr,
     {" ", "Yes", "Mandatory", "No"}},
    {"BulkXfer", "Bulk Transfer", LIST, &Builder::cmdSetBulkXfer, 259, nullptr, nullptr, nullptr,
     {" ", "yes", "no"}},
    {"Rset", nullptr, EDIT_LIST, &Builder::cmdSetRset, 271, "MCMopts_Choice", "MCM options",
     Build_MCMopts, {" ", "rset_mcm_affinity"}},
    {"Comment", "Comments", TEXT, &Builder::cmdSetComment, 92},
};
constexpr int kBasicRows = sizeof Basic_Job_Information / sizeof Basic_Job_Information[0];
// A row added or removed needs this number changed with it.
static_assert(kBasicRows == 28);

// Meant for fixed names written in the code. A name that is not in the table is a programming
// error, and the program ends there instead of going on with some other row.
BuildField& row(const char* name) {
  for (BuildField& f : Basic_Job_Information)
    if (strcmp(f.name, name) == 0) return f;
  abort();  // a name of this file's own table
}

struct Toggle {
  const char* name;
  const char* label;
  // The code kept in the step and given to the setter. set_toggle finds the toggle by this value,
  // radio_changed finds the value by the toggle's name.
  int value;
};
// These are indexes into Radio_Groups, so both must keep the same order; kRadios gives the table
// its size.
enum Radio { JOBTYPE, NOTIFY, RESTART, SAMENODES, CHECKPOINT, RESTARTCKPT, COSCHEDULE, kRadios };
struct RadioGroup {
  const char* name;
  const char* label;
  std::vector<Toggle> toggles;
  // Null for the job type, the parallel model, the blocking and the Grallix request, whose change
  // does more than call one setter. radio_changed picks these four out before it would use this
  // pointer, so another group without a setter needs its own branch there.
  void (Builder::*set)(int);
  int help;
  // The box that directly holds the toggles, not the form around it. Code that greys a whole row
  // with its label therefore goes to XtParent of this widget.
  Widget widget = nullptr;
};
// In the order of enum Radio. A step whose notification is 3 shows "Never"; a value without a
// toggle, such as -1, leaves the group with none set.
RadioGroup Radio_Groups[kRadios] = {
    {"JobType", "Job Type",
     {{"JobType_Serial", "Serial", 0}, {"JobType_Parallel", "Parallel", 1},
      {"JobType_Grallix", "Grallix", 2}, {"JobType_MPICH", "MPICH", 3}},
     nullptr, 121},
    {"Notification", nullptr,
     {{"Notify_Always", "Always", 0}, {"Notify_Complete", "Complete", 1}, {"Notify_Error", "Error", 2},
      {"Notify_Never", "Never", 3}, {"Notify_Start", "Start", 4}},
     &Builder::cmdSetNotification, 29},
    {"Restart", nullptr, {{"Restart_no", "No", 0}, {"Restart_yes", "Yes", 1}}, &Builder::cmdSetRestart,
     126},
    {"SameNodes", "Same Nodes", {{"SameNodes_no", "No ", 0}, {"SameNodes_yes", "Yes ", 1}},
     &Builder::cmdSetSameNodes, 224},
    {"Checkpoint", nullptr,
     {{"Checkpoint_no", "No", 0}, {"Checkpoint_yes", "Yes", 1}, {"Checkpoint_interval", "Interval", 2}},
     &Builder::cmdSetCheckpoint, 222},
    {"RestartCkpt", "Start From Ckpt", {{"RestartCkpt_no", "No ", 0}, {"RestartCkpt_yes", "Yes ", 1}},
     &Builder::cmdSetRestartCkpt, 223},
    {"Coschedule", nullptr, {{"Coschedule_no", "No ", 0}, {"Coschedule_yes", "Yes ", 1}},
     &Builder::cmdSetCoschedule, 309},
};

// The codes start at 1, so 0 is free to mean that no model has been chosen; showing 0 switches the
// four toggles off.
RadioGroup NodeModelGroup{"node_model", "Select Parallel Model",
                          {{"NodeModel_TPN", "Tasks Per Node", 1},
                           {"NodeModel_TT", "Tasks With Uniform Blocking", 2},
                           {"NodeModel_Block", "Custom Blocking ", 3},
                           {"NodeModel_TaskGeom", "Custom Geometry", 4}},
                          nullptr, 204};
RadioGroup BlockingGroup{"Blocking", "Blocking ",
                         {{"None", "None", 1}, {"Integer", "Integer", 2}, {"Unlimited", "Unlimited", 3}},
                         nullptr, 214};
Widget blocking_input;  // the Integer toggle's "childinput"

// The Grallix dialog: how the partition is asked for, its fields, connection and rotation.
RadioGroup GXSelectGroup{"gx_select", nullptr,
                         {{"GX_BySize", "GX_BySize", 1}, {"GX_ByShape", "GX_ByShape", 2},
                          {"GX_ByPartition", "GX_ByPartition", 3}},
                         nullptr, 295};
RadioGroup GXConnectionGroup{"connection", nullptr,
                             {{"Torus", "Torus", 1}, {"Mesh", "Mesh", 2}, {"Prefer_Torus", "Prefer_Torus", 3}},
                             &Builder::cmdSetGXConnection, 301};
RadioGroup GXRotateGroup{"rotate", nullptr, {{"True", "True", 1}, {"False", "False", 2}}, &Builder::cmdSetGXRotate, 302};
BuildField GXFields[] = {
    {"size", nullptr, TEXT, &Builder::cmdSetGXSize, 304},
    {"shape", nullptr, TEXT, &Builder::cmdSetGXShape, 305},
    {"partition", nullptr, TEXT, &Builder::cmdSetGXPartition, 306},
    {"GXmemory", nullptr, TEXT, &Builder::cmdSetGXReqMemory, 308},
    {"GXrequirement", nullptr, TEXT, &Builder::cmdSetGXRequirement, 307},
};
// Places in GXFields, which must keep this order.
enum { GX_SIZE, GX_SHAPE, GX_PARTITION, GX_MEMORY, GX_REQUIREMENT };

// The MCM options dialog: memory affinity, adapter affinity and task distribution.
RadioGroup McmGroups[] = {
    {"MCM_MEM", nullptr, {{"MCM_MEM_REQ", "MCM_MEM_REQ", 0}, {"MCM_MEM_PREF", "MCM_MEM_PREF", 1},
                          {"MCM_MEM_NONE", "MCM_MEM_NONE", 2}}, &Builder::cmdSetMcm, 274},
    {"MCM_SNI", nullptr, {{"MCM_SNI_REQ", "MCM_SNI_REQ", 3}, {"MCM_SNI_PREF", "MCM_SNI_PREF", 4},
                          {"MCM_SNI_NONE", "MCM_SNI_NONE", 5}}, &Builder::cmdSetMcm, 275},
    {"MCM_ALLOC", nullptr, {{"MCM_DISTRIBUTE", "MCM_DISTRIBUTE", 6}, {"MCM_ACCUMULATE", "MCM_ACCUMULATE", 7}},
     &Builder::cmdSetMcm, 276},
};
// Null until the button beside Rset is pressed for the first time; set_toggles tests it before it
// shows the options.
Widget MCMopts_window;

// The network dialog: one frame per protocol, its switch, its adapter or network list, its
// three option groups and its two inputs.
struct Protocol {
  // Also the front part of the frame's widget names, such as "MPICB" and "MPItext", which sub()
  // puts together to find them again.
  const char* name;
  RadioGroup usage, mode, level;
  // The instances come first and the rCxt blocks second; bldCreate_Protocol and show_protocol rely
  // on that order.
  BuildField inputs[2];
  // The frame's form, its on/off switch, its adapter list and the switch for shared windows. The
  // last one is made for MPI and stays null for TRUX.
  Widget form = nullptr, ck = nullptr, cb = nullptr, share = nullptr;
};
// Both protocols use the same setters for usage, mode and level, so the codes must differ:
// "Shared" is 0 here and 2 under TRUX, and the levels are 0 to 2 here and 3 to 5 there.
Protocol MpiProtocol{"MPI",
                     {"MPI_Usage", "Adapter Usage", {{"MPI_Shared", "Shared", 0}, {"MPI_Not_Shared", "Not Shared", 1}},
                      &Builder::cmdSetNetUsage1, 191},
                     {"MPI_Mode", "Mode", {{"MPI_IP", "IP", 0}, {"MPI_US", "US ", 1}}, &Builder::cmdSetNetMode1, 192},
                     {"MPI_Level", "Communication Level",
                      {{"MPI_Low", "Low ", 0}, {"MPI_Average", "Average", 1}, {"MPI_High", "High", 2}},
                      &Builder::cmdSetNetSClass1, 215},
                     {{"MPI_Instances", "Instances ", TEXT, &Builder::cmdSetMpiInstances, 249},
                      {"MPI_RcxtBlocks", "rCxt Blocks ", TEXT, &Builder::cmdSetMpiRcxtBlocks, 277}}};
Protocol TruxProtocol{"TRUX",
                      {"TRUX_Usage", "Adapter Usage",
                       {{"TRUX_Shared", "Shared", 2}, {"TRUX_Not_Shared", "Not Shared", 3}}, &Builder::cmdSetNetUsage1,
                       191},
                      {"TRUX_Mode", "Mode", {{"TRUX_IP", "IP", 2}, {"TRUX_US", "US ", 3}}, &Builder::cmdSetNetMode1, 192},
                      {"TRUX_Level", "Communication Level",
                       {{"TRUX_Low", "Low ", 3}, {"TRUX_Average", "Average", 4}, {"TRUX_High", "High", 5}},
                       &Builder::cmdSetNetSClass1, 215},
                      {{"TRUX_Instances", "Instances ", TEXT, &Builder::cmdSetTruxInstances, 249},
                       {"TRUX_RcxtBlocks", "rCxt Blocks ", TEXT, &Builder::cmdSetTruxRcxtBlocks, 277}}};

// The custom geometry dialog of the last node count entered, and its node inputs.
Widget geometry_window;
// In node order, since the place in this list decides which node the typed tasks belong to. It is
// refilled whenever the geometry dialog is made anew.
std::vector<Widget> NodeTidInput;

// The multicluster file dialogs: row 0 the two headings, row i the local path "l<i>" and the
// remote path "r<i>".
struct ClusterFileDialog {
  bool output;
  const char* name;
  const char* local_head;
  const char* remote_head;
  int help;
  // Null until the dialog is opened for the first time, and then kept. The functions that clear or
  // fill rows test shell first, because left and right do not exist before it.
  Widget shell = nullptr, left = nullptr, right = nullptr;
};
// The input files must stay first and the output files second: cluster_dialog turns its flag
// straight into the index.
ClusterFileDialog Cluster_Dialogs[] = {
    {false, "clinfile", "Copy from local file                ", "... to remote file", 269},
    {true, "cloutfile", "Copy to local file                  ", "... from remote file", 268},
};
ClusterFileDialog& cluster_dialog(bool output) { return Cluster_Dialogs[output ? 1 : 0]; }

void Build_Size_Geometry(Widget, XtPointer, XtPointer);

// The rows of the dialogs: limits, checkpoint fields, and the text rows of the nodes dialog.
BuildField Limits[] = {
    {"cpu_limit", "Cpu Limit", TEXT, &Builder::cmdSetCpuLimit, 41},
    {"data_limit", "Data Limit", TEXT, &Builder::cmdSetDataLimit, 42},
    {"as_limit", "As Limit", TEXT, &Builder::cmdSetAsLimit, 322},
    {"nproc_limit", "Nproc Limit", TEXT, &Builder::cmdSetNprocLimit, 323},
    {"memlock_limit", "Memlock Limit", TEXT, &Builder::cmdSetMemlockLimit, 324},
    {"locks_limit", "Locks Limit", TEXT, &Builder::cmdSetLocksLimit, 325},
    {"nofile_limit", "Nofile Limit", TEXT, &Builder::cmdSetNofileLimit, 326},
    {"core_limit", "Core Limit", TEXT, &Builder::cmdSetCoreLimit, 43},
    {"rss_limit", "Rss Limit", TEXT, &Builder::cmdSetRssLimit, 46},
    {"file_limit", "File Limit", TEXT, &Builder::cmdSetFileLimit, 44},
    {"stack_limit", "Stack Limit", TEXT, &Builder::cmdSetStackLimit, 45},
    {"job_cpu_limit", "Job CPU Limit", TEXT, &Builder::cmdSetJobCPULimit, 148},
    {"wall_clock_limit", "Wall Clock Limit", TEXT, &Builder::cmdSetWallClockLimit, 169},
};
BuildField Ckpt[] = {
    {"ckpt_file", "Ckpt File", TEXT, &Builder::cmdSetCkptFile, 225},
    {"ckpt_dir", "Ckpt Directory", TEXT, &Builder::cmdSetCkptDir, 226},
    {"ckpt_exec_dir", "Ckpt Execute Directory", TEXT, &Builder::cmdSetCkptExecDir, 266},
    {"ckpt_time_limit", "Ckpt Time Limits", TEXT, &Builder::cmdSetCkptLimit, 227},
};
BuildField NodeFields[] = {
    {"min_nodes", "Min # of Nodes", TEXT, &Builder::cmdSetMinNode, 183},
    {"max_nodes", "Max # of Nodes", TEXT, &Builder::cmdSetMaxNode, 184},
    {"tasks_per_node", "Tasks Per Node ", TEXT, &Builder::cmdSetTasksPerNode, 186},
    {"total_tasks", "Total Tasks", TEXT, &Builder::cmdSetTotalTasks, 185},
    {"task_geometry", "Task Geometry", TEXT, &Builder::cmdSetTaskGeometry, 205, "Create_Geometry",
     "Set Geometry", Build_Size_Geometry},
};
// Places in NodeFields. The columns of the table in Build_NodeModel and the loop that makes the
// rows in fill_dialog follow this order as well.
enum { MIN_NODES, MAX_NODES, TASKS_PER_NODE, TOTAL_TASKS, TASK_GEOMETRY };

void Build_Feature_Choices(Widget, XtPointer, XtPointer);
void Build_Pool_Choices(Widget, XtPointer, XtPointer);
// The items of the requirements and of the preferences, then the free-form part: the two
// dialogs have the same rows over their own setters.
struct ExprItem {
  const char* name;
  const char* label;
  TextSetter req, prf;
  int help;
};
// The order is fixed in two other places: FEATURES and POOL below, and the numbered pairs in
// Set_Fields. The free-form row that expression_rows adds gets number 11 after the items 0 to 10.
const ExprItem Expr_Items[] = {
    {"Architecture", nullptr, &Builder::cmdSetReqArchitecture, &Builder::cmdSetPrfArchitecture, 32},
    {"OpSys", "Operating System", &Builder::cmdSetReqOpSys, &Builder::cmdSetPrfOpSys, 33},
    {"Disk", nullptr, &Builder::cmdSetReqDisk, &Builder::cmdSetPrfDisk, 34},
    {"Memory", nullptr, &Builder::cmdSetReqMemory, &Builder::cmdSetPrfMemory, 35},
    {"LargePageMemory", "Large Page Memory", &Builder::cmdSetReqLargeMemory, &Builder::cmdSetPrfLargeMemory, 246},
    {"TotalMemory", "Total Memory", &Builder::cmdSetReqTotalMemory, &Builder::cmdSetPrfTotalMemory, 247},
    {"Machines", nullptr, &Builder::cmdSetReqMachine, &Builder::cmdSetPrfMachine, 36},
    {"Features", nullptr, &Builder::cmdSetReqFeature, &Builder::cmdSetPrfFeature, 37},
    {"Pool", nullptr, &Builder::cmdSetReqPool, &Builder::cmdSetPrfPool, 129},
    {"ZQ_Version", "ZQ Version", &Builder::cmdSetReqZQ_Version, &Builder::cmdSetPrfZQ_Version, 203},
    {"Connectivity", nullptr, &Builder::cmdSetReqConnectivity, &Builder::cmdSetPrfConnectivity, 256},
};
// Counted from 0 in Expr_Items: "Features" is the eighth entry and "Pool" the ninth.
enum { FEATURES = 7, POOL = 8 };

// One input per configured consumable resource, read by the dialog's Save (not by the commit).
std::vector<BuildField> Resources_array;
std::vector<std::string> resource_row_names;  // the rows' widget names, kept for their life

// Both dialogs come from one item list, so a new item appears in the requirements and in the
// preferences at once and needs a setter for each of them.
std::vector<BuildField> expression_rows(bool req) {
  std::vector<BuildField> rows;
  for (const ExprItem& i : Expr_Items) rows.push_back({i.name, i.label, TEXT, req ? i.req : i.prf, i.help});
  // The two rows with a "Choices" button get it after the loop. The names differ between the
  // dialogs, so each button can have its own label line.
  rows[FEATURES].button = req ? "Req_Feature_Choice" : "Prf_Feature_Choice";
  rows[POOL].button = req ? "Req_Pool_Choice" : "Prf_Pool_Choice";
  for (int i : {FEATURES, POOL}) {
    rows[i].button_label = "Choices";
    rows[i].button_cb = i == FEATURES ? Build_Feature_Choices : Build_Pool_Choices;
  }
  if (req)
    rows.push_back({"Requirement", nullptr, TEXT, &Builder::cmdSetRequirement, 131});
  else
    rows.push_back({"Preference", nullptr, TEXT, &Builder::cmdSetPreference, 132});
  return rows;
}
// Filled once when the program starts and not resized later, so the pointers and references to
// rows taken elsewhere stay good.
std::vector<BuildField> Requirements = expression_rows(true), Preferences = expression_rows(false);

// The dialogs behind the button column: made, unshown, with the window; a press shows them.
struct DialogButton {
  const char* name;
  const char* label;
  // The key by which dialog_named, fill_dialog and dialog_help recognise the dialog; name belongs
  // to the button in the column instead.
  const char* dialog;
  int help;
  Widget shell = nullptr;
};
DialogButton Other_Job_Information[] = {
    {"Nodes", nullptr, "nodes", 179},         {"Network", nullptr, "network", 180},
    {"Requirements", nullptr, "requirements", 18}, {"Resources", nullptr, "resources", 216},
    {"Preferences", nullptr, "preferences", 16}, {"Limits", nullptr, "limits", 20},
    {"Ckpt", "Checkpoint Fields", "ckpt", 229}, {"Grallix", "Grallix", "gx", 294},
};
// Must match the table above. BuildJob takes both the number of buttons and the height divisions
// of the column from it.
constexpr int kDialogButtons = 8;

// Null for a name that is no button's dialog; callers test the result together with its shell
// before they show or hide anything.
DialogButton* dialog_named(const char* which) {
  for (DialogButton& d : Other_Job_Information)
    if (strcmp(d.dialog, which) == 0) return &d;
  return nullptr;
}

// ---- texts of fields ----
std::string field_text(Widget w) {
  // A row whose dialog has not been made reads as empty text.
  if (w == nullptr) return "";
  char* t = nullptr;
  // A combo box keeps its text in a child of its own, so that child is asked rather than the combo
  // box itself.
  if (XmIsComboBox(w)) {
    Widget tf = nullptr;
    XtVaGetValues(w, XmNtextField, &tf, nullptr);
    if (tf) t = XmTextFieldGetString(tf);
  } else if (XmIsTextField(w)) {
    t = XmTextFieldGetString(w);
  } else if (XmIsText(w)) {
    t = XmTextGetString(w);
  }
  std::string out = t ? t : "";
  // Motif hands out a copy that the caller must free; null is accepted when nothing was read.
  XtFree(t);
  return out;
}

void set_field_text(Widget w, const std::string& text) {
  // Anything but a text field is left alone, null included, so the clearing loops can run over
  // whole tables without looking at the kind of row or at whether it has been made.
  if (w && XmIsTextField(w)) XmTextFieldSetString(w, const_cast<char*>(text.c_str()));
}

// Selects a list field's item by its text (nothing when the list has no such item).
void select_item(Widget combo, const std::string& text) {
  if (combo == nullptr) return;
  XmString x = xms(text);
  XmComboBoxSelectItem(combo, x);
  XmStringFree(x);
}

// Null before the group has been made and for a value that none of its toggles has.
Widget toggle_of(RadioGroup& r, int value) {
  if (r.widget == nullptr) return nullptr;
  for (const Toggle& t : r.toggles)
    if (t.value == value) return XtNameToWidget(r.widget, t.name);
  return nullptr;
}

// A value that fits no toggle switches the whole group off, which is how -1 is used. The closing
// False keeps the change callbacks quiet: showing a step must not write into the step.
void set_toggle(RadioGroup& r, int value) {
  if (r.widget == nullptr) return;
  for (const Toggle& t : r.toggles)
    if (Widget w = XtNameToWidget(r.widget, t.name)) XmToggleButtonSetState(w, t.value == value, False);
}

bool yes(const std::string& s) { return strcasecmp(s.c_str(), "yes") == 0; }

Widget button_of(const char* name) { return fr3 ? XtNameToWidget(fr3, name) : nullptr; }

// ---- the window's side of the builder ----
Proc* conv_zps_user;  // the step whose requirements named "zps_user", until its protocol is chosen
void build_adapter_to_network(const std::string& adapter);
struct Protocol;
bool toggle_on(Widget check_box);
int set_get_net(Protocol& p);
void clear_protocol(Protocol& p);
Widget bldCreate_Protocol(Widget frame, Protocol& p, int help);
void show_protocol(Protocol& p, const std::string& network, const std::string& usage, const std::string& mode,
                   const std::string& level, const std::string& instances, const std::string& rcxt);
ClusterFileDialog* cluster_dialog_named(const char* name) {
  for (ClusterFileDialog& d : Cluster_Dialogs)
    if (strcmp(d.name, name) == 0) return &d;
  return nullptr;
}
void build_set_cluster_file(ClusterFileDialog& d, int i, const std::string& entry);
void clear_cluster_files(ClusterFileDialog& d);
int build_restore_resources(const std::string& text);
void bldManageCkpt();
void Build_NodeModel(int model);
void Build_Blocking(int kind);
void Build_GX_Select(int request);
void gx_sensitivity(int request);
void show_mcm_toggles();
int press_enter();
void Builder_Clear();
void Set_Fields();
void set_toggles();

// Help panels for a few of the builder's message numbers; other numbers give 0.
int help_of_message(int number) {
  switch (number) {
    case 28: return 141;
    case 29: return 142;
    case 30: return 145;
    case 31: return 146;
    case 25: return 109;
    default: return 0;
  }
}

// One record serves the OK, the Cancel and the destroy callback of a dialog. Only free_answer
// deletes it, so it goes exactly once, also when the dialog is destroyed without an answer.
struct Answer {
  std::function<void()> ok, cancel;
};
void answer_cb(Widget w, XtPointer data, XtPointer call) {
  auto* a = static_cast<Answer*>(data);
  auto* cbs = static_cast<XmAnyCallbackStruct*>(call);
  // The chosen function is copied out first, because destroying the dialog releases the record
  // that holds it. Any reason other than OK counts as a cancel.
  std::function<void()> fn = cbs && cbs->reason == XmCR_OK ? a->ok : a->cancel;
  // Answered once: the dialog goes, and its record with it.
  XtDestroyWidget(XtParent(w));
  if (fn) fn();
}
void free_answer(Widget, XtPointer data, XtPointer) { delete static_cast<Answer*>(data); }

// Messages can come up while only the submit window has been opened; they then hang on the
// program's top window.
Widget parent_window() { return job_build_window ? job_build_window : toplevel; }

// A dialog of the builder window: its shell (hidden when closed) and the work area over a row
// of actions.
Widget builder_dialog(const char* name, const XwActionItem* actions, int count, Widget& shell) {
  // The new shell is stored through the reference in the caller's own record. A later press finds
  // it there and shows this dialog again instead of making a second one.
  shell = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, job_build_window, nullptr);
  tkSetCloseCallback(shell, tkDialog_Popdown, nullptr);
  // The callers fill the returned work area first and manage it afterwards, so that it is laid out
  // once with its rows in place.
  return tkCreate_Custom_Dialogue(shell, name, actions, count, false);
}

// A warning dialog that asks before an action; on_ok runs when confirmed.
void warning(const char* name, const char* title, const std::string& text, std::function<void()> on_ok,
             int help) {
  XmString m = xms(text);
  Arg a[2];
  int n = 0;
  XtSetArg(a[n], XmNmessageString, m), ++n;
  Widget d = XmCreateWarningDialog(parent_window(), const_cast<char*>(name), a, n);
  XmStringFree(m);
  // The title belongs to the dialog's shell, which is the parent of the message box.
  XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
  // There is no function for Cancel: answer_cb then just removes the dialog.
  auto* ans = new Answer{std::move(on_ok), nullptr};
  XtAddCallback(d, XmNokCallback, answer_cb, ans);
  XtAddCallback(d, XmNcancelCallback, answer_cb, ans);
  XtAddCallback(d, XmNdestroyCallback, free_answer, ans);
  // Without a help panel to show, the Help button is taken away.
  if (help > 0)
    XtAddCallback(d, XmNhelpCallback, tkHelp, data_of(help));
  else
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
}

// How the builder reaches back to the window. make_core gives it a pointer to one object of this
// class, and through it the builder reports messages, asks questions and has fields read or shown.
class WindowUi : public BuilderUi {
 public:
  void message(int, int, const std::string& text) override {
    // The text is passed as an argument and not as the format, so a percent sign in a typed value
    // stays an ordinary character.
    xzorq_dprintf(0x81, "%s", text.c_str());
  }
  void dialog(const char* kind, const char* over, int, int number, const std::string& text) override {
    // An error appears over the dialog it belongs to when that dialog has been made, and over the
    // builder window otherwise. Information goes over the builder window in either case, and
    // "over" then serves as the dialog's name.
    if (strcmp(kind, "info") == 0)
      tkInformationDialogue(parent_window(), over, cat_text(34, 102, "Information"), text.c_str(),
                            nullptr, nullptr, help_of_message(number));
    else if (strcmp(over, "tgeometry") == 0 && geometry_window)
      tkErrorDialogue(geometry_window, "error", cat_text(34, 103, "Error"), text.c_str(), nullptr, nullptr,
                      nullptr, nullptr, 208);
    else if (DialogButton* d = strcmp(over, "nodes") == 0 ? dialog_named("nodes") : nullptr; d && d->shell)
      tkErrorDialogue(d->shell, "error", cat_text(34, 103, "Error"), text.c_str(), nullptr, nullptr, nullptr,
                      nullptr, 205);
    else if (ClusterFileDialog* d = cluster_dialog_named(over); d && d->shell)
      tkErrorDialogue(d->shell, "error", cat_text(34, 103, "Error"), text.c_str(), nullptr, nullptr, nullptr,
                      nullptr, d->help);
    else
      tkErrorDialogue(parent_window(), "error", cat_text(34, 103, "Error"), text.c_str(), nullptr,
                      nullptr, nullptr, nullptr, help_of_message(number));
  }
  void clusterFileRow(bool output, int row, const std::string& text) override {
    // Nothing to update before the dialog exists; opening it fills the rows from the step.
    if (cluster_dialog(output).shell) build_set_cluster_file(cluster_dialog(output), row, text);
  }
  void question(int title_number, int text_number, const std::string& text, std::function<void()> on_ok,
                std::function<void()> on_cancel) override {
    // The record must outlive this call, because the answer comes later from the event loop. As in
    // warning(), the destroy callback added below releases it.
    auto* ans = new Answer{std::move(on_ok), std::move(on_cancel)};
    // Only the number of the submit question gets the submit title; any other number is treated as
    // a save.
    const char* title = cat_text(34, title_number, title_number == 63 ? "Continue Submit" : "Continue Save");
    Widget d = tkQuestionDialogue(parent_window(), "verify", title,
                                  cat_text(34, text_number, text.c_str()), answer_cb, ans, answer_cb, ans);
    XtAddCallback(d, XmNdestroyCallback, free_answer, ans);
  }
  void openDialog(const char* which) override {
    if (DialogButton* d = dialog_named(which); d && d->shell) XtPopup(d->shell, XtGrabNone);
  }
  void sensitize(const char* what, bool on) override {
    // The button exists once the window has been made, so a call before that has no effect.
    if (strcmp(what, "mcm_button") == 0 && row("Rset").button_widget)
      XtSetSensitive(row("Rset").button_widget, on);
    // User space mode has a communication level.
    Protocol* p = strcmp(what, "mpi_us_inputs") == 0 ? &MpiProtocol : strcmp(what, "trux_us_inputs") == 0 ? &TruxProtocol : nullptr;
    // The parent is greyed, so that the label goes grey together with the toggles.
    if (p && p->level.widget) XtSetSensitive(XtParent(p->level.widget), on);
  }
  void clusterFileField(bool output, const std::string& text) override {
    set_field_text(row(output ? "ClusterOutput" : "ClusterInput").widget, text);
  }
  void submitCluster(const std::string& list) override {
    // The action button lies somewhere below the window; the star finds it at any depth.
    Widget b = job_build_window ? XtNameToWidget(job_build_window, "*Submit") : nullptr;
    if (b == nullptr) return;
    std::string label;
    // The label follows the cluster choice: "any" has its own text, a list of names is shown in
    // the label, and an empty list brings the plain "Submit" back.
    if (strcasecmp(list.c_str(), "any") == 0)
      label = cat_text(34, 155, "Submit to any cluster");
    else if (!list.empty())
      label = zqb_format(cat_text(34, 156, "Submit to\n%1$s "), {list});
    else
      label = cat_text(34, 87, "Submit");
    XmString x = xms(label);
    XtVaSetValues(b, XmNlabelString, x, nullptr);
    XmStringFree(x);
  }
  std::string windowField(const char* name) override {
    // Gives what is typed at this moment, which may differ from the step's value until press_enter
    // commits it. An unknown name reads as empty.
    if (strcmp(name, "node_min") == 0) return field_text(NodeFields[MIN_NODES].widget);
    if (strcmp(name, "node_max") == 0) return field_text(NodeFields[MAX_NODES].widget);
    if (strcmp(name, "total_tasks") == 0) return field_text(NodeFields[TOTAL_TASKS].widget);
    if (strcmp(name, "blocking") == 0) return field_text(blocking_input);
    return "";
  }
  void manageCkpt() override { bldManageCkpt(); }
  void commitWindow() override { press_enter(); }
  void clearWindow() override { Builder_Clear(); }
  void showStep() override { Set_Fields(); }
  void showToggles() override { set_toggles(); }
};
WindowUi window_ui;

bool run_through_runner(const std::vector<std::string>& argv, std::function<void(int)> done) {
  struct Done : XwCompletion {
    std::function<void(int)> fn;
  };
  // The record lives until the command has finished and deletes itself in its own done function.
  // When the command cannot be started, that function does not run, so the record is deleted here
  // and the caller learns of it by the false result.
  auto* c = new Done;
  c->fn = std::move(done);
  c->done = [](XwCompletion* x) {
    auto* d = static_cast<Done*>(x);
    if (d->fn) d->fn(0);
    delete d;
  };
  if (!tkSystem(argv, c)) {
    delete c;
    return false;
  }
  return true;
}

// The builder's records exist from the first use of the builder or the submit window on.
void make_core() {
  // Both windows call this, and a second call must keep the builder together with the job being
  // edited.
  if (builder) return;
  BuilderEnv env;
  // An empty setting counts as the default scheduler, so the later comparisons with "ZQ_DEFAULT"
  // need no special case.
  env.scheduler_type = config_info.scheduler_type.empty() ? "ZQ_DEFAULT" : config_info.scheduler_type;
  env.prompt = app_data.prompt;
  env.user_name = MyUserName;
  builder = std::make_unique<Builder>(&window_ui, env);
  // The writer and the reader take the builder by reference, which is why it is made above them.
  writer = std::make_unique<JobWriter>(*builder);
  writer->runner = run_through_runner;
  writer->refresh_jobs = [] {
    // Looked up at each call instead of being copied here, so the hook may still be null now and
    // be set later.
    if (submit_refresh) submit_refresh();
  };
  reader = std::make_unique<JobReader>(*builder);
  reader->consumable_resources = !builder_info.resources.empty();
  // The reader expects true for success, while the function answers 0 for it.
  reader->restore_resources = [](const std::string& t) { return build_restore_resources(t) == 0; };
  // While a file is read the step being read is the truth: the frames show it afterwards.
  reader->network_toggle_on = [] { return builder->is_net_set(); };
  // Called with the adapter found in a requirement, it turns that adapter into the step's network
  // or leaves a question to be asked after the reading.
  reader->expr.adapter_to_network = build_adapter_to_network;
}

// ---- commit, show, clear ----
int press_enter() {
  // Commits the typed text into the current step. Saving, submitting and viewing call this first,
  // since text fields do not report each change by themselves. The result is the number of
  // switched-on protocols without an adapter or network, and 0 when there is no window.
  if (!builder || !job_build_window) return 0;
  // Starts this commit with a clean slate, so that the flag afterwards speaks of the fields as
  // they are now.
  builder->found_errors = 0;
  builder->resetDialogFlags();
  auto commit = [](BuildField& f) {
    // Lists have handed over their value when it was picked, and some rows have no setter. A row
    // without a widget must be skipped as well: committing it would put an empty text over the
    // step's value.
    if (f.kind != TEXT || f.widget == nullptr || f.set == nullptr) return;
    const std::string t = field_text(f.widget);
    (builder.get()->*f.set)(t.c_str());
  };
  for (BuildField& f : Basic_Job_Information) commit(f);
  for (BuildField& f : Requirements) commit(f);
  for (BuildField& f : Preferences) commit(f);
  for (BuildField& f : Limits) commit(f);
  for (BuildField& f : NodeFields) commit(f);
  for (BuildField& f : GXFields) commit(f);
  // The number of the Integer toggle is no row of a table, so it is committed by itself.
  if (blocking_input) builder->cmdSetBlockingInteger(field_text(blocking_input).c_str());
  int refused = 0;
  // Kept for the test below. When the network dialog has not been made, the switch counts as off
  // and the step's network settings are not touched.
  const bool mpi_on = toggle_on(MpiProtocol.ck);
  if (mpi_on) refused += set_get_net(MpiProtocol);
  if (toggle_on(TruxProtocol.ck)) {
    // The default scheduler takes one protocol. A second one is reported and marks the commit as
    // faulty, but its fields are still committed, so the step agrees with what the window shows.
    if (mpi_on && strcasecmp(builder->env.scheduler_type.c_str(), "ZQ_DEFAULT") == 0) {
      xzorq_dprintf(0x81, 30, 4, "%1$s: 2544-853 The default scheduler does not support multiple adapter requirements.\n",
                    MyName.c_str());
      builder->found_errors = 1;
    }
    refused += set_get_net(TruxProtocol);
  }
  for (BuildField& f : Ckpt) commit(f);
  builder->resetDialogFlags();
  return refused;
}

void set_default_toggles() {
  // -1 fits no toggle and so clears the groups. The job type is spared, because it comes from
  // BuildJob or from the step and has no default here.
  for (RadioGroup& r : Radio_Groups)
    if (&r != &Radio_Groups[JOBTYPE]) set_toggle(r, -1);
  set_toggle(NodeModelGroup, -1);
  set_toggle(BlockingGroup, -1);
  for (RadioGroup* g : {&GXSelectGroup, &GXConnectionGroup, &GXRotateGroup, &McmGroups[0], &McmGroups[1], &McmGroups[2]})
    set_toggle(*g, -1);
  // Only the rows' sensitivity: the request stays the step's until the user chooses another.
  gx_sensitivity(0);
  // The groups shown with a value by default are Complete, No, No and No. set_toggle changes the
  // display alone; Build_Dialogue_Defaults gives the step the matching values itself.
  set_toggle(Radio_Groups[NOTIFY], 1);
  set_toggle(Radio_Groups[RESTART], 0);
  set_toggle(Radio_Groups[CHECKPOINT], 0);
  set_toggle(Radio_Groups[COSCHEDULE], 0);
}

void set_toggles() {
  if (!builder) return;
  // Shows the codes of the current step without changing it through the toggles, since set_toggle
  // does not notify.
  const Proc& p = *builder->BuilderProcs;
  set_toggle(Radio_Groups[JOBTYPE], p.job_type_code);
  set_toggle(Radio_Groups[NOTIFY], p.notification);
  set_toggle(Radio_Groups[CHECKPOINT], p.checkpoint);
  // The step keeps this setting as a word. Anything but "yes", in either case of letters and empty
  // too, is shown as "No".
  set_toggle(Radio_Groups[RESTART], yes(p.restart) ? 1 : 0);
  set_toggle(Radio_Groups[RESTARTCKPT], yes(p.restart_from_ckpt) ? 1 : 0);
  set_toggle(Radio_Groups[SAMENODES], yes(p.restart_on_same_nodes) ? 1 : 0);
  set_toggle(Radio_Groups[COSCHEDULE], p.coschedule);
  set_toggle(NodeModelGroup, p.node_model);
  // Also decides which rows of the nodes dialog can be used, so it has to follow whenever another
  // step is shown. It hands the same model back to the builder.
  Build_NodeModel(p.node_model);
  set_toggle(BlockingGroup, p.blocking_kind);
  set_toggle(GXSelectGroup, p.gx_request);
  set_toggle(GXConnectionGroup, p.gx_connection);
  set_toggle(GXRotateGroup, p.gx_rotate);
  gx_sensitivity(p.gx_request);
  // The options dialog may not have been made; when it is opened it reads the step itself.
  if (MCMopts_window) show_mcm_toggles();
}

void Builder_Clear() {
  // Empties what is displayed, the dialogs included, so that nothing of one step stays visible in
  // the next. The plain field rows are cleared without telling the builder.
  for (BuildField& f : Basic_Job_Information) {
    if (f.widget == nullptr) continue;
    if (f.kind == TEXT)
      set_field_text(f.widget, "");
    else
      select_item(f.widget, " ");
  }
  // Works for the arrays as well as for the vectors of rows.
  auto empty = [](auto& table) {
    for (BuildField& f : table) set_field_text(f.widget, "");
  };
  empty(Requirements);
  empty(Preferences);
  empty(Resources_array);
  empty(Limits);
  empty(Ckpt);
  empty(NodeFields);
  empty(GXFields);
  for (ClusterFileDialog& d : Cluster_Dialogs) clear_cluster_files(d);
  if (MpiProtocol.share)
    if (Widget t = XtNameToWidget(MpiProtocol.share, "button_0")) XmToggleButtonSetState(t, False, True);
  clear_protocol(MpiProtocol);
  clear_protocol(TruxProtocol);
  set_field_text(blocking_input, "");
  if (script_window) XmTextSetString(script_window, const_cast<char*>(""));
  // The groups come last and fall back to the starting display, not to the values of a step.
  set_default_toggles();
}

void Set_Fields() {
  if (!builder || !job_build_window) return;
  // Clearing has to come first: the lines below write only values that the step has, so a field it
  // leaves empty would otherwise go on showing the text of the step before.
  Builder_Clear();
  const Proc& p = *builder->BuilderProcs;
  auto text = [](const char* name, const std::string& v) {
    if (!v.empty()) set_field_text(row(name).widget, v);
  };
  // Lists are set by the text of the item; a value that is not among the items changes nothing.
  auto item = [](const char* name, const std::string& v) {
    if (!v.empty()) select_item(row(name).widget, v);
  };
  text("Executable", p.executable);
  text("Arguments", p.arguments);
  text("Stdin", p.input);
  text("Stdout", p.output);
  text("Stderr", p.error);
  // The window's field shows the first entry; the others are seen in the cluster file dialog. Both
  // the count and the vector are tested before the first entry is taken.
  if (p.cluster_input_count > 0 && !p.cluster_input_file.empty())
    text("ClusterInput", p.cluster_input_file[0]);
  if (p.cluster_output_count > 0 && !p.cluster_output_file.empty())
    text("ClusterOutput", p.cluster_output_file[0]);
  text("Workdir", p.initialdir);
  text("NotifyUser", p.notify_user);
  text("StartDate", p.start_date);
  text("StartTime", p.start_time);
  // A negative priority means none was given, so 0 is a real value and is shown.
  if (p.user_priority >= 0) text("Priority", std::to_string(p.user_priority));
  text("ImageSize", p.image_size);
  text("Class", p.class_);
  item("Hold", p.hold);
  text("AccountNo", p.owner.account_no);
  text("Environment", p.environment);
  text("Shell", p.shell);
  item("Group", p.group);
  text("StepName", p.step_name);
  text("Depend", p.dependency);
  // Code 0 is the blank item, which clearing has already selected.
  if (p.large_page != 0) item("LargePage", zqb_large_page_item(p.large_page));
  item("BulkXfer", p.bulkxfer);
  item("NodeUsage", p.node_usage);
  item("SMT", p.smt);
  text("Comment", p.comment);
  // Pairs each row with its member of the step by the row's place, so these numbers must follow
  // the tables: Limits[7] is "Core Limit" and gets p.core_limit. Inserting a row in a table shifts
  // the pairs after it. The references copy nothing and are used up in the loop below.
  const struct {
    BuildField& f;
    const std::string& v;
  } dialog_texts[] = {
      {Limits[0], p.cpu_limit},      {Limits[1], p.data_limit},      {Limits[2], p.as_limit},
      {Limits[3], p.nproc_limit},    {Limits[4], p.memlock_limit},   {Limits[5], p.locks_limit},
      {Limits[6], p.nofile_limit},   {Limits[7], p.core_limit},      {Limits[8], p.rss_limit},
      {Limits[9], p.file_limit},     {Limits[10], p.stack_limit},    {Limits[11], p.job_cpu_limit},
      {Limits[12], p.wall_clock_limit}, {Ckpt[0], p.ckpt_file},      {Ckpt[1], p.ckpt_dir},
      {Ckpt[2], p.ckpt_execute_dir}, {Ckpt[3], p.ckpt_time_limit},   {NodeFields[TOTAL_TASKS], p.total_tasks},
      {NodeFields[TASK_GEOMETRY], p.task_geometry}, {NodeFields[TASKS_PER_NODE], p.tasks_per_node},
      {Requirements[0], p.ReqArchitecture}, {Requirements[1], p.ReqOpSys},     {Requirements[2], p.ReqDisk},
      {Requirements[3], p.ReqMemory},       {Requirements[4], p.ReqLargeMemory}, {Requirements[5], p.ReqTotalMemory},
      {Requirements[6], p.ReqMachine},      {Requirements[7], p.ReqFeature},  {Requirements[8], p.ReqPool},
      {Requirements[9], p.ReqZQ_Version},   {Requirements[10], p.ReqConnectivity}, {Requirements[11], p.Requirement},
      {Preferences[0], p.PrfArchitecture},  {Preferences[1], p.PrfOpSys},     {Preferences[2], p.PrfDisk},
      {Preferences[3], p.PrfMemory},        {Preferences[4], p.PrfLargeMemory}, {Preferences[5], p.PrfTotalMemory},
      {Preferences[6], p.PrfMachine},       {Preferences[7], p.PrfFeature},   {Preferences[8], p.PrfPool},
      {Preferences[9], p.PrfZQ_Version},    {Preferences[10], p.PrfConnectivity}, {Preferences[11], p.Preference},
  };
  for (const auto& d : dialog_texts)
    if (!d.v.empty()) set_field_text(d.f.widget, d.v);
  // A negative node count means that none was given.
  if (p.node_min >= 0) set_field_text(NodeFields[MIN_NODES].widget, std::to_string(p.node_min));
  if (p.node_max >= 0) set_field_text(NodeFields[MAX_NODES].widget, std::to_string(p.node_max));
  if (!p.blocking.empty()) set_field_text(blocking_input, p.blocking);
  if (!p.resources.empty()) build_restore_resources(p.resources);
  // The switch of a protocol is set only for a step that uses it, because the commit at the end
  // reads the switch to decide whether to commit that network.
  if (!p.mpi_protocol.empty())
    show_protocol(MpiProtocol, p.mpi_network, p.mpi_usage, p.mpi_mode, p.mpi_comm_level, p.mpi_instances,
                  p.mpi_rcxtblocks);
  if (!p.trux_protocol.empty())
    show_protocol(TruxProtocol, p.trux_network, p.trux_usage, p.trux_mode, p.trux_comm_level, p.trux_instances,
                  p.trux_rcxtblocks);
  if (p.mpi_trux && MpiProtocol.share)
    if (Widget t = XtNameToWidget(MpiProtocol.share, "button_0")) XmToggleButtonSetState(t, True, True);
  // The Grallix request's own field too, so that committing the shown step keeps it.
  if (p.gx_size > 0) set_field_text(GXFields[GX_SIZE].widget, std::to_string(p.gx_size));
  // The three sizes go back into the form in which they are typed: 4, 4 and 8 become "4x4x8". A
  // first size of 0 means there is no shape.
  if (p.gx_shape[0] > 0)
    set_field_text(GXFields[GX_SHAPE].widget, std::to_string(p.gx_shape[0]) + "x" + std::to_string(p.gx_shape[1]) +
                                                  "x" + std::to_string(p.gx_shape[2]));
  if (!p.gx_partition.empty()) set_field_text(GXFields[GX_PARTITION].widget, p.gx_partition);
  if (!p.GXReqMemory.empty()) set_field_text(GXFields[GX_MEMORY].widget, p.GXReqMemory);
  if (!p.GXRequirement.empty()) set_field_text(GXFields[GX_REQUIREMENT].widget, p.GXRequirement);
  // Comes after the texts and gives the rows of the nodes and Grallix dialogs the sensitivity that
  // fits this step.
  set_toggles();
  // Reads the fields back into the step just as if they had been typed. A member with a text field
  // therefore needs its line above: without it the empty field would be committed over the step's
  // value.
  press_enter();
}

// ---- field callbacks ----
void build_jobtype(int code);

void radio_changed(Widget w, XtPointer group, XtPointer call) {
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  // A click in a radio box brings two calls, one for the toggle going off and one for the toggle
  // going on. Only the second carries the choice.
  if (!builder || cbs == nullptr || !cbs->set) return;
  RadioGroup& r = *static_cast<RadioGroup*>(group);
  // The toggle knows just its name, so the code is looked up in the group; a name that is not
  // there is ignored.
  int value = -1;
  for (const Toggle& t : r.toggles)
    if (strcmp(t.name, XtName(w)) == 0) value = t.value;
  if (value < 0) return;
  // The groups without a setter are recognised by address. Their functions also grey or free the
  // rows that depend on the choice.
  if (&r == &Radio_Groups[JOBTYPE])
    build_jobtype(value);
  else if (&r == &NodeModelGroup)
    Build_NodeModel(value);
  else if (&r == &BlockingGroup)
    Build_Blocking(value);
  else if (&r == &GXSelectGroup)
    Build_GX_Select(value);
  else
    (builder.get()->*r.set)(value);
}

void list_selected(Widget, XtPointer which, XtPointer call) {
  auto* cbs = static_cast<XmComboBoxCallbackStruct*>(call);
  if (!builder || cbs == nullptr) return;
  // The place is the one given when the row was made. Rows of the dialogs are made with -1, but
  // they are text rows and do not get this callback.
  BuildField& f = Basic_Job_Information[value_of(which)];
  if (cbs->reason == XmCR_NO_MATCH && f.kind == LIST) {
    // An empty entry is no mistake and passes quietly; other text that is not in the list is
    // reported and the step keeps its value.
    if (!from_xms(cbs->item_or_text).empty())
      tkErrorDialogue(parent_window(), "error", cat_text(34, 103, "Error"),
                      cat_text(33, 123, "2539-007 Not a valid selection.  Field is not set."), nullptr,
                      nullptr, nullptr, nullptr, f.help);
    return;
  }
  if (cbs->reason != XmCR_SELECT) return;
  // The blank item " " is handed on as null rather than as a text of one blank.
  const std::string t = from_xms(cbs->item_or_text);
  if (f.set == nullptr) {
    // The large page list: the item's place is the step's code (0 for the blank item).
    int place = 0;
    // "Mandatory" stands at place 2 and so gives code 2; the order of the items in the table is
    // therefore part of the meaning.
    for (size_t i = 0; i < f.items.size(); ++i)
      if (t == f.items[i]) place = static_cast<int>(i);
    builder->cmdSetLargePage(place);
    return;
  }
  (builder.get()->*f.set)(t == " " ? nullptr : t.c_str());
}

// Enter in a field moves on, as Tab does.
void next_field(Widget w, XtPointer, XtPointer) { XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP); }

void class_selected_cb(Widget w, XtPointer, XtPointer call) {
  auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
  // The dialog stays open for another try when the typed name is not in the list.
  if (cbs && cbs->reason == XmCR_NO_MATCH) return;
  const std::string chosen = cbs ? from_xms(cbs->value) : "";
  // Takes the first word; without a blank, find gives npos and substr keeps the whole text. The
  // name goes into the field here and reaches the step with the next commit.
  const size_t end = chosen.find(' ');
  set_field_text(row("Class").widget, chosen.substr(0, end));
  XtDestroyWidget(XtParent(w));
}
void destroy_dialog(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

std::vector<std::string> output_lines(const std::vector<std::string>& pieces) {
  std::string all;
  // The pieces are joined first, because a piece of captured output may end in the middle of a
  // line.
  for (const std::string& p : pieces) all += p;
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    // A last line without a newline still counts, while a newline at the very end adds no empty
    // line: "a\n\nb\n" gives "a", "" and "b".
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// A list to choose one of names from, made anew each time; a typed name that is not in the
// list goes to the OK callback as a no-match.
void choices_box(Widget parent, const char* name, const char* title, const char* list_label,
                 const std::vector<std::string>& names, XtCallbackProc ok, XtPointer ok_data, int help) {
  // These strings are needed until the dialog has been created with its own copies, and they are
  // released right after that.
  std::vector<XmString> items;
  for (const std::string& n : names) items.push_back(xms(n));
  XmString label = xms(list_label);
  Arg a[4];
  int n = 0;
  XtSetArg(a[n], XmNlistLabelString, label), ++n;
  XtSetArg(a[n], XmNlistItems, items.data()), ++n;
  XtSetArg(a[n], XmNlistItemCount, static_cast<int>(items.size())), ++n;
  XtSetArg(a[n], XmNmustMatch, True), ++n;
  Widget d = XmCreateSelectionDialog(parent, const_cast<char*>(name), a, n);
  XmStringFree(label);
  for (XmString x : items) XmStringFree(x);
  XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
  XtAddCallback(d, XmNokCallback, ok, ok_data);
  // Both outcomes go to the same function, which tells them apart by the reason in the call data.
  XtAddCallback(d, XmNnoMatchCallback, ok, ok_data);
  XtAddCallback(d, XmNcancelCallback, destroy_dialog, nullptr);
  XtAddCallback(d, XmNhelpCallback, tkHelp, data_of(help));
  // Apply has no meaning for a single choice, so the button is removed.
  XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON));
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
}

void Build_Class_Choices(Widget, XtPointer, XtPointer) {
  // The short listing is asked first: fewer than two lines of output count as no classes, and the
  // long listing is then not run.
  if (output_lines(tkCapture({"zqclass"}, ERRORS_CAPTURED)).size() < 2) {
    xzorq_dprintf(0x81, 33, 225, "2539-146 No Class Choices are available\n");
    return;
  }
  std::vector<std::string> classes;
  const std::vector<std::string> lines = output_lines(tkCapture({"zqclass", "-l"}, ERRORS_CAPTURED));
  // Stops one line early, since a record's name is looked for on the line after its row of equals
  // signs.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].compare(0, 10, "==========") != 0) continue;
    const std::string& next = lines[i + 1];
    // The name is expected from column 22 on; a line too short to reach it is skipped.
    if (next.size() <= 22) continue;
    const size_t from = next.find_first_not_of(' ', 22);
    if (from == std::string::npos) continue;
    // Takes the word up to the next blank: a name starting at 24 with a blank at 29 is cut as 5
    // characters. When no blank follows, the length becomes huge and substr stops at the end of
    // the line.
    classes.push_back(next.substr(from, next.find(' ', from) - from));
  }
  choices_box(parent_window(), "class_select", cat_text(34, 72, "Class Selections"),
              cat_text(34, 71, "List of Classes"), classes, class_selected_cb, nullptr, 127);
}

int cluster_rows(const ClusterFileDialog& d) {
  // Counts the heading as well. With three rows the answer is 4: the rows are 1 to 3, which is why
  // the loops start at 1 and stay below this number, and 4 is also the number of the next row to
  // be added.
  Cardinal n = 0;
  XtVaGetValues(d.left, XmNnumChildren, &n, nullptr);
  return static_cast<int>(n);
}

void build_add_cluster_row(ClusterFileDialog& d, int i, bool with_help) {
  const std::string l = "l" + std::to_string(i), r = "r" + std::to_string(i);
  // One field goes into either column under the same number, which keeps the local and the remote
  // path of a file side by side.
  for (auto [column, name] : {std::pair{d.left, l}, std::pair{d.right, r}}) {
    Widget w = XtVaCreateManagedWidget(name.c_str(), xmTextFieldWidgetClass, column, nullptr);
    XtAddCallback(w, XmNmodifyVerifyCallback, tkAscio, nullptr);
    if (with_help) XtAddCallback(w, XmNhelpCallback, tkHelp, data_of(d.help));
  }
}

Widget cluster_field(ClusterFileDialog& d, bool local, int i) {
  // Null when there is no such row; build_set_cluster_file uses that to find out whether it must
  // add one.
  return XtNameToWidget(local ? d.left : d.right, ((local ? "l" : "r") + std::to_string(i)).c_str());
}

// An entry is split at its first comma only, so that paths with blanks stay whole.
void build_set_cluster_file(ClusterFileDialog& d, int i, const std::string& entry) {
  // Entries count from 0 and rows from 1, because of the heading. Only this one row is added when
  // it is missing, so entries have to be set from the first on without gaps.
  if (cluster_field(d, true, i + 1) == nullptr) build_add_cluster_row(d, i + 1, false);
  const size_t comma = entry.find(',');
  set_field_text(cluster_field(d, true, i + 1), entry.substr(0, comma));
  // "in.dat,/work/my in" becomes "in.dat" on the left and "/work/my in" on the right. Without a
  // comma the whole entry is the local path and the remote field is emptied.
  set_field_text(cluster_field(d, false, i + 1), comma == std::string::npos ? "" : entry.substr(comma + 1));
}

void clear_cluster_files(ClusterFileDialog& d) {
  // Before the dialog is made there are no columns to count.
  if (d.shell == nullptr) return;
  for (int i = 1; i < cluster_rows(d); ++i) {
    set_field_text(cluster_field(d, true, i), "");
    set_field_text(cluster_field(d, false, i), "");
  }
}

void show_cluster_files(ClusterFileDialog& d) {
  clear_cluster_files(d);
  const Proc& p = *builder->BuilderProcs;
  const int count = d.output ? p.cluster_output_count : p.cluster_input_count;
  const std::vector<std::string>& files = d.output ? p.cluster_output_file : p.cluster_input_file;
  // Bounded by the step's count and by the length of the vector, so neither can lead past the
  // entries that exist.
  for (int i = 0; i < count && i < static_cast<int>(files.size()); ++i) build_set_cluster_file(d, i, files[i]);
}

void Build_Save_ClusterFiles(Widget w, XtPointer output, XtPointer) {
  // The button's data is null for the input dialog and not null for the output dialog; the value
  // itself is not looked at.
  ClusterFileDialog& d = cluster_dialog(output != nullptr);
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 1; i < cluster_rows(d); ++i)
    rows.emplace_back(field_text(cluster_field(d, true, i)), field_text(cluster_field(d, false, i)));
  // When the builder refuses the rows, the dialog stays open with what was typed.
  if (!rows.empty() && !builder->cmdSetClusterFiles(d.output, rows)) return;
  // Shows the step's entries again, so the rows agree with what was stored when the dialog is next
  // opened.
  show_cluster_files(d);
  tkDialog_Popdown(w, nullptr, nullptr);
}

void Build_Add_ClusterRow(Widget, XtPointer output, XtPointer) {
  ClusterFileDialog& d = cluster_dialog(output != nullptr);
  // The count includes the heading and is therefore just the number of the new row.
  build_add_cluster_row(d, cluster_rows(d), false);
}

void Build_Cluster_Files(Widget button, XtPointer, XtPointer) {
  // One function serves the buttons of both fields and tells them apart by the button's name.
  const bool output = strcmp(XtName(button), "Cluster_Output") == 0;
  ClusterFileDialog& d = cluster_dialog(output);
  // The field beside the button is committed first, so that an entry just typed there is part of
  // the step when the rows are filled below.
  BuildField& f = row(output ? "ClusterOutput" : "ClusterInput");
  (builder.get()->*f.set)(field_text(f.widget).c_str());
  if (d.shell == nullptr) {
    const Proc& p = *builder->BuilderProcs;
    int& slots = output ? builder->cluster_outfile_slots : builder->cluster_infile_slots;
    const int count = output ? p.cluster_output_count : p.cluster_input_count;
    // Makes room for the files the step already has and one empty row more: with 3 slots and 5
    // files the dialog starts with 6 rows.
    if (count > slots) slots = count + 1;
    const XwActionItem actions[] = {{"Close", 0, Build_Save_ClusterFiles, output ? data_of(1) : nullptr, 0},
                                    {"Add_Row", 0, Build_Add_ClusterRow, output ? data_of(1) : nullptr, 0},
                                    {"Cancel", 1, nullptr, nullptr, 0},
                                    {"Help", 0, tkHelp, data_of(d.help), 0}};
    Widget work = builder_dialog(d.name, actions, 4, d.shell);
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    // The two columns share the width at position 50 of 100.
    d.left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, work, XmNpacking, XmPACK_COLUMN,
                                     XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                     XmNrightPosition, 50, XmNtopAttachment, XmATTACH_FORM, nullptr);
    d.right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, work, XmNpacking, XmPACK_COLUMN,
                                      XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 50,
                                      XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, nullptr);
    // The headings are created before the fields and so become child 0 of their column; the row
    // numbers depend on that.
    for (auto [column, head] : {std::pair{d.left, d.local_head}, std::pair{d.right, d.remote_head}}) {
      XmString x = xms(head);
      XtVaCreateManagedWidget("label", xmLabelWidgetClass, column, XmNlabelString, x, nullptr);
      XmStringFree(x);
    }
    for (int i = 1; i <= slots; ++i) build_add_cluster_row(d, i, true);
    XtAddCallback(work, XmNhelpCallback, tkHelp, data_of(d.help));
    XtManageChild(work);
  }
  // Done at each opening, so rows typed and then cancelled are replaced by the step's entries.
  show_cluster_files(d);
  XtPopup(d.shell, XtGrabNone);
}

// The configured names without the "default" entry.
std::vector<std::string> configured(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (n != "default") out.push_back(n);
  return out;
}

Widget choice_target;  // the text field a feature or pool choice goes to

void name_chosen(Widget w, XtPointer help, XtPointer call) {
  auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
  if (cbs == nullptr) return;
  const std::string chosen = from_xms(cbs->value);
  // Only an accepted name closes the dialog. One that is not in the list is reported, unless it is
  // empty, and the user can choose again.
  if (cbs->reason == XmCR_OK) {
    set_field_text(choice_target, chosen);
  } else if (cbs->reason == XmCR_NO_MATCH) {
    if (!chosen.empty())
      tkErrorDialogue(parent_window(), "error", cat_text(34, 103, "Error"),
                      cat_text(33, 123, "2539-007 Not a valid selection.  Field is not set."), nullptr,
                      nullptr, nullptr, nullptr, static_cast<int>(value_of(help)));
    return;
  }
  XtDestroyWidget(XtParent(w));
}

// A choice of configured names for the field beside the button, made anew at each press.
void name_choices(Widget button, bool features) {
  const std::vector<std::string> names = configured(features ? builder_info.features : builder_info.pools);
  const int help = features ? 177 : 176;
  // With nothing to choose from, an empty list would be of no use, so a message takes its place.
  if (names.empty()) {
    tkInformationDialogue(parent_window(), features ? "Configured Features" : "Configured Pools",
                          cat_text(34, 102, "Information"),
                          features ? cat_text(34, 34, "There are no configured Feature choices available.")
                                   : cat_text(34, 35, "There are no configured Pool choices available."),
                          nullptr, nullptr, features ? 195 : 196);
    return;
  }
  // bldCreate_Field gives the entry of a row the name "input" inside a form of its own, so the
  // search from the button's parent finds the field of the same row.
  choice_target = XtNameToWidget(XtParent(button), "input");
  choices_box(XtParent(button), features ? "features" : "pools",
              features ? cat_text(34, 75, "List of Features") : cat_text(34, 77, "List of Pools"),
              features ? cat_text(34, 76, "Configured Features") : cat_text(34, 78, "Configured Pools"), names,
              name_chosen, data_of(help), help);
}
void Build_Feature_Choices(Widget w, XtPointer, XtPointer) { name_choices(w, true); }
void Build_Pool_Choices(Widget w, XtPointer, XtPointer) { name_choices(w, false); }

// ---- making the rows ----
Widget anchorwidget;

// The rows whose entry is a plain count or number. bldCreate_Field gives them the digit filter;
// some dialogs put a filter of their own in its place afterwards.
bool digits_only(const char* name) {
  for (const char* d : {"Priority", "min_nodes", "max_nodes", "tasks_per_node", "total_tasks"})
    if (strcmp(name, d) == 0) return true;
  return false;
}

// Makes one row of label, entry and optional button. The index matters for list rows only and is
// their place in Basic_Job_Information; narrow keeps the entry short even without a button, so
// that the rows of a dialog line up.
Widget bldCreate_Field(Widget parent, BuildField& f, int index, bool first, bool narrow = false) {
  // Left unmanaged until its children exist, so the form is laid out once.
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
  XtAddCallback(form, XmNhelpCallback, tkHelp, data_of(f.help));
  XtVaSetValues(form, XmNtopAttachment, first ? XmATTACH_FORM : XmATTACH_WIDGET, XmNleftAttachment,
                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  if (!first) XtVaSetValues(form, XmNtopWidget, anchorwidget, nullptr);
  // The next row hangs itself under this one. make_radio uses the same variable, so fields and
  // radio groups can follow each other, but the rows of a dialog must be made from top to bottom
  // and without rows of another dialog in between.
  anchorwidget = form;
  XtVaCreateManagedWidget(f.name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END,
                          XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment,
                          XmATTACH_POSITION, XmNrightPosition, 30, XmNtopAttachment, XmATTACH_FORM,
                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
  Widget input;
  if (f.kind == TEXT) {
    input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, form, XmNcursorPosition, 0,
                                    XmNcursorPositionVisible, True, nullptr);
    XtAddCallback(input, XmNactivateCallback, next_field, nullptr);
    // Counts take digits, and other fields get the general filter. The comment has no filter at
    // all.
    if (digits_only(f.name))
      XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
    else if (strcmp(f.name, "Comment") != 0)
      XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
  } else {
    std::vector<std::string> words;
    if (strcmp(f.name, "Group") == 0)
      words = builder_info.groups;
    else
      for (const char* i : f.items) words.emplace_back(i);
    std::vector<XmString> items;
    for (const std::string& w : words) items.push_back(xms(w));
    Arg a[4];
    int n = 0;
    XtSetArg(a[n], XmNitems, items.data()), ++n;
    XtSetArg(a[n], XmNitemCount, static_cast<int>(items.size())), ++n;
    // Motif wants at least one visible item, also for an empty list such as Group without
    // configured groups.
    XtSetArg(a[n], XmNvisibleItemCount, static_cast<int>(items.empty() ? 1 : items.size())), ++n;
    // A LIST can only be picked from, while an EDIT_LIST also has a text to type in.
    input = f.kind == LIST ? XmCreateDropDownList(form, const_cast<char*>("input"), a, n)
                           : XmCreateDropDownComboBox(form, const_cast<char*>("input"), a, n);
    for (XmString x : items) XmStringFree(x);
    XtManageChild(input);
    XtAddCallback(input, XmNselectionCallback, list_selected, data_of(index));
  }
  XtVaSetValues(input, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 30,
                XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  // Leaves the last fifth of the row for the button, or empty.
  if (f.button || narrow) XtVaSetValues(input, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 80, nullptr);
  if (f.button) {
    f.button_widget = XtVaCreateManagedWidget(
        f.button, xmPushButtonWidgetClass, form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
        input, XmNleftOffset, 6, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 3,
        XmNalignment, XmALIGNMENT_CENTER, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
        XmATTACH_FORM, nullptr);
    if (f.button_cb) XtAddCallback(f.button_widget, XmNactivateCallback, f.button_cb, nullptr);
  } else if (!narrow) {
    XtVaSetValues(input, XmNrightAttachment, XmATTACH_FORM, nullptr);
  }
  XtManageChild(form);
  // From here on the row takes part in clearing, showing and committing, which pass over rows
  // without a widget.
  f.widget = input;
  return input;
}

// A radio group's row: layout 0 beside the rows before it (label above), layout 1 under them
// (label left).
Widget make_radio(Widget parent, RadioGroup& r, bool first, int layout) {
  // Unmanaged until the label and the toggles are in place, as for the field rows.
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
  if (layout == 0) {
    XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, first ? XmATTACH_FORM : XmATTACH_WIDGET, nullptr);
    if (!first) XtVaSetValues(form, XmNleftWidget, anchorwidget, XmNleftOffset, 8, nullptr);
  } else {
    XtVaSetValues(form, XmNtopAttachment, first ? XmATTACH_FORM : XmATTACH_WIDGET, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    if (!first) XtVaSetValues(form, XmNtopWidget, anchorwidget, nullptr);
  }
  XtAddCallback(form, XmNhelpCallback, tkHelp, data_of(r.help));
  // Serves layout 0, where the next group goes to the right, as well as layout 1, where the next
  // row goes below.
  anchorwidget = form;
  Widget label = XtVaCreateManagedWidget(r.name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_BEGINNING,
                                         nullptr);
  // The box does not let the user click the chosen toggle off. The program still can: set_toggle
  // with an unused value leaves the group empty.
  Widget box = XtVaCreateWidget("input", xmRowColumnWidgetClass, form, XmNradioBehavior, True,
                                XmNradioAlwaysOne, True, XmNorientation, XmVERTICAL, nullptr);
  if (layout == 0) {
    XtVaSetValues(label, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                  XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 5, XmNbottomAttachment,
                  XmATTACH_POSITION, XmNbottomPosition, 15, nullptr);
    XtVaSetValues(box, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                  XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 18, XmNbottomAttachment,
                  XmATTACH_FORM, nullptr);
  } else {
    XtVaSetValues(label, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment,
                  XmATTACH_POSITION, XmNrightPosition, 30, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtVaSetValues(box, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 30, XmNrightAttachment,
                  XmATTACH_POSITION, XmNrightPosition, 80, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
  }
  for (const Toggle& t : r.toggles) {
    Widget w = XtVaCreateManagedWidget(t.name, xmToggleButtonGadgetClass, box, nullptr);
    // The address of the group is kept as callback data, so groups must be objects that stay in
    // place, as the tables of this window do.
    XtAddCallback(w, XmNvalueChangedCallback, radio_changed, &r);
    XtAddCallback(w, XmNhelpCallback, tkHelp, data_of(r.help));
    if (&r == &BlockingGroup && t.value == 2) {
      // Made right after the "Integer" toggle so that it stands next to it in the column. It is a
      // child of the radio box without being a toggle, which is why the groups are searched by
      // toggle name and not child by child.
      blocking_input = XtVaCreateManagedWidget("childinput", xmTextFieldWidgetClass, box, nullptr);
      XtAddCallback(blocking_input, XmNmodifyVerifyCallback, tkDgto, nullptr);
    }
  }
  XtManageChild(box);
  XtManageChild(form);
  r.widget = box;
  return box;
}


// The dialog's rows, when it has rows yet.
void fill_dialog(const char* which, Widget work) {
  // Builds the rows that belong to the named dialog. The places that show or commit rows work on
  // the same tables, so a dialog needs no further code for them.
  if (strcmp(which, "limits") == 0) {
    for (size_t i = 0; i < std::size(Limits); ++i) bldCreate_Field(work, Limits[i], -1, i == 0);
  } else if (strcmp(which, "ckpt") == 0) {
    Widget frame = XtVaCreateManagedWidget("fldfrm", xmFrameWidgetClass, work, XmNtopAttachment,
                                           XmATTACH_POSITION, XmNtopPosition, 1, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateWidget("fldform", xmFormWidgetClass, frame, nullptr);
    for (size_t i = 0; i < std::size(Ckpt); ++i) bldCreate_Field(form, Ckpt[i], -1, i == 0);
    XtManageChild(form);
  } else if (strcmp(which, "requirements") == 0 || strcmp(which, "preferences") == 0) {
    std::vector<BuildField>& rows = which[0] == 'r' ? Requirements : Preferences;
    for (size_t i = 0; i < rows.size(); ++i) bldCreate_Field(work, rows[i], -1, i == 0, true);
  } else if (strcmp(which, "resources") == 0) {
    const size_t n = builder_info.resources.size();
    // The names are collected completely before a row takes a pointer to one of them, because a
    // growing vector could move the texts.
    resource_row_names.clear();
    for (size_t i = 0; i < n; ++i)
      resource_row_names.push_back(builder_info.resources[i] + (builder_info.resource_flags[i] == 0 ? "*" : ""));
    Resources_array.clear();
    for (size_t i = 0; i < n; ++i) Resources_array.push_back({resource_row_names[i].c_str(), nullptr, TEXT, nullptr, 217});
    for (size_t i = 0; i < n; ++i) {
      Widget in = bldCreate_Field(work, Resources_array[i], -1, i == 0, true);
      const std::string& r = builder_info.resources[i];
      const bool memory = strncasecmp(r.c_str(), "ConsumableMemory", 16) == 0 ||
                          strncasecmp(r.c_str(), "ConsumableVirtualMemory", 23) == 0;
      // bldCreate_Field has already put a filter on the entry. It must go first, or both would
      // judge the typed text. Memory resources get another filter than plain counts.
      XtRemoveAllCallbacks(in, XmNmodifyVerifyCallback);
      XtAddCallback(in, XmNmodifyVerifyCallback, memory ? tkDgtUnito : tkDgto, nullptr);
    }
  } else if (strcmp(which, "network") == 0) {
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    Widget mpifrm = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_POSITION,
                                            XmNtopPosition, 1, XmNbottomAttachment, XmATTACH_POSITION,
                                            XmNbottomPosition, 50, XmNleftAttachment, XmATTACH_FORM,
                                            XmNrightAttachment, XmATTACH_FORM, nullptr);
    bldCreate_Protocol(mpifrm, MpiProtocol, 187);
    Widget truxfrm = XtVaCreateManagedWidget("truxfrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_WIDGET,
                                             XmNtopWidget, mpifrm, XmNbottomAttachment, XmATTACH_FORM,
                                             XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                             nullptr);
    bldCreate_Protocol(truxfrm, TruxProtocol, 188);
  } else if (strcmp(which, "gx") == 0) {
    XtVaSetValues(work, XmNfractionBase, 70, nullptr);
    Widget frame = XtVaCreateManagedWidget("frmgx1", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 70,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           nullptr);
    Widget form = XtVaCreateWidget("frgx1", xmFormWidgetClass, frame, nullptr);
    // The group is the first row, so the fields below are made with first set to false and hang
    // under it.
    make_radio(form, GXSelectGroup, true, 1);
    for (int i : {GX_SIZE, GX_SHAPE, GX_PARTITION}) bldCreate_Field(form, GXFields[i], -1, false);
    make_radio(form, GXConnectionGroup, false, 1);
    make_radio(form, GXRotateGroup, false, 1);
    for (int i : {GX_MEMORY, GX_REQUIREMENT}) bldCreate_Field(form, GXFields[i], -1, false);
    for (int i : {GX_SIZE, GX_SHAPE}) {
      // Replaces the general filter by one for the size and another for the shape.
      XtRemoveAllCallbacks(GXFields[i].widget, XmNmodifyVerifyCallback);
      XtAddCallback(GXFields[i].widget, XmNmodifyVerifyCallback, i == GX_SIZE ? tkDgto : tkDgtxo, nullptr);
    }
    XtManageChild(form);
    // The rows stay grey until a kind of request has been chosen.
    gx_sensitivity(0);
  } else if (strcmp(which, "nodes") == 0) {
    make_radio(work, NodeModelGroup, true, 1);
    for (int i = MIN_NODES; i <= TOTAL_TASKS; ++i) bldCreate_Field(work, NodeFields[i], -1, false, true);
    make_radio(work, BlockingGroup, false, 1);
    bldCreate_Field(work, NodeFields[TASK_GEOMETRY], -1, false, true);
    // The parent form is greyed, and with it label, entry and button. Which rows are usable is
    // decided later by the chosen model.
    for (BuildField& f : NodeFields) XtSetSensitive(XtParent(f.widget), False);
  }
}

// -1 means that there is no help panel, and the dialog then gets no Help button.
int dialog_help(const char* which) {
  if (strcmp(which, "limits") == 0) return 21;
  if (strcmp(which, "ckpt") == 0) return 230;
  if (strcmp(which, "nodes") == 0) return 181;
  if (strcmp(which, "requirements") == 0) return 19;
  if (strcmp(which, "resources") == 0) return 217;
  if (strcmp(which, "gx") == 0) return 295;
  if (strcmp(which, "network") == 0) return 182;
  if (strcmp(which, "preferences") == 0) return 17;
  return -1;
}

void Build_Save_Resources(Widget, XtPointer, XtPointer);
void Build_Cancel_Resources(Widget, XtPointer, XtPointer);

void label_button(Widget b, const char* text) {
  XmString x = xms(text);
  XtVaSetValues(b, XmNlabelString, x, nullptr);
  XmStringFree(x);
}

void dialog_button_cb(Widget button, XtPointer which, XtPointer call) {
  // Runs with a null call while BuildJob puts the window together, and with call data at a press.
  // The first makes the dialog without showing it, so its rows exist when a step is shown; the
  // second also pops it up.
  DialogButton& d = Other_Job_Information[value_of(which)];
  if (strcmp(d.dialog, "resources") == 0 && builder_info.resources.empty()) {
    // Nothing to ask for: the button says so, and a press explains it.
    label_button(button, cat_text(34, 111, "No Resources"));
    if (call)
      tkInformationDialogue(job_build_window, "No Resources defined", cat_text(34, 102, "Information"),
                            cat_text(34, 112, "There are no consumable machine or floating resources defined."),
                            nullptr, nullptr, 218);
    return;
  }
  // The resources have Save and Cancel of their own because their inputs are not part of
  // press_enter. The shell is set afterwards, so the general case below is skipped.
  if (d.shell == nullptr && strcmp(d.dialog, "resources") == 0) {
    static const XwActionItem Resource_Actions[] = {{"Save", 0, Build_Save_Resources, nullptr, 0},
                                                    {"Cancel", 1, Build_Cancel_Resources, nullptr, 0},
                                                    {"Help", 0, tkHelp, data_of(217), 0}};
    Widget work = builder_dialog(d.dialog, Resource_Actions, 3, d.shell);
    fill_dialog(d.dialog, work);
    XtManageChild(work);
  }
  if (d.shell == nullptr) {
    const int help = dialog_help(d.dialog);
    const XwActionItem actions[] = {{"Close", 1, nullptr, nullptr, 0},
                                    {"Help", 0, tkHelp, data_of(help), 0}};
    // Hands over only the first action, Close, when there is no help panel.
    Widget work = builder_dialog(d.dialog, actions, help < 0 ? 1 : 2, d.shell);
    fill_dialog(d.dialog, work);
    XtManageChild(work);
  }
  if (call && strcmp(d.dialog, "network") == 0) {
    // Adapters and networks configured since are offered too, after the ones offered already.
    xw_get_builder_config(MyUserName);
    for (Protocol* p : {&MpiProtocol, &TruxProtocol})
      for (const std::string& net : builder_info.networks) {
        XmString x = xms(net);
        Widget list = nullptr;
        XtVaGetValues(p->cb, XmNlist, &list, nullptr);
        // Names already offered are left where they are, so a selection made before stays good;
        // new ones go to the end of the list.
        if (list && !XmListItemExists(list, x)) XmComboBoxAddItem(p->cb, x, 0, False);
        XmStringFree(x);
      }
  }
  if (call) XtPopup(d.shell, XtGrabNone);
}

void popdown_dialog(const char* which) {
  // Only hides the dialog: its fields keep their text and are still read by the next commit.
  if (DialogButton* d = dialog_named(which); d && d->shell) XtPopdown(d->shell);
}

void clear_Resources_array() {
  for (BuildField& f : Resources_array) set_field_text(f.widget, "");
}

// A step's resources statement into the inputs; 0 when read, -1 when refused.
int build_restore_resources(const std::string& text) {
  // The inputs are emptied first, so after a refusal they are blank and do not show a mixture of
  // two statements.
  clear_Resources_array();
  std::vector<std::string> values;
  const int rc = zqb_read_resources(text, builder_info.resources, config_info.consumable_cpus_check, values,
                                    [](int, const std::string& m) { xzorq_dprintf(0x81, "%s", m.c_str()); });
  if (rc == 0)
    for (size_t i = 0; i < values.size() && i < Resources_array.size(); ++i)
      if (!values[i].empty()) set_field_text(Resources_array[i].widget, values[i]);
  return rc;
}

void Build_Save_Resources(Widget, XtPointer, XtPointer) {
  std::vector<std::string> values;
  // In row order, which is also the order of resource_row_names; the composing below needs the two
  // to match.
  for (BuildField& f : Resources_array) values.push_back(field_text(f.widget));
  std::string text;
  ResourceRefusal refusal;
  DialogButton* d = dialog_named("resources");
  if (!zqb_compose_resources(resource_row_names, values, config_info.consumable_cpus_check, text, refusal)) {
    // The dialog stays open with what was typed; the step keeps its old statement.
    tkErrorDialogue(d && d->shell ? d->shell : parent_window(), "error", cat_text(34, 103, "Error"),
                    cat_text(33, refusal.number, refusal.text.c_str()), nullptr, nullptr, nullptr, nullptr, 217);
    // Marks the refusal for whoever asks the builder about errors; the next press_enter resets it.
    builder->found_errors = 1;
    return;
  }
  // The only place where the typed resources enter the step. The common commit leaves them out, so
  // typing without Save changes nothing.
  builder->cmdSetResources(text.c_str());
  popdown_dialog("resources");
}

void Build_Cancel_Resources(Widget, XtPointer, XtPointer) {
  // Throws away what was typed and puts the step's own statement back, so the next opening starts
  // from what is stored.
  clear_Resources_array();
  if (!builder->BuilderProcs->resources.empty()) build_restore_resources(builder->BuilderProcs->resources);
  popdown_dialog("resources");
}

void sensitize_by_type(int code) {
  // The codes are those of the job type group: 1 is Parallel and 3 is MPICH, which both use nodes
  // and networks; 2 is Grallix and 0 is Serial.
  const bool parallel = code == 1 || code == 3;
  if (Widget b = button_of("Nodes")) XtSetSensitive(b, parallel);
  if (Widget b = button_of("Network")) XtSetSensitive(b, parallel);
  if (Widget b = button_of("Grallix")) XtSetSensitive(b, code == 2);
  // A dialog left open would let the user edit settings that the job type does not use. A code
  // outside 0 to 3 closes nothing and leaves the checkpoint groups as they are.
  if (!parallel && code >= 0 && code <= 3) {
    popdown_dialog("nodes");
    if (!builder_info.networks.empty()) popdown_dialog("network");
  }
  if (code >= 0 && code <= 3)
    for (Radio g : {CHECKPOINT, RESTARTCKPT})
      if (Radio_Groups[g].widget) XtSetSensitive(Radio_Groups[g].widget, code != 2);
}

void build_jobtype(int code) {
  // The builder must have the new type before bldManageCkpt runs, since that function reads the
  // type from the step.
  sensitize_by_type(code);
  builder->cmdSetJobType(code);
  bldManageCkpt();
}

void row_sensitive(BuildField& f, bool on) {
  // The entry's parent is the form of the row, so the label and the button beside it go grey as
  // well.
  if (f.widget) XtSetSensitive(XtParent(f.widget), on);
}

// Which rows of the nodes dialog the parallel model uses.
void Build_NodeModel(int model) {
  // The columns are min_nodes, max_nodes, tasks_per_node, total_tasks and task_geometry; the row
  // is the model. Model 2, for example, uses min_nodes and total_tasks.
  const bool in[][5] = {{false, false, false, false, false}, {true, true, true, false, false},
                        {true, false, false, true, false},   {false, false, false, true, false},
                        {false, false, false, false, true}};
  // An unknown model, 0 and -1 included, takes row 0 and so greys the five fields.
  const int m = model >= 1 && model <= 4 ? model : 0;
  for (int i = MIN_NODES; i <= TASK_GEOMETRY; ++i) row_sensitive(NodeFields[i], in[m][i]);
  if (BlockingGroup.widget) XtSetSensitive(BlockingGroup.widget, m == 3);
  if (blocking_input && (m == 0 || m == 3)) XtSetSensitive(blocking_input, False);
  // Custom Blocking frees the number only when the step's blocking kind is 2, "Integer". For
  // models 1, 2 and 4 the whole box is greyed above, and the input inside it with it.
  if (m == 3 && blocking_input) XtSetSensitive(blocking_input, builder->BuilderProcs->blocking_kind == 2);
  builder->cmdSetNodeModel(model);
}

void Build_Blocking(int kind) {
  // The number means something for "Integer" alone, which is kind 2.
  if (blocking_input) XtSetSensitive(blocking_input, kind == 2);
  builder->cmdSetBlocking(kind);
}

void Build_Save_Geometry(Widget, XtPointer, XtPointer) {
  std::vector<std::string> nodes;
  // Empty inputs are passed on too, so that a text keeps its node's place.
  for (Widget w : NodeTidInput) nodes.push_back(field_text(w));
  // A refusal leaves the dialog open with the typed task numbers.
  if (!builder->Build_Save_Geometry(nodes)) return;
  // The new geometry also has to appear in the nodes dialog, because press_enter commits that
  // field: an old text there would overwrite the geometry just saved.
  set_field_text(NodeFields[TASK_GEOMETRY].widget, builder->BuilderProcs->task_geometry);
  XtPopdown(geometry_window);
}

// A dialog of one input per node, made anew for every count entered.
void set_geometry_nodes(const std::string& text) {
  // 0 stands for a text that is not a count from 1 to ZQB_MAX_GEOMETRY_NODES.
  const int n = zqb_geometry_nodes(text.c_str());
  if (n == 0) {
    const std::string m = zqb_format("The number of nodes for a custom geometry must be 1 to %1$s.",
                                     {std::to_string(ZQB_MAX_GEOMETRY_NODES)});
    tkErrorDialogue(parent_window(), "error", cat_text(34, 103, "Error"), m.c_str(), nullptr, nullptr, nullptr,
                    nullptr, 207);
    return;
  }
  // The number of inputs is fixed once a dialog is made, so another count needs a new one.
  // builder_dialog puts the new shell into geometry_window.
  if (geometry_window) XtDestroyWidget(geometry_window);
  static const XwActionItem Geometry_Actions[] = {{"Save", 0, Build_Save_Geometry, nullptr, 0},
                                                  {"Cancel", 1, nullptr, nullptr, 0},
                                                  {"Help", 0, tkHelp, data_of(208), 0}};
  Widget work = builder_dialog("tgeometry", Geometry_Actions, 3, geometry_window);
  Widget frame = XtVaCreateManagedWidget("fr_geometry", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                         XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget sw = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                      XmAUTOMATIC, nullptr);
  Widget form = XtVaCreateWidget("form_geometry", xmFormWidgetClass, sw, nullptr);
  // The rows keep pointers into the names, so both lists outlive this call. They are emptied for
  // each new dialog, and the names are complete before the first pointer is taken.
  static std::vector<std::string> names;
  static std::vector<BuildField> rows;
  names.clear();
  rows.clear();
  for (int i = 1; i <= n; ++i) names.push_back("Node " + std::to_string(i));
  for (int i = 0; i < n; ++i) rows.push_back({names[static_cast<size_t>(i)].c_str(), nullptr, TEXT, nullptr, 208});
  // The old inputs went with the old dialog, so their widgets must not be read any more.
  NodeTidInput.clear();
  for (int i = 0; i < n; ++i) {
    Widget in = bldCreate_Field(form, rows[static_cast<size_t>(i)], -1, i == 0);
    // Exchanges the general filter for the one for task lists.
    XtRemoveAllCallbacks(in, XmNmodifyVerifyCallback);
    XtAddCallback(in, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
    NodeTidInput.push_back(in);
  }
  XtManageChild(form);
  XtManageChild(work);
  XtPopup(geometry_window, XtGrabNone);
}

void Build_Size_Geometry(Widget button, XtPointer, XtPointer) {
  // Asks for the count first; set_geometry_nodes gets the answer and opens the dialog.
  tkPrompt(button, 206, nullptr, set_geometry_nodes, tkDgto, nullptr,
           cat_text(34, 105, "Nodes for Custom Geometry"), 207);
}

Widget sub(Widget form, const char* protocol, const char* suffix) {
  // For MPI and the suffix "CB" this looks for "*MPICB" anywhere below the form. Null comes back
  // while the network dialog has not been made.
  return form ? XtNameToWidget(form, (std::string("*") + protocol + suffix).c_str()) : nullptr;
}

void sensitize_protocol(Protocol& p, bool on) {
  // The on/off switch is not among these parts, so a protocol that is off can still be switched
  // on.
  for (const char* part : {"CBlabel", "CB", "radiolabel", "radio", "text"})
    if (Widget w = sub(p.form, p.name, part)) XtSetSensitive(w, on);
}

bool toggle_on(Widget check_box) {
  // A switch that does not exist counts as off, and press_enter then passes the protocol over.
  Widget t = check_box ? XtNameToWidget(check_box, "button_0") : nullptr;
  return t && XmToggleButtonGetState(t);
}

// With one adapter term in the requirements a network cannot be asked for as well.
bool refuse_with_adapter(Widget toggle) {
  if (builder->found_adapter != 1) return false;
  // Takes the click back without notification, or the switch's callback would run once more for
  // it.
  XmToggleButtonSetState(toggle, False, False);
  // Opens the requirements, where the adapter in question can be seen, and puts the message over
  // them. True tells the caller to leave the builder as it is.
  DialogButton* req = dialog_named("requirements");
  if (req && req->shell) XtPopup(req->shell, XtGrabNone);
  tkErrorDialogue(req && req->shell ? req->shell : parent_window(), "error", cat_text(34, 103, "Error"),
                  cat_text(33, 233, "2539-154 Cannot set both Adapter Requirement and Network."), nullptr, nullptr,
                  nullptr, nullptr, 198);
  return true;
}

void bldProtocol_cb(Widget w, XtPointer protocol, XtPointer call) {
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  Protocol& p = *static_cast<Protocol*>(protocol);
  const bool on = cbs && cbs->set;
  // Tested before anything else is changed, so a refused click has no further effect.
  if (on && refuse_with_adapter(w)) return;
  sensitize_protocol(p, on);
  // Switching off takes the network out of the step at once; switching on leaves it to the next
  // commit to read the fields.
  if (!on) builder->cmdClearNet(p.name);
}

void set_share_label(bool shared) {
  // The label of the MPI switch shows that its settings stand for both protocols while the windows
  // are shared.
  Widget t = XtNameToWidget(MpiProtocol.ck, "button_0");
  if (t) label_button(t, shared ? "MPI_TRUX" : "MPI     ");
}

void bldMPI_TRUX_cb(Widget w, XtPointer, XtPointer call) {
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  const bool on = cbs && cbs->set;
  if (on && refuse_with_adapter(w)) return;
  builder->cmdSetNetMPI_TRUX(on);
  set_share_label(on);
  // With shared windows the TRUX frame cannot be used at all. When sharing ends, its parts follow
  // its own switch again, so a protocol that was off does not come back usable.
  XtSetSensitive(TruxProtocol.form, !on);
  sensitize_protocol(TruxProtocol, !on && toggle_on(TruxProtocol.ck));
}

Widget bldCreate_Protocol(Widget frame, Protocol& p, int help) {
  Widget form = XtVaCreateManagedWidget(p.name, xmFormWidgetClass, frame, XmNfractionBase, 100, nullptr);
  XtAddCallback(form, XmNhelpCallback, tkHelp, data_of(help));
  p.form = form;
  const std::string n = p.name;
  // The built name is needed during this call only, since Xt keeps its own form of widget names.
  p.ck = XmCreateSimpleCheckBox(form, const_cast<char*>((n + "CK").c_str()), nullptr, 0);
  // toggle_on, clear_protocol and show_protocol look for the switch under this very name, below
  // the check box.
  Widget sw = XtVaCreateManagedWidget("button_0", xmToggleButtonGadgetClass, p.ck, nullptr);
  // The record itself is the callback's data; the two protocols are objects of this program's
  // whole life, so the address stays good.
  XtAddCallback(sw, XmNvalueChangedCallback, bldProtocol_cb, &p);
  XtVaSetValues(p.ck, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
  XtAddCallback(p.ck, XmNhelpCallback, tkHelp, data_of(189));
  XtManageChild(p.ck);
  // Sharing is switched in the MPI frame for both protocols, so TRUX gets no such switch and its
  // share stays null.
  if (&p == &MpiProtocol) {
    p.share = XmCreateSimpleCheckBox(form, const_cast<char*>((n + "CKmpi_trux").c_str()), nullptr, 0);
    Widget t = XtVaCreateManagedWidget("button_0", xmToggleButtonGadgetClass, p.share, nullptr);
    XtAddCallback(t, XmNvalueChangedCallback, bldMPI_TRUX_cb, nullptr);
    XtAddCallback(p.share, XmNhelpCallback, tkHelp, data_of(248));
    XtVaSetValues(p.share, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                  p.ck, nullptr);
    XtManageChild(p.share);
  }
  Widget cblabel = XtVaCreateManagedWidget((n + "CBlabel").c_str(), xmLabelWidgetClass, form, XmNleftAttachment,
                                           XmATTACH_POSITION, XmNleftPosition, 5, XmNrightAttachment,
                                           XmATTACH_POSITION, XmNrightPosition, 25, XmNtopAttachment,
                                           XmATTACH_POSITION, XmNtopPosition, 10, XmNbottomAttachment,
                                           XmATTACH_POSITION, XmNbottomPosition, 30, nullptr);
  XtAddCallback(cblabel, XmNhelpCallback, tkHelp, data_of(190));
  std::vector<XmString> items;
  for (const std::string& net : builder_info.networks) items.push_back(xms(net));
  Arg a[4];
  int k = 0;
  XtSetArg(a[k], XmNitems, items.data()), ++k;
  XtSetArg(a[k], XmNitemCount, static_cast<int>(items.size())), ++k;
  XtSetArg(a[k], XmNvisibleItemCount, 5), ++k;
  p.cb = XmCreateComboBox(form, const_cast<char*>((n + "CB").c_str()), a, k);
  for (XmString x : items) XmStringFree(x);
  XtVaSetValues(p.cb, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, cblabel, XmNleftAttachment,
                XmATTACH_POSITION, XmNleftPosition, 5, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 35,
                XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 85, nullptr);
  XtAddCallback(p.cb, XmNhelpCallback, tkHelp, data_of(190));
  XtManageChild(p.cb);
  Widget rlabel = XtVaCreateManagedWidget((n + "radiolabel").c_str(), xmLabelWidgetClass, form, XmNleftAttachment,
                                          XmATTACH_POSITION, XmNleftPosition, 35, XmNrightAttachment,
                                          XmATTACH_POSITION, XmNrightPosition, 99, XmNtopAttachment,
                                          XmATTACH_POSITION, XmNtopPosition, 10, XmNbottomAttachment,
                                          XmATTACH_POSITION, XmNbottomPosition, 30, nullptr);
  Widget radio = XtVaCreateWidget((n + "radio").c_str(), xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                  XmNtopWidget, rlabel, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 43,
                                  XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_POSITION,
                                  XmNbottomPosition, 75, nullptr);
  // The three groups stand side by side, each hanging on the one before it, so usage has to be
  // made first.
  make_radio(radio, p.usage, true, 0);
  make_radio(radio, p.mode, false, 0);
  make_radio(radio, p.level, false, 0);
  XtManageChild(radio);
  Widget text = XtVaCreateWidget((n + "text").c_str(), xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                 XmNtopWidget, radio, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, p.cb,
                                 XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_POSITION,
                                 XmNbottomPosition, 95, nullptr);
  for (int i = 0; i < 2; ++i) {
    Widget in = bldCreate_Field(text, p.inputs[i], -1, i == 0, true);
    // The two inputs need number filters of their own instead of the general one.
    XtRemoveAllCallbacks(in, XmNmodifyVerifyCallback);
    XtAddCallback(in, XmNmodifyVerifyCallback, i == 0 ? tkDgtMaxo : tkDgto, nullptr);
  }
  XtManageChild(text);
  sensitize_protocol(p, false);
  // The level depends on the mode as well as on the switch: it is greyed by itself here and
  // becomes usable when the mode is user space and the frame is on.
  XtSetSensitive(XtParent(p.level.widget), False);
  return form;
}

// Commits one switched-on protocol: 0, or 1 when its adapter or network is missing.
int set_get_net(Protocol& p) {
  // Names the protocol to the builder before its values follow.
  builder->cmdSetNet(p.name);
  const std::string net = field_text(p.cb);
  // A protocol that is on without a network cannot be committed. The dialog is brought up under
  // the message so that the user sees where the entry is missing, and nothing further of this
  // protocol is set.
  if (net.empty()) {
    DialogButton* d = dialog_named("network");
    if (d && d->shell) XtPopup(d->shell, XtGrabNone);
    tkErrorDialogue(d && d->shell ? d->shell : parent_window(), "error", cat_text(34, 103, "Error"),
                    cat_text(33, 228, "You must select or enter a value for the Adapter/Network Selection Box."),
                    nullptr, nullptr, nullptr, nullptr, 190);
    builder->found_errors = 1;
    return 1;
  }
  if (&p == &MpiProtocol)
    builder->cmdSetMPINetType(net.c_str());
  else
    builder->cmdSetTRUXNetType(net.c_str());
  // Both inputs are committed even when empty, so a number deleted by the user goes out of the
  // step too.
  for (BuildField& f : p.inputs) (builder.get()->*f.set)(field_text(f.widget).c_str());
  return 0;
}

// Also without a configured adapter or network: a protocol typed in for one step must not be
// committed into the next one.
void clear_protocol(Protocol& p) {
  if (p.form == nullptr) return;
  // Without notification, so this clears the display and does not take the network out of the
  // step.
  if (Widget t = XtNameToWidget(p.ck, "button_0")) XmToggleButtonSetState(t, False, False);
  sensitize_protocol(p, false);
  Widget list = nullptr;
  XtVaGetValues(p.cb, XmNlist, &list, nullptr);
  if (list) XmListDeselectAllItems(list);
  // The text of the combo box is a child named "Text"; removing the selection in the list does not
  // empty it.
  if (Widget tf = XtNameToWidget(p.cb, "*Text")) XmTextFieldSetString(tf, const_cast<char*>(""));
  for (BuildField& f : p.inputs) set_field_text(f.widget, "");
  for (RadioGroup* g : {&p.usage, &p.mode, &p.level}) set_toggle(*g, -1);
}

// A step's network settings shown in its protocol's frame.
void show_protocol(Protocol& p, const std::string& network, const std::string& usage, const std::string& mode,
                   const std::string& level, const std::string& instances, const std::string& rcxt) {
  if (p.form == nullptr) return;
  // The step already has the network, so the switch is set quietly and its callback does not run.
  if (Widget t = XtNameToWidget(p.ck, "button_0")) XmToggleButtonSetState(t, True, False);
  sensitize_protocol(p, true);
  // The text is set by itself first, so that a network that is not among the offered ones is shown
  // too; selecting then marks it in the list when it is there.
  if (Widget tf = XtNameToWidget(p.cb, "*Text")) XmTextFieldSetString(tf, const_cast<char*>(network.c_str()));
  select_item(p.cb, network);
  auto pick = [](RadioGroup& g, const std::string& word) {
    for (const Toggle& t : g.toggles) {
      // The part behind the first underscore is the word used in the step: "MPI_Not_Shared"
      // answers to "not_shared" in any case of letters. Each toggle name of the two protocols must
      // therefore contain an underscore.
      std::string w = strchr(t.name, '_') + 1;
      if (strcasecmp(w.c_str(), word.c_str()) == 0) set_toggle(g, t.value);
    }
  };
  pick(p.usage, usage);
  pick(p.mode, mode);
  pick(p.level, level);
  set_field_text(p.inputs[0].widget, instances);
  set_field_text(p.inputs[1].widget, rcxt);
  // Set after sensitize_protocol and apart from it, because the level is usable for the mode US
  // alone.
  XtSetSensitive(XtParent(p.level.widget), strcasecmp(mode.c_str(), "US") == 0);
}

// An adapter requirement read from a file, as the MPI network of its step in IP mode.
void build_adapter_to_network(const std::string& adapter) {
  // Cleared first, so a flag left from another adapter does not block the network switches.
  builder->found_adapter = 0;
  Proc& p = *builder->BuilderProcs;
  // A network keyword of the step wins over an adapter in its requirements; the adapter is
  // reported and dropped.
  if (!p.mpi_protocol.empty()) {
    xzorq_dprintf(0x81, 33, 229,
                  "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                  "network keyword in the job cmd file.\n",
                  adapter.c_str());
    return;
  }
  static const struct {
    // Compared by the start of the text and without regard to case, so "Ethernet" leads to "en0".
    const char* prefix;
    const char* name;
  } adapters[] = {{"zps_ip", "kvs0"}, {"ethernet", "en0"}, {"fddi", "fi0"}, {"tokenring", "tr0"}, {"fcs", "fcs0"}};
  if (strncasecmp(adapter.c_str(), "zps_user", 8) == 0) {
    // Its protocol is the user's choice, asked for when the file has been read.
    builder->found_adapter = 1;
    conv_zps_user = &p;
    return;
  }
  // Stays null when no prefix fits, and the adapter is then reported and ignored.
  const char* name = nullptr;
  for (const auto& a : adapters)
    if (strncasecmp(adapter.c_str(), a.prefix, strlen(a.prefix)) == 0) name = a.name;
  if (name == nullptr) {
    xzorq_dprintf(0x81, 33, 230,
                  "2539-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                  "recognized.\n",
                  adapter.c_str());
    return;
  }
  // A known kind of adapter is used only when its network is configured.
  bool configured = false;
  for (const std::string& n : builder_info.networks) configured = configured || n == name;
  if (!configured) {
    xzorq_dprintf(0x81, 33, 231,
                  "2539-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                  "configured.\n",
                  adapter.c_str());
    return;
  }
  // Same order as in set_get_net: the protocol is named first, then its network and its mode are
  // set.
  builder->cmdSetNet("MPI");
  builder->cmdSetMPINetType(name);
  builder->cmdSetNetMode("*MPI_IP");
  xzorq_dprintf(0x81, 33, 113,
                "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
                "line.\n",
                adapter.c_str());
}

// Which Grallix rows the request kind uses: size, shape, partition, connection, rotate,
// memory, requirement.
void gx_sensitivity(int request) {
  // Row 1 is by size, 2 by shape and 3 by partition. A request by partition leaves the partition
  // field alone usable, and a shape can have a rotation where a size cannot.
  const bool in[][7] = {{false, false, false, false, false, false, false},
                        {true, false, false, true, false, true, true},
                        {false, true, false, true, true, true, true},
                        {false, false, true, false, false, false, false}};
  // Any other request takes row 0, where the whole dialog but the choice itself is grey.
  const int r = request >= 1 && request <= 3 ? request : 0;
  row_sensitive(GXFields[GX_SIZE], in[r][0]);
  row_sensitive(GXFields[GX_SHAPE], in[r][1]);
  row_sensitive(GXFields[GX_PARTITION], in[r][2]);
  // The parent takes the label along, as row_sensitive does for the fields.
  if (GXConnectionGroup.widget) XtSetSensitive(XtParent(GXConnectionGroup.widget), in[r][3]);
  if (GXRotateGroup.widget) XtSetSensitive(XtParent(GXRotateGroup.widget), in[r][4]);
  row_sensitive(GXFields[GX_MEMORY], in[r][5]);
  row_sensitive(GXFields[GX_REQUIREMENT], in[r][6]);
}

void Build_GX_Select(int request) {
  gx_sensitivity(request);
  builder->cmdSetGXRequest(request);
}

void show_mcm_toggles() {
  const Proc& p = *builder->BuilderProcs;
  // The options carry codes 0 to 7 across the three groups and go through one setter, so a code
  // alone tells which group it belongs to. The step keeps one member per group, which is shown
  // here.
  set_toggle(McmGroups[0], p.mcm_mem);
  set_toggle(McmGroups[1], p.mcm_sni);
  set_toggle(McmGroups[2], p.mcm_distribution);
}

void Build_MCMopts(Widget, XtPointer, XtPointer) {
  // Made at the first press and kept; the toggles are set anew from the step at each opening.
  if (MCMopts_window == nullptr) {
    static const XwActionItem Mcm_Actions[] = {{"Close", 1, nullptr, nullptr, 0},
                                               {"Help", 0, tkHelp, data_of(273), 0}};
    Widget work = builder_dialog("mcmopts", Mcm_Actions, 2, MCMopts_window);
    Widget form = XtVaCreateWidget("mcmopts", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                   XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                   XmNrightAttachment, XmATTACH_FORM, nullptr);
    // The groups stand side by side, and the first one begins the row.
    for (RadioGroup& g : McmGroups) make_radio(form, g, &g == &McmGroups[0], 0);
    XtManageChild(form);
    XtManageChild(work);
  }
  if (Widget b = row("Rset").button_widget) XtSetSensitive(b, True);
  show_mcm_toggles();
  XtPopup(MCMopts_window, XtGrabNone);
}

void bldManageCkpt() {
  // Keeps checkpoint, restart and the checkpoint fields consistent. It reads the step and not the
  // toggles, so it must run after the builder has taken a change.
  if (!builder || !job_build_window) return;
  Proc& p = *builder->BuilderProcs;
  Widget ckpt = button_of("Ckpt");
  Widget restart_no = toggle_of(Radio_Groups[RESTART], 0);
  // Checkpoint codes 1 and 2 are "Yes" and "Interval". Such a job needs the checkpoint fields and
  // must be allowed to restart, so a restart of "no" is turned into yes and the user is told.
  if ((p.checkpoint == 1 || p.checkpoint == 2) && p.job_type_code != 2) {
    if (ckpt) XtSetSensitive(ckpt, True);
    if (strcasecmp(p.restart.c_str(), "no") == 0) {
      // Here the toggle does notify, so that the group and the step change as if the user had
      // clicked. The call after it sets the value in the step also when the toggle does not exist.
      if (Widget y = toggle_of(Radio_Groups[RESTART], 1)) XmToggleButtonSetState(y, True, True);
      builder->cmdSetRestart(1);
      tkInformationDialogue(job_build_window, "Reset_restart", cat_text(34, 102, "Information"),
                            cat_text(2, 288, "Because the values yes or interval for Checkpoint and no for "
                                             "Restart conflict, Restart has been reset to yes."),
                            nullptr, nullptr, 237);
    }
    // While checkpointing is on, "No" cannot be chosen, which keeps the conflict from coming back.
    if (restart_no) XtSetSensitive(restart_no, False);
    return;
  }
  // Without checkpointing the fields still matter to a job that starts from a checkpoint;
  // otherwise the button is greyed and an open dialog is closed.
  const bool from_ckpt = yes(p.restart_from_ckpt) && p.job_type_code != 2;
  if (ckpt) XtSetSensitive(ckpt, from_ckpt);
  if (!from_ckpt) popdown_dialog("ckpt");
  if (restart_no) XtSetSensitive(restart_no, True);
}

// ---- menus ----
void cb_Name(Widget, XtPointer, XtPointer);
void cb_Cluster(Widget, XtPointer, XtPointer);
void cb_Script(Widget, XtPointer, XtPointer);
void cb_Restore(Widget, XtPointer, XtPointer);
void cb_View(Widget, XtPointer, XtPointer);
void cb_Num(Widget, XtPointer, XtPointer);
void cb_NewJob(Widget, XtPointer, XtPointer);
void cb_Add(Widget, XtPointer, XtPointer) { builder->BuildAdd(); }
void cb_AddFirst(Widget, XtPointer, XtPointer) { builder->BuildAddFirst(); }
void cb_Delete(Widget, XtPointer, XtPointer);
void cb_Clear(Widget, XtPointer, XtPointer) { builder->Build_Dialogue_Clear(); }
void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer);
void cb_Next(Widget, XtPointer, XtPointer) { builder->BuildNext(); }
void cb_Previous(Widget, XtPointer, XtPointer) { builder->BuildPrevious(); }
void cb_Get(Widget, XtPointer, XtPointer);
void cb_Last(Widget, XtPointer, XtPointer) { builder->BuildLast(); }

#define P(f, n, cb, d, l) {f, n, PUSH, 0, cb, d, nullptr, l}
// The closing row has a null name, by which builder_fallback_lines finds the end of a menu.
#define END {0, nullptr, PUSH, 0, nullptr, 0, nullptr, nullptr}
const XwMenuItem BuilderToolsMenu[] = {
    P(0, "Set_Name", cb_Name, 0, "Set Job Name"),
    P(xzorq::MF_MULTICLUSTER, "Set_Cluster", cb_Cluster, 0, "Set Cluster"),
    P(0, "Script", cb_Script, 0, "Append Script"),
    P(0, "Restore", cb_Restore, 0, "Restore from File"),
    P(0, "View_Job", cb_View, 0, "View Entire Job"),
    P(0, "What_Num", cb_Num, 0, "What is Step #"),
    P(0, "Start_New", cb_NewJob, 0, "Start a New Job"),
    END};
const XwMenuItem BuilderEditMenu[] = {
    P(0, "Add", cb_Add, 0, "Add a Step"),
    P(0, "AddFirst", cb_AddFirst, 0, "Add a First Step"),
    P(0, "Delete", cb_Delete, 0, "Delete a Step"),
    P(0, "Clear", cb_Clear, 0, "Clear Fields"),
    P(0, "Defaults", Build_Dialogue_Defaults, 0, "Set Field Defaults"),
    P(0, "Next", cb_Next, 0, "Go to Next Step"),
    P(0, "Previous", cb_Previous, 0, "Go to Previous Step"),
    P(0, "Get", cb_Get, 0, "Go to Step ..."),
    P(0, "Last", cb_Last, 0, "Go to Last Step"),
    END};
const XwMenuItem BuilderHelpMenu[] = {
    P(0, "Builder", tkHelp, 15, "Window"),
    P(0, "Tools", tkHelp, 115, "Tools"),
    P(0, "Edit", tkHelp, 116, "Edit"),
    END};
#undef P
#undef END
const XwMenuBarItem builder_menu_items[] = {
    {0, "Tools", 'T', BuilderToolsMenu, nullptr, "Tools"},
    {0, "Edit", 'E', BuilderEditMenu, nullptr, "Edit"},
    {xzorq::MF_HELP, "Help", 'H', BuilderHelpMenu, nullptr, "Help"},
    {0, nullptr, 0, nullptr, nullptr, nullptr}};

// ---- the ways out: save, submit, view ----
void really_save(const std::string& path) { writer->cmdSaveJob(path.c_str(), 0); }

void check_for_file(const std::string& path) {
  // Remembered before the question about overwriting, so the next Save offers this path again even
  // when the user says no.
  reader->keep_fileid = path;
  // Opened just to learn whether the file is there. O_NONBLOCK keeps the window from waiting on a
  // named pipe that has no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    really_save(path);
    return;
  }
  close(fd);
  // The question is answered later from the event loop, so the function given to it holds its own
  // copy of the path.
  warning("attention", cat_text(34, 101, "Attention"),
          cat_text(34, 33, "Attention! File already exists.  Overwrite it?"),
          [path] { really_save(path); }, 0);
}

void Build_Dialogue_Save(Widget, XtPointer, XtPointer) {
  // Offers the file used last; for a new job the executable's name is extended, so "prog" gives
  // "prog.cmd". With neither there is no proposal.
  std::string dflt = reader->keep_fileid;
  if (dflt.empty()) {
    const std::string exe = field_text(row("Executable").widget);
    if (!exe.empty()) dflt = exe + ".cmd";
  }
  // Typed text must be in the step before the job is written; the file dialog itself only asks for
  // the name.
  press_enter();
  tkFsbPrompt(job_build_window, 78, dflt.c_str(), check_for_file, nullptr, nullptr,
              cat_text(34, 46, "Save"), 90);
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer) {
  // The writer works from the steps and not from the window, so the fields are committed first.
  press_enter();
  writer->cmdBuildJob();
}

void BuilderCloseAll(Widget, XtPointer, XtPointer) {
  // Hides the windows and keeps the job: the next opening shows the same builder with its steps.
  for (const char* d : {"nodes", "network", "limits", "preferences", "requirements"}) popdown_dialog(d);
  if (script_shell) XtPopdown(script_shell);
  if (job_build_window) XtPopdown(job_build_window);
}

void cb_View(Widget, XtPointer, XtPointer) {
  // Makes text that has been typed but not yet committed part of the view.
  press_enter();
  const std::vector<std::string> lines = writer->BuildView();
  if (lines.empty()) return;
  // The window is made once; a later view only replaces its text.
  if (view_shell == nullptr) {
    static const XwActionItem View_Actions[] = {{"Close", 1, nullptr, nullptr, 0}};
    view_shell = tkBuildShell("view", tkDialog_Popdown);
    Widget work = tkCreate_Custom_Dialogue(view_shell, "view", View_Actions, 1, false);
    view_text = tkReadOnlyText(work, 24, 80);
    XtVaSetValues(XtParent(view_text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                  XmATTACH_FORM, nullptr);
    XtAddCallback(view_text, XmNhelpCallback, tkHelp, data_of(139));
    XtManageChild(view_text);
    XtManageChild(work);
    XtVaSetValues(view_shell, XmNtitle, cat_text(34, 93, "View the Entire Job"), nullptr);
  }
  std::vector<std::string> shown;
  // The lines get a line end here, since they are shown as one text.
  for (const std::string& l : lines) shown.push_back(l + "\n");
  tkTextRefresh(view_text, shown);
  XtPopup(view_shell, XtGrabNone);
}

void set_job_name(const std::string& t) { builder->cmdSetJobName(t.c_str()); }
void cb_Name(Widget, XtPointer, XtPointer) {
  // The job's name is kept in the first step, whichever step is being shown.
  tkPrompt(job_build_window, 133, builder->First_Proc->job_name.c_str(), set_job_name, nullptr, nullptr,
           cat_text(34, 48, "Set Job Name"), 134);
}

void cb_Num(Widget, XtPointer, XtPointer) {
  const std::string t = zqb_format(cat_text(34, 26, "Currently displaying Step # %1$d"),
                                   {std::to_string(builder->Step_Num)});
  tkInformationDialogue(job_build_window, "num_step", cat_text(34, 102, "Information"), t.c_str(),
                        nullptr, nullptr, 140);
}

void cb_Delete(Widget, XtPointer, XtPointer) {
  warning("warning", cat_text(34, 101, "Attention"),
          cat_text(34, 27, "Do you really want to delete this step?"), [] { builder->really_delete(); }, 0);
}

void go_to_step(const std::string& t) { builder->check_step_num(t.c_str()); }
void cb_Get(Widget, XtPointer, XtPointer) {
  tkPrompt(job_build_window, 143, nullptr, go_to_step, nullptr, nullptr, cat_text(34, 49, "Get Step"), 144);
}

void adapt2net_cb(Widget w, XtPointer, XtPointer call) {
  auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
  Proc* step = conv_zps_user;
  // Taken over and cleared at once, so that the question is settled by one answer.
  conv_zps_user = nullptr;
  XtDestroyWidget(XtParent(w));
  const std::string chosen = cbs ? from_xms(cbs->value) : "";
  // The third choice, or a missing answer, leaves the step without a network.
  if (chosen != "network.MPI" && chosen != "network.TRUX") return;
  // The step must still be one of the job's: the window may have changed it meanwhile.
  bool found = false;
  // The remembered pointer is only compared until it has been found in the list, because the step
  // it points to may have been deleted in the meantime.
  for (Proc* q = builder->First_Proc; q; q = q->next) found = found || q == step;
  if (!found) return;
  xzorq_dprintf(0x81, 33, 113,
                "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
                "line.\n",
                "zps_user");
  const bool trux = chosen == "network.TRUX";
  // The fields belong to the step on display. They are committed before the current step is
  // changed, or the next commit would put them into the wrong one.
  press_enter();
  Proc* current = builder->BuilderProcs;
  // The setters work on the current step, so the step in question takes its place for these calls,
  // and the one on display is put back afterwards.
  builder->BuilderProcs = step;
  builder->cmdSetNet(trux ? "TRUX" : "MPI");
  if (trux)
    builder->cmdSetTRUXNetType("kvs0");
  else
    builder->cmdSetMPINetType("kvs0");
  // "zps_user" asks for user space, hence the US mode of the chosen protocol.
  builder->cmdSetNetMode(trux ? "*TRUX_US" : "*MPI_US");
  builder->found_adapter = 0;
  builder->BuilderProcs = current;
  // The changed step may be the one on display, so the window is filled again.
  Set_Fields();
}

// Which protocol a "zps_user" adapter requirement stands for is the user's choice.
void build_confirm_zps_user() {
  choices_box(job_build_window, "adapt2net", cat_text(34, 69, "Conversion Instructions"), cat_text(34, 85, "Select one."),
              {"network.MPI", "network.TRUX", "Nothing; Ignore it"}, adapt2net_cb, nullptr, 202);
  // choices_box returns nothing, so the dialog is found again by its name to get its prompt and
  // its first choice.
  if (Widget d = XtNameToWidget(job_build_window, "*adapt2net")) {
    XmString prompt = xms(cat_text(34, 70, "Convert Adapter=='zps_user' to:"));
    XmString first = xms("network.MPI");
    XtVaSetValues(d, XmNselectionLabelString, prompt, XmNtextString, first, nullptr);
    XmStringFree(prompt);
    XmStringFree(first);
    // Doing nothing is one of the offered choices, so a Cancel button is not needed.
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
  }
}

void read_input_file(const std::string& path) {
  // Cleared first: reading may set it through build_adapter_to_network, and a step remembered from
  // an earlier file must not lead to a question now.
  conv_zps_user = nullptr;
  reader->read_input_file(path.c_str());
  Set_Fields();
  // Asked once the steps are complete and shown, not in the middle of reading.
  if (conv_zps_user) build_confirm_zps_user();
}
void cb_Restore(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(job_build_window, 79, reader->keep_fileid.c_str(), read_input_file, nullptr, nullptr,
              cat_text(34, 47, "Restore from File"), 244);
}

void cb_NewJob(Widget, XtPointer, XtPointer) {
  warning("warning", cat_text(34, 101, "Attention"),
          cat_text(34, 32, "The current job will not be automatically saved. Continue?"),
          [] { builder->new_job(); }, 155);
}

// ---- defaults ----
void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer) {
  // The user's own default file goes before the built-in defaults. These are used when no file is
  // named, or when it cannot be read, which is reported first.
  if (app_data.skelfile && *app_data.skelfile) {
    if (reader->build_restore(app_data.skelfile, 1)) {
      Set_Fields();
      return;
    }
    xzorq_dprintf(129, 33, 223, "2539-144 Cannot read the default file, %1$s.\n", app_data.skelfile);
  }
  // Puts a default both into the field and into the step, so the two agree without a commit.
  auto fill = [](const char* name, const std::string& v) {
    BuildField& f = row(name);
    set_field_text(f.widget, v);
    (builder.get()->*f.set)(v.c_str());
  };
  fill("Stdin", "/dev/null");
  fill("Stdout", "/dev/null");
  fill("Stderr", "/dev/null");
  char cwd[PATH_MAX];
  // When the directory cannot be found out, the field keeps what it has.
  if (getcwd(cwd, sizeof cwd)) fill("Workdir", cwd);
  char host[256] = "";
  // One byte less than the array is offered, so the zero it was filled with still ends a name that
  // was cut.
  gethostname(host, sizeof host - 1);
  fill("NotifyUser", MyUserName + "@" + host);
  fill("Class", builder_info.default_class);
  // Changes the display alone. The setters below give the step the same values: notification 1 is
  // the "Complete" toggle switched on here, and -1 stands for a group without a choice.
  set_default_toggles();
  builder->cmdSetNotification(1);
  builder->cmdSetCheckpoint(0);
  builder->cmdSetRestart(0);
  builder->cmdSetRestartCkpt(-1);
  builder->cmdSetSameNodes(-1);
  builder->cmdSetNodeModel(0);
  builder->cmdSetCoschedule(0);
  select_item(row("BulkXfer").widget, " ");
  builder->cmdSetBulkXfer(nullptr);
}

// ---- the script window ----
void Build_Save_Script(Widget, XtPointer, XtPointer) {
  char* t = XmTextGetString(script_window);
  std::vector<std::string> lines;
  for (std::string l : zqb_text_lines(t ? t : "")) {
    // A line comes with its line end, which is dropped because the script is kept as bare lines.
    l.pop_back();
    lines.push_back(l);
  }
  XtFree(t);
  // Has to be looked at before the new script is stored; afterwards it could no longer be told
  // whether this is a change or a first script.
  const bool had = !builder->First_Proc->script.empty();
  builder->cmdSetScript(lines);
  if (had)
    xzorq_dprintf(0x81, 33, 111, "Current job script has been changed.\n");
  else
    xzorq_dprintf(0x81, 33, 112, "Job script has been created.\n");
}

void read_script_file(const std::string& path) {
  std::vector<std::string> lines;
  // A file that can be read but holds no lines is reported like an unreadable one, and the text in
  // the window stays.
  if (!cmdViewJob(path.c_str(), lines) || lines.empty()) {
    xzorq_dprintf(0x81, 33, 227, "2539-148 No input to append from script file %1$s.\n", path.c_str());
    return;
  }
  // Only the text on display is replaced; the job gets the script when Ok is pressed.
  tkTextRefresh(script_window, lines);
}

void Build_Get_Script(Widget, XtPointer, XtPointer) {
  tkPrompt(script_shell, 138, nullptr, read_script_file, nullptr, nullptr,
           cat_text(34, 50, "Get Script File"), 0);
}

void cb_Script(Widget, XtPointer, XtPointer) {
  // Made at the first opening and kept.
  if (script_shell == nullptr) {
    static const XwActionItem Script_Actions[] = {
        {"Ok", 0, Build_Save_Script, nullptr, 0},
        {"Close", 1, nullptr, nullptr, 0},
        {"Get", 0, Build_Get_Script, nullptr, 0},
        {"Help", 0, tkHelp, data_of(137), 0}};
    script_shell = tkBuildShell("script", tkDialog_Popdown);
    Widget work = tkCreate_Custom_Dialogue(script_shell, "script", Script_Actions, 4, false);
    Widget rc = XtVaCreateWidget("work_area", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                 XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                 XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget label = XtVaCreateManagedWidget("label", xmLabelGadgetClass, rc, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Arg a[4];
    int n = 0;
    XtSetArg(a[n], XmNrows, 20), ++n;
    XtSetArg(a[n], XmNcolumns, 80), ++n;
    XtSetArg(a[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
    script_window = XmCreateScrolledText(rc, const_cast<char*>("text_w"), a, n);
    XtVaSetValues(XtParent(script_window), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(script_window, XmNhelpCallback, tkHelp, data_of(137));
    XtManageChild(script_window);
    XtManageChild(rc);
    XtManageChild(work);
  }
  // The script belongs to the whole job and is kept with its first step. When the job has none,
  // the window keeps what was typed there before.
  if (!builder->First_Proc->script.empty()) tkTextRefresh(script_window, builder->First_Proc->script);
  XtPopup(script_shell, XtGrabNone);
}

// ---- clusters ----
void bldSubmitCluster(const std::string* name) {
  // Null clears the target cluster and changes nothing else; an empty name clears it too but also
  // sets the plain title again.
  writer->submit_cluster.clear();
  if (name == nullptr) return;
  writer->submit_cluster = *name;
  std::string title;
  if (strcasecmp(name->c_str(), "any") == 0)
    title = cat_text(34, 152, "Submit a job to any cluster");
  else if (name->empty())
    title = cat_text(34, 153, "Submit a job");
  else
    title = zqb_format(cat_text(34, 151, "Submit a job to %1$s "), {*name});
  if (job_submit_window) {
    XtVaSetValues(job_submit_window, XmNtitle, title.c_str(), nullptr);
    // Hidden and shown again, so that the window comes up with its new title.
    XtPopdown(job_submit_window);
    XtPopup(job_submit_window, XtGrabNone);
  }
}

void cluster_select_ok(Widget, XtPointer, XtPointer) {
  std::string text;
  // The chosen names are strung together with a blank behind each, as in "c1 c2 ". Nothing chosen
  // gives an empty text.
  for (const std::string& c : config_info.cluster_names)
    if (Widget t = XtNameToWidget(cluster_select_box, c.c_str()); t && XmToggleButtonGetState(t))
      text += c + " ";
  // "any" replaces whatever single clusters were ticked beside it.
  if (Widget any = XtNameToWidget(cluster_select_box, "any"); any && XmToggleButtonGetState(any))
    text = "any";
  XtPopdown(cluster_select_window);
  // The same dialog serves two windows, and the choice goes to the one that opened it.
  if (cluster_for_submit)
    bldSubmitCluster(&text);
  else
    builder->cmdSetCluster(text.c_str());
}

void open_cluster_select(Widget parent, bool for_submit) {
  cluster_for_submit = for_submit;
  if (cluster_select_window == nullptr) {
    static const XwActionItem Cluster_Actions[] = {{"Ok", 0, cluster_select_ok, nullptr, 0},
                                                   {"Cancel", 1, nullptr, nullptr, 0},
                                                   {"Help", 0, tkHelp, data_of(265), 0}};
    // The window manager's close does nothing here, so the shell is not destroyed while its
    // pointer is still kept for the next opening.
    cluster_select_window =
        XtVaCreatePopupShell("launch", xmDialogShellWidgetClass, parent, XmNdeleteResponse, XmDO_NOTHING,
                             XmNtitle, cat_text(34, 157, "Select cluster"), nullptr);
    Widget work = tkCreate_Custom_Dialogue(cluster_select_window, "cluster_select", Cluster_Actions, 3, false);
    Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, work,
                                           XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XmString l = xms(cat_text(34, 158, "Select one or more clusters or any"));
    XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, frame, XmNchildType,
                            XmFRAME_TITLE_CHILD, XmNlabelString, l, nullptr);
    XmStringFree(l);
    // Every configured cluster is offered, however many there are.
    cluster_select_box = XmCreateSimpleCheckBox(frame, const_cast<char*>("cluster_select_box"), nullptr, 0);
    for (const std::string& c : config_info.cluster_names)
      XtVaCreateManagedWidget(c.c_str(), xmToggleButtonGadgetClass, cluster_select_box, nullptr);
    XtVaCreateManagedWidget("any", xmToggleButtonGadgetClass, cluster_select_box, nullptr);
    XtManageChild(cluster_select_box);
    XtManageChild(work);
  }
  WidgetList kids = nullptr;
  Cardinal count = 0;
  // The list of children belongs to the widget and must not be freed. The boxes are cleared at
  // each opening, so a choice starts empty and does not repeat the last one.
  XtVaGetValues(cluster_select_box, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
  for (Cardinal i = 0; i < count; ++i) XmToggleButtonSetState(kids[i], False, False);
  XtPopup(cluster_select_window, XtGrabNone);
}

void cb_Cluster(Widget, XtPointer, XtPointer) { open_cluster_select(job_build_window, false); }

// ---- the submit window ----
std::string submit_path() {
  char* t = nullptr;
  // Reads the name in the dialog's text field as it stands, without OK having been pressed.
  Widget text = XmFileSelectionBoxGetChild(job_submit, XmDIALOG_TEXT);
  t = XmTextGetString(text);
  std::string out = t ? t : "";
  XtFree(t);
  return out;
}

// Moves the program into the file's directory; the file's name as seen from there (a relative
// name would otherwise be looked for below the directory it names).
std::string build_chdir(const std::string& path) {
  // "jobs/a.cmd" changes into "jobs" and gives "a.cmd"; "/jobs/a.cmd" changes into "/jobs" and
  // stays whole; "a.cmd" changes nothing. The move concerns the whole program and so also later
  // relative names.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  // For a file right below the root the part before the slash would be empty, so "/" is named
  // outright.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (dir == ".") return path;
  xzorq_dprintf(0x20000, "Changing directories to %s\n", dir.c_str());
  if (chdir(dir.c_str()) != 0) {
    xzorq_dprintf(0x81, "Cannot change directories to %s, errno = %d\n", dir.c_str(), errno);
    // The program has not moved, so the name as typed is still the right one.
    return path;
  }
  return path[0] == '/' ? path : path.substr(slash + 1);
}

void build_submit(Widget, XtPointer, XtPointer call) {
  auto* cbs = static_cast<XmFileSelectionBoxCallbackStruct*>(call);
  const std::string path = cbs ? from_xms(cbs->value) : submit_path();
  // OK without a file name does nothing.
  if (path.empty()) return;
  writer->cmdSubmit(build_chdir(path), 0, 0);
}

std::vector<std::string> words_of(const char* command, const char* dflt) {
  std::vector<std::string> out;
  // A missing or empty command falls back to the default. The line is cut at blanks and tabs
  // without regard to quotes, so "xterm -e vi" becomes three words.
  const std::string line = command && *command ? command : dflt;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
    const size_t end = line.find_first_of(" \t", pos);
    out.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // After the last word this is npos; the search in the loop head then finds nothing and the
    // loop ends.
    pos = end;
  }
  return out;
}

void build_submit_edit(Widget, XtPointer, XtPointer) {
  const std::string path = build_chdir(submit_path());
  std::vector<std::string> argv = words_of(app_data.editCommand, "xterm -e vi");
  // Added as a word of its own after the splitting, so a path with blanks stays in one piece.
  argv.push_back(path);
  tkSystem(argv, nullptr);
}

void build_submit_shell(Widget, XtPointer, XtPointer) {
  // The returned name is not needed; the call is made for the directory in which the shell then
  // starts.
  build_chdir(submit_path());
  tkSystem(words_of(app_data.shellCommand, "xterm"), nullptr);
}

void build_submit_cluster(Widget, XtPointer, XtPointer) { open_cluster_select(job_submit_window, true); }

void hide_submit(Widget, XtPointer, XtPointer) { XtPopdown(job_submit_window); }

}  // namespace

void BuildSubmit(Widget, XtPointer, XtPointer) {
  // The submit window can be opened without the builder window, and it needs the writer.
  make_core();
  if (job_submit_window == nullptr) {
    char cwd[PATH_MAX];
    const std::string mask = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/*.cmd" : "*.cmd";
    job_submit_window = tkBuildShell("submit", hide_submit);
    XmString m = xms(mask);
    Arg a[1];
    XtSetArg(a[0], XmNdirMask, m);
    job_submit = XmCreateFileSelectionBox(job_submit_window, const_cast<char*>("submit"), a, 1);
    XmStringFree(m);
    // A named local cluster means that there are several to choose from, and the third button is
    // then offered.
    const bool multi = !config_info.local_cluster.empty();
    Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, job_submit, XmNfractionBase, 100, nullptr);
    struct Button {
      const char* name;
      XtCallbackProc cb;
      int help, left, right;
    };
    // The last two numbers are the button's left and right edge in hundredths of the width; two
    // buttons need other edges than three.
    const Button two[] = {{"Edit", build_submit_edit, 64, 0, 48}, {"Shell", build_submit_shell, 81, 52, 100}};
    const Button three[] = {{"Edit", build_submit_edit, 64, 0, 32},
                            {"Shell", build_submit_shell, 81, 34, 65},
                            {"Change_Cluster", build_submit_cluster, 278, 67, 100}};
    for (int i = 0; i < (multi ? 3 : 2); ++i) {
      const Button& b = multi ? three[i] : two[i];
      Widget w = XtVaCreateManagedWidget(b.name, xmPushButtonWidgetClass, form, XmNleftAttachment,
                                         XmATTACH_POSITION, XmNleftPosition, b.left, XmNrightAttachment,
                                         XmATTACH_POSITION, XmNrightPosition, b.right, XmNtopAttachment,
                                         XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
      XtAddCallback(w, XmNactivateCallback, b.cb, nullptr);
      XtAddCallback(w, XmNhelpCallback, tkHelp, data_of(b.help));
    }
    XtAddCallback(job_submit, XmNokCallback, build_submit, nullptr);
    XtAddCallback(job_submit, XmNcancelCallback, hide_submit, nullptr);
    XtAddCallback(job_submit, XmNhelpCallback, tkHelp, data_of(7));
    const struct {
      unsigned char child;
      int help;
    } helps[] = {{XmDIALOG_OK_BUTTON, 62}, {XmDIALOG_CANCEL_BUTTON, 48}, {XmDIALOG_APPLY_BUTTON, 63},
                 {XmDIALOG_HELP_BUTTON, 49}};
    for (const auto& h : helps)
      if (Widget c = XmFileSelectionBoxGetChild(job_submit, h.child))
        XtAddCallback(c, XmNhelpCallback, tkHelp, data_of(h.help));
    XtManageChild(job_submit);
    // A cluster given to the program itself is taken as the target when the window is first made;
    // a later choice in the dialog replaces it.
    if (app_data.XCluster) {
      writer->submit_cluster = app_data.XCluster;
      const std::string title = zqb_format(cat_text(34, 151, "Submit a job to %1$s "), {app_data.XCluster});
      XtVaSetValues(job_submit_window, XmNtitle, title.c_str(), nullptr);
    }
  }
  XtPopup(job_submit_window, XtGrabNone);
}

void BuildJob(Widget, XtPointer job_type, XtPointer) {
  const int t = static_cast<int>(value_of(job_type));
  make_core();
  if (job_build_window == nullptr) {
    // Must come before the rows and dialogs are made, because the groups, resources, networks and
    // choices in them are taken from this configuration.
    xw_get_builder_config(MyUserName);
    job_build_window = tkBuildShell("builder", BuilderCloseAll);
    static const XwActionItem Build_Actions[] = {{"Submit", 0, Build_Dialogue_Submit, nullptr, 0},
                                                 {"Save", 0, Build_Dialogue_Save, nullptr, 0},
                                                 {"Close", 1, BuilderCloseAll, nullptr, 0}};
    builder_form = tkCreate_Custom_Dialogue(job_build_window, "builder", Build_Actions, 3, false);
    XtVaSetValues(builder_form, XmNfractionBase, 100, nullptr);
    Widget menubar = tkBuildMenubar(builder_form, builder_menu_items, 15);
    XtVaSetValues(menubar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget frm1 = XtVaCreateManagedWidget("frm1", xmFrameWidgetClass, builder_form, XmNtopAttachment,
                                          XmATTACH_WIDGET, XmNtopWidget, menubar, XmNleftAttachment,
                                          XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 61,
                                          nullptr);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy,
                                         XmAUTOMATIC, nullptr);
    Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    // The place in the table goes along, since the list callback needs it to find the row again.
    for (int i = 0; i < kBasicRows; ++i) bldCreate_Field(fr1, Basic_Job_Information[i], i, i == 0);
    XtManageChild(fr1);
    Widget frm2 = XtVaCreateManagedWidget("frm2", xmFrameWidgetClass, builder_form, XmNtopAttachment,
                                          XmATTACH_POSITION, XmNtopPosition, 62, XmNbottomAttachment,
                                          XmATTACH_POSITION, XmNbottomPosition, 85, XmNleftAttachment,
                                          XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                          XmNrightPosition, 66, nullptr);
    Widget fr2 = XtVaCreateWidget("fr2", xmFormWidgetClass, frm2, nullptr);
    for (Radio g : {JOBTYPE, NOTIFY, RESTART, SAMENODES}) make_radio(fr2, Radio_Groups[g], g == JOBTYPE, 0);
    XtManageChild(fr2);
    Widget frm2b = XtVaCreateManagedWidget("frm2b", xmFrameWidgetClass, builder_form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, frm2, XmNbottomAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                           XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66,
                                           nullptr);
    Widget fr2b = XtVaCreateWidget("fr2b", xmFormWidgetClass, frm2b, nullptr);
    for (Radio g : {CHECKPOINT, RESTARTCKPT, COSCHEDULE})
      make_radio(fr2b, Radio_Groups[g], g == CHECKPOINT, 0);
    XtManageChild(fr2b);
    Widget frm3 = XtVaCreateManagedWidget("frm3", xmFrameWidgetClass, builder_form, XmNtopAttachment,
                                          XmATTACH_POSITION, XmNtopPosition, 62, XmNbottomAttachment,
                                          XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                                          XmNleftPosition, 67, XmNrightAttachment, XmATTACH_FORM, nullptr);
    // Eight buttons of height 2 with gaps of 1 make 23 divisions: button i reaches from 3i to 3i +
    // 2, so the last one covers 21 to 23.
    fr3 = XtVaCreateWidget("fr3", xmFormWidgetClass, frm3, XmNfractionBase, 3 * kDialogButtons - 1,
                           nullptr);
    for (int i = 0; i < kDialogButtons; ++i) {
      DialogButton& d = Other_Job_Information[i];
      Widget b = XtVaCreateManagedWidget(
          d.name, xmPushButtonWidgetClass, fr3, XmNtopAttachment, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION,
          XmNtopPosition, 3 * i, XmNbottomAttachment, i == kDialogButtons - 1 ? XmATTACH_FORM : XmATTACH_POSITION,
          XmNbottomPosition, 3 * i + 2, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
          nullptr);
      XtAddCallback(b, XmNactivateCallback, dialog_button_cb, data_of(i));
      XtAddCallback(b, XmNhelpCallback, tkHelp, data_of(d.help));
      // The null call data makes the dialog without showing it. The rows must exist before the
      // clearing and the defaults below, which work on their widgets.
      dialog_button_cb(b, data_of(i), nullptr);
    }
    XtManageChild(fr3);
    XtManageChild(builder_form);
    Builder_Clear();
    // Runs once with the making of the window. A later opening keeps the job as it was left.
    Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
    XtRealizeWidget(job_build_window);
  }
  sensitize_by_type(t);
  // With notification, so that setting the toggle has the effect of a click; the type is handed to
  // the builder once more below, which also covers a toggle that does not exist.
  if (Widget w = toggle_of(Radio_Groups[JOBTYPE], t)) XmToggleButtonSetState(w, True, True);
  builder->cmdSetJobType(t);
  // Choice buttons with nothing configured to choose say so.
  const bool no_pools = configured(builder_info.pools).empty();
  const bool no_features = configured(builder_info.features).empty();
  for (std::vector<BuildField>* rows : {&Requirements, &Preferences})
    for (auto [f, none] : {std::pair{&(*rows)[POOL], no_pools}, std::pair{&(*rows)[FEATURES], no_features}})
      if (none && f->button_widget) {
        XmString x = xms(cat_text(34, 86, "No Choices"));
        XtVaSetValues(f->button_widget, XmNlabelString, x, nullptr);
        XmStringFree(x);
      }
  // The keywords the configured scheduler does not take, logged for the user.
  const std::string& sched = builder->env.scheduler_type;
  const char* refused = strcasecmp(sched.c_str(), "ZQ_DEFAULT") == 0
                            ? "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry"
                        : strcasecmp(sched.c_str(), "API") == 0 ? "\tblocking\n\ttask_geometry"
                                                                : nullptr;
  auto toggle_in = [](RadioGroup& r, const char* name) { return r.widget ? XtNameToWidget(r.widget, name) : nullptr; };
  // The default scheduler takes no parallel model, so the choice is greyed, while the node counts
  // are freed because no choice of a model could free them.
  if (strcasecmp(sched.c_str(), "ZQ_DEFAULT") == 0) {
    if (NodeModelGroup.widget) XtSetSensitive(NodeModelGroup.widget, False);
    row_sensitive(NodeFields[MIN_NODES], true);
    row_sensitive(NodeFields[MAX_NODES], true);
  } else if (strcasecmp(sched.c_str(), "API") == 0) {
    // These two models stand for the keywords that this scheduler does not take, so their toggles
    // are removed altogether.
    for (const char* n : {"NodeModel_Block", "NodeModel_TaskGeom"})
      if (Widget w = toggle_in(NodeModelGroup, n)) XtUnmanageChild(w);
  }
  // These rows start out grey with any scheduler; choosing a model in Build_NodeModel frees the
  // ones it uses.
  for (int i : {TOTAL_TASKS, TASKS_PER_NODE, TASK_GEOMETRY}) row_sensitive(NodeFields[i], false);
  if (BlockingGroup.widget) XtSetSensitive(BlockingGroup.widget, False);
  if (refused)
    xzorq_dprintf(129, 33, 115,
                  "The %1$s scheduler is in use, so the following job cmd file keywords are not supported:\n%2$s.\n",
                  sched.c_str(), refused);
  // Grey until the builder frees it by the name "mcm_button" in sensitize().
  if (Widget mcm = row("Rset").button_widget) XtSetSensitive(mcm, False);
  XtPopup(job_build_window, XtGrabNone);
  // Popping up a window that is already open does not bring it forward, so it is raised as well.
  XRaiseWindow(XtDisplay(job_build_window), XtWindow(job_build_window));
}

void builder_fallback_lines(std::vector<std::string>& out) {
  for (const BuildField& f : Basic_Job_Information) {
    // Appends X resource lines such as "*builder*Workdir.labelString: Initialdir". Rows without a
    // label get no line and show their widget name. The tables are the source, so a new row brings
    // its label along.
    if (f.label) out.push_back(std::string("*builder*") + f.name + ".labelString: " + f.label);
    if (f.button) out.push_back(std::string("*builder*") + f.button + ".labelString: " + f.button_label);
  }
  for (const RadioGroup& r : Radio_Groups) {
    if (r.label) out.push_back(std::string("*builder*") + r.name + ".labelString: " + r.label);
    for (const Toggle& t : r.toggles)
      out.push_back(std::string("*builder*") + t.name + ".labelString: " + t.label);
  }
  for (const DialogButton& d : Other_Job_Information)
    if (d.label) out.push_back(std::string("*builder*fr3*") + d.name + ".labelString: " + d.label);
  // The bar and its menus end at a row with a null name.
  for (const XwMenuBarItem* b = builder_menu_items; b->name; ++b) {
    out.push_back(std::string("*builder*menubar*") + b->name + ".labelString: " + b->label);
    for (const XwMenuItem* e = b->submenu; e->name; ++e)
      out.push_back(std::string("*builder*") + b->name + "_" + e->name + ".labelString: " + e->label);
  }
  out.emplace_back("*network*title: Network");
  out.emplace_back("*network.geometry: +105+125");
  out.emplace_back("*network*MPICK*button_0.labelString: MPI     ");
  out.emplace_back("*network*TRUXCK*button_0.labelString: TRUX");
  out.emplace_back("*network*MPICKmpi_trux*button_0.labelString: Share windows between MPI and TRUX");
  // The names here must agree with those that bldCreate_Protocol puts together from the protocol's
  // name.
  for (const Protocol* p : {&MpiProtocol, &TruxProtocol}) {
    const std::string head = std::string("*network*") + p->name;
    out.push_back(head + "CBlabel.labelString: Adapter/Network");
    out.push_back(head + "radiolabel.labelString: Optional Settings");
    for (const RadioGroup* g : {&p->usage, &p->mode, &p->level}) {
      out.push_back(std::string("*network*") + g->name + ".labelString: " + g->label);
      for (const Toggle& t : g->toggles) out.push_back(std::string("*network*") + t.name + ".labelString: " + t.label);
    }
    // Taken without a test: both inputs of either protocol must have a label.
    for (const BuildField& f : p->inputs) out.push_back(std::string("*network*") + f.name + ".labelString: " + f.label);
  }
  out.emplace_back("*resources*title: Resources");
  out.emplace_back("*tgeometry*title: Custom Geometry: Enter Task IDs");
  out.emplace_back("*tgeometry*work_area.height: 550");
  out.emplace_back("*resources.geometry: +175+340");
  // Arrays and vectors are brought to one form, pointer and count, so that one loop can write the
  // lines for the five dialogs.
  const struct {
    const char* shell;
    const BuildField* rows;
    size_t count;
    const char* title;
    const char* geometry;
  } dialogs[] = {{"limits", Limits, std::size(Limits), "Job Limits", "+240+450"},
                 {"ckpt", Ckpt, std::size(Ckpt), "Checkpoint Fields", "+275+560"},
                 {"nodes", NodeFields, std::size(NodeFields), "Nodes", "+70+50"},
                 {"requirements", Requirements.data(), Requirements.size(), "Requirements", "+140+238"},
                 {"preferences", Preferences.data(), Preferences.size(), "Preferences", "+205+340"}};
  for (const auto& d : dialogs) {
    const std::string head = std::string("*") + d.shell;
    out.push_back(head + "*title: " + d.title);
    out.push_back(head + ".geometry: " + d.geometry);
    // The lines name the dialog as well, so equally named rows in two dialogs, such as "Memory",
    // get their labels separately.
    for (size_t i = 0; i < d.count; ++i) {
      if (d.rows[i].label)
        out.push_back(head + "*work_area*" + d.rows[i].name + ".labelString: " + d.rows[i].label);
      if (d.rows[i].button)
        out.push_back(head + "*work_area*" + d.rows[i].button + ".labelString: " + d.rows[i].button_label);
    }
  }
  for (const RadioGroup* r : {&NodeModelGroup, &BlockingGroup}) {
    // Both groups must have a label, as it is used without a test.
    out.push_back(std::string("*nodes*work_area*") + r->name + ".labelString: " + r->label);
    for (const Toggle& t : r->toggles)
      out.push_back(std::string("*nodes*work_area*") + t.name + ".labelString: " + t.label);
  }
  for (const char* l : {"*submit.title: Submit a Job", "*submit.geometry: +50+300",
                        "*submit*okLabelString: OK", "*submit*Change_Cluster.labelString: Change Cluster",
                        "*script.geometry: 680x432+485+190",
                        "*script*work_area*label.labelString: Job Script Contents",
                        "*script*action_area*Get.labelString: Get"})
    out.emplace_back(l);
}
