// xzorq (and the submit-only xzorq_so): start-up from main to the X main loop. The command
// line and X resources, the two resource converters, the configuration bridge, the remote
// cluster choice, the main window, the message log, the Java runtime search and the launch
// dialog for the other clusters of a multicluster.
#include "zqapi/util/Version.h"
// After the library's headers: the X headers' macros must not reach them.
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Xm/DialogS.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/Protocols.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <X11/Shell.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorq_monitor/BuilderWindow.h"
#include "zorq_monitor/Monitor.h"

// Brings the monitor up and holds the process-wide state that the other parts read: names,
// widgets, resources, launch arguments and the cluster option. The function startup runs strictly
// in order: identity and arguments, the X toolkit, converters, application resources,
// configuration, cluster check, main window, first refresh and event loop. Each step relies on
// values set by an earlier one, so moving a step needs care. The launch dialog starts one further
// monitor per checked cluster, handing on the arguments this process was given.
std::string MyName, MyUserName, Startup_Dir;
Widget toplevel, main_window;
XtAppContext AppContext;
AppResources app_data;
// The arguments as typed, without the program name. They are copied before the toolkit removes the
// options it recognises, and cluster_launch_cb passes them on.
std::vector<std::string> launch_args;
// Either empty or the two words "-X" and the cluster name, ready to be inserted into a tool's
// argument vector.
std::vector<std::string> X_option;
std::string java_loc;

