/*
 * Turns a message and its category mask into a finished line and sends it to an output stream, a
 * bounded in-memory buffer, or both. vprint is the common path: it decides by mask, formats
 * without the lock, writes and buffers under the printer's own lock_, then calls afterPrint
 * unlocked. The default printer is one process-wide pointer guarded by g_def_mu and made on first
 * use. Changes to its mask, pause state or buffer size are copied into atomics, so callers can
 * drop unwanted messages without a lock. The methods here release lock_ before they take g_def_mu,
 * so the two are not nested.
 */
#include "zqapi/log/Printer.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "zqapi/log/Catalog.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/DebugFlags.h"

namespace {

// Longest message kept; a longer one is cut (its arguments may come from outside).
constexpr int MAX_MESSAGE = 1 << 20;

std::mutex g_def_mu;  // constant-initialised, so usable from static constructors
Printer* g_def = nullptr;
bool g_def_chosen = false;  // false until the first printer was made or setDefPrinter ran

bool is_standard(FILE* fp) { return fp == stdin || fp == stdout || fp == stderr; }

// Until a program installs a printer of its own (a daemon its log), its messages are for the
// terminal: no time stamp and thread number before them.
Printer* first_printer() {
  // A new printer starts with count 0. The reference taken next belongs to g_def, so the rel_ref
  // in a later setDefPrinter brings the count to 0 and destroys this printer.
  Printer* p = new Printer(new PrinterToStderr(), D_ALWAYS | D_NOHEADER);
  p->get_ref();
  return p;
}

}  // namespace

// ---- output objects ----

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int flag)
    : name_(name), fp_(fp), lock_(flag ? new std::mutex : nullptr) {}

PrinterToFile::~PrinterToFile() { replaceStream(nullptr); }

void PrinterToFile::replaceStream(FILE* fp) {
  if (fp_ && !is_standard(fp_)) fclose(fp_);
  fp_ = fp;
}

int PrinterToFile::open(const char* path) {
  if (!path) return -1;
  // The new file is opened before the old stream is touched, so a bad path returns -1 and leaves
  // the current output working. Mode "e" keeps the descriptor from leaking into programs started
  // with exec.
  FILE* fp = fopen(path, "ae");
  if (!fp) return -1;
  if (lock_) lock_->lock();
  replaceStream(fp);
  disabled_ = false;
  if (lock_) lock_->unlock();
  return 0;
}

int PrinterToFile::dprintfx(string* text) {
  int n = 0;
  if (lock_) lock_->lock();
  if (fp_ && !disabled_) {
    // The text goes through "%s" because a finished message may contain percent signs. The result
    // stays 0 when there is no stream or the output is disabled, and text is deleted in those
    // cases too.
    n = fprintf(fp_, "%s", text->data());
    fflush(fp_);
  }
  if (lock_) lock_->unlock();
  delete text;
  return n;
}

void PrinterToFile::disablePrint() {
  if (lock_) lock_->lock();
  disabled_ = true;
  // replaceStream does not close a standard stream, so this flush is what pushes out its pending
  // text before the pointer is dropped.
  if (fp_) fflush(fp_);
  replaceStream(nullptr);
  if (lock_) lock_->unlock();
}

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, nullptr, 1) { setName("stdout"); }

PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, nullptr, 1) { setName("stderr"); }

// ---- printers ----

Printer::Printer(PrinterObj* out, uint64_t mask) : out_(out), mask_(mask) {}

Printer::~Printer() { delete out_; }

int Printer::get_ref() { return ++refs_; }

