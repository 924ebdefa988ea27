/*
 * Edits a job held as a doubly linked list of Proc steps, with First_Proc at its head and
 * BuilderProcs on the step last created. Setters take text or a numeric code, check it and store
 * it through cur(), while the job name, cluster list and script go to First_Proc. Shared helpers
 * such as setText, setItem and setWord do the screening, and refusals reach the user through
 * report or a dialog. Many refusals also set found_errors, but not all do. Some checks compare
 * against what the window shows at that moment, not against stored values, so the order in which
 * fields are filled affects their outcome.
 */
#include "zorq_monitor/builder/Builder.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a null pointer into an empty string, which is why passing null to a plain text setter
// clears its field.
std::string text(const char* t) { return t ? std::string(t) : std::string(); }

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7f can hold.
std::string lowerCopy(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsNoCase(const std::string& a, const char* b) { return lowerCopy(a) == lowerCopy(b); }

// Tab, newline and DEL all count as control characters. Iterating as unsigned char keeps bytes
// from 0x80 up out of the first test, so accented or UTF-8 text passes.
bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A decimal number: digits with an optional fraction, blanks around it allowed.
bool isNumber(const std::string& s) {
  // Only the blanks at both ends are dropped; a blank inside the number stops the scan below and
  // fails it. For " 12.5 " b is 1 and e is 4, which leaves "12.5".
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  const std::string v = s.substr(b, e - b + 1);
  size_t i = 0, digits = 0;
  while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point, so "5." and ".5" pass while "."
  // fails. A sign or any other leftover character leaves i short of the end.
  return digits > 0 && i == v.size();
}

// Whole numbers separated by blanks.
bool isNumberList(const std::string& s) {
  // Stays false for empty or all-blank text, so such text is not a list. "1 22" passes; "1,2"
  // fails at the comma.
  bool any = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    size_t e = s.find(' ', i);
    if (e == std::string::npos) e = s.size();
    for (size_t k = i; k < e; ++k)
      if (!isdigit(static_cast<unsigned char>(s[k]))) return false;
    any = true;
    i = e;
  }
  return any;
}

// Stricter than isNumber: blanks, signs, a decimal point and empty text are all refused.
bool onlyDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isdigit(c)) return false;
  return true;
}

// Selects the check setItem makes: PLAIN has none beyond the control character test, NUMBER takes
// one decimal number, QUOTED refuses a double quote, and NUMBERS takes blank-separated whole
// numbers.
enum ItemKind { PLAIN = 0, NUMBER = 1, QUOTED = 2, NUMBERS = 3 };

}  // namespace

// Expands a printf-like template from strings alone, so callers convert numbers with
// std::to_string first. Both %s and %d insert the argument text as it is. Inserted text is not
// scanned again, so a percent sign typed by the user stays literal.
std::string zqb_format(const char* tmpl, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (const char* p = tmpl; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* q = p + 1;
    // Without a position the directive takes the argument after the last one used. "%2$s" gives n
    // = 2 and index 1, and a plain "%s" after it would take index 2.
    size_t index = next;
    if (isdigit(static_cast<unsigned char>(*q))) {
      const char* d = q;
      size_t n = 0;
      while (isdigit(static_cast<unsigned char>(*d))) n = n * 10 + static_cast<size_t>(*d++ - '0');
      // Digits count as a position only when a dollar sign follows. Otherwise q stays on the first
      // digit, and the percent sign and the digits are copied out as ordinary text.
      if (*d == '$') {
        index = n - 1;
        q = d + 1;
      }
    }
    while (*q == 'l') ++q;
    if (*q == 's' || *q == 'd') {
      // A position past the end of args inserts nothing. "%0$s" ends up here too, because n - 1
      // wraps around to the largest size_t.
      if (index < args.size()) out += args[index];
      next = index + 1;
      p = q;
    } else if (*q == '%') {
      out += '%';
      p = q;
    } else {
      // An unknown directive keeps its percent sign; p has not moved, so the characters after it
      // are copied by the following rounds.
      out += *p;
    }
  }
  return out;
}

// Carries over only these settings to a following step. The rest of the new step, such as its
// executable, limits and network fields, keeps the defaults from Init_Proc, so a new Proc member
// is not inherited unless it is added here.
void inheritProc(Proc& step, const Proc& before) {
  step.notification = before.notification;
  step.checkpoint = before.checkpoint;
  step.restart = before.restart;
  step.restart_from_ckpt = before.restart_from_ckpt;
  step.restart_on_same_nodes = before.restart_on_same_nodes;
  step.coschedule = before.coschedule;
  step.job_type_code = before.job_type_code;
  step.job_type = before.job_type;
}

// A null u makes the builder allocate its own BuilderUi, and owns_ui_ records that so the
// destructor deletes only that one; a caller's object must outlive the builder. The list starts
// with one step, so First_Proc and BuilderProcs are set from here on.
Builder::Builder(BuilderUi* u, BuilderEnv e) : ui(u ? *u : *new BuilderUi), env(std::move(e)) {
  owns_ui_ = u == nullptr;
  First_Proc = BuilderProcs = new Proc;
  Init_Proc(*First_Proc);
  // Filled in only when the caller gave no function, because cmdSetWorkdir calls change_directory
  // without testing it.
  if (!env.change_directory) env.change_directory = [](const char* p) { return ::chdir(p); };
  // The default geometry check is a replaceable hook, consulted by cmdSetTaskGeometry. It captures
  // this, so it must not be called after the builder is gone.
  build_check_geometry = [this](Proc&, const std::string& t) { return checkGeometry(t, 0); };
}

Builder::~Builder() {
  for (Proc* p = First_Proc; p;) {
    // The link has to be read before the step is deleted.
    Proc* n = p->next;
    delete p;
    p = n;
  }
  if (owns_ui_) delete &ui;
}

// The flags keep a given dialog from showing again for the same problem. Clearing them lets each
// one appear once more.
void Builder::resetDialogFlags() {
  saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 =
      saw_XEMSG118 = saw_XINFO125 = 0;
}

// Resets all settings of a step to their defaults but keeps its links, so it can be used on a step
// already in the list without cutting off its neighbours.
void Builder::Init_Proc(Proc& p) {
  Proc* next = p.next;
  Proc* prev = p.prev;
  p = Proc{};
  p.next = next;
  p.prev = prev;
}