namespace {

// Maps "-name value" on the command line to the resource "*name". OPT_TRUE takes no value and
// stores the string "True", so that switch can turn a resource on but not off.
#define OPT_ARG(n) {const_cast<char*>("-" n), const_cast<char*>("*" n), XrmoptionSepArg, nullptr}
#define OPT_TRUE(n) \
  {const_cast<char*>("-" n), const_cast<char*>("*" n), XrmoptionNoArg, const_cast<char*>("True")}
// The short form "-X cluster" works because the X resource parser accepts an unambiguous
// abbreviation, and "-XCluster" is the only entry beginning that way. Another option starting with
// "-X" would break it, including the command built in cluster_launch_cb.
XrmOptionDescRec options[] = {
    OPT_TRUE("debug"),          OPT_TRUE("prompt"),          OPT_ARG("queryhost"),
    OPT_ARG("holdhost"),        OPT_ARG("removehost"),       OPT_ARG("overridehost"),
    OPT_ARG("job_sort"),        OPT_ARG("job_sort_2nd"),     OPT_ARG("job_filter"),
    OPT_ARG("job_refresh"),     OPT_ARG("job_select_machine"), OPT_ARG("job_select_name"),
    OPT_ARG("job_select_group"), OPT_ARG("machine_sort"),    OPT_ARG("machine_sort_2nd"),
    OPT_ARG("machine_refresh"), OPT_TRUE("logging"),         OPT_ARG("messageWindowMax"),
    OPT_ARG("logfile"),         OPT_ARG("snapfile"),         OPT_ARG("skelfile"),
    OPT_ARG("editCommand"),     OPT_ARG("shellCommand"),     OPT_ARG("XCluster"),
};

// These type names tie a resource to its converter: the same name must be used in build_resources
// and in the XtAddConverter calls of startup.
const char* const kSortType = "Sort_type";
const char* const kFilterType = "Filter_type";

std::vector<std::string> resource_names;  // keeps the generated names alive
std::vector<XtResource> resources;

// The returned pointer refers into an element of resource_names. A short string stores its
// characters inside the object, so a reallocation of the vector would leave earlier pointers
// dangling; the reserve in build_resources prevents that.
char* keep(const std::string& s) {
  resource_names.push_back(s);
  return const_cast<char*>(resource_names.back().c_str());
}
// Derives the resource class by raising the first letter, so "job_sort" gets the class "Job_sort"
// and "XCluster" stays as it is.
std::string class_of(const std::string& name) {
  std::string c = name;
  c[0] = static_cast<char>(toupper(static_cast<unsigned char>(c[0])));
  return c;
}
void add_resource(const std::string& name, const char* type, Cardinal size, Cardinal offset,
                  const char* default_type, XtPointer dflt) {
  resources.push_back(XtResource{keep(name), keep(class_of(name)), const_cast<char*>(type), size,
                                 offset, const_cast<char*>(default_type), dflt});
}

#define OFF(f) static_cast<Cardinal>(offsetof(AppResources, f))
// Fills the table that XtGetApplicationResources uses to write into app_data. It needs MyUserName
// to be set already, as that is the default for job_select_name.
void build_resources() {
  // Each resource keeps two strings. There are 28 single resources and 10 times 8 numbered ones,
  // 108 in all, which makes 216 strings plus one for the user name. 217 fits into 400; if
  // additions ever exceed the reserve, the stored pointers become invalid.
  resource_names.reserve(400);
  // XtRImmediate means that the default is the value held in the pointer itself, not an address to
  // read from. The integer defaults work the same way.
  auto boolean = [](const std::string& n, Cardinal off, bool dflt) {
    add_resource(n, XtRBoolean, sizeof(Boolean), off, XtRImmediate,
                 reinterpret_cast<XtPointer>(static_cast<long>(dflt)));
  };
  // The type argument selects the conversion of a string set by the user: XtRInt for plain
  // numbers, or one of the two converters below for words. The default is already a code and is
  // not converted.
  auto integer = [](const std::string& n, const char* type, Cardinal off, long dflt) {
    add_resource(n, type, sizeof(int), off, XtRImmediate, reinterpret_cast<XtPointer>(dflt));
  };
  // A null default leaves the field null, which is how startup can tell that no cluster was given.
  auto text = [](const std::string& n, Cardinal off, const char* dflt) {
    add_resource(n, XtRString, sizeof(String), off, XtRString, const_cast<char*>(dflt));
  };
  boolean("prompt", OFF(prompt), true);
  boolean("debug", OFF(debug), false);
  integer("job_sort", kSortType, OFF(job_sort), 0);
  // 16 is the code for no sort, so there is no secondary key unless the user asks for one.
  integer("job_sort_2nd", kSortType, OFF(job_sort_2nd), 16);
  integer("job_filter", kFilterType, OFF(job_filter), 9);
  integer("job_refresh", XtRInt, OFF(job_refresh), 0);
  text("job_select_machine", OFF(job_select_machine), "yourmachine");
  text("job_select_name", OFF(job_select_name), keep(MyUserName));
  text("job_select_group", OFF(job_select_group), "yourgroup");
  integer("machine_sort", kSortType, OFF(machine_sort), 0);
  integer("machine_sort_2nd", kSortType, OFF(machine_sort_2nd), 16);
  integer("machine_refresh", XtRInt, OFF(machine_refresh), 0);
  boolean("logging", OFF(logging), false);
  text("logfile", OFF(logfile), "xzorq.log");
  text("snapfile", OFF(snapfile), "xzorq.snapshot");
  integer("messageWindowMax", XtRInt, OFF(messageWindowMax), 16384);
  integer("connectTimeout", XtRInt, OFF(connectTimeout), 5000);
  integer("captureTimeout", XtRInt, OFF(captureTimeout), 30000);
  text("queryhost", OFF(queryhost), nullptr);
  text("removehost", OFF(removehost), nullptr);
  text("holdhost", OFF(holdhost), nullptr);
  text("overridehost", OFF(overridehost), nullptr);
  text("skelfile", OFF(skelfile), nullptr);
  text("editCommand", OFF(editCommand), nullptr);
  text("shellCommand", OFF(shellCommand), nullptr);
  text("XCluster", OFF(XCluster), nullptr);
  boolean("userJobPulldown", OFF(userJobPulldown), false);
  boolean("userMachinePulldown", OFF(userMachinePulldown), false);
  // The names count from 1 while the arrays count from 0. For i = 2, "userJob_Option3_command" is
  // written to element 2, at the start of the array plus 2 * sizeof(String). The eight arrays in
  // AppResources must have at least ten elements each.
  for (int i = 0; i < 10; ++i) {
    const std::string j = "userJob_Option" + std::to_string(i + 1);
    const std::string m = "userMachine_Option" + std::to_string(i + 1);
    const Cardinal b = static_cast<Cardinal>(i * sizeof(Boolean));
    const Cardinal s = static_cast<Cardinal>(i * sizeof(String));
    boolean(j, OFF(userJob_Option) + b, false);
    text(j + "_command", OFF(userJob_Option_command) + s, nullptr);
    boolean(j + "_parameter", OFF(userJob_Option_parameter) + b, false);
    text(j + "_output", OFF(userJob_Option_output) + s, nullptr);
    boolean(m, OFF(userMachine_Option) + b, false);
    text(m + "_command", OFF(userMachine_Option_command) + s, nullptr);
    boolean(m + "_parameter", OFF(userMachine_Option_parameter) + b, false);
    text(m + "_output", OFF(userMachine_Option_output) + s, nullptr);
  }
}

// The old-style converters keep their result in a static of their own.
void main_cvt_str_to_sort(XrmValue*, Cardinal*, XrmValue* from, XrmValue* to) {
  static int code;
  const char* word = static_cast<const char*>(static_cast<void*>(from->addr));
  code = xzorq::sort_code(word);
  // A word that is not recognised gives a negative code. It is reported and replaced by 0, so the
  // toolkit still receives a valid result and start-up goes on. The message substitutes an empty
  // text for a null word.
  if (code < 0) {
    xzorq_dprintf(0x83, 33, 2,
                  "%1$s: The sort specification %2$s is not valid so the default, name, is "
                  "used.\n",
                  MyName.c_str(), word ? word : "");
    code = 0;
  }
  to->size = sizeof(int);
  to->addr = reinterpret_cast<XPointer>(&code);
}

void main_cvt_str_to_filter(XrmValue*, Cardinal*, XrmValue* from, XrmValue* to) {
  static int code;
  const char* word = static_cast<const char*>(static_cast<void*>(from->addr));
  code = xzorq::filter_code(word);
  // The same scheme as for the sort words, with 9, all jobs, as the replacement; that is also the
  // default in build_resources.
  if (code < 0) {
    xzorq_dprintf(0x83, 33, 3,
                  "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n",
                  MyName.c_str(), word ? word : "");
    code = 9;
  }
  to->size = sizeof(int);
  to->addr = reinterpret_cast<XPointer>(&code);
}

// Discards the toolkit's warnings. It is installed after XtVaAppInitialize, so warnings raised
// during that call still go to the default handler.
void xzorq_XtWarningHandler(String) {}

// The toolkit uses these lines only when it finds no application defaults file. They are matched
// by widget name, so renaming a widget, such as "fss" or "launch_box", silently cuts it off from
// its lines here. The menus and the builder window append their own lines at the end.
std::vector<std::string> fallback_lines() {
  std::vector<std::string> l = {
      "*keyboardFocusPolicy: pointer",
      "*.geometry: 740x800",
      std::string("*title: ") + (kSubmitOnly ? "Zorq Submit Monitor" : "Zorq Job and Machine Monitor"),
      "*job_status*title*labelString: Jobs",
      "*machine_status*title*labelString: Machines",
      "*message_area*title*labelString: Messages",
      "*job_status*background: steelblue",
      "*machine_status*background: cadetblue",
      "*message_area*background: dodgerblue",
      "*job_status*foreground: white",
      "*machine_status*foreground: white",
      "*message_area*foreground: white",
      "*job_status.height: 250",
      "*machine_status.height: 250",
      "*job_status.scrheadings.height: 28",
      "*machine_status.scrheadings.height: 28",
      "*machine_status*menubar*Admin.labelString: Admin",
      "*help*work_area.width: 775",
      "*help*work_area.height: 475",
      "*help.geometry: +190+200",
      "*help*foreground: white",
      "*help*background: DarkOrchid",
      "*help*scrollHorizontal: false",
      "*help*wordWrap: true",
      "*details*title: Information",
      "*details*work_area.width: 713",
      "*details*work_area.height: 533",
      "*details*foreground: white",
      "*details*background: DarkSlateBlue",
      "*errdetails*title: Submit Error",
      "*errdetails.geometry: +50+350",
      "*errdetails*work_area.width: 713",
      "*errdetails*work_area.height: 173",
      "*errdetails*foreground: MidnightBlue",
      "*errdetails*background: Grey",
      "*fss*title: Show Fair Share Allocation and Utilization",
      "*fss*work_area*Users.labelString: For these Users",
      "*fss*work_area*Groups.labelString: For these Groups",
      "*fss*action_area*Ok.labelString: OK",
      "*fss*action_area*Help.labelString: Help",
      "*fss*action_area*Close.labelString: Close",
      "*jobsort*title: Set Job Sort Parameters",
      "*jobsort*JobSortPrimary.labelString: Primary Sort",
      "*jobsort*JobSortSecondary.labelString: Secondary Sort",
      "*jobsort*by_Machine.labelString: Sort by Submitting Machine",
      "*jobsort*by_Name.labelString: Sort by Owner",
      "*jobsort*by_Submission_Time.labelString: Sort by Submission Time",
      "*jobsort*by_State.labelString: Sort by State",
      "*jobsort*by_Priority.labelString: Sort by Priority",
      "*jobsort*by_Class.labelString: Sort by Class",
      "*jobsort*by_Group.labelString: Sort by Group",
      "*jobsort*by_Run_Mach.labelString: Sort by Running Machine",
      "*jobsort*by_Dispatch.labelString: Sort by Dispatch Order",
      "*jobsort*NoSort.labelString: No Sort",
      "*hostsort*title: Set Machine Sort Parameters",
      "*hostsort*HostSortPrimary.labelString: Primary Sort",
      "*hostsort*HostSortSecondary.labelString: Secondary Sort",
      "*hostsort*by_Name.labelString: Sort by Name",
      "*hostsort*by_Schedd.labelString: Sort by Schedd",
      "*hostsort*by_Queue.labelString: Sort by InQ",
      "*hostsort*by_Active.labelString: Sort by Act",
      "*hostsort*by_Startd.labelString: Sort by Startd",
      "*hostsort*by_Run.labelString: Sort by Run",
      "*hostsort*by_LdAvg.labelString: Sort by LdAvg",
      "*hostsort*by_Idle.labelString: Sort by Idle",
      "*hostsort*by_Arch.labelString: Sort by Arch",
      "*hostsort*by_OpSys.labelString: Sort by OpSys",
      "*hostsort*NoSort.labelString: No Sort",
      "*class_drain*all_classes.labelString: All",
      "*class_resume*all_classes.labelString: All",
      "*launch*Start.labelString: Start",
      "*launch*Cancel.labelString: Cancel",
      "*launch*Help.labelString: Help",
  };
  menu_fallback_lines(l);
  builder_fallback_lines(l);
  return l;
}

// A 55 x 75 picture: a frame with a bar across, the program's mark.
Pixmap make_icon(Widget shell) {
  // Each row is padded to whole bytes: (55 + 7) / 8 = 7, so the picture takes 7 * 75 = 525 bytes.
  const int w = 55, h = 75, stride = (w + 7) / 8;
  // Static storage starts out as zero, so the loop only has to set the dark pixels.
  static unsigned char bits[stride * h];
  // Draws a border three pixels wide and a bar in rows 34 to 39. The bitmap format puts the
  // leftmost pixel in the lowest bit, so x = 10 is bit 2 of byte 1 in its row.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < 3 || x >= w - 3 || y < 3 || y >= h - 3 || (y >= 34 && y < 40))
        bits[y * stride + x / 8] |= static_cast<unsigned char>(1 << (x % 8));
  return XCreateBitmapFromData(XtDisplay(shell), RootWindowOfScreen(XtScreen(shell)),
                               reinterpret_cast<char*>(bits), w, h);
}

// Serves both the confirmed exit question and the window manager's close request; the latter
// therefore ends the program without asking.
void quit_cb(Widget, XtPointer, XtPointer) { reallyquit(); }

// ---- launch dialog ----
Widget launch_window, launch_box;
// Starts a monitor for every checked remote cluster and staggers their windows. With this window
// at 50,60 and sized 740x800, the first one gets 740x800+150+61 and the second 740x800+250+86.
// Only clusters that are started advance the offset.
void cluster_launch_cb(Widget, XtPointer, XtPointer) {
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  int dx = 0, dy = 0;
  for (const std::string& name : config_info.cluster_names) {
    if (name == config_info.local_cluster) continue;
    // The toggles are found by cluster name, the same name tkLaunchDialog gave them. A name
    // without a toggle is skipped, for example one that was not in the configuration when the
    // dialog was built.
    Widget t = XtNameToWidget(launch_box, name.c_str());
    if (t == nullptr || !XmToggleButtonGetState(t)) continue;
    // The catalogue holds the texts of xzorq; the submit-only build names itself.
    if (kSubmitOnly)
      xzorq_dprintf(0x1, "Launching xzorq_so for cluster %1$s.", name.c_str());
    else
      xzorq_dprintf(0x81, 33, 311, "Launching xzorq for cluster %1$s.", name.c_str());
    xw_message_text("\n");
    dx += 100;
    dy += 25;
    std::vector<std::string> argv = {kProgram, "-X", name};
    argv.insert(argv.end(), launch_args.begin(), launch_args.end());
    // The geometry follows the copied arguments because a later option replaces an earlier one; a
    // -geometry given to this process would otherwise put all the windows in the same place.
    argv.push_back("-geometry");
    argv.push_back(xzorq::format("%dx%d+%d+%d", width, height, x + dx, y + dy - 24));
    tkSystem(argv, nullptr);
  }
  XtPopdown(launch_window);
}
}  // namespace

