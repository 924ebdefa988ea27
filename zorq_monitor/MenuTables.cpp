// Every menu of the main window as data: the bars, their pulldowns, the flags that decide
// whether an entry exists or is sensitive, and the fallback label of each entry.
#include "zorq_monitor/BuilderWindow.h"
#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"

using namespace xzorq;

// The row macros fill XwMenuItem by position: flags, name, kind, mnemonic, callback, client data,
// submenu, label. A change to the order of that struct's fields has to be made in all four macros
// too. P makes an entry that runs a callback; its mnemonic stays 0 and its submenu null, which is
// what stops add_lines from descending into it.
#define P(f, n, cb, d, l) {f, n, PUSH, 0, cb, d, nullptr, l}
// A cascade has a submenu and no callback, so its flags cover the whole pulldown below it; the
// rows of that pulldown can then carry 0.
#define C(f, n, sub, l) {f, n, CASCADE, 0, nullptr, 0, sub, l}
// A separator needs a name, because a null name would end the table early. Its null label keeps it
// out of the fallback lines, so several rows of one table may share the name "Sep".
#define S(n) {0, n, SEP, 0, nullptr, 0, nullptr, nullptr}
// The null name is the end mark that add_lines stops at. Tables carry no length, so each of them
// must finish with this row.
#define END {0, nullptr, PUSH, 0, nullptr, 0, nullptr, nullptr}

