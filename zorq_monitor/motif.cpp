// The menu builders over the tables, the main window with its job, machine and message panes,
// and the list helpers the panes share.
#include <Xm/CascadeB.h>
#include <Xm/CascadeBG.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/SeparatoG.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include <cstring>
#include <unordered_set>

#include "zorq_monitor/Monitor.h"

// Menu tables are walked entry by entry into Motif widgets, and the panes built around those menus
// are stacked in one paned window. tkBuildMainWindow drives the building and leaves the lists,
// heading bars and message text in globals that the callbacks read later. Administrator cascades
// are remembered as the bars are built, so tkSensitizeAdmin can switch them when the user's rights
// become known. After that the lists change through tkListRefresh, which reads the selection,
// replaces all lines through tkListShow and selects again the lines that still match.
Widget admin_menu_array[2];
// All four are null until tkBuildMainWindow has run, so nothing may refresh or select in a list
// before that. The two headers are the horizontal scroll bars of the heading windows, not the
// heading texts.
Widget job_status, machine_status, job_header, machine_header;
std::vector<std::string> job_lines, machine_lines;

namespace {
// Carries a small number by value inside the callback's client data, so there is nothing to
// allocate or free. The receiver must cast it back to long instead of following it as a pointer.
XtPointer data_of(long v) { return reinterpret_cast<XtPointer>(v); }
}  // namespace

// Walks the table up to the entry with a null name and calls itself for submenus, whose widget
// names grow with the path: entry "Sort" of menu "Select" becomes "Select_Sort". Returns the
// cascade button, not the pulldown, because callers grey out or attach callbacks to the button.
// The table must have at least its closing entry, as table[0] is read at once.
Widget tkBuildPulldownMenu(Widget parent, const char* name, const XwMenuItem* table, int help) {
  // Only the first entry decides this: a table that starts with a toggle becomes a radio group as
  // a whole, so at most one of its toggles stays set.
  const bool radio = table[0].name && table[0].kind == TOGGLE;
  Arg a[1];
  int n = 0;
  if (radio) XtSetArg(a[n], XmNradioBehavior, True), ++n;
  Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), a, n);
  Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId,
                                           pulldown, nullptr);
  const xzorq::MenuContext ctx = menu_context();
  const bool user_job = strcmp(name, "userJob") == 0 && app_data.userJobPulldown;
  const bool user_machine = strcmp(name, "userMachine") == 0 && app_data.userMachinePulldown;
  for (const XwMenuItem* e = table; e->name; ++e) {
    // The entry is dropped only from the top-level Admin menu of the bar built with help number
    // 54, which is the machine pane's. Submenus are built with help 0 and a longer name, so they
    // cannot match.
    if (strcmp(e->name, "ConfigTasks") == 0 && strcmp(name, "Admin") == 0 && help == 54 &&
        !task_guides_installed())
      continue;
    // An entry that does not exist in this context gets no widget at all, while one that exists
    // but may not be used is created and greyed out below.
    if (!xzorq::menu_entry_exists(e->flags, ctx)) continue;
    const std::string wname = std::string(name) + "_" + e->name;
    Widget w;
    if (e->submenu) {
      w = tkBuildPulldownMenu(pulldown, wname.c_str(), e->submenu, 0);
    } else {
      WidgetClass cls = e->kind == SEP      ? xmSeparatorGadgetClass
                        : e->kind == TOGGLE ? xmToggleButtonGadgetClass
                                            : xmPushButtonGadgetClass;
      w = XtVaCreateManagedWidget(wname.c_str(), cls, pulldown, nullptr);
    }
    if (e->kind != SEP) XtSetSensitive(w, xzorq::menu_entry_sensitive(e->flags, ctx));
    // This can only switch an entry off, so it has to come after the general sensitivity is set.
    // Option numbers count from 1 and 0 means the name is no option: number 3 looks at
    // userJob_Option[2].
    if (user_job) {
      const int k = xzorq::user_option_number(wname.c_str(), true);
      if (k == 0 || !app_data.userJob_Option[k - 1]) XtSetSensitive(w, False);
    }
    if (user_machine) {
      const int k = xzorq::user_option_number(wname.c_str(), false);
      if (k == 0 || !app_data.userMachine_Option[k - 1]) XtSetSensitive(w, False);
    }
    // Toggles report through the value-changed callback and push buttons through activate. For a
    // submenu w is a cascade button, and its own entries carry the callbacks.
    if (e->callback && !e->submenu)
      XtAddCallback(w, e->kind == TOGGLE ? XmNvalueChangedCallback : XmNactivateCallback,
                    e->callback, data_of(e->client_data));
  }
  return cascade;
}