// Builds the dialog once and pops up the same one afterwards, so the toggles keep their state. The
// parent and the list of clusters matter only on the first call.
void tkLaunchDialog(Widget parent) {
  static const XwActionItem Launch_Actions[] = {
      {"Start", 0, cluster_launch_cb, nullptr, 0},
      {"Cancel", 1, nullptr, nullptr, 0},
      {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(263L), 0}};
  if (launch_window == nullptr) {
    Widget work = tkCreate_Custom_Dialogue(parent, "launch", Launch_Actions, 3, true);
    launch_window = tkTopShell(work);
    XtVaSetValues(launch_window, XmNtitle,
                  kSubmitOnly ? "Start xzorq_so for remote clusters"
                              : cat_text(34, 147, "Start xzorq for remote clusters"),
                  XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL, nullptr);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work,
                                           XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    const char* label = kSubmitOnly ? "Start xzorq_so for the checked clusters"
                                    : cat_text(34, 149, "Start xzorq for the checked clusters");
    XmString xs = XmStringCreateLocalized(const_cast<char*>(label));
    XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNlabelString, xs,
                            XmNchildType, XmFRAME_TITLE_CHILD, nullptr);
    // The label widget keeps its own copy of the compound string, so this one can be released
    // here.
    XmStringFree(xs);
    launch_box = XmCreateSimpleCheckBox(frame, const_cast<char*>("launch_box"), nullptr, 0);
    // Every cluster gets a toggle that is already checked, but the local one is never managed and
    // so stays invisible; cluster_launch_cb skips it as well.
    for (const std::string& name : config_info.cluster_names) {
      Widget t = XtVaCreateWidget(name.c_str(), xmToggleButtonWidgetClass, launch_box, XmNset,
                                  True, nullptr);
      if (name != config_info.local_cluster) XtManageChild(t);
    }
    XtManageChild(launch_box);
    XtAddCallback(work, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(263L));
    XtManageChild(work);
  }
  center_me(main_window, launch_window);
  // The exclusive grab confines user input to this dialog until it is popped down.
  XtPopup(launch_window, XtGrabExclusive);
}

