// The toolkit layer of the secondary windows: value and file prompts placed at the pointer,
// message dialogs, custom dialogues over a row of action buttons, the help window, shells and
// the input filters of text fields.
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/ScrolledW.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <X11/Shell.h>

#include <algorithm>
#include <cstring>

#include "zorq_monitor/Monitor.h"

namespace {
// Doubles as a marker: it is passed as the default text, and getting it back tells panel_text that
// the catalogue had nothing.
const char* const kNoCatalog = "The message catalog is not available.";

// Set 35 text of a prompt or help panel; the given fall-back when neither catalogue has one.
std::string panel_text(int number, const char* fallback) {
  // Three sources are tried in turn: the catalogue, the built-in help panels, the fall-back.
  // Without a catalogue number 80 gives the built-in prompt help, while 67 has no built-in panel
  // and gives the caller's fall-back.
  const char* t = cat_text(35, number, kNoCatalog);
  if (strcmp(t, kNoCatalog) != 0) return t;
  const char* h = help_panel_text(number);
  return h ? h : fallback;
}

// Wraps the handler in an object whose address can travel as callback data. The prompt's box owns
// it, and free_record deletes it when the box is destroyed.
struct PromptRecord {
  PromptHandler handler;
};

void call_prompt_handler(Widget w, XtPointer data, XtPointer call) {
  auto* rec = static_cast<PromptRecord*>(data);
  std::string text;
  // The two kinds of box pass different callback structures, so the kind must be known before the
  // call data is cast. A value that cannot be converted leaves text empty, and the handler is
  // still called.
  if (XmIsFileSelectionBox(w)) {
    auto* cbs = static_cast<XmFileSelectionBoxCallbackStruct*>(call);
    char* s = nullptr;
    if (cbs && XmStringGetLtoR(cbs->value, XmFONTLIST_DEFAULT_TAG, &s) && s) text = s;
    XtFree(s);
  } else {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* s = nullptr;
    if (cbs && XmStringGetLtoR(cbs->value, XmFONTLIST_DEFAULT_TAG, &s) && s) text = s;
    XtFree(s);
  }
  // The handler is copied out first because destroying the box frees the record. It runs last,
  // with the text in a local string, so nothing it does depends on the prompt, and it may open a
  // dialogue of its own.
  PromptHandler h = rec->handler;
  XtDestroyWidget(XtParent(w));
  h(text);
}

// The parent of the box is its dialog shell; destroying that takes the box along, and with it the
// record.
void destroy_prompt(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }
// Hung on the destroy callback rather than on OK or Cancel, so the record is freed once whichever
// way the prompt ends, closing by the window manager included.
void free_record(Widget, XtPointer data, XtPointer) { delete static_cast<PromptRecord*>(data); }

// Runs as the box is mapped, when its size is known. The pointer's root coordinates become the
// wanted corner, and clamp_to_screen adjusts each axis with the box's size and the screen's.
void map_prompt(Widget w, XtPointer, XtPointer) {
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  // A parent without a window yet is replaced by the root window, as the query needs a valid one.
  // Only the root coordinates are used, so the choice does not change the place.
  XQueryPointer(XtDisplay(w), XtWindow(XtParent(w)) ? XtWindow(XtParent(w)) : DefaultRootWindow(XtDisplay(w)),
                &root, &child, &rx, &ry, &wx, &wy, &mask);
  Dimension width = 0, height = 0;
  XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, nullptr);
  Screen* s = XtScreen(w);
  const int x = xzorq::clamp_to_screen(rx, width, WidthOfScreen(s));
  const int y = xzorq::clamp_to_screen(ry, height, HeightOfScreen(s));
  XtVaSetValues(w, XmNx, x, XmNy, y, nullptr);
}