// The count is kept in n because the object may be gone by the return. Releasing a printer that
// nobody holds gives -1 and aborts.
int Printer::rel_ref() {
  int n = --refs_;
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

// Needs g_def_mu held. The kept set is wider than the printed one when a buffer is on, because the
// buffer takes categories that the mask leaves out. A paused printer with mask D_ALWAYS gives on =
// D_ALWAYS but keeps = 0, and no default printer gives 0 for both. def_known_ is stored last with
// release order, so a reader that sees it true also sees both masks.
void Printer::noteDefaultLocked() {
  uint64_t on = 0, keeps = 0;
  if (g_def) {
    on = g_def->mask() & D_CATEGORIES;
    if (g_def->printing_.load()) keeps = g_def->buffer_cap_.load() > 0 ? D_CATEGORIES : on;
  }
  def_on_.store(on, std::memory_order_release);
  def_keeps_.store(keeps, std::memory_order_release);
  def_known_.store(true, std::memory_order_release);
}

void Printer::noteIfDefault() {
  std::lock_guard<std::mutex> lk(g_def_mu);
  if (g_def == this) noteDefaultLocked();
}

// The mask must be stored before noteIfDefault, which copies the current value into the shared
// atomics.
void Printer::setMask(uint64_t m) {
  mask_.store(m, std::memory_order_relaxed);
  noteIfDefault();
}

void Printer::enablePrint(int on) {
  printing_.store(on != 0);
  noteIfDefault();
}

void Printer::setDefPrinter(Printer* p) {
  // The new reference comes before the old one is dropped, so installing the current default again
  // cannot destroy it.
  if (p) p->get_ref();
  Printer* old;
  {
    std::lock_guard<std::mutex> lk(g_def_mu);
    old = g_def;
    g_def = p;
    g_def_chosen = true;
    noteDefaultLocked();
  }
  // Released outside g_def_mu: this may run destructors of the printer and its output object, and
  // code there that asked for the default printer would block on the mutex.
  if (old) old->rel_ref();
}

// The returned pointer carries no reference and is good only while the default is not replaced;
// acquireDefPrinter is the choice for holding on to it. The test is on g_def_chosen, not on a null
// g_def, so that setDefPrinter(nullptr) stays in force and no first printer is made.
Printer* Printer::getDefPrinter() {
  std::lock_guard<std::mutex> lk(g_def_mu);
  if (!g_def_chosen) {
    g_def = first_printer();
    g_def_chosen = true;
    noteDefaultLocked();
  }
  return g_def;
}

Printer* Printer::acquireDefPrinter() {
  std::lock_guard<std::mutex> lk(g_def_mu);
  if (!g_def_chosen) {
    g_def = first_printer();
    g_def_chosen = true;
    noteDefaultLocked();
  }
  // Taken under the mutex, so no other thread can swap the default and drop its last reference
  // between the read and the increment.
  if (g_def) g_def->get_ref();
  return g_def;
}

// Runs while def_known_ is not yet set. acquireDefPrinter then makes the first printer and fills
// the atomics, so later calls take the short path.
bool Printer::defaultEnabledSlow(uint64_t m) {
  Printer* p = acquireDefPrinter();
  if (!p) return false;
  const bool on = p->enabled(m);
  p->rel_ref();
  return on;
}

bool Printer::defaultKeeps(uint64_t m) {
  if (!defaultMayKeep(m)) return false;
  Printer* p = acquireDefPrinter();
  if (!p) return false;
  const bool on = p->keeps(m);
  p->rel_ref();
  return on;
}

int Printer::catalog(const char* name, const char* program, int) {
  nl_catd c = MsgCatalog::open(name);
  catd_.store(c);
  {
    std::lock_guard<std::mutex> lk(lock_);
    program_ = program;
  }
  // The command name is replaced only while it is still "zorq"; a name set earlier stays.
  if (program && *program && strcmp(dprintf_command(), "zorq") == 0) set_dprintf_command(program);
  return c == nl_catd(-1) ? -1 : 0;
}

nl_catd Printer::textCatalogue() {
  Printer* p = acquireDefPrinter();
  nl_catd c = p ? p->catd() : nl_catd(-1);
  if (p) p->rel_ref();
  return c != nl_catd(-1) ? c : MsgCatalog::processDefault();
}

string Printer::program() const {
  std::lock_guard<std::mutex> lk(lock_);
  return program_;
}

void Printer::setLabel(const char* label) {
  std::lock_guard<std::mutex> lk(lock_);
  label_ = label;
}

// The two locks are held one after the other, never together, so two printers inheriting from each
// other cannot deadlock and inheriting from itself does not lock twice.
void Printer::inherit(const Printer& from) {
  string prog = from.program(), label;
  {
    std::lock_guard<std::mutex> lk(from.lock_);
    label = from.label_;
  }
  catd_.store(from.catd());
  std::lock_guard<std::mutex> lk(lock_);
  program_ = prog;
  label_ = label;
}

void Printer::setLogBuffer(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    buffer_cap_.store(bytes > 0 ? bytes : 0);
    // Drops the oldest lines until the rest fit. Lines of 40, 30 and 50 bytes with a new limit of
    // 90 total 120; dropping the first leaves 80 and the loop ends.
    while (!buffer_.empty() && buffer_bytes_ > buffer_cap_.load()) {
      buffer_bytes_ -= buffer_.front().length();
      buffer_.pop_front();
    }
  }
  noteIfDefault();
}

int Printer::dumpLogsToFile() {
  int rc = dumpBuffer();
  // Skipped for -3 and -4, where nothing was written. It runs here because dumpBuffer has given up
  // lock_ by now.
  if (rc != -3 && rc != -4) out_->afterPrint();
  return rc;
}

