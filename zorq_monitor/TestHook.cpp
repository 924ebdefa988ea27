// The test hook: when ZQ_XZORQ_HOOK names a socket path in a directory of the user's own with
// mode 0700, the program listens there, served from the main loop. One request per
// connection, one line: "dump [PATH]" (the widget tree, or the one under PATH), "text" (the message area), "activate PATH",
// "set PATH<TAB>TEXT", "choose PATH<TAB>ITEM" (a list field's item), "sensitive PATH 0|1", "run ARG<TAB>ARG..." (the command runner),
// "popen COMMAND LINE" (a user-defined command), "completions" (how often the runner's completions of "run" fired), "geometry PATH" (x, y,
// width and height), "config" (the configuration bridge's records), "prompt value|file HELP"
// (opens a prompt whose answer goes to the message area), "lines job|machine L<TAB>L..." (a
// list refresh), "select job|machine N" and "selected job|machine" (the selected positions),
// "items job|machine" (the pane's lines), "stepid N" (the step of job line N), "bench N"
// (a refresh of N steps held in memory, timed), "pid",
// "steps ID:OWNER:CLASS:GROUP<TAB>..." (the job list's records), "jobcmds" (the job
// commands' bound in use), "bells" (how often the bell rang), "warning HELP" and "scrolled" (a warning and a
// scrolled dialogue), "refreshes" (of the job and machine lists),
// "classes s|t NAME<TAB>NAME..." (the class choice over these classes) and "list
// PATH<TAB>ITEM" (an item of a list selected as a click would). PATH is a widget name
// path as XtNameToWidget takes it ("*message_area*Actions_Clear"), searched under every shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <Xm/CascadeB.h>
#include <Xm/CascadeBG.h>
#include <Xm/ComboBox.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <X11/CompositeP.h>
#include <X11/ShellP.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"

namespace {

int completions = 0;
unsigned long event_serial = 0;

std::string label_of(Widget w) {
  if (!(XmIsLabel(w) || XmIsLabelGadget(w))) return "";
  XmString xs = nullptr;
  XtVaGetValues(w, XmNlabelString, &xs, nullptr);
  char* t = nullptr;
  std::string out;
  if (xs && XmStringGetLtoR(xs, XmFONTLIST_DEFAULT_TAG, &t) && t) out = t;
  XtFree(t);
  if (xs) XmStringFree(xs);
  return out;
}

std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\n') o += "\\n";
    else if (c == '"' || c == '\\') o += std::string("\\") + c;
    else o += c;
  }
  return o + "\"";
}

void dump(Widget w, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += XtName(w);
  out += " ";
  out += XtClass(w)->core_class.class_name;
  if (XtIsShell(w)) {
    char* title = nullptr;
    if (XtIsWMShell(w)) XtVaGetValues(w, XmNtitle, &title, nullptr);
    if (title) out += " title=" + quoted(title);
  }
  const std::string label = label_of(w);
  if (!label.empty() && label != XtName(w)) out += " label=" + quoted(label);
  if (!XtIsSensitive(w)) out += " insensitive";
  if (!XtIsShell(w) && !XtIsManaged(w)) out += " unmanaged";
  if (XmIsToggleButton(w) || XmIsToggleButtonGadget(w))
    out += XmToggleButtonGetState(w) ? " set" : " unset";
  if (XmIsText(w) || XmIsTextField(w)) {
    char* v = XmIsText(w) ? XmTextGetString(w) : XmTextFieldGetString(w);
    // The message area changes with the clock: its text is read with "text".
    if (v && *v && w != message_area.text) out += " text=" + quoted(v);
    XtFree(v);
  }
  if (XmIsList(w)) {
    int n = 0;
    XtVaGetValues(w, XmNitemCount, &n, nullptr);
    out += " items=" + std::to_string(n);
  }
  out += "\n";
  if (XtIsComposite(w)) {
    CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
    for (Cardinal i = 0; i < c->composite.num_children; ++i) dump(c->composite.children[i], depth + 1, out);
  }
  if (XtIsWidget(w))
    for (Cardinal i = 0; i < w->core.num_popups; ++i) dump(w->core.popup_list[i], depth + 1, out);
}

