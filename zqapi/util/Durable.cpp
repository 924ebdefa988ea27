/*
 * Wraps the sync system calls so that an interrupted call is repeated and a successful one is
 * reported to the observer. The directory forms open the directory, sync through its descriptor
 * and close it. SharedDirectorySync groups concurrent callers into rounds, each synced by one of
 * its members for all.
 */
#include "zqapi/util/Durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

namespace durable {

namespace {
std::function<void(Kind, int)>& observer() {
  static std::function<void(Kind, int)> fn;
  return fn;
}

int observed(int rc, Kind kind, int fd) {
  if (rc == 0 && observer()) {
    // Callers read errno after the sync, so the observer must not change it.
    const int err = errno;
    observer()(kind, fd);
    errno = err;
  }
  return rc;
}
}  // namespace

int syncData(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return observed(rc, Kind::Data, fd);
}

int syncAll(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return observed(rc, Kind::All, fd);
}

namespace {
// Opens dir and runs call on it (fsync: the directory; syncfs: its file system).
int syncThroughDirectory(const char* dir, int (*call)(int), Kind kind) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do rc = call(fd);
  while (rc != 0 && errno == EINTR);
  observed(rc, kind, fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}
}  // namespace

int syncDirectory(const char* dir) { return syncThroughDirectory(dir, ::fsync, Kind::Directory); }

int syncFileSystem(const char* dir) {
  return syncThroughDirectory(dir, ::syncfs, Kind::FileSystem);
}

int syncDirectoryOf(const char* path) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return syncDirectory(".");
  // A slash at index 0 would leave an empty name, so the root is given outright.
  return syncDirectory(slash == 0 ? "/" : p.substr(0, slash).c_str());
}

int SharedDirectorySync::sync() {
  std::unique_lock<std::mutex> lk(m_);
  if (!next_) next_ = std::make_shared<Round>();
  // This reference keeps the round alive after next_ lets go of it, until its last member has read
  // the result.
  std::shared_ptr<Round> mine = next_;
  ++mine->members;
  for (;;) {
    if (mine->done) {
      // errno belongs to a thread, so each member sets its own from the round.
      errno = mine->err;
      return mine->rc;
    }
    if (!running_ && next_ == mine) {
      // Every member asked before this sync begins; later callers make the next round.
      running_ = true;
      next_.reset();
      // With the lock released, new callers can gather in the next round while the disk works.
      lk.unlock();
      const int rc = syncDirectory(dir_.c_str());
      const int err = errno;
      lk.lock();
      mine->rc = rc;
      mine->err = err;
      mine->done = true;
      running_ = false;
      // Wakes members of both rounds: those of this one return, and one of the next begins its
      // sync.
      cv_.notify_all();
      continue;
    }
    // Waits for another thread's sync, not for time.
    cv_.wait(lk);
  }
}

int SharedDirectorySync::waiting() {
  std::lock_guard<std::mutex> g(m_);
  return next_ ? next_->members : 0;
}

int syncDirectoryShared(const char* dir) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<SharedDirectorySync>>* syncs =
      new std::map<std::string, std::unique_ptr<SharedDirectorySync>>;
  SharedDirectorySync* s;
  {
    std::lock_guard<std::mutex> g(m);
    auto& slot = (*syncs)[dir];
    if (!slot) slot = std::make_unique<SharedDirectorySync>(dir);
    // Entries are not erased, so the pointer holds after the lock is gone and a slow directory
    // does not hold up others.
    s = slot.get();
  }
  return s->sync();
}

void setObserver(std::function<void(Kind, int)> fn) { observer() = std::move(fn); }

}  // namespace durable