Widget make_prompt(Widget parent, bool file, int number, const char* dflt, const char* path,
                   PromptHandler handler, XtCallbackProc filter, XtPointer filter_data,
                   const char* title, int help_panel) {
  const std::string label = panel_text(number, file ? "Enter file name:" : "Enter data:");
  XmString xl = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
  Arg a[8];
  int n = 0;
  XtSetArg(a[n], XmNselectionLabelString, xl), ++n;
  // The box stays up until one of the callbacks below destroys it; by default Motif would unmanage
  // it after a button press.
  XtSetArg(a[n], XmNautoUnmanage, False), ++n;
  // Closing through the window manager destroys the box, so the destroy callback frees the record
  // in that case too.
  XtSetArg(a[n], XmNdeleteResponse, XmDESTROY), ++n;
  // Without this Motif would centre the box over its parent and compete with map_prompt for the
  // position.
  XtSetArg(a[n], XmNdefaultPosition, False), ++n;
  XtSetArg(a[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL), ++n;
  Widget box = file ? XmCreateFileSelectionDialog(parent, const_cast<char*>("prompt"), a, n)
                    : XmCreatePromptDialog(parent, const_cast<char*>("prompt"), a, n);
  XmStringFree(xl);
  if (title) XtVaSetValues(XtParent(box), XmNtitle, title, nullptr);
  Widget text = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);
  if (file && path && *path) {
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    // The directory part alone makes the mask: /tmp/run/a.log lists /tmp/run, a plain a.log lists
    // the current directory, and /a.log leaves an empty dir, so that the mask starts at the root.
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    const std::string mask = xzorq::format("%s%s", dir.c_str(), "/*");
    XmString xm = XmStringCreateLocalized(const_cast<char*>(mask.c_str()));
    // The mask goes in before the text, because setting it starts a new search that can rewrite
    // the text field.
    XtVaSetValues(box, XmNdirMask, xm, nullptr);
    XmStringFree(xm);
    XmTextSetString(text, const_cast<char*>(path));
    XmTextSetInsertionPosition(text, static_cast<XmTextPosition>(strlen(path)));
  } else if (!file && dflt) {
    // Filled in before a filter is attached below, since setting the string would call the filter
    // too; the default value is therefore not checked.
    XmTextSetString(text, const_cast<char*>(dflt));
    XmTextSetInsertionPosition(text, static_cast<XmTextPosition>(strlen(dflt)));
  }
  auto* rec = new PromptRecord{handler};
  XtAddCallback(box, XmNokCallback, call_prompt_handler, rec);
  XtAddCallback(box, XmNcancelCallback, destroy_prompt, nullptr);
  XtAddCallback(box, XmNdestroyCallback, free_record, rec);
  // The panel number itself travels in the pointer; going through long matches the way tkHelp
  // reads it back.
  XtAddCallback(box, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(help_panel)));
  XtAddCallback(box, XmNmapCallback, map_prompt, nullptr);
  // A filter given by the caller replaces the standard one. Without it a value prompt gets tkAscio
  // and a file prompt gets none.
  if (filter) {
    XtAddCallback(text, XmNmodifyVerifyCallback, filter, filter_data);
  } else if (!file) {
    XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
    // Without a filter of its own the data names the list whose filter Cancel resets.
    if (filter_data) XtAddCallback(box, XmNcancelCallback, cmdResetSelectionCb, filter_data);
  }
  XtManageChild(box);
  XtPopup(XtParent(box), XtGrabNone);
  return box;
}
}  // namespace

// Help number 0 stands for the general prompt panel, 80.
Widget tkPrompt(Widget parent, int number, const char* dflt, PromptHandler handler,
                XtCallbackProc filter, XtPointer filter_data, const char* title, int help) {
  return make_prompt(parent, false, number, dflt, nullptr, handler, filter, filter_data, title,
                     help == 0 ? 80 : help);
}

// Here -1 asks for the general panel 80, and 0 is passed on as a panel number, unlike in tkPrompt.
Widget tkFsbPrompt(Widget parent, int number, const char* path, PromptHandler handler,
                   XtCallbackProc filter, XtPointer filter_data, const char* title, int help) {
  return make_prompt(parent, true, number, nullptr, path, handler, filter, filter_data, title,
                     help == -1 ? 80 : help);
}