// Whether a user could reach w: it is sensitive, and when it sits in a pulldown, a cascade
// that posts the pulldown is reachable.
bool reachable(Widget w) {
  if (!XtIsSensitive(w)) return false;
  Widget menu = XtParent(w);
  if (menu == nullptr || !XmIsRowColumn(menu)) return true;
  unsigned char type = 0;
  XtVaGetValues(menu, XmNrowColumnType, &type, nullptr);
  if (type != XmMENU_PULLDOWN) return true;
  WidgetList from = nullptr;
  int count = 0;
  XtVaGetValues(menu, XmNpostFromList, &from, XmNpostFromCount, &count, nullptr);
  for (int i = 0; i < count; ++i)
    if (reachable(from[i])) return true;
  return false;
}

// Every top-level shell of the display: the main shell and the shells made beside it.
std::vector<Widget> shells() {
  std::vector<Widget> out{toplevel};
  Display* d = XtDisplay(toplevel);
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Widget w = XtWindowToWidget(d, kids[i]);
      if (w && w != toplevel && XtIsApplicationShell(w) && XtParent(w) == nullptr) out.push_back(w);
    }
    if (kids) XFree(kids);
  }
  return out;
}

Widget find_one(const std::string& path);

// A path may begin with the shell's own name ("*help*Close"), or be that name alone;
// "A~B" is the widget B beside A (in A's parent), for rows whose widgets share names.
Widget find(const std::string& path) {
  const size_t tilde = path.find('~');
  if (tilde == std::string::npos) return find_one(path);
  Widget w = find_one(path.substr(0, tilde));
  return w ? XtNameToWidget(XtParent(w), path.substr(tilde + 1).c_str()) : nullptr;
}

Widget find_one(const std::string& path) {
  for (Widget s : shells()) {
    const std::string own = XtName(s);
    if (path == own) return s;
    if (Widget w = XtNameToWidget(s, path.c_str())) return w;
    for (const std::string& head : {"*" + own + "*", own + "*", "*" + own + ".", own + "."}) {
      if (path.compare(0, head.size(), head) != 0) continue;
      std::string rest(head.back() == '*' ? 1 : 0, '*');
      rest += path.substr(head.size());
      if (Widget w = XtNameToWidget(s, rest.c_str())) return w;
    }
  }
  return nullptr;
}

