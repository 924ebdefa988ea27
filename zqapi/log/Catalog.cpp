#include "zqapi/log/Catalog.h"

#include <stdlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const nl_catd NO_CATALOG = nl_catd(-1);

std::mutex g_mu;
std::map<std::string, nl_catd>* g_open;  // never freed: texts from it must outlive exit
nl_catd g_first = NO_CATALOG;

nl_catd try_path(const std::string& dir, const char* name) {
  if (dir.empty()) return NO_CATALOG;
  return catopen((dir + "/" + name).c_str(), 0);
}

nl_catd search(const char* name) {
  // A name with a slash would make catopen take it as a path; only plain names are searched.
  if (!name || !*name || strchr(name, '/')) return NO_CATALOG;
  nl_catd c = catopen(name, NL_CAT_LOCALE);
  if (c != NO_CATALOG) return c;
  if (const char* dir = secure_getenv("ZORQ_NLSPATH")) {
    c = try_path(dir, name);
    if (c != NO_CATALOG) return c;
  }
  c = try_path(ZQ_NLS_BUILD_DIR, name);
  if (c != NO_CATALOG) return c;
  return try_path(ZQ_NLS_INSTALL_DIR, name);
}

// Kinds of printf arguments, as va_arg must fetch them.
enum Kind : char {
  K_NONE = 0,
  K_INT = 'i',
  K_LONG = 'l',  // every 64-bit integer
  K_DOUBLE = 'd',
  K_LDOUBLE = 'D',
  K_STRING = 's',
  K_WSTRING = 'S',
  K_POINTER = 'p',
};

constexpr int MAX_ARGS = 64;

struct Signature {
  Kind kinds[MAX_ARGS] = {};
  int count = 0;  // highest argument used
};

bool note(Signature& sig, int pos, Kind k) {
  if (pos < 1 || pos > MAX_ARGS) return false;
  Kind& slot = sig.kinds[pos - 1];
  if (slot != K_NONE && slot != k) return false;  // one argument read as two kinds
  slot = k;
  if (pos > sig.count) sig.count = pos;
  return true;
}

// Reads "digits$" at p; the number, or 0 when p does not start one.
int read_position(const char*& p) {
  const char* q = p;
  int n = 0;
  while (*q >= '0' && *q <= '9') {
    n = n * 10 + (*q - '0');
    if (n > MAX_ARGS) return 0;
    q++;
  }
  if (q == p || *q != '$') return 0;
  p = q + 1;
  return n;
}

// Parses a format into the kinds of the arguments it reads; false for formats that cannot be
// trusted with someone else's arguments.
bool signature(const char* f, Signature& sig) {
  int next = 1;  // next plain argument
  bool numbered = false, plain = false;
  for (const char* p = f; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    int pos = read_position(p);
    (pos ? numbered : plain) = true;
    while (*p && strchr("-+ #0'I", *p)) p++;
    // Width and precision, either of which may come from an int argument.
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') break;
        p++;
      }
      if (*p == '*') {
        p++;
        int wpos = read_position(p);
        if (wpos) {
          numbered = true;
          if (!note(sig, wpos, K_INT)) return false;
        } else {
          plain = true;
          if (!note(sig, next++, K_INT)) return false;
        }
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    int longs = 0;
    bool wide_int = false, big_float = false;
    for (;; p++) {
      if (*p == 'h') continue;
      if (*p == 'l') {
        longs++;
        continue;
      }
      if (*p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
        wide_int = true;
        continue;
      }
      if (*p == 'L') {
        big_float = wide_int = true;
        continue;
      }
      break;
    }
    Kind k;
    switch (*p) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        k = (longs || wide_int) ? K_LONG : K_INT;
        break;
      case 'c':
      case 'C':
        k = K_INT;  // int, or wint_t for %lc and %C: both int-sized
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        k = big_float ? K_LDOUBLE : K_DOUBLE;
        break;
      case 's':
        k = longs ? K_WSTRING : K_STRING;
        break;
      case 'S':
        k = K_WSTRING;
        break;
      case 'p':
        k = K_POINTER;
        break;
      case 'm':
        continue;  // the text of errno: no argument
      default:
        return false;  // %n, a truncated format or an unknown conversion
    }
    if (!note(sig, pos ? pos : next++, k)) return false;
  }
  if (numbered && plain) return false;
  for (int i = 0; i < sig.count; i++)
    if (sig.kinds[i] == K_NONE) return false;  // a gap: the C library cannot step over it
  return true;
}

}  // namespace

nl_catd MsgCatalog::open(const char* name) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_open) g_open = new std::map<std::string, nl_catd>;
  std::string key = name ? name : "";
  auto it = g_open->find(key);
  if (it != g_open->end()) return it->second;
  nl_catd c = search(name);
  if (c != NO_CATALOG) {
    (*g_open)[key] = c;
    if (g_first == NO_CATALOG) g_first = c;
  }
  return c;
}

nl_catd MsgCatalog::processDefault() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_first;
}

const char* MsgCatalog::text(nl_catd catd, int set, int number, const char* dflt) {
  if (catd == NO_CATALOG || !dflt) return dflt;
  const char* t = catgets(catd, set, number, nullptr);
  if (!t || t == dflt || strcmp(t, dflt) == 0) return dflt;
  return formats_compatible(t, dflt) ? t : dflt;
}

bool formats_compatible(const char* a, const char* b) {
  Signature sa, sb;
  if (!a || !b || !signature(a, sa) || !signature(b, sb)) return false;
  if (sa.count != sb.count) return false;
  return memcmp(sa.kinds, sb.kinds, sizeof sa.kinds) == 0;
}