// A negative help number means the bar gets no help callback. The same number is passed on to each
// menu, where it also tells the panes apart.
Widget tkBuildMenubar(Widget parent, const XwMenuBarItem* bar, int help) {
  Widget menubar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
  if (help >= 0) XtAddCallback(menubar, XmNhelpCallback, tkHelp, data_of(help));
  for (const XwMenuBarItem* b = bar; b->name; ++b) {
    Widget cascade = tkBuildPulldownMenu(menubar, b->name, b->submenu, help);
    // Motif sets the menu named here apart from the others, at the far end of the bar.
    if (b->flags & xzorq::MF_HELP) XtVaSetValues(menubar, XmNmenuHelpWidget, cascade, nullptr);
    if (b->flags & xzorq::MF_ADMIN) {
      // The first free slot is taken, so the array fills in the order the bars are built. There
      // are two slots, and tkSensitizeAdmin reaches only cascades stored in one.
      for (Widget& slot : admin_menu_array)
        if (slot == nullptr) {
          slot = cascade;
          break;
        }
      if (!Is_Administrator) XtSetSensitive(cascade, False);
    }
    if ((b->flags & xzorq::MF_USER_JOB) && !app_data.userJobPulldown) XtSetSensitive(cascade, False);
    if ((b->flags & xzorq::MF_USER_MACHINE) && !app_data.userMachinePulldown)
      XtSetSensitive(cascade, False);
    if (b->callback) XtAddCallback(cascade, XmNactivateCallback, b->callback, nullptr);
  }
  XtManageChild(menubar);
  return menubar;
}

// Empty slots are skipped, so this may be called before the bars are built. A cascade created
// later takes its state from Is_Administrator instead.
void tkSensitizeAdmin(bool on) {
  for (Widget w : admin_menu_array)
    if (w) XtSetSensitive(w, on);
}

namespace {
// Copies the list bar's position to the heading's bar, so that both show the same columns. The
// heading can have a shorter range than the list, so the value is held within 0 and maximum minus
// slider size: with maximum 500 and slider 400, a list position of 130 becomes 100.
void header_syncCB(Widget list_bar, XtPointer heading_bar, XtPointer) {
  int value = 0;
  XtVaGetValues(list_bar, XmNvalue, &value, nullptr);
  int max = 0, slider = 0;
  XtVaGetValues(static_cast<Widget>(heading_bar), XmNmaximum, &max, XmNsliderSize, &slider, nullptr);
  if (value > max - slider) value = max - slider;
  if (value < 0) value = 0;
  XtVaSetValues(static_cast<Widget>(heading_bar), XmNvalue, value, nullptr);
}

// A pane's title label and its menu bar below it (with the debug menus when asked); the bar.
Widget pane_head(Widget form, const XwMenuBarItem* bar, int bar_help, int title_help, bool debug) {
  Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment,
                                         XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                         XmNrightAttachment, XmATTACH_FORM, nullptr);
  if (title_help >= 0) XtAddCallback(title, XmNhelpCallback, tkHelp, data_of(title_help));
  Widget menubar = tkBuildMenubar(form, bar, bar_help);
  if (debug) {
    tkBuildPulldownMenu(menubar, "Debug1", DebugMenu1, 0);
    tkBuildPulldownMenu(menubar, "Debug2", DebugMenu2, 0);
  }
  // The attachments are set afterwards because tkBuildMenubar knows nothing of the form it builds
  // in.
  XtVaSetValues(menubar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, title,
                XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  return menubar;
}

// Stacks title, menu bar, heading and list in a form and returns the list. The form is left
// unmanaged, and the caller reaches it as the list's grandparent, since the list sits in its own
// scrolled window.
Widget tkBuildStatusWindow(const char* name, const char* title_name, const std::string& heading,
                           Widget parent, const XwMenuBarItem* bar, int heading_help,
                           int list_help, int bar_help) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
  Widget menubar = pane_head(form, bar, bar_help, list_help, false);
  Widget scr = XtVaCreateManagedWidget(
      "scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAUTOMATIC,
      XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, menubar, XmNleftAttachment,
      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget headings = XtVaCreateManagedWidget(
      "headings", xmTextFieldWidgetClass, scr, XmNcolumns, static_cast<int>(heading.size() + 1),
      XmNeditable, False, XmNcursorPositionVisible, False, XmNmarginWidth, 0, XmNmarginHeight, 0,
      XmNshadowThickness, 0, XmNvalue, heading.c_str(), nullptr);
  XtAddCallback(headings, XmNhelpCallback, tkHelp, data_of(heading_help));
  Widget hbar = nullptr, vbar = nullptr;
  XtVaGetValues(scr, XmNhorizontalScrollBar, &hbar, XmNverticalScrollBar, &vbar, nullptr);
  // The bars are only hidden, not destroyed: the horizontal one still serves as the handle through
  // which header_syncCB moves the heading.
  if (hbar) XtUnmanageChild(hbar);
  if (vbar) XtUnmanageChild(vbar);
  (strncmp(title_name, "Jobs", 4) == 0 ? job_header : machine_header) = hbar;
  Arg a[8];
  int n = 0;
  XtSetArg(a[n], XmNselectionPolicy, XmEXTENDED_SELECT), ++n;
  // With a constant size, long lines make the list scroll sideways instead of widening it. The
  // horizontal bar this gives is the one the heading follows.
  XtSetArg(a[n], XmNlistSizePolicy, XmCONSTANT), ++n;
  XtSetArg(a[n], XmNscrollBarDisplayPolicy, XmSTATIC), ++n;
  Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), a, n);
  // Form attachments belong to the form's direct child, which is the scrolled window made around
  // the list.
  XtVaSetValues(XtParent(list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scr,
                XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                XmNbottomAttachment, XmATTACH_FORM, nullptr);
  XtAddCallback(list, XmNhelpCallback, tkHelp, data_of(list_help));
  Widget lbar = nullptr;
  XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &lbar, nullptr);
  if (lbar && hbar) {
    // A scroll bar reports each kind of movement through its own callback, so all are hooked. The
    // drag callback keeps the heading in step while the slider is still held.
    for (const char* cb : {XmNdecrementCallback, XmNdragCallback, XmNincrementCallback,
                           XmNpageDecrementCallback, XmNpageIncrementCallback,
                           XmNtoBottomCallback, XmNtoTopCallback, XmNvalueChangedCallback})
      XtAddCallback(lbar, cb, header_syncCB, hbar);
  }
  XtManageChild(list);
  return list;
}

