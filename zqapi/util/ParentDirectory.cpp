/*
 * Predicts from file metadata, without opening or creating anything, whether path could be
 * written.
 */
#include "zqapi/util/ParentDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

int checkParentDirectory(const char* path, mode_t) {
  if (path == nullptr || *path == '\0') return ENOENT;
  if (strlen(path) >= PATH_MAX) return ENAMETOOLONG;
  struct stat st;
  // An existing file is the open's to judge (its own permission bits).
  if (stat(path, &st) == 0) return 0;
  if (errno != ENOENT) return errno;
  std::string parent(path);
  // "/x/a" is judged by "/x", "/a" by "/" and a bare "a" by ".".
  size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos)
    parent = ".";
  else if (slash == 0)
    parent = "/";
  else
    parent.resize(slash);
  if (stat(parent.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // AT_EACCESS tests the effective ids; the default would test the real ones.
  if (faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}
