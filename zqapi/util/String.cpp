/*
 * Implements the string class and a set of null-tolerant C text helpers. A text sits either in the
 * object's inline buffer or on the heap, and the byte inline_[INLINE_CAP] is set to HEAP_TAG
 * whenever heap_ is filled in. Only assign and reserve allocate heap buffers for the class; the
 * editing methods build on them or on move assignment. Text taken from a plain C pointer ends at
 * its first NUL byte.
 */
#include "lib/util/String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

int strcmpx(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }
int strncmpx(const char* a, const char* b, size_t n) { return strncmp(a ? a : "", b ? b : "", n); }
size_t strlenx(const char* s) { return s ? strlen(s) : 0; }
char* strcpyx(char* to, const char* from) { return strcpy(to, from ? from : ""); }
char* strcatx(char* to, const char* from) { return strcat(to, from ? from : ""); }
// A null text gives null, not an empty copy; the caller releases the result with delete[].
char* strdupx(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  char* d = new char[n + 1];
  memcpy(d, s, n + 1);
  return d;
}
int stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int strincmp(const char* a, const char* b, size_t n) { return strncasecmp(a ? a : "", b ? b : "", n); }

string::string() { makeEmpty(); }
string::string(const char* s) : string() { assign(s ? s : "", strlenx(s)); }
// strnlen looks at no more than n characters, so s may be a slice without a terminator.
string::string(const char* s, size_t n) : string() { assign(s ? s : "", s ? strnlen(s, n) : 0); }
string::string(const string& o) : string() { assign(o.buf(), o.length()); }
string::string(string&& o) noexcept : string() { *this = std::move(o); }

static string fromFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static string fromFormat(const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return string(buf);
}
string::string(int v) : string(fromFormat("%d", v)) {}
string::string(long v) : string(fromFormat("%ld", v)) {}
string::string(unsigned long v) : string(fromFormat("%lu", v)) {}
string::string(long long v) : string(fromFormat("%lld", v)) {}
string::string(unsigned int v) : string(fromFormat("%u", v)) {}
// %g keeps six significant digits: 1234567.0 becomes "1.23457e+06".
string::string(double v) : string(fromFormat("%g", v)) {}

void string::reserve(size_t n) {
  const size_t room = static_cast<size_t>(capacity());
  if (n <= room) return;
  // Doubling keeps repeated appends cheap: with room for 100, asking for 101 gives 200 and asking
  // for 500 gives 500.
  const size_t cap = n < 2 * room ? 2 * room : n;
  const int len = length();
  char* t = new char[cap + 1];
  memcpy(t, buf(), len + 1);
  if (onHeap()) delete[] heap_.text;
  heap_ = Heap{t, static_cast<uint32_t>(len), static_cast<uint32_t>(cap)};
  inline_[INLINE_CAP] = static_cast<char>(HEAP_TAG);
}

void string::assign(const char* s, size_t n) {
  if (s >= buf() && s <= buf() + length()) {  // self-overlap: copy first
    string tmp(s, n);
    *this = std::move(tmp);
    return;
  }
  if (n > static_cast<size_t>(capacity())) {
    // A whole new text gets room for itself only: decoded records keep their texts as
    // they came, and the doubling that appends need would idle in every one of them.
    char* t = new char[n + 1];
    if (onHeap()) delete[] heap_.text;
    heap_ = Heap{t, 0, static_cast<uint32_t>(n)};
    inline_[INLINE_CAP] = static_cast<char>(HEAP_TAG);
  }
  memcpy(buf(), s, n);
  buf()[n] = '\0';
  setLength(n);
}

