// The machine pane's list: its refresh (with the retry after a lost central manager and the
// administrator flag of an answer), the machine filter of the Select menu, the sort keys, the
// classes of the selected machines, and the entries that tell where the cluster's services
// are.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <Xm/List.h>
#include <Xm/TextF.h>

#include <cstring>

#include "zorq_monitor/Monitor.h"
#include "zorq_monitor/lists/ApiSources.h"
#include "zorq_monitor/lists/FindCM.h"

// One shared machine list holds the filter, the sort keys and the last answer, and the pane is
// redrawn from it. Menu choices, timers and retries meet in HostRefresh, which queries, posts the
// messages and redraws. Choosing a sort key normally only reorders the lines already held, while a
// new filter or a primary key of "no sort" asks again. The search for the central manager runs in
// a child process, whose answer comes back through a pipe watched by the Xt event loop, so the
// window stays responsive meanwhile.
zqlists::MachineList machine_list;
int find_cm_timeout_ms = zqlists::CONNECT_TIMEOUT_MS;

namespace {

// Puts off the starting filter and sort keys to the first refresh, when app_data is read for them.
bool host_first = true;
int old_host_filter = 8;
// Carries the choice from MachineSelect to host_select_text, since the prompt hands back only its
// text: 9 for operating system, 10 for architecture.
int pending_host_code = 8;
// The keys picked through HostSort and HostSort2, with -1 until one is picked. The keys from
// app_data are not copied here.
int last_host_key = -1, last_host_key2 = -1;

// Built anew for each refresh, so a retry works with the configuration that was read again after
// the failure.
zqlists::MachineConfig machine_config() {
  zqlists::MachineConfig c;
  c.central_manager = config_info.central_manager;
  c.known_machines = config_info.known_machines;
  c.remote = !X_option.empty();
  c.local_cluster = config_info.local_cluster;
  return c;
}

void host_refresh_timer(XtPointer, XtIntervalId*) { HostRefresh(nullptr, nullptr, nullptr); }

// Redraws from what machine_list holds, without a query. The heading is set each time as well,
// with its field one column wider than the text, so that it matches the lines below. The field is
// looked up by name under the form, the list's grandparent.
void show_machine_lines() {
  machine_lines = machine_list.lines();
  tkListRefresh(machine_status, machine_lines);
  Widget form = XtParent(XtParent(machine_status));
  if (Widget h = XtNameToWidget(form, "*headings")) {
    const std::string heading = machine_list.header();
    XtVaSetValues(h, XmNcolumns, static_cast<int>(heading.size() + 1), nullptr);
    XmTextFieldSetString(h, const_cast<char*>(heading.c_str()));
  }
}

}  // namespace

int host_refresh_count = 0;

// Xt timeouts fire once, so each call brings a single refresh, not a repeating one.
void host_refresh_later(unsigned long ms) {
  XtAppAddTimeOut(AppContext, ms, host_refresh_timer, nullptr);
}

// Passes the current overrides to the list, queries, and redraws at the end even when a retry is
// due. The widget and data arguments are unused, so menus, timers and direct calls can all come
// here with nulls.
void HostRefresh(Widget, XtPointer, XtPointer) {
  ++host_refresh_count;
  zqlists::Messages m;
  // Must come before the query, so that the first answer is already filtered and sorted. Filter 8
  // shows all machines.
  if (host_first) {
    host_first = false;
    machine_list.filter = 8;
    machine_list.resort(app_data.machine_sort, app_data.machine_sort_2nd, m);
  }
  machine_list.override_host = Override_Host;
  machine_list.cm_connected = CM_connected;
  zqlists::ApiMachineSource source;
  int retry = 0;
  machine_list.refresh(source, machine_config(), m, &retry);
  show_list_messages(m);
  if (retry > 0) {
    // The central manager may have moved: the configuration is read again before the retry.
    init_params();
    xw_get_builder_config(MyUserName);
    // Queued only after the configuration has been read, and run from the event loop, so the wait
    // does not block the window.
    XtAppAddTimeOut(AppContext, static_cast<unsigned long>(retry), host_refresh_timer, nullptr);
  }
  // A negative administrator value means the answer said nothing about it, and the known flag is
  // then kept.
  if (strcasecmp(config_info.sec_mechanism.c_str(), "TALVEX") == 0 && machine_list.administrator >= 0)
    learn_administrator(machine_list.administrator == 1);
  show_machine_lines();
}

