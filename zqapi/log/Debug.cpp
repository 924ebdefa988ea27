/*
 * Sends printf-style messages to the current default printer, or formats them into a caller's
 * text. The logging overloads meet in vlog, which drops a message by its mask, and the buffer
 * overloads in vbuf, which ignores the mask. The command name is shared by the whole process,
 * while the line number and the fatal location belong to one thread, so zqexcept_where has to run
 * in the thread that then calls zqexcept.
 */
#include "zqapi/log/Debug.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zqapi/log/Printer.h"

int Silent = 0;
int Terse = 0;

namespace {

std::atomic<const char*> g_command{"zorq"};
// Replaced names are kept (callers may still hold them), reachable for the leak checker.
std::mutex g_names_mu;
std::vector<const char*>* g_names;

thread_local int t_number = -1;
// Holds the caller's pointer, not a copy, so the text must live until zqexcept reads it; a
// __FILE__ literal does.
thread_local const char* t_file = "(unknown)";
thread_local int t_line = 0;
thread_local int t_exit = 1;

void vlog(uint64_t mask, bool catalogued, int set, int number, const char* fmt, va_list ap) {
  // A message nobody keeps costs no reference on the printer.
  if (!Printer::defaultMayKeep(mask)) return;
  // The reference keeps the printer alive during the print even if another thread installs a new
  // default meanwhile.
  Printer* p = Printer::acquireDefPrinter();
  if (!p) return;
  p->vprint(mask, catalogued, set, number, fmt, ap);
  p->rel_ref();
}

void vbuf(string& out, bool catalogued, int set, int number, const char* fmt, va_list ap) {
  out = Printer::format(catalogued ? Printer::textCatalogue() : nl_catd(-1), catalogued, set,
                        number, fmt, ap);
}

}  // namespace

void dprintfx(uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(mask, false, 0, 0, fmt, ap);
  va_end(ap);
}

void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(mask, true, set, number, fmt, ap);
  va_end(ap);
}

void dprintfToBuf(string& out, uint64_t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vbuf(out, false, 0, 0, fmt, ap);
  va_end(ap);
}

void dprintfToBuf(string& out, uint64_t, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vbuf(out, true, set, number, fmt, ap);
  va_end(ap);
}

int dprintf_flag_is_set(uint64_t mask) { return Printer::defaultEnabled(mask) ? 1 : 0; }

const char* dprintf_command() { return g_command.load(); }

void set_dprintf_command(const char* name) {
  if (!name) return;
  const char* copy = strdupx(name);
  std::lock_guard<std::mutex> lk(g_names_mu);
  if (!g_names) g_names = new std::vector<const char*>;
  g_names->push_back(copy);
  // Stored last, once g_names holds the copy; readers load the pointer without taking the mutex.
  g_command.store(copy);
}

void dprintf_set_thread_number(int n) { t_number = n; }

int dprintf_thread_number() {
  // A negative number means unset: the kernel id is then fetched once and cached, sparing later
  // calls the system call.
  if (t_number < 0) t_number = int(syscall(SYS_gettid));
  return t_number;
}

void zqexcept_where(const char* file, int line, int exit_flag) {
  t_file = file ? file : "(unknown)";
  t_line = line;
  t_exit = exit_flag;
}

void zqexcept(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string msg = Printer::format(nl_catd(-1), false, 0, 0, fmt, ap);
  va_end(ap);
  if (msg.empty() || msg[msg.length() - 1] != '\n') msg += '\n';
  dprintfx(D_ALWAYS | D_SEVERE, "%s: Fatal error at %s line %d: %s", dprintf_command(), t_file,
           t_line, msg.data());
  Printer* p = Printer::acquireDefPrinter();
  // When the printer already writes severe lines to stderr, the direct copy below is skipped, or
  // the message would appear there twice.
  bool on_stderr =
      p && p->printing() && p->enabled(D_ALWAYS | D_SEVERE) && p->output()->get_fp() == stderr;
  if (p) p->rel_ref();
  if (!on_stderr)
    fprintf(stderr, "%s: Fatal error at %s line %d: %s", dprintf_command(), t_file, t_line,
            msg.data());
  // _exit does not flush stdio buffers and abort need not, so pending output could be lost without
  // this.
  fflush(nullptr);
  if (t_exit) abort();
  _exit(1);
}
