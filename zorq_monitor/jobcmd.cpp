// The job pane's actions: the sender that turns a tool's argument vector and the selected
// steps into commands, the per-step access checks, and the Actions and Admin entries that
// use them (cancel, hold, priority, preemption, modify prompts, unbind, move, favour).
//
// The checks here only spare commands that are sure to be refused: the tools and the daemons
// make the decision. The selection is copied when an entry is chosen, so that a refresh while
// a question is open does not change which steps the answer acts on.
#include <strings.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>

#include <deque>
#include <optional>
#include <sstream>

#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"
#include "zqapi/util/Version.h"

namespace {

constexpr uint64_t kShown = 0x81;

// The selection as the entry saw it: one slot per selected line, empty when the line has no
// record (the list keeps its lines after a failed query).
std::vector<std::optional<zqlists::Proc>> selection;

std::string job_id(const zqlists::Proc& p) {
  return p.schedd_host + "." + std::to_string(p.job_number);
}

// ---- one-by-one commands, a bounded number at a time ----
std::deque<std::vector<std::string>> waiting;
int running = 0;
int most_running = 0;

void start_waiting();

void one_done(XwCompletion* c) {
  delete c;
  --running;
  start_waiting();
}

void start_waiting() {
  while (running < kMaxJobCommands && !waiting.empty()) {
    std::vector<std::string> argv = std::move(waiting.front());
    waiting.pop_front();
    auto* c = new XwCompletion{one_done};
    // A tool that could not start never completes: it takes no place of the running ones.
    if (!tkSystem(argv, c)) {
      delete c;
      continue;
    }
    ++running;
    if (running > most_running) most_running = running;
  }
}

void run_one(std::vector<std::string> argv) {
  xzorq_dprintf(kGuiDebug, "The command to be called is %s\n", joined_words(argv).c_str());
  waiting.push_back(std::move(argv));
  start_waiting();
}

void refresh_cb(XtPointer, XtIntervalId*) { JobRefresh(nullptr, nullptr, nullptr); }
void refresh_later(unsigned long ms) { XtAppAddTimeOut(AppContext, ms, refresh_cb, nullptr); }

bool read_selection() {
  selection.clear();
  int* pos = nullptr;
  int n = 0;
  if (!XmListGetSelectedPos(job_status, &pos, &n)) return false;
  for (int i = 0; i < n; ++i) {
    const zqlists::Proc* p = job_list.procOfLine(static_cast<size_t>(pos[i] - 1));
    selection.push_back(p ? std::optional<zqlists::Proc>(*p) : std::nullopt);
  }
  XtFree(reinterpret_cast<char*>(pos));
  return !selection.empty();
}

bool need_selection() {
  if (read_selection()) return true;
  xzorq_dprintf(kShown, 33, 125, "2539-009 No jobs are selected.\n");
  return false;
}

void destroy_dialog(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

// Asks the question when the prompt resource is on, else goes on at once. The dialogue goes
// once answered, so that an earlier one never answers for a later entry.
void confirm(int title_number, const char* title, int text_number, const char* text,
             XtCallbackProc yes, XtPointer data) {
  if (!app_data.prompt) {
    yes(nullptr, data, nullptr);
    return;
  }
  Widget d = tkQuestionDialogue(toplevel, "verify", cat_text(34, title_number, title),
                                cat_text(34, text_number, text), yes, data, nullptr, nullptr);
  XtAddCallback(d, XmNokCallback, destroy_dialog, nullptr);
  XtAddCallback(d, XmNcancelCallback, destroy_dialog, nullptr);
}

}  // namespace

// ---- access checks ----
bool cmdJobAccess(const zqlists::Proc* p, int kind) {
  if (p == nullptr) {
    xzorq_dprintf(kShown, 33, 161, "2539-051 Access to this job is denied.\n");
    return false;
  }
  if (this_user.is_admin) return true;
  auto listed = [](const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
      if (x == s) return true;
    return false;
  };
  switch (kind) {
    case 1:
      if (this_user.name == p->owner_name) return true;
      xzorq_dprintf(kShown, 33, 162, "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                    static_cast<long>(p->job_number), static_cast<long>(p->step_number));
      return false;
    case 4:
      return this_user.class_admin && listed(this_user.admin_classes, p->class_name);
    case 8:
      return this_user.group_admin && listed(this_user.admin_groups, p->group);
    default:
      return false;
  }
}

bool check_status(int check, size_t index) {
  const zqlists::Proc* p = index < selection.size() && selection[index] ? &*selection[index] : nullptr;
  switch (check) {
    case CHECK_OWNER:
      return cmdJobAccess(p, 1);
    case CHECK_ADMIN:
      // A line without its record is not read, under every check.
      if (p == nullptr) return cmdJobAccess(p, 1);
      if (this_user.is_admin) return true;
      xzorq_dprintf(kShown, 33, 188, "2539-080 You are not a Zorqen Administrator.\n\tYou cannot access Job %s.%d.%d.\n",
                    p->schedd_host.c_str(), p->job_number, p->step_number);
      return false;
    case CHECK_OWNER_OR_ADMIN:
      if (p == nullptr) return cmdJobAccess(p, 1);
      if (cmdJobAccess(p, 4) || cmdJobAccess(p, 8) || cmdJobAccess(p, 1)) return true;
      xzorq_dprintf(kShown, 33, 189,
                    "2539-081 You do not have the needed admin privileges and you do not own this job.\n"
                    "\tYou cannot access Job %s.%d.%d.\n",
                    p->schedd_host.c_str(), p->job_number, p->step_number);
      return false;
    default:
      return false;
  }
}

// ---- the sender ----
void cmdSendJobCommand(std::vector<std::string> argv, bool with_ids, bool require_valid, int check) {
  argv.insert(argv.end(), X_option.begin(), X_option.end());
  size_t admitted = 0;
  if (with_ids) {
    for (size_t i = 0; i < selection.size(); ++i) {
      if (!check_status(check, i)) continue;
      argv.push_back(selection[i]->stepId());
      ++admitted;
    }
  }
  if (require_valid && admitted == 0) {
    xzorq_dprintf(kShown, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
    return;
  }
  xzorq_dprintf(kGuiDebug, "The command to be called is %s\n", joined_words(argv).c_str());
  tkSystem(argv, nullptr);
}

namespace {
// One command per admitted step: the words, then the cluster option and the step id, or (for
// a move) the job id alone.
void send_one_by_one(const std::vector<std::string>& argv, bool require_selection, int check, bool job_ids) {
  if (require_selection && selection.empty()) {
    xzorq_dprintf(kShown, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
    return;
  }
  for (size_t i = 0; i < selection.size(); ++i) {
    if (!check_status(check, i)) continue;
    std::vector<std::string> one = argv;
    if (!job_ids) one.insert(one.end(), X_option.begin(), X_option.end());
    one.push_back(job_ids ? job_id(*selection[i]) : selection[i]->stepId());
    run_one(std::move(one));
  }
}
}  // namespace

void cmdSendJob1by1Command(const std::vector<std::string>& argv, bool require_selection, int check) {
  send_one_by_one(argv, require_selection, check, false);
}

void cmdSendJob1by1(const std::vector<std::string>& argv, bool require_selection, int check) {
  send_one_by_one(argv, require_selection, check, true);
}

std::vector<std::string> selected_step_ids(bool& any_selected) {
  any_selected = read_selection();
  std::vector<std::string> ids;
  for (size_t i = 0; i < selection.size(); ++i) {
    if (!selection[i]) {
      cmdJobAccess(nullptr, 1);
      continue;
    }
    ids.push_back(selection[i]->stepId());
  }
  return ids;
}

bool job_has_selection() { return need_selection(); }

int job_commands_most_running() { return most_running; }
int job_commands_waiting() { return static_cast<int>(waiting.size()) + running; }

// ---- the simple actions: one question, one tool ----
namespace {

struct SimpleAction {
  int title_number;
  const char* title;
  int text_number;
  const char* text;
  std::vector<std::string> argv;
  bool one_by_one;
  int check;
};

// Index: Cancel 0; Hold 1, Syshold 2, Release 3; preemption types at 10 + type.
const SimpleAction* simple_action(int which) {
  static const SimpleAction cancel{66, "Cancel Job", 7, "Cancel selected jobs. Are you sure?", {"zqcancel"}, false,
                                   CHECK_OWNER_OR_ADMIN};
  static const SimpleAction hold[] = {
      {67, "Hold", 8, "Place selected jobs in HOLD.  Are you sure?", {"zqhold"}, false, CHECK_OWNER_OR_ADMIN},
      {67, "Hold", 9, "Place selected jobs in System HOLD.  Are you sure?", {"zqhold", "-s"}, false, CHECK_ADMIN},
      {67, "Hold", 10, "Release selected jobs from HOLD.  Are you sure?", {"zqhold", "-r"}, false,
       CHECK_OWNER_OR_ADMIN},
  };
  static const SimpleAction preempt[] = {
      /* 1 */ {125, "Control Preemption", 118, "Preempt selected jobs.  Are you sure?", {"zqpreempt"}, true, CHECK_ADMIN},
      /* 2 */ {125, "Control Preemption", 119, "Resume selected preempted jobs.  Are you sure?", {"zqpreempt", "-r"},
               true, CHECK_ADMIN},
      /* 3 */ {125, "Control Preemption", 120, "Prevent preemption of selected job.  Are you sure?",
               {"zqmodify", "-x99"}, false, CHECK_ADMIN},
      /* 4 */ {125, "Control Preemption", 131, "Undo prevent preemption of selected job.  Are you sure?",
               {"zqmodify", "-x", "1"}, false, CHECK_ADMIN},
      /* 5 */ {125, "Control Preemption", 120, "Prevent preemption of selected job.  Are you sure?",
               {"zqmodify", "-p", "nopreempt"}, false, CHECK_ADMIN},
      /* 6 */ {125, "Control Preemption", 131, "Undo prevent preemption of selected job.  Are you sure?",
               {"zqmodify", "-p", "preempt"}, false, CHECK_ADMIN},
  };
  static const SimpleAction by_method[] = {
      /* 10 */ {125, "Control Preemption", 135, "Preempt selected jobs using suspend.  Are you sure?",
                {"zqpreempt", "-m", "su"}, true, CHECK_ADMIN},
      /* 11 */ {125, "Control Preemption", 136, "Preempt selected jobs using vacate.  Are you sure?",
                {"zqpreempt", "-m", "vc"}, true, CHECK_ADMIN},
      /* 12 */ {125, "Control Preemption", 137, "Preempt selected jobs using remove.  Are you sure?",
                {"zqpreempt", "-m", "rm"}, true, CHECK_ADMIN},
      /* 13 */ {125, "Control Preemption", 138, "Preempt selected jobs using system hold.  Are you sure?",
                {"zqpreempt", "-m", "sh"}, true, CHECK_ADMIN},
      /* 14 */ {125, "Control Preemption", 139, "Preempt selected jobs using user hold.  Are you sure?",
                {"zqpreempt", "-m", "uh"}, true, CHECK_ADMIN},
  };
  if (which == 0) return &cancel;
  if (which >= 1 && which <= 3) return &hold[which - 1];
  if (which >= 11 && which <= 16) return &preempt[which - 11];
  if (which >= 20 && which <= 24) return &by_method[which - 20];
  return nullptr;
}

void really_simple(Widget, XtPointer which, XtPointer) {
  const SimpleAction* a = simple_action(static_cast<int>(reinterpret_cast<long>(which)));
  if (a == nullptr) return;
  if (a->one_by_one)
    cmdSendJob1by1Command(a->argv, true, a->check);
  else
    cmdSendJobCommand(a->argv, true, true, a->check);
  refresh_later(1000);
}

void start_simple(int which) {
  const SimpleAction* a = simple_action(which);
  if (a == nullptr || !need_selection()) return;
  confirm(a->title_number, a->title, a->text_number, a->text, really_simple,
          reinterpret_cast<XtPointer>(static_cast<long>(which)));
}

}  // namespace

void JobCancel(Widget, XtPointer, XtPointer) { start_simple(0); }

void JobHold(Widget, XtPointer type, XtPointer) {
  const long t = reinterpret_cast<long>(type);
  if (t >= 0 && t <= 2) start_simple(static_cast<int>(t) + 1);
}

void JobModify(Widget, XtPointer type_p, XtPointer) {
  const long type = reinterpret_cast<long>(type_p);
  const int which = type >= 1 && type <= 6 ? static_cast<int>(type) + 10
                    : type >= 10 && type <= 14 ? static_cast<int>(type) + 10
                                               : -1;
  if (which < 0 || !need_selection()) return;
  // One step at a time: the question names "the selected job".
  if (app_data.prompt && type >= 3 && type <= 6 && selection.size() > 1) {
    xzorq_dprintf(kShown, 33, 286,
                  "2539-199 More than one job is selected.  Select only one and rerun the command.\n");
    return;
  }
  start_simple(which);
}

void JobUnBind(Widget, XtPointer, XtPointer) {
  if (!need_selection()) return;
  cmdSendJobCommand({"zqbind", "-r"}, true, true, CHECK_OWNER);
  refresh_later(1000);
}

// ---- priority ----
namespace {

void priority_cb(const std::string& text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    cmdSendJobCommand({"zqprio", text}, true, true, CHECK_OWNER);
  else
    cmdSendJobCommand({"zqprio", "-p", text}, true, true, CHECK_OWNER);
  refresh_later(1000);
}

void priority_prompt(Widget, XtPointer, XtPointer) {
  tkPrompt(toplevel, 73, "", priority_cb, tkDgto, reinterpret_cast<XtPointer>(1L),
           cat_text(34, 51, "Priority"), 85);
}

}  // namespace

void JobPriority(Widget, XtPointer, XtPointer) {
  if (!need_selection()) return;
  confirm(65, "Actions", 6, "Change priority on selected jobs?", priority_prompt, nullptr);
}

// ---- checkpoint: not offered by this release ----
void JobCkpt(Widget, XtPointer, XtPointer) {
  if (read_selection())
    xzorq_dprintf(kShown, 1, 79, "%1$s: 2512-049 Version %2$s of Zorqen for Linux does not support %3$s.\n",
                  MyName.c_str(), zq_release(), "checkpointing jobs");
  else
    xzorq_dprintf(kShown, 33, 125, "2539-009 No jobs are selected.\n");
  refresh_later(7000);
}

// ---- the modify prompts ----
namespace {

enum Filter { DIGITS, SIGNED, TEXT };
struct ModifyRow {
  int title_number;
  const char* title;
  int label, help;
  Filter filter;
  const char* option;
  const char* prefix;  // the keyword before the value, or null
  const char* suffix;
};
const ModifyRow kModifyRows[] = {
    {113, "Consumable Cpus", 231, 232, DIGITS, "-c", nullptr, nullptr},
    {114, "Consumable Memory", 233, 234, DIGITS, "-m", nullptr, nullptr},
    {127, "Class Name", 250, 251, TEXT, "-C", nullptr, nullptr},
    {128, "Account Number", 252, 253, TEXT, "-a", nullptr, nullptr},
    {159, "Modify Grallix Size", 281, 282, TEXT, "-k", "gx_size=", ""},
    {160, "Modify Grallix Shape", 283, 284, TEXT, "-k", "gx_shape=", ""},
    {161, "Modify Grallix Connection", 285, 286, TEXT, "-k", "gx_connection=", ""},
    {162, "Modify Grallix Rotate", 287, 288, TEXT, "-k", "gx_rotate=", ""},
    {163, "Modify Grallix Partition", 289, 290, TEXT, "-k", "gx_partition=", ""},
    {179, "Modify Grallix Requirement", 292, 307, TEXT, "-k", "gx_requirements=(", ")"},
    {129, "Extendd Wallclock limits", 254, 255, SIGNED, "-W", nullptr, nullptr},
    {140, "Modify Job Priority", 261, 260, SIGNED, "-s", nullptr, nullptr},
};

int modify_row = -1;  // the row whose prompt is open

void modify_cb(const std::string& text) {
  if (modify_row < 0 || modify_row >= static_cast<int>(std::size(kModifyRows))) return;
  const ModifyRow& r = kModifyRows[modify_row];
  // The value is one argument whatever it holds, an empty one included.
  const std::string value = r.prefix ? r.prefix + text + r.suffix : text;
  cmdSendJob1by1Command({"zqmodify", r.option, value}, true, CHECK_OWNER);
  refresh_later(1000);
}

}  // namespace

void JobModifyPrompt(Widget, XtPointer row_p, XtPointer) {
  const long row = reinterpret_cast<long>(row_p);
  if (row < 0 || row >= static_cast<long>(std::size(kModifyRows)) || !need_selection()) return;
  modify_row = static_cast<int>(row);
  const ModifyRow& r = kModifyRows[row];
  XtCallbackProc filter = r.filter == TEXT ? tkAscio : tkDgto;
  XtPointer data = reinterpret_cast<XtPointer>(r.filter == SIGNED ? 1L : 0L);
  tkPrompt(toplevel, r.label, "", modify_cb, filter, data, cat_text(34, r.title_number, r.title), r.help);
}

// ---- move to another cluster ----
std::string choice_value(XtPointer call) {
  auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(call);
  char* text = nullptr;
  if (cbs && cbs->value) XmStringGetLtoR(cbs->value, XmFONTLIST_DEFAULT_TAG, &text);
  std::string value = text ? text : "";
  XtFree(text);
  return value;
}

namespace {

void move_cb(Widget w, XtPointer, XtPointer call) {
  const std::string cluster = choice_value(call);
  XtDestroyWidget(XtParent(w));
  if (cluster.empty()) return;
  cmdSendJob1by1({"zqmovejob", "-C", cluster, "-j"}, true, CHECK_ADMIN);
  refresh_later(1000);
}

void move_no_match(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

void JobMove(Widget, XtPointer, XtPointer) {
  if (!need_selection()) return;
  if (config_info.cluster_names.size() <= 1) {
    xzorq_dprintf(kShown, 33, 315, "Only one cluster is configured.\n");
    return;
  }
  std::vector<std::string> targets;
  for (const std::string& c : config_info.cluster_names)
    if (!same_name(c, config_info.local_cluster)) targets.push_back(c);
  tkCreateChoicesBox(toplevel, cat_text(34, 145, "Select Target Cluster"), "cluster_select",
                     cat_text(34, 144, "Move Job to Another Cluster"), targets, move_cb, move_no_match, 267, true,
                     nullptr, false, nullptr);
}

// ---- favouring users and jobs ----
namespace {

int JobOrderUserSelection = 0;

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void cmdJobOrderUser(const std::string& users, int type) {
  if (!Is_Administrator) {
    xzorq_dprintf(kShown, 33, 166, "2539-057 Only the Zorqen administrator may order users.\n");
    return;
  }
  std::vector<std::string> argv{"zqfavoruser", "-q"};
  if (type == 0) {
    xzorq_dprintf(kShown, 33, 95, "Favoring users: %s\n", users.c_str());
  } else if (type == 1) {
    xzorq_dprintf(kShown, 33, 96, "Removing favor from users: %s\n", users.c_str());
    argv.push_back("-u");
  } else {
    xzorq_dprintf(kShown, 33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n",
                  static_cast<long>(type));
    return;
  }
  for (std::string& w : words_of(users)) argv.push_back(std::move(w));
  cmdSendJobCommand(argv, false, false, 0);
}

void order_user_cb(const std::string& text) {
  if (text.empty()) {
    xzorq_dprintf(kShown, 33, 135, "No user specified.  Order user not performed\n");
    return;
  }
  cmdJobOrderUser(text, JobOrderUserSelection);
  refresh_later(1000);
}

}  // namespace

void JobOrderUser(Widget, XtPointer type, XtPointer) {
  if (!Is_Administrator) {
    xzorq_dprintf(kShown, 33, 136, "2539-020 Only the Zorqen administrator may order users\n");
    return;
  }
  JobOrderUserSelection = static_cast<int>(reinterpret_cast<long>(type));
  tkPrompt(toplevel, 77, "", order_user_cb, tkAscio, nullptr, cat_text(34, 56, "Order by User"), 89);
}

void JobOrderProc(Widget, XtPointer type_p, XtPointer) {
  const int type = static_cast<int>(reinterpret_cast<long>(type_p));
  if (read_selection()) {
    if (!Is_Administrator) {
      xzorq_dprintf(kShown, 33, 164, "2539 -054 Only the Zorqen administrator may order jobs.\n");
    } else if (type == 0 || type == 1) {
      if (type == 0)
        xzorq_dprintf(kShown, 33, 92, "Favoring jobs:\n");
      else
        xzorq_dprintf(kShown, 33, 93, "Removing favor from jobs:\n");
      std::vector<std::string> argv{"zqfavorjob", "-q"};
      if (type == 1) argv.push_back("-u");
      cmdSendJobCommand(argv, true, true, CHECK_ADMIN);
      for (const std::optional<zqlists::Proc>& p : selection)
        if (p)
          xzorq_dprintf(kShown, 33, 94, "   Job %1$s.%2$ld.%3$ld\n", p->schedd_host.c_str(),
                        static_cast<long>(p->job_number), static_cast<long>(p->step_number));
    } else {
      xzorq_dprintf(kShown, 33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n",
                    static_cast<long>(type));
      return;
    }
  }
  refresh_later(1000);
}
