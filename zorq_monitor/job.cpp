// The job pane's list: its first refresh from the resources, the filter chosen in the Select
// menu with its prompts, the sort keys of the sort window, and the refresh itself. A query
// that fails leaves the shown lines and their records as they are.
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>
#include <Xm/List.h>
#include <Xm/TextF.h>

#include <cstring>
#include <unordered_set>

#include "zorq_monitor/Monitor.h"
#include "zqapi/util/HostName.h"
#include "zorq_monitor/lists/ApiSources.h"

// Holds the job pane's filter, sort keys and records, and drives its refresh. The first JobRefresh
// fills the filter and the host names from the resources; later ones query with whatever the
// Select menu and the sort window have left in job_list. Lines on screen are tied to records by
// position, so a selection is turned into step ids before the records change and back into
// positions afterwards.
zqlists::JobList job_list;
std::string Query_Host, Remove_Host, Hold_Host, Override_Host;

void show_list_messages(const zqlists::Messages& m) {
  for (const zqlists::ListMessage& x : m) {
    // The text goes through "%s" because it may itself contain percent signs, which must not be
    // read as conversions.
    if (x.debug)
      xzorq_dprintf(0x100000, "%s", x.text.c_str());
    else
      xzorq_dprintf(0x81, "%s", x.text.c_str());
  }
}

namespace {

// Cleared before the filter is set up, so the resources are read once even when their text does
// not parse; the next refresh goes straight to the query.
bool job_first = true;
// The filter code to put back when a new selection is not carried through.
int old_job_filter = 9;
int pending_job_code = 9;  // the filter code whose prompt is open
// The keys last chosen through job_key, -1 until then. The keys in force may differ, as the first
// refresh sorts by the resources without setting these.
int last_job_key = -1, last_job_key2 = -1;


// The user's default group: the operating system's primary group of the user.
std::string default_group(const std::string& user) {
  passwd pw{}, *found = nullptr;
  // The looked-up record's strings live in this buffer. A missing entry, or one too large for the
  // buffer, gives an empty group name.
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  group gr{}, *g = nullptr;
  char gbuf[4096];
  if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &g) != 0 || g == nullptr) return "";
  return g->gr_name;
}

void set_heading(Widget list, const std::string& heading) {
  // The list's grandparent is searched, and the leading "*" finds the heading field at any depth
  // below it.
  Widget form = XtParent(XtParent(list));
  if (Widget h = XtNameToWidget(form, "*headings")) {
    XtVaSetValues(h, XmNcolumns, static_cast<int>(heading.size() + 1), nullptr);
    XmTextFieldSetString(h, const_cast<char*>(heading.c_str()));
  }
}

// The first refresh's filter from the resources; false when its text does not parse (the
// list stays empty until the next refresh).
bool init_job_filter(zqlists::Messages& m) {
  std::string user = app_data.job_select_name ? app_data.job_select_name : "";
  // The placeholder "yourname" counts as unset, as do "yourmachine" and "yourgroup" below.
  if (user.empty() || user == "yourname") user = MyUserName;
  std::string machine = app_data.job_select_machine ? app_data.job_select_machine : "";
  if (machine.empty() || machine == "yourmachine") machine = localOfficialHostname();
  std::string grp = app_data.job_select_group ? app_data.job_select_group : "";
  if (grp.empty() || grp == "yourgroup") grp = default_group(MyUserName);
  job_list.user_text = user;
  job_list.host_text = machine;
  job_list.group_text = grp;
  Query_Host = app_data.queryhost ? app_data.queryhost : "";
  Override_Host = app_data.overridehost ? app_data.overridehost : "";
  Remove_Host = app_data.removehost ? app_data.removehost : "";
  Hold_Host = app_data.holdhost ? app_data.holdhost : "";
  job_list.resort(app_data.job_sort, app_data.job_sort_2nd, m);
  const int code = app_data.job_filter;
  old_job_filter = code;
  // Stays null for the codes outside the user, machine and group ranges: code 4 takes the machine
  // text, code 8 none.
  const char* text = nullptr;
  if (code >= 0 && code <= 2) text = user.c_str();
  else if (code >= 3 && code <= 5) text = machine.c_str();
  else if (code >= 10 && code <= 12) text = grp.c_str();
  // Code 6 selects by job ID, and no resource read here supplies that text, so the list starts
  // with 9, which needs none.
  job_list.setFilter(code == 6 ? 9 : code);
  return job_list.parseQueryParms(text, m) != 0;
}

}  // namespace