// Adds a step directly after the current one and makes it current. With steps A and C and A
// current, the new B gives A, B, C. First_Proc stays the head, since insertion is always behind an
// existing step.
Proc* Builder::create_next_proc() {
  Proc* before = BuilderProcs;
  auto* p = new Proc;
  Init_Proc(*p);
  // Must follow Init_Proc, which would wipe the inherited settings again.
  inheritProc(*p, *before);
  p->prev = before;
  p->next = before->next;
  // The old successor has to be relinked before before->next is overwritten, since that pointer is
  // the only way to reach it here.
  if (before->next) before->next->prev = p;
  before->next = p;
  BuilderProcs = p;
  ++Total_Num_Steps;
  ++Step_Num;
  return p;
}

// Returns to a single step with default settings, keeping only the job type of the first step.
// Pointers to any later step are invalid afterwards.
void Builder::fresh_procs() {
  for (Proc* p = First_Proc->next; p;) {
    Proc* n = p->next;
    delete p;
    p = n;
  }
  // Saved before Init_Proc resets it, and put back at the end through cmdSetJobType so that the
  // type name is set along with the code.
  const int code = First_Proc->job_type_code;
  // The links are cleared by hand because Init_Proc preserves them, and next still points at a
  // deleted step.
  First_Proc->next = First_Proc->prev = nullptr;
  Init_Proc(*First_Proc);
  Total_Num_Steps = Step_Num = 1;
  // BuilderProcs may still point at a deleted step, so it has to move to the head before
  // cmdSetJobType writes through cur().
  BuilderProcs = First_Proc;
  cmdSetJobType(code);
}

void Builder::report(int number, const std::string& t, int set) { ui.message(set, number, t); }

// Common gate for text going into a field. Null passes and later becomes empty text. On refusal
// the message names only the keyword, leaving the unprintable value out, and the caller must
// return without touching its field.
bool Builder::fitValue(const char* keyword, const char* t) {
  if (t == nullptr || !hasControl(t)) return true;
  report(0, zqb_format("The value of %1$s holds a line end or another control character.  It is "
                       "ignored.\n",
                       {keyword}));
  found_errors = 1;
  return false;
}

void Builder::setText(std::string& field, const char* keyword, const char* t) {
  if (!fitValue(keyword, t)) return;
  field = text(t);
}

// Stores text that must suit its kind. Empty text skips the number checks and clears the field,
// while a refused value leaves the earlier one in place. Accepted numbers keep their typed form,
// blanks included.
void Builder::setItem(std::string& field, const char* keyword, const char* t, int kind) {
  if (!fitValue(keyword, t)) return;
  const std::string v = text(t);
  if (!v.empty() && (kind == NUMBER || kind == NUMBERS) &&
      !(kind == NUMBER ? isNumber(v) : isNumberList(v))) {
    report(0, zqb_format("%1$s, %2$s, is not a number.  It is ignored.\n", {keyword, v}));
    found_errors = 1;
    return;
  }
  if (kind == QUOTED && v.find('"') != std::string::npos) {
    report(0, zqb_format("%1$s, %2$s, may not hold a double quote.  It is ignored.\n",
                         {keyword, v}));
    found_errors = 1;
    return;
  }
  field = v;
}

// Shows an error dialog at most once per flag, opening the window it belongs to first. When the
// flag is already set nothing happens, and found_errors is not touched either.
void Builder::oneDialog(int& flag, const char* open, int number, const std::string& t) {
  if (flag) return;
  flag = 1;
  ui.openDialog(open);
  ui.dialog("error", open, 33, number, t);
  found_errors = 1;
}

// Generates one setter per field. The keyword is used only in the message about a refused value;
// the field argument may be a nested member such as owner.account_no.
#define ZQB_TEXT_SETTER(name, field, keyword) \
  void Builder::name(const char* t) { setText(cur().field, keyword, t); }
ZQB_TEXT_SETTER(cmdSetExecutable, executable, "executable")
ZQB_TEXT_SETTER(cmdSetParameters, arguments, "arguments")
ZQB_TEXT_SETTER(cmdSetStdin, input, "input")
ZQB_TEXT_SETTER(cmdSetStdout, output, "output")
ZQB_TEXT_SETTER(cmdSetStderr, error, "error")
ZQB_TEXT_SETTER(cmdSetEnvironment, environment, "environment")
ZQB_TEXT_SETTER(cmdSetNotifyUser, notify_user, "notify_user")
ZQB_TEXT_SETTER(cmdSetStartDate, start_date, "startdate")
ZQB_TEXT_SETTER(cmdSetStartTime, start_time, "startdate")
ZQB_TEXT_SETTER(cmdSetClass, class_, "class")
ZQB_TEXT_SETTER(cmdSetHold, hold, "hold")
ZQB_TEXT_SETTER(cmdSetAccountNo, owner.account_no, "account_no")
ZQB_TEXT_SETTER(cmdSetShell, shell, "shell")
ZQB_TEXT_SETTER(cmdSetGroup, group, "group")
ZQB_TEXT_SETTER(cmdSetStepName, step_name, "step_name")
ZQB_TEXT_SETTER(cmdSetDependency, dependency, "dependency")
ZQB_TEXT_SETTER(cmdSetComment, comment, "comment")
ZQB_TEXT_SETTER(cmdSetParPath, parallel_path, "parallel_path")
ZQB_TEXT_SETTER(cmdSetResources, resources, "resources")
ZQB_TEXT_SETTER(cmdSetCkptExecDir, ckpt_execute_dir, "ckpt_execute_dir")
ZQB_TEXT_SETTER(cmdSetCkptLimit, ckpt_time_limit, "ckpt_time_limit")
ZQB_TEXT_SETTER(cmdSetCpuLimit, cpu_limit, "Cpu_Limit")
ZQB_TEXT_SETTER(cmdSetFileLimit, file_limit, "File_Limit")
ZQB_TEXT_SETTER(cmdSetStackLimit, stack_limit, "Stack_Limit")
ZQB_TEXT_SETTER(cmdSetRssLimit, rss_limit, "Rss_Limit")
ZQB_TEXT_SETTER(cmdSetDataLimit, data_limit, "Data_Limit")
ZQB_TEXT_SETTER(cmdSetAsLimit, as_limit, "As_Limit")
ZQB_TEXT_SETTER(cmdSetNprocLimit, nproc_limit, "Nproc_Limit")
ZQB_TEXT_SETTER(cmdSetMemlockLimit, memlock_limit, "Memlock_Limit")
ZQB_TEXT_SETTER(cmdSetLocksLimit, locks_limit, "Locks_Limit")
ZQB_TEXT_SETTER(cmdSetNofileLimit, nofile_limit, "Nofile_Limit")
ZQB_TEXT_SETTER(cmdSetCoreLimit, core_limit, "Core_Limit")
ZQB_TEXT_SETTER(cmdSetJobCPULimit, job_cpu_limit, "job_cpu_limit")
ZQB_TEXT_SETTER(cmdSetWallClockLimit, wall_clock_limit, "wall_clock_limit")
ZQB_TEXT_SETTER(cmdSetMPINetType, mpi_network, "network.MPI")
ZQB_TEXT_SETTER(cmdSetTRUXNetType, trux_network, "network.TRUX")
ZQB_TEXT_SETTER(cmdSetSubmitHost, submit_host, "submit_host")
#undef ZQB_TEXT_SETTER

