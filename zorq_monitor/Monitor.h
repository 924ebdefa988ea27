#pragma once
// The graphical interface's shared state and the functions its files offer each other. One
// thread, driven by the X Toolkit main loop.
#include <Xm/Xm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zorq_monitor/MonitorCore.h"
#include "zorq_monitor/lists/JobList.h"
#include "zorq_monitor/lists/MachineList.h"

// ---- build ----
#ifdef XZORQ_SO
inline constexpr bool kSubmitOnly = true;
inline constexpr const char* kProgram = "xzorq_so";
inline constexpr const char* kClass = "Xzorq_so";
#else
inline constexpr bool kSubmitOnly = false;
inline constexpr const char* kProgram = "xzorq";
inline constexpr const char* kClass = "Xzorq";
#endif

// ---- application resources ----
struct AppResources {
  Boolean prompt, debug;
  int job_sort, job_sort_2nd, job_filter, job_refresh;
  String job_select_machine, job_select_name, job_select_group;
  int machine_sort, machine_sort_2nd, machine_refresh;
  Boolean logging;
  String logfile, snapfile;
  int messageWindowMax;
  int connectTimeout;  // ms one connection of the central-manager probe may take
  int captureTimeout;  // ms a tool whose output a window shows may take
  String queryhost, removehost, holdhost, overridehost, skelfile, editCommand, shellCommand;
  String XCluster;
  Boolean userJobPulldown, userMachinePulldown;
  Boolean userJob_Option[10], userJob_Option_parameter[10];
  String userJob_Option_command[10], userJob_Option_output[10];
  Boolean userMachine_Option[10], userMachine_Option_parameter[10];
  String userMachine_Option_command[10], userMachine_Option_output[10];
};

// ---- configuration bridge ----
struct XwConfigInfo {
  std::string central_manager;
  std::vector<std::string> cm_names;
  int cm_port = 0;
  std::vector<std::string> known_machines;
  std::string comm_dir, master_path;
  std::string rsh_command = "/usr/bin/rsh";  // ZQ_RSH_COMMAND, "default" being this one
  std::vector<std::string> schedd_hosts;
  std::string scheduler_type;
  std::string sec_mechanism;
  int dce_enabled = 0, resource_use_enabled = 0, consumable_cpus_check = 0, grallix_enabled = 0;
  std::string local_cluster;  // empty: no multicluster
  std::vector<std::string> cluster_names;
  int is_admin = 0;
};
struct XwUserInfo {
  std::string name;
  int is_admin = 0, class_admin = 0, group_admin = 0;
  std::vector<std::string> admin_classes, user_classes, admin_groups, user_groups;
};
struct XwBuilderInfo {
  std::vector<std::string> features, pools, networks, resources, groups;
  std::vector<int> resource_flags;
  std::string default_class;
};

// ---- globals ----
extern std::string MyName, MyUserName, Startup_Dir;
extern Widget toplevel, main_window;
extern XtAppContext AppContext;
extern AppResources app_data;
extern std::vector<std::string> launch_args;  // argv[1..] as given
extern std::vector<std::string> X_option;     // {"-X", cluster} or empty
extern std::string java_loc;  // the Java runtime found on the search path, "" when none
extern XwConfigInfo config_info;
extern XwUserInfo this_user;
extern XwBuilderInfo builder_info;
extern std::string Admin_File, CM_connected;
extern int Is_Administrator;
extern Widget admin_menu_array[2];
extern Widget job_status, machine_status, job_header, machine_header;
extern std::vector<std::string> job_lines, machine_lines;

// ---- start-up (main.cpp) ----
[[noreturn]] void reallyquit();
void usage();
xzorq::MenuContext menu_context();
void tkLaunchDialog(Widget parent);

// ---- configuration bridge (util.cpp) ----
void init_params();
int xw_get_config(const std::string& user);
int xw_get_builder_config(const std::string& user);
void set_user_info();
bool xw_userInList(const std::string& user, const std::vector<std::string>& first,
                   const std::vector<std::string>& second);

