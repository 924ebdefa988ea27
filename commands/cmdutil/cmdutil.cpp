/*
 * Collects command-line values into null-ended lists, formats report columns and finds the central
 * manager and the clusters a command is for. The collectors move the caller's cursor as they take
 * values, so parsing goes on where they stopped. GetProcs and its variants share one worker, and
 * the id array they fill is what CreateSteplistJoblist2 splits into step and job texts. Some
 * helpers report failure to the caller, while others such as OutOfMemory end the process.
 */
#include "commands/cmdutil/cmdutil.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Nls.h"
#include "zqapi/util/TextUtil.h"

int _rc = 0;
// Starts as an empty text, not null, so a message printed before the tool sets its name still has
// a string to format.
char* MyName = const_cast<char*>("");

namespace {

enum { FIRST_ROOM = 128, GROWTH = 32 };

void noMemory() { dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }

// Looks at no more than ZQ_MAX_WORD + 1 characters however long the argument is; one of exactly
// ZQ_MAX_WORD passes.
bool tooLong(const char* value) {
  if (strnlen(value, ZQ_MAX_WORD + 1) <= ZQ_MAX_WORD) return false;
  dprintfx(3, "%1$s: The argument beginning \"%2$.32s\" is longer than %3$d characters.\n",
           MyName, value, static_cast<int>(ZQ_MAX_WORD));
  return true;
}

void freeList(char** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) free(list[i]);
  free(list);
}

// A null-terminated text list with room for room entries; grows by GROWTH, the new tail
// zeroed, so that it is null-terminated at every moment.
struct TextList {
  char** v = nullptr;
  int count = 0;
  int room = 0;
  bool start() {
    v = static_cast<char**>(calloc(FIRST_ROOM + 1, sizeof(char*)));
    room = FIRST_ROOM;
    return v != nullptr;
  }
  bool makeRoom() {
    if (count < room) return true;
    auto* n = static_cast<char**>(realloc(v, (room + GROWTH + 1) * sizeof(char*)));
    // A failed realloc leaves v as it was, so drop can still free the list.
    if (n == nullptr) return false;
    v = n;
    // With 128 entries in 128 places, this clears slots 128 to 160: the 32 new places and the
    // terminator.
    memset(v + count, 0, (GROWTH + 1) * sizeof(char*));
    room += GROWTH;
    return true;
  }
  bool add(const char* text) {
    if (!makeRoom()) return false;
    char* copy = strdup(text);
    if (copy == nullptr) return false;
    v[count++] = copy;
    return true;
  }
  void drop() {
    freeList(v, count);
    v = nullptr;
    count = 0;
  }
};

// Fills *ids with an array ended by a zero job number, which the zeroed allocation supplies, so no
// values at all still give 1 and an empty list. On a value that is no id the array is freed,
// *count stays 0 and the cursor stays on that value.
int procs(char*** cursor, PROC_ID** ids, int* count, bool stopAtOption, bool typed = false) {
  if (count) *count = 0;
  if (ids == nullptr) return 0;
  int room = FIRST_ROOM;
  auto* v = static_cast<PROC_ID*>(calloc(room + 1, sizeof(PROC_ID)));
  *ids = v;
  if (v == nullptr) {
    noMemory();
    return 0;
  }
  int n = 0;
  auto fail = [&] {
    free(v);
    *ids = nullptr;
    return 0;
  };
  if (cursor != nullptr && *cursor != nullptr) {
    for (; **cursor != nullptr; ++*cursor) {
      const char* value = **cursor;
      // Only GetProcs2 stops here; for the others a word such as "-x" goes to the converter like
      // any value.
      if (stopAtOption && value[0] == '-') break;
      PROC_ID* id = tooLong(value) ? nullptr : typed ? ConvertToProcIdAsTyped(value) : ConvertToProcId(value);
      if (id == nullptr) {
        dprintfx(0x83, 12, 8,
                 "%1$s: 2512-232 The format of character string specified \"%2$s\" is not "
                 "valid for a Zorqen job or job step.\n",
                 MyName, value);
        return fail();
      }
      if (n >= room) {
        auto* g = static_cast<PROC_ID*>(realloc(v, (room + GROWTH + 1) * sizeof(PROC_ID)));
        if (g == nullptr) {
          noMemory();
          return fail();
        }
        v = g;
        *ids = v;
        memset(v + n, 0, (GROWTH + 1) * sizeof(PROC_ID));
        room += GROWTH;
      }
      v[n++] = *id;
    }
  }
  if (count) *count = n;
  return 1;
}

}  // namespace