void Builder::cmdSetImageSize(const char* t) {
  // Unlike the generated setters, null or empty text here keeps the earlier value instead of
  // clearing it.
  if (t && *t) setText(cur().image_size, "image_size", t);
}

void Builder::cmdSetNumber(const char* t) {
  if (t && *t) cur().number = atoi(t);
}

// Stores the resolved directory when env.real_cwd is set and returns one, otherwise the text as
// typed. An empty path clears initialdir and does not change directory.
void Builder::cmdSetWorkdir(const char* path) {
  if (!fitValue("initialdir", path)) return;
  const std::string p = text(path);
  const std::string real = env.real_cwd && !p.empty() ? env.real_cwd(p) : std::string();
  cur().initialdir = real.empty() ? p : real;
  // Comes after the resolving above, so a relative path is resolved while the process is still in
  // its earlier directory. The result of the change is not examined, and initialdir is stored
  // either way.
  if (!p.empty()) env.change_directory(p.c_str());
}

// Keeps the priority within 0 to 100. "250" is reported and stored as 100, while "-5" and "abc"
// are refused and leave the earlier value. Null or empty text changes nothing.
void Builder::cmdSetPriority(const char* t) {
  if (t == nullptr || *t == '\0') return;
  const long v = atol(t);
  if (v >= 1 && v <= 100) {
    cur().user_priority = static_cast<int>(v);
    return;
  }
  if (v > 100) {
    report(177, zqb_format("2539-069 The maximum value for user priority, 100, is used instead of "
                           "%1$s\n",
                           {t}));
    cur().user_priority = 100;
    return;
  }
  // atol gives 0 for text such as "abc" as well as for a real zero. Requiring that the text holds
  // only blanks, signs and zeros tells them apart: "00" is stored as 0, "abc" goes on to the
  // refusal.
  if (v == 0 && strspn(t, " +-0") == strlen(t)) {
    cur().user_priority = 0;
    return;
  }
  report(175, zqb_format("2539-067 The user priority, %1$s, is not valid.  It is ignored.\n",
                         {hasControl(t) ? std::string("?") : std::string(t)}));
  // A negative stored priority means that none was set. Only then does a refused value count as an
  // error; otherwise the earlier priority goes on being used and the user is told so.
  if (cur().user_priority >= 0)
    report(176, zqb_format("2539-068 Previously set user priority value, %1$ld, is used.\n",
                           {std::to_string(cur().user_priority)}));
  else
    found_errors = 1;
}

// Accepts one word out of a fixed list, whatever its case, and stores it in lower case: "YES"
// becomes "yes". Entries in allowed must therefore be lower case themselves. Empty text clears the
// field, an unknown word leaves it alone, and raise decides whether that word also sets
// found_errors.
void Builder::setWord(std::string& field, const char* keyword, const char* t,
                      const std::vector<const char*>& allowed, int number, const char* msg,
                      bool raise) {
  if (!fitValue(keyword, t)) return;
  // The caller's text stays as it was typed.
  const std::string v = lowerCopy(text(t));
  if (v.empty()) {
    field.clear();
    return;
  }
  for (const char* a : allowed)
    if (v == a) {
      field = v;
      return;
    }
  report(number, zqb_format(msg, {v}));
  if (raise) found_errors = 1;
}

void Builder::cmdSetBulkXfer(const char* t) {
  setWord(cur().bulkxfer, "bulkxfer", t, {"yes", "no"}, 309,
          "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", false);
}
void Builder::cmdSetCopyEnv(const char* t) {
  setWord(cur().env_copy, "env_copy", t, {"all", "master"}, 310,
          "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n", false);
}
void Builder::cmdSetNodeUsage(const char* t) {
  setWord(cur().node_usage, "node_usage", t, {"shared", "not_shared", "slice_not_shared"}, 205,
          "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", true);
}
void Builder::cmdSetSMT(const char* t) {
  setWord(cur().smt, "smt", t, {"yes", "no", "as_is"}, 219,
          "2539-125 %1$s is not a valid SMT option. It is ignored.\n", false);
}

void Builder::cmdSetRset(const char* t) {
  if (!fitValue("rset", t)) return;
  cur().rset = text(t);
  // The button follows the value just stored, so it is also switched off when rset is cleared or
  // changed to something else.
  ui.sensitize("mcm_button", equalsNoCase(cur().rset, "rset_mcm_affinity"));
}

