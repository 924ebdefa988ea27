/*
 * Holds the job pane's data, from the filter text a user types to the formatted lines shown.
 * selectWithText checks a text and hands it to parseQueryParms, which turns it into a query
 * request plus, where the query cannot express the filter, expressions applied afterwards. refresh
 * sends the request to a JobSource, drops records that keeps rejects and passes the rest to
 * setRecords, which sorts them and rebuilds the lines through resort. Records and lines share
 * their index, so whatever reorders one must rebuild the other. The filter code must be set before
 * a text is parsed, since its meaning depends on that code.
 */
#include "zorq_monitor/lists/JobList.h"

#include "zorq_monitor/lists/SortByCodes.h"

#include <regex.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zqlists {

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    // Blanks at the end of the text leave p equal to start, so no empty word is added.
    if (p > start) out.emplace_back(start, p);
  }
  return out;
}

// The pattern is not anchored: "(ab)" also matches "cab1". Callers that need a whole-name match
// put ^ and $ into the pattern. It is compiled anew on each call.
int regmatch(const char* text, const char* pattern, Messages& out) {
  regex_t re;
  const int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    say(out, 194, format("2539-086 Problem with regular expression, regex.h error no. = %ld\n",
                         static_cast<long>(rc)));
    return rc;
  }
  const int m = regexec(&re, text, 0, nullptr, 0);
  regfree(&re);
  return m == 0 ? 0 : 1;
}

int regcheck(const char* pattern, Messages& out) {
  regex_t re;
  const int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc == 0) {
    regfree(&re);
    return 0;
  }
  char text[512] = "";
  // The library's own wording is preferred; the bare error number is reported when regerror yields
  // no text.
  regerror(rc, &re, text, sizeof text);
  if (text[0] != '\0')
    say(out, 195, format("2539-087 Problem with regular expression:\n\t%s\n", text));
  else
    say(out, 194, format("2539-086 Problem with regular expression, regex.h error no. = %ld\n",
                         static_cast<long>(rc)));
  return rc;
}