namespace {
// Common ground of the error, information and warning dialogues, which differ in the symbol and in
// when Cancel shows. A null msg gives an empty text, and help 0 takes the Help button away.
// XmNautoUnmanage keeps its default, so OK and Cancel take the dialogue down even with no
// callback.
Widget message_dialog(Widget parent, unsigned char type, const char* name, const char* title,
                      const char* msg, XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                      XtPointer cancel_data, bool show_cancel, int help) {
  XmString xm = XmStringCreateLocalized(const_cast<char*>(msg ? msg : ""));
  Arg a[4];
  int n = 0;
  XtSetArg(a[n], XmNmessageString, xm), ++n;
  XtSetArg(a[n], XmNdialogType, type), ++n;
  Widget d = XmCreateMessageDialog(parent, const_cast<char*>(name), a, n);
  XmStringFree(xm);
  if (title) XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
  if (ok) XtAddCallback(d, XmNokCallback, ok, ok_data);
  if (cancel) XtAddCallback(d, XmNcancelCallback, cancel, cancel_data);
  if (!show_cancel) XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
  if (help == 0)
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
  else
    XtAddCallback(d, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(help)));
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}
}  // namespace

Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* msg,
                          XtCallbackProc yes, XtPointer yes_data, XtCallbackProc no,
                          XtPointer no_data) {
  XmString y = XmStringCreateLocalized(const_cast<char*>(cat_text(34, 39, "Yes")));
  XmString nn = XmStringCreateLocalized(const_cast<char*>(cat_text(34, 40, "No")));
  XmString xm = XmStringCreateLocalized(const_cast<char*>(msg ? msg : ""));
  Arg a[4];
  int n = 0;
  XtSetArg(a[n], XmNmessageString, xm), ++n;
  XtSetArg(a[n], XmNokLabelString, y), ++n;
  XtSetArg(a[n], XmNcancelLabelString, nn), ++n;
  Widget d = XmCreateQuestionDialog(parent, const_cast<char*>(name), a, n);
  // The widget keeps copies of compound strings, so ours are freed as soon as it exists.
  XmStringFree(y);
  XmStringFree(nn);
  XmStringFree(xm);
  if (title) XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
  if (yes) XtAddCallback(d, XmNokCallback, yes, yes_data);
  if (no) XtAddCallback(d, XmNcancelCallback, no, no_data);
  XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}

Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* msg,
                       XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                       XtPointer cancel_data, int help) {
  // The Cancel button shows only when there is a handler for it.
  return message_dialog(parent, XmDIALOG_ERROR, name, title, msg, ok, ok_data, cancel,
                        cancel_data, cancel != nullptr, help);
}

Widget tkInformationDialogue(Widget parent, const char* name, const char* title,
                             const char* msg, XtCallbackProc ok, XtPointer ok_data, int help) {
  return message_dialog(parent, XmDIALOG_INFORMATION, name, title, msg, ok, ok_data, nullptr,
                        nullptr, false, help);
}

// Spreads the buttons evenly over a form of 20 units each, less one. With 3 items the base is 59
// and the buttons span 0-19, 20-39 and 40-59, one unit apart; the first and last are attached to
// the form's edges instead. The first item becomes the default button.
Widget tkCreate_Action_Area(Widget parent, const XwActionItem* items, int count) {
  Widget form = XtVaCreateWidget("action_area", xmFormWidgetClass, parent, XmNfractionBase,
                                 20 * count - 1, nullptr);
  Widget first = nullptr;
  for (int i = 0; i < count; ++i) {
    Widget b = XtVaCreateManagedWidget(
        items[i].name, xmPushButtonWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
        i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, XmNleftPosition, 20 * i, XmNrightAttachment,
        i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION, XmNrightPosition, 20 * i + 19,
        XmNshowAsDefault, i == 0, XmNdefaultButtonShadowThickness, 1, nullptr);
    // Recognised by the item's name, so renaming the item also loses the cluster in its label.
    if (strcmp(items[i].name, "Submit") == 0 && app_data.XCluster) {
      const std::string l = xzorq::format("Submit to %s\n", app_data.XCluster);
      XmString xs = XmStringCreateLocalized(const_cast<char*>(l.c_str()));
      XtVaSetValues(b, XmNlabelString, xs, nullptr);
      XmStringFree(xs);
    }
    // An item without a callback closes its dialogue, which is how the Close entries work.
    if (items[i].callback)
      XtAddCallback(b, XmNactivateCallback, items[i].callback, items[i].client_data);
    else
      XtAddCallback(b, XmNactivateCallback, tkDialog_Popdown, nullptr);
    if (i == 0) first = b;
  }
  if (first) {
    // Equal minimum and maximum keep the row at one height when the paned window is resized: a
    // button of 30 gives 38 for both. The height has to come from a button, so this waits until
    // the buttons exist.
    Dimension h = 0;
    XtVaGetValues(first, XmNheight, &h, nullptr);
    XtVaSetValues(form, XmNdefaultButton, first, XmNpaneMaximum, h + 8, XmNpaneMinimum, h + 8,
                  nullptr);
  }
  XtManageChild(form);
  return form;
}

namespace {
// Pops the shell down without destroying it, so a window kept in a variable, such as the help
// window, can be shown again.
void close_shell_cb(Widget w, XtPointer, XtPointer) { XtPopdown(tkTopShell(w)); }

// The paned window of a dialogue, in a dialog shell of its own when asked.
Widget dialogue_pane(Widget parent, const char* name, bool make_shell) {
  // Without make_shell the pane goes straight into parent, which tkHelp uses because its window is
  // a shell already. The pane is returned unmanaged so that its children can be added first.
  Widget where = parent;
  if (make_shell) {
    where = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, parent, XmNdeleteResponse,
                                 XmDO_NOTHING, nullptr);
    tkSetCloseCallback(where, close_shell_cb, nullptr);
  }
  return XtVaCreateWidget("pane", xmPanedWindowWidgetClass, where, XmNsashWidth, 1,
                          XmNsashHeight, 1, nullptr);
}
}  // namespace

