// The machine panel's fair-share entries: saving, restoring and resetting the historic data
// through zqfs, and showing the shares of all or of chosen users and groups.
#include <limits.h>
#include <unistd.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/TextF.h>

#include <sstream>

#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"

namespace {

// Turns menu choices of the monitor into runs of the Zorqen command-line tools. An entry's
// callback checks the selection, may prompt or ask a question, and a second callback then builds
// an argument vector for tkSystem or tkCapture. Captured lines end up in tkStringsPopup, and an
// empty capture is reported as a failure. Values that must survive from the first callback to the
// second are kept in file-level variables, so the entry has to run before the callback that reads
// them. Control commands for selected machines all pass through cmdHostControl.
std::string last_save_dir;
std::string last_restore_file;
std::vector<std::string> fss_users, fss_groups;  // the dialogue's stored lists

// Splits at any white space, so leading, trailing and repeated blanks produce no empty words; a
// blank text gives an empty vector, which the caller uses to leave out an option.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// No output at all counts as failure: the message is shown and no popup opens.
void show_shares(const std::vector<std::string>& command) {
  const std::vector<std::string> text = tkCapture(command);
  if (text.empty()) {
    xzorq_dprintf(0x81, 33, 329, "2539-119 Cannot get the Fair Share information.\n");
    return;
  }
  tkStringsPopup(text, 317);
}

// The empty case returns before last_save_dir is changed, so a refused attempt keeps the directory
// offered as the next default.
void FairShareSaveCb(const std::string& dir) {
  if (dir.empty()) {
    xzorq_dprintf(0x81, 33, 330,
                  "2539-129 No directory path was specified when using the Save option for the "
                  "Fair Share Command.\n");
    return;
  }
  last_save_dir = dir;
  tkSystem({"zqfs", "-s", dir}, nullptr);
}

// The file name is what separates a restore from a reset: hostReallyFairShareReset runs the same
// "zqfs -r" with nothing after it. An empty name is therefore refused before any command is built.
void FairShareRestoreCb(const std::string& file) {
  if (file.empty()) {
    xzorq_dprintf(0x81, 33, 331,
                  "No filename was specified when using the Restore option for the Fair Share "
                  "Command.\n");
    return;
  }
  last_restore_file = file;
  xzorq_dprintf(0x81, 33, 318, "Restoring Fair Share information from %1$s.\n", file.c_str());
  tkSystem({"zqfs", "-r", file}, nullptr);
}

void hostReallyFairShareReset(Widget, XtPointer, XtPointer) {
  tkSystem({"zqfs", "-r"}, nullptr);
  xzorq_dprintf(0x81, 33, 319, "Resetting Fair Share Historic Data.\n");
}

Widget fss_build_window, fss_users_field, fss_groups_field;

// Builds one zqfs command from both fields. Users "u1 u2" with groups "g1" gives: zqfs -u u1 u2 -g
// g1. A field left blank contributes neither its option nor any words.
void tkHostFairShareShowUG_Cb(Widget w, XtPointer, XtPointer) {
  auto read = [](Widget f) {
    // XmTextFieldGetString returns an allocated copy that the caller owns, so it is copied into a
    // std::string and then released with XtFree, which accepts a null pointer.
    char* t = XmTextFieldGetString(f);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
  };
  fss_users = words_of(read(fss_users_field));
  fss_groups = words_of(read(fss_groups_field));
  // With no name in either field the request means everybody, so it takes the same path as the
  // menu entry for all shares.
  if (fss_users.empty() && fss_groups.empty()) {
    HostFairShareShowALL(w, nullptr, nullptr);
  } else {
    std::vector<std::string> command{"zqfs"};
    if (!fss_users.empty()) {
      command.push_back("-u");
      command.insert(command.end(), fss_users.begin(), fss_users.end());
    }
    if (!fss_groups.empty()) {
      command.push_back("-g");
      command.insert(command.end(), fss_groups.begin(), fss_groups.end());
    }
    // The names were already copied into command, so emptying the lists here does not affect the
    // run below.
    fss_users.clear();
    fss_groups.clear();
    std::string text;
    for (const std::string& a : command) text += a + " ";
    xzorq_dprintf(0x100000, "cmdFairShareShowUG() run command=%s \n", text.c_str());
    show_shares(command);
  }
  tkDialog_Popdown(w, nullptr, nullptr);
}

// Adds a label and a text field on one row and returns the field, so that the next row can be
// attached below it. A null above attaches the row to the top of the form instead. The label's
// widget name is the plain name, which lets resources such as "*fss*work_area*Users.labelString"
// supply its wording; the field gets the suffix "_text".
Widget fss_field(Widget form, const char* name, Widget above) {
  Widget label = XtVaCreateManagedWidget(name, xmLabelWidgetClass, form, XmNleftAttachment,
                                         XmATTACH_FORM, XmNtopAttachment,
                                         above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget,
                                         above, nullptr);
  return XtVaCreateManagedWidget((std::string(name) + "_text").c_str(), xmTextFieldWidgetClass,
                                 form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                                 XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                 above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above,
                                 XmNcolumns, 40, nullptr);
}

}  // namespace