int job_refresh_count = 0;

std::vector<std::string> selected_steps() {
  std::vector<std::string> out;
  int* pos = nullptr;
  int n = 0;
  // Motif allocates the position array only when something is selected, so the early return has
  // nothing to free. Positions count from 1 and records from 0: position 3 is record 2.
  if (!XmListGetSelectedPos(job_status, &pos, &n)) return out;
  for (int i = 0; i < n; ++i)
    if (const zqlists::Proc* p = job_list.procOfLine(static_cast<size_t>(pos[i] - 1))) out.push_back(p->stepId());
  XtFree(reinterpret_cast<char*>(pos));
  return out;
}

// Redraws the list from the current records and selects the given steps again. Steps that are no
// longer listed simply lose their mark, and an empty selection skips the search.
void show_job_lines(const std::vector<std::string>& steps) {
  // By the records' step ids: the id column may cut two steps' ids to the same word.
  const std::unordered_set<std::string> wanted(steps.begin(), steps.end());
  std::vector<int> marks;
  for (size_t i = 0; i < job_list.size() && !wanted.empty(); ++i)
    if (wanted.count(job_list.proc(i).stepId())) marks.push_back(static_cast<int>(i) + 1);
  job_lines = job_list.lines();
  tkListShow(job_status, job_lines, marks);
}

void JobRefresh(Widget, XtPointer, XtPointer) {
  ++job_refresh_count;
  zqlists::Messages m;
  if (job_first) {
    job_first = false;
    if (!init_job_filter(m)) {
      show_list_messages(m);
      return;
    }
  }
  job_list.query_host = Query_Host;
  job_list.override_host = Override_Host;
  job_list.cm_connected = CM_connected;
  job_list.setMachineNames(machine_list.allNames());
  // Taken before the refresh, because the selected positions can be resolved only against the
  // records that the shown lines were made from.
  const std::vector<std::string> kept = selected_steps();
  zqlists::ApiJobSource source;
  const int ok = job_list.refresh(source, m);
  show_list_messages(m);
  set_heading(job_status, job_list.header());
  if (!ok) return;  // the shown lines stay, each with its record
  show_job_lines(kept);
}

namespace {

void job_select_text(const std::string& text) {
  zqlists::Messages m;
  const int code = pending_job_code;
  // Nonzero asks for a new query; otherwise only the messages are shown and the list is not asked
  // again.
  const int refresh = job_list.selectWithText(code, text.c_str(), m);
  zqlists::Messages shown;
  for (const zqlists::ListMessage& x : m) {
    // The refused job ID gets a dialog of its own; the other messages are collected in their order
    // for show_list_messages.
    if (x.set == 34 && x.number == 175) {
      const std::string msg = xzorq::format(
          cat_text(34, 175, "The selection is not changed. %1$s is not a valid job identifier."),
          text.c_str());
      tkInformationDialogue(toplevel, "select_by_jobid", cat_text(34, 176, "Select by Job ID"),
                            msg.c_str(), nullptr, nullptr, 6);
    } else {
      shown.push_back(x);
    }
  }
  show_list_messages(shown);
  if (refresh) JobRefresh(nullptr, nullptr, nullptr);
}

}  // namespace

void cmdResetSelectionCb(Widget, XtPointer which, XtPointer) {
  // The filter changes only when a prompt's text is taken: Cancel leaves the one in force.
  if (reinterpret_cast<long>(which) == 1)
    job_list.setFilter(old_job_filter);
}

