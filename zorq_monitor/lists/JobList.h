#pragma once
// The job pane's data: the filter the user chose, the job query it makes, the records the
// query answered, their lines and their order. One object per pane, used on the window's
// one thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorq_monitor/lists/ListMessages.h"
#include "zorq_monitor/lists/Proc.h"

namespace zqlists {

// The query flags of a job query.
enum { QU_ALL = 1, QU_JOBIDS = 2, QU_STEPIDS = 4, QU_USERS = 8, QU_HOSTS = 64 };
// The daemon a job query asks.
enum { DAEMON_SCHEDD = 1, DAEMON_CM = 2 };
// Results of a query source (those of the library's query).
enum { SOURCE_OK = 0, SOURCE_NOTHING_FOUND = -6 };

struct JobQueryRequest {
  int flags = 0;
  std::vector<std::string> users, hosts;
  std::vector<std::string> job_ids, step_ids;  // with QU_STEPIDS: whole jobs and single steps
  int daemon = DAEMON_CM;
  std::string host;  // empty: the central manager the library knows
};

// Where the job records come from: the library's job query (ApiJobSource) or a fixture.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // Fills out with one record per step answered; SOURCE_OK, SOURCE_NOTHING_FOUND or another
  // (negative) error of the query. A failure may leave out partly filled.
  virtual int query(const JobQueryRequest& request, std::vector<Proc>& out, Messages& messages) = 0;
};

// One step id as the filter parsed it; step -1 names the whole job.
struct ProcId {
  std::string host;
  int job = 0;
  int step = -1;
};

// Sort codes of both panes.
enum SortCode {
  SORT_OWNER = 0, SORT_QDATE = 1, SORT_USAGE = 2, SORT_CLASS = 3, SORT_SUBMIT_HOST = 4,
  SORT_PRIORITY = 5, SORT_STATE = 8, SORT_RUN_MACHINE = 13, SORT_NONE = 16, SORT_GROUP = 17,
  SORT_DISPATCH = 18
};

// The comparison of a job sort code; null for a code without one.
using ProcCompare = int (*)(const Proc&, const Proc&);
ProcCompare jobCompare(int code);

// Dispatch rank of a state (state_order).
int stateOrder(int status);

// The id column of one record in width L.
std::string idColumn(const Proc& p, int width);
// " %2d/%-2d %02d:%02d" of the local time, padded to the width.
std::string dateField(int64_t when, int width);

class JobList {
 public:
  explicit JobList(ColumnSettings columns = defaultJobColumns());

  // ---- the filter ----
  int filter() const { return filter_; }
  void setFilter(int code) { filter_ = code; }
  // Turns the filter and its text into the query's parameters: 1, or 0 when the text
  // yields nothing to ask for (the caller keeps the old list). Null: no text.
  int parseQueryParms(const char* text, Messages& out);
  // The "Show ..." line of the filter.
  Messages showQueryParms() const;
  // A filter change from a prompt of the job pane (user 0-2, host 3-5, job id 6, group
  // 10-12): empty text, an expression that does not compile or a text that parses to nothing
  // keeps the old filter with its message; otherwise the text is parsed and remembered. 1
  // when the list should be refreshed.
  int selectWithText(int code, const char* text, Messages& out);
  // Each blank-separated step name of text replaced by its step id, from the current list.
  std::string convertStepname(const char* text) const;
  // The machine names a host expression is matched against (the machine pane's last list).
  void setMachineNames(std::vector<std::string> names) { machine_names_ = std::move(names); }
  const std::string& groupCompareString() const { return group_compare_; }
  const JobQueryRequest& request() const { return request_; }
  const std::vector<ProcId>& procIds() const { return proc_ids_; }

  // Where queries go (the query host, the override host, the central manager).
  std::string query_host, override_host, cm_connected;

  // ---- the list ----
  // Runs the job query and, when it succeeded, replaces the list, sorts it and makes the
  // lines; a failed query keeps the list and lines shown. 1 on success.
  int refresh(JobSource& source, Messages& out);
  size_t size() const { return procs_.size(); }
  const Proc& proc(size_t i) const { return *procs_[i]; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The record of a shown line, null past the end.
  const Proc* procOfLine(size_t line) const { return line < procs_.size() ? procs_[line].get() : nullptr; }
  // Replaces the records (fixtures, the bench) and sorts them as refresh would.
  void setRecords(std::vector<Proc> records, Messages& out);

  // ---- lines and order ----
  std::string formatLine(const Proc& p) const;
  std::string header() const;
  // Stores each code that is not -1, sorts the list and rebuilds its lines.
  void resort(int primary, int secondary, Messages& out);
  int sortPrimary() const { return primary_; }
  int sortSecondary() const { return secondary_; }
  const ColumnSettings& columns() const { return columns_; }

  // The remembered texts of the filter prompts.
  std::string user_text, host_text, group_text, step_text;

 private:
  bool keeps(const Proc& p) const;
  const char* filterText() const;

  ColumnSettings columns_;
  int filter_ = 9;
  JobQueryRequest request_;
  std::vector<ProcId> proc_ids_;
  std::string user_expr_;  // the user text when it is an expression
  std::string group_compare_;
  std::string parsed_text_;
  std::vector<std::string> machine_names_;
  std::vector<std::unique_ptr<Proc>> procs_;
  std::vector<std::string> lines_;
  int primary_ = SORT_NONE, secondary_ = -1;
};

// POSIX extended match without sub-matches: 0 match, 1 none, else the compile error (with
// 2539-086).
int regmatch(const char* text, const char* pattern, Messages& out);
// 0 when the pattern compiles, else its error after 2539-087.
int regcheck(const char* pattern, Messages& out);

// 1 when text equals one of the first count texts of list.
int name_in_list(const char* text, const char* const* list, int count);

// Splits at blanks.
std::vector<std::string> words(const char* text);

}  // namespace zqlists
