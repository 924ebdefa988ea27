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
char* strdupx(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  char* d = new char[n + 1];
  memcpy(d, s, n + 1);
  return d;
}
int stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int strincmp(const char* a, const char* b, size_t n) { return strncasecmp(a ? a : "", b ? b : "", n); }

string::string() : capacity_(INLINE_CAP), len_(0) { inline_[0] = '\0'; }
string::string(const char* s) : string() { assign(s ? s : "", strlenx(s)); }
string::string(const char* s, size_t n) : string() { assign(s ? s : "", s ? strnlen(s, n) : 0); }
string::string(const string& o) : string() { assign(o.buf(), o.len_); }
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
string::string(double v) : string(fromFormat("%g", v)) {}

void string::reserve(size_t n) {
  if (n <= static_cast<size_t>(capacity_)) return;
  size_t cap = n < 2 * static_cast<size_t>(capacity_) ? 2 * capacity_ : n;
  char* t = new char[cap + 1];
  memcpy(t, buf(), len_ + 1);
  if (capacity_ > INLINE_CAP) delete[] heap_;
  heap_ = t;
  capacity_ = static_cast<int>(cap);
}

void string::assign(const char* s, size_t n) {
  if (s >= buf() && s <= buf() + len_) {  // self-overlap: copy first
    string tmp(s, n);
    *this = std::move(tmp);
    return;
  }
  if (n > static_cast<size_t>(capacity_)) {
    // A whole new text gets room for itself only: decoded records keep their texts as
    // they came, and the doubling that appends need would idle in every one of them.
    char* t = new char[n + 1];
    if (capacity_ > INLINE_CAP) delete[] heap_;
    heap_ = t;
    capacity_ = static_cast<int>(n);
  }
  memcpy(buf(), s, n);
  buf()[n] = '\0';
  len_ = static_cast<int>(n);
}

string& string::operator=(const string& o) {
  if (this != &o) assign(o.buf(), o.len_);
  return *this;
}
string& string::operator=(string&& o) noexcept {
  if (this == &o) return *this;
  if (o.capacity_ > INLINE_CAP) {
    if (capacity_ > INLINE_CAP) delete[] heap_;
    heap_ = o.heap_;
    capacity_ = o.capacity_;
    len_ = o.len_;
    o.capacity_ = INLINE_CAP;
    o.len_ = 0;
    o.inline_[0] = '\0';
  } else {
    memcpy(buf(), o.buf(), o.len_ + 1);  // our capacity is at least the inline one
    len_ = o.len_;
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
  if (s >= buf() && s <= buf() + len_) return *this += string(s);
  reserve(len_ + n);
  memcpy(buf() + len_, s, n + 1);
  len_ += static_cast<int>(n);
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
  int b = 0, e = len_;
  while (b < e && isspace(static_cast<unsigned char>(buf()[b]))) b++;
  while (e > b && isspace(static_cast<unsigned char>(buf()[e - 1]))) e--;
  if (b || e != len_) *this = string(buf() + b, e - b);
  return *this;
}

string string::token(const char* delims) {
  int i = 0;
  while (i < len_ && strchr(delims, buf()[i])) i++;
  int j = i;
  while (j < len_ && !strchr(delims, buf()[j])) j++;
  string tok(buf() + i, j - i);
  if (j < len_) j++;  // the delimiter that ended the token
  *this = string(buf() + j);
  return tok;
}

string& string::strtrunc(char ch) {
  const char* p = strrchr(buf(), ch);
  if (p) {
    len_ = static_cast<int>(p - buf());
    buf()[len_] = '\0';
  }
  return *this;
}

string& string::margin(int n) {
  if (n <= 0 || len_ == 0) return *this;
  string pad;
  for (int i = 0; i < n; i++) pad += ' ';
  string out(pad);
  for (int i = 0; i < len_; i++) {
    out += buf()[i];
    if (buf()[i] == '\n' && i + 1 < len_) out += pad;
  }
  *this = std::move(out);
  return *this;
}

int string::replace(const char* from, const char* to) {
  size_t fl = strlenx(from);
  if (!fl) return 0;
  string out;
  int count = 0;
  const char* p = buf();
  while (const char* q = strstr(p, from)) {
    out += string(p, q - p);
    out += to;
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
  if (from < 0 || from > len_ || !t) return -1;
  const char* p = strstr(buf() + from, t);
  return p ? static_cast<int>(p - buf()) : -1;
}

int string::isint() const {
  int i = 0;
  if (buf()[0] == '-' || buf()[0] == '+') i = 1;
  if (i >= len_) return 0;
  for (; i < len_; i++)
    if (!isdigit(static_cast<unsigned char>(buf()[i]))) return 0;
  return 1;
}

string string::substr(int from, int len) const {
  if (from < 0) from = 0;
  if (from >= len_) return string();
  if (len < 0 || from + len > len_) len = len_ - from;
  return string(buf() + from, len);
}

string& string::toLower() {
  for (int i = 0; i < len_; i++) buf()[i] = static_cast<char>(tolower(static_cast<unsigned char>(buf()[i])));
  return *this;
}
string& string::toUpper() {
  for (int i = 0; i < len_; i++) buf()[i] = static_cast<char>(toupper(static_cast<unsigned char>(buf()[i])));
  return *this;
}
void string::clear() {
  len_ = 0;
  buf()[0] = '\0';
}
