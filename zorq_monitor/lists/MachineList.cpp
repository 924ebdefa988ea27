/*
 * Turns a machine query's answer into the sorted, fixed-width text lines of a pane. Both refresh
 * and setMachines end in rebuild, which stores the records, picks those the filter passes, adds
 * Down lines for absent machines when the configuration calls for them, and calls resort to order
 * and format the result. whole_ owns the records while shown_ only points at them, so the two are
 * cleared and refilled together. A change to filter takes effect at the next rebuild, whereas new
 * sort codes need just resort.
 */
#include "zorq_monitor/lists/MachineList.h"

#include "zorq_monitor/lists/SortByCodes.h"

#include <strings.h>

#include <algorithm>

namespace zqlists {

const char* scheddStateText(int code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}

// The compare ignores case: "drain" with 2 running jobs gives "Draining", with 0 "Drained". Other
// states pass through unchanged.
std::string startdStateText(const std::string& reported, int running) {
  if (strcasecmp(reported.c_str(), "Drain") == 0) return running != 0 ? "Draining" : "Drained";
  return reported;
}

const char* statusShorten(const char* s) {
  static const struct { const char* state; const char* shown; } kShort[] = {
      {"Avail", "Avail"}, {"Running", "Run"},  {"Busy", "Busy"},       {"Suspend", "Suspnd"},
      {"Killed", "Kill"}, {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
      {"None", "None"},   {"Flush", "Flush"},  {"Drained", "Drned"},   {"Draining", "Drning"},
      {"Reserved", "Resrvd"},
  };
  if (s == nullptr) return "(\?\?\?)";
  for (const auto& k : kShort)
    if (strcasecmp(s, k.state) == 0) return k.shown;
  return "(\?\?\?)";
}

StatusLine dummyStatusLine(const std::string& name, const std::string& arch, const std::string& opsys) {
  StatusLine s;
  s.name = name;
  s.schedd_state = "Down";
  s.startd_state = "Down";
  s.arch = arch.empty() ? "(Unknown)" : arch;
  s.opsys = opsys.empty() ? "(Unknown)" : opsys;
  s.max_tasks = 0;
  s.free_windows = -1;
  return s;
}

namespace {
// Rows stand in MachineColumn order because the enum value is the index here and in the width and
// label vectors; a new column needs both places changed alike. A default width of 0 hides the
// column.
const ColumnInfo kMachineColumns[MACHINE_COLUMNS] = {
    {"mach_name_len", "mach_name_label", 25, "Name"},
    {"mach_cpu_len", "mach_cpu_label", 0, "CPUs"},
    {"mach_schedstate_len", "mach_schedstate_label", 6, "Schedd"},
    {"mach_sca_len", "mach_sca_label", 0, "ScA"},
    {"mach_inq_len", "mach_inq_label", 4, "InQ"},
    {"mach_act_len", "mach_act_label", 3, "Act"},
    {"mach_startdstate_len", "mach_startdstate_label", 6, "Startd"},
    {"mach_sta_len", "mach_sta_label", 0, "StA"},
    {"mach_run_len", "mach_run_label", 3, "Run"},
    {"mach_ldavg_len", "mach_ldavg_label", 5, "LdAvg"},
    {"mach_idle_len", "mach_idle_label", 4, "Idle"},
    {"mach_arch_len", "mach_arch_label", 9, "Arch"},
    {"mach_opsys_len", "mach_opsys_label", 9, "OpSys"},
    {"mach_mt_len", "mach_mt_label", 0, "Max"},
    {"mach_nfw_len", "mach_nfw_label", 0, "#W"},
    {"mach_d_len", "mach_d_label", 0, "FreeDisk"},
    {"mach_m_len", "mach_m_label", 0, "Memory"},
    {"mach_v_len", "mach_v_label", 0, "Swap"},
    {"mach_cm_len", "mach_cm_label", 0, "Custom"},
    {"mach_local_cluster_len", "mach_local_cluster_label", 0, "Local Cluster"},
};


int cmpInt(long long a, long long b) { return a < b ? -1 : a > b ? 1 : 0; }
int cmpBytes(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
int cmpNoCase(const std::string& a, const std::string& b) {
  const int c = strcasecmp(a.c_str(), b.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

using MachineCompare = int (*)(const StatusLine&, const StatusLine&);
int cmdMachineNameCompare(const StatusLine& a, const StatusLine& b) { return cmpNoCase(a.name, b.name); }
int cmdMachineRunCompare(const StatusLine& a, const StatusLine& b) { return cmpInt(a.startd_running, b.startd_running); }
int cmdMachineActiveCompare(const StatusLine& a, const StatusLine& b) { return cmpInt(a.schedd_running, b.schedd_running); }
int cmdMachineStateCompare(const StatusLine& a, const StatusLine& b) { return cmpBytes(a.startd_state, b.startd_state); }
// Compares the doubles directly, since cmpInt would cut 0.25 and 0.75 both to 0.
int cmdMachineLdavgCompare(const StatusLine& a, const StatusLine& b) {
  return a.load_average < b.load_average ? -1 : a.load_average > b.load_average ? 1 : 0;
}
int cmdMachineKbdIdleCompare(const StatusLine& a, const StatusLine& b) { return cmpInt(a.keyboard_idle, b.keyboard_idle); }
int cmdMachineArchCompare(const StatusLine& a, const StatusLine& b) { return cmpBytes(a.arch, b.arch); }
int cmdMachineOpsysCompare(const StatusLine& a, const StatusLine& b) { return cmpBytes(a.opsys, b.opsys); }
int cmdMachineQueueCompare(const StatusLine& a, const StatusLine& b) { return cmpInt(a.schedd_queued, b.schedd_queued); }
int cmdMachineScheddCompare(const StatusLine& a, const StatusLine& b) { return cmpBytes(a.schedd_state, b.schedd_state); }
// The query fills no priority: every machine compares equal and the order stays.
int cmdMachinePriorityCompare(const StatusLine& a, const StatusLine& b) { return cmpInt(a.priority, b.priority); }

// Maps a sort code to its comparison. Codes without one, such as 1 or 13, and the -1 that
// secondary_ starts with, give nullptr.
MachineCompare machineCompare(int code) {
  switch (code) {
    case 0: return cmdMachineNameCompare;
    case 5: return cmdMachinePriorityCompare;
    case 6: return cmdMachineRunCompare;
    case 7: return cmdMachineActiveCompare;
    case 8: return cmdMachineStateCompare;
    case 9: return cmdMachineLdavgCompare;
    case 10: return cmdMachineKbdIdleCompare;
    case 11: return cmdMachineArchCompare;
    case 12: return cmdMachineOpsysCompare;
    case 14: return cmdMachineQueueCompare;
    case 15: return cmdMachineScheddCompare;
    default: return nullptr;
  }
}
}  // namespace

const ColumnInfo& machineColumnInfo(int column) { return kMachineColumns[column]; }

ColumnSettings defaultMachineColumns() { return defaultColumns(kMachineColumns, MACHINE_COLUMNS); }

Messages checkMachineColumns(ColumnSettings& c, const char* program) {
  Messages out;
  // Missing entries are filled with width 0 and an empty label, so a short vector hides its last
  // columns instead of being indexed past its end.
  c.width.resize(MACHINE_COLUMNS, 0);
  c.label.resize(MACHINE_COLUMNS);
  for (int i = 0; i < MACHINE_COLUMNS; ++i) {
    int& w = c.width[i];
    const char* res = kMachineColumns[i].len_resource;
    // Runs before the general bounds so that a name width of -5 goes straight to 8 with one
    // message, not first to 0. The name column can therefore not be hidden.
    if (i == MCOL_NAME && w < 8) resetWidth(out, program, res, w, 8);
  }
  boundWidthsAndLabels(out, program, c, kMachineColumns);
  return out;
}

MachineList::MachineList(ColumnSettings columns) : columns_(std::move(columns)) {
  // The lines rely on the checked widths; start-up reports them (checkMachineColumns).
  checkMachineColumns(columns_, "");
}

// Tests the full state words, case-sensitively, not the short forms of statusShorten. Filter 7 is
// the exact opposite of 6, so it also lets Down machines through. Filter 8, like any number not
// listed, passes everything.
bool MachineList::passes(const StatusLine& s) const {
  const std::string& st = s.startd_state;
  const bool admin = st == "Suspend" || st == "Drained" || st == "Draining" || st == "Flush";
  switch (filter) {
    case 1: return st == "Down";
    case 2: return st != "Down";
    case 3: return st == "Flush";
    case 4: return st == "Suspend";
    case 5: return st == "Drained" || st == "Draining";
    case 6: return admin;
    case 7: return !admin;
    case 9: return s.opsys == opsys_text;
    case 10: return s.arch == arch_text;
    default: return true;
  }
}

void MachineList::refresh(MachineSource& source, const MachineConfig& config, Messages& out, int* retry_in_ms) {
  const std::string host = !override_host.empty() ? override_host : cm_connected;
  MachineAnswer a = source.query(host, out);
  if (retry_in_ms) *retry_in_ms = 0;
  if (!a.connected) {
    say(out, 167, "2539-058 Error receiving machine data.\n");
    trace(out, "zq_query(MACHINES) did not return an object.\n");
    // Only the first failure in a row asks for the 5000 ms retry; later ones leave *retry_in_ms at
    // 0 until a connection has succeeded again. Failing twice, connecting, then failing gives
    // 5000, 0, 0, 5000.
    if (last_connect_ok_) {
      say(out, 159, format("2539-049 Could not connect to %s on %s. Will reconfig xzorq and retry.\n",
                           "the central manager", host.c_str()));
      last_connect_ok_ = false;
      if (retry_in_ms) *retry_in_ms = 5000;
    } else {
      say(out, 160, format("2539-050 Could not connect to %s on %s. Will retry later.\n",
                           "the central manager", host.c_str()));
    }
    rebuild({}, false, config, out);
    return;
  }
  last_connect_ok_ = true;
  administrator = a.administrator;
  // -6 is an empty result, not an error, so it leaves only a trace. Any other nonzero code also
  // shows a message, and both drop whatever machines came along.
  if (a.rc == -6) {
    trace(out, "No machine objects meet request.\n");
    a.machines.clear();
  } else if (a.rc != 0) {
    say(out, 167, "2539-058 Error receiving machine data.\n");
    trace(out, format("zq_get_objs error is %ld.\n", static_cast<long>(a.rc)));
    a.machines.clear();
  }
  rebuild(std::move(a.machines), true, config, out);
}

void MachineList::setMachines(std::vector<StatusLine> machines, const MachineConfig& config, Messages& out) {
  rebuild(std::move(machines), true, config, out);
}

void MachineList::rebuild(std::vector<StatusLine> read, bool, const MachineConfig& config, Messages& out) {
  whole_.clear();
  shown_.clear();
  for (StatusLine& s : read) {
    if (s.name.empty()) break;  // a record without a name ends the reading
    if (!config.local_cluster.empty() && s.local_cluster.empty()) s.local_cluster = config.local_cluster;
    if (s.keyboard_idle > 9999) s.keyboard_idle = 9999;  // kept so, as shown
    whole_.push_back(std::make_unique<StatusLine>(std::move(s)));
    // Filters the stored record, since s has been moved from. The pointer stays good when whole_
    // grows or is sorted, because only the unique_ptrs move, not the StatusLine objects.
    if (passes(*whole_.back())) shown_.push_back(whole_.back().get());
  }
  // Down lines skip passes and depend on the filter number: 1 and 8 show them, while 9 and 10
  // leave them out even where opsys or arch would match.
  const bool downs_shown = filter == 1 || filter == 8;
  // known_arch_opsys runs parallel to known_machines by index. A name without an entry there gives
  // two empty strings, which dummyStatusLine shows as "(Unknown)".
  auto configured = [&](const std::string& name) {
    for (size_t i = 0; i < config.known_machines.size(); ++i)
      if (strcasecmp(config.known_machines[i].c_str(), name.c_str()) == 0 && i < config.known_arch_opsys.size())
        return config.known_arch_opsys[i];
    return std::pair<std::string, std::string>();
  };
  // Taken before the central manager's line is added, because whole_ is no longer empty after that
  // and the other known machines would be listed as Down too.
  const bool none_read = whole_.empty();
  if (!config.remote && none_read && !config.central_manager.empty()) {
    auto ao = configured(config.central_manager);
    whole_.push_back(std::make_unique<StatusLine>(dummyStatusLine(config.central_manager, ao.first, ao.second)));
    if (downs_shown) shown_.push_back(whole_.back().get());
  }
  auto byName = [](const StatusLine* a, const StatusLine* b) { return strcasecmp(a->name.c_str(), b->name.c_str()) < 0; };
  // The order must come from the same case-blind compare as the lower_bound below, or the search
  // could miss a machine that answered.
  std::stable_sort(whole_.begin(), whole_.end(),
                   [&](const std::unique_ptr<StatusLine>& a, const std::unique_ptr<StatusLine>& b) { return byName(a.get(), b.get()); });
  std::stable_sort(shown_.begin(), shown_.end(), byName);
  if (!config.remote && !none_read) {
    // Down lines are appended unsorted behind the answered part, so the binary search must stop
    // there. With a and c answered and C and b known, C matches c and is skipped, b is added, and
    // whole_ ends as a, c, b. begin() is taken anew each round since push_back may reallocate.
    const size_t answered = whole_.size();
    for (const std::string& k : config.known_machines) {
      auto at = std::lower_bound(whole_.begin(), whole_.begin() + static_cast<long>(answered), k,
                                 [](const std::unique_ptr<StatusLine>& s, const std::string& n) {
                                   return strcasecmp(s->name.c_str(), n.c_str()) < 0;
                                 });
      if (at != whole_.begin() + static_cast<long>(answered) && strcasecmp((*at)->name.c_str(), k.c_str()) == 0) continue;
      auto ao = configured(k);
      whole_.push_back(std::make_unique<StatusLine>(dummyStatusLine(k, ao.first, ao.second)));
      if (downs_shown) shown_.push_back(whole_.back().get());
    }
  }
  // Passing -1 twice keeps the current sort codes, so a refresh does not lose the chosen order.
  resort(-1, -1, out);
  names_.clear();
  for (const auto& s : whole_) names_.push_back(s->name);
}

void MachineList::resort(int primary, int secondary, Messages& out) {
  if (primary != -1) primary_ = primary;
  if (secondary != -1) secondary_ = secondary;
  // Cleared before the early return, so an empty pane does not keep its old lines.
  lines_.clear();
  if (shown_.empty()) return;
  static const SortMessages kText = {182, "2539-074 Unrecognized primary machine sort request: %ld.\n", 183,
                                     "2539-075 Unrecognized secondary machine sort request: %ld.\n"};
  sortByCodes<StatusLine>(shown_, primary_, secondary_, machineCompare, kText, out);
  for (StatusLine* s : shown_) lines_.push_back(formatLine(*s));
}

std::string MachineList::formatLine(const StatusLine& m) const {
  const std::vector<int>& W = columns_.width;
  std::string line;
  appendLeftCut(line, m.name, W[MCOL_NAME]);
  auto text = [&](int col, const std::string& t) {
    if (W[col] <= 0) return;
    line += ' ';
    appendLeftCut(line, t, W[col]);
  };
  // The width pads but never cuts: 12345 in width 4 takes five digits and pushes the rest of the
  // line right, whereas text cuts to its width.
  auto number = [&](int col, long long v) {
    if (W[col] <= 0) return;
    line += format(" %*lld", W[col], v);
  };
  number(MCOL_CPUS, m.cpus);
  text(MCOL_SCHEDD, statusShorten(m.schedd_state.c_str()));
  number(MCOL_SCA, m.schedd_avail);
  number(MCOL_INQ, m.schedd_queued);
  number(MCOL_ACT, m.schedd_running);
  text(MCOL_STARTD, statusShorten(m.startd_state.c_str()));
  number(MCOL_STA, m.startd_avail);
  number(MCOL_RUN, m.startd_running);
  if (W[MCOL_LDAVG] > 0) line += format(" %*.2f", W[MCOL_LDAVG], m.load_average);
  number(MCOL_IDLE, m.keyboard_idle > 9999 ? 9999 : m.keyboard_idle);
  text(MCOL_ARCH, m.arch);
  text(MCOL_OPSYS, m.opsys);
  number(MCOL_MAX, m.max_tasks);
  if (W[MCOL_NFW] > 0) {
    // A negative count prints as blanks, one more than the width to stand in for the separator, so
    // later columns stay aligned: width 3 gives four blanks.
    if (m.free_windows < 0) line.append(static_cast<size_t>(W[MCOL_NFW]) + 1, ' ');
    else number(MCOL_NFW, m.free_windows);
  }
  number(MCOL_DISK, m.free_disk);
  number(MCOL_MEMORY, m.memory);
  number(MCOL_SWAP, m.swap);
  number(MCOL_CUSTOM, m.custom_metric);
  text(MCOL_LOCAL_CLUSTER, m.local_cluster);
  return line;
}

std::string MachineList::header() const {
  std::string line;
  // The name heading goes first because appendHeadings starts at column 1. Both skip columns
  // without a width, as formatLine does, which keeps the headings in step with the values.
  appendLeftCut(line, columns_.label[MCOL_NAME], columns_.width[MCOL_NAME]);
  appendHeadings(line, columns_, [](int c) {
    return c == MCOL_CPUS || c == MCOL_SCA || c == MCOL_INQ || c == MCOL_STA || c == MCOL_RUN || c == MCOL_MAX ||
           c == MCOL_NFW || c == MCOL_DISK || c == MCOL_MEMORY || c == MCOL_SWAP || c == MCOL_CUSTOM;
  });
  return line;
}

}  // namespace zqlists