char** GetHosts(char*** cursor, int canonical) {
  return collect_words(cursor, nullptr, canonical == 1 ? adjustHostName : nullptr);
}
char** GetHosts2(char*** cursor, int* count) { return collect_words(cursor, count, adjustHostName); }
char** GetStrings(char*** cursor) { return collect_words(cursor, nullptr, nullptr); }

int GetProcs(char*** cursor, PROC_ID** ids) { return procs(cursor, ids, nullptr, false); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return procs(cursor, ids, count, true); }
int GetProcsAsTyped(char*** cursor, PROC_ID** ids) { return procs(cursor, ids, nullptr, false, true); }

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count,
                           int* job_count) {
  if (steps) *steps = nullptr;
  if (jobs) *jobs = nullptr;
  if (step_count) *step_count = 0;
  if (job_count) *job_count = 0;
  if (steps == nullptr || jobs == nullptr || ids == nullptr || ids[0].job_number == 0) return 0;
  TextList s, j;
  if (!s.start() || !j.start()) {
    noMemory();
    s.drop();
    j.drop();
    return 0;
  }
  for (const PROC_ID* p = ids; p->job_number != 0; ++p) {
    // An id that fails these checks is passed over without a message, so the result can be 1 with
    // both lists empty.
    if (p->job_number < 0 || p->host == nullptr || strlen(p->host) >= ZQ_HOSTNAME_LEN ||
        p->step_number < -1)
      continue;
    std::string text = std::string(p->host) + "." + std::to_string(p->job_number);
    bool ok;
    // Step -1 stands for the whole job: host h1, job 12 gives "h1.12" in jobs, while step 0 gives
    // "h1.12.0" in steps.
    if (p->step_number == -1) {
      ok = j.add(text.c_str());
    } else {
      text += "." + std::to_string(p->step_number);
      ok = s.add(text.c_str());
    }
    if (!ok) {
      noMemory();
      s.drop();
      j.drop();
      return 0;
    }
  }
  *steps = s.v;
  *jobs = j.v;
  if (step_count) *step_count = s.count;
  if (job_count) *job_count = j.count;
  return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
  return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

int NLS_CommandLineCheck(int argc, char** argv, char* program) {
  // The cast picks the library's overload for const char*; with the plain char* this function
  // would call itself without end.
  return ::NLS_CommandLineCheck(argc, argv, static_cast<const char*>(program));
}

void add_string_to_list(char*** list, char* text) {
  if (list == nullptr || *list == nullptr || text == nullptr) return;
  int n = 0;
  for (; (*list)[n] != nullptr; ++n)
    if (strcmp((*list)[n], text) == 0) return;
  // Room for the n entries, the new one and the terminator: a list of one grows to three pointers.
  auto* grown = static_cast<char**>(realloc(*list, (n + 2) * sizeof(char*)));
  if (grown == nullptr) OutOfMemory();
  grown[n] = grown[n + 1] = nullptr;
  grown[n] = strdup(text);
  if (grown[n] == nullptr) OutOfMemory();
  *list = grown;
}

char** create_new_list(char* text) {
  if (text == nullptr) return nullptr;
  auto* list = static_cast<char**>(calloc(2, sizeof(char*)));
  if (list == nullptr || (list[0] = strdup(text)) == nullptr) OutOfMemory();
  return list;
}

int size_of_list(void** list) {
  int n = 0;
  if (list)
    while (list[n]) ++n;
  return n;
}

// ---- columns ----

void set_disp_rec(DISPLAY_RECORD* r, const char* heading, int set, int number, int width) {
  r->heading = heading;
  r->msg_set = set;
  r->msg_number = number;
  r->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* r, int n) {
  // Columns only widen and keep their sign: -8 with 12 becomes -12, 10 with 4 stays 10. A width of
  // 0 turns positive once n is not 0, so that column is cut from then on.
  const int want = std::max(std::abs(r->width), std::abs(n));
  r->width = r->width < 0 ? -want : want;
}

void resize_disp_rec(DISPLAY_RECORD* r, const char* text) {
  resize_disp_rec(r, text ? static_cast<int>(strlen(text)) : 0);
}

void print_with_width(string& out, DISPLAY_RECORD* r, const char* value, int right_justify) {
  char format[48];
  const int w = r->width;
  const char* align = right_justify == 0 ? "-" : "";
  // Left-justified, width 10 gives "%-10.10s", 0 gives "%-s" and -10 gives "%-10s"; only the first
  // has a precision, which does the cutting.
  if (w > 0)
    snprintf(format, sizeof format, "%%%s%d.%ds", align, w, w);
  else if (w == 0)
    snprintf(format, sizeof format, "%%%ss", align);
  else
    snprintf(format, sizeof format, "%%%s%ds", align, -w);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  dprintfToBuf(out, 3, format, value);
#pragma GCC diagnostic pop
}

void print_separator(string& out, DISPLAY_RECORD* r, const char* sep) {
  const int n = std::max(std::abs(r->width), 1);
  out = sep;
  for (int i = 1; i < n; ++i) out += sep;
}

char* trunc_string(char* text, int n) {
  static char buffer[4096];
  // A text of exactly n characters is copied too; a copy holds at most 4095 characters.
  if (strlen(text) < static_cast<size_t>(n)) return text;
  const size_t take = n >= 4096 ? 4095 : static_cast<size_t>(n);
  memcpy(buffer, text, take);
  buffer[take] = '\0';
  return buffer;
}

// A negative v wins over the cap: with cap 99, -5 gives -1 here and 0 in p_imax, while 150 gives
// 99 in both.
int z_imax(int v, int cap) { return v < 0 ? -1 : std::min(v, cap); }
int p_imax(int v, int cap) { return v < 0 ? 0 : std::min(v, cap); }
double p_dmax(double v, double cap) { return v < 0.0 ? 0.0 : (cap < v ? cap : v); }

// ---- exit helpers ----

void set_rc(int status) { _rc = status; }
int get_rc() { return _rc; }

void NewLine() { dprintfx(0x83, 15, 6, "%1$s\n", ""); }

void InternalErrors() {
  dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
  exit(1);
}

void OutOfMemory() {
  noMemory();
  exit(1);
}

// ---- central manager file, clusters ----

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (dir == nullptr) return nullptr;
  std::string path = std::string(dir) + "/Zorq_CM";
  if (path.size() >= 4096) return nullptr;
  // The mask belongs to the whole process, so it is put back right after the open; with 022 a file
  // created here is not writable by group or others.
  const mode_t old = umask(022);
  FILE* f = fopen(path.c_str(), mode);
  umask(old);
  return f;
}

