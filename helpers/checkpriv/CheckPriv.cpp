#include "helpers/checkpriv/CheckPriv.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/thread/FileDesc.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ParentDirectory.h"

namespace checkpriv {

namespace {

// A FIFO or a device the job names must not hold the check (nor the step behind it).
int systemOpen(const char* path, int flags, mode_t mode) {
  return FileDesc::open_nowait(path, flags, mode);
}

void systemPause() { sleep(1); }

bool transient(int error_number) {
  return error_number == EINTR || error_number == EIO || error_number == ETIMEDOUT;
}

// A FIFO opened for writing without waiting fails with ENXIO while nobody reads it; the
// permission was granted by then, which is all the check asks.
bool fifoWithoutReader(const char* path, int flags, int error_number) {
  struct stat st;
  return error_number == ENXIO && (flags & O_ACCMODE) != O_RDONLY && stat(path, &st) == 0 &&
         S_ISFIFO(st.st_mode);
}

}  // namespace

const Ops& systemOps() {
  static const Ops ops{systemOpen, checkParentDirectory, systemPause};
  return ops;
}

bool composePath(const char* directory, const char* name, char (&path)[PATH_LIMIT]) {
  int n = name[0] == '/' ? snprintf(path, PATH_LIMIT, "%s", name)
                         : snprintf(path, PATH_LIMIT, "%s/%s", directory, name);
  return n >= 0 && static_cast<size_t>(n) < PATH_LIMIT;
}

void priv_perror(const char* path, int error_number) {
  dprintfx(3, "%s: %s (%d)\n", path, strerror(error_number), error_number);
}

int open_file(const char* directory, const char* name, int flags, mode_t mode,
              int attempt_limit, const Ops& ops) {
  char path[PATH_LIMIT];
  if (!composePath(directory, name, path)) {
    // Refused whole rather than cut: a cut name would test another file.
    priv_perror(name, ENAMETOOLONG);
    return 0;
  }
  int error_number = 0;
  for (int attempt = 0; attempt < attempt_limit; ++attempt) {
    if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR) {
      error_number = ops.check_parent(path, mode);
    } else {
      error_number = 0;
    }
    if (error_number == 0) {
      int fd = ops.open(path, flags, mode);
      if (fd >= 0) {
        close(fd);
        return 1;
      }
      error_number = errno;
      if (fifoWithoutReader(path, flags, error_number)) return 1;
    }
    if (!transient(error_number)) break;
    ops.pause();
  }
  priv_perror(path, error_number);
  return 0;
}

int checkStdio(const char* directory, const char* input, const char* output, const char* error,
               const Ops& ops) {
  if (!open_file(directory, input, O_RDONLY, 0, ATTEMPTS, ops)) return INPUT_FAILED;
  // Created with the mode the step's own open uses: whichever comes first makes the file.
  if (!open_file(directory, output, O_WRONLY | O_CREAT, CREATE_MODE, ATTEMPTS, ops))
    return OUTPUT_FAILED;
  if (!open_file(directory, error, O_WRONLY | O_CREAT, CREATE_MODE, ATTEMPTS, ops))
    return ERROR_FAILED;
  return OK;
}

}  // namespace checkpriv
