/*
 * Reads job records from a history file and turns their steps into accounting totals, or hands
 * whole jobs to a caller's printer. zqsummary scans the file and passes each job to the one
 * Summary kept in theSummary, which filters the steps, works out their figures and adds them to
 * one table per requested section and to a grand total. That Summary outlives the call, so a later
 * display_lists can print what earlier scans gathered. Queue and run times are held in seconds but
 * CPU times in microseconds, and CPU is converted only when text is made. format_text is a
 * separate path that writes out the steps of one job without touching the totals.
 */
#include "lib/accounting/Summary.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>

#include "lib/model/Job.h"
#include "lib/model/MachineUsage.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/query/ApiProcess.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/History.h"
#include "zqapi/util/Format.h"
#include "zqapi/config/ConfigMissing.h"

namespace accounting {

namespace {

struct SectionInfo {
  int bit;
  const char* title;
};
// The position in this array is also the index into tables_: print pairs entry i with tables_[i],
// and Summary::add writes to the same fixed numbers, such as 5 for DAY. A new or moved section
// must be changed in both places, or rows appear under the wrong title.
constexpr SectionInfo kSectionInfo[kSections] = {
    {USER, "User"},        {GROUP, "Group"}, {CLASS, "Class"}, {ACCOUNT, "Account"},
    {UNIXGROUP, "Unix Group"}, {DAY, "Day"}, {WEEK, "Week"},   {MONTH, "Month"},
    {JOBID, "JobID"},      {JOBNAME, "JobName"}, {ALLOCATED, "Allocated"}};

int64_t seconds(int64_t micro) { return micro / 1000000; }

// Null and "" both become "(none)", so steps with an unset name gather in one row instead of
// getting a blank label.
std::string or_none(const char* text) { return text && *text ? text : "(none)"; }

// The local calendar date of t: its sort key and label for the day, week and month sections.
struct Dates {
  std::string dayKey, day, weekKey, week, monthKey, month;
};
Dates dates_of(int64_t t) {
  Dates d;
  if (t <= 0) {
    d.dayKey = d.weekKey = d.monthKey = "";
    d.day = d.week = d.month = "(none)";
    return d;
  }
  const time_t when = static_cast<time_t>(t);
  struct tm parts {};
  if (localtime_r(&when, &parts) == nullptr) {
    d.day = d.week = d.month = "(none)";
    return d;
  }
  char key[32], label[32];
  // Keys put the year first so that comparing them as text gives date order; the month-first
  // labels would put January of one year before December of the year before.
  strftime(key, sizeof key, "%Y%m%d", &parts);
  strftime(label, sizeof label, "%m/%d/%Y", &parts);
  d.dayKey = key;
  d.day = label;
  strftime(key, sizeof key, "%Y%m", &parts);
  strftime(label, sizeof label, "%m/%Y", &parts);
  d.monthKey = key;
  d.month = label;
  // The week is named after its Sunday.
  struct tm sunday = parts;
  // Going back by the weekday number can leave the month: Wednesday the 1st has tm_wday 3 and
  // gives day -2. mktime then normalises this to the right Sunday of the previous month, in place,
  // so strftime must run after it.
  sunday.tm_mday -= parts.tm_wday;
  // Noon keeps the result on the intended day when a clock change falls between the two dates, and
  // -1 makes mktime work out daylight saving for the Sunday itself instead of reusing the setting
  // of the original day.
  sunday.tm_hour = 12;
  sunday.tm_isdst = -1;
  if (mktime(&sunday) != static_cast<time_t>(-1)) {
    strftime(key, sizeof key, "%Y%m%d", &sunday);
    strftime(label, sizeof label, "%m/%d/%Y", &sunday);
    d.weekKey = key;
    d.week = label;
  } else {
    d.week = "(none)";
  }
  return d;
}

// The machines the step ran on: those with usage, else those of its machine list.
std::vector<std::string> machines_of(Step& step) {
  std::vector<std::string> out;
  if (StepDispatched* d = step.dispatchPart.find()) {
    ContextList<MachineUsage>::cursor_t c = nullptr;
    for (MachineUsage* u = d->machineUsages.list.next(c); u; u = d->machineUsages.list.next(c))
      if (u->machineName.length()) out.emplace_back(u->machineName.data());
  }
  if (out.empty()) {
    Step::MachineList::cursor_t link = nullptr;
    for (auto* a = step.machines.associations.next(link); a; a = step.machines.associations.next(link))
      if (a->object && a->object->name().length()) out.emplace_back(a->object->name().data());
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. With both, a
  // machine listed twice is counted once for the step, and the names come out in a steady order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty filter value means no restriction; otherwise the match is exact and case-sensitive.
bool equal(const std::string& want, const string& have) {
  return want.empty() || want == have.data();
}

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the full text would have had, which can exceed the buffer. The
  // min below limits the copy to the 1023 characters really written, so longer text is cut; a
  // negative result, meaning a format error, appends nothing.
  const int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

}  // namespace

// Gives plain seconds when numeric, else hours, minutes and seconds: 3725 becomes "01:02:05" and
// -3725 becomes "-01:02:05". Hours are not folded into days, so 360000 prints as "100:00:00".
std::string duration_text(int64_t s, bool numeric) {
  char buf[64];
  if (numeric) {
    snprintf(buf, sizeof buf, "%" PRId64, s);
    return buf;
  }
  const bool negative = s < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit in the signed type.
  const uint64_t v = negative ? uint64_t(0) - uint64_t(s) : uint64_t(s);
  snprintf(buf, sizeof buf, "%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, negative ? "-" : "",
           v / 3600, v / 60 % 60, v % 60);
  return buf;
}

// Derives one step's figures from its dates and usage. Queued at 100, dispatched at 160 and
// completed at 400 gives 60 seconds queued and 240 run. A step that ended without being dispatched
// counts its whole life as queued. When dates are missing or out of order the figure is left at
// its initial value, so no negative time reaches the sums.
StepFigures figures_of(const Job& job, Step& step) {
  StepFigures f;
  // The step's own queue date wins and the job's stands in when it is 0. selects, add and
  // format_text make the same choice, so filtering, date rows and figures agree.
  const int64_t queued = step.queueDate ? step.queueDate : job.queueDate;
  const int64_t dispatched = step.dispatchTime;
  const int64_t ended = step.completionDate;
  if (dispatched > 0 && queued > 0 && dispatched >= queued) f.queued = dispatched - queued;
  else if (dispatched <= 0 && ended > 0 && queued > 0 && ended >= queued) f.queued = ended - queued;
  if (dispatched > 0 && ended >= dispatched) f.run = ended - dispatched;
  if (StepDispatched* d = step.dispatchPart.find()) {
    const DispatchUsage& u = d->usageTotal;
    f.jobCpu = u.stepUserTime + u.stepSystemTime;
    f.starterCpu = u.starterUserTime + u.starterSystemTime;
  }
  return f;
}

// Folds one step into the row. The first step sets both extremes, since comparing with a zeroed
// minimum would hold it at zero. Each figure has its own minimum and maximum, so the four values
// in least or most may come from different steps.
void Summary::Row::add(uint64_t jobHash, const StepFigures& f) {
  if (steps == 0) {
    least = most = f;
  } else {
    least.queued = std::min(least.queued, f.queued);
    least.run = std::min(least.run, f.run);
    least.jobCpu = std::min(least.jobCpu, f.jobCpu);
    least.starterCpu = std::min(least.starterCpu, f.starterCpu);
    most.queued = std::max(most.queued, f.queued);
    most.run = std::max(most.run, f.run);
    most.jobCpu = std::max(most.jobCpu, f.jobCpu);
    most.starterCpu = std::max(most.starterCpu, f.starterCpu);
  }
  sum.queued += f.queued;
  sum.run += f.run;
  sum.jobCpu += f.jobCpu;
  sum.starterCpu += f.starterCpu;
  // A job's steps come one record each, mostly one after the other: a set of the jobs seen is
  // made only when a row meets a second job.
  if (steps == 0) {
    jobs = 1;
    lastJob = jobHash;
  } else if (jobHash != lastJob) {
    // The set starts with lastJob because that job was counted before the set existed. For steps
    // of jobs A, A, B, A the count goes 1, 1, 2, 2: the last A is already in the set and adds
    // nothing. Jobs are told apart by hash alone.
    if (!seen) {
      seen = std::make_unique<std::unordered_set<uint64_t>>();
      seen->insert(lastJob);
    }
    if (seen->insert(jobHash).second) ++jobs;
    lastJob = jobHash;
  }
  // Must stay last, since both tests above use steps == 0 to recognise the row's first step.
  ++steps;
}

Summary::Summary(int reports, int sections, Filter filter)
    : reports_(reports), sections_(sections), filter_(std::move(filter)) {}

// A step must pass every filter that is set. Date limits are inclusive, and a limit of 0 is not
// applied.
bool Summary::selects(Job& job, Step& step) const {
  StepVars& v = step.stepVars();
  if (!equal(filter_.user, step.owner.length() ? step.owner : job.credential().userName)) return false;
  if (!equal(filter_.klass, v.className) || !equal(filter_.group, v.group) ||
      !equal(filter_.unixGroup, job.credential().groupName) || !equal(filter_.job, job.name))
    return false;
  const int64_t queued = step.queueDate ? step.queueDate : job.queueDate;
  if (filter_.startFrom && queued < filter_.startFrom) return false;
  if (filter_.startTo && queued > filter_.startTo) return false;
  if (filter_.endFrom && step.completionDate < filter_.endFrom) return false;
  if (filter_.endTo && step.completionDate > filter_.endTo) return false;
  // allocatedDomain is only a second spelling for the same machine: it is tried beside allocated
  // and has no effect when allocated is empty.
  if (!filter_.allocated.empty()) {
    bool found = false;
    for (const std::string& m : machines_of(step))
      if (m == filter_.allocated || (!filter_.allocatedDomain.empty() && m == filter_.allocatedDomain))
        found = true;
    if (!found) return false;
  }
  return true;
}

// Finds or creates the row for key. The label is stored only on creation, so a key must always
// come with the same label.
void Summary::addTo(Table& table, const std::string& key, const std::string& label,
                    uint64_t jobHash, const StepFigures& f) {
  auto [it, made] = table.try_emplace(key);
  if (made) it->second.label = label;
  it->second.add(jobHash, f);
}

// Adds the job's selected steps to each requested section and returns how many were selected. A
// job may be only partly counted, because the filters are applied step by step.
int Summary::add(Job& job) {
  int added = 0;
  // Hashed once from the job name and passed with every step, so rows can recognise steps of the
  // same job.
  const uint64_t jobHash = std::hash<std::string_view>{}(std::string_view(job.name.data(), job.name.length()));
  UiLink<Step>* link = nullptr;
  for (Step* s = job.getFirstJobStep(link); s; s = job.getNextJobStep(link)) {
    if (!selects(job, *s)) continue;
    const StepFigures f = figures_of(job, *s);
    StepVars& v = s->stepVars();
    auto text = [](const string& t) { return or_none(t.data()); };
    const std::string owner = text(s->owner.length() ? s->owner : job.credential().userName);
    if (sections_ & USER) addTo(tables_[0], owner, owner, jobHash, f);
    if (sections_ & GROUP) addTo(tables_[1], text(v.group), text(v.group), jobHash, f);
    if (sections_ & CLASS) addTo(tables_[2], text(v.className), text(v.className), jobHash, f);
    if (sections_ & ACCOUNT) addTo(tables_[3], text(v.account), text(v.account), jobHash, f);
    if (sections_ & UNIXGROUP) {
      const std::string g = text(job.credential().groupName);
      addTo(tables_[4], g, g, jobHash, f);
    }
    if (sections_ & (DAY | WEEK | MONTH)) {
      const Dates d = dates_of(s->queueDate ? s->queueDate : job.queueDate);
      if (sections_ & DAY) addTo(tables_[5], d.dayKey, d.day, jobHash, f);
      if (sections_ & WEEK) addTo(tables_[6], d.weekKey, d.week, jobHash, f);
      if (sections_ & MONTH) addTo(tables_[7], d.monthKey, d.month, jobHash, f);
    }
    if (sections_ & JOBID) addTo(tables_[8], text(job.name), text(job.name), jobHash, f);
    if (sections_ & JOBNAME) addTo(tables_[9], text(v.jobName), text(v.jobName), jobHash, f);
    if (sections_ & ALLOCATED) {
      std::vector<std::string> ms = machines_of(*s);
      if (ms.empty()) ms.emplace_back("(none)");
      // The step's full figures go to each of its machines, not a share. A step on three machines
      // adds to three rows, so the rows of this section can sum to more than its TOTAL line, where
      // the step counts once.
      for (const std::string& m : ms) addTo(tables_[10], m, m, jobHash, f);
    }
    total_.add(jobHash, f);
    ++steps_;
    ++added;
  }
  return added;
}

void Summary::printSection(std::string& out, int i, const Table& table) const {
  const bool numeric = reports_ & NUMERIC;
  const char* title = kSectionInfo[i].title;
  // CPU figures must go through cpu, which turns microseconds into seconds; queue and run times
  // are already seconds and go through time.
  auto cpu = [&](int64_t micro) { return duration_text(seconds(micro), numeric); };
  auto time = [&](int64_t s) { return duration_text(s, numeric); };
  if (reports_ & RESOURCE) {
    append(out, "\nResource usage by %s\n", title);
    append(out, "%-20s %7s %8s %14s %14s %10s\n", title, "Jobs", "Steps", "Job Cpu", "Starter Cpu",
           "Leverage");
    auto row = [&](const char* label, const Row& r) {
      char leverage[32];
      // Leverage is job CPU per unit of starter CPU: 90 s against 2 s prints 45.0. Both are
      // microseconds, so no conversion is needed, and the test avoids dividing by zero.
      if (r.sum.starterCpu > 0)
        snprintf(leverage, sizeof leverage, "%.1f", double(r.sum.jobCpu) / double(r.sum.starterCpu));
      else
        snprintf(leverage, sizeof leverage, "(CPU=0)");
      append(out, "%-20s %7" PRIu64 " %8" PRIu64 " %14s %14s %10s\n", label, r.jobs, r.steps,
             cpu(r.sum.jobCpu).c_str(), cpu(r.sum.starterCpu).c_str(), leverage);
    };
    for (const auto& [key, r] : table) row(r.label.c_str(), r);
    row("TOTAL", total_);
  }
  struct Kind {
    int bit;
    const char* name;
  };
  for (const Kind& k : {Kind{AVG_THROUGHPUT, "Average"}, Kind{MAX_THROUGHPUT, "Maximum"},
                        Kind{MIN_THROUGHPUT, "Minimum"}}) {
    if (!(reports_ & k.bit)) continue;
    append(out, "\n%s throughput by %s\n", k.name, title);
    append(out, "%-20s %8s %14s %14s %14s\n", title, "Steps", "Queued", "Run", "Job Cpu");
    auto row = [&](const char* label, const Row& r) {
      // For averages f starts as the sum and is divided below; the other two kinds take the stored
      // extremes as they are.
      StepFigures f = k.bit == MAX_THROUGHPUT ? r.most : k.bit == MIN_THROUGHPUT ? r.least : r.sum;
      // Division drops the remainder, so 10 seconds over 4 steps shows as 2. With no steps the
      // zero divisor is avoided and the sum is printed. starterCpu is left undivided because this
      // table does not show it.
      if (k.bit == AVG_THROUGHPUT && r.steps > 0) {
        const int64_t n = static_cast<int64_t>(r.steps);
        f.queued /= n;
        f.run /= n;
        f.jobCpu /= n;
      }
      append(out, "%-20s %8" PRIu64 " %14s %14s %14s\n", label, r.steps, time(f.queued).c_str(),
             time(f.run).c_str(), cpu(f.jobCpu).c_str());
    };
    for (const auto& [key, r] : table) row(r.label.c_str(), r);
    row("TOTAL", total_);
  }
}

std::string Summary::print() const {
  std::string out;
  // Sections come out in kSectionInfo order, whatever order the caller had in mind when setting
  // the bits.
  for (int i = 0; i < kSections; ++i)
    if (sections_ & kSectionInfo[i].bit) printSection(out, i, tables_[i]);
  return out;
}

}  // namespace accounting

namespace {

// Created by the first zqsummary call and kept from then on, so scans of several files add up in
// the same tables.
std::unique_ptr<accounting::Summary> theSummary;

std::string text_or_empty(const char* t) { return t ? t : ""; }

// text through the default printer line by line (it takes bounded lines), each after
// "<prefix>: " when a prefix is given.
void print_lines(const std::string& text, const char* prefix) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // stop goes past the newline, so each piece keeps its own: "a\nb" is printed as "a\n" and then
    // "b". It is always greater than at, which guarantees the loop ends.
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    if (prefix)
      dprintfx(3, "%s: %s", prefix, text.substr(at, stop - at).c_str());
    else
      dprintfx(3, "%s", text.substr(at, stop - at).c_str());
    at = stop;
  }
}

std::string time_text(int64_t t) {
  if (t <= 0) return "(none)";
  char buf[NLS_TIME_BUF];
  return NLS_Time_r(buf, t);
}

}  // namespace