// A code outside 0 to 3 is still stored but leaves the job_type name as it was. The cmdSetGX text
// setters work only when the code is 2.
void Builder::cmdSetJobType(int code) {
  static const char* const names[] = {"serial", "parallel", "Grallix", "MPICH"};
  if (code >= 0 && code <= 3) cur().job_type = names[code];
  cur().job_type_code = code;
}
void Builder::cmdSetNotification(int n) {
  if (n >= 0 && n <= 4) cur().notification = n;
}
void Builder::cmdSetCheckpoint(int n) {
  cur().checkpoint = n;
  // Called after the new value is stored, so the window code can see it.
  ui.manageCkpt();
}
void Builder::cmdSetRestart(int n) { cur().restart = n ? "yes" : "no"; }
void Builder::cmdSetRestartCkpt(int n) {
  // Three states: -1 clears the setting so that it is unspecified, 0 is "no" and any other number
  // is "yes".
  cur().restart_from_ckpt = n == -1 ? "" : n == 0 ? "no" : "yes";
  ui.manageCkpt();
}
void Builder::cmdSetSameNodes(int n) {
  cur().restart_on_same_nodes = n == -1 ? "" : n == 0 ? "no" : "yes";
}
void Builder::cmdSetMachineorder(int n) {
  static const char* const names[] = {"Machprio", "cpus", "NULL"};
  // The choices count from 1, hence the shift: 2 gives names[1], "cpus". The third choice stores
  // the text "NULL", not an empty value. Other numbers are ignored.
  if (n >= 1 && n <= 3) cur().machine_order = names[n - 1];
}
void Builder::cmdSetLargePage(int n) { cur().large_page = n; }
void Builder::cmdSetCoschedule(int n) { cur().coschedule = n; }
void Builder::cmdSetNodeModel(int n) { cur().node_model = n; }
void Builder::cmdSetBlocking(int n) {
  // Choice 1 is stored as 0, while 2 and 3 keep their number. Kind 2 is the one for which
  // cmdSetBlockingInteger asks for a value.
  if (n == 1) cur().blocking_kind = 0;
  else if (n == 2 || n == 3) cur().blocking_kind = n;
}
// One code range serves three independent settings, and each call changes only one of them. Codes
// are stored unshifted, so 4 sets mcm_sni to 4, not 1.
void Builder::cmdSetMcm(int code) {
  if (code >= 0 && code <= 2) cur().mcm_mem = code;
  else if (code >= 3 && code <= 5) cur().mcm_sni = code;
  else if (code == 6 || code == 7) cur().mcm_distribution = code;
}
void Builder::cmdSetNetMPI_TRUX(int n) { cur().mpi_trux = n; }
void Builder::cmdSetGXRequest(int n) { cur().gx_request = n; }
void Builder::cmdSetGXConnection(int n) { cur().gx_connection = n; }
void Builder::cmdSetGXRotate(int n) { cur().gx_rotate = n; }
void Builder::cmdSetGXNodeMode(int n) { cur().gx_node_mode = n; }

// As with the text setters, but each field also names the kind of value it takes. The Req and Prf
// versions of an item share a keyword, so their messages read alike.
#define ZQB_ITEM_SETTER(name, field, keyword, kind) \
  void Builder::name(const char* t) { setItem(cur().field, keyword, t, kind); }
ZQB_ITEM_SETTER(cmdSetReqArchitecture, ReqArchitecture, "Arch", QUOTED)
ZQB_ITEM_SETTER(cmdSetReqOpSys, ReqOpSys, "OpSys", QUOTED)
ZQB_ITEM_SETTER(cmdSetReqDisk, ReqDisk, "Disk", NUMBER)
ZQB_ITEM_SETTER(cmdSetReqMemory, ReqMemory, "Memory", NUMBER)
ZQB_ITEM_SETTER(cmdSetReqLargeMemory, ReqLargeMemory, "LargePageMemory", NUMBER)
ZQB_ITEM_SETTER(cmdSetReqTotalMemory, ReqTotalMemory, "TotalMemory", NUMBER)
ZQB_ITEM_SETTER(cmdSetReqMachine, ReqMachine, "Machine", QUOTED)
ZQB_ITEM_SETTER(cmdSetReqFeature, ReqFeature, "Feature", QUOTED)
ZQB_ITEM_SETTER(cmdSetReqPool, ReqPool, "Pool", NUMBERS)
ZQB_ITEM_SETTER(cmdSetReqZQ_Version, ReqZQ_Version, "ZQ_Version", QUOTED)
ZQB_ITEM_SETTER(cmdSetReqConnectivity, ReqConnectivity, "Connectivity", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfArchitecture, PrfArchitecture, "Arch", QUOTED)
ZQB_ITEM_SETTER(cmdSetPrfOpSys, PrfOpSys, "OpSys", QUOTED)
ZQB_ITEM_SETTER(cmdSetPrfDisk, PrfDisk, "Disk", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfMemory, PrfMemory, "Memory", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfLargeMemory, PrfLargeMemory, "LargePageMemory", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfTotalMemory, PrfTotalMemory, "TotalMemory", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfMachine, PrfMachine, "Machine", QUOTED)
ZQB_ITEM_SETTER(cmdSetPrfFeature, PrfFeature, "Feature", QUOTED)
ZQB_ITEM_SETTER(cmdSetPrfPool, PrfPool, "Pool", NUMBERS)
ZQB_ITEM_SETTER(cmdSetPrfZQ_Version, PrfZQ_Version, "ZQ_Version", QUOTED)
ZQB_ITEM_SETTER(cmdSetPrfConnectivity, PrfConnectivity, "Connectivity", NUMBER)
ZQB_ITEM_SETTER(cmdSetPrfAdapter, PrfAdapter, "Adapter", PLAIN)
#undef ZQB_ITEM_SETTER

void Builder::cmdSetReqAdapter(const char* t) {
  if (!fitValue("Adapter", t)) return;
  // An adapter requirement and a network exclude each other. Only non-empty text is refused, so
  // the field can still be cleared while a network is set.
  if (t && *t && is_net_set()) {
    ui.sensitize("req_adapter", false);
    ui.dialog("error", "network", 34, 103,
              "Adapter Requirement cannot be used because Network is already set.");
    return;
  }
  cur().ReqAdapter = text(t);
}

namespace {
// The words of an expression, split at blanks and parentheses, in lower case.
int adapterWords(const std::string& t) {
  // Lower-casing first makes the match independent of case. In "(Adapter == x) && (Memory > 5)"
  // the words are adapter, ==, x, &&, memory, > and 5, giving a count of 1. A longer word such as
  // my_adapter is not counted.
  const std::string low = lowerCopy(t);
  int count = 0;
  size_t i = 0;
  while (i < low.size()) {
    const size_t b = low.find_first_not_of(" ()", i);
    if (b == std::string::npos) break;
    size_t e = low.find_first_of(" ()", b);
    if (e == std::string::npos) e = low.size();
    if (low.compare(b, e - b, "adapter") == 0) ++count;
    i = e;
  }
  return count;
}
}  // namespace

