#include "zqapi/util/Durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

int syncDirectory(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  observed(rc, Kind::Directory, fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

int syncDirectoryOf(const char* path) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return syncDirectory(".");
  return syncDirectory(slash == 0 ? "/" : p.substr(0, slash).c_str());
}

void setObserver(std::function<void(Kind, int)> fn) { observer() = std::move(fn); }

}  // namespace durable