void reallyquit() { exit(0); }

void MainQuit(Widget, XtPointer, XtPointer) {
  // Made once: an answered question is only unmanaged.
  static Widget asked = nullptr;
  if (asked) {
    // The box and its shell are handled separately: answering unmanages the box, so it has to be
    // managed again before its parent shell is popped up.
    XtManageChild(asked);
    XtPopup(XtParent(asked), XtGrabNone);
    return;
  }
  asked = tkQuestionDialogue(toplevel, "exit", cat_text(34, 62, "Exit"),
                     cat_text(34, 3, "Exit xzorq.  Are you sure?"), quit_cb, nullptr, nullptr,
                     nullptr);
}

// Called when the toolkit leaves arguments it did not recognise. It does not return; the process
// ends with status 1.
void usage() {
  xzorq_dprintf(0x83, 33, 1,
                "Usage: %1$s [-debug] [-prompt] [-queryhost machine] [-holdhost machine]\n"
                "\t[-removehost machine] [-overridehost machine] [-job_sort job-sort-parm]\n"
                "\t[-job_sort_2nd job-sort-parm] [-job_filter job-filter-parm]\n"
                "\t[-job_refresh job-refresh-interval-in-seconds]\n"
                "\t[-job_select_machine machine-id-for job-display]\n"
                "\t[-job_select_name user-id-for-job-display]\n"
                "\t[-job_select_group group-id-for-job-display]\n"
                "\t[-machine_sort machine-sort-parm] [-machine_sort_2nd machine-sort-parm]\n"
                "\t[-machine_refresh machine-refresh-interval-in-seconds] [-logging]\n"
                "\t[-messageWindowMax max chars in message window] [-logfile fileid]\n"
                "\t[-snapfile fileid] [-skelfile fileid] [-X or -Xcluster cluster-name]\n"
                "\t[-editCommand command to use for editor]\n"
                "\t[-shellCommand command to use for shell]\n"
                "  job-sort-parms: machine name time state priority class group runmach dispatch "
                "nosort\n"
                "  job-filter-parms: running_by_user idle_by_user all_by_user\n"
                "                    running_by_host idle_by_host all_by_host\n"
                "                    running_by_group idle_by_group all_by_group\n"
                "                    all_running all_idle all_jobs\n"
                "  For job-filter-parms, idle indicates not in running state.\n"
                "  machine-sort-parms: name schedd queued active startd running ldavg idle arch "
                "opsys nosort\n",
                MyName.c_str());
  exit(1);
}