namespace {
constexpr unsigned NX = MF_NOT_XCLUSTER;

// One table serves the File pulldown of all three bars. The pane name in front keeps the label
// lines apart, for example "*job_status*File_Exit" and "*message_area*File_Exit". The 0 given to
// BuildJob selects the serial job type.
const XwMenuItem FileMenu[] = {
    P(0, "Build_Job", BuildJob, 0, "Build a Job"),
    P(0, "Submit_Job", BuildSubmit, 0, "Submit a Job..."),
#ifndef XZORQ_SO
    P(0x9000, "Reservations", MainReserv, 0, "Reservations"),
#endif
    S("Sep"),
    P(0, "Exit", MainQuit, 0, "Exit"),
    END};

// The numbers are rows of the modify table, not screen positions, so entries can be reordered here
// as long as each keeps its number. Rows 4 to 9 are used here, 0 to 3 in the menu below, and 10
// and 11 in the Admin menu.
const XwMenuItem JobModifyGxMenu[] = {
    P(0, "Connection", JobModifyPrompt, 6, "Connection"), P(0, "Partition", JobModifyPrompt, 8, "Partition"),
    P(0, "Rotate", JobModifyPrompt, 7, "Rotate"),         P(0, "Shape", JobModifyPrompt, 5, "Shape"),
    P(0, "Size", JobModifyPrompt, 4, "Size"),             P(0, "Requirement", JobModifyPrompt, 9, "Requirement"),
    END};
const XwMenuItem JobModifyMenu[] = {
    P(0, "ConsCpus", JobModifyPrompt, 0, "Consumable Cpus"),
    P(0, "ConsMemory", JobModifyPrompt, 1, "Consumable Memory"),
    P(0, "Class", JobModifyPrompt, 2, "Class"),
    P(0, "Account", JobModifyPrompt, 3, "Account Number"),
    C(MF_GRALLIX, "GX", JobModifyGxMenu, "Grallix ..."),
    END};
const XwMenuItem JobCkptMenu[] = {
    P(0, "Continue", JobCkpt, 1, "Continue Step"),
    P(0, "Terminate", JobCkpt, 2, "Terminate Step"),
    P(0, "Hold", JobCkpt, 3, "Hold Step"),
    END};
// The submit-only build keeps Cancel as the only entry that changes a job; the information and
// selection entries exist in both builds. For JobHold 0 is hold and 2 is release, and
// JobLineSelect takes 1 to deselect. InfoPopup numbers index one table shared with the machine
// pane, so 8 to 12 belong to jobs here while the machine menus use 0 to 7 and 13 to 16.
const XwMenuItem JobActionMenu[] = {
#ifndef XZORQ_SO
    P(0, "Cancel", JobCancel, 0, "Cancel"),
    P(0, "Priority", JobPriority, 0, "Priority"),
    P(0, "Hold", JobHold, 0, "Hold"),
    P(0, "Release", JobHold, 2, "Release From Hold"),
    C(0, "Modify", JobModifyMenu, "Modify ..."),
    C(MF_JAVA, "Checkpoint", JobCkptMenu, "Take Ckpt"),
    P(NX, "Bind", JobBind, 0, "Bind to Reservation"),
    P(NX, "Unbind", JobUnBind, 0, "Unbind from Reservation"),
#else
    P(0, "Cancel", JobCancel, 0, "Cancel"),
#endif
    P(NX, "ExStatus", InfoPopup, 10, "Extended Status"),
    P(0, "Details", InfoPopup, 8, "Details"),
    P(NX, "ExDetails", InfoPopup, 9, "Extended Details"),
    P(NX, "Status", InfoPopup, 11, "Job Status Report"),
    P(0x8200, "ResUse", JobResUse, 0, "Resource Use"),
    P(MF_GRALLIX, "GXJob", InfoPopup, 12, "Grallix Job Status"),
    S("Sep"),
    P(0, "Select_All", JobLineSelect, 0, "Select All"),
    P(0, "Deselect_All", JobLineSelect, 1, "Deselect All"),
    END};
const XwMenuItem JobRefreshMenu[] = {
    P(0, "Jobs", JobRefresh, 0, "Refresh Jobs"), P(0, "Auto", MainAutoJob, 0, "Set Auto Refresh..."),
    S("Sep"), P(0, "All", MainRefresh, 0, "Refresh All"), END};
const XwMenuItem JobSortMenu[] = {P(0, "Set", JobSetSort, 0, "Set Sort Parameters"),
                                  P(0, "Show", JobShowSort, 0, "Show Sort Parameters"), END};
// JobSelect codes come in threes, in the order running, not running, all: 0 to 2 by user, 3 to 5
// by machine, 7 to 9 unrestricted, 10 to 12 by group. Code 6 stands alone for the job id.
const XwMenuItem JobAllMenu[] = {P(0, "Running", JobSelect, 7, "Jobs Running"),
                                 P(0, "Idle", JobSelect, 8, "Jobs Not In Running State"),
                                 P(0, "Jobs", JobSelect, 9, "All Jobs"), END};
const XwMenuItem JobUserMenu[] = {P(0, "Running", JobSelect, 0, "Running Jobs For..."),
                                  P(0, "Idle", JobSelect, 1, "Jobs Not In Running State For..."),
                                  P(0, "Jobs", JobSelect, 2, "All Jobs For..."), END};
const XwMenuItem JobMachineMenu[] = {
    P(0, "Running", JobSelect, 3, "Running Jobs Submitted To..."),
    P(0, "Idle", JobSelect, 4, "Jobs Not In Running State Submitted To..."),
    P(0, "All", JobSelect, 5, "All Jobs Submitted To..."), END};
const XwMenuItem JobGroupMenu[] = {P(0, "Running", JobSelect, 10, "Running Jobs In..."),
                                   P(0, "Idle", JobSelect, 11, "Jobs Not In Running State In..."),
                                   P(0, "All", JobSelect, 12, "All Jobs In..."), END};
const XwMenuItem JobSelectMenu[] = {
    C(0, "All", JobAllMenu, "All"),           C(0, "User", JobUserMenu, "By User"),
    C(0, "Machines", JobMachineMenu, "By Machine"), C(0, "Group", JobGroupMenu, "By Group"),
    P(0, "Job_Id", JobSelect, 6, "By Job Id..."),  P(0, "Show", JobShowQueryParms, 0, "Show Selection"),
    END};
// These codes go to the same JobModify as the plain Preempt entry (code 1) of the Admin menu, but
// name how the step is to be preempted.
const XwMenuItem JobPreemptMenu[] = {
    P(0, "Suspend", JobModify, 10, "Suspend"),       P(0, "Vacate", JobModify, 11, "Vacate"),
    P(0, "Remove", JobModify, 12, "Remove"),         P(0, "SysHold", JobModify, 13, "System Hold"),
    P(0, "UserHold", JobModify, 14, "User Hold"),    END};
// Some names appear twice with different flags and different actions: NoPreempt sends 3 or 5,
// AllowPreempt 4 or 6, and Preempt is either a direct entry or a cascade. Both rows of a pair
// produce the same resource name, such as "Admin_Preempt", so their labels must stay identical;
// with different texts the later line would replace the earlier one for both.
const XwMenuItem JobAdminMenu[] = {
    P(NX, "Favor_User", JobOrderUser, 0, "Favor User..."),
    P(NX, "End_Favor_User", JobOrderUser, 1, "UnFavor User..."),
    P(NX, "Favor_Job", JobOrderProc, 0, "Favor Job"),
    P(NX, "End_Favor_Job", JobOrderProc, 1, "UnFavor Job"),
    P(0, "Set_SysHold", JobHold, 1, "Syshold"),
    P(0, "Release", JobHold, 2, "Release From Hold"),
    P(0xa400, "Preempt", JobModify, 1, "Preempt"),
    C(0x8800, "Preempt", JobPreemptMenu, "Preempt"),
    P(0xac00, "Unpreempt", JobModify, 2, "Resume Preempted Job"),
    P(0x8400, "NoPreempt", JobModify, 3, "Prevent Preempt"),
    P(0xa800, "NoPreempt", JobModify, 5, "Prevent Preempt"),
    P(0x8400, "AllowPreempt", JobModify, 4, "Allow Preempt"),
    P(0xa800, "AllowPreempt", JobModify, 6, "Allow Preempt"),
    P(NX, "ExtendWall", JobModifyPrompt, 10, "Extend Wall Clock limit ..."),
    P(NX, "ModifyQSysprio", JobModifyPrompt, 11, "Modify Job Priority ..."),
    P(0xc000, "MoveJob", JobMove, 0, "Move to another cluster ..."),
    END};
// The number becomes both the widget name and the client data: OPT(3) gives "Option3" and 3.
// Numbers run from 1 to 10, while the matching option arrays in AppResources are indexed from 0.
// The null label means no fallback line is written for these entries.
#define OPT(n) P(0, "Option" #n, UserJobDefined, n, nullptr)
const XwMenuItem JobUserOptionMenu[] = {OPT(1), OPT(2), OPT(3), OPT(4), OPT(5),
                                        OPT(6), OPT(7), OPT(8), OPT(9), OPT(10),
                                        END};
// The client data is the help panel number. Actions opens panel 153 in the submit-only build and 3
// otherwise, since that build's Actions menu is much shorter.
const XwMenuItem JobHelpMenu[] = {
    P(0, "Overview", tkHelp, 1, "Overview"),
    P(0, "File", tkHelp, 2, "File"),
    P(0, "Actions", tkHelp, kSubmitOnly ? 153 : 3, "Actions"),
    P(0, "Refresh", tkHelp, 4, "Refresh"),
    P(0, "Sort", tkHelp, 5, "Sort"),
    P(0, "Select", tkHelp, 6, "Select"),
#ifndef XZORQ_SO
    P(0, "Admin", tkHelp, 8, "Admin"),
#endif
    END};

const XwMenuItem HostGXMenu[] = {
    P(0, "Info", InfoPopup, 13, "Status"), P(0, "Details", InfoPopup, 14, "Details"),
    P(0, "Base_Partitions", InfoPopup, 15, "Base Partitions"),
    P(0, "Partitions", InfoPopup, 16, "Partitions"), END};
const XwMenuItem MachineActions[] = {
    P(0, "Details", InfoPopup, 0, "Details"),
    P(0, "Adapter_Details", InfoPopup, 1, "Adapter Details"),
    P(0, "MCMs", InfoPopup, 2, "MCMs"),
    P(0, "Floating_Resources", InfoPopup, 3, "Floating Resources"),
    P(0, "Resources", InfoPopup, 4, "Machine Resources"),
    P(MF_MULTICLUSTER, "Cluster_Status", InfoPopup, 5, "Cluster Status"),
    P(MF_MULTICLUSTER, "Cluster_Config", InfoPopup, 6, "Cluster Config"),
    P(NX, "Find_Central_Manager", HostFindCM, 0, "Find Central Manager"),
    P(NX, "Find_Zorq_Clients", HostFindSchedd, 0, "Find Public Scheduler"),
    P(NX, "Find_Scheduler", HostFindScheduler, 0, "Find Scheduler Type"),
    C(MF_GRALLIX, "GX_Status", HostGXMenu, "Grallix ..."),
    S("Sep"),
    P(0, "SelectAll", HostLineSelect, 0, "Select All"),
    P(0, "DeselectAll", HostLineSelect, 1, "Deselect All"),
    END};
const XwMenuItem MachineRefreshMenu[] = {
    P(0, "Machines", HostRefresh, 0, "Refresh Machines"), P(0, "Auto", MainAutoHost, 0, "Set Auto Refresh..."),
    S("Sep"), P(0, "All", MainRefresh, 0, "Refresh All"), END};
const XwMenuItem MachineSortMenu[] = {P(0, "Set", MachineSetSort, 0, "Set Sort Parameters"),
                                      P(0, "Show", MachineShowSort, 0, "Show Sort Parameters"), END};
// State choices use MachineSelect codes 1 to 7; the menu below continues with 8 to 10 in the same
// numbering, so a new code must be free in both tables.
const XwMenuItem MachineStateMenu[] = {
    P(0, "Down", MachineSelect, 1, "Down"),           P(0, "Not_Down", MachineSelect, 2, "Not Down"),
    P(0, "Flush", MachineSelect, 3, "Flush"),         P(0, "Suspend", MachineSelect, 4, "Suspend"),
    P(0, "Drain", MachineSelect, 5, "Drain"),         P(0, "Admin_State", MachineSelect, 6, "Admin State"),
    P(0, "Not_Admin", MachineSelect, 7, "Not Admin State"), END};
const XwMenuItem MachineSelectMenu[] = {
    P(0, "All", MachineSelect, 8, "All"), P(0, "Op_Sys", MachineSelect, 9, "By Op Sys"),
    P(0, "Arch", MachineSelect, 10, "By Arch"), C(0, "State", MachineStateMenu, "By State"),
    P(0, "Show", MachineShowQueryParms, 0, "Show Selection"), END};
// The control codes are handed on as they are, so they must match what the daemon control expects.
// Code 115, like 116 in the resume menu, goes through HostControlClass because it needs class
// names as further words, which plain HostControl has no way to ask for.
const XwMenuItem MachineDrainMenu[] = {
    P(0, "Daemons", HostControl, 70, "Daemons"), P(0, "Schedd", HostControl, 16, "Schedd"),
    P(0, "Startd", HostControl, 17, "Startd"), P(0, "StartdByClass", HostControlClass, 115, "Startd By Class"),
    END};
const XwMenuItem MachineResumeMenu[] = {
    P(0, "Daemons", HostControl, 82, "Daemons"), P(0, "Schedd", HostControl, 18, "Schedd"),
    P(0, "Startd", HostControl, 19, "Startd"), P(0, "StartdByClass", HostControlClass, 116, "Startd By Class"),
    END};
const XwMenuItem FairShareShowMenu[] = {
    P(0, "ShowALL", HostFairShareShowALL, 0, "All Shares"),
    P(0, "ShowUG", tkHostFairShareShowUG, 0, "User and Group Shares"), END};
const XwMenuItem FairShareMenu[] = {
    C(0, "Show", FairShareShowMenu, "Show ..."),
    P(0, "Save", HostFairShareSave, 0, "Save historic data ..."),
    P(0, "Restore", HostFairShareRestore, 0, "Restore historic data ..."),
    P(0, "Reset", HostFairShareReset, 0, "Reset historic data"), END};
// The NX on the Drain, Resume and FairShare cascades stands for their whole pulldowns, whose own
// rows carry 0. An entry moved out of such a pulldown into this table needs the flag itself.
const XwMenuItem MachineAdmin[] = {
    P(NX, "StartAll", HostStartAll, 0, "Start All"),
    P(NX, "Start", HostControl, 69, "Start Zorqen"),
    P(NX, "StartDrained", HostControl, 119, "Start Drained"),
    P(NX, "Stop", HostControl, 76, "Stop Zorqen"),
    P(NX, "StopAll", HostStopAll, 0, "Stop All"),
    S("Sep"),
    P(NX, "reConfig", HostControl, 74, "reConfig"),
    P(NX, "Recycle", HostControl, 75, "Recycle"),
    P(0x9000, "ConfigTasks", StartTG, 0, "Config Tasks"),
    S("Sep"),
    C(NX, "Drain", MachineDrainMenu, "Drain"),
    P(NX, "Flush", HostControl, 72, "Flush"),
    P(NX, "Suspend", HostControl, 85, "Suspend"),
    C(NX, "Resume", MachineResumeMenu, "Resume"),
    P(NX, "Capture", HostCapture, 38, "Capture Data"),
    P(NX, "Collect", HostCollectData, 0, "Collect Account Data ..."),
    P(NX, "CollectRes", HostCollectResData, 0, "Collect Reservation Data ..."),
    P(NX, "Report", HostReportData, 0, "Create Account Report ..."),
    P(NX, "MoveSpool", HostMoveSpool, 0, "Move Spool ..."),
    P(NX, "Version", InfoPopup, 7, "Version"),
    S("Sep"),
    C(NX, "FairShare", FairShareMenu, "Fair Share Scheduling"),
    END};
#undef OPT
// The same macro name now calls the machine handler. The #undef before it is required, as a macro
// may not be redefined with a different body.
#define OPT(n) P(0, "Option" #n, UserMachineDefined, n, nullptr)
const XwMenuItem MachineUserOptionMenu[] = {OPT(1), OPT(2), OPT(3), OPT(4),
                                            OPT(5), OPT(6), OPT(7), OPT(8),
                                            OPT(9), OPT(10), END};
const XwMenuItem MachineHelp[] = {
    P(0, "Overview", tkHelp, 1, "Overview"),
    P(0, "File", tkHelp, 9, "File"),
#ifndef XZORQ_SO
    P(0, "Actions", tkHelp, 10, "Actions"),
#endif
    P(0, "Refresh", tkHelp, 11, "Refresh"),
    P(0, "Sort", tkHelp, 12, "Sort"),
    P(0, "Select", tkHelp, 154, "Select"),
#ifndef XZORQ_SO
    P(0, "Admin", tkHelp, 13, "Admin"),
#endif
    END};

const XwMenuItem MessageActions[] = {
    P(0, "Clear", tkClearText, 0, "Clear Window"),
    P(0, "File", MainMessageLogging, 0, "Start Logging to File..."),
    P(0, "End", MainMessageNoLogging, 0, "End Logging to File"),
    P(0, "Snapshot", MainMessageScreenSave, 0, "Snapshot Log..."),
    END};
const XwMenuItem MessageHelp[] = {P(0, "File", tkHelp, 57, "File"),
                                  P(0, "Actions", tkHelp, 14, "Actions"), END};
}  // namespace

