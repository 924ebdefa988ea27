// Provisional: prints every enabled line to stderr until the printer classes land.
#include "zqapi/log/Debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static const char* g_command = "zorq";
static const char* g_file = "";
static int g_line = 0;

static void vput(uint64_t mask, const char* fmt, va_list ap) {
  if (!(mask & D_ALWAYS)) return;
  vfprintf(stderr, fmt, ap);
}
void dprintfx(uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(mask, fmt, ap);
  va_end(ap);
}
void dprintfx(uint64_t mask, int, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(mask, fmt, ap);
  va_end(ap);
}
void dprintfToBuf(string& out, uint64_t, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out = buf;
}
void dprintfToBuf(string& out, uint64_t, int, int, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out = buf;
}
int dprintf_flag_is_set(uint64_t mask) { return (mask & D_ALWAYS) ? 1 : 0; }
const char* dprintf_command() { return g_command; }
void set_dprintf_command(const char* name) { g_command = name; }
void zqexcept_where(const char* file, int line) {
  g_file = file;
  g_line = line;
}
void zqexcept(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s:%d: ", g_file, g_line);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  abort();
}
