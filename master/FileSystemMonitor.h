#pragma once
// The master's watch over the free space and free inodes of the file systems its daemons
// write to (log, save-logs, spool, execute and history directories): one size monitor and one
// inode monitor per distinct file system, each with its terminate, suspend and notify
// thresholds, checked by a timer every FS_INTERVAL minutes.
#include <sys/vfs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/thread/IntervalTimer.h"
#include "lib/util/String.h"
#include "master/Threshhold.h"

class FileSystemMonitor {
 public:
  enum { REISERFS_MAGIC = 0x52654973 };
  virtual ~FileSystemMonitor() = default;

  // One reading handed to every threshold in order; a file system that cannot be read is
  // logged and its thresholds keep their state.
  virtual void check() = 0;
  // The reading of the last statistics.
  virtual int64_t reading() const = 0;

  void addDir(const string& dir);
  void addThreshhold(std::unique_ptr<Threshhold> t);
  // Rereads the statistics of the first directory: 1, or 0 when statfs fails.
  int refresh();
  // The suspend marks of the directory kinds on this file system.
  void setLogs(int on);
  void setSavelogs(int on);
  void setSchedd(int on);
  void setStartd(int on);
  void setHistory(int on);
  void setReservationHistory(int on);

  const std::vector<string>& directories() const { return dirs_; }
  const std::vector<std::unique_ptr<Threshhold>>& threshholds() const { return thresholds_; }
  const string& description() const { return description_; }
  const struct statfs& stats() const { return stats_; }

 protected:
  // The shared part of both checks; kind names the reading in the log line.
  void checkWith(const char* fn, const char* unit);

  std::vector<string> dirs_;
  std::vector<std::unique_ptr<Threshhold>> thresholds_;
  string description_;
  struct statfs stats_ {};
};

using FileSystemMonitorList = std::vector<std::unique_ptr<FileSystemMonitor>>;

class FileSystemSizeMonitor : public FileSystemMonitor {
 public:
  // The monitor of list that watches dir's file system (dir added to it), else a new one
  // appended to list; null when dir cannot be watched.
  static FileSystemMonitor* create(const string& dir, FileSystemMonitorList& list);
  void check() override;
  // Free bytes, the blocks kept for root included.
  int64_t reading() const override;
};

class FileSystemInodeMonitor : public FileSystemMonitor {
 public:
  // As the size monitor's; a file system that does not limit inodes (ReiserFS) is not watched.
  static FileSystemMonitor* create(const string& dir, FileSystemMonitorList& list);
  void check() override;
  int64_t reading() const override;
};

// Checks its monitors once at construction and then once per period.
class FileSystemIntervalTimer : public IntervalTimer {
 public:
  FileSystemIntervalTimer(FileSystemMonitorList monitors, int minutes);
  ~FileSystemIntervalTimer() override;
  void IntervalAction() override;
  // One sweep over the monitors, without the execution lock.
  void work();
  // Stops the timer, waits for a running sweep and deletes it; a thread's start function.
  static void destroy(void* timer);
  const FileSystemMonitorList& monitors() const { return monitors_; }

 private:
  int period_ms_;
  FileSystemMonitorList monitors_;
};

// A reread builds new monitors and thresholds; what those before it knew is carried over: a
// threshold of the same kind, on a monitor of the same kind and file system, with the same
// ranges, takes its predecessor's state and last reading. A suspension that no threshold after
// the reread would undo (the file system no longer watched for a directory kind, or its
// ranges changed) is undone at once, so that nothing stays drained for good.
void carryOverThreshholds(const FileSystemMonitorList& before, FileSystemMonitorList& after);

// The longest period the timer runs at: minutes x 60000 in 32 bits.
constexpr int kMaxFsIntervalMinutes = 35791;

// The directory of a history file, with its final slash: "." without any slash, "" for "".
string historyDirectory(const string& path);
// A threshold range "low high" (or "low, high"); each a count with an optional K, M, G, T, P
// suffix (powers of 1024, with or without a following B). 1 when both are good, else 0 with why.
int parseThreshholdRange(const char* text, int64_t& low, int64_t& high, string& why);