// Describes every step of the job, with no filter applied. Only an extended value of exactly 3
// adds the completion code, the detailed usage and the dispatch counts.
std::string format_text(Job& job, int extended) {
  using accounting::duration_text;
  std::string out;
  UiLink<Step>* link = nullptr;
  for (Step* s = job.getFirstJobStep(link); s; s = job.getNextJobStep(link)) {
    StepVars& v = s->stepVars();
    const accounting::StepFigures f = accounting::figures_of(job, *s);
    auto field = [&](const char* name, const std::string& value) {
      out += "  ";
      out += name;
      out += ": ";
      out += value;
      out += "\n";
    };
    auto txt = [](const string& t) { return std::string(t.length() ? t.data() : "(none)"); };
    out += "Job Step Id: " + txt(s->id()) + "\n";
    field("Job Id", txt(job.name));
    field("Job Name", txt(v.jobName));
    field("Step Name", txt(s->name));
    field("Owner", txt(s->owner.length() ? s->owner : job.credential().userName));
    field("Unix Group", txt(job.credential().groupName));
    field("Group", txt(v.group));
    field("Class", txt(v.className));
    field("Account", txt(v.account));
    field("Status", Step::stateName(s->state));
    field("Queue Date", time_text(s->queueDate ? s->queueDate : job.queueDate));
    field("Dispatch Time", time_text(s->dispatchTime));
    field("Completion Date", time_text(s->completionDate));
    std::string machines;
    for (const std::string& m : accounting::machines_of(*s)) machines += (machines.empty() ? "" : " ") + m;
    field("Allocated Hosts", machines.empty() ? "(none)" : machines);
    field("Queued", duration_text(f.queued, false));
    field("Run", duration_text(f.run, false));
    field("Job Cpu", duration_text(f.jobCpu / 1000000, false));
    field("Starter Cpu", duration_text(f.starterCpu / 1000000, false));
    if (extended == 3) {
      field("Completion Code", std::to_string(s->completionCode));
      if (StepDispatched* d = s->dispatchPart.find()) {
        const DispatchUsage& u = d->usageTotal;
        char line[256];
        // Six decimals show the microsecond values in full, where the CPU fields above are cut to
        // whole seconds.
        snprintf(line, sizeof line, "user %.6f s, system %.6f s, max rss %lld",
                 double(u.stepUserTime) / 1e6, double(u.stepSystemTime) / 1e6,
                 static_cast<long long>(u.stepMaxRss));
        field("Step Usage", line);
        snprintf(line, sizeof line, "user %.6f s, system %.6f s, max rss %lld",
                 double(u.starterUserTime) / 1e6, double(u.starterSystemTime) / 1e6,
                 static_cast<long long>(u.starterMaxRss));
        field("Starter Usage", line);
        ContextList<MachineUsage>::cursor_t c = nullptr;
        for (MachineUsage* m = d->machineUsages.list.next(c); m; m = d->machineUsages.list.next(c))
          field("Dispatches", txt(m->machineName) + " " + std::to_string(m->dispatchCount()));
      }
    }
    out += "\n";
  }
  return out;
}

