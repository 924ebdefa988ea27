/*
 * Converts numbers, copies word lists, reads lines and picks apart small text forms. scanInteger
 * reads the digits for atoix and atoi32x, which both narrow with clampToInt but differ in how they
 * treat text after the number. Lists are built with malloc through copyText and stay
 * null-terminated while they grow, which lets free_strings release a half-built one.
 */
#include "zqapi/util/TextUtil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zqapi/log/Debug.h"

namespace {

bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optionally signed decimal number after leading white space. Returns false when no
// digit follows; *end is set past the digits, *overflow when the value left the 64-bit range
// (the value is then clamped).
bool scanInteger(const char* s, int64_t* value, const char** end, bool* overflow) {
  while (isBlank(*s)) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (!isDigit(*s)) return false;
  uint64_t mag = 0;
  // A negative number may reach one further than a positive one, to INT64_MIN.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  *overflow = false;
  for (; isDigit(*s); s++) {
    unsigned d = static_cast<unsigned>(*s - '0');
    // Tested before multiplying, so mag cannot wrap: with mag 922337203685477580 and no minus
    // sign, a 7 still fits and an 8 overflows. Further digits are still consumed, so *end lands
    // past the whole number.
    if (mag > (limit - d) / 10) {
      *overflow = true;
      mag = limit;
    } else if (!*overflow) {
      mag = mag * 10 + d;
    }
  }
  *value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  *end = s;
  return true;
}

int clampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

char* copyText(const char* s) {
  size_t n = strlen(s) + 1;
  char* c = static_cast<char*>(malloc(n));
  if (c) memcpy(c, s, n);
  return c;
}

}  // namespace

int atoix(const char* text) {
  if (!text) return 0;
  int64_t v;
  const char* end;
  bool overflow;
  // Text after the digits is ignored, so "12abc" gives 12.
  if (!scanInteger(text, &v, &end, &overflow)) return 0;
  return clampToInt(v);
}

int atoi32x(const char* text, int* err) {
  int e = ZQ_NUM_OK;
  int result = 0;
  int64_t v;
  const char* end;
  bool overflow;
  if (!text || !scanInteger(text, &v, &end, &overflow)) {
    e = ZQ_NUM_NOT_A_NUMBER;
  } else {
    while (isBlank(*end)) end++;
    if (*end) {
      e = ZQ_NUM_NOT_A_NUMBER;
    } else {
      result = clampToInt(v);
      // The second test catches values that fit 64 bits but not 32: "3000000000" gives 2147483647
      // and ZQ_NUM_OUT_OF_RANGE.
      if (overflow || result != v) e = ZQ_NUM_OUT_OF_RANGE;
    }
  }
  if (err) *err = e;
  return result;
}

int32_t i64toi32(int64_t v) { return clampToInt(v); }

int isint(const char* text) {
  if (!text) return 0;
  if (*text == '+' || *text == '-') text++;
  return IsStringOfDigits(text);
}

int IsStringOfDigits(const char* text) {
  if (!text || !*text) return 0;
  for (; *text; text++)
    if (!isDigit(*text)) return 0;
  return 1;
}

string itoa(int v) { return string(v); }

string substr(const string& text, int from, int len) { return text.substr(from, len); }

char** get_strings(char** list) {
  if (!list) return nullptr;
  size_t n = 0;
  while (list[n]) n++;
  char** out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; i++) {
    if (!(out[i] = copyText(list[i]))) {
      free_strings(out);
      return nullptr;
    }
  }
  return out;
}

void free_strings(char** list) {
  if (!list) return;
  for (char** p = list; *p; p++) free(*p);
  free(list);
}

