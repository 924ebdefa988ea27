/*
 * Builds error texts, chains them through next_, and prints or returns a whole chain. A separate
 * process-wide slot, g_last under g_last_mu, owns the most recently recorded error; zq_error falls
 * back to it when the caller passes none.
 */
#include "zqapi/log/ZqError.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "zqapi/log/Printer.h"

namespace {

std::mutex g_last_mu;
ZqError* g_last = nullptr;

// Levels 0 to 2 become D_ALWAYS; a higher value is itself the mask. Both print without header.
uint64_t print_mask(uint64_t level) { return (level <= 2 ? D_ALWAYS : level) | D_NOHEADER; }

}  // namespace

ZqError::ZqError(uint64_t flags, int severity, ZqError* next, const char* fmt, ...)
    : flags_(flags), severity_(severity), next_(next) {
  va_list ap;
  va_start(ap, fmt);
  text_ = Printer::format(nl_catd(-1), false, 0, 0, fmt, ap);
  va_end(ap);
}

ZqError::ZqError(uint64_t flags, int severity, ZqError* next, int set, int number, const char* fmt,
                 ...)
    : flags_(flags), severity_(severity), next_(next) {
  va_list ap;
  va_start(ap, fmt);
  text_ = Printer::format(Printer::textCatalogue(), true, set, number, fmt, ap);
  va_end(ap);
}

ZqError::~ZqError() {
  // Iteratively, so that a long chain cannot exhaust the stack.
  ZqError* n = next_;
  while (n) {
    ZqError* after = n->next_;
    // Cut the link before the delete, so the nested destructor finds no chain and recursion stays
    // one level deep.
    n->next_ = nullptr;
    delete n;
    n = after;
  }
}

void ZqError::print(uint64_t level, bool any, int severity) const {
  for (const ZqError* e = this; e; e = e->next_)
    if (any || e->severity_ == severity) dprintfx(print_mask(level), "%s", e->text_.data());
}

void ZqError::explain(uint64_t level) const { print(level, true, 0); }

void ZqError::explain(uint64_t level, int severity) const { print(level, false, severity); }

string& ZqError::explain(string& out) const {
  for (const ZqError* e = this; e; e = e->next_) out += e->text_;
  return out;
}

void zq_record_error(ZqError* err) {
  ZqError* old;
  {
    std::lock_guard<std::mutex> lk(g_last_mu);
    old = g_last;
    g_last = err;
  }
  // Recording the error already held must not delete it. The delete runs after the lock is
  // released.
  if (old != err) delete old;
}

char* zq_error(ZqError** err, int level) {
  string text;
  if (err && *err) {
    (*err)->explain(uint64_t(level));
    (*err)->explain(text);
    return strdupx(text);
  }
  std::vector<string> lines;  // printed after the lock is given up: printing may record errors
  {
    std::lock_guard<std::mutex> lk(g_last_mu);
    if (!g_last) return nullptr;
    // Texts are copied because another thread may replace and delete g_last once the lock is free.
    // The record is not cleared, so a second call reports it again.
    for (const ZqError* e = g_last; e; e = e->next()) lines.push_back(e->text());
  }
  for (const string& l : lines) {
    dprintfx(print_mask(uint64_t(level)), "%s", l.data());
    text += l;
  }
  return strdupx(text);
}

char* zq_linux_strerror_r(int error, char* buf, size_t len) {
  if (!buf || len == 0) return buf;
  char tmp[256];
  const char* t = strerror_r(error, tmp, sizeof tmp);  // GNU form: may return a static text
  // Copying covers both cases, text in tmp or elsewhere, and cuts it to len with a terminating
  // zero.
  snprintf(buf, len, "%s", t);
  return buf;
}