// Takes a fresh picture of the settings on which the menus depend. It gives the final answer only
// after startup has read the resources and the configuration and has searched for Java; before
// that search java is false.
xzorq::MenuContext menu_context() {
  xzorq::MenuContext c;
  c.scheduler_type = config_info.scheduler_type;
  c.multicluster = !config_info.local_cluster.empty();
  c.xcluster = app_data.XCluster != nullptr;
  c.java = !java_loc.empty();
  c.resource_use = config_info.resource_use_enabled != 0;
  c.grallix = config_info.grallix_enabled != 0;
  return c;
}

namespace {
// Never returns: it ends in the event loop or through exit. This also keeps its local strings
// alive for as long as the toolkit may use them.
[[noreturn]] void startup(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  // Keeps only the part after the last slash, so /opt/bin/xzorq becomes xzorq in the messages.
  MyName = slash ? slash + 1 : argv[0];
  // Comes before setlocale so that the locale is taken from this value, unless LC_ALL or a
  // category variable overrides it. Tools started later inherit it too.
  setenv("LANG", "C", 1);
  // Handled before the toolkit is started, so the version can be printed without a display. Any
  // argument beginning with "-v" counts, and the exit status tells whether the printing worked.
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "-v", 2) == 0) exit(print_version_line(kProgram) == 0 ? 0 : 1);
  setlocale(LC_ALL, "");
  // Must come before XtVaAppInitialize, which removes recognised options from argv.
  for (int i = 1; i < argc; ++i) launch_args.emplace_back(argv[i]);
  // A user without a password entry is known by the number instead, so MyUserName is never empty
  // through a failed lookup.
  passwd* pw = getpwuid(getuid());
  MyUserName = pw ? pw->pw_name : std::to_string(getuid());
  char cwd[PATH_MAX];
  Startup_Dir = getcwd(cwd, sizeof cwd) ? cwd : ".";

  std::vector<std::string> lines = fallback_lines();
  std::vector<char*> fallback;
  // The pointers refer to the strings in lines, which must not be changed or destroyed from here
  // on. The toolkit expects a null pointer as the end of the list, hence the extra element.
  for (std::string& s : lines) fallback.push_back(s.data());
  fallback.push_back(nullptr);
  // Has to precede the toolkit's initialisation, which is when the installed language procedure is
  // called.
  XtSetLanguageProc(nullptr, nullptr, nullptr);
  toplevel = XtVaAppInitialize(&AppContext, kClass, options, XtNumber(options), &argc, argv,
                               fallback.data(), nullptr);
  // Recognised options are gone from argv by now, so anything besides the program name is an
  // unknown argument.
  if (argc > 1) usage();
  XtAppSetWarningHandler(AppContext, xzorq_XtWarningHandler);
  install_child_reaper();
  Atom del = XmInternAtom(XtDisplay(toplevel), const_cast<char*>("WM_DELETE_WINDOW"), False);
  // Without this setting Motif would act on the close request itself; with it, only the callback
  // registered below decides what happens.
  XtVaSetValues(toplevel, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  XmAddWMProtocolCallback(toplevel, del, quit_cb, nullptr);
  // Both converters must be registered before XtGetApplicationResources runs, or sort and filter
  // words given by the user could not be turned into codes.
  XtAddConverter(XtRString, kSortType, main_cvt_str_to_sort, nullptr, 0);
  XtAddConverter(XtRString, kFilterType, main_cvt_str_to_filter, nullptr, 0);
  XtVaSetValues(toplevel, XmNiconPixmap, make_icon(toplevel), nullptr);

  build_resources();
  XtGetApplicationResources(toplevel, &app_data, resources.data(),
                            static_cast<Cardinal>(resources.size()), nullptr, 0);

  sink_installed = true;
  init_params();
  xw_get_builder_config(MyUserName);
  if (app_data.XCluster) {
    bool known = false;
    // The comparison ignores case. An unknown name ends the program here, before the main window
    // is built.
    for (const std::string& c : config_info.cluster_names)
      if (strcasecmp(c.c_str(), app_data.XCluster) == 0) known = true;
    if (!known) {
      xzorq_dprintf(0x83, 33, 322, "2539-112 %1$s is not a valid cluster name.\n",
                    app_data.XCluster);
      exit(1);
    }
    // Tools started from the monitor inherit this variable, while X_option carries the same choice
    // for commands that take it as arguments.
    setenv("ZQ_CLUSTER_LIST", app_data.XCluster, 1);
    X_option = {"-X", app_data.XCluster};
  } else {
    setenv("ZQ_CLUSTER_LIST", "", 1);
  }

  // The Java runtime: looked up on the search path, in process (no shell is run for it).
  java_loc = xzorq::find_on_path("java", getenv("PATH"));
  // A timeout of zero or less is replaced by 5000, the same value as the resource's default.
  find_cm_timeout_ms = app_data.connectTimeout > 0 ? app_data.connectTimeout : 5000;

  main_window = tkBuildMainWindow("main_window", toplevel);
  XtRealizeWidget(toplevel);
  if (!open_test_hook()) exit(1);
  Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
  Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);
  init_list_columns();
  // A job the builder submitted shows in the job pane once its submission has ended.
  submit_refresh = [] { JobRefresh(nullptr, nullptr, nullptr); };
  // Both panes are asked to refresh once before the event loop starts, so the first contents do
  // not depend on a refresh interval.
  JobRefresh(nullptr, nullptr, nullptr);
  HostRefresh(nullptr, nullptr, nullptr);
  // Offered only in a multicluster and only when no cluster was named. Monitors started from the
  // dialog are given "-X", so they do not open it in turn.
  if (!config_info.local_cluster.empty() && app_data.XCluster == nullptr) tkLaunchDialog(toplevel);
  XtAppMainLoop(AppContext);
  exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  startup(argc, argv);
  return 0;
}
