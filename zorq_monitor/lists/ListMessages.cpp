/*
 * Turns printf arguments into strings and reads back a message list, where debug lines never count
 * as shown.
 */
#include "zorq_monitor/lists/ListMessages.h"

#include <cstdarg>
#include <cstdio>

namespace zqlists {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap to measure the length, so the real write needs its own copy.
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string shownText(const Messages& m) {
  std::string out;
  for (const ListMessage& x : m)
    if (!x.debug) out += x.text;
  return out;
}

bool hasId(const Messages& m, const char* id) {
  for (const ListMessage& x : m)
    if (!x.debug && x.text.find(id) != std::string::npos) return true;
  return false;
}

}  // namespace zqlists
