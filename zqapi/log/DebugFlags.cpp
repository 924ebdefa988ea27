/*
 * Turns a text of debug-category names into a bit mask by looking up each word in a fixed table,
 * and can collect the words it does not find. It keeps no state between calls.
 */
#include "zqapi/log/DebugFlags.h"

#include <cstring>

#include "zqapi/log/Debug.h"

namespace {

struct Name {
  const char* name;
  uint64_t bit;
};

// Names sharing a bit may both be listed: "D_XDR d_sdo" gives 0x400. D_NOHEADER and D_TERMLOG are
// accepted too, although they select no category.
const Name NAMES[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_NOHEADER", D_NOHEADER},
    {"D_TERMLOG", D_TERMLOG},
    {"D_DAEMON", D_DAEMON},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},
    {"D_SYSCALLS", D_SYSCALLS},
    {"D_CKPT", D_CKPT},
    {"D_XDR", D_XDR},
    {"D_SDO", D_SDO},
    {"D_MALLOC", D_MALLOC},
    {"D_LOAD", D_LOAD},
    {"D_EXPR", D_EXPR},
    {"D_PROC", D_PROC},
    {"D_JOB", D_JOB},
    {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_FILES", D_FILES},
    {"D_STANZAS", D_STANZAS},
    {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_SCHEDD", D_SCHEDD},
    {"D_STARTD", D_STARTD},
    {"D_STARTER", D_STARTER},
    {"D_GUI_DEBUG", D_GUI_DEBUG},
    {"D_HIERARCHICAL", D_HIERARCHICAL},
    {"D_DEVELOPMENT", D_DEVELOPMENT},
    {"D_SWITCH", D_SWITCH},
    {"D_SPOOL", D_SPOOL},
    {"D_RESERVATION", D_RESERVATION},
    {"D_ADAPTER", D_ADAPTER},
    {"D_QUEUE", D_QUEUE},
    {"D_KERNEL", D_KERNEL},
    {"D_AFS", D_AFS},
    {"D_ACCOUNT", D_ACCOUNT},
    {"D_COUNTERS", D_COUNTERS},
    {"D_DCE", D_DCE},
    {"D_SECURITY", D_SECURITY},
    {"D_SEVERE", D_SEVERE},
    {"D_RES_TRACE", D_RES_TRACE},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_CONS", D_CONS},
    {"D_MUSTER", D_MUSTER},
    {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_ENTRY", D_ENTRY},
    {"D_GX_SWITCH", D_GX_SWITCH},
};

const char* const SEPARATORS = " \t,";

}  // namespace

uint64_t parse_debug_flags(const char* text, string* unknown) {
  uint64_t mask = 0;
  const char* p = text ? text : "";
  while (*p) {
    p += strspn(p, SEPARATORS);
    size_t n = strcspn(p, SEPARATORS);
    // A run of separators counts as one, so "D_LOCKING,, D_JOB" gives 0x20 | 0x8000 = 0x8020.
    // After trailing separators the length is 0, which ends the loop.
    if (n == 0) break;
    string word(p, n);
    p += n;
    bool found = false;
    for (const Name& e : NAMES) {
      if (stricmp(e.name, word) == 0) {
        mask |= e.bit;
        found = true;
        break;
      }
    }
    if (!found && unknown) {
      // The caller's text is extended, not cleared, so anything already in it stays in front.
      if (!unknown->empty()) *unknown += ' ';
      *unknown += word;
    }
  }
  return mask;
}