// Returns the work area unmanaged: the caller fills it and then manages it. It is created before
// the action area because a paned window stacks its children in the order of creation, which puts
// the buttons at the bottom.
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const XwActionItem* items,
                                int count, bool make_shell) {
  Widget pane = dialogue_pane(parent, name, make_shell);
  Widget work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, nullptr);
  tkCreate_Action_Area(pane, items, count);
  XtManageChild(pane);
  return work;
}

// A shell is its own answer; null comes back for null or when the chain of parents ends without a
// shell.
Widget tkTopShell(Widget w) {
  while (w && !XtIsShell(w)) w = XtParent(w);
  return w;
}

void tkDialog_Popdown(Widget w, XtPointer, XtPointer) {
  Widget s = tkTopShell(w);
  if (s) XtPopdown(s);
}

// XmDO_NOTHING switches off Motif's own reaction to the window manager's close, so handler alone
// decides what becomes of the shell. The handler receives the shell as its widget.
void tkSetCloseCallback(Widget shell, XtCallbackProc handler, XtPointer data) {
  XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  Atom del = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
  XmAddWMProtocolCallback(shell, del, handler, data);
}

// Makes a further top-level window on the main window's display and gives it the same icon. It is
// not popped up here. A null close leaves the default reaction to closing in force.
Widget tkBuildShell(const char* name, XtCallbackProc close) {
  Widget s = XtVaAppCreateShell(name, "Xzorq", applicationShellWidgetClass, XtDisplay(toplevel),
                                nullptr);
  Pixmap icon = 0;
  XtVaGetValues(toplevel, XmNiconPixmap, &icon, nullptr);
  if (icon) XtVaSetValues(s, XmNiconPixmap, icon, nullptr);
  if (close) tkSetCloseCallback(s, close, nullptr);
  return s;
}