void JobSelect(Widget, XtPointer code_p, XtPointer) {
  const int code = static_cast<int>(reinterpret_cast<long>(code_p));
  // Must be read before setFilter below, or the filter in force would be lost and a failed parse
  // could not restore it.
  old_job_filter = job_list.filter();
  // These codes need no text, so they are applied at once without a prompt.
  if (code >= 7 && code <= 9) {
    zqlists::Messages m;
    job_list.setFilter(code);
    const int ok = job_list.parseQueryParms(nullptr, m);
    show_list_messages(m);
    if (ok) JobRefresh(nullptr, nullptr, nullptr);
    else job_list.setFilter(old_job_filter);
    return;
  }
  struct Prompt {
    int title_number;
    const char* title;
    int label, help;
    // Points into job_list, so the prompt opens with the text last kept there for that kind of
    // selection.
    const std::string* dflt;
  };
  Prompt p;
  if (code >= 0 && code <= 2) p = {52, "Select by User", 74, 86, &job_list.user_text};
  else if (code >= 3 && code <= 5) p = {53, "Select by Machine", 75, 87, &job_list.host_text};
  else if (code == 6) p = {55, "By Job ID", 76, 88, &job_list.step_text};
  else if (code >= 10 && code <= 12) p = {54, "Select by Group", 173, 174, &job_list.group_text};
  else return;
  // job_select_text receives only the typed text, so the code must be stored before the prompt can
  // answer.
  pending_job_code = code;
  tkPrompt(toplevel, p.label, p.dflt->c_str(), job_select_text, nullptr,
           reinterpret_cast<XtPointer>(1L), cat_text(34, p.title_number, p.title), p.help);
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) { show_list_messages(job_list.showQueryParms()); }

void JobSetSort(Widget, XtPointer, XtPointer) { tkCreate_JobSort_Window(); }

namespace {

// The keys accepted here are those of the table in JobShowSort without its -1 entry; a new key
// belongs in both places.
bool job_key_known(int key) {
  switch (key) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 13: case 16: case 17: case 18:
      return true;
    default:
      return false;
  }
}

void job_resort(int key, bool primary) {
  // Read before the resort, which may give each position another record.
  const std::vector<std::string> kept = selected_steps();
  zqlists::Messages m;
  job_list.resort(last_job_key, last_job_key2, m);
  // The dispatch order and "no sort" come from the query itself: the list is asked again.
  if (key == 18 || (primary && key == 16)) {
    // Key 18 comes here in either role but 16 only as the primary; a secondary 16 is handled by
    // the redraw below.
    show_list_messages(m);
    JobRefresh(nullptr, nullptr, nullptr);
    return;
  }
  show_list_messages(m);
  show_job_lines(kept);
}

}  // namespace

namespace {
void job_key(int key, bool primary) {
  // A reference, so that the assignment below updates the right key before job_resort reads both.
  // Choosing the same key again does nothing, and an unknown key leaves the stored one alone.
  int& last = primary ? last_job_key : last_job_key2;
  if (key == last) return;
  if (!job_key_known(key)) {
    xzorq_dprintf(0x100000, "unknown called\n");
    return;
  }
  last = key;
  xzorq_dprintf(0x100000, primary ? "JobSort by (%d)\n" : "Secondary JobSort by (%d)\n", key);
  job_resort(key, primary);
}
}  // namespace

void JobSort(int key) { job_key(key, true); }
void JobSort2(int key) { job_key(key, false); }

void JobShowSort(Widget, XtPointer, XtPointer) {
  struct Key {
    int key;
    int n1;
    const char* primary;
    int n2;
    const char* secondary;
  };
  static const Key keys[] = {
      {0, 13, "Job Sort - Primary:  job owner\n", 25, "Job Sort - Secondary:  job owner\n"},
      {1, 14, "Job Sort - Primary:  submission time\n", 26, "Job Sort - Secondary:  submission time\n"},
      {2, 15, "Job Sort - Primary:  usage\n", 27, "Job Sort - Secondary:  usage\n"},
      {3, 17, "Job Sort - Primary:  class\n", 29, "Job Sort - Secondary:  class\n"},
      {4, 19, "Job Sort - Primary:  submitting machine\n", 31, "Job Sort - Secondary:  submitting machine\n"},
      {5, 16, "Job Sort - Primary:  priority\n", 28, "Job Sort - Secondary:  priority\n"},
      {8, 20, "Job Sort - Primary:  state\n", 32, "Job Sort - Secondary:  state\n"},
      {13, 21, "Job Sort - Primary:  running machine\n", 33, "Job Sort - Secondary:  running machine\n"},
      {16, 12, "Job Sort - no sort\n", 36, "Job Sort - Secondary:  no sort\n"},
      {17, 18, "Job Sort - Primary:  group\n", 30, "Job Sort - Secondary:  group\n"},
      {18, 22, "Job Sort - Primary:  dispatch order\n", 34, "Job Sort - Secondary:  dispatch order\n"},
      {-1, 23, "Job Sort - Primary:  none\n", 35, "Job Sort - Secondary:  none\n"},
  };
  auto find = [](int k) -> const Key* {
    for (const Key& x : keys)
      if (x.key == k) return &x;
    return nullptr;
  };
  // Asks the list itself, so keys set from the resources are reported too. With primary 5 and
  // secondary 0 it prints messages 16 and 25; a key outside the table is printed as its number.
  const int p = job_list.sortPrimary(), s = job_list.sortSecondary();
  if (const Key* k = find(p))
    xzorq_dprintf(0x81, "%s", cat_text(33, k->n1, k->primary));
  else
    xzorq_dprintf(0x81, 33, 24, "Job Sort - Primary:  unknown %1$ld\n", static_cast<long>(p));
  if (const Key* k = find(s))
    xzorq_dprintf(0x81, "%s", cat_text(33, k->n2, k->secondary));
  else
    xzorq_dprintf(0x81, 33, 37, "Job Sort - Secondary:  unknown %d\n", s);
}