int Printer::dumpBuffer() {
  std::lock_guard<std::mutex> lk(lock_);  // the dump stays one block in the output
  if (buffer_cap_.load() == 0) return -3;
  if (buffer_.empty()) return -4;
  std::deque<string> lines;
  // The buffer is emptied before writing, so lines that the output refuses are not kept for
  // another dump. One refusal sets rc to -1 but the remaining lines are still tried.
  lines.swap(buffer_);
  buffer_bytes_ = 0;
  int rc = 0;
  auto put = [&](const string& s) {
    if (out_->dprintfx(new string(s)) < 0) rc = -1;
  };
  string head = (mask() & D_NOHEADER) ? string() : header();
  put(head + "=== Start of buffered log lines ===\n");
  for (const string& s : lines) put(s);
  put(head + "=== End of buffered log lines ===\n");
  return rc;
}

string Printer::header() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[80];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Appends milliseconds, cut and not rounded, and the thread number: 42,500,000 ns on thread 7
  // gives ".042 T7 ".
  snprintf(buf + n, sizeof buf - n, ".%03d T%d ", int(ts.tv_nsec / 1000000),
           dprintf_thread_number());
  return string(buf);
}

string Printer::format(nl_catd catd, bool catalogued, int set, int number, const char* fmt,
                       va_list ap) {
  if (!fmt) return string();
  if (catalogued) fmt = MsgCatalog::text(catd, set, number, fmt);
  char small[1024];
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return string();
  }
  // n excludes the terminating zero: 1023 characters fit the stack buffer, while 1024 take the
  // heap path.
  if (n < int(sizeof small)) {
    va_end(again);
    return string(small, size_t(n));
  }
  if (n > MAX_MESSAGE) n = MAX_MESSAGE;
  std::unique_ptr<char[]> big(new char[size_t(n) + 1]);
  vsnprintf(big.get(), size_t(n) + 1, fmt, again);
  va_end(again);
  return string(big.get(), size_t(n));
}

string Printer::vformat(bool catalogued, int set, int number, const char* fmt, va_list ap) const {
  return format(catd(), catalogued, set, number, fmt, ap);
}

void Printer::print(uint64_t m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(m, false, 0, 0, fmt, ap);
  va_end(ap);
}

void Printer::vprint(uint64_t m, bool catalogued, int set, int number, const char* fmt,
                     va_list ap) {
  if (!printing_.load()) return;
  bool to_out = enabled(m);
  // The mask is not consulted for the buffer, so a category switched off for output can still be
  // dumped later. A paused printer has already returned and buffers nothing.
  bool to_buffer = buffer_cap_.load() > 0 && (m & D_CATEGORIES) != 0;
  if (!to_out && !to_buffer) return;

  string text = vformat(catalogued, set, number, fmt, ap);
  uint64_t both = m | mask();
  string line;
  {
    std::lock_guard<std::mutex> lk(lock_);
    line = (both & D_NOHEADER) ? text : header() + label_ + text;
    if (to_out) out_->dprintfx(new string(line));
    // Read again under the lock, since setLogBuffer may have changed the limit after the check
    // above.
    int64_t cap = buffer_cap_.load();
    if (to_buffer && cap > 0) {
      int64_t len = line.length();
      // An oversized line keeps its end, where the message usually says what happened.
      string kept = len > cap ? line.substr(int(len - cap)) : line;
      len = kept.length();
      // Makes room from the oldest end. With a limit of 100, 90 bytes held and a new line of 30,
      // dropping a 40-byte line leaves 50, and the total becomes 80. A line cut to the full limit
      // pushes out everything held.
      while (!buffer_.empty() && buffer_bytes_ + len > cap) {
        buffer_bytes_ -= buffer_.front().length();
        buffer_.pop_front();
      }
      buffer_.push_back(std::move(kept));
      buffer_bytes_ += len;
    }
  }
  if (!to_out) return;
  // The terminal copy is left out when the output already is stderr, or the line would appear
  // twice. Terse sends the message without header and label.
  if ((both & D_TERMLOG) && !Silent && out_->get_fp() != stderr) {
    fputs(Terse ? text.data() : line.data(), stderr);
    fflush(stderr);
  }
  out_->afterPrint();
}

ZqPrinter::ZqPrinter() : Printer(new PrinterToStderr(), D_ALWAYS) {}

void ZqPrinter::set_debug_flags(const char* text) {
  string unknown;
  // D_ALWAYS is forced on before the report below, which prints in that category.
  setMask(parse_debug_flags(text, &unknown) | D_ALWAYS);
  if (!unknown.empty())
    print(D_ALWAYS, "%s: Unknown debug categories ignored: %s\n", dprintf_command(),
          unknown.data());
}