// On failure *cursor stays at the word that could not be taken, and *count is still 0 because it
// is filled in only at the end.
char** collect_words(char*** cursor, int* count, void (*transform)(string&)) {
  enum { FIRST_ROOM = 128, GROWTH = 32 };
  if (count) *count = 0;
  if (!cursor || !*cursor || !**cursor) return nullptr;
  size_t room = FIRST_ROOM;
  size_t n = 0;
  char** out = static_cast<char**>(calloc(room + 1, sizeof(char*)));
  bool ok = out != nullptr;
  for (; ok && **cursor && (**cursor)[0] != '-'; (*cursor)++) {
    const char* word = **cursor;
    // The scan stops one past the limit, however long the word is.
    if (strnlen(word, ZQ_MAX_WORD + 1) > ZQ_MAX_WORD) {
      free_strings(out);
      dprintfx(3, "%1$s: The argument beginning \"%2$.32s\" is longer than %3$d characters.\n",
               dprintf_command(), word, static_cast<int>(ZQ_MAX_WORD));
      return nullptr;
    }
    if (n == room) {
      // Grow by 32 and zero the new tail, so the list stays null-terminated throughout.
      char** grown = static_cast<char**>(realloc(out, (room + GROWTH + 1) * sizeof(char*)));
      // A failed realloc leaves the old block in out, which is then freed after the loop.
      if (!(ok = grown != nullptr)) break;
      out = grown;
      memset(out + n, 0, (GROWTH + 1) * sizeof(char*));
      room += GROWTH;
    }
    if (transform) {
      // transform gets a copy, so its edits do not reach the caller's list.
      string text(word);
      transform(text);
      ok = (out[n] = copyText(text.data())) != nullptr;
    } else {
      ok = (out[n] = copyText(word)) != nullptr;
    }
    if (!ok) break;
    n++;
  }
  if (!ok) {
    free_strings(out);
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", dprintf_command());
    return nullptr;
  }
  if (count) *count = static_cast<int>(n);
  return out;
}

char** GetStrings2(char*** cursor, int* count) { return collect_words(cursor, count, nullptr); }

int ckcommentln(const char* line) {
  if (!line) return 0;
  while (isBlank(*line)) line++;
  if (*line != '#') return 0;
  line++;
  while (isBlank(*line)) line++;
  // "# @ x" and "#@x" give 0; "# x" and a lone "#" give 1.
  return *line == '@' ? 0 : 1;
}

char* zq_getline(FILE* fp) {
  thread_local string line;
  if (!fp) return nullptr;
  line.clear();
  char chunk[4096];
  // Tells the end of the file, which gives null, from an empty line, which gives an empty text.
  bool got = false;
  bool too_long = false;
  while (fgets(chunk, sizeof chunk, fp)) {
    got = true;
    size_t n = strlen(chunk);
    bool ended = n && chunk[n - 1] == '\n';
    if (ended) chunk[--n] = '\0';
    if (!too_long) {
      if (static_cast<size_t>(line.length()) + n > ZQ_GETLINE_MAX) {
        too_long = true;
      } else {
        line += chunk;
      }
    }
    if (ended) break;
  }
  if (too_long) {
    errno = EOVERFLOW;
    return nullptr;
  }
  if (!got) return nullptr;
  return const_cast<char*>(line.data());
}

int get_keyword_value_pair(const char* arg, string* keyword, string* value) {
  if (!arg) return 0;
  const char* eq = strchr(arg, '=');
  if (!eq) return 0;
  // " a = b=c" gives the keyword "a" and the value " b=c"; on failure neither output is touched.
  string kw(arg, eq - arg);
  kw.strip();
  if (kw.empty()) return 0;
  if (keyword) *keyword = kw;
  if (value) *value = eq + 1;
  return 1;
}

int parseDimension(const char* text, int* dims, int capacity) {
  if (!text) return -1;
  while (isBlank(*text)) text++;
  int count = 0;
  const char* p = text;
  for (;;) {
    // This holds after each 'x' too, so "4x" is refused, and so is "4 x 2", where the blank ends
    // the shape.
    if (!isDigit(*p)) return -1;
    int64_t v = 0;
    for (; isDigit(*p); p++) {
      v = v * 10 + (*p - '0');
      // Checking at each digit also keeps v from overflowing 64 bits.
      if (v > INT_MAX) return -1;
    }
    if (v == 0) return -1;
    // Dimensions beyond capacity are still counted, so the result can exceed the number stored; a
    // later -1 can leave dims partly filled.
    if (dims && count < capacity) dims[count] = static_cast<int>(v);
    count++;
    if (*p != 'x' && *p != 'X') break;
    p++;
  }
  while (isBlank(*p)) p++;
  return *p ? -1 : count;
}

void AdjustSoftLimit64(int64_t& hard, int64_t& soft) {
  // With hard 100, a soft limit of -1 or 200 becomes 100 and 50 stays; with a negative hard limit
  // soft is left alone.
  if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

void AdjustSoftLimit32(int32_t& hard, int32_t& soft) {
  if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}