// The debug tables stand outside the unnamed namespace because other files use them. A const array
// would still be local to this file without the extern declarations in Monitor.h, so that include
// must stay. Their labels are null and menu_fallback_lines does not visit them.
const XwMenuItem DebugMenu1[] = {
    P(0, "Override_Host", MainDebugOverrideHost, 0, nullptr),
    P(0, "Remove_Host", MainDebugRemoveHost, 0, nullptr),
    P(0, "Query_Host", MainDebugQueryHost, 0, nullptr),
    P(0, "Hold_Host", MainDebugHoldHost, 0, nullptr),
    S("Sep"),
    P(0, "Restart", MainRestart, 0, nullptr),
    END};
// The client data is the debug bit itself, not an index, so each row must hold a single bit. 0x1,
// 0x2 and 0x20000 equal the XD_ constants in Monitor.h and 0x100000 equals kGuiDebug; a change
// there must be repeated here.
const XwMenuItem DebugMenu2[] = {
    P(0, "D_ALWAYS", MainDebugSet, 0x1, nullptr),
    P(0, "D_TERMLOG", MainDebugSet, 0x4, nullptr),
    P(0, "D_XDR", MainDebugSet, 0x400, nullptr),
    P(0, "D_MALLOC", MainDebugSet, 0x800, nullptr),
    P(0, "D_NOHEADER", MainDebugSet, 0x2, nullptr),
    P(0, "D_LOAD", MainDebugSet, 0x1000, nullptr),
    P(0, "D_PROC", MainDebugSet, 0x4000, nullptr),
    P(0, "D_FULLDEBUG", MainDebugSet, 0x20000, nullptr),
    P(0, "D_STANZAS", MainDebugSet, 0x80000, nullptr),
    P(0, "D_FILES", MainDebugSet, 0x40000, nullptr),
    P(0, "D_GUI_DEBUG", MainDebugSet, 0x100000, nullptr),
    END};