// Uses the shell's current size, so it must have been laid out before. An over at x 100 and 800
// wide with a shell 400 wide gives 100 + 200 = 300. The subtraction is done in int, so a shell
// larger than over yields a negative offset rather than wrapping round.
void center_me(Widget over, Widget shell) {
  Position x = 0, y = 0;
  Dimension w = 0, h = 0, sw = 0, sh = 0;
  XtVaGetValues(over, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
  XtVaGetValues(shell, XmNwidth, &sw, XmNheight, &sh, nullptr);
  XtVaSetValues(shell, XmNx, x + (w - sw) / 2, XmNy, y + (h - sh) / 2, nullptr);
}

// The text comes back unmanaged inside a scrolled window. That parent is the child of the form, so
// attachments have to be set on XtParent(text), here and by callers.
Widget tkReadOnlyText(Widget parent, int rows, int columns) {
  Arg a[8];
  int n = 0;
  XtSetArg(a[n], XmNrows, rows), ++n;
  XtSetArg(a[n], XmNcolumns, columns), ++n;
  XtSetArg(a[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
  XtSetArg(a[n], XmNeditable, False), ++n;
  XtSetArg(a[n], XmNcursorPositionVisible, False), ++n;
  Widget text = XmCreateScrolledText(parent, const_cast<char*>("text"), a, n);
  XtVaSetValues(XtParent(text), XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                XmATTACH_FORM, nullptr);
  return text;
}

// The lines are joined as they are, so each must bring its own newline. One call replaces the
// whole text, which spares a redraw for each line.
void tkTextRefresh(Widget text, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l;
  XmTextSetString(text, const_cast<char*>(all.c_str()));
}

namespace {
// Null until the first call of tkHelp, then kept: one help window serves all panels.
Widget help_window;
Widget help_text;
}  // namespace

void tkHelp(Widget, XtPointer panel_p, XtPointer) {
  const int panel = static_cast<int>(reinterpret_cast<long>(panel_p));
  static const XwActionItem Help_Actions[] = {{"Close", 1, nullptr, nullptr, 0}};
  // The window is built once; later calls only change its contents. Closing pops it down, so the
  // widgets stay valid.
  if (help_window == nullptr) {
    help_window = tkBuildShell("help", close_shell_cb);
    Widget work = tkCreate_Custom_Dialogue(help_window, "help", Help_Actions, 1, false);
    help_text = tkReadOnlyText(work, 15, 80);
    XtVaSetValues(XtParent(help_text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                  XmATTACH_FORM, nullptr);
    // Asking for help inside the help window leads to panel 50.
    XtAddCallback(help_text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(50L));
    XtManageChild(help_text);
    XtManageChild(work);
  } else {
    XmTextSetString(help_text, const_cast<char*>(""));
  }
  const std::string text = panel_text(panel, "The help panel is not available.");
  const std::string title = xzorq::help_title("xzorq", cat_text(34, 104, "Help"), text);
  XtVaSetValues(help_window, XmNtitle, title.c_str(), nullptr);
  XmTextSetString(help_text, const_cast<char*>(text.c_str()));
  // Back to the top, so that a long panel shows its beginning.
  XmTextSetInsertionPosition(help_text, 0);
  XtPopup(help_window, XtGrabNone);
  // Popping up a window that is already up does not bring it to the front, so it is raised here.
  // An unrealized shell has no window to raise, hence the test.
  if (XtIsRealized(help_window)) XRaiseWindow(XtDisplay(help_window), XtWindow(help_window));
}

namespace {
// Judges a change before the text widget makes it. A deletion brings no text and passes unchecked.
// Otherwise the filter sees the inserted piece and its start position, and clearing doit refuses
// the change.
void run_filter(XtPointer call, xzorq::FilterKind kind, long data) {
  auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
  if (cbs == nullptr || cbs->text == nullptr || cbs->text->ptr == nullptr) return;
  // The length is passed along because the inserted text is delimited by its count, not by a
  // closing null.
  const std::string ins(cbs->text->ptr, static_cast<size_t>(cbs->text->length));
  if (!xzorq::filter_allows(kind, data, cbs->startPos, ins)) cbs->doit = False;
}
}  // namespace

// The one filter here that hands its callback data on to the rule, as a number; the others pass 0.
void tkDgto(Widget, XtPointer d, XtPointer call) {
  run_filter(call, xzorq::F_DGT, reinterpret_cast<long>(d));
}
void tkAscio(Widget, XtPointer, XtPointer call) { run_filter(call, xzorq::F_ASCII, 0); }
void tkDgtUnito(Widget, XtPointer, XtPointer call) { run_filter(call, xzorq::F_DGT_UNIT, 0); }
void tkDgtxo(Widget, XtPointer, XtPointer call) { run_filter(call, xzorq::F_DGTX, 0); }
void tkDgtListo(Widget, XtPointer, XtPointer call) { run_filter(call, xzorq::F_DGT_LIST, 0); }
void tkDgtMaxo(Widget, XtPointer, XtPointer call) { run_filter(call, xzorq::F_DGT_MAX, 0); }

// The texts to fall back on when the catalogue has none. Null means that there is no built-in
// panel either, and panel_text then takes the caller's fall-back.
const char* help_panel_text(int panel) {
  switch (panel) {
    case 1:
      return "  Overview\n\nThe upper pane lists jobs, the middle pane machines, the lower pane "
             "the messages of this window and the output of the commands it runs.\n";
    case 55:
    case 14:
      return "Message Actions\n\nClear the window, start or end logging its messages to a file, "
             "or save a snapshot of them.\n";
    case 80:
      return "Prompt\n\nEnter the value asked for and press OK, or Cancel to leave.\n";
    default:
      return nullptr;
  }
}

Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* msg,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                         XtPointer cancel_data, int help) {
  // A warning shows Cancel even without a handler, unlike an error.
  return message_dialog(parent, XmDIALOG_WARNING, name, title, msg, ok, ok_data, cancel,
                        cancel_data, true, help);
}

// The scrolling counterpart of tkCreate_Custom_Dialogue. Its work area comes back already managed,
// so callers only have to fill it.
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const XwActionItem* items,
                                  int count, bool make_shell) {
  Widget pane = dialogue_pane(parent, name, make_shell);
  // Managed before the pane: a dialog shell pops up as its pane is managed, and a work area
  // managed later only gets what room is left.
  Widget work = XtVaCreateManagedWidget("work_area", xmScrolledWindowWidgetClass, pane,
                                        XmNscrollingPolicy, XmAUTOMATIC, XmNwidth, 620,
                                        XmNheight, 340, nullptr);
  tkCreate_Action_Area(pane, items, count);
  XtManageChild(pane);
  return work;
}

// Builds and shows a selection box. data goes to the OK, Apply and no-match callbacks alike, and
// no_match counts only together with must_match. The caller gets the box, whose parent is the
// dialog shell.
Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name,
                          const char* title, const std::vector<std::string>& items,
                          XtCallbackProc ok, XtCallbackProc no_match, int help, bool must_match,
                          XtCallbackProc apply, bool with_apply, XtPointer data) {
  std::vector<XmString> table;
  for (const std::string& i : items) table.push_back(XmStringCreateLocalized(const_cast<char*>(i.c_str())));
  XmString label = XmStringCreateLocalized(const_cast<char*>(list_label));
  const int count = static_cast<int>(items.size());
  Arg a[8];
  int n = 0;
  XtSetArg(a[n], XmNlistLabelString, label), ++n;
  XtSetArg(a[n], XmNlistItems, table.data()), ++n;
  XtSetArg(a[n], XmNlistItemCount, count), ++n;
  XtSetArg(a[n], XmNmustMatch, must_match ? True : False), ++n;
  // Shows between one and nine rows: no items give 1, five give 5, twelve give 9 and a scroll bar.
  // Zero is avoided because the list needs at least one visible row.
  XtSetArg(a[n], XmNlistVisibleItemCount, count < 9 ? (count > 0 ? count : 1) : 9), ++n;
  Widget box = XmCreateSelectionDialog(parent, const_cast<char*>(name), a, n);
  XmStringFree(label);
  // The list has its own copies of the items by now.
  for (XmString s : table) XmStringFree(s);
  if (title) XtVaSetValues(XtParent(box), XmNtitle, title, nullptr);
  Widget apply_button = XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON);
  // The button is there in either case; managing it decides whether it shows, and without apply it
  // shows but does nothing of its own.
  if (with_apply) {
    XtManageChild(apply_button);
    if (apply) XtAddCallback(box, XmNapplyCallback, apply, data);
  } else {
    XtUnmanageChild(apply_button);
  }
  if (ok) XtAddCallback(box, XmNokCallback, ok, data);
  XtAddCallback(box, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(help)));
  if (must_match && no_match) XtAddCallback(box, XmNnoMatchCallback, no_match, data);
  XtManageChild(box);
  return box;
}