// ---- messages (xwdprintf.cpp) ----
enum : uint64_t {
  XD_ALWAYS = 0x1,
  XD_NOHEADER = 0x2,
  XD_FULLDEBUG = 0x20000,
};
extern uint64_t DebugFlags;
struct XwMessageArea {
  Widget text = nullptr;
  size_t max_chars = 16384;
  int logging = 0;
  size_t length = 0;
  std::string log_path;
  FILE* log_file = nullptr;
};
extern XwMessageArea message_area;
extern std::string Default_Log_File, Default_Snapshot_File;
// Messages: the first form takes a catalogue set and number (set 33 texts are looked up in
// "zorq.cat"), the second plain text. Both only print when a category is enabled.
void xzorq_dprintf(uint64_t cats, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xzorq_dprintf(uint64_t cats, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text as it stands, without time stamp (tool output).
void xw_message_text(const std::string& text);
void xw_message_sink(const std::string& text);
extern bool sink_installed;
void tkAddText(XwMessageArea* area, const char* text, long position);
void tkClearText(Widget, XtPointer area, XtPointer);
std::string tkGetText(Widget text);
void MainMessageLogging(Widget, XtPointer, XtPointer);
void MainMessageNoLogging(Widget, XtPointer, XtPointer);
void MainMessageScreenSave(Widget, XtPointer, XtPointer);
void message_logger(const std::string& path);
void snapshot_log(const std::string& name);
void Main_Init_Log(const char* logfile, const char* snapfile, bool logging);
void MainDebugSet(Widget, XtPointer bit, XtPointer);
const char* cat_text(int set, int number, const char* dflt);

// ---- menus and main window (motif.cpp, MenuTables.cpp) ----
struct XwMenuItem;
struct XwMenuBarItem {
  unsigned flags;
  const char* name;
  char mnemonic;
  const XwMenuItem* submenu;
  XtCallbackProc callback;
  const char* label;  // fallback label of the cascade, or null
};
enum ItemKind { PUSH, CASCADE, SEP, TOGGLE };
struct XwMenuItem {
  unsigned flags;
  const char* name;
  ItemKind kind;
  char mnemonic;
  XtCallbackProc callback;
  long client_data;
  const XwMenuItem* submenu;
  const char* label;  // fallback label, or null
};
extern const XwMenuBarItem job_menu_items[], machine_menu_items[], message_menu_items[];
extern const XwMenuItem DebugMenu1[], DebugMenu2[];
Widget tkBuildMenubar(Widget parent, const XwMenuBarItem* bar, int help);
Widget tkBuildPulldownMenu(Widget parent, const char* name, const XwMenuItem* table, int help);
Widget tkBuildMainWindow(const char* name, Widget shell);
void tkSensitizeAdmin(bool on);
void tkListRefresh(Widget list, const std::vector<std::string>& lines);
// The lines shown with exactly the lines at marks (from 1) selected.
void tkListShow(Widget list, const std::vector<std::string>& lines, const std::vector<int>& marks);
void tkListAddToSelection(Widget list, const std::vector<int>& positions);
// The first words (step ids, machine names) of a list's selected lines, in selection order.
std::vector<std::string> tkSelectedNames(Widget list);
void JobLineSelect(Widget, XtPointer deselect, XtPointer);
void HostLineSelect(Widget, XtPointer deselect, XtPointer);
void MainQuit(Widget, XtPointer, XtPointer);
// The fallback label lines that the tables carry ("*pane*widget.labelString: label").
void menu_fallback_lines(std::vector<std::string>& out);
std::string job_heading();
std::string machine_heading();

// ---- dialogs, prompts, help (xwutil.cpp) ----
using PromptHandler = void (*)(const std::string& text);
Widget tkPrompt(Widget parent, int text_number, const char* dflt, PromptHandler handler,
                XtCallbackProc filter, XtPointer filter_data, const char* title, int help);
Widget tkFsbPrompt(Widget parent, int text_number, const char* path, PromptHandler handler,
                   XtCallbackProc filter, XtPointer filter_data, const char* title, int help);
Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* msg,
                          XtCallbackProc yes, XtPointer yes_data, XtCallbackProc no,
                          XtPointer no_data);
Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* msg,
                       XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                       XtPointer cancel_data, int help);
Widget tkInformationDialogue(Widget parent, const char* name, const char* title,
                             const char* msg, XtCallbackProc ok, XtPointer ok_data, int help);
struct XwActionItem {
  const char* name;
  int cancel;
  XtCallbackProc callback;
  XtPointer client_data;
  int catalogue_number;
};
Widget tkCreate_Action_Area(Widget parent, const XwActionItem* items, int count);
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const XwActionItem* items,
                                int count, bool make_shell);