// Bar rows are written out by hand because XwMenuBarItem has another field order: the submenu
// comes before the callback. Mnemonics must differ within a bar: Sort holds S, so Select takes e,
// and Actions holds A, so Admin takes d.
const XwMenuBarItem job_menu_items[] = {
    {0, "File", 'F', FileMenu, nullptr, "File"},
    {0, "Actions", 'A', JobActionMenu, nullptr, "Actions"},
    {0, "Refresh", 'R', JobRefreshMenu, nullptr, "Refresh"},
    {0, "Sort", 'S', JobSortMenu, nullptr, "Sort"},
    {0, "Select", 'e', JobSelectMenu, nullptr, "Select"},
#ifndef XZORQ_SO
    {MF_ADMIN, "Admin", 'd', JobAdminMenu, nullptr, "Admin"},
#endif
    {MF_USER_JOB, "userJob", 'u', JobUserOptionMenu, nullptr, nullptr},
    {MF_HELP, "Help", 'H', JobHelpMenu, nullptr, "Help"},
    {0, nullptr, 0, nullptr, nullptr, nullptr}};
// The submit-only build drops both Actions and Admin here, whereas the job bar keeps a reduced
// Actions menu.
const XwMenuBarItem machine_menu_items[] = {
    {0, "File", 'F', FileMenu, nullptr, "File"},
#ifndef XZORQ_SO
    {0, "Actions", 'A', MachineActions, nullptr, "Actions"},
#endif
    {0, "Refresh", 'R', MachineRefreshMenu, nullptr, "Refresh"},
    {0, "Sort", 'S', MachineSortMenu, nullptr, "Sort"},
    {0, "Select", 'e', MachineSelectMenu, nullptr, "Select"},
#ifndef XZORQ_SO
    {MF_ADMIN, "Admin", 'd', MachineAdmin, nullptr, "Admin"},
#endif
    {MF_USER_MACHINE, "userMachine", 'u', MachineUserOptionMenu, nullptr, nullptr},
    {MF_HELP, "Help", 'H', MachineHelp, nullptr, "Help"},
    {0, nullptr, 0, nullptr, nullptr, nullptr}};