// The text's parent is attached to the form and its grandparent is the form itself, a nesting
// tkBuildMainWindow relies on when it manages the pane. The title gets no help here, hence the -1.
Widget tkBuildMessageArea(const char* name, Widget parent, const XwMenuBarItem* bar,
                          int text_help, int bar_help) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
  Widget menubar = pane_head(form, bar, bar_help, -1, app_data.debug);
  Widget text = tkReadOnlyText(form, 20, 80);
  XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, menubar,
                XmNbottomAttachment, XmATTACH_FORM, nullptr);
  XtAddCallback(text, XmNhelpCallback, tkHelp, data_of(text_help));
  XtManageChild(text);
  return text;
}
}  // namespace

// Each column is padded to its width and followed by one space, so Owner starts at offset 25. The
// line is 79 characters long, and the heading field is made one column wider, 80.
std::string job_heading() {
  // The columns shown by default, at their default widths.
  return xzorq::format("%-24s %-10s %-11s %-2s %-3s %-12s %-11s", "Id | Name", "Owner",
                       "Submitted", "ST", "PRI", "Class", "Running On");
}
// Serves until the first refresh, when show_machine_lines puts the machine list's own header in
// its place.
std::string machine_heading() {
  return xzorq::format("%-25s %-6s %-4s %-3s %-6s %-3s %-5s %-4s %-9s %-9s", "Name", "Schedd",
                       "InQ", "Act", "Startd", "Run", "LdAvg", "Idle", "Arch", "OpSys");
}

// The main window is the shell itself (its widget name is the program's): name is kept for
// the callers' sake.
Widget tkBuildMainWindow(const char*, Widget shell) {
  Widget pane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, shell, nullptr);
  if (!config_info.local_cluster.empty()) {
    char* old = nullptr;
    // The title is only borrowed from the shell and must not be freed. The new one is put in front
    // of it: cluster "east", XCluster "west" and old title "Monitor" give "east->west: Monitor".
    XtVaGetValues(shell, XmNtitle, &old, nullptr);
    std::string title = config_info.local_cluster;
    if (app_data.XCluster) title += std::string("->") + app_data.XCluster;
    title += std::string(": ") + (old ? old : "");
    XtVaSetValues(shell, XmNtitle, title.c_str(), nullptr);
  }
  job_status = tkBuildStatusWindow("job_status", "Jobs", job_heading(), pane, job_menu_items, 51,
                                   1, 52);
  machine_status = tkBuildStatusWindow("machine_status", "Machines", machine_heading(), pane,
                                       machine_menu_items, 53, 1, 54);
  message_area.text = tkBuildMessageArea("message_area", pane, message_menu_items, 56, 55);
  message_area.logging = 0;
  message_area.length = 0;
  // A negative setting becomes 0 before the conversion, as -1 would otherwise turn into a huge
  // unsigned limit.
  message_area.max_chars = app_data.messageWindowMax < 0 ? 0 : static_cast<size_t>(app_data.messageWindowMax);
  XtManageChild(pane);
  // The forms were created unmanaged, so that their contents were complete before being shown. Two
  // steps up from the list or text lead through its scrolled window to the form.
  XtManageChild(XtParent(XtParent(machine_status)));
  XtManageChild(XtParent(XtParent(message_area.text)));
  XtManageChild(XtParent(XtParent(job_status)));
  return shell;
}