Widget tkBuildShell(const char* name, XtCallbackProc close);
void tkSetCloseCallback(Widget shell, XtCallbackProc handler, XtPointer data);
Widget tkTopShell(Widget w);
void tkDialog_Popdown(Widget w, XtPointer, XtPointer);
void tkHelp(Widget w, XtPointer panel, XtPointer);
void center_me(Widget over, Widget shell);
void tkTextRefresh(Widget text, const std::vector<std::string>& lines);
// A scrolled, multi-line, read-only text without cursor, attached left and right.
Widget tkReadOnlyText(Widget parent, int rows, int columns);
void tkDgto(Widget, XtPointer, XtPointer);
void tkAscio(Widget, XtPointer, XtPointer);
void tkDgtUnito(Widget, XtPointer, XtPointer);
// Digits and the letter x (a shape such as "2x2x4").
void tkDgtxo(Widget, XtPointer, XtPointer);
// Digits, blanks and commas (a list of numbers).
void tkDgtListo(Widget, XtPointer, XtPointer);
// Digits or the word max.
void tkDgtMaxo(Widget, XtPointer, XtPointer);
// Help panel texts (catalogue set 35).
const char* help_panel_text(int panel);
Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* msg,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                         XtPointer cancel_data, int help);
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const XwActionItem* items,
                                  int count, bool make_shell);
Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name,
                          const char* title, const std::vector<std::string>& items,
                          XtCallbackProc ok, XtCallbackProc no_match, int help, bool must_match,
                          XtCallbackProc apply, bool with_apply, XtPointer data);
// The class choice for draining ('s') or resuming ('t') execute daemons by class: the classes
// of the selected machines are asked for, then offered (tkClassChoice).
void tkSelectClass(Widget w, int code);
void tkClassChoice(int code, const std::vector<std::string>& classes);
// The display bell; rings counts them for the test hook.
void tkBell(int volume);
extern int bell_count;
void tkCreate_JobSort_Window();
void tkCreate_HostSort_Window();

// ---- command runner (command.cpp) ----
struct XwCompletion {
  void (*done)(XwCompletion*);
};
// false when the tool could not be started (the completion then never runs).
bool tkSystem(const std::vector<std::string>& command, XwCompletion* completion);
// The same with the tool's standard output on out_fd (the caller keeps and closes it).
void tkSystemTo(const std::vector<std::string>& command, int out_fd);
void tkStringsPopup(const std::vector<std::string>& lines, int help);
void tkErrStringsPopup(const std::vector<std::string>& lines, int help);
// A user-defined command line run by /bin/sh; its output (with its error output when asked),
// when there is any, is shown in a window of its own at its end.
void tkPopen(const std::string& command, bool with_errors = false);
// The user-defined entries N of the job and machine menus: the site's command line, with
// the selected step ids or machine names appended as shell words when asked, its output
// routed as its resource says ("stdout", "window", "none" or a file name).
void UserJobDefined(Widget, XtPointer n, XtPointer);
void UserMachineDefined(Widget, XtPointer n, XtPointer);
void tkPopenStringsPopup(const std::vector<std::string>& lines, int help);
// Runs a tool (no shell) and returns its standard output in pieces, waiting for its end;
// empty when it printed nothing or could not be run. Its error output goes to the GUI's own,
// into the same pieces, or nowhere.
// A tool still running after the captureTimeout resource (ms) is killed and counts as having
// printed nothing; output past kCaptureMaxBytes is dropped, with a note of the cut.
enum CaptureErrors { ERRORS_SHOWN, ERRORS_CAPTURED, ERRORS_DISCARDED };
// The GUI's own debug category, and an argument vector as one line for its traces.
inline constexpr uint64_t kGuiDebug = 0x100000;
std::string joined_words(const std::vector<std::string>& v);
inline constexpr size_t kCaptureMaxBytes = 1 << 20;
std::vector<std::string> tkCapture(const std::vector<std::string>& command,
                                   CaptureErrors errors = ERRORS_SHOWN);

// ---- machine panel administration (machine.cpp) ----
void HostFairShareSave(Widget, XtPointer, XtPointer);
void HostFairShareRestore(Widget, XtPointer, XtPointer);
void HostFairShareReset(Widget, XtPointer, XtPointer);
void HostFairShareShowALL(Widget, XtPointer, XtPointer);
void tkHostFairShareShowUG(Widget, XtPointer, XtPointer);
// The daemon control entries (client data: the control code) through zqctl, for the selected
// machines; start all and stop all.
void HostControl(Widget, XtPointer code, XtPointer);
void HostStartAll(Widget, XtPointer, XtPointer);
void HostStopAll(Widget, XtPointer, XtPointer);
// The machine and job panels' information popups (client data: the popup's index in its
// table).
void InfoPopup(Widget, XtPointer which, XtPointer);
// Resource Use: every job's with none selected, else a host is asked for (blank: one run for
// all selected steps; a host: one run per step on it).
void JobResUse(Widget, XtPointer, XtPointer);
// Config Tasks: the task guide program, offered when it is installed (on the path).
bool task_guides_installed();
void StartTG(Widget, XtPointer, XtPointer);
// SIGCHLD: the handler writes a byte to a pipe that the main loop reads; the loop reaps.
void install_child_reaper();
// The daemon control of a code with its further words (classes for 115 and 116).
void cmdHostControl(int code, const std::vector<std::string>& more);
void HostControlClass(Widget, XtPointer code, XtPointer);
// Capture Data (a prompt for the event name) and Move Spool (one machine, a directory, then
// a question that is always asked).
void HostCapture(Widget, XtPointer, XtPointer);
void HostMoveSpool(Widget, XtPointer, XtPointer);
// Collect Account Data and Collect Reservation Data: zqacctmrg on the selected machines, into
// the directory typed in their prompt.
void HostCollectData(Widget, XtPointer, XtPointer);
void HostCollectResData(Widget, XtPointer, XtPointer);
// Create Account Report: the report window, whose OK runs zqsummary (accounting.cpp).
void HostReportData(Widget, XtPointer, XtPointer);