int bell_count = 0;
void tkBell(int volume) {
  ++bell_count;
  XBell(XtDisplay(toplevel), volume);
}

// ---- the class choice ----
namespace {

// The field below a choice box's list.
Widget append_field(Widget box) { return XtNameToWidget(box, "*Text_Append"); }

// The class highlighted in the choice box's list, "" when none.
std::string highlighted_class(Widget box) {
  Widget list = XmSelectionBoxGetChild(box, XmDIALOG_LIST);
  XmStringTable items = nullptr;
  int n = 0;
  // The table belongs to the list widget and must not be freed; the text made from its first entry
  // is ours and is.
  XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &n, nullptr);
  std::string out;
  char* t = nullptr;
  if (n > 0 && XmStringGetLtoR(items[0], XmFONTLIST_DEFAULT_TAG, &t) && t) out = t;
  XtFree(t);
  return out;
}

std::string field_text(Widget f) {
  char* t = XmTextFieldGetString(f);
  std::string s = t ? t : "";
  XtFree(t);
  return s;
}

// Compares whole words, so small is not found in a text that holds only smaller.
bool has_word(const std::string& text, const std::string& word) {
  for (const std::string& w : zqlists::words(text.c_str()))
    if (w == word) return true;
  return false;
}

// The codes that cmdHostControl gets: 116 for t, the resume choice, and 115 for any other code.
int control_code(long code) { return code == 't' ? 116 : 115; }

// Apply adds the highlighted class to the field and leaves the sending to OK. A class already
// there only rings the bell and gives a message. The blank put behind the name separates it from
// the next: small, then large gives "small large ".
void class_append_cb(Widget box, XtPointer, XtPointer) {
  const std::string cls = highlighted_class(box);
  Widget class_text = append_field(box);
  if (cls.empty() || class_text == nullptr) return;
  const std::string now = field_text(class_text);
  if (has_word(now, cls)) {
    tkBell(100);
    xzorq_dprintf(0x81, 33, 332,
                  "The selected class %1$s is already in the list.  The selection is ignored.\n",
                  cls.c_str());
    return;
  }
  const std::string next = now + cls + " ";
  XmTextFieldSetString(class_text, const_cast<char*>(next.c_str()));
}

