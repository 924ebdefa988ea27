/*
 * Translates the numeric codes of a job step into the pane's short texts, and holds the column
 * machinery that the job list and the machine list share. A table of ColumnInfo rows feeds
 * defaultColumns, a check function then corrects the widths, and appendLeftCut and appendHeadings
 * lay out text by widths of this kind. The checks change the caller's ColumnSettings in place and
 * collect a message for each corrected width, so they belong before any line is formatted.
 */
#include "zorq_monitor/lists/Proc.h"

namespace zqlists {

std::string Proc::stepId() const {
  return schedd_host + "." + std::to_string(job_number) + "." + std::to_string(step_number);
}

// The hold flags count only for states 0, 15 and 17; a step in state 3 with a hold bit still shows
// "R" or "CK". With step_flags 24 (8 + 16) state 0 gives "HS", with 8 alone "S", with neither bit
// "I".
const char* stateAbbreviation(const Proc& p) {
  const bool user = (p.step_flags & PROC_USER_HOLD) != 0;
  const bool system = (p.step_flags & PROC_SYSTEM_HOLD) != 0;
  const char* held = user && system ? "HS" : user ? "H" : system ? "S" : nullptr;
  switch (p.status) {
    case 0:
    case 15: return held ? held : "I";
    case 1: return "P";
    case 2: return "ST";
    case 3: return p.number == 1 ? "CK" : "R";
    case 4: return "CP";
    case 5: return "XP";
    case 6: return "RP";
    case 7: return "VP";
    case 8: return "C";
    case 9: return "X";
    case 10: return "RM";
    case 11: return "V";
    case 12: return "CA";
    case 13: return "NR";
    case 14: return "X";
    case 16: return "SX";
    // Here the hold is the state itself, so "H" also stands in when neither flag is set.
    case 17: return system && !user ? "S" : user && system ? "HS" : "H";
    case 18: return "D";
    case 19: return "NQ";
    case 20: return "E";
    case 21: return "EP";
    case 22: return "MP";
    default: return "?";
  }
}

const char* jobTypeName(int type) {
  switch (type) {
    case 1: return "Parallel";
    case 2: return "Grallix";
    case 3: return "MPICH";
    default: return "Serial";
  }
}

// These are the states abbreviated as P, ST, R or CK, E, EP and MP.
bool stateHasRunMachine(int s) { return s == 1 || s == 2 || s == 3 || s == 20 || s == 21 || s == 22; }

namespace {
// Indexed by JobColumn, so the rows must keep the enum's order; a width of 0 leaves the column
// out.
const ColumnInfo kJobColumns[JOB_COLUMNS] = {
    {"jobid_len", "jobid_label", 24, "Id | Name"},
    {"job_name_len", "job_name_label", 0, "Job Name"},
    {"job_owner_len", "job_owner_label", 10, "Owner"},
    {"job_stime_len", "job_stime_label", 11, "Submitted"},
    {"job_dh_len", "job_dh_label", 0, "Hold Until"},
    {"job_dd_len", "job_dd_label", 0, "Dispatched"},
    {"job_ds_len", "job_ds_label", 0, "Started"},
    {"job_stat_len", "job_stat_label", 2, "ST"},
    {"job_prio_len", "job_prio_label", 3, "PRI"},
    {"job_class_len", "job_class_label", 12, "Class"},
    {"job_group_len", "job_group_label", 0, "Group"},
    {"job_jt_len", "job_jt_label", 0, "Type"},
    {"job_host_len", "job_host_label", 11, "Running On"},
    {"job_nh_len", "job_nh_label", 0, "#H"},
    {"job_nw_len", "job_nw_label", 0, "#W"},
    {"job_dc_len", "job_dc_label", 0, "Completed"},
    {"job_cc_len", "job_cc_label", 0, "RC"},
    {"job_a_len", "job_a_label", 0, "Acct#"},
    {"job_gu_len", "job_gu_label", 0, "UnixGrp"},
    {"job_is_len", "job_is_label", 0, "SZ"},
    {"job_rid_len", "job_rid_label", 0, "Reservation ID"},
    {"job_scheduling_cluster_len", "job_scheduling_cluster_label", 0, "Scheduling Cluster"},
    {"job_submitting_cluster_len", "job_submitting_cluster_label", 0, "Submitting Cluster"},
    {"job_sending_cluster_len", "job_sending_cluster_label", 0, "Sending Cluster"},
    {"job_requested_cluster_len", "job_requested_cluster_label", 0, "Requested Cluster"},
    {"job_submitting_user_len", "job_submitting_user_label", 0, "Submitting User"},
    {"job_favored_job_len", "job_favored_job_label", 0, "Favored Job"},
};
}  // namespace

const ColumnInfo& jobColumnInfo(int column) { return kJobColumns[column]; }

ColumnSettings defaultColumns(const ColumnInfo* table, int count) {
  ColumnSettings c;
  for (int i = 0; i < count; ++i) {
    c.width.push_back(table[i].default_width);
    c.label.push_back(table[i].default_label);
  }
  return c;
}

// With w of 5, "abc" becomes "abc" and two blanks; with w of 2 it becomes "ab". A zero or negative
// width appends nothing.
void appendLeftCut(std::string& line, const std::string& text, int w) {
  const size_t n = w > 0 ? static_cast<size_t>(w) : 0;
  if (text.size() >= n) {
    line.append(text, 0, n);
  } else {
    line += text;
    line.append(n - text.size(), ' ');
  }
}

void appendHeadings(std::string& line, const ColumnSettings& c, bool (*right)(int column)) {
  for (size_t i = 1; i < c.width.size(); ++i) {
    if (c.width[i] <= 0) continue;
    const size_t w = static_cast<size_t>(c.width[i]);
    const std::string& label = c.label[i];
    std::string field = " ";
    // Right-justified "CPUs" in width 6 gives three blanks and the label, 7 characters in all;
    // "Submitted" in width 3 is cut to a blank and "Sub".
    if (right(static_cast<int>(i)) && label.size() < w) field.append(w - label.size(), ' ');
    field += label;
    if (field.size() < w + 1) field.append(w + 1 - field.size(), ' ');
    field.resize(w + 1);
    line += field;
  }
}

ColumnSettings defaultJobColumns() { return defaultColumns(kJobColumns, JOB_COLUMNS); }

void resetWidth(Messages& out, const char* program, const char* resource, int& width, int to) {
  // The message must be built before the assignment, as it quotes the old width.
  say(out, 151, format("%s: 2539-038 value of %s is not valid, resetting from %ld to %ld.\n", program,
                       resource, static_cast<long>(width), static_cast<long>(to)));
  width = to;
}

void boundWidthsAndLabels(Messages& out, const char* program, ColumnSettings& c, const ColumnInfo* table) {
  for (size_t i = 0; i < c.width.size(); ++i) {
    int& w = c.width[i];
    if (w < 0) resetWidth(out, program, table[i].len_resource, w, 0);
    if (w > MAX_COLUMN_WIDTH) resetWidth(out, program, table[i].len_resource, w, MAX_COLUMN_WIDTH);
  }
  // A second loop, so that labels are measured against corrected widths and the cast to size_t
  // never sees a negative one. The label itself stays whole; appendHeadings does the cutting.
  for (size_t i = 0; i < c.width.size(); ++i) {
    const int w = c.width[i];
    if (w != 0 && static_cast<size_t>(w) < c.label[i].size())
      say(out, 98, format("%s: The length of label %s is shortened to %ld (%s).\n", program,
                          c.label[i].c_str(), static_cast<long>(w), table[i].len_resource));
  }
}

Messages checkJobColumns(ColumnSettings& c, const char* program) {
  Messages out;
  c.width.resize(JOB_COLUMNS, 0);
  c.label.resize(JOB_COLUMNS);
  for (int i = 0; i < JOB_COLUMNS; ++i) {
    int& w = c.width[i];
    const char* res = kJobColumns[i].len_resource;
    if (i == COL_ID && w < 24) resetWidth(out, program, res, w, 24);
    const bool date = i == COL_SUBMITTED || i == COL_HOLD_UNTIL || i == COL_DISPATCHED ||
                      i == COL_STARTED || i == COL_COMPLETED;
    // A width of 5 becomes 11, but 0 stays 0 so that a hidden date column remains hidden. A
    // negative width is left for boundWidthsAndLabels to turn into 0.
    if (date && w >= 1 && w <= 10) resetWidth(out, program, res, w, 11);
  }
  boundWidthsAndLabels(out, program, c, kJobColumns);
  return out;
}

}  // namespace zqlists