// Keeps the three copies of the flag and the administrator menus in step. It returns early when
// nothing changes, so calling it on every refresh costs nothing.
void learn_administrator(bool on) {
  if ((config_info.is_admin != 0) == on) return;
  config_info.is_admin = on ? 1 : 0;
  this_user.is_admin = on ? 1 : 0;
  Is_Administrator = on ? 1 : 0;
  tkSensitizeAdmin(on);
}

namespace {

// Takes the prompt's text. An empty one only posts a message and leaves filter and list as they
// were.
void host_select_text(const std::string& text) {
  const int code = pending_host_code;
  if (text.empty()) {
    if (code == 9)
      xzorq_dprintf(0x81, 33, 148, "2539-034 No Operating System specified. No selection performed.\n");
    else
      xzorq_dprintf(0x81, 33, 149, "2539-035 No Architecture specified. No selection performed.\n");
    return;
  }
  old_host_filter = machine_list.filter;
  (code == 9 ? machine_list.opsys_text : machine_list.arch_text) = text;
  // The text is already stored by now, since the refresh filters by both the code and its text.
  machine_list.filter = code;
  HostRefresh(nullptr, nullptr, nullptr);
}

}  // namespace

// Codes 1 to 8 need no further input and take effect at once. 9 and 10 first ask for a text,
// offering the last one used, and other codes are ignored.
void MachineSelect(Widget, XtPointer code_p, XtPointer) {
  const int code = static_cast<int>(reinterpret_cast<long>(code_p));
  if (code >= 1 && code <= 8) {
    old_host_filter = machine_list.filter;
    machine_list.filter = code;
    HostRefresh(nullptr, nullptr, nullptr);
    return;
  }
  if (code != 9 && code != 10) return;
  // Has to be set before the prompt opens, because host_select_text reads it.
  pending_host_code = code;
  // The filter changes only when the prompt's text is taken.
  if (code == 9)
    tkPrompt(toplevel, 110, machine_list.opsys_text.c_str(), host_select_text, nullptr,
             reinterpret_cast<XtPointer>(2L), cat_text(34, 59, "Select by Operating System"), 111);
  else
    tkPrompt(toplevel, 112, machine_list.arch_text.c_str(), host_select_text, nullptr,
             reinterpret_cast<XtPointer>(2L), cat_text(34, 60, "Select by Architecture"), 113);
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
  static const char* const texts[] = {
      nullptr,
      "All Down Machines are displayed\n",
      "All Machines Not Down are displayed\n",
      "All Flushed Machines are displayed\n",
      "All Suspended Machines are displayed\n",
      "All Drained Machines are displayed\n",
      "All Machines in the Flush, Drain or Suspend state are displayed\n",
      "All Machines not in the Flush, Drain or Suspend state are displayed\n",
      "All Machines are displayed\n"};
  // Message numbers by filter code, in step with texts: filter 1 gives 71 and filter 8 gives 68.
  // Entry 0 only fills the place, as no filter below 1 gets this far.
  static const int numbers[] = {0, 71, 72, 73, 74, 75, 76, 77, 68};
  const int f = machine_list.filter;
  if (f >= 1 && f <= 8)
    xzorq_dprintf(0x81, "%s", cat_text(33, numbers[f], texts[f]));
  else if (f == 9)
    xzorq_dprintf(0x81, 33, 69, "Machines with the %s operating system are displayed\n",
                  machine_list.opsys_text.c_str());
  else if (f == 10)
    xzorq_dprintf(0x81, 33, 70, "Machines with %s Architecture are displayed\n",
                  machine_list.arch_text.c_str());
}

void MachineSetSort(Widget, XtPointer, XtPointer) { tkCreate_HostSort_Window(); }

namespace {

// The accepted numbers have gaps: 1 to 4 and 13 are refused, and so is -1. A new key needs a case
// here as well as a row in MachineShowSort, or it is rejected or reported only by its number.
bool host_key_known(int key) {
  switch (key) {
    case 0: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 14: case 15:
    case 16:
      return true;
    default:
      return false;
  }
}

// Both keys are handed over each time, so changing one keeps the other.
void host_resort(int key, bool primary) {
  zqlists::Messages m;
  machine_list.resort(last_host_key, last_host_key2, m);
  show_list_messages(m);
  // "No sort" is the query's own order: the list is asked again.
  if (primary && key == 16) {
    // HostRefresh redraws the pane itself, hence the return. A secondary "no sort" needs no query
    // and falls through to the redraw.
    HostRefresh(nullptr, nullptr, nullptr);
    return;
  }
  show_machine_lines();
}

}  // namespace

