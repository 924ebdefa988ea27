#include "schedd/HistoryFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Job.h"
#include "schedd/ScheddLockGuard.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/History.h"

HistoryFile::HistoryFile(const char* path, const char* lockName)
    : path_(path), lock_name_(lockName) {}

HistoryFile::~HistoryFile() { close(); }

int HistoryFile::open() {
  if (fd_ >= 0) return 0;
  fd_ = history::open_file(path_.data(), history::kDefaultMode);
  if (fd_ < 0) {
    int err = errno;
    dprintfx(D_ALWAYS, "Cannot open history file %s: %s.\n", path_.data(), strerror(err));
    return -1;
  }
  return 0;
}

void HistoryFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int JobHistoryFile::append(Job& job, Step& step) {
  static const char* const fn = "int JobHistoryFile::append(Job&, Step&)";
  ScheddLockGuard g(lock(), fn, "History File Lock");
  close();
  int err = open() == 0 ? 0 : (errno ? errno : ENOENT);
  if (err == 0) err = history::append_job(fd(), job, step);
  if (err == 0) step.recorded = 1;
  return err;
}
