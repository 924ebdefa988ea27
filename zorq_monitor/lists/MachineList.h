#pragma once
// The machine pane's data: the machine query, one StatusLine per machine, Down lines for
// configured machines that did not answer, the machine filter, the lines and their order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorq_monitor/lists/ListMessages.h"
#include "zorq_monitor/lists/Proc.h"

namespace zqlists {

struct StatusLine {
  std::string name;
  int32_t cpus = 0;
  std::string schedd_state;
  int32_t schedd_avail = 0;
  int32_t schedd_running = 0;
  int32_t schedd_queued = 0;
  int32_t startd_running = 0;
  int32_t priority = 0;  // never filled by the query
  std::string startd_state;
  int32_t startd_avail = 0;
  double load_average = 0;
  int32_t keyboard_idle = 0;
  std::string arch;
  std::string opsys;
  int32_t max_tasks = -1;
  int32_t free_windows = -1;
  int64_t free_disk = 0;
  int64_t memory = 0;
  int64_t swap = 0;
  int32_t custom_metric = 0;
  std::string local_cluster;
};

// The job queue daemon's state number as a text.
const char* scheddStateText(int code);
// "Drain" told apart by whether jobs still run: "Draining" or "Drained".
std::string startdStateText(const std::string& reported, int running);
// The short form of a daemon state for the pane.
const char* statusShorten(const char* state);

// A line for a machine that did not answer: "Down" daemons, arch and opsys as given (or
// "(Unknown)").
StatusLine dummyStatusLine(const std::string& name, const std::string& arch, const std::string& opsys);

enum MachineColumn {
  MCOL_NAME, MCOL_CPUS, MCOL_SCHEDD, MCOL_SCA, MCOL_INQ, MCOL_ACT, MCOL_STARTD, MCOL_STA, MCOL_RUN,
  MCOL_LDAVG, MCOL_IDLE, MCOL_ARCH, MCOL_OPSYS, MCOL_MAX, MCOL_NFW, MCOL_DISK, MCOL_MEMORY, MCOL_SWAP,
  MCOL_CUSTOM, MCOL_LOCAL_CLUSTER, MACHINE_COLUMNS
};
const ColumnInfo& machineColumnInfo(int column);
ColumnSettings defaultMachineColumns();
// mach_name_len below 8 raised to 8, every width bounded, labels longer than their width reported.
Messages checkMachineColumns(ColumnSettings& c, const char* program);

// What the machine query answered.
struct MachineAnswer {
  int rc = 0;                   // 0, -6 nothing, -2 no connection, other negative errors
  bool connected = true;        // false: the query could not reach the daemon at all
  std::vector<StatusLine> machines;
  // The user's administrator flag when the answer carries one (1 or 0), else -1.
  int administrator = -1;
};

class MachineSource {
 public:
  virtual ~MachineSource() = default;
  virtual MachineAnswer query(const std::string& host, Messages& out) = 0;
};

// The configuration the machine list reads.
struct MachineConfig {
  std::string central_manager;
  std::vector<std::string> known_machines;
  // arch and opsys of a configured machine, empty when none is configured
  std::vector<std::pair<std::string, std::string>> known_arch_opsys;
  bool remote = false;  // -X: another cluster, no Down lines
  std::string local_cluster;
};

class MachineList {
 public:
  explicit MachineList(ColumnSettings columns = defaultMachineColumns());

  int filter = 8;
  std::string opsys_text, arch_text;
  std::string override_host, cm_connected;
  // The administrator flag of the last answer that reached the daemon (-1: it carried none).
  int administrator = -1;

  // Runs the machine query and rebuilds every list. *retry_in_ms is set to 5000 when the
  // daemon could not be reached the first time: the caller reads the configuration again
  // and refreshes after that delay.
  void refresh(MachineSource& source, const MachineConfig& config, Messages& out, int* retry_in_ms = nullptr);
  // Replaces the machines as if the query had answered them (fixtures, the bench).
  void setMachines(std::vector<StatusLine> machines, const MachineConfig& config, Messages& out);

  bool passes(const StatusLine& s) const;
  std::string formatLine(const StatusLine& s) const;
  std::string header() const;
  void resort(int primary, int secondary, Messages& out);

  const std::vector<std::string>& lines() const { return lines_; }
  const StatusLine& shown(size_t i) const { return *shown_[i]; }
  size_t shownCount() const { return shown_.size(); }
  size_t allCount() const { return whole_.size(); }
  // The names of every machine of the whole list, for the job filter's host expressions.
  const std::vector<std::string>& allNames() const { return names_; }
  int sortPrimary() const { return primary_; }
  int sortSecondary() const { return secondary_; }

 private:
  void rebuild(std::vector<StatusLine> read, bool reached, const MachineConfig& config, Messages& out);

  ColumnSettings columns_;
  std::vector<std::unique_ptr<StatusLine>> whole_;
  std::vector<StatusLine*> shown_;
  std::vector<std::string> lines_, names_;
  int primary_ = 0, secondary_ = -1;
  bool last_connect_ok_ = true;
};

}  // namespace zqlists