// Returns the first word of each selected line, such as "node7" for "node7 Avail 2", or the whole
// line when it has no space. The item table still belongs to the list and is not freed, but each
// converted text is a copy and is.
std::vector<std::string> tkSelectedNames(Widget list) {
  std::vector<std::string> out;
  XmStringTable items = nullptr;
  int n = 0;
  XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &n, nullptr);
  for (int i = 0; i < n; ++i) {
    char* t = nullptr;
    if (XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &t) && t) {
      const std::string line = t;
      out.push_back(line.substr(0, line.find(' ')));
    }
    XtFree(t);
  }
  return out;
}

// Positions count from 1. No selection callback runs, because the notify argument is False.
void tkListAddToSelection(Widget list, const std::vector<int>& positions) {
  // An extended-selection list replaces its selection on each call: for the time of the
  // additions it takes several. Positions must not be selected yet (a second call would
  // deselect).
  unsigned char policy = 0;
  XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
  XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
  for (int pos : positions) XmListSelectPos(list, pos, False);
  XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
}

// The selected words must be read first, since tkListShow deletes the items they come from. If two
// new lines begin with the same wanted word, both are marked.
void tkListRefresh(Widget list, const std::vector<std::string>& lines) {
  const std::vector<std::string> words = tkSelectedNames(list);
  const std::unordered_set<std::string> wanted(words.begin(), words.end());
  std::vector<int> marks;
  // With nothing selected the loop ends at once. Index i becomes list position i + 1.
  for (size_t i = 0; i < lines.size() && !wanted.empty(); ++i) {
    // A selection stays only on a line whose first word is the same, whole: a prefix
    // would carry it to another job.
    if (wanted.count(lines[i].substr(0, lines[i].find(' ')))) marks.push_back(static_cast<int>(i) + 1);
  }
  tkListShow(list, lines, marks);
}

void tkListShow(Widget list, const std::vector<std::string>& lines, const std::vector<int>& marks) {
  int top = 1, visible = 0;
  // The scroll position is saved before the items go, because deleting them resets it.
  XtVaGetValues(list, XmNtopItemPosition, &top, XmNvisibleItemCount, &visible, nullptr);
  std::vector<XmString> items;
  items.reserve(lines.size());
  for (const std::string& l : lines) items.push_back(XmStringCreateLocalized(const_cast<char*>(l.c_str())));
  // All lines in one call: added one by one, a list of thousands takes seconds.
  XmListDeleteAllItems(list);
  if (!items.empty()) XmListAddItemsUnselected(list, items.data(), static_cast<int>(items.size()), 0);
  // The list keeps its own copies, so the strings made here are freed.
  for (XmString s : items) XmStringFree(s);
  tkListAddToSelection(list, marks);
  const int count = static_cast<int>(lines.size());
  if (count > 0) XmListSetPos(list, top <= count ? top : (count - visible > 0 ? count - visible + 1 : 1));
}

namespace {
void select_all(Widget list, bool deselect) {
  if (deselect) {
    XmListDeselectAllItems(list);
    return;
  }
  int count = 0;
  XtVaGetValues(list, XmNitemCount, &count, nullptr);
  std::vector<int> all;
  for (int i = 1; i <= count; ++i) all.push_back(i);
  // Everything is deselected first, because in the multiple-select policy used for the additions a
  // position that is already selected would be switched off.
  XmListDeselectAllItems(list);
  tkListAddToSelection(list, all);
}
}  // namespace

// The client data is only a flag: null selects every line, anything else clears the selection.
void JobLineSelect(Widget, XtPointer deselect, XtPointer) { select_all(job_status, deselect != nullptr); }
void HostLineSelect(Widget, XtPointer deselect, XtPointer) {
  select_all(machine_status, deselect != nullptr);
}
