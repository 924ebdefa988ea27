// The accounting report window: its fields give the options of zqsummary; OK runs it, with
// its standard output in the chosen file (opened for the tool, no shell) or the message area.
#include <fcntl.h>
#include <unistd.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <cerrno>
#include <sstream>

#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"

namespace {

struct ReportField {
  const char* name;
  const char* heading;
  const char* option;  // the words before the value, null for the input files
  int help;
};
// In the order the options are given to the tool.
const ReportField kFields[] = {
    {"Start", "Start Date - From", "-s", 100}, {"StartTo", "To", "to", 100},
    {"End", "End Date - From", "-e", 101},     {"EndTo", "To", "to", 101},
    {"User", "User ID", "-u", 158},            {"Class", "Class", "-c", 159},
    {"ZorqGroup", "Zorq Group", "-g", 160},    {"UnixGroup", "UNIX Group", "-G", 161},
    {"Host", "Allocated Host", "-a", 162},     {"Jobid", "Job ID", "-j", 163},
    {"Type", "Report Type", "-r", 164},        {"Section", "Section", "-d", 165},
    {"Input", "Input data file", nullptr, 102},
};
const std::vector<std::string> kSections = {"user", "group", "unixgroup", "class", "account", "day",
                                            "week", "month", "jobid", "jobname", "allocated"};
const std::vector<std::string> kTypes = {"resource", "avgthroughput", "maxthroughput",
                                         "minthroughput", "throughput", "numeric"};

Widget report_shell, fields[std::size(kFields)], output_field, format_toggles[3];

std::string field_text(Widget w) {
  char* t = XmTextFieldGetString(w);
  std::string s = t ? t : "";
  XtFree(t);
  return s;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void HostReportCb(Widget w, XtPointer, XtPointer) {
  std::vector<std::string> argv{"zqsummary"};
  if (XmToggleButtonGetState(format_toggles[1])) argv.push_back("-l");
  if (XmToggleButtonGetState(format_toggles[2])) argv.insert(argv.end(), {"-l", "-x"});
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const std::vector<std::string> value = words_of(field_text(fields[i]));
    if (value.empty()) continue;
    if (kFields[i].option) argv.push_back(kFields[i].option);
    argv.insert(argv.end(), value.begin(), value.end());
  }
  const std::string output = field_text(output_field);
  int out_fd = -1;
  if (!output.empty()) {
    // The file is the tool's standard output, created or truncated, opened here for it.
    out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (out_fd < 0) {
      xzorq_dprintf(0x81, "Cannot open %s for the report, errno = %d\n", output.c_str(), errno);
      return;
    }
  }
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  xzorq_dprintf(0x100000, "The command to be called is %s\n", text.c_str());
  tkSystemTo(argv, out_fd);
  if (out_fd >= 0) close(out_fd);
  tkDialog_Popdown(w, nullptr, nullptr);
}

struct ChoiceTarget {
  int index;  // into kFields
  int help;
};
ChoiceTarget type_target{10, 166}, section_target{11, 167};

void choice_ok(Widget w, XtPointer data, XtPointer call) {
  const auto* t = static_cast<ChoiceTarget*>(data);
  const std::string value = choice_value(call);
  XtDestroyWidget(XtParent(w));
  XmTextFieldSetString(fields[t->index], const_cast<char*>(value.c_str()));
}

void choice_no_match(Widget w, XtPointer data, XtPointer call) {
  const auto* t = static_cast<ChoiceTarget*>(data);
  const std::string value = choice_value(call);
  XtDestroyWidget(XtParent(w));
  if (value.empty()) return;
  tkErrorDialogue(toplevel, "report_error", cat_text(34, 103, "Error"),
                  cat_text(33, 123, "2539-007 Not a valid selection.  Field is not set."), nullptr, nullptr,
                  nullptr, nullptr, t->help);
}

void open_choices(Widget, XtPointer data, XtPointer) {
  auto* t = static_cast<ChoiceTarget*>(data);
  const bool section = t == &section_target;
  Widget box = tkCreateChoicesBox(
      toplevel, section ? cat_text(34, 82, "Category Selections") : cat_text(34, 84, "Report Type Selections"),
      section ? "section_type" : "report_type",
      section ? cat_text(34, 81, "List of Categories") : cat_text(34, 83, "List of Report Types"),
      section ? kSections : kTypes, choice_ok, choice_no_match, t->help, true, nullptr, false, data);
  (void)box;
}

Widget make_field(Widget parent, const char* name, const char* heading, Widget above, int help) {
  Widget label = XtVaCreateManagedWidget((std::string(name) + "_label").c_str(), xmLabelWidgetClass, parent,
                                         XmNtopAttachment, above ? XmATTACH_WIDGET : XmATTACH_FORM,
                                         XmNtopWidget, above, XmNleftAttachment, XmATTACH_FORM, XmNwidth, 160,
                                         XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
  XmString xs = XmStringCreateLocalized(const_cast<char*>(heading));
  XtVaSetValues(label, XmNlabelString, xs, XmNrecomputeSize, False, nullptr);
  XmStringFree(xs);
  Widget text = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, parent, XmNtopAttachment,
                                        above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above,
                                        XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                                        XmNcolumns, 40, nullptr);
  XtAddCallback(text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(help)));
  return text;
}

void build_report_window() {
  static const XwActionItem actions[] = {{"OK", 0, HostReportCb, nullptr, 0},
                                         {"Cancel", 1, tkDialog_Popdown, nullptr, 0},
                                         {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(98L), 0}};
  Widget work = tkCreate_Custom_Dialogue(toplevel, "reporter", actions, 3, true);
  report_shell = tkTopShell(work);
  XtVaSetValues(report_shell, XmNtitle, "Accounting Report", nullptr);
  Widget radio = XmCreateRadioBox(work, const_cast<char*>("Format"), nullptr, 0);
  XtVaSetValues(radio, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
  const char* formats[] = {"Short", "Long", "Extended"};
  for (int i = 0; i < 3; ++i) {
    format_toggles[i] = XtVaCreateManagedWidget(formats[i], xmToggleButtonWidgetClass, radio, nullptr);
    XtAddCallback(format_toggles[i], XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(99L));
  }
  XmToggleButtonSetState(format_toggles[0], True, False);
  XtManageChild(radio);
  Widget above = radio;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    fields[i] = make_field(work, kFields[i].name, kFields[i].heading, above, kFields[i].help);
    if (i == 10 || i == 11) {
      Widget b = XtVaCreateManagedWidget(i == 10 ? "Type_choices" : "Section_choices", xmPushButtonWidgetClass,
                                         work, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget,
                                         fields[i], XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, fields[i],
                                         nullptr);
      XmString xs = XmStringCreateLocalized(const_cast<char*>("Choices"));
      XtVaSetValues(b, XmNlabelString, xs, nullptr);
      XmStringFree(xs);
      XtAddCallback(b, XmNactivateCallback, open_choices, i == 10 ? &type_target : &section_target);
    }
    above = fields[i];
  }
  output_field = make_field(work, "Output", "Output to file ...", above, 103);
  XtManageChild(work);
}

}  // namespace

void HostReportData(Widget, XtPointer, XtPointer) {
  if (report_shell == nullptr) build_report_window();
  XtPopup(report_shell, XtGrabNone);
}
