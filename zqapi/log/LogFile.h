#pragma once
// Daemon log files: a size limit with rotation, the save-logs directory, and the one call
// with which a daemon makes its log file the default printer.
#include <cstdint>

#include "zqapi/log/Printer.h"

// Called when a rotated log could not be moved to the save-logs directory (dir, errno).
// Saving logs is off from then on until it is set again.
using SaveLogFailure = void (*)(const char* dir, int error);

// A log file. Files are opened without following a symbolic link, created with mode 0644.
// When a message would take the file past its maximum size, the file is closed and moved
// aside first: to "<log>.old" (replacing the previous one), or, while a save-logs directory is
// set, into that directory as "<base name>.<YYYYMMDD.HHMMSS>" (with ".<n>" added when that name
// exists); then a new, empty file is opened on the same path.
class PrinterToLogFile : public PrinterToFile {
 public:
  // max_size <= 0: no limit.
  PrinterToLogFile(const char* path, int64_t max_size);
  // Opens path; truncate empties an existing file. 0, or -1 with errno set.
  int openLog(const char* path, bool truncate);
  int open(const char* path) override { return openLog(path, false); }
  int dprintfx(string* text) override;
  void afterPrint() override;

  const string& path() const { return path_; }
  int64_t size();
  void setMaxSize(int64_t max_size);
  // dir null or empty: rotated logs go to "<log>.old".
  void setSaveLogs(const char* dir, SaveLogFailure on_failure);

 private:
  void rotate();
  void reopen(bool truncate);
  bool saveLog(int& error);

  string path_;
  int64_t max_size_;
  int64_t size_ = 0;
  string savelogs_;
  SaveLogFailure on_failure_ = nullptr;
  int failed_errno_ = 0;  // a save-logs failure not yet reported
  string failed_dir_;
};

// Makes the default printer write to the daemon log at path with the categories of the
// debug-flag text (D_ALWAYS always included), the maximum size (<= 0 no limit), a buffer of
// the most recent lines of buffer_size bytes for dumpLogsToFile (0 none), and, when the file is
// first opened, truncated when trunc_on_open is not 0. When the default printer already writes
// to that path, only its settings change (a reconfiguration keeps the file). The catalogue,
// program name and label carry over from the previous default printer. Returns 0; -1 when the
// file cannot be opened, after a message through the current default printer, which stays.
int init_log_printer(const char* path, const char* debug_flags, int64_t max_size,
                     int64_t buffer_size, int trunc_on_open);

// The administrator's "dump logs": the default printer's buffered lines written to its log
// file; a buffer that is off, empty, or a write that failed is logged with fn ("%s: The
// logging buffer is disabled." and so on). The printer's result (0 written; nothing to do
// without a default printer).
int dump_log_buffer(const char* fn);

// Sets the save-logs directory of the default printer's log file (null or empty: none);
// 0, or -1 when the default printer writes to no log file.
int set_log_savelogs(const char* dir, SaveLogFailure on_failure);