// Offers the directory of the last save in this session, otherwise the current directory. If
// getcwd fails the prompt starts empty, and FairShareSaveCb refuses an answer left that way.
void HostFairShareSave(Widget, XtPointer, XtPointer) {
  std::string dflt = last_save_dir;
  if (dflt.empty()) {
    char cwd[PATH_MAX];
    dflt = getcwd(cwd, sizeof cwd) ? cwd : "";
  }
  tkPrompt(toplevel, 312, dflt.c_str(), FairShareSaveCb, nullptr, nullptr,
           cat_text(34, 171, "Save Fair Share Historic Data"), 318);
}

void HostFairShareRestore(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(toplevel, 313, last_restore_file.c_str(), FairShareRestoreCb, nullptr, nullptr,
              cat_text(34, 172, "Restore Fair Share Historic Data"), 319);
}

// The question depends on the prompt resource. With it off, the reset callback is called directly
// with the same arguments the dialogue would lead to.
void HostFairShareReset(Widget w, XtPointer, XtPointer) {
  if (!app_data.prompt) {
    hostReallyFairShareReset(w, nullptr, nullptr);
    return;
  }
  tkQuestionDialogue(toplevel, "verify", cat_text(34, 173, "Resetting Fair Share Historic Data"),
                     cat_text(34, 174, "Resetting Fair Share Historic Data. Are you sure?"),
                     hostReallyFairShareReset, nullptr, nullptr, nullptr);
}

void HostFairShareShowALL(Widget, XtPointer, XtPointer) { show_shares({"zqfs"}); }

// The dialogue is built on the first call and kept, because fss_build_window stays set; later
// calls only pop it up again. The two field widgets are stored at file level since the Ok callback
// reads them.
void tkHostFairShareShowUG(Widget, XtPointer, XtPointer) {
  // The number of entries is passed separately as 3 to tkCreate_Custom_Dialogue, so a new button
  // needs that argument changed as well.
  static const XwActionItem FSS_Actions[] = {
      {"Ok", 0, tkHostFairShareShowUG_Cb, nullptr, 0},
      {"Cancel", 1, nullptr, nullptr, 0},
      {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(316L), 0}};
  if (fss_build_window == nullptr) {
    Widget work = tkCreate_Custom_Dialogue(toplevel, "fss", FSS_Actions, 3, true);
    fss_build_window = tkTopShell(work);
    Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, work, XmNtopAttachment,
                                           XmATTACH_POSITION, XmNtopPosition, 1,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                           XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateManagedWidget("fssform", xmFormWidgetClass, frame, nullptr);
    fss_users_field = fss_field(form, "Users", nullptr);
    fss_groups_field = fss_field(form, "Groups", fss_users_field);
    XtAddCallback(fss_users_field, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(314L));
    XtAddCallback(fss_groups_field, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(315L));
    XtManageChild(work);
  }
  XtManageChild(XtParent(XtParent(fss_users_field)));
  XtPopup(fss_build_window, XtGrabNone);
}