char* ReadCmRec(const char* dir) {
  FILE* f = OpenCmFile(dir, "rb");
  if (f == nullptr) return nullptr;
  char buf[257];
  const size_t n = fread(buf, 1, 256, f);
  fclose(f);
  buf[n] = '\0';
  // A name of blanks, line ends or other control characters would send the tool nowhere:
  // the file is refused and the caller falls back to the configured central manager.
  bool bad = buf[0] == '\0';
  // Even one line end after the name refuses the file: "host1" passes, the same name followed by a
  // newline does not.
  for (const char* p = buf; *p && !bad; ++p)
    bad = isspace(static_cast<unsigned char>(*p)) || iscntrl(static_cast<unsigned char>(*p));
  if (bad) {
    dprintfx(3, "%1$s: The central manager file %2$s/Zorq_CM names no valid host.\n", MyName,
             dir);
    return nullptr;
  }
  return strdup(buf);
}

namespace {

void addCluster(SimpleVector<string>& names, const string& name) {
  if (!names.find(name)) names.insert(name);
}

}  // namespace

void GetClusters(char*** cursor, ZqCluster* cluster, SimpleVector<string>& names) {
  if (cursor == nullptr || *cursor == nullptr) return;
  for (; **cursor != nullptr && (**cursor)[0] != '-'; ++*cursor) {
    string value(**cursor);
    // Stripped first, so that blanks around a value hide neither reserved word.
    value.strip();
    if (value == "any") {
      dprintfx(1, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
               "any");
      exit(1);
    }
    if (value != "all") {
      addCluster(names, value);
      continue;
    }
    ZqMCluster* local = cluster ? cluster->getMCluster() : nullptr;
    // Without a multicluster, "all" adds no name.
    if (local == nullptr) continue;
    // The local cluster goes in first, whatever its own lists hold; addCluster skips it if known()
    // brings it again.
    addCluster(names, local->name);
    for (ZqMCluster* other : ZqMCluster::known()) {
      if (other->inbound_schedds.size() > 0 && other->outbound_schedds.size() > 0)
        addCluster(names, other->name);
      // Released for each cluster that known() returned, added or not.
      other->rel_ref(nullptr);
    }
    local->rel_ref(nullptr);
  }
}