// Sends the classes in the field along with the one highlighted, so a single class can be chosen
// without Apply. With neither, nothing is sent.
void class_ok_cb(Widget box, XtPointer code, XtPointer) {
  Widget class_text = append_field(box);
  if (class_text == nullptr) return;
  std::string text = field_text(class_text);
  const std::string cls = highlighted_class(box);
  // A class already appended is not named twice.
  if (!cls.empty() && !has_word(text, cls)) text += cls;
  XmTextFieldSetString(class_text, const_cast<char*>(text.c_str()));
  const std::vector<std::string> classes = zqlists::words(text.c_str());
  if (classes.empty()) return;
  cmdHostControl(control_code(reinterpret_cast<long>(code)), classes);
}

// Ignores the field and the list and sends one fixed word in place of class names. The button is
// not one of the box's own, so the shell is popped down by hand.
void class_all_cb(Widget w, XtPointer code, XtPointer) {
  cmdHostControl(control_code(reinterpret_cast<long>(code)), {"avodadures"});
  tkDialog_Popdown(w, nullptr, nullptr);
}

}  // namespace

// Offers the classes in found for a resume (code t) or a drain. The code travels as callback data
// to the buttons, which turn it into a control code when pressed.
void tkClassChoice(int code, const std::vector<std::string>& found) {
  const bool resume = code == 't';
  std::vector<std::string> classes;
  // Several machines can have the same class, so repeats are dropped and the first one keeps its
  // place: a, b, a gives a, b.
  for (const std::string& c : found)
    if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
  if (classes.empty()) {
    // With nothing to choose no box is made, and an older box stays untouched.
    if (resume)
      tkInformationDialogue(toplevel, "class_select", cat_text(34, 4, "Resume Startd By Class"),
                            cat_text(34, 1, "There are no drained or draining classes for the selected machines."),
                            nullptr, nullptr, 171);
    else
      tkInformationDialogue(toplevel, "class_select", cat_text(34, 102, "Information"),
                            cat_text(34, 2, "There are no available classes for the selected machines."),
                            nullptr, nullptr, 170);
    return;
  }
  const XtPointer data = reinterpret_cast<XtPointer>(static_cast<long>(code));
  // A box of an earlier choice goes: its list is of other machines.
  if (Widget old = XtNameToWidget(toplevel, resume ? "*class_resume" : "*class_drain"))
    XtDestroyWidget(XtParent(old));
  // must_match is off and no no-match handler is given. The list feeds the field made below
  // through class_append_cb, which sits on Apply.
  Widget box = tkCreateChoicesBox(
      toplevel, cat_text(34, 72, "Class Selections"), resume ? "class_resume" : "class_drain",
      resume ? cat_text(34, 4, "Resume Startd by Class") : cat_text(34, 5, "Drain Startd by Class"),
      classes, class_ok_cb, nullptr, 172, false, class_append_cb, true, data);
  // The box's own text line and its label are hidden, since it holds one selection and this choice
  // needs several; Text_Append takes its place.
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_SELECTION_LABEL));
  Widget form = XtVaCreateManagedWidget("class_work", xmFormWidgetClass, box, nullptr);
  Widget class_text = XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, form,
                                       XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                       XmATTACH_FORM, XmNcolumns, 40, nullptr);
  Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, form,
                                       XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                       XmATTACH_WIDGET, XmNleftWidget, class_text,
                                       XmNrightAttachment, XmATTACH_FORM, nullptr);
  // Attached to the button itself, so class_all_cb gets the button and not the box as its widget.
  XtAddCallback(all, XmNactivateCallback, class_all_cb, data);
  XtPopup(XtParent(box), XtGrabNone);
}

void tkSelectClass(Widget, int code) {
  std::vector<std::string> names;
  const int rc = cmdClassSelection(code, names);
  // An error that still brought some names is let through, and those names are offered. Success
  // without names goes on too, and tkClassChoice then says that there are none.
  if (rc != 0 && names.empty()) {
    xzorq_dprintf(0x81, 33, 208, "2539-120 Could not get classes for %s.\n",
                  code == 't' ? cat_text(34, 4, "Resume Startd By Class")
                              : cat_text(34, 5, "Drain Startd By Class"));
    return;
  }
  tkClassChoice(code, names);
}