namespace {

// The widths and headings of one pane's columns from their resources ("jobid_len",
// "jobid_label", ...), the built-in ones where none is set.
zqlists::ColumnSettings read_columns(const zqlists::ColumnInfo& (*info)(int), int count) {
  std::vector<int> widths(static_cast<size_t>(count));
  std::vector<String> labels(static_cast<size_t>(count));
  std::vector<std::string> names;
  // The reserve is required: the resource records keep pointers into these strings, and a
  // reallocation would leave them dangling. Each column stores four, a name and a class for both
  // its width and its label, so 10 columns need 40.
  names.reserve(static_cast<size_t>(count) * 4);
  std::vector<XtResource> ints, texts;
  auto keep = [&](const std::string& s) {
    names.push_back(s);
    return const_cast<char*>(names.back().c_str());
  };
  // By X convention a resource's class is its name with a capital first letter: "jobid_len" gives
  // "Jobid_len".
  auto class_of = [](std::string s) {
    s[0] = static_cast<char>(toupper(static_cast<unsigned char>(s[0])));
    return s;
  };
  for (int i = 0; i < count; ++i) {
    const zqlists::ColumnInfo& c = info(i);
    // Each offset is counted from the start of the widths array, so column i is written to
    // widths[i]. With XtRImmediate the address field holds the default width itself, not a pointer
    // to it.
    ints.push_back(XtResource{keep(c.len_resource), keep(class_of(c.len_resource)), const_cast<char*>(XtRInt),
                              sizeof(int), static_cast<Cardinal>(i * sizeof(int)), const_cast<char*>(XtRImmediate),
                              reinterpret_cast<XtPointer>(static_cast<long>(c.default_width))});
    texts.push_back(XtResource{keep(c.label_resource), keep(class_of(c.label_resource)),
                               const_cast<char*>(XtRString), sizeof(String),
                               static_cast<Cardinal>(i * sizeof(String)), const_cast<char*>(XtRString),
                               const_cast<char*>(c.default_label)});
  }
  XtGetApplicationResources(toplevel, widths.data(), ints.data(), static_cast<Cardinal>(ints.size()), nullptr, 0);
  XtGetApplicationResources(toplevel, labels.data(), texts.data(), static_cast<Cardinal>(texts.size()), nullptr, 0);
  zqlists::ColumnSettings out;
  out.width = widths;
  // Copied into strings of the settings' own, a null label becoming an empty one.
  for (String l : labels) out.label.emplace_back(l ? l : "");
  return out;
}

}  // namespace

void init_list_columns() {
  zqlists::ColumnSettings jobs = read_columns(zqlists::jobColumnInfo, zqlists::JOB_COLUMNS);
  show_list_messages(zqlists::checkJobColumns(jobs, MyName.c_str()));
  // Replaces the whole list object, with its filter, texts and sort keys, so this has to run
  // before the first JobRefresh sets them.
  job_list = zqlists::JobList(jobs);
  zqlists::ColumnSettings machines = read_columns(zqlists::machineColumnInfo, zqlists::MACHINE_COLUMNS);
  show_list_messages(zqlists::checkMachineColumns(machines, MyName.c_str()));
  machine_list = zqlists::MachineList(machines);
}