void Builder::cmdSetRequirement(const char* t) {
  // Cleared before any check, so a refused line leaves the requirement empty and not at its
  // earlier text, unlike in setText. cmdSetPreference works the same way.
  cur().Requirement.clear();
  if (!fitValue("requirements", t)) return;
  const std::string v = text(t);
  found_adapter = adapterWords(v);
  if (found_adapter > 1) {
    report(215, "2539-136  Adapter can only occur once in a valid Requirements line.  The "
                "Requirements line is ignored.\n");
    return;
  }
  // The same exclusion as in cmdSetReqAdapter, applied here to an Adapter written inside a
  // free-form expression.
  if (found_adapter == 1 && is_net_set()) {
    ui.dialog("error", "requirements", 33, 233,
              "2539-154  Cannot set both Adapter Requirement and Network.");
    return;
  }
  cur().Requirement = v;
}

void Builder::cmdSetPreference(const char* t) {
  cur().Preference.clear();
  if (!fitValue("preferences", t)) return;
  const std::string v = text(t);
  if (adapterWords(v) > 0) {
    ui.openDialog("preferences");
    ui.dialog("error", "builder", 34, 209,
              "2539-130 Adapter preference is not supported.  It is ignored.");
    return;
  }
  cur().Preference = v;
}

// The network counts as set once either protocol is chosen; the mode, usage and level fields do
// not matter.
bool Builder::is_net_set() const {
  return !BuilderProcs->mpi_protocol.empty() || !BuilderProcs->trux_protocol.empty();
}

// The names must match exactly in upper case, and other text is ignored. Choosing one protocol
// leaves the other as it was, so both can be set together, while empty text clears both.
void Builder::cmdSetNet(const char* protocol) {
  const std::string p = text(protocol);
  if (p == "MPI") cur().mpi_protocol = "MPI";
  else if (p == "TRUX") cur().trux_protocol = "TRUX";
  else if (p.empty()) cur().mpi_protocol.clear(), cur().trux_protocol.clear();
}
void Builder::cmdClearNet(const char* protocol) {
  const std::string p = text(protocol);
  if (p == "MPI") cur().mpi_protocol.clear();
  else if (p == "TRUX") cur().trux_protocol.clear();
}
// The four codes cover both protocols: 0 and 1 are for MPI, 2 and 3 for TRUX.
void Builder::cmdSetNetUsage1(int n) {
  if (n == 0 || n == 1) cur().mpi_usage = n == 0 ? "shared" : "not_shared";
  else if (n == 2 || n == 3) cur().trux_usage = n == 2 ? "shared" : "not_shared";
}
void Builder::cmdSetNetMode1(int n) {
  if (n < 0 || n > 3) return;
  // Even codes mean IP and odd ones US, with 0 and 1 for MPI and 2 and 3 for TRUX. Code 3 stores
  // "US" in trux_mode and enables the TRUX inputs for that mode.
  const bool us = n == 1 || n == 3;
  (n < 2 ? cur().mpi_mode : cur().trux_mode) = us ? "US" : "IP";
  ui.sensitize(n < 2 ? "mpi_us_inputs" : "trux_us_inputs", us);
}
void Builder::cmdSetNetSClass1(int n) {
  static const char* const levels[] = {"low", "average", "high"};
  if (n >= 0 && n <= 2) cur().mpi_comm_level = levels[n];
  else if (n >= 3 && n <= 5) cur().trux_comm_level = levels[n - 3];
}

namespace {
// "*MPI_value" or "*TRUX_value[ ...]": 1 MPI, 2 TRUX, 0 anything else; the value in value.
int netButton(const char* name, std::string& value) {
  const std::string n = name ? name : "";
  // Splitting at the first underscore keeps later ones in the value: "*MPI_not_shared" gives
  // "*MPI" and "not_shared".
  const size_t us = n.find('_');
  if (us == std::string::npos) return 0;
  const std::string proto = n.substr(0, us);
  value = n.substr(us + 1);
  // Anything from the first blank on is dropped, so "*TRUX_US x" yields the value "US".
  const size_t blank = value.find(' ');
  if (blank != std::string::npos) value.resize(blank);
  return proto == "*MPI" ? 1 : proto == "*TRUX" ? 2 : 0;
}
}  // namespace

void Builder::cmdSetNetUsage(const char* name) {
  std::string v;
  const int p = netButton(name, v);
  if (p && fitValue("network", v.c_str())) (p == 1 ? cur().mpi_usage : cur().trux_usage) = v;
}
void Builder::cmdSetNetMode(const char* name) {
  std::string v;
  const int p = netButton(name, v);
  if (!p || !fitValue("network", v.c_str())) return;
  (p == 1 ? cur().mpi_mode : cur().trux_mode) = v;
  ui.sensitize(p == 1 ? "mpi_us_inputs" : "trux_us_inputs", v != "IP");
}
void Builder::cmdSetNetSClass(const char* name) {
  std::string v;
  const int p = netButton(name, v);
  if (!p || !fitValue("network", v.c_str())) return;
  const std::string& mode = p == 1 ? cur().mpi_mode : cur().trux_mode;
  if (!mode.empty() && mode != "US")
    report(277, "2539-195  Cannot set communication level with a communication mode of IP. It is "
                "ignored.\n");
  (p == 1 ? cur().mpi_comm_level : cur().trux_comm_level) = v;
}

// Accepts "max" in any case or a number of at least 1, and stores the text as typed. Empty text
// clears the field; a refused value leaves it unchanged.
void Builder::setInstances(std::string& field, const char* keyword, const char* t) {
  if (!fitValue(keyword, t)) return;
  const std::string v = text(t);
  if (v.empty()) {
    field.clear();
  } else if (equalsNoCase(v, "max") || atol(v.c_str()) >= 1) {
    field = v;
  } else {
    report(302, zqb_format("2539-108 Instances, %1$s, is not valid.  It is ignored.\n", {v}));
    found_errors = 1;
  }
}
void Builder::cmdSetMpiInstances(const char* t) { setInstances(cur().mpi_instances, "instances", t); }
void Builder::cmdSetTruxInstances(const char* t) {
  setInstances(cur().trux_instances, "instances", t);
}

