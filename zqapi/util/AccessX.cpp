/*
 * Checks a path either against the process's effective ids or against permission bits that owner,
 * group and others must all hold.
 */
#include "zqapi/util/AccessX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int zq_accessx(const char* path, int mode, int whom) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (whom != ZQ_ACCESS_ALL) return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? 0 : -1;
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  const unsigned m = static_cast<unsigned>(mode) & 7;
  // Mode 4 becomes 0444, so one missing read bit refuses.
  const unsigned need = (m << 6) | (m << 3) | m;
  if ((st.st_mode & need) != need) {
    errno = EACCES;
    return -1;
  }
  return 0;
}
