#include "schedd/HistoryFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
