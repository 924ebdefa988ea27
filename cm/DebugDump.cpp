/*
 * Writes one-line debugging dumps to a path the caller names, while a process-wide switch is on.
 * The print functions pass their title to write_dump, which checks the switch, gets a vetted
 * stream from open_debug_dump, writes and closes. The opener itself does not consult the switch.
 */
#include "cm/DebugDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zqapi/log/Debug.h"

namespace {
std::atomic<int> g_dumps{0};

// The one line every dump starts with; what follows is written by the records' owners.
void write_dump(const char* path, const char* what) {
  if (!g_dumps.load()) return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  fprintf(f, "%s of the negotiator\n", what);
  fclose(f);
}
}  // namespace

FILE* open_debug_dump(const char* path) {
  // No O_TRUNC here, so a file that is then refused keeps its contents. O_NONBLOCK makes a FIFO
  // without a reader fail at once instead of hanging the daemon.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot open the debugging dump %s: %s\n", dprintf_command(), path,
             strerror(errno));
    return nullptr;
  }
  struct stat st;
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  else if (st.st_uid != geteuid())
    refused = "it belongs to another user";
  // Emptied only once it is known to be ours.
  else if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0)
    refused = strerror(errno);
  if (refused != nullptr) {
    dprintfx(D_ALWAYS, "%s: the debugging dump %s is refused: %s\n", dprintf_command(), path,
             refused);
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "w");
  // After a successful fdopen the stream owns fd, and the caller's fclose closes both.
  if (f == nullptr) close(fd);
  return f;
}

void setDebugDumps(int on) { g_dumps.store(on ? 1 : 0); }
int debugDumps() { return g_dumps.load(); }

void print_cmReservation(const char* path) { write_dump(path, "Reservation paths"); }
void print_cmStep(const char* path) { write_dump(path, "Step paths"); }
