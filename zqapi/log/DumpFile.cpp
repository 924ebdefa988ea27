/*
 * Opens a dump file, checks what was really opened, and hands the caller a blocking descriptor to
 * close.
 */
#include "zqapi/log/DumpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zqapi/log/Debug.h"

int open_dump_file(const char* path) {
  // Non-blocking, so a FIFO planted at the name cannot hold the daemon at open.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot open the debugging dump %s: %s\n", dprintf_command(), path,
             strerror(errno));
    return -1;
  }
  // The checks use the descriptor, not the path, so a name replaced meanwhile cannot change which
  // file is judged. Emptying comes last in the chain, so a refused file keeps its contents.
  struct stat st;
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  else if (st.st_uid != geteuid())
    refused = "it belongs to another user";
  else if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0)
    refused = strerror(errno);
  if (refused != nullptr) {
    dprintfx(D_ALWAYS, "%s: the debugging dump %s is refused: %s\n", dprintf_command(), path,
             refused);
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}