// ---- daemon control ----
namespace {

// One row per daemon command that has a confirmation question. The words follow "zqctl -h machine"
// as separate arguments, so code 119 on m1 becomes: zqctl -h m1 start drained. The question is the
// default text for the catalogue number in confirm.
struct ControlCode {
  int code;
  int confirm;  // set 34 number of the question
  const char* question;
  std::vector<std::string> words;
};
// The codes must be unique, since control_of returns the first match. Code 69 has no words because
// cmdHostControl starts the master program itself instead of calling zqctl. Codes 38, 115 and 116
// have no row: their arguments come from the caller and are added in cmdHostControl.
const ControlCode kControls[] = {
    {69, 11, "START Zorqen on the selected machines. Are you sure? ", {}},
    {119, 130, "START Zorqen DRAINED on the selected machines. Are you sure? ", {"start", "drained"}},
    {76, 12, "STOP Zorqen on the selected machines. Are you sure? ", {"stop"}},
    {74, 13, "RECONFIG Zorqen on the selected machines. Are you sure? ", {"reconfig"}},
    {75, 14, "RECYCLE Zorqen on the selected machines. Are you sure? ", {"recycle"}},
    {70, 15, "DRAIN Zorqen on the selected machines. Are you sure? ", {"drain"}},
    {16, 16, "DRAIN Zorqen Schedd on the selected machines. Are you sure? ", {"drain", "schedd"}},
    {17, 17, "DRAIN Zorqen Startd on the selected machines. Are you sure? ", {"drain", "startd"}},
    {72, 18, "FLUSH Zorqen on the selected machines. Are you sure? ", {"flush"}},
    {85, 19, "SUSPEND All Jobs on the selected machines. Are you sure? ", {"suspend"}},
    {82, 20, "RESUME Execution on the selected machines. Are you sure? ", {"resume"}},
    {18, 21, "RESUME Schedd on the selected machines. Are you sure? ", {"resume", "schedd"}},
    {19, 22, "RESUME Startd on the selected machines. Are you sure? ", {"resume", "startd"}},
};

// Returns null for a code without a row. HostControl then asks no question and cmdHostControl adds
// no fixed words, so both callers have to test the pointer.
const ControlCode* control_of(int code) {
  for (const ControlCode& c : kControls)
    if (c.code == code) return &c;
  return nullptr;
}

std::vector<std::string> selected_machines() { return tkSelectedNames(machine_status); }

// Letters, digits, ".", "-" and "_", not beginning with "-": the host names the daemon
// control tool hands to its remote shell.
bool plain_host(const std::string& h) {
  // Accepts lengths from 1 to 255. A leading "-" is refused because a command could take such a
  // name for an option.
  if (h.empty() || h.size() >= 256 || h[0] == '-') return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char c : h)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

// Runs one command per selected machine, in selection order. The meaning of more depends on the
// code: the event name for 38, the class names for 115 and 116, and ignored otherwise. Code 74 is
// let through without a selection; the loop then does nothing and only the monitor's own
// configuration is read again below.
void cmdHostControl(int code, const std::vector<std::string>& more) {
  const std::vector<std::string> machines = selected_machines();
  if (machines.empty() && code != 74) return;
  const ControlCode* c = control_of(code);
  for (const std::string& m : machines) {
    // The menus' sensitivity is no check: this one is, and the daemons make their own.
    if (!Is_Administrator) {
      xzorq_dprintf(0x81, 33, 168,
                    "2539-059 Only the Zorqen administrator may issue Zorqen control commands\n");
      // Leaving the loop, rather than going on to the next machine, shows the message once however
      // many machines are selected.
      break;
    }
    xzorq_dprintf(0x100000, "host = %s OfficialHostname = %s\n", m.c_str(), m.c_str());
    // Starting is the one command here that does not go through zqctl: the master program is run
    // directly on this host and through the remote shell on others. Each path ends in continue, so
    // the zqctl part below is never reached for this code.
    if (code == 69) {
      if (config_info.master_path.empty()) {
        xzorq_dprintf(0x81, 33, 169,
                      "2539-060 Can not find name of executable for Zorq_master in config file.\n");
        continue;
      }
      // The buffer is zeroed and its last byte is withheld from gethostname, so the name stays
      // terminated even when it is cut short.
      char host[256] = "";
      gethostname(host, sizeof host - 1);
      if (m == host || m == "localhost") {
        tkSystem({config_info.master_path}, nullptr);
      } else if (!plain_host(m)) {
        // The far side joins the remote shell's words into one shell line: a name that
        // the daemon control tool would refuse is refused here too.
        xzorq_dprintf(0x81, "%s is not a valid host name.  Zorqen is not started there.\n", m.c_str());
        continue;
      } else {
        // The "-n" after the host is the remote shell's option for taking standard input from
        // /dev/null, so the started command does not read from the monitor's input.
        tkSystem({config_info.rsh_command, m, "-n", config_info.master_path}, nullptr);
      }
      xzorq_dprintf(0x81, 33, 97, "Restarting Zorqen on %s\n", m.c_str());
      continue;
    }
    // Each word is its own argument, so a name is never split again. For code 70 on m1 the result
    // is: zqctl -h m1 drain. For code 115 with classes a and b it is: zqctl -h m1 drain startd a
    // b.
    std::vector<std::string> argv{"zqctl", "-h", m};
    if (c) argv.insert(argv.end(), c->words.begin(), c->words.end());
    // The event name is one argument; none when empty (the tool then reports it missing).
    if (code == 38) {
      argv.push_back("capture");
      for (const std::string& w : more)
        if (!w.empty()) argv.push_back(w);
    }
    // By class: each class its own argument after "drain startd" or "resume startd".
    if (code == 115 || code == 116) {
      argv.insert(argv.end(), {code == 115 ? "drain" : "resume", "startd"});
      argv.insert(argv.end(), more.begin(), more.end());
    }
    tkSystem(argv, nullptr);
  }
  // Reconfigure, start and recycle are followed by reading the parameters and the builder's
  // configuration again, so the monitor does not go on with the values it loaded earlier.
  if (code == 74 || code == 69 || code == 75) {
    init_params();
    xw_get_builder_config(MyUserName);
  }
  // The daemons take a moment to change state: the machines are asked again after it.
  host_refresh_later(5000);
}

namespace {

// The code travels as an integer inside the client data pointer. It is converted by way of long
// because a direct cast from pointer to int would lose bits and be rejected on 64-bit platforms.
void hostReallyControl(Widget, XtPointer code, XtPointer) {
  cmdHostControl(static_cast<int>(reinterpret_cast<long>(code)), {});
}

// Uses "-g" in a single command instead of looping over machines, so the selection plays no part.
// The same holds for the stop below.
void hostReallyStartAll(Widget, XtPointer, XtPointer) {
  tkSystem({"zqctl", "-g", "start"}, nullptr);
  xzorq_dprintf(0x81, 33, 78, "Restarting Zorqen on all Machines.\n");
}
void hostReallyStopAll(Widget, XtPointer, XtPointer) {
  tkSystem({"zqctl", "-g", "stop"}, nullptr);
  xzorq_dprintf(0x81, 33, 39, "Stopping Zorqen on all Machines.\n");
}

}  // namespace

// Without a selection only code 74 continues, and it skips the question, whose text speaks of
// selected machines. Otherwise the question appears when the prompt resource is on and the code
// has a row. The dialogue carries just the code; cmdHostControl reads the selection itself when it
// runs.
void HostControl(Widget w, XtPointer code_p, XtPointer) {
  const int code = static_cast<int>(reinterpret_cast<long>(code_p));
  const bool selected = !selected_machines().empty();
  if (!selected && code != 74) {
    xzorq_dprintf(0x81, 33, 139, "2539-025 No host is selected.\n");
    return;
  }
  const ControlCode* c = control_of(code);
  if (selected && app_data.prompt && c) {
    tkQuestionDialogue(toplevel, "verify", cat_text(34, 68, "Admin"),
                       cat_text(34, c->confirm, c->question), hostReallyControl, code_p, nullptr,
                       nullptr);
    return;
  }
  hostReallyControl(w, code_p, nullptr);
}

// Only checks that something is selected and opens the class chooser, with 't' for code 116 and
// 's' for the rest. In cmdHostControl 116 resumes classes and 115 drains them.
void HostControlClass(Widget w, XtPointer code_p, XtPointer) {
  if (selected_machines().empty()) {
    xzorq_dprintf(0x81, 33, 139, "2539-025 No host is selected.\n");
    return;
  }
  tkSelectClass(w, reinterpret_cast<long>(code_p) == 116 ? 't' : 's');
}

// Unlike HostControl, this asks whatever app_data.prompt holds, as does HostStopAll, because the
// command reaches every machine.
void HostStartAll(Widget, XtPointer, XtPointer) {
  tkQuestionDialogue(toplevel, "verify", cat_text(34, 68, "Admin"),
                     cat_text(34, 23, "Start ALL machines. Are you sure?"), hostReallyStartAll,
                     nullptr, nullptr, nullptr);
}

void HostStopAll(Widget, XtPointer, XtPointer) {
  tkQuestionDialogue(toplevel, "verify", cat_text(34, 68, "Admin"),
                     cat_text(34, 24, "Stop ALL machines. Are you sure?"), hostReallyStopAll,
                     nullptr, nullptr, nullptr);
}

// ---- information popups ----
namespace {

// Where the cluster words go: none, "-X cluster" before the names, "-X cluster -h" before
// them, "-X cluster" after them.
enum ClusterWords { NO_CLUSTER, CLUSTER, CLUSTER_H, CLUSTER_LAST };
// Describes one information popup as data, so that InfoPopup and popup_command need no code per
// entry. A new popup is normally a new row in kPopups.
struct MachinePopup {
  std::vector<std::string> tool;  // program and its first arguments
  // The first flag refuses to run without a selection, the second runs the tool once per name and
  // joins the output, and the third passes the selected machines as arguments. Rows for jobs get
  // their names by index range, whatever the third flag says.
  bool needs_selection, per_machine, with_names;
  CaptureErrors errors;
  ClusterWords cluster;
  std::vector<std::string> after;  // arguments after the machine names
  int help, fail_number;
  const char* fail;
  // Used only when needs_selection is set; the rows without that flag hold 0 and a null text,
  // which are never looked up.
  int empty_number;
  const char* empty;
};

const char* const kNoDetails = "2539-028 No host is selected for details.\n";
const char* const kNoJobs = "2539-009 No jobs are selected.\n";
const char* const kNoGrallix = "2539-116 Cannot get information about the Grallix system.\n";
// The position in this table is the client data passed to InfoPopup, so rows must not be reordered
// or inserted in the middle without changing the callers. The job rows must also stay together for
// the index limits that follow.
const MachinePopup kPopups[] = {
    /* 0 Details */ {{"zqstatus", "-l"}, true, true, true, ERRORS_SHOWN, CLUSTER_H, {}, 60, 143,
                     "2539-029 Could not get details for selected machines.\n", 142, kNoDetails},
    /* 1 Adapter Details */ {{"zqstatus", "-a"}, true, false, true, ERRORS_SHOWN, CLUSTER_H, {}, 210, 240,
                             "2539-100 Could not get adapter information for selected machines.\n",
                             142, kNoDetails},
    /* 2 MCMs */ {{"zqstatus", "-M"}, true, false, true, ERRORS_SHOWN, CLUSTER_H, {}, 270, 143,
                  "2539-029 Could not get details for selected machines.\n", 142, kNoDetails},
    /* 3 Floating Resources */ {{"zqstatus", "-F"}, false, false, false, ERRORS_SHOWN, CLUSTER, {}, 212,
                                241, "2539-161 Could not get consumable floating resources.\n", 0,
                                nullptr},
    /* 4 Machine Resources */ {{"zqstatus", "-R"}, false, false, true, ERRORS_SHOWN, CLUSTER_H, {}, 213,
                               242, "2539-162 Could not get consumable machine resources.\n", 0,
                               nullptr},
    /* 5 Cluster Status */ {{"zqstatus", "-X", "all"}, false, false, false, ERRORS_SHOWN, NO_CLUSTER, {},
                            279, 313, "2539-127 Cannot get requested cluster information.\n", 0,
                            nullptr},
    /* 6 Cluster Config */ {{"zqstatus", "-C"}, false, false, false, ERRORS_SHOWN, CLUSTER, {}, 280, 313,
                            "2539-127 Cannot get requested cluster information.\n", 0, nullptr},
    /* 7 Version */ {{"zqctl", "-h"}, true, true, true, ERRORS_CAPTURED, NO_CLUSTER, {"version"}, 93, 146,
                     "2539-032 Could not get Version for selected machines.\n", 145,
                     "2539-031 No host selected for Version.\n"},
    /* 8 job Details */ {{"zqq", "-l"}, true, false, true, ERRORS_SHOWN, CLUSTER_LAST, {}, 61, 126,
                         "2539-010 Could not get details for selected jobs.\n", 125, kNoJobs},
    /* 9 job Extended Details */ {{"zqq", "-x", "-l"}, true, false, true, ERRORS_SHOWN, NO_CLUSTER,
                                  {}, 151, 126, "2539-010 Could not get details for selected jobs.\n",
                                  125, kNoJobs},
    /* 10 job Extended Status */ {{"zqq", "-x"}, true, false, true, ERRORS_SHOWN, NO_CLUSTER, {}, 152,
                                 127, "2539-011 Could not get Status for selected jobs.\n", 125,
                                 kNoJobs},
    /* 11 job Status Report */ {{"zqq", "-s"}, true, false, true, ERRORS_DISCARDED, NO_CLUSTER, {},
                               114, 128, "2539-012 Could not get Report for selected jobs.\n", 125,
                               kNoJobs},
    /* 12 job Grallix Job Status (none selected: every job) */
    {{"zqq", "-b"}, false, false, true, ERRORS_SHOWN, CLUSTER_LAST, {}, 298, 126,
     "2539-010 Could not get details for selected jobs.\n", 0, nullptr},
    /* 13-16 the Grallix machine's views */
    {{"zqstatus", "-b"}, false, false, false, ERRORS_SHOWN, CLUSTER_LAST, {}, 296, 326, kNoGrallix, 0, nullptr},
    {{"zqstatus", "-b", "-l"}, false, false, false, ERRORS_SHOWN, CLUSTER_LAST, {}, 297, 326, kNoGrallix, 0,
     nullptr},
    {{"zqstatus", "-B", "all"}, false, false, false, ERRORS_SHOWN, CLUSTER_LAST, {}, 300, 326, kNoGrallix, 0,
     nullptr},
    {{"zqstatus", "-P", "all"}, false, false, false, ERRORS_SHOWN, CLUSTER_LAST, {}, 299, 326, kNoGrallix, 0,
     nullptr},
};
// Row 12 belongs to both ranges: it takes job step ids like rows 8 to 11, and its command is
// logged like those of rows 13 to 16.
constexpr long kFirstJobPopup = 8, kLastJobPopup = 12, kFirstGrallixPopup = 12;

// Assembles tool, cluster words, names and trailing words in the order the row asks for. With
// X_option "-X c1", row 0 and m1 give: zqstatus -l -X c1 -h m1. Row 8 and step s1 give: zqq -l s1
// -X c1. With X_option empty the "-h" is left out too, so row 0 becomes: zqstatus -l m1.
std::vector<std::string> popup_command(const MachinePopup& p,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> argv = p.tool;
  const bool cluster = p.cluster != NO_CLUSTER && !X_option.empty();
  if (cluster && p.cluster != CLUSTER_LAST) {
    argv.insert(argv.end(), X_option.begin(), X_option.end());
    if (p.cluster == CLUSTER_H) argv.push_back("-h");
  }
  argv.insert(argv.end(), names.begin(), names.end());
  argv.insert(argv.end(), p.after.begin(), p.after.end());
  if (cluster && p.cluster == CLUSTER_LAST) argv.insert(argv.end(), X_option.begin(), X_option.end());
  return argv;
}

}  // namespace

// Picks the row, collects the names, runs the tool and shows the text. An index outside the table
// is ignored, which protects the array access below.
void InfoPopup(Widget, XtPointer which, XtPointer) {
  const long i = reinterpret_cast<long>(which);
  if (i < 0 || i >= static_cast<long>(std::size(kPopups))) return;
  const MachinePopup& p = kPopups[i];
  // Job popups take the step ids of the selected lines' records (the id column may be cut
  // short), the others the selected machines.
  bool any = false;
  // The flag any records that something was selected, while names holds what could be resolved
  // from it. Job rows can have any true with names empty; for machine rows the two always agree.
  std::vector<std::string> names;
  if (i >= kFirstJobPopup && i <= kLastJobPopup) {
    names = selected_step_ids(any);
  } else if (p.with_names) {
    names = tkSelectedNames(machine_status);
    any = !names.empty();
  }
  if (p.needs_selection && !any) {
    xzorq_dprintf(0x1, "%s", cat_text(33, p.empty_number, p.empty));
    return;
  }
  // Every selected line had lost its record: each was reported (and a popup that takes no
  // selection must not widen to every job instead).
  if (any && names.empty()) return;
  std::vector<std::string> text;
  // Output is joined in selection order. A machine that returns nothing adds nothing, so the
  // failure message appears only when every run came back empty.
  if (p.per_machine) {
    for (const std::string& m : names) {
      const std::vector<std::string> part = tkCapture(popup_command(p, {m}), p.errors);
      text.insert(text.end(), part.begin(), part.end());
    }
  } else {
    const std::vector<std::string> command = popup_command(p, names);
    if (i >= kFirstGrallixPopup) xzorq_dprintf(kGuiDebug, "The command to be called is %s\n", joined_words(command).c_str());
    text = tkCapture(command, p.errors);
  }
  if (text.empty()) {
    xzorq_dprintf(0x1, "%s", cat_text(33, p.fail_number, p.fail));
    return;
  }
  tkStringsPopup(text, p.help);
}

// ---- Resource Use ----
namespace {

std::vector<std::string> res_use_steps;  // the selection as the entry saw it

void show_res_use(const std::vector<std::string>& text) {
  if (text.empty()) {
    xzorq_dprintf(0x1, "%s", cat_text(33, 128, "2539-012 Could not get Report for selected jobs.\n"));
    return;
  }
  tkStringsPopup(text, 235);
}

// Without a host, one command covers all the steps. With host m1 and steps s1 and s2, two commands
// run: zqq -w s1 -h m1, then zqq -w s2 -h m1, and their output is shown as one text. The choice is
// copied out of the call data before the box is destroyed.
void jobResUse_cb(Widget w, XtPointer, XtPointer call) {
  std::string host = choice_value(call);
  XtDestroyWidget(XtParent(w));
  const size_t first = host.find_first_not_of(" \t");
  // Trims blanks and tabs at both ends. For "  m1 " first is 2 and the last other character is at
  // 3, so the length is 3 - 2 + 1 = 2. A text of blanks only becomes empty and counts as no host.
  host = first == std::string::npos ? "" : host.substr(first, host.find_last_not_of(" \t") - first + 1);
  const std::vector<std::string> steps = std::move(res_use_steps);
  res_use_steps.clear();
  std::vector<std::string> text;
  if (host.empty()) {
    std::vector<std::string> argv{"zqq", "-w"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    text = tkCapture(argv);
  } else {
    // The host is a word of its own: one run per step, in selection order.
    for (const std::string& step : steps) {
      const std::vector<std::string> part = tkCapture({"zqq", "-w", step, "-h", host});
      text.insert(text.end(), part.begin(), part.end());
    }
  }
  show_res_use(text);
}

}  // namespace

// With nothing selected the report runs at once with the cluster option and no host is asked for.
// Otherwise the step ids are stored before the box opens, because jobResUse_cb takes them from
// there.
void JobResUse(Widget, XtPointer, XtPointer) {
  bool any = false;
  std::vector<std::string> steps = selected_step_ids(any);
  if (!any) {
    std::vector<std::string> argv{"zqq", "-w"};
    argv.insert(argv.end(), X_option.begin(), X_option.end());
    show_res_use(tkCapture(argv));
    return;
  }
  // Every selected line had lost its record: each was reported.
  if (steps.empty()) return;
  res_use_steps = std::move(steps);
  tkCreateChoicesBox(toplevel, cat_text(34, 123, "Select a host or blank for no host"), "mach_selection",
                     cat_text(34, 124, "Resource Use Statistics on Host"), machine_list.allNames(), jobResUse_cb,
                     nullptr, 236, false, nullptr, false, nullptr);
}

// ---- task guides ----
bool task_guides_installed() { return !xzorq::find_on_path("zqtg", getenv("PATH")).empty(); }

void StartTG(Widget, XtPointer, XtPointer) { tkSystem({"zqtg"}, nullptr); }

// ---- capture and move spool ----
namespace {

std::string last_spool_dir;
// Set by HostMoveSpool before its prompt opens, then used by HostMoveSpoolCb for both the command
// and the question. A selection changed in between has no effect on the machine that is moved.
std::string spool_machine;
// Completed once the directory is known and held until the question is answered, since the
// question passes no client data to its callback.
std::vector<std::string> spool_command;

// The text becomes a single event argument even if it contains blanks; cmdHostControl drops it
// when it is empty.
void HostCaptureCb(const std::string& text) { cmdHostControl(38, {text}); }

void hostReallyHostMoveSpool(Widget, XtPointer, XtPointer) {
  if (!spool_command.empty()) tkSystem(spool_command, nullptr);
}

// The box is a child of its dialogue shell, so destroying the parent removes both.
void destroy_question(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

void HostMoveSpoolCb(const std::string& dir) {
  last_spool_dir = dir;
  spool_command = {"zqmovespool", "-h", spool_machine, "-d", dir};
  // Asked whatever the prompt resource says: the records leave this schedd.
  const std::string question = xzorq::format(
      cat_text(34, 178, "Moving the job spool records to %1$s. Are you sure?"), spool_machine.c_str());
  Widget d = tkQuestionDialogue(toplevel, "verify", cat_text(34, 177, "Move Spool"), question.c_str(),
                                hostReallyHostMoveSpool, nullptr, nullptr, nullptr);
  // The question names the machine and is built anew each time. Destroying it after either answer
  // keeps hidden dialogues from piling up.
  XtAddCallback(d, XmNokCallback, destroy_question, nullptr);
  XtAddCallback(d, XmNcancelCallback, destroy_question, nullptr);
}

}  // namespace

void HostCapture(Widget, XtPointer, XtPointer) {
  if (selected_machines().empty()) {
    xzorq_dprintf(0x81, 33, 150, "2539-036 No host selected for Capture\n");
    return;
  }
  tkPrompt(toplevel, 149, "", HostCaptureCb, nullptr, nullptr, cat_text(34, 61, "Capture Account Data"), 150);
}

// Accepts exactly one machine, because the command has a single source and a single directory. The
// default directory is the last one entered in this session, otherwise the current one.
void HostMoveSpool(Widget, XtPointer, XtPointer) {
  const std::vector<std::string> machines = selected_machines();
  if (machines.empty()) {
    xzorq_dprintf(0x81, 33, 334,
                  "A schedd host was not selected in the Machines window when trying to run the Move Spool "
                  "command.\n");
    return;
  }
  if (machines.size() > 1) {
    xzorq_dprintf(0x81, 33, 335,
                  "Multiple schedd hosts cannot be selected in the Machines window when trying to run the "
                  "Move Spool command.\n");
    return;
  }
  spool_machine = machines[0];
  std::string dflt = last_spool_dir;
  if (dflt.empty()) {
    char cwd[PATH_MAX];
    dflt = getcwd(cwd, sizeof cwd) ? cwd : "";
  }
  tkPrompt(toplevel, 321, dflt.c_str(), HostMoveSpoolCb, nullptr, nullptr, cat_text(34, 177, "Move Spool"), 320);
}

// ---- collecting accounting history ----
namespace {

// A copy of the selection taken when the menu entry is chosen. The merge uses this copy, so
// clicking on other machines while the prompt is open does not change which ones are collected.
std::vector<std::string> collect_machines;

// For reservations on m1 and m2 with directory /d the result is: zqacctmrg -R -h m1 m2 -d /d. An
// empty directory leaves out "-d" altogether instead of passing an empty argument.
std::vector<std::string> merge_command(bool reservations, const std::string& dir) {
  std::vector<std::string> argv{"zqacctmrg"};
  if (reservations) argv.push_back("-R");
  argv.push_back("-h");
  argv.insert(argv.end(), collect_machines.begin(), collect_machines.end());
  if (!dir.empty()) argv.insert(argv.end(), {"-d", dir});
  return argv;
}

// The joined text is only for the log; the command itself runs from the separate arguments.
void run_merge(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  xzorq_dprintf(0x100000, "The command to be called is %s\n", text.c_str());
  tkSystem(argv, nullptr);
}

void HostCollectCb(const std::string& dir) { run_merge(merge_command(false, dir)); }
void HostCollectResCb(const std::string& dir) { run_merge(merge_command(true, dir)); }

// Replaces the stored machines on each call, even with an empty selection, and reports that case
// itself, so callers only need to return on false.
bool collect_selection() {
  collect_machines = selected_machines();
  if (!collect_machines.empty()) return true;
  xzorq_dprintf(0x81, 33, 147, "2539-033 No host selected for Collecting data.\n");
  return false;
}

}  // namespace

void HostCollectData(Widget, XtPointer, XtPointer) {
  if (!collect_selection()) return;
  tkPrompt(toplevel, 0, "", HostCollectCb, nullptr, nullptr, cat_text(34, 58, "Collect Account Data"), 96);
}

void HostCollectResData(Widget, XtPointer, XtPointer) {
  if (!collect_selection()) return;
  tkPrompt(toplevel, 0, "", HostCollectResCb, nullptr, nullptr, cat_text(34, 132, "Collect Reservation Data"),
           257);
}