// The caller passes the mode belonging to the same protocol, and it must already be "US" when the
// value arrives; an unset mode is turned down like IP. Empty text is handled first, so the field
// can be cleared in any mode.
void Builder::setRcxt(std::string& field, const std::string& mode, const char* keyword,
                      const char* t) {
  if (!fitValue(keyword, t)) return;
  const std::string v = text(t);
  if (v.empty()) {
    field.clear();
  } else if (mode != "US") {
    report(321, "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is "
                "ignored.\n");
  } else if (atol(v.c_str()) < 1) {
    report(320, zqb_format("2539-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n", {v}));
    found_errors = 1;
  } else {
    field = v;
  }
}
void Builder::cmdSetMpiRcxtBlocks(const char* t) {
  setRcxt(cur().mpi_rcxtblocks, cur().mpi_mode, "rcxtblocks", t);
}
void Builder::cmdSetTruxRcxtBlocks(const char* t) {
  setRcxt(cur().trux_rcxtblocks, cur().trux_mode, "rcxtblocks", t);
}

namespace {
// A window field holding a number, in n.
bool fieldNumber(const std::string& f, long& n) {
  if (f.empty()) return false;
  char* end = nullptr;
  n = strtol(f.c_str(), &end, 10);
  // strtol leaves end at the start when it finds no number, which is how text without one is told
  // from a real 0. Only the leading number is read, so "12 nodes" gives 12.
  return end != f.c_str();
}
}  // namespace