namespace {
// Picking the key already in force does nothing, and an unknown one leaves the remembered key
// alone.
void host_key(int key, bool primary) {
  int& last = primary ? last_host_key : last_host_key2;
  if (key == last) return;
  if (!host_key_known(key)) {
    xzorq_dprintf(0x100000, "unknown called\n");
    return;
  }
  // Stored through the reference before host_resort runs, because that reads the two globals:
  // HostSort(9) followed by HostSort2(0) resorts with 9 and 0.
  last = key;
  xzorq_dprintf(0x100000, primary ? "HostSort by (%d)" : "Secondary HostSort by (%d)", key);
  host_resort(key, primary);
}
}  // namespace

void HostSort(int key) { host_key(key, true); }
void HostSort2(int key) { host_key(key, false); }

// Asks machine_list for the keys rather than reading last_host_key, which stays -1 while the
// startup keys are in use.
void MachineShowSort(Widget, XtPointer, XtPointer) {
  struct Key {
    int key, n1;
    const char* primary;
    int n2;
    const char* secondary;
  };
  static const Key keys[] = {
      {0, 41, "Machine Sort - Primary:  name \n", 54, "Machine Sort - Secondary:  name \n"},
      {5, 44, "Machine Sort - Primary:  priority \n", 57, "Machine Sort - Secondary:  priority \n"},
      {6, 42, "Machine Sort - Primary:  jobs running \n", 55, "Machine Sort - Secondary:  jobs running \n"},
      {7, 43, "Machine Sort - Primary:  active \n", 56, "Machine Sort - Secondary:  active \n"},
      {8, 45, "Machine Sort - Primary:  Startd state \n", 58, "Machine Sort - Secondary:  Startd state \n"},
      {9, 46, "Machine Sort - Primary:  load average \n", 59, "Machine Sort - Secondary:  load average \n"},
      {10, 47, "Machine Sort - Primary:  keyboard idle time \n", 60,
       "Machine Sort - Secondary:  keyboard idle time \n"},
      {11, 48, "Machine Sort - Primary:  architecture \n", 61, "Machine Sort - Secondary:  architecture \n"},
      {12, 49, "Machine Sort - Primary:  operating system \n", 62,
       "Machine Sort - Secondary:  operating system \n"},
      {14, 50, "Machine Sort - Primary:  jobs scheduled \n", 63, "Machine Sort - Secondary:  jobs scheduled \n"},
      {15, 51, "Machine Sort - Primary:  Schedd state \n", 64, "Machine Sort - Secondary:  Schedd state \n"},
      {16, 40, "Machine Sort - not sort\n", 65, "Machine Sort - Secondary:  No sort \n"},
      {-1, 52, "Machine Sort - Primary:  none \n", 66, "Machine Sort - Secondary:  none \n"},
  };
  // The row for -1 covers "none". A key with no row gives null, and the message then shows the
  // bare number.
  auto find = [](int k) -> const Key* {
    for (const Key& x : keys)
      if (x.key == k) return &x;
    return nullptr;
  };
  const int p = machine_list.sortPrimary(), s = machine_list.sortSecondary();
  if (const Key* k = find(p))
    xzorq_dprintf(0x81, "%s", cat_text(33, k->n1, k->primary));
  else
    xzorq_dprintf(0x81, 33, 53, "Machine Sort - Primary:  %1$ld \n", static_cast<long>(p));
  if (const Key* k = find(s))
    xzorq_dprintf(0x81, "%s", cat_text(33, k->n2, k->secondary));
  else
    xzorq_dprintf(0x81, 33, 67, "Machine Sort - Secondary:  unknown %1$ld \n", static_cast<long>(s));
}

// Adds the classes of every selected machine to names and goes on after a failure, so one machine
// without an answer does not hide the others. The result is the last nonzero code, or 0 when all
// succeeded or nothing was selected.
int cmdClassSelection(int code, std::vector<std::string>& names) {
  int rc = 0;
  for (const std::string& m : tkSelectedNames(machine_status)) {
    zqlists::Messages msgs;
    const int r = zqlists::machineClasses(m, CM_connected, code == 't', names, msgs);
    show_list_messages(msgs);
    if (r != 0) {
      xzorq_dprintf(0x81, 33, 171, "2539-063 Could not get class information for %s.\n", m.c_str());
      rc = r;
    }
  }
  return rc;
}

