#include "zqapi/util/CmRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kFile[] = "Zorq_CM";
enum { MAX_NAME = 256 };

string recordPath(const char* directory) {
  string path = directory ? directory : "";
  path += "/";
  path += kFile;
  return path;
}

// Opens the record with the file-creation mask 022, so a record it makes is readable by all.
int openRecord(const string& path, int flags) {
  const mode_t old = umask(022);
  const int fd = open(path.data(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  umask(old);
  return fd;
}

}  // namespace

int write_cm_rec(const char* directory, const char* name) {
  if (directory == nullptr || directory[0] == '\0' || name == nullptr) return -1;
  // Written beside the record and renamed over it, so a reader sees the old name or the new
  // one, never a record cut short.
  const string path = recordPath(directory);
  const string temp = path + ".new";
  unlink(temp.data());
  const int fd = openRecord(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return -1;
  const size_t n = strlen(name);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, name + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      unlink(temp.data());
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  if (close(fd) != 0 || rename(temp.data(), path.data()) != 0) {
    unlink(temp.data());
    return -1;
  }
  return 0;
}

int remove_cm_rec(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return -1;
  return unlink(recordPath(directory).data()) == 0 || errno == ENOENT ? 0 : -1;
}

int read_cm_rec(const char* directory, string& name) {
  name = "";
  if (directory == nullptr || directory[0] == '\0') return -1;
  const int fd = openRecord(recordPath(directory), O_RDONLY);
  if (fd < 0) return -1;
  char buf[MAX_NAME + 1];
  size_t got = 0;
  while (got < MAX_NAME) {
    const ssize_t r = read(fd, buf + got, MAX_NAME - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  buf[got] = '\0';
  name = buf;
  return 0;
}