// ---- the lists in the panes (job.cpp, status.cpp) ----
extern zqlists::JobList job_list;
extern zqlists::MachineList machine_list;
extern std::string Query_Host, Remove_Host, Hold_Host, Override_Host;
// Shows what the lists report: their messages in the message area, their traces under the
// GUI debug category.
void show_list_messages(const zqlists::Messages& m);
// Reads the columns' widths and headings from the resources, reports what the checks change
// and sets both lists up with them (start-up, before the first refresh).
void init_list_columns();
void JobRefresh(Widget, XtPointer, XtPointer);
// The step ids of the selected job lines (from their records); the job list's lines shown
// with the lines of those steps selected.
std::vector<std::string> selected_steps();
void show_job_lines(const std::vector<std::string>& steps);
// How often each list was refreshed (for the test hook).
extern int job_refresh_count, host_refresh_count;
void JobSelect(Widget, XtPointer code, XtPointer);
void JobShowQueryParms(Widget, XtPointer, XtPointer);
void JobSetSort(Widget, XtPointer, XtPointer);
void JobShowSort(Widget, XtPointer, XtPointer);
void JobSort(int key);
void JobSort2(int key);
void cmdResetSelectionCb(Widget, XtPointer which, XtPointer);
void HostRefresh(Widget, XtPointer, XtPointer);
void host_refresh_later(unsigned long ms);
void MachineSelect(Widget, XtPointer code, XtPointer);
void MachineShowQueryParms(Widget, XtPointer, XtPointer);
void MachineSetSort(Widget, XtPointer, XtPointer);
void MachineShowSort(Widget, XtPointer, XtPointer);
void HostSort(int key);
void HostSort2(int key);
// The classes of the selected machines for code 's' (available) or 't' (drained or
// draining); 0 when every machine answered.
int cmdClassSelection(int code, std::vector<std::string>& names);
// Find Central Manager, Find Public Scheduler, Find Scheduler Type. The probe runs in a child
// process so that the window answers while a connection waits for its time-out.
void HostFindCM(Widget, XtPointer, XtPointer);
void HostFindSchedd(Widget, XtPointer, XtPointer);
void HostFindScheduler(Widget, XtPointer, XtPointer);
extern int find_cm_timeout_ms;

// ---- main-window actions (action.cpp) ----
extern int Job_Refresh_Timeout, Host_Refresh_Timeout;
void MainRefresh(Widget, XtPointer, XtPointer);
void MainAutoJob(Widget, XtPointer, XtPointer);
void MainAutoHost(Widget, XtPointer, XtPointer);
void set_job_refresh(const std::string& text);
void set_host_refresh(const std::string& text);
void Main_Init_Refresh_Times(int job_seconds, int host_seconds);
void MainDebugQueryHost(Widget, XtPointer, XtPointer);
void MainDebugRemoveHost(Widget, XtPointer, XtPointer);
void MainDebugHoldHost(Widget, XtPointer, XtPointer);
void MainDebugOverrideHost(Widget, XtPointer, XtPointer);
void MainRestart(Widget, XtPointer, XtPointer);
void MainReserv(Widget, XtPointer, XtPointer);
// Applies an administrator flag that a machine answer carried (TALVEX): the menus follow it,
// the daemons still decide every administrator action.
void learn_administrator(bool on);

// ---- test hook (TestHook.cpp) ----
// Opens the hook named by ZQ_XZORQ_HOOK when it is set; false when the name is refused.
bool open_test_hook();
// Gives the hook's name back (a restarted program opens it anew).
void close_test_hook();
