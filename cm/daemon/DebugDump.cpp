/*
 * Writes text dumps of reservations and steps to a given path while a process-wide switch is on.
 * Both dumpers check the switch, open the file through the shared opener, write and close it, and
 * return without writing if the open fails.
 */
#include "cm/daemon/DebugDump.h"

#include <unistd.h>

#include <atomic>

#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/DumpFile.h"

namespace {
std::atomic<int> g_dumps{0};
}  // namespace

FILE* open_debug_dump(const char* path) {
  int fd = open_dump_file(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  // On success the stream owns the descriptor and fclose closes both; without a stream it would
  // leak.
  if (f == nullptr) close(fd);
  return f;
}

void setDebugDumps(int on) { g_dumps.store(on ? 1 : 0); }
int debugDumps() { return g_dumps.load(); }

void print_cmReservation(const char* path) {
  static const char* const fn = "void print_cmReservation(char*)";
  cm* d = cm::thecm;
  // Tested before the open, which empties the file, so a skipped call leaves the previous dump
  // intact.
  if (!g_dumps.load() || d == nullptr) return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  // Each reservation's text under the path's lock, in key order.
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_reservation_path.lock\n", fn);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* out, void*) {
        string text;
        fprintf(static_cast<FILE*>(out), "%s\n", r->to_string(text).data());
      },
      f, nullptr);
  dprintfx(D_LOCKING, "%s: Released read lock for global_reservation_path.lock\n", fn);
  fclose(f);
}
void print_cmStep(const char* path) {
  if (!g_dumps.load()) return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  write_step_paths(f);
  fclose(f);
}