// Stores the lower node limit, with -1 standing for an empty field. A conflict with the maximum
// brings up a dialog but does not stop the value from being stored.
void Builder::cmdSetMinNode(const char* t) {
  if (!fitValue("node", t)) return;
  if (t == nullptr || *t == '\0') {
    cur().node_min = -1;
    return;
  }
  const long v = atol(t);
  if (v < 1) {
    report(199, zqb_format("2539-091 Minimum number of nodes, %1$s, is not valid.  It is "
                           "ignored.\n",
                           {t}));
    if (v == 0) cur().node_min = 0;
    found_errors = 1;
    return;
  }
  long typed = 0;
  // Both the stored maximum and the one now in the window must be below v. With 4 in both places,
  // a minimum of 6 raises the dialog and 4 does not. A cleared maximum is -1 and passes the stored
  // test, so it is the empty window field that prevents a false alarm.
  if (cur().node_model == 1 && cur().node_max != 0 && cur().node_max < v &&
      fieldNumber(ui.windowField("node_max"), typed) && typed < v)
    oneDialog(saw_XEMSG089, "nodes", 197, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
  // The value is limited while still a long, because converting a larger one to int would not keep
  // it.
  cur().node_min = static_cast<int>(std::min(v, static_cast<long>(INT_MAX)));
}

// Mirror of cmdSetMinNode with the comparisons turned round. Both use the same dialog flag, so a
// conflict shown from one side is not shown again from the other until the flags are reset.
void Builder::cmdSetMaxNode(const char* t) {
  if (!fitValue("node", t)) return;
  if (t == nullptr || *t == '\0') {
    cur().node_max = -1;
    return;
  }
  const long v = atol(t);
  if (v < 1) {
    report(200, zqb_format("2539-092 Maximum number of nodes, %1$s, is not valid.  It is "
                           "ignored.\n",
                           {t}));
    if (v == 0) cur().node_max = 0;
    found_errors = 1;
    return;
  }
  long typed = 0;
  if (cur().node_model == 1 && cur().node_min != 0 && cur().node_min > v &&
      fieldNumber(ui.windowField("node_min"), typed) && typed > v)
    oneDialog(saw_XEMSG089, "nodes", 197, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
  cur().node_max = static_cast<int>(std::min(v, static_cast<long>(INT_MAX)));
}

void Builder::cmdSetTasksPerNode(const char* t) {
  if (!fitValue("tasks_per_node", t)) return;
  const std::string v = text(t);
  if (v.empty()) {
    cur().tasks_per_node.clear();
    return;
  }
  const long n = atol(v.c_str());
  if (n < 1) {
    report(201, zqb_format("2539-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n", {v}));
    found_errors = 1;
    if (n == 0) cur().tasks_per_node = v;
    return;
  }
  cur().tasks_per_node = v;
}

// Checks the task count against the blocking value or the node count, depending on node_model. A
// valid count is stored before these comparisons and stays stored when they complain.
void Builder::cmdSetTotalTasks(const char* t) {
  if (!fitValue("total_tasks", t)) return;
  const std::string v = text(t);
  if (v.empty()) {
    cur().total_tasks.clear();
    // With node model 3 the blocking value depends on a task total, so clearing the total brings
    // up the dialog, once per flag reset.
    if (cur().node_model == 3)
      oneDialog(saw_XEMSG182, "nodes", 262,
                zqb_format("2539-182 When %1$s is specified, %2$s must also be specified.",
                           {"Blocking", "Total Tasks"}));
    return;
  }
  const long total = atol(v.c_str());
  if (total < 1) {
    report(202, zqb_format("2539-094 Total Tasks, %1$s, is not valid.  It is ignored.\n", {v}));
    if (total == 0) cur().total_tasks = v;
    found_errors = 1;
    return;
  }
  cur().total_tasks = v;
  long blocking = 0, lo = 0, hi = 0;
  if (cur().node_model == 3) {
    if (fieldNumber(ui.windowField("blocking"), blocking) && blocking > total)
      oneDialog(saw_XEMSG181, "nodes", 261,
                zqb_format("2539-181 The value for blocking (%1$d) exceeds the number of tasks "
                           "(%2$s).",
                           {std::to_string(blocking), v}));
    return;
  }
  const bool haveMin = fieldNumber(ui.windowField("node_min"), lo);
  const bool haveMax = fieldNumber(ui.windowField("node_max"), hi);
  long nodes = 0;
  // The larger of the two limits counts as the number of nodes needed. With a minimum of 2 and a
  // maximum of 8, a total of 4 is reported as too small. With neither field filled in there is
  // nothing to compare.
  if (haveMax) nodes = std::max(haveMin ? lo : 1L, hi);
  else if (haveMin) nodes = lo;
  else return;
  if (total < nodes) {
    report(206, zqb_format("2539-098 The number of nodes, %1$d, is greater than Total Tasks, "
                           "%2$s.\n",
                           {std::to_string(nodes), v}));
    found_errors = 1;
  }
}

// Compares with the task total shown in the window, not the stored one. A blocking of 8 against a
// total of 4 raises the first dialog, and a blocking without a total the second. The value is
// stored in every case that passes fitValue.
void Builder::cmdSetBlockingInteger(const char* t) {
  if (!fitValue("blocking", t)) return;
  const std::string v = text(t);
  const std::string total = ui.windowField("total_tasks");
  if (!v.empty() && !total.empty()) {
    if (atol(total.c_str()) < atol(v.c_str()))
      oneDialog(saw_XEMSG181, "nodes", 261,
                zqb_format("2539-181 The value for blocking (%1$d) exceeds the number of tasks "
                           "(%2$s).",
                           {std::to_string(atol(v.c_str())), total}));
  } else if (!v.empty()) {
    oneDialog(saw_XEMSG182, "nodes", 262,
              zqb_format("2539-182 When %1$s is specified, %2$s must also be specified.",
                         {"Blocking", "Total Tasks"}));
  } else if (cur().blocking_kind == 2) {
    oneDialog(saw_XEMSG192, "nodes", 272, "2539-192 A value is required for Blocking Integer.");
  }
  cur().blocking = v;
}

void Builder::cmdSetTaskGeometry(const char* t) {
  if (!fitValue("task_geometry", t)) return;
  const std::string v = text(t);
  // An empty hook accepts any text. When the hook returns false the earlier geometry stays.
  if (!build_check_geometry || build_check_geometry(cur(), v)) cur().task_geometry = v;
}

void Builder::cmdSetCkptFile(const char* t) {
  if (!fitValue("ckpt_file", t)) return;
  cur().ckpt_file = text(t);
  // Runs after the store so that the length check sees the new file name together with the
  // directory. cmdSetCkptDir does the same from the other side.
  if (!cur().ckpt_file.empty()) cmdCheckCkptFileDir(cur().ckpt_dir, cur().ckpt_file);
}
void Builder::cmdSetCkptDir(const char* t) {
  if (!fitValue("ckpt_dir", t)) return;
  cur().ckpt_dir = text(t);
  if (!cur().ckpt_dir.empty()) cmdCheckCkptFileDir(cur().ckpt_dir, cur().ckpt_file);
}

// Builds the full checkpoint path only to measure its length; nothing is stored or altered. The
// class and initialdir are read as they stand at this call.
void Builder::cmdCheckCkptFileDir(const std::string& dir, const std::string& file) {
  if (file.empty()) return;
  // An empty directory stays empty, so joining does not put a leading slash in front of a relative
  // path.
  auto slashed = [](std::string d) {
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
  };
  std::string full;
  // An absolute file name wins outright, then an absolute directory. Otherwise the base is the
  // class directory or, failing that, initialdir: base "/u/a", directory "ck" and file "f" give
  // "/u/a/ck/f".
  if (file[0] == '/') {
    full = file;
  } else if (!dir.empty() && dir[0] == '/') {
    full = slashed(dir) + file;
  } else {
    std::string base = env.class_ckpt_dir ? env.class_ckpt_dir(cur().class_) : std::string();
    if (base.empty()) base = cur().initialdir;
    full = slashed(base) + (dir.empty() ? std::string() : slashed(dir)) + file;
  }
  // A path holding a macro can grow when it is expanded, so it is warned about from 246
  // characters. Such a path gets only this notice, even above 255; a path without macros is an
  // error from 256.
  if (full.find("$(") != std::string::npos && full.size() > 245) {
    if (!saw_XINFO125) {
      saw_XINFO125 = 1;
      ui.openDialog("ckpt");
      ui.dialog("info", "ckpt", 33, 292,
                zqb_format("The length of the ckpt file full path name may exceed 255 characters "
                           "after macros are expanded: %1$s.",
                           {full}));
      found_errors = 1;
    }
  } else if (full.size() > 255) {
    if (!saw_XEMSG103) {
      saw_XEMSG103 = 1;
      ui.dialog("error", "ckpt", 33, 291,
                zqb_format("2539-103 The length of the ckpt file full path name exceeds 255 "
                           "characters: %1$s.",
                           {full}));
      found_errors = 1;
    }
  }
}

void Builder::cmdSetGXSize(const char* t) {
  // The size matters only for job type 2 with request 1. In other cases the text is dropped
  // without a message, so type and request must be set first.
  if (cur().job_type_code != 2 || cur().gx_request != 1 || !fitValue("gx_size", t)) return;
  const std::string v = text(t);
  // Fewer than ten digits means at most 999999999, which fits an int, so atoi cannot overflow.
  // Unusable text is stored as 0, which the next line treats as invalid.
  cur().gx_size = onlyDigits(v) && v.size() < 10 ? atoi(v.c_str()) : 0;
  if (cur().gx_size > 0) return;
  ui.openDialog("gx");
  if (!saw_XEMSG118) {
    saw_XEMSG118 = 1;
    ui.dialog("error", "gx", 33, 328,
              zqb_format("2539-118 The Grallix Size, %1$s, is not valid.", {v}));
  }
  found_errors = 1;
}

void Builder::cmdSetGXShape(const char* t) {
  if (cur().job_type_code != 2 || cur().gx_request != 2 || !fitValue("gx_shape", t)) return;
  const std::string v = text(t);
  std::string parts[3];
  size_t from = 0;
  // Splits at up to two x characters of either case: "2x3X4" gives 2, 3 and 4. For "2x3" the third
  // part stays empty and becomes 0, which fails the test below. The bound allows from to equal the
  // size, where substr still returns an empty part.
  for (int i = 0; i < 3 && from <= v.size(); ++i) {
    const size_t x = v.find_first_of("xX", from);
    parts[i] = v.substr(from, x == std::string::npos ? std::string::npos : x - from);
    if (x == std::string::npos) break;
    from = x + 1;
  }
  // All three dimensions are stored before they are judged, so an invalid shape replaces the
  // earlier one.
  for (int i = 0; i < 3; ++i) cur().gx_shape[i] = atoi(parts[i].c_str());
  if (cur().gx_shape[0] > 0 && cur().gx_shape[1] > 0 && cur().gx_shape[2] > 0) return;
  if (saw_XEMSG117) return;
  saw_XEMSG117 = 1;
  ui.openDialog("gx");
  ui.dialog("error", "gx", 33, 327,
            zqb_format("2539-117 The Grallix Shape, %1$s, is not valid.", {v}));
  found_errors = 1;
}

void Builder::cmdSetGXPartition(const char* t) {
  if (cur().job_type_code == 2 && cur().gx_request == 3) setText(cur().gx_partition, "gx_partition", t);
}
void Builder::cmdSetGXReqMemory(const char* t) {
  if (cur().job_type_code == 2) setItem(cur().GXReqMemory, "Memory", t, NUMBER);
}
void Builder::cmdSetGXRequirement(const char* t) {
  if (cur().job_type_code == 2) setText(cur().GXRequirement, "gx_requirements", t);
}

// The name belongs to the whole job, so it goes to the first step whichever step is current. The
// old name decides between the two messages, which is why it is overwritten last.
void Builder::cmdSetJobName(const char* t) {
  if (!fitValue("job_name", t)) return;
  if (First_Proc->job_name.empty())
    report(101, zqb_format("Setting Job Name to %1$s\n", {text(t)}));
  else
    report(100, zqb_format("Resetting Job Name to %1$s\n", {text(t)}));
  First_Proc->job_name = text(t);
}

void Builder::cmdSetCluster(const char* t) {
  if (!fitValue("cluster_list", t)) return;
  report(312, zqb_format("Setting cluster list to %1$s\n", {text(t)}));
  First_Proc->cluster_list = text(t);
  ui.submitCluster(First_Proc->cluster_list);
}

// Replaces the first entry of the input or output list, whose count is kept apart from the vector
// size because the vector also holds spare slots. Blank text removes the first entry and moves the
// others up.
void Builder::setClusterFile(bool output, const char* t) {
  if (!fitValue(output ? "cluster_output_file" : "cluster_input_file", t)) return;
  std::vector<std::string>& files = output ? cur().cluster_output_file : cur().cluster_input_file;
  int& count = output ? cur().cluster_output_count : cur().cluster_input_count;
  const int slots = output ? cluster_outfile_slots : cluster_infile_slots;
  // Leaves room for at least count + 1 entries, so files[0] exists even when the list was empty.
  if (files.size() < static_cast<size_t>(std::max(slots, count + 1)))
    files.resize(static_cast<size_t>(std::max(slots, count + 1)));
  const std::string v = text(t);
  files[0] = v;
  if (count == 0) count = 1;
  ui.clusterFileRow(output, 0, v);
  if (!v.empty() && v != " ") return;
  if (count > 1 && !files[1].empty()) {
    ui.clusterFileField(output, files[1]);
    // With a blank in place of a, the list a, b, c becomes b, c and an empty slot, and the count
    // goes from 3 to 2.
    for (int i = 1; i < count; ++i) {
      files[static_cast<size_t>(i) - 1] = files[static_cast<size_t>(i)];
      files[static_cast<size_t>(i)].clear();
      ui.clusterFileRow(output, i, "");
    }
  }
  --count;
}
void Builder::cmdAddClusterFile(bool output, const char* t) {
  int& count = output ? cur().cluster_output_count : cur().cluster_input_count;
  std::vector<std::string>& files = output ? cur().cluster_output_file : cur().cluster_input_file;
  // The first entry goes through setClusterFile, which makes its own fitValue check. Checking
  // after this line keeps a bad value from being reported twice.
  if (count == 0 || files.empty() || files[0].empty()) return setClusterFile(output, t);
  if (!fitValue(output ? "cluster_output_file" : "cluster_input_file", t)) return;
  // The slot at index count must exist before it is written. Growing by five spares a resize on
  // each addition: count 10 with size 10 becomes 15.
  if (files.size() <= static_cast<size_t>(count)) files.resize(static_cast<size_t>(count) + 5);
  files[static_cast<size_t>(count)] = text(t);
  ui.clusterFileRow(output, count, text(t));
  ++count;
}
// Replaces the whole list with local and remote pairs, stored as "local,remote". Rows empty on
// both sides are skipped, so entries stay contiguous. A row with one side missing, or with a
// control character, ends the loop and returns false.
bool Builder::cmdSetClusterFiles(bool output, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string>& files = output ? cur().cluster_output_file : cur().cluster_input_file;
  int& count = output ? cur().cluster_output_count : cur().cluster_input_count;
  // A reference, unlike in setClusterFile, so a larger slot count is remembered for later calls.
  // There is one slot more than there are rows, which keeps the index count++ below in range.
  int& slots = output ? cluster_outfile_slots : cluster_infile_slots;
  if (slots < static_cast<int>(rows.size()) + 1) slots = static_cast<int>(rows.size()) + 1;
  if (files.size() < static_cast<size_t>(slots)) files.resize(static_cast<size_t>(slots));
  count = 0;
  bool ok = true;
  for (const auto& [local, remote] : rows) {
    if (local.empty() && remote.empty()) continue;
    if (local.empty() || remote.empty()) {
      ui.dialog("error", output ? "cloutfile" : "clinfile", 33, 314,
                "2539-128 Full path names for both local and remote files must be specified for Cluster "
                "input file or Cluster output file.");
      ok = false;
      break;
    }
    const std::string entry = local + "," + remote;
    if (!fitValue(output ? "cluster_output_file" : "cluster_input_file", entry.c_str())) {
      ok = false;
      break;
    }
    files[static_cast<size_t>(count++)] = entry;
  }
  // Wipes what remains of the earlier, possibly longer list, so no old entry lingers beyond the
  // new count.
  for (size_t i = static_cast<size_t>(count); i < files.size(); ++i) files[i].clear();
  ui.clusterFileField(output, count > 0 ? files[0] : "");
  return ok;
}
void Builder::cmdSetClusterOut(const char* t) { setClusterFile(true, t); }
void Builder::cmdSetClusterIn(const char* t) { setClusterFile(false, t); }

// Collects the lines in a local vector and hands them over only when all have passed, so a refused
// script leaves the earlier one whole. Each line is stored with its own line end added, so callers
// pass lines without one.
void Builder::cmdSetScript(const std::vector<std::string>& lines) {
  std::vector<std::string> script;
  for (const std::string& l : lines) {
    // One shell line each: a line end inside would start another line, a statement perhaps.
    if (l.find('\n') != std::string::npos || l.find('\0') != std::string::npos) {
      report(0, "A script line holds a line end.  The script is ignored.\n");
      found_errors = 1;
      return;
    }
    script.push_back(l + "\n");
  }
  First_Proc->script = std::move(script);
}