namespace {

// An empty string does not count as digits, so "host." is not taken for an id. The cast is needed
// because isdigit is undefined for negative char values.
bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A word as a step or job id: host.job.step or host.job.
bool parseProcId(const std::string& w, ProcId& id) {
  const size_t last = w.rfind('.');
  if (last == std::string::npos) return false;
  const std::string tail = w.substr(last + 1);
  const std::string head = w.substr(0, last);
  if (!isDigits(tail)) return false;
  const size_t prev = head.rfind('.');
  // A numeric part before the last dot makes the word a step id: "nodea.12.3" gives host nodea,
  // job 12, step 3. Otherwise the last number is the job: "nodea.12" gives job 12 and step -1, the
  // whole job.
  if (prev != std::string::npos && isDigits(head.substr(prev + 1)) && prev > 0) {
    id.host = head.substr(0, prev);
    id.job = atoi(head.c_str() + prev + 1);
    id.step = atoi(tail.c_str());
  } else {
    id.host = head;
    id.job = atoi(tail.c_str());
    id.step = -1;
  }
  return !id.host.empty() && id.job > 0;
}

std::string trimDomain(const std::string& h) {
  const size_t dot = h.find('.');
  return dot == std::string::npos ? h : h.substr(0, dot);
}

// Pads but does not cut: a text longer than w goes in whole and shifts the columns after it.
void leftFull(std::string& line, const std::string& text, int w) {
  line += text;
  if (text.size() < static_cast<size_t>(w)) line.append(static_cast<size_t>(w) - text.size(), ' ');
}
void rightNumber(std::string& line, long long v, int w) { line += format("%*lld", w, v); }

// Compares rather than subtracts, so distant values cannot overflow into the wrong sign.
int cmpInt(long long a, long long b) { return a < b ? -1 : a > b ? 1 : 0; }
int cmpBytes(const std::string& a, const std::string& b) {
  const int c = strcmp(a.c_str(), b.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
int cmpNoCase(const std::string& a, const std::string& b) {
  const int c = strcasecmp(a.c_str(), b.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int cmdJobNameCompare(const Proc& a, const Proc& b) { return cmpBytes(a.owner_name, b.owner_name); }
int cmdJobDateCompare(const Proc& a, const Proc& b) { return cmpInt(a.q_date, b.q_date); }
int cmdJobClassCompare(const Proc& a, const Proc& b) { return cmpBytes(a.class_name, b.class_name); }
int cmdJobMachineCompare(const Proc& a, const Proc& b) { return cmpNoCase(a.schedd_host, b.schedd_host); }
int cmdJobPriorityCompare(const Proc& a, const Proc& b) { return cmpInt(a.user_priority, b.user_priority); }
int cmdJobStateCompare(const Proc& a, const Proc& b) { return cmpInt(a.status, b.status); }
int cmdJobRunMachineCompare(const Proc& a, const Proc& b) {
  // Records without a run machine come before those with one and are equal among themselves, so
  // their empty machine names are not compared.
  if (!a.has_run_machine || !b.has_run_machine)
    return a.has_run_machine == b.has_run_machine ? 0 : a.has_run_machine ? 1 : -1;
  return cmpNoCase(a.run_machine, b.run_machine);
}
int cmdJobGroupCompare(const Proc& a, const Proc& b) { return cmpBytes(a.group, b.group); }
int cmdJobDispatchCompare(const Proc& a, const Proc& b) {
  // Priority decides between two steps that share state 0 or share state 19: favored steps first,
  // then the higher sysprio, hence the swapped arguments. Other pairs, including a 0 against a 19,
  // are ordered by stateOrder, where these two states have ranks of their own (3 and 4), which
  // keeps the order consistent.
  if ((a.status == 0 && b.status == 0) || (a.status == 19 && b.status == 19)) {
    const bool fa = (a.step_flags & PROC_FAVORED) != 0, fb = (b.step_flags & PROC_FAVORED) != 0;
    if (fa != fb) return fa ? -1 : 1;
    return cmpInt(b.sysprio, a.sysprio);
  }
  return cmpInt(stateOrder(a.status), stateOrder(b.status));
}

}  // namespace

int stateOrder(int s) {
  // Indexed by the status value; a lower rank sorts first. Status 3 has rank 0 and status 0 has
  // rank 3. Values outside 0 to 23 get 99 and go last, so a new status needs both a new entry and
  // a new bound.
  static const int order[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
  return s >= 0 && s < 24 ? order[s] : 99;
}

ProcCompare jobCompare(int code) {
  switch (code) {
    case SORT_OWNER: return cmdJobNameCompare;
    case SORT_QDATE: return cmdJobDateCompare;
    case SORT_CLASS: return cmdJobClassCompare;
    case SORT_SUBMIT_HOST: return cmdJobMachineCompare;
    case SORT_PRIORITY: return cmdJobPriorityCompare;
    case SORT_STATE: return cmdJobStateCompare;
    case SORT_RUN_MACHINE: return cmdJobRunMachineCompare;
    case SORT_GROUP: return cmdJobGroupCompare;
    case SORT_DISPATCH: return cmdJobDispatchCompare;
    default: return nullptr;  // 2 (usage) too: the job query reads no usage
  }
}

std::string idColumn(const Proc& p, int L) {
  std::string host = p.schedd_host;
  const std::string job = "." + std::to_string(p.job_number);
  // The domain goes first when the full id does not fit; L - 1 leaves room for the dot before the
  // step name. In width 24, "node1.example.com" with job 1234 and step "step0" needs 28 characters
  // and becomes "node1.1234.step0", padded to 24.
  if (host.size() + job.size() + p.step_name.size() > static_cast<size_t>(L - 1)) host = trimDomain(host);
  std::string hostjob = host + job;
  std::string step = p.step_name;
  if (hostjob.size() + 1 + step.size() > static_cast<size_t>(L)) {
    // Shares the width when the id is still too long. The two limits and the dot add up to L: for
    // L = 24 they are 18 and 5, for L = 30 they are 21 and 8. If one part is within its limit, the
    // other gets all the room it leaves.
    const int h = (L - 24) / 2;
    const size_t hmax = static_cast<size_t>(18 + h), smax = static_cast<size_t>(L - 19 - h);
    // The last kept character becomes '-' to show that the part was shortened.
    auto cut = [](std::string& s, size_t n) {
      s.resize(n);
      if (n > 0) s[n - 1] = '-';
    };
    if (hostjob.size() > hmax && step.size() > smax) {
      cut(hostjob, hmax);
      cut(step, smax);
    } else if (step.size() > smax) {
      cut(step, static_cast<size_t>(L) - hostjob.size() - 1);
    } else {
      cut(hostjob, static_cast<size_t>(L) - step.size() - 1);
    }
  }
  std::string out;
  leftFull(out, hostjob + "." + step, L);
  return out;
}

std::string dateField(int64_t when, int w) {
  const time_t t = static_cast<time_t>(when);
  struct tm tm {};
  std::string out;
  if (localtime_r(&t, &tm) == nullptr) {
    // Twelve blanks match the length of the formatted date, so the following columns stay aligned.
    out.assign(12, ' ');
  } else {
    out = format(" %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  // The text is 12 characters long, a separating blank and 11 of date, so the result is w + 1 wide
  // from w = 11 up. formatLine therefore adds no blank of its own before a date.
  if (w > 11) out.append(static_cast<size_t>(w - 11), ' ');
  return out;
}

JobList::JobList(ColumnSettings columns) : columns_(std::move(columns)) {
  // Must agree with the initial filter_ so that a refresh before any selection asks for all jobs.
  request_.flags = QU_ALL;  // the starting filter 9: all jobs
  // The lines rely on the checked widths; start-up reports them (checkJobColumns).
  checkJobColumns(columns_, "");
}

std::string JobList::convertStepname(const char* text) const {
  std::string out;
  for (const std::string& w : words(text)) {
    const size_t last = w.rfind('.');
    const std::string tail = last == std::string::npos ? w : w.substr(last + 1);
    // A last part that starts with a digit is taken for a number already, and the word is passed
    // through unchanged.
    if (!tail.empty() && isdigit(static_cast<unsigned char>(tail[0]))) {
      out += w;
    } else if (last != std::string::npos) {
      const std::string cut = w.substr(0, last);
      const size_t prev = cut.rfind('.');
      // Looks the step name up among the records now held, by job number and name; the host is not
      // compared. If job 12 has a step "build" numbered 3, "nodea.12.build" becomes "nodea.12.3".
      const int job = atoi(cut.c_str() + (prev == std::string::npos ? 0 : prev + 1));
      for (const auto& p : procs_)
        if (p->job_number == job && p->step_name == tail) {
          out += cut + "." + std::to_string(p->step_number);
          break;
        }
    }
    // Added even for a word that was not resolved, so a single unknown name yields exactly " ".
    // parseQueryParms tests for that value.
    out += " ";
  }
  return out;
}

// Also rewrites parsed_text_, which showQueryParms displays and refresh reads to repeat a host
// expression.
int JobList::parseQueryParms(const char* text, Messages& out) {
  proc_ids_.clear();
  parsed_text_ = text ? text : "";
  const int code = filter_;
  if (code >= 0 && code <= 2) {
    request_.users.clear();
    request_.flags &= ~QU_USERS;
    user_expr_.clear();
    // The query takes names, not expressions, so all jobs are requested and keeps matches each
    // owner against user_expr_. That string was cleared above, so an earlier expression does not
    // filter a plain list of names.
    if (text && text[0] == '(') {
      request_.flags = QU_ALL;
      user_expr_ = text;
      return 1;
    }
    std::vector<std::string> w = words(text);
    if (w.empty()) return 0;
    request_.users = w;
    request_.flags = QU_USERS;
    return 1;
  }
  if (code >= 3 && code <= 5) {
    request_.hosts.clear();
    request_.users.clear();
    // An expression that matches no machine asks for nothing: the list is empty, not every
    // job of the cluster.
    request_.flags = 0;
    std::string names;
    if (text && text[0] == '(') {
      // A host expression is resolved here into the names of known machines, since the query needs
      // literal hosts. A name that does not match is traced; an expression error ends the loop.
      for (const std::string& m : machine_names_) {
        const int rc = regmatch(m.c_str(), text, out);
        if (rc == 0) {
          names += m + " ";
        } else if (rc == 1) {
          trace(out, "No match on reg expr.\n");
        } else {
          say(out, 155, "2539-044 Error returned on reg expr match.\n");
          break;
        }
      }
      // Returns 1 with the flags at 0, which refresh answers with an empty list and no query.
      if (names.empty()) return 1;
    } else {
      names = text ? text : "";
    }
    std::vector<std::string> w = words(names.c_str());
    if (w.empty()) return 0;
    request_.hosts = w;
    request_.flags = QU_HOSTS;
    return 1;
  }
  if (code == 6) {
    request_.users.clear();
    request_.hosts.clear();
    const std::string converted = convertStepname(text);
    if (converted == " ") return 0;
    std::vector<ProcId> ids;
    for (const std::string& w : words(converted.c_str())) {
      ProcId id;
      // Words that do not read as an id are skipped; the selection holds as long as one is left.
      if (parseProcId(w, id)) ids.push_back(id);
    }
    if (ids.empty()) return 0;
    proc_ids_ = ids;
    request_.job_ids.clear();
    request_.step_ids.clear();
    // Whole jobs and single steps travel in separate lists under the one flag QU_STEPIDS:
    // "nodea.12" goes to job_ids and "nodea.12.3" to step_ids.
    for (const ProcId& id : ids) {
      const std::string t = id.step == -1 ? id.host + "." + std::to_string(id.job)
                                          : id.host + "." + std::to_string(id.job) + "." + std::to_string(id.step);
      (id.step == -1 ? request_.job_ids : request_.step_ids).push_back(t);
    }
    request_.flags = QU_STEPIDS;
    return 1;
  }
  // Codes 7 to 12 end up here. All jobs are requested, and the state and group conditions are left
  // to keeps.
  request_.users.clear();
  request_.hosts.clear();
  request_.flags = QU_ALL;
  if (code >= 10 && code <= 12) {
    if (text && text[0] == '(') {
      group_compare_ = text;
    } else {
      // Each group is anchored by itself so that it matches whole names: "red blue" becomes
      // "(^red$|^blue$)", which does not accept "redder".
      std::string re = "(";
      bool first = true;
      for (const std::string& g : words(text)) {
        if (!first) re += "|";
        re += "^" + g + "$";
        first = false;
      }
      group_compare_ = re + ")";
    }
  }
  return 1;
}

// Null entries in the list are skipped, and a null text or list gives 0.
int name_in_list(const char* text, const char* const* list, int count) {
  for (int i = 0; text && list && i < count; ++i)
    if (list[i] && strcmp(text, list[i]) == 0) return 1;
  return 0;
}

const char* JobList::filterText() const { return parsed_text_.c_str(); }

Messages JobList::showQueryParms() const {
  Messages out;
  const char* t = filterText();
  switch (filter_) {
    case 0: say(out, 82, format("Show all running jobs owned by %s.\n", t)); break;
    case 1: say(out, 83, format("Show all jobs not in running state owned by %s.\n", t)); break;
    case 2: say(out, 84, format("Show all jobs owned by %s.\n", t)); break;
    case 3: say(out, 85, format("Show all running jobs submitted to %s.\n", t)); break;
    case 4: say(out, 86, format("Show all jobs not in running state submitted to %s.\n", t)); break;
    case 5: say(out, 87, format("Show all jobs submitted to %s.\n", t)); break;
    case 6:
      say(out, 91, "Show the following jobs:\n");
      // Without parsed ids the text is shown as it was parsed; otherwise each id gets its own
      // line, without a step part when it names a whole job.
      if (proc_ids_.empty()) {
        out.push_back(ListMessage{33, 0, format("   %s\n", t), false});
      } else {
        for (const ProcId& id : proc_ids_)
          out.push_back(ListMessage{33, 0,
                                    id.step == -1 ? format("   %s.%d\n", id.host.c_str(), id.job)
                                                  : format("   %s.%d.%d\n", id.host.c_str(), id.job, id.step),
                                    false});
      }
      break;
    case 7: say(out, 79, "Show all running jobs.\n"); break;
    case 8: say(out, 80, "Show all jobs not running.\n"); break;
    case 9: say(out, 81, "Show all jobs.\n"); break;
    case 10: say(out, 88, format("Show all running jobs in group %s.\n", t)); break;
    case 11: say(out, 89, format("Show all jobs not in running state in group %s.\n", t)); break;
    case 12: say(out, 90, format("Show all jobs in group %s.\n", t)); break;
    default: break;
  }
  return out;
}

int JobList::selectWithText(int code, const char* text, Messages& out) {
  const int old = filter_;
  // Set before the text is known to be good because parseQueryParms chooses its branch by filter_.
  // Each path that returns 0 has to put the old code back.
  filter_ = code;
  if (text == nullptr || text[0] == '\0') {
    filter_ = old;
    if (code <= 2) say(out, 131, "2539-015 No user specified. No selection performed.\n");
    else if (code <= 5) say(out, 129, "2539-013 No host specified. No selection performed.\n");
    else if (code == 6) say(out, 133, "2539-017 No job specified. No selection performed.\n");
    else say(out, 132, "2539-016 No group specified. No selection performed.\n");
    return 0;
  }
  if (code == 6) {
    if (parseQueryParms(text, out) == 0) {
      filter_ = old;
      // The window shows this in its "select_by_jobid" information dialogue.
      out.push_back(ListMessage{34, 175, format("The selection is not changed. %s is not a valid job identifier.", text), false});
      return 0;
    }
    step_text = text;
    return 1;
  }
  // Checked before parsing, so an expression that does not compile leaves the request and the
  // remembered text as they were. Job ids are handled above, as they take no expressions.
  if (text[0] == '(' && regcheck(text, out) != 0) {
    filter_ = old;
    say(out, 130, "2539-014 The selection parameter was not changed.\n");
    return 0;
  }
  if (parseQueryParms(text, out) == 0) {
    filter_ = old;
    return 0;
  }
  (code <= 2 ? user_text : code <= 5 ? host_text : group_text) = text;
  return 1;
}

bool JobList::keeps(const Proc& p) const {
  // Messages are discarded here: this runs once per record, and an expression error would be
  // repeated for each. A match that fails for any reason drops the record.
  Messages ignored;
  if (filter_ >= 0 && filter_ <= 2 && !user_expr_.empty() && regmatch(p.owner_name.c_str(), user_expr_.c_str(), ignored) != 0)
    return false;
  if (filter_ >= 10 && filter_ <= 12 && regmatch(p.group.c_str(), group_compare_.c_str(), ignored) != 0)
    return false;
  switch (filter_) {
    // These four codes are the "running" filters and keep status 3; the next four are their
    // complements. The remaining codes do not look at the state.
    case 0: case 3: case 7: case 10: return p.status == 3;
    case 1: case 4: case 8: case 11: return p.status != 3;
    default: return true;
  }
}

int JobList::refresh(JobSource& source, Messages& out) {
  // A host expression follows the latest machine list.
  if (filter_ >= 3 && filter_ <= 5 && !parsed_text_.empty() && parsed_text_[0] == '(') {
    // Copied because parseQueryParms assigns parsed_text_ while its argument is still in use.
    const std::string again = parsed_text_;
    parseQueryParms(again.c_str(), out);
  }
  // No flags means that a host expression matched no machine. This counts as a success with an
  // empty list.
  if (request_.flags == 0) {
    setRecords({}, out);
    return 1;
  }
  JobQueryRequest req = request_;
  // A query host sends the request to that host's Schedd. Otherwise the central manager is asked,
  // with the override host taking precedence over the connected one.
  if (!query_host.empty()) {
    req.daemon = DAEMON_SCHEDD;
    req.host = query_host;
  } else {
    req.daemon = DAEMON_CM;
    req.host = !override_host.empty() ? override_host : cm_connected;
  }
  // The new list is built aside: a failed query leaves the shown one whole.
  std::vector<Proc> got;
  const int rc = source.query(req, got, out);
  // Finding nothing is a valid answer that empties the pane, unlike a real error, which returns
  // before the shown list is touched. The records are cleared because a source may have partly
  // filled them.
  if (rc == SOURCE_NOTHING_FOUND) {
    trace(out, "No job objects meet request.\n");
    got.clear();
  } else if (rc != SOURCE_OK) {
    say(out, 156, "2539-046 Error receiving job data.\n");
    trace(out, format("zq_get_objs error is %ld.\n", static_cast<long>(rc)));
    return 0;
  }
  std::vector<Proc> kept;
  kept.reserve(got.size());
  for (Proc& p : got)
    if (p.job_number != 0 && keeps(p)) kept.push_back(std::move(p));
  setRecords(std::move(kept), out);
  return 1;
}

// Replaces the whole list. References and pointers got earlier from proc or procOfLine are dead
// once this returns.
void JobList::setRecords(std::vector<Proc> records, Messages& out) {
  std::vector<std::unique_ptr<Proc>> fresh;
  fresh.reserve(records.size());
  for (Proc& p : records) {
    // The id is shortened in the record itself, not just in its line. A hidden column, with width
    // 0, leaves it whole.
    if (columns_.width[COL_RESERVATION] > 0 &&
        p.reservation_id.size() > static_cast<size_t>(columns_.width[COL_RESERVATION]))
      p.reservation_id.resize(static_cast<size_t>(columns_.width[COL_RESERVATION]));
    fresh.push_back(std::make_unique<Proc>(std::move(p)));
  }
  procs_.swap(fresh);
  // With -1 for both, the stored sort codes apply to the new records.
  resort(-1, -1, out);
}

void JobList::resort(int primary, int secondary, Messages& out) {
  // Stored before the empty check, so an order chosen while the list is empty applies to the next
  // records.
  if (primary != -1) primary_ = primary;
  if (secondary != -1) secondary_ = secondary;
  lines_.clear();
  if (procs_.empty()) return;
  static const SortMessages kText = {180, "2539-072 Unrecognized job primary sort request: %ld.\n", 181,
                                     "2539-073 Unrecognized job secondary sort request: %ld.\n"};
  sortByCodes<Proc>(procs_, primary_, secondary_, jobCompare, kText, out);
  // Built after the sort so that line i describes record i, which procOfLine relies on.
  lines_.reserve(procs_.size());
  for (const auto& p : procs_) lines_.push_back(formatLine(*p));
}

// Columns are appended in a fixed order, and a width of 0 leaves a column out along with its
// separator. A shown column takes its width plus one leading blank, except the id column, which
// starts the line. A blank cell must therefore append width + 1 spaces, or the columns to its
// right would shift.
std::string JobList::formatLine(const Proc& p) const {
  const std::vector<int>& W = columns_.width;
  std::string line = idColumn(p, W[COL_ID]);
  auto text = [&](int col, const std::string& t) {
    if (W[col] == 0) return;
    line += ' ';
    appendLeftCut(line, t, W[col]);
  };
  auto number = [&](int col, long long v) {
    if (W[col] == 0) return;
    line += ' ';
    rightNumber(line, v, W[col]);
  };
  auto date = [&](int col, int64_t when, bool blank_when_unset) {
    if (W[col] == 0) return;
    // An unset time would otherwise be printed as a date around the start of 1970. The submission
    // date passes false and is printed whatever its value.
    if (blank_when_unset && when <= 0) {
      line.append(static_cast<size_t>(W[col]) + 1, ' ');
      return;
    }
    line += dateField(when, W[col]);
  };
  text(COL_NAME, p.job_name);
  text(COL_OWNER, p.owner_name);
  date(COL_SUBMITTED, p.q_date, false);
  date(COL_HOLD_UNTIL, p.hold_until_date, true);
  date(COL_DISPATCHED, p.dispatch_date, true);
  date(COL_STARTED, p.step_start_date, true);
  if (W[COL_STATE] != 0) {
    line += ' ';
    leftFull(line, stateAbbreviation(p), W[COL_STATE]);
  }
  if (W[COL_PRIORITY] != 0) {
    line += ' ';
    leftFull(line, std::to_string(p.user_priority), W[COL_PRIORITY]);
  }
  text(COL_CLASS, p.class_name);
  text(COL_GROUP, p.group);
  text(COL_TYPE, p.job_type_name);
  if (W[COL_RUNNING_ON] != 0) {
    std::string m;
    // Both conditions must hold; otherwise m stays empty and the column is blank. The domain is
    // dropped when the full name is wider than the column.
    if (stateHasRunMachine(p.status) && p.has_run_machine) {
      m = p.run_machine;
      if (m.size() > static_cast<size_t>(W[COL_RUNNING_ON])) m = trimDomain(m);
    }
    text(COL_RUNNING_ON, m);
  }
  number(COL_HOSTS, p.host_count);
  if (W[COL_WINDOWS] != 0) {
    // A count of -1 shows as a blank cell, while 0 is printed as a number.
    if (p.window_count == -1) {
      line.append(static_cast<size_t>(W[COL_WINDOWS]) + 1, ' ');
    } else {
      number(COL_WINDOWS, p.window_count);
    }
  }
  date(COL_COMPLETED, p.completion_date, true);
  if (W[COL_RC] != 0) {
    // The completion code is shown once a completion date is set, so an unfinished step has no
    // number that could pass for its result.
    if (p.completion_date <= 0) {
      line.append(static_cast<size_t>(W[COL_RC]) + 1, ' ');
    } else {
      number(COL_RC, p.completion_code);
    }
  }
  text(COL_ACCOUNT, p.owner.account_no);
  text(COL_UNIX_GROUP, p.owner.unix_group);
  number(COL_SIZE, p.step_image_size);
  text(COL_RESERVATION, p.reservation_id);
  text(COL_SCHEDULING_CLUSTER, p.scheduling_cluster);
  text(COL_SUBMITTING_CLUSTER, p.submitting_cluster);
  text(COL_SENDING_CLUSTER, p.sending_cluster);
  text(COL_REQUESTED_CLUSTER, p.requested_cluster);
  text(COL_SUBMITTING_USER, p.submitting_user);
  text(COL_FAVORED, (p.step_flags & PROC_FAVORED) ? "Yes" : "No");
  return line;
}

std::string JobList::header() const {
  std::string line;
  leftFull(line, columns_.label[COL_ID], columns_.width[COL_ID]);
  // The predicate picks the four columns that formatLine fills through its number helper. A column
  // moved to or from that helper has to be changed here as well. The priority is not among them,
  // since it is written left-aligned.
  appendHeadings(line, columns_, [](int c) { return c == COL_HOSTS || c == COL_WINDOWS || c == COL_RC || c == COL_SIZE; });
  return line;
}

}  // namespace zqlists