// ---- the sort windows ----
namespace {

// The widget name of a toggle and the code handed to the sort setter. Codes must stay within 0 to
// 255, because sort_toggled keeps only the low byte.
struct SortToggle {
  const char* name;
  int code;
};
const SortToggle kJobToggles[] = {{"by_Machine", 4}, {"by_Name", 0}, {"by_Submission_Time", 1},
                                  {"by_State", 8},   {"by_Priority", 5}, {"by_Class", 3},
                                  {"by_Group", 17},  {"by_Run_Mach", 13}, {"by_Dispatch", 18},
                                  {"NoSort", 16}};
// The two tables share one numbering, though a code can carry different names: 8 is by_State for
// jobs and by_Startd here.
const SortToggle kHostToggles[] = {{"by_Name", 0},  {"by_Schedd", 15}, {"by_Queue", 14},
                                   {"by_Active", 7}, {"by_Startd", 8},  {"by_Run", 6},
                                   {"by_LdAvg", 9},  {"by_Idle", 10},   {"by_Arch", 11},
                                   {"by_OpSys", 12}, {"NoSort", 16}};

void sort_toggled(Widget, XtPointer data, XtPointer call) {
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  // In a radio box the toggle that goes off reports as well; acting only on the one that goes on
  // sorts once for each choice.
  if (cbs && !cbs->set) return;
  // The group sits above the low byte and the code in it: group 2 with code 15 arrives as 527,
  // which is 2 * 256 + 15, and calls HostSort(15).
  const long v = reinterpret_cast<long>(data);
  const int code = static_cast<int>(v & 0xff);
  switch (v >> 8) {
    case 0: JobSort(code); break;
    case 1: JobSort2(code); break;
    case 2: HostSort(code); break;
    default: HostSort2(code); break;
  }
}

// A framed radio box of the sort toggles; group 0-3 picks the setter. The toggle of code set
// is on.
Widget sort_box(Widget work, Widget above, const char* name, const SortToggle* t, size_t n,
                int group, int set) {
  // With no box above, the frame hangs from the top of the form. The frame is returned so that the
  // next one can be placed below it.
  Widget frame = XtVaCreateManagedWidget(
      (std::string(name) + "_frame").c_str(), xmFrameWidgetClass, work, XmNtopAttachment,
      above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, XmNleftAttachment,
      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  XtVaCreateManagedWidget(name, xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                          nullptr);
  Widget box = XmCreateRadioBox(frame, const_cast<char*>((std::string(name) + "_box").c_str()),
                                nullptr, 0);
  XtVaSetValues(box, XmNnumColumns, 2, XmNpacking, XmPACK_COLUMN, nullptr);
  for (size_t i = 0; i < n; ++i) {
    Widget b = XtVaCreateManagedWidget(t[i].name, xmToggleButtonWidgetClass, box, XmNset,
                                       t[i].code == set ? True : False, nullptr);
    XtAddCallback(b, XmNvalueChangedCallback, sort_toggled,
                  reinterpret_cast<XtPointer>(static_cast<long>(group << 8 | t[i].code)));
  }
  XtManageChild(box);
  return frame;
}

// Null until first shown; make_sort_window takes them by reference and stores the shell it builds.
Widget jobsort_window, hostsort_window;

// Builds the window at the first call and afterwards only shows it again. The sort settings in
// app_data are read at that first call; later the toggles keep their own state.
void make_sort_window(Widget& cell, const char* name, bool job) {
  if (cell == nullptr) {
    const XwActionItem actions[] = {
        {"Close", 1, nullptr, nullptr, 0},
        {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(job ? 242L : 243L), 0}};
    Widget work = tkCreate_Custom_Dialogue(toplevel, name, actions, 2, true);
    // The dialogue call returns the work area, so the shell to be kept is found by climbing up
    // from it.
    cell = tkTopShell(work);
    const SortToggle* t = job ? kJobToggles : kHostToggles;
    const size_t n = job ? std::size(kJobToggles) : std::size(kHostToggles);
    const int primary = job ? app_data.job_sort : app_data.machine_sort;
    const int secondary = job ? app_data.job_sort_2nd : app_data.machine_sort_2nd;
    // Groups 0 and 1 are the first and second job sort, 2 and 3 those of the machines, as
    // sort_toggled decodes them.
    Widget p = sort_box(work, nullptr, job ? "JobSortPrimary" : "HostSortPrimary", t, n,
                        job ? 0 : 2, primary);
    sort_box(work, p, job ? "JobSortSecondary" : "HostSortSecondary", t, n, job ? 1 : 3,
             secondary);
    XtManageChild(work);
  }
  XtManageChild(XtNameToWidget(cell, "*work_area"));
  XtPopup(cell, XtGrabNone);
  // Brings a window that is already up, but covered by others, to the front.
  if (XtIsRealized(cell)) XRaiseWindow(XtDisplay(cell), XtWindow(cell));
}

}  // namespace

void tkCreate_JobSort_Window() { make_sort_window(jobsort_window, "jobsort", true); }
void tkCreate_HostSort_Window() { make_sort_window(hostsort_window, "hostsort", false); }
