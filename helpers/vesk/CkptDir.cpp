#include "helpers/vesk/CkptDir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/util/RemoveTree.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace vesk {

namespace {

constexpr uint64_t kFlags = 0x80000001;
constexpr uint64_t kTrace = 64;
constexpr const char* kLink = "ckpt_current";

[[noreturn]] void failErrno(const char* fmt, const std::string& name, int err) {
  throw new ZqError(kFlags, 1, nullptr, fmt, name.c_str(), err, strerror(err));
}

std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Closes a descriptor when the scope ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string parentOf(const std::string& path) {
  const std::string p = trimmed(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const std::string p = trimmed(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void cleanDir(const std::string& path) {
  if (path.empty()) throw new ZqError(kFlags, 1, nullptr, "cleanDir: NULL or empty string passed in.\n");
  dprintfx(kTrace, "cleanDir: Open directory %s.\n", path.c_str());
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) failErrno("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    failErrno("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path, err);
  }
  // The directory stream holds fd; every act below is relative to it.
  struct Closer {
    DIR* d;
    ~Closer() {
      if (d) closedir(d);
    }
  } closer{dir};
  while (true) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    dprintfx(kTrace, "cleanDir: readdir returns %s.\n", name);
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      failErrno("cleanDir: Unable to stat file %s. errno=%d(%s).\n", name, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      dprintfx(kTrace, "cleanDir: remove file %s.\n", name);
      if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
        // Swapped for a directory meanwhile: it goes as one, below.
        if (errno != EISDIR)
          failErrno("cleanDir: Unable to remove file %s. errno=%d(%s).\n", name, errno);
      } else {
        continue;
      }
    }
    dprintfx(kTrace, "cleanDir: %s is a directory.\n", name);
    dprintfx(kTrace, "cleanDir: remove directory %s.\n", name);
    removetree::Result result;
    if (removetree::removeAt(fd, name, &result) != 0)
      failErrno("cleanDir: Unable to remove directory %s. errno=%d(%s).\n", name,
                result.error ? result.error : EIO);
  }
  if (errno != 0) failErrno("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path, errno);
  dprintfx(kTrace, "cleanDir: close directory %s.\n", path.c_str());
  closer.d = nullptr;
  if (closedir(dir) != 0)
    failErrno("cleanDir: Unable to close directory %s. errno=%d(%s).\n", path, errno);
}

void verifyPath(const std::string& path) {
  if (access(path.c_str(), W_OK) == 0) {
    // The last complete checkpoint stays until a new one exists.
    struct stat self, current;
    const std::string link = parentOf(path) + "/" + kLink;
    if (stat(path.c_str(), &self) == 0 && stat(link.c_str(), &current) == 0 &&
        self.st_dev == current.st_dev && self.st_ino == current.st_ino)
      throw new ZqError(kFlags, 1, nullptr,
                        "Unable to use %s: it holds the last complete checkpoint (%s).\n",
                        path.c_str(), kLink);
    cleanDir(path);
    return;
  }
  const int err = errno;
  if (err != ENOENT) failErrno("Unable to access %s for write. errno=%d(%s).\n", path, err);
  const std::string parent = parentOf(path);
  if (access(parent.c_str(), W_OK) != 0)
    failErrno("Unable to access %s for write. errno=%d(%s).\n", parent, errno);
  if (mkdir(path.c_str(), 0700) != 0)
    failErrno("Unable to create checkpoint directory %s.  errno=%d(%s).\n", path, errno);
}

void setCurrentLink(const std::string& path) {
  const std::string parent = parentOf(path);
  Fd dir{open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) failErrno("Unable to chdir to %s. errno=%d(%s).\n", parent, errno);
  // What the link will name is on disk before the link names it.
  {
    Fd self{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (self.fd < 0 || fsync(self.fd) != 0)
      failErrno("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent, errno);
  }
  const std::string temp = std::string(kLink) + ".new." + std::to_string(getpid());
  if (unlinkat(dir.fd, temp.c_str(), 0) != 0 && errno != ENOENT)
    failErrno("Unable to remove ckpt_current link in %s. errno=%d(%s).\n", parent, errno);
  if (symlinkat(lastComponent(path).c_str(), dir.fd, temp.c_str()) != 0)
    failErrno("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent, errno);
  if (renameat(dir.fd, temp.c_str(), dir.fd, kLink) != 0) {
    const int err = errno;
    unlinkat(dir.fd, temp.c_str(), 0);
    failErrno("Unable to remove ckpt_current link in %s. errno=%d(%s).\n", parent, err);
  }
  if (fsync(dir.fd) != 0)
    failErrno("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent, errno);
}

}  // namespace vesk