string& string::operator=(const string& o) {
  if (this != &o) assign(o.buf(), o.length());
  return *this;
}
string& string::operator=(string&& o) noexcept {
  if (this == &o) return *this;
  // A heap buffer changes owner, and emptying o keeps it from being freed twice; an inline source
  // is copied and keeps its text.
  if (o.onHeap()) {
    if (onHeap()) delete[] heap_.text;
    heap_ = o.heap_;
    inline_[INLINE_CAP] = static_cast<char>(HEAP_TAG);
    o.makeEmpty();
  } else {
    const int n = o.length();
    memcpy(buf(), o.buf(), n + 1);  // our capacity is at least the inline one
    setLength(n);
  }
  return *this;
}
string& string::operator=(const char* s) {
  assign(s ? s : "", strlenx(s));
  return *this;
}
string& string::operator+=(const char* s) {
  size_t n = strlenx(s);
  if (!n) return *this;
  const int len = length();
  // reserve may free the buffer that s points into, so a piece of this very text is copied before
  // it is appended.
  if (s >= buf() && s <= buf() + len) return *this += string(s);
  reserve(len + n);
  memcpy(buf() + len, s, n + 1);
  setLength(len + n);
  return *this;
}
string& string::operator+=(const string& o) {
  if (&o == this) return *this += string(o);
  return *this += o.buf();
}
string& string::operator+=(char c) {
  char b[2] = {c, '\0'};
  return *this += b;
}
string& string::operator+=(long long v) { return *this += string(v); }

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string& string::strip() {
  const int size = length();
  int b = 0, e = size;
  while (b < e && isspace(static_cast<unsigned char>(buf()[b]))) b++;
  while (e > b && isspace(static_cast<unsigned char>(buf()[e - 1]))) e--;
  // The trimmed part is copied into a temporary before the assignment touches the buffer it came
  // from.
  if (b || e != size) *this = string(buf() + b, e - b);
  return *this;
}

// Skips leading delimiters, returns the next word and leaves the rest in the object: "a, b" with
// the delimiters ", " returns "a" and leaves " b". When no word is left, both are empty.
string string::token(const char* delims) {
  const int size = length();
  int i = 0;
  while (i < size && strchr(delims, buf()[i])) i++;
  int j = i;
  while (j < size && !strchr(delims, buf()[j])) j++;
  string tok(buf() + i, j - i);
  if (j < size) j++;  // the delimiter that ended the token
  *this = string(buf() + j);
  return tok;
}

// Cuts at the last ch and drops it: "a.b.c" with '.' becomes "a.b"; without a ch nothing changes.
string& string::strtrunc(char ch) {
  const char* p = strrchr(buf(), ch);
  if (p) {
    const size_t n = static_cast<size_t>(p - buf());
    buf()[n] = '\0';
    setLength(n);
  }
  return *this;
}

string& string::margin(int n) {
  const int size = length();
  if (n <= 0 || size == 0) return *this;
  string pad;
  for (int i = 0; i < n; i++) pad += ' ';
  string out(pad);
  for (int i = 0; i < size; i++) {
    out += buf()[i];
    // A newline that ends the text opens no further line, so no padding follows it.
    if (buf()[i] == '\n' && i + 1 < size) out += pad;
  }
  *this = std::move(out);
  return *this;
}

int string::replace(const char* from, const char* to) {
  size_t fl = strlenx(from);
  // An empty from would match without moving p forward, and the loop below would not end.
  if (!fl) return 0;
  string out;
  int count = 0;
  const char* p = buf();
  while (const char* q = strstr(p, from)) {
    out += string(p, q - p);
    out += to;
    // The search goes on behind the match in the old text, so inserted text is not searched again:
    // "a" to "aa" turns "aba" into "aabaa".
    p = q + fl;
    count++;
  }
  if (count) {
    out += p;
    *this = std::move(out);
  }
  return count;
}

int string::find(const char* t, int from) const {
  if (from < 0 || from > length() || !t) return -1;
  const char* p = strstr(buf() + from, t);
  return p ? static_cast<int>(p - buf()) : -1;
}

// Only the form counts, not the range; a lone sign or an empty text gives 0.
int string::isint() const {
  const int size = length();
  int i = 0;
  if (buf()[0] == '-' || buf()[0] == '+') i = 1;
  if (i >= size) return 0;
  for (; i < size; i++)
    if (!isdigit(static_cast<unsigned char>(buf()[i]))) return 0;
  return 1;
}

string string::substr(int from, int len) const {
  const int size = length();
  // A negative from moves to 0 without shortening len: substr(-2, 3) of "abcdef" is "abc".
  if (from < 0) from = 0;
  if (from >= size) return string();
  if (len < 0 || from + len > size) len = size - from;
  return string(buf() + from, len);
}

string& string::toLower() {
  const int size = length();
  for (int i = 0; i < size; i++) buf()[i] = static_cast<char>(tolower(static_cast<unsigned char>(buf()[i])));
  return *this;
}
string& string::toUpper() {
  const int size = length();
  for (int i = 0; i < size; i++) buf()[i] = static_cast<char>(toupper(static_cast<unsigned char>(buf()[i])));
  return *this;
}
// No buffer is freed here, so a string that is cleared and filled again can reuse its room.
void string::clear() {
  buf()[0] = '\0';
  setLength(0);
}
