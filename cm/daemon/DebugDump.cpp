#include "cm/daemon/DebugDump.h"

#include <unistd.h>

#include <atomic>

#include "cm/model/cmStep.h"
#include "zqapi/log/DumpFile.h"

namespace {
std::atomic<int> g_dumps{0};

// The one line a dump starts with, for the records whose listing is not built yet.
void write_dump(const char* path, const char* what) {
  if (!g_dumps.load()) return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  fprintf(f, "%s of the negotiator\n", what);
  fclose(f);
}
}  // namespace

FILE* open_debug_dump(const char* path) {
  int fd = open_dump_file(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

void setDebugDumps(int on) { g_dumps.store(on ? 1 : 0); }
int debugDumps() { return g_dumps.load(); }

void print_cmReservation(const char* path) { write_dump(path, "Reservation paths"); }
void print_cmStep(const char* path) {
  if (!g_dumps.load()) return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  write_step_paths(f);
  fclose(f);
}
