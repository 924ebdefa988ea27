#pragma once
// Making what a daemon wrote survive a power loss: every fsync of a file's data and of a
// directory after a create, a rename or a removal goes through here, so that a change is
// confirmed only once it is on disk, and so that a test can see every sync that was made.
#include <cstdint>
#include <functional>

namespace durable {

// What was synced, as an observer sees it.
enum class Kind { Data, All, Directory };

// fdatasync(fd) / fsync(fd): 0, or -1 with errno set.
int syncData(int fd);
int syncAll(int fd);
// Syncs the directory at dir, so that the names created, renamed or removed in it last:
// 0, or -1 with errno set.
int syncDirectory(const char* dir);
// Syncs the directory holding path (".": a path without a slash).
int syncDirectoryOf(const char* path);

// A test seam: fn is called after every successful sync made through this file, with the
// descriptor synced (the directory's own, for a directory). Null removes it. Not for use
// while other threads sync.
void setObserver(std::function<void(Kind, int fd)> fn);

}  // namespace durable