void run_done(XwCompletion* c) {
  ++completions;
  delete c;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string answer(const std::string& req) {
  const size_t sp = req.find(' ');
  const std::string verb = req.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : req.substr(sp + 1);
  if (verb == "dump") {
    std::string out;
    if (!rest.empty()) {
      Widget w = find(rest);
      if (w == nullptr) return "no widget " + rest + "\n";
      dump(w, 0, out);
      return out;
    }
    for (Widget s : shells()) dump(s, 0, out);
    return out;
  }
  if (verb == "choose") {
    // "choose PATH<TAB>ITEM": the item chosen in a list field, as a click in its list does.
    const size_t tab = rest.find('\t');
    Widget w = find(rest.substr(0, tab));
    if (w == nullptr || !XmIsComboBox(w)) return "no list " + rest.substr(0, tab) + "\n";
    const std::string item = tab == std::string::npos ? "" : rest.substr(tab + 1);
    XmString x = XmStringCreateLocalized(const_cast<char*>(item.c_str()));
    Widget list = nullptr;
    XtVaGetValues(w, XmNlist, &list, nullptr);
    const int pos = list ? XmListItemPos(list, x) : 0;
    XmComboBoxSelectItem(w, x);
    XEvent ev{};
    ev.xbutton.type = ButtonRelease;
    ev.xbutton.display = XtDisplay(w);
    ev.xbutton.window = XtWindow(w);
    ev.xbutton.serial = ++event_serial;
    XmComboBoxCallbackStruct cbs{};
    cbs.reason = pos > 0 ? XmCR_SELECT : XmCR_NO_MATCH;
    cbs.event = &ev;
    cbs.item_or_text = x;
    cbs.item_position = pos;
    XtCallCallbacks(w, XmNselectionCallback, &cbs);
    XmStringFree(x);
    return "ok\n";
  }
  if (verb == "text") return tkGetText(message_area.text);
  if (verb == "completions") return std::to_string(completions) + "\n";
  if (verb == "pid") return std::to_string(getpid()) + "\n";
  if (verb == "bells") return std::to_string(bell_count) + "\n";
  if (verb == "refreshes")
    return std::to_string(job_refresh_count) + " " + std::to_string(host_refresh_count) + "\n";
  if (verb == "warning") {
    // "warning HELP": a warning dialogue whose buttons say in the message area which ran.
    static const XtCallbackProc said[] = {
        [](Widget, XtPointer, XtPointer) { xw_message_text("warning: ok\n"); },
        [](Widget, XtPointer, XtPointer) { xw_message_text("warning: cancel\n"); }};
    tkWarningDialogue(toplevel, "warning", "Warning", "Careful.", said[0], nullptr, said[1], nullptr,
                      atoi(rest.c_str()));
    return "ok\n";
  }
  if (verb == "scrolled") {
    // "scrolled": a scrolled dialogue in a shell of its own, with one Close button.
    static const XwActionItem close_item[] = {{"Close", 1, nullptr, nullptr, 0}};
    Widget work = tkCreate_Scrolled_Dialogue(toplevel, "scrolled", close_item, 1, true);
    XtVaCreateManagedWidget("content", xmLabelWidgetClass, work, nullptr);
    XtManageChild(work);
    XtPopup(tkTopShell(work), XtGrabNone);
    return "ok\n";
  }
  if (verb == "classes") {
    // "classes s|t NAME<TAB>NAME...": the class choice over these names, as the machines'
    // answer would give them.
    const std::string names = rest.size() > 2 ? rest.substr(2) : "";
    tkClassChoice(rest.empty() ? 's' : rest[0], names.empty() ? std::vector<std::string>() : split(names, '\t'));
    return "ok\n";
  }
  if (verb == "list") {
    const size_t tab = rest.find('\t');
    Widget w = find(rest.substr(0, tab));
    if (w == nullptr || !XmIsList(w) || tab == std::string::npos) return "no list\n";
    XmString item = XmStringCreateLocalized(const_cast<char*>(rest.substr(tab + 1).c_str()));
    XmListSelectItem(w, item, True);
    XmStringFree(item);
    return "ok\n";
  }
  if (verb == "popen") {
    tkPopen(rest);
    return "ok\n";
  }
  if (verb == "run") {
    auto* c = new XwCompletion{run_done};
    tkSystem(split(rest, '\t'), c);
    return "ok\n";
  }
  if (verb == "config") {
    auto list = [](const char* key, const std::vector<std::string>& v) {
      std::string l = key;
      l += " =";
      for (const std::string& w : v) l += " [" + w + "]";
      return l + "\n";
    };
    const XwConfigInfo& c = config_info;
    std::string out = "central_manager = " + c.central_manager + "\n" +
                      list("known_machines", c.known_machines) + list("schedd_hosts", c.schedd_hosts) +
                      "scheduler_type = " + c.scheduler_type + "\n" +
                      "local_cluster = " + c.local_cluster + "\n" + list("cluster_names", c.cluster_names) +
                      "is_admin = " + std::to_string(c.is_admin) + "\n";
    out += list("admin_classes", this_user.admin_classes) + list("user_classes", this_user.user_classes) +
           list("admin_groups", this_user.admin_groups) + list("user_groups", this_user.user_groups);
    const XwBuilderInfo& b = builder_info;
    std::vector<std::string> res;
    for (size_t i = 0; i < b.resources.size(); ++i)
      res.push_back(b.resources[i] + ":" + std::to_string(b.resource_flags[i]));
    out += list("features", b.features) + list("pools", b.pools) + list("networks", b.networks) +
           list("resources", res) + list("groups", b.groups) + "default_class = " + b.default_class + "\n";
    return out;
  }
  if (verb == "prompt") {
    // "prompt value|file HELP": a prompt as the windows open them, its text handed to the
    // message area.
    const size_t blank = rest.find(' ');
    const int help = blank == std::string::npos ? 0 : atoi(rest.c_str() + blank + 1);
    auto shown = [](const std::string& t) { xw_message_text("prompt: " + t + "\n"); };
    if (rest.compare(0, 4, "file") == 0)
      tkFsbPrompt(toplevel, 0, "", shown, nullptr, nullptr, nullptr, help);
    else
      tkPrompt(toplevel, 0, "", shown, nullptr, nullptr, nullptr, help);
    return "ok\n";
  }
  if (verb == "lines" || verb == "select") {
    // "lines job|machine L<TAB>L...": the pane's lines replaced as a refresh does;
    // "select job|machine N": line N (from 1) added to the selection.
    const size_t blank = rest.find(' ');
    const std::string pane = rest.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : rest.substr(blank + 1);
    Widget list = pane == "job" ? job_status : machine_status;
    if (verb == "select") {
      // Added to the selection, as a control-click would.
      tkListAddToSelection(list, {atoi(arg.c_str())});
      return "ok\n";
    }
    tkListRefresh(list, arg.empty() ? std::vector<std::string>() : split(arg, '\t'));
    return "ok\n";
  }
  if (verb == "bench") {
    // "bench N": a refresh of N steps as a query would answer them (held in memory here:
    // the daemons' part is measured by the query benches), sorted, made into lines and shown,
    // with the selection of one line kept; answers the milliseconds and the selected step.
    const int n = atoi(rest.c_str());
    std::vector<zqlists::Proc> records;
    records.reserve(static_cast<size_t>(n));
    static const int states[] = {0, 3, 3, 2, 0, 17, 8, 19, 3, 1};
    for (int i = 0; i < n; ++i) {
      zqlists::Proc p;
      p.schedd_host = "node" + std::to_string(i / 4 % 37) + ".example.org";
      p.job_number = 1000 + i / 4;
      p.step_number = i % 4;
      p.owner_name = "user" + std::to_string((i * 7919) % 211);
      p.status = states[i % 10];
      p.class_name = i % 3 ? "batch" : "short";
      p.q_date = 1798761600 + (i * 104729) % 86400;
      p.user_priority = (i * 31) % 100;
      if (p.status == 3 || p.status == 2) {
        p.has_run_machine = true;
        p.run_machine = "exec" + std::to_string(i % 101) + ".example.org";
      }
      records.push_back(std::move(p));
    }
    zqlists::Messages m;
    job_list.resort(8, 0, m);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> kept = selected_steps();
    job_list.setRecords(std::move(records), m);
    show_job_lines(kept);
    XSync(XtDisplay(job_status), False);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::vector<std::string> sel = selected_steps();
    return xzorq::format("%.1f %zu %s\n", ms, sel.size(), sel.empty() ? "-" : sel[0].c_str());
  }
  if (verb == "steps") {
    // "steps HOST.JOB.STEP:OWNER:CLASS:GROUP<TAB>...": the job list's records as a query
    // would answer them, in this order ("no sort"), shown with nothing selected.
    std::vector<zqlists::Proc> records;
    for (const std::string& item : rest.empty() ? std::vector<std::string>() : split(rest, '\t')) {
      const std::vector<std::string> f = split(item, ':');
      const std::string& id = f[0];
      const size_t s2 = id.rfind('.'), s1 = s2 == std::string::npos ? s2 : id.rfind('.', s2 - 1);
      if (s1 == std::string::npos || f.size() < 4) return "bad step " + item + "\n";
      zqlists::Proc p;
      p.schedd_host = id.substr(0, s1);
      p.job_number = atoi(id.c_str() + s1 + 1);
      p.step_number = atoi(id.c_str() + s2 + 1);
      p.owner_name = f[1];
      p.class_name = f[2];
      p.group = f[3];
      records.push_back(std::move(p));
    }
    zqlists::Messages m;
    job_list.resort(16, 16, m);
    job_list.setRecords(std::move(records), m);
    show_job_lines({});
    return "ok\n";
  }
  if (verb == "jobcmds") {
    // The most one-by-one job commands that ran at once, and how many run or wait now.
    return std::to_string(job_commands_most_running()) + " " + std::to_string(job_commands_waiting()) + "\n";
  }
  if (verb == "items") {
    // "items job|machine": the pane's lines, one a line.
    std::string out;
    for (const std::string& l : rest == "job" ? job_lines : machine_lines) out += l + "\n";
    return out;
  }
  if (verb == "stepid") {
    // "stepid N": the step id of the record behind job line N (from 1).
    const zqlists::Proc* p = job_list.procOfLine(static_cast<size_t>(atoi(rest.c_str()) - 1));
    return (p ? p->stepId() : std::string()) + "\n";
  }
  if (verb == "selected") {
    Widget list = rest == "job" ? job_status : machine_status;
    int* pos = nullptr;
    int n = 0;
    std::string out;
    if (XmListGetSelectedPos(list, &pos, &n)) {
      for (int i = 0; i < n; ++i) out += std::to_string(pos[i]) + " ";
      XtFree(reinterpret_cast<char*>(pos));
    }
    return out + "\n";
  }
  if (verb == "geometry") {
    Widget w = find(rest);
    if (w == nullptr) return "no widget " + rest + "\n";
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
    return xzorq::format("%d %d %d %d\n", x, y, width, height);
  }
  if (verb == "activate" || verb == "set" || verb == "sensitive") {
    const size_t tab = rest.find(verb == "sensitive" ? ' ' : '\t');
    const std::string path = verb == "activate" ? rest : rest.substr(0, tab);
    const std::string value = tab == std::string::npos ? "" : rest.substr(tab + 1);
    Widget w = find(path);
    if (w == nullptr) return "no widget " + path + "\n";
    if (verb == "sensitive") {
      XtSetSensitive(w, value == "1");
      return "ok\n";
    }
    if (verb == "set") {
      if (XmIsText(w)) XmTextSetString(w, const_cast<char*>(value.c_str()));
      else if (XmIsTextField(w)) XmTextFieldSetString(w, const_cast<char*>(value.c_str()));
      else return "not a text field\n";
      return "ok\n";
    }
    if (!reachable(w)) return "insensitive\n";
    if (XmIsToggleButton(w) || XmIsToggleButtonGadget(w)) {
      XmToggleButtonSetState(w, !XmToggleButtonGetState(w), True);
      return "ok\n";
    }
    // Motif's own handlers of a button read the event: a button release as a click makes it.
    XEvent ev{};
    ev.xbutton.type = ButtonRelease;
    ev.xbutton.display = XtDisplayOfObject(w);
    ev.xbutton.window = XtWindowOfObject(w);
    ev.xbutton.time = CurrentTime;
    ev.xbutton.button = Button1;
    ev.xbutton.serial = ++event_serial;
    XmAnyCallbackStruct cbs{};
    cbs.reason = XmCR_ACTIVATE;
    cbs.event = &ev;
    XtCallCallbacks(w, XmNactivateCallback, &cbs);
    return "ok\n";
  }
  return "unknown request\n";
}

struct Client {
  std::string in;
};

void client_cb(XtPointer data, int* fd, XtInputId* id) {
  auto* c = static_cast<Client*>(data);
  char buf[4096];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n > 0) c->in.append(buf, static_cast<size_t>(n));
  const size_t nl = c->in.find('\n');
  if (n > 0 && nl == std::string::npos && c->in.size() < 65536) return;
  if (n < 0 && errno == EINTR) return;
  const int sock = *fd;  // fd points into the input record that XtRemoveInput frees
  XtRemoveInput(*id);
  if (nl != std::string::npos) {
    const std::string reply = answer(c->in.substr(0, nl));
    size_t off = 0;
    while (off < reply.size()) {
      const ssize_t w = write(sock, reply.data() + off, reply.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  close(sock);
  delete c;
}

void accept_cb(XtPointer, int* fd, XtInputId*) {
  const int c = accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  // Only this user's own programs may drive the GUI (and root, who may anyway).
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != getuid() && cred.uid != 0)) {
    close(c);
    return;
  }
  XtAppAddInput(AppContext, c, reinterpret_cast<XtPointer>(XtInputReadMask), client_cb, new Client);
}

}  // namespace

namespace {
std::string hook_path;
int hook_fd = -1;
}  // namespace

void close_test_hook() {
  if (hook_fd < 0) return;
  close(hook_fd);
  unlink(hook_path.c_str());
  hook_fd = -1;
}

bool open_test_hook() {
  const char* path = getenv("ZQ_XZORQ_HOOK");
  if (path == nullptr || *path == '\0') return true;
  std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 07777) != 0700) {
    fprintf(stderr, "%s: the test hook directory %s is not the user's own with mode 0700.\n",
            MyName.c_str(), dir.c_str());
    return false;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (p.size() >= sizeof a.sun_path) {
    fprintf(stderr, "%s: the test hook name %s is too long.\n", MyName.c_str(), path);
    return false;
  }
  memcpy(a.sun_path, p.c_str(), p.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    fprintf(stderr, "%s: cannot open the test hook %s, errno = %d\n", MyName.c_str(), path, errno);
    if (fd >= 0) close(fd);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  hook_path = p;
  hook_fd = fd;
  XtAppAddInput(AppContext, fd, reinterpret_cast<XtPointer>(XtInputReadMask), accept_cb, nullptr);
  return true;
}
