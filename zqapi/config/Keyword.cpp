/*
 * Holds the library's table of known keywords, a registry where other tables can join it, and the
 * parsers that turn value text into numbers, truth values, durations and words. Lookups go through
 * the registry under one mutex, table by table, with the library's first. zq_check_value joins the
 * two halves: it picks the parser by the keyword's kind, then applies the range and the keyword's
 * own check. The parsers return 1 or 0, and on failure set why to a constant text and leave out
 * alone.
 */
#include "zqapi/config/Keyword.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef ZQ_RELEASEDIR_DEFAULT
// Used when the build does not define it. It must be a string literal, and it also feeds the
// default of BIN, which then becomes "/usr/local/bin".
#define ZQ_RELEASEDIR_DEFAULT "/usr/local"
#endif

namespace {

// The ends of the 64-bit range, so comparing with them never refuses a value. For an Int keyword
// zq_check_value narrows them to the range of int.
constexpr int64_t kNoLo = INT64_MIN;
constexpr int64_t kNoHi = INT64_MAX;

// Each row gives name, kind, default, lowest and highest value, check function and description.
// Defaults are kept unexpanded and may refer to other keywords, as EXECUTE does to SPOOL. A null
// default means there is no built-in value. The bounds count only for the number and time kinds.
const ZqKeyword kLibraryKeywords[] = {
    {"ADMIN_FILE", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "the administration file; a relative path is taken from the configuration file's "
     "directory; unset: no stanzas but the built-in \"default\" ones"},
    {"LOCAL_CONFIG", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "machine-local configuration file read after this one, overriding it; a missing file is "
     "skipped"},
    {"ZORQ_USERID", ZqKeywordKind::Text, "zorq", kNoLo, kNoHi, nullptr,
     "the administrative user (must be in the password database)"},
    {"ZORQ_ADMIN", ZqKeywordKind::List, nullptr, kNoLo, kNoHi, nullptr,
     "the administrators' user names"},
    {"RELEASEDIR", ZqKeywordKind::Text, ZQ_RELEASEDIR_DEFAULT, kNoLo, kNoHi, nullptr,
     "where the programs are installed (default: the build's install prefix)"},
    {"BIN", ZqKeywordKind::Text, "$(RELEASEDIR)/bin", kNoLo, kNoHi, nullptr,
     "directory of the daemons and tools"},
    {"LOG", ZqKeywordKind::Text, "/var/log/zorq", kNoLo, kNoHi, nullptr,
     "directory of the daemons' log files"},
    {"SPOOL", ZqKeywordKind::Text, "/var/spool/zorq", kNoLo, kNoHi, nullptr,
     "spool directory of the job queue daemon"},
    {"EXECUTE", ZqKeywordKind::Text, "$(SPOOL)/execute", kNoLo, kNoHi, nullptr,
     "execute directory of the execute node"},
    {"COMM", ZqKeywordKind::Text, "/var/lib/zorq/comm", kNoLo, kNoHi, nullptr,
     "communication directory (local sockets); must exist, open to all users"},
    {"HISTORY", ZqKeywordKind::Text, "$(SPOOL)/history", kNoLo, kNoHi, nullptr,
     "job accounting history file"},
    {"RESERVATION_HISTORY", ZqKeywordKind::Text, "$(SPOOL)/reservation_history", kNoLo, kNoHi,
     nullptr, "reservation history file"},
    {"CENTRAL_MANAGER_LIST", ZqKeywordKind::List, nullptr, kNoLo, kNoHi, nullptr,
     "central-manager machines, the primary first, then the alternates"},
    {"MACHINE_LIST", ZqKeywordKind::List, nullptr, kNoLo, kNoHi, nullptr,
     "the cluster's machines; unset: the machine stanzas of the administration file"},
    {"MACHINE_AUTHENTICATE", ZqKeywordKind::Bool, "false", kNoLo, kNoHi, nullptr,
     "only machines of the machine list take part"},
    {"SCHEDULER_TYPE", ZqKeywordKind::Text, "ZQ_DEFAULT", kNoLo, kNoHi, zq_check_scheduler_type,
     "ZQ_DEFAULT, BACKFILL, GANG or API"},
    {"FLOATING_RESOURCES", ZqKeywordKind::List, nullptr, kNoLo, kNoHi, nullptr,
     "the cluster's floating consumable resources, each as name(amount)"},
    {"SCHEDULE_BY_RESOURCES", ZqKeywordKind::List, nullptr, kNoLo, kNoHi, nullptr,
     "the consumable resources the scheduler counts"},
    {"VM_IMAGE_ALGORITHM", ZqKeywordKind::Text, "free_paging_space", kNoLo, kNoHi, nullptr,
     "free_paging_space or free_paging_space_plus_free_real_memory: what an image size is "
     "compared with"},
    {"NEGOTIATOR_STREAM_PORT", ZqKeywordKind::Int, "9614", 1, 65535, nullptr,
     "negotiator stream port"},
    {"NEGOTIATOR_COLLECTOR_PORT", ZqKeywordKind::Int, "9612", 1, 65535, nullptr,
     "negotiator collector port"},
    {"SCHEDD_STREAM_PORT", ZqKeywordKind::Int, "9605", 1, 65535, nullptr,
     "job queue daemon stream port"},
    {"SCHEDD_STATUS_PORT", ZqKeywordKind::Int, "9606", 1, 65535, nullptr,
     "job queue daemon status port"},
    {"STARTD_STREAM_PORT", ZqKeywordKind::Int, "9611", 1, 65535, nullptr,
     "execute-node daemon stream port"},
    {"MASTER_STREAM_PORT", ZqKeywordKind::Int, "9616", 1, 65535, nullptr,
     "master stream port"},
    {"MASTER_DGRAM_PORT", ZqKeywordKind::Int, "9617", 1, 65535, nullptr,
     "master datagram port"},
    {"SEC_MECHANISM", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "outside security mechanism (DCE or TALVEX); unset: the system's own"},
    {"DCE_ENABLEMENT", ZqKeywordKind::Bool, "false", kNoLo, kNoHi, nullptr,
     "DCE security on (not supported: the master refuses to start)"},
    {"SEC_ADMIN_GROUP", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "administrators' group of the security mechanism"},
    {"SEC_SERVICES_GROUP", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "services' group of the security mechanism"},
    {"DCE_ADMIN_GROUP", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "DCE administrators' group"},
    {"DCE_SERVICES_GROUP", ZqKeywordKind::Text, nullptr, kNoLo, kNoHi, nullptr,
     "DCE services' group"},
    {"DROVANE_ENABLEMENT", ZqKeywordKind::Bool, "false", kNoLo, kNoHi, nullptr,
     "checkpointing through the Drovane product"},
};

// The row count comes from the array itself, so a new row needs no other change.
const ZqKeywordTable kLibraryTable("library", kLibraryKeywords,
                                   sizeof kLibraryKeywords / sizeof kLibraryKeywords[0]);

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so a table can be registered while another source file's statics are still
// being set up. Callers must hold registry_mutex for as long as they use the reference.
std::vector<const ZqKeywordTable*>& registry() {
  static std::vector<const ZqKeywordTable*> tables{&kLibraryTable};
  return tables;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// A linear search ignoring letter case; if a name stood twice in a table, the first row would
// count.
const ZqKeyword* ZqKeywordTable::find(const char* name) const {
  for (int i = 0; i < count_; ++i)
    if (stricmp(entries_[i].name, name) == 0) return &entries_[i];
  return nullptr;
}

// Keeps only the pointer, so the table must live as long as lookups can happen. The same table
// registered twice is added once, but names are not compared: a keyword already in an earlier
// table hides the new one.
void zq_register_keywords(const ZqKeywordTable* table) {
  std::lock_guard<std::mutex> g(registry_mutex());
  for (const ZqKeywordTable* t : registry())
    if (t == table) return;
  registry().push_back(table);
}

// The result points into a table's rows, not into the registry, so it stays usable after the lock
// is released.
const ZqKeyword* zq_find_keyword(const char* name) {
  std::lock_guard<std::mutex> g(registry_mutex());
  for (const ZqKeywordTable* t : registry())
    if (const ZqKeyword* k = t->find(name)) return k;
  return nullptr;
}

const ZqKeywordTable& zq_library_keywords() { return kLibraryTable; }

int zq_parse_int64(const char* text, int64_t& out, const char*& why) {
  const char* p = text ? text : "";
  while (blank(*p)) ++p;
  // Requires a digit right after the optional sign. strtoll alone would take an empty text as 0
  // and skip line breaks in front; with this test it also has at least one digit to read.
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (*digits < '0' || *digits > '9') {
    why = "not a number";
    return 0;
  }
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(p, &end, 10);
  while (blank(*end)) ++end;
  // Comes before the range test, so overlong digits followed by letters are "not a number". "0x10"
  // fails here as well: base 10 reads the 0 and stops at the x.
  if (*end != '\0') {
    why = "not a number";
    return 0;
  }
  if (errno == ERANGE) {
    why = "out of the 64-bit range";
    return 0;
  }
  out = v;
  return 1;
}

// Blanks around the word and its letter case do not matter. An empty text is neither true nor
// false and fails, as does any number but 1 and 0.
int zq_parse_bool(const char* text, int& out, const char*& why) {
  static const char* const yes[] = {"true", "yes", "on", "1"};
  static const char* const no[] = {"false", "no", "off", "0"};
  string t(text ? text : "");
  t.strip();
  for (const char* w : yes)
    if (stricmp(t, w) == 0) {
      out = 1;
      return 1;
    }
  for (const char* w : no)
    if (stricmp(t, w) == 0) {
      out = 0;
      return 1;
    }
  why = "not true or false";
  return 0;
}

// Gives seconds: "90" is 90, "2h" is 7200 and "1 m" is 60, since the number parser accepts the
// blank left before the unit. Only whole numbers with one unit pass, so "1.5h" and "1h30m" fail.
int zq_parse_time(const char* text, int64_t& out, const char*& why) {
  string t(text ? text : "");
  t.strip();
  int64_t unit = 1;
  const int n = t.length();
  if (n > 0) {
    switch (t[n - 1]) {
      case 's': case 'S': unit = 1; break;
      case 'm': case 'M': unit = 60; break;
      case 'h': case 'H': unit = 3600; break;
      case 'd': case 'D': unit = 86400; break;
      default: unit = 0; break;
    }
    // Zero marks a last character that is no unit: it stays in the text for the number parser to
    // judge, and the value counts as seconds.
    if (unit == 0) unit = 1;
    else t = t.substr(0, n - 1);
  }
  // No sign: a duration is never negative.
  int64_t v = 0;
  // Also catches a unit with no number, such as "h", which leaves an empty text.
  if (t.empty() || t[0] < '0' || t[0] > '9') {
    why = "not a duration";
    return 0;
  }
  if (!zq_parse_int64(t, v, why)) {
    // Only this reason is reworded; a number too large keeps its own message.
    if (strcmp(why, "not a number") == 0) why = "not a duration";
    return 0;
  }
  // Divides instead of multiplying, because the product itself could overflow. v is not negative
  // here, so the upper end is enough: for days, 106751991167300 is the largest that passes.
  if (v > INT64_MAX / unit) {
    why = "out of the 64-bit range";
    return 0;
  }
  out = v * unit;
  return 1;
}

// Adds to out without clearing it and returns only the number of words found now. Runs of blanks
// and commas count as one separator, so "a, b,,c" gives three words and no empty ones. Parentheses
// mean nothing here: "x(2)" is one word, "x( 2)" two.
int zq_split_words(const char* text, SimpleVector<string>& out) {
  int n = 0;
  const char* p = text ? text : "";
  while (*p) {
    while (*p && (blank(*p) || *p == ',')) ++p;
    const char* start = p;
    while (*p && !blank(*p) && *p != ',') ++p;
    if (p > start) {
      out.insert(string(start, static_cast<size_t>(p - start)));
      ++n;
    }
  }
  return n;
}

// why is set only on failure. Text and List values pass unless the keyword has a check function.
int zq_check_value(const ZqKeyword& k, const char* text, string& why) {
  int64_t v = 0;
  int b = 0;
  const char* reason = nullptr;
  switch (k.kind) {
    case ZqKeywordKind::Text:
    case ZqKeywordKind::List:
      break;
    case ZqKeywordKind::Bool:
      if (!zq_parse_bool(text, b, reason)) {
        why = reason;
        return 0;
      }
      break;
    case ZqKeywordKind::Int:
    case ZqKeywordKind::Int64:
    case ZqKeywordKind::Time: {
      const bool ok = k.kind == ZqKeywordKind::Time ? zq_parse_time(text, v, reason)
                                                    : zq_parse_int64(text, v, reason);
      if (!ok) {
        why = reason;
        return 0;
      }
      // An Int value must also fit in an int, whatever the row allows: without bounds of its own
      // it is held to -2147483648 to 2147483647. For Time the bounds are in seconds, so with a
      // highest value of 3600 "1h" passes and "61m" does not.
      const int64_t lo = k.kind == ZqKeywordKind::Int ? std::max<int64_t>(k.lo, INT_MIN) : k.lo;
      const int64_t hi = k.kind == ZqKeywordKind::Int ? std::min<int64_t>(k.hi, INT_MAX) : k.hi;
      if (v < lo || v > hi) {
        char buf[96];
        snprintf(buf, sizeof buf, "not between %lld and %lld", static_cast<long long>(lo),
                 static_cast<long long>(hi));
        why = buf;
        return 0;
      }
      break;
    }
  }
  // Runs last and gets the text as written, blanks included, so a check function has to strip it
  // itself. It returns null for a good value, else the reason.
  if (k.check) {
    if (const char* r = k.check(text)) {
      why = r;
      return 0;
    }
  }
  return 1;
}

// An empty or null value matches no name and is refused. The message repeats the list, so a new
// name has to go into both.
const char* zq_check_scheduler_type(const char* value) {
  static const char* const names[] = {"ZQ_DEFAULT", "BACKFILL", "GANG", "API"};
  string t(value ? value : "");
  t.strip();
  for (const char* n : names)
    if (stricmp(t, n) == 0) return nullptr;
  return "must be one of ZQ_DEFAULT, BACKFILL, GANG, API";
}
