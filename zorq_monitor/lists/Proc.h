#pragma once
// The job pane's per-step record as a job query fills it, and the job columns: their
// resources, widths and headings, checked once at start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "zorq_monitor/lists/ListMessages.h"

namespace zqlists {

// Bits of step_flags.
enum { PROC_FAVORED = 4, PROC_SYSTEM_HOLD = 8, PROC_USER_HOLD = 16 };

struct ProcOwner {
  std::string account_no;
  std::string unix_group;
};

struct ProcLimits {
  int32_t ckpt_time_hard_limit = 0;
  int32_t ckpt_time_soft_limit = 0;
};

// Dates are 64-bit seconds: a 32-bit field wraps in 2038.
struct Proc {
  int32_t version = 10;
  int32_t job_number = 0;
  int32_t step_number = 0;
  std::string schedd_host;
  std::string owner_name;
  int64_t q_date = 0;
  int64_t dispatch_date = 0;
  int64_t step_start_date = 0;
  int64_t completion_date = 0;
  int64_t hold_until_date = 0;
  int32_t status = 0;
  int32_t completion_code = 0;
  int32_t step_flags = 0;
  int32_t user_priority = 0;
  int32_t sysprio = 0;
  int64_t step_image_size = 0;
  std::string submit_host;
  std::string job_name;
  std::string step_name;
  std::string group;
  std::string class_name;
  ProcLimits limits;
  int32_t number = 0;  // 1 while the step is being checkpointed
  ProcOwner owner;
  int32_t window_count = -1;
  int32_t host_count = 0;
  bool has_run_machine = false;
  std::string run_machine;  // the step's first machine, for states 1, 2, 3, 20, 21, 22
  std::string ckpt_file;
  std::string job_type_name = "Serial";
  std::string reservation_id;
  int32_t checkpointable = 0;
  std::string requested_cluster;
  std::string submitting_user;
  std::string scheduling_cluster;
  std::string submitting_cluster;
  std::string sending_cluster;

  // "host.job.step", the id the tools take.
  std::string stepId() const;
};

// The state abbreviation of the ST column.
const char* stateAbbreviation(const Proc& p);
// "Parallel", "Grallix", "MPICH" or "Serial" for a step's job type.
const char* jobTypeName(int type);
// Whether a step in this state has a running machine to show.
bool stateHasRunMachine(int status);

// The job columns in line order.
enum JobColumn {
  COL_ID, COL_NAME, COL_OWNER, COL_SUBMITTED, COL_HOLD_UNTIL, COL_DISPATCHED, COL_STARTED,
  COL_STATE, COL_PRIORITY, COL_CLASS, COL_GROUP, COL_TYPE, COL_RUNNING_ON, COL_HOSTS,
  COL_WINDOWS, COL_COMPLETED, COL_RC, COL_ACCOUNT, COL_UNIX_GROUP, COL_SIZE, COL_RESERVATION,
  COL_SCHEDULING_CLUSTER, COL_SUBMITTING_CLUSTER, COL_SENDING_CLUSTER, COL_REQUESTED_CLUSTER,
  COL_SUBMITTING_USER, COL_FAVORED, JOB_COLUMNS
};

struct ColumnInfo {
  const char* len_resource;
  const char* label_resource;
  int default_width;
  const char* default_label;
};
const ColumnInfo& jobColumnInfo(int column);

// The largest width a column may have; a larger one is reset to it with 2539-038, so that a
// resource cannot make every line of the pane megabytes long.
enum { MAX_COLUMN_WIDTH = 512 };

struct ColumnSettings {
  std::vector<int> width;
  std::vector<std::string> label;
};

// The defaults of the job columns.
ColumnSettings defaultJobColumns();
// Raises the id width to 24 and the date widths between 1 and 10 to 11, bounds every width,
// each change reported with 2539-038, then reports every label longer than its width.
Messages checkJobColumns(ColumnSettings& c, const char* program);

// Shared by both panes' checks.
void resetWidth(Messages& out, const char* program, const char* resource, int& width, int to);
// Negative widths become 0 and widths above MAX_COLUMN_WIDTH that bound; then every label
// longer than its non-zero width is reported.
void boundWidthsAndLabels(Messages& out, const char* program, ColumnSettings& c, const ColumnInfo* table);
ColumnSettings defaultColumns(const ColumnInfo* table, int count);
// Appends, for every column after the first with a positive width, one blank and its heading
// in W characters (right-justified where right(column) says so), cut to W + 1.
void appendHeadings(std::string& line, const ColumnSettings& c, bool (*right)(int column));
// Appends the text left-justified in w characters and cut to w.
void appendLeftCut(std::string& line, const std::string& text, int w);

}  // namespace zqlists