void format(Job* job, int extended) {
  if (job == nullptr) return;
  print_lines(format_text(*job, extended), nullptr);
}

// Scans one history file, returning 0 on success and -1 when there is no configuration or the scan
// fails. With longForm set, matching jobs go to printer and the totals stay unchanged; otherwise
// their steps are added to theSummary.
int zqsummary(const char* file, SummaryJobPrinter printer, int extended, const char* group,
              const char* unixGroup, const char* user, const char* klass, const char* allocated,
              const char* allocatedDomain, const char* job, int reports, int sections,
              int64_t startFrom, int64_t startTo, int64_t endFrom, int64_t endTo, int,
              int longForm) {
  const char* me = dprintf_command();
  // The history's records decode into the library's classes.
  static std::once_flag registered;
  std::call_once(registered, register_shared_records);
  // Only the first call's filters, reports and sections are used. Later calls keep those settings,
  // and their own arguments for them are ignored.
  if (!theSummary) {
    accounting::Filter f;
    f.group = text_or_empty(group);
    f.unixGroup = text_or_empty(unixGroup);
    f.user = text_or_empty(user);
    f.klass = text_or_empty(klass);
    f.allocated = text_or_empty(allocated);
    f.allocatedDomain = text_or_empty(allocatedDomain);
    f.job = text_or_empty(job);
    f.startFrom = startFrom;
    f.startTo = startTo;
    f.endFrom = endFrom;
    f.endTo = endTo;
    theSummary = std::make_unique<accounting::Summary>(reports, sections, std::move(f));
  }
  std::string path = file ? file : "";
  // A null or empty file name selects the configured history file. The configuration is checked
  // first because this_cluster is dereferenced to get the path.
  if (path.empty()) {
    ApiProcess* p = ApiProcess::create(0);
    if (!p->configured() || ZqConfig::this_cluster == nullptr) {
      zq_print_no_config(me);
      return -1;
    }
    path = ZqConfig::this_cluster->get_text("HISTORY").data();
  }
  std::string report;
  accounting::Summary& sum = *theSummary;
  const int n = history::scan_file(path.c_str(), [&](Job* j) {
    if (longForm) {
      bool any = false;
      UiLink<Step>* link = nullptr;
      // One selected step is enough to print the job, so the loop stops at the first match and the
      // printer gets the job once, whole.
      for (Step* s = j->getFirstJobStep(link); s && !any; s = j->getNextJobStep(link))
        any = sum.selects(*j, *s);
      if (any && printer) printer(j, extended);
    } else {
      sum.add(*j);
    }
    // Gives back the reference to the job on both paths, so it must come after the last use of j.
    // A printer that keeps the job longer needs a reference of its own.
    j->rel_ref("spool");
    return 0;
  }, &report);
  if (n < 0) {
    // errno is copied at once, before the message call can change it.
    const int err = errno;
    dprintfx(0x83, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n", me, path.c_str(), err);
    return -1;
  }
  print_lines(report, me);
  return 0;
}

// Prints the totals gathered so far, or nothing if no Summary was created. The tables are not
// cleared, so a second call repeats them, along with whatever was added in between.
void display_lists() {
  if (!theSummary) return;
  print_lines(theSummary->print(), nullptr);
}
