#pragma once
// Making what a daemon wrote survive a power loss: every fsync of a file's data and of a
// directory after a create, a rename or a removal goes through here, so that a change is
// confirmed only once it is on disk, and so that a test can see every sync that was made.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace durable {

// What was synced, as an observer sees it.
enum class Kind { Data, All, Directory, FileSystem };

// fdatasync(fd) / fsync(fd): 0, or -1 with errno set.
int syncData(int fd);
int syncAll(int fd);
// Syncs the directory at dir, so that the names created, renamed or removed in it last:
// 0, or -1 with errno set.
int syncDirectory(const char* dir);
// Syncs the directory holding path (".": a path without a slash).
int syncDirectoryOf(const char* path);
// Syncs the whole file system that holds dir (syncfs): the data and names of every file on
// it, for one wait where many files would each take their own: 0, or -1 with errno set.
int syncFileSystem(const char* dir);

// Syncs of one directory shared by concurrent callers: sync() returns once a sync of the
// directory that began after the call is done, so every name the caller made in it before
// calling is on disk; callers that ask while a sync runs share the next one. 0, or -1 with
// errno set when the sync that covered the caller failed.
class SharedDirectorySync {
 public:
  explicit SharedDirectorySync(std::string dir) : dir_(std::move(dir)) {}
  int sync();
  // Callers waiting for the next sync (tests).
  int waiting();

 private:
  struct Round {
    bool done = false;
    int rc = 0;
    int err = 0;
    int members = 0;
  };
  std::string dir_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Round> next_;  // the round not begun yet, which callers join
  bool running_ = false;
};
// The shared syncs of dir, one object per directory for the process.
int syncDirectoryShared(const char* dir);

// A test seam: fn is called after every successful sync made through this file, with the
// descriptor synced (the directory's own, for a directory). Null removes it. Not for use
// while other threads sync.
void setObserver(std::function<void(Kind, int fd)> fn);

}  // namespace durable