// ---- where the services are ----
namespace {

// The probe's messages travel from its child as "debug number length\n" and the text.
std::string encode(const zqlists::Messages& m) {
  // The length lets a text contain newlines: number 12 with the text "up\n", not a debug message,
  // is sent as "0 12 3\nup\n".
  std::string out;
  for (const zqlists::ListMessage& x : m)
    out += xzorq::format("%d %d %zu\n", x.debug ? 1 : 0, x.number, x.text.size()) + x.text;
  return out;
}

// Stops at the first header that is incomplete or malformed and keeps the messages before it, so a
// child that ends early still gives a partial answer.
zqlists::Messages decode(const std::string& in) {
  zqlists::Messages out;
  size_t at = 0;
  while (at < in.size()) {
    const size_t nl = in.find('\n', at);
    if (nl == std::string::npos) break;
    int debug = 0, number = 0;
    size_t len = 0;
    // The length is checked against the bytes left after the newline: "0 12 3\nup" promises 3 but
    // has 2, and is dropped.
    if (sscanf(in.c_str() + at, "%d %d %zu", &debug, &number, &len) != 3 || len > in.size() - nl - 1) break;
    // The message set is not sent, so each message gets set 33 here.
    out.push_back(zqlists::ListMessage{33, number, in.substr(nl + 1, len), debug != 0});
    at = nl + 1 + len;
  }
  return out;
}

// What one child has sent so far. HostFindCM allocates it and probe_input deletes it at the end of
// the input, so probes that overlap do not mix their texts.
struct Probe {
  std::string in;
};

// Reads once per call, because the pipe is blocking and a second read could stall the event loop.
// Nothing is decoded before the end of the input, as one read may stop in the middle of a record.
void probe_input(XtPointer data, int* fd, XtInputId* id) {
  auto* p = static_cast<Probe*>(data);
  char buf[4096];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n > 0) {
    p->in.append(buf, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // The descriptor is copied first, because fd points into Xt's own record of the input, which may
  // be gone after XtRemoveInput.
  const int sock = *fd;
  XtRemoveInput(*id);
  close(sock);
  show_list_messages(decode(p->in));
  delete p;
}

}  // namespace

// Returns as soon as the child is started; the messages appear later, when probe_input sees the
// end of the pipe.
void HostFindCM(Widget, XtPointer, XtPointer) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    xzorq_dprintf(0x81, "HostFindCM: cannot make a pipe, errno = %d\n", errno);
    return;
  }
  const std::vector<std::string> names = config_info.cm_names;
  const std::string connected = CM_connected;
  const int port = config_info.cm_port, timeout = find_cm_timeout_ms;
  const pid_t pid = fork();
  if (pid < 0) {
    xzorq_dprintf(0x81, "HostFindCM: cannot fork, errno = %d\n", errno);
    close(p[0]);
    close(p[1]);
    return;
  }
  if (pid == 0) {
    // The child only probes and writes: the X connection, the hook's connections and every
    // other descriptor stay the parent's (a client would wait for the child otherwise).
    if (p[1] > 3) close_range(3, static_cast<unsigned>(p[1]) - 1, 0);
    close_range(static_cast<unsigned>(p[1]) + 1, ~0U, 0);
    const std::string out = encode(zqlists::cmdFindCM(names, connected, port, timeout));
    size_t off = 0;
    // A write may take only part of the text, so it goes on from where the last one stopped.
    while (off < out.size()) {
      const ssize_t w = write(p[1], out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // parent, which would otherwise act twice.
    _exit(0);
  }
  // The parent must give up its write end, or the pipe would never report its end and probe_input
  // would wait forever.
  close(p[1]);
  XtAppAddInput(AppContext, p[0], reinterpret_cast<XtPointer>(XtInputReadMask), probe_input, new Probe);
}

// Unlike HostFindCM, this and HostFindScheduler call their command in the monitor's own process
// and post the messages before returning.
void HostFindSchedd(Widget, XtPointer, XtPointer) {
  show_list_messages(zqlists::cmdFindSchedd(config_info.schedd_hosts));
}

void HostFindScheduler(Widget, XtPointer, XtPointer) {
  show_list_messages(zqlists::cmdFindScheduler(config_info.scheduler_type));
}