const XwMenuBarItem message_menu_items[] = {
    {0, "File", 'F', FileMenu, nullptr, "File"},
    {0, "Actions", 'A', MessageActions, nullptr, "Actions"},
    {MF_HELP, "Help", 'H', MessageHelp, nullptr, "Help"},
    {0, nullptr, 0, nullptr, nullptr, nullptr}};

namespace {
// Walks one table depth first and appends a label line per labelled entry, with the menu path as
// prefix. Flags are not looked at, so entries that the current set-up hides get their lines too.
// The table must not be null.
void add_lines(std::vector<std::string>& out, const std::string& pane, const std::string& menu,
               const XwMenuItem* table) {
  for (const XwMenuItem* e = table; e->name; ++e) {
    // The path grows by one name per level. In the job pane, "Actions" and "Modify" give
    // "Actions_Modify", then "Actions_Modify_GX", and finally
    // "*job_status*Actions_Modify_GX_Shape.labelString: Shape". A line only takes effect on a
    // widget of exactly that name, so renaming an entry also changes the resource name that sites
    // may have set.
    const std::string w = menu + "_" + e->name;
    if (e->label) out.push_back("*" + pane + "*" + w + ".labelString: " + e->label);
    if (e->submenu) add_lines(out, pane, w, e->submenu);
  }
}
// Each bar row must have a pulldown table, because its submenu is passed on without a null test.
void add_bar(std::vector<std::string>& out, const std::string& pane, const XwMenuBarItem* bar) {
  for (const XwMenuBarItem* b = bar; b->name; ++b) {
    // The extra "menubar" part limits this line to the cascade buttons of the bar, as in
    // "*machine_status*menubar*Sort.labelString: Sort". The lines of the pulldown entries do not
    // carry it.
    if (b->label) out.push_back("*" + pane + "*menubar*" + b->name + ".labelString: " + b->label);
    add_lines(out, pane, b->name, b->submenu);
  }
}
}  // namespace

// Appends to out and leaves what is already there. The three strings must equal the widget names
// of the panes, or none of the labels below them would match.
void menu_fallback_lines(std::vector<std::string>& out) {
  add_bar(out, "job_status", job_menu_items);
  add_bar(out, "machine_status", machine_menu_items);
  add_bar(out, "message_area", message_menu_items);
}
