#pragma once
// The class library's text type, three words: texts of up to 23 bytes live inside the object;
// longer ones in a heap array owned by it. The out-of-line half (construction, assignment, editing) is in
// libzqapi.
#include <cstddef>
#include <cstdint>

// NULL-safe relatives of the C library's functions: a null text acts as the empty text.
int strcmpx(const char* a, const char* b);
int strncmpx(const char* a, const char* b, size_t n);
char* strdupx(const char* s);  // new[]-free with delete[]; null in, null out
size_t strlenx(const char* s);
char* strcpyx(char* to, const char* from);
char* strcatx(char* to, const char* from);
int stricmp(const char* a, const char* b);
int strincmp(const char* a, const char* b, size_t n);

class string {
 public:
  enum { INLINE_CAP = 23 };

  string();
  string(const char* s);
  string(const char* s, size_t n);
  string(const string& other);
  string(string&& other) noexcept;
  explicit string(int v);
  explicit string(long v);
  explicit string(unsigned long v);
  explicit string(long long v);
  explicit string(unsigned int v);
  explicit string(double v);
  ~string() {
    if (onHeap()) delete[] heap_.text;
  }

  string& operator=(const string& other);
  string& operator=(string&& other) noexcept;
  string& operator=(const char* s);
  string& operator+=(const string& other);
  string& operator+=(const char* s);
  string& operator+=(char c);
  string& operator+=(long long v);

  friend string operator+(const string& a, const string& b);
  friend string operator+(const string& a, const char* b);
  friend string operator+(const char* a, const string& b);

  operator const char*() const { return buf(); }
  const char* data() const { return buf(); }
  int length() const {
    return onHeap() ? static_cast<int>(heap_.len) : INLINE_CAP - inline_[INLINE_CAP];
  }
  int capacity() const { return onHeap() ? static_cast<int>(heap_.cap) : INLINE_CAP; }
  bool empty() const { return length() == 0; }
  char operator[](int i) const { return (i >= 0 && i < length()) ? buf()[i] : '\0'; }

  // Comparisons by strcmpx of the texts.
  friend bool operator==(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) == 0; }
  friend bool operator==(const string& a, const char* b) { return strcmpx(a.buf(), b) == 0; }
  friend bool operator!=(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) != 0; }
  friend bool operator!=(const string& a, const char* b) { return strcmpx(a.buf(), b) != 0; }
  friend bool operator<(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) < 0; }
  friend bool operator>(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) > 0; }

  // Remove leading and trailing blanks (spaces, tabs, newlines).
  string& strip();
  // The text up to the first delimiter character; this string keeps what follows it.
  // Leading delimiters are skipped, so repeated delimiters yield no empty tokens.
  string token(const char* delims);
  // Cut the text before the last occurrence of ch (nothing happens when ch is absent).
  string& strtrunc(char ch);
  // Indent every line by n blanks.
  string& margin(int n);
  // Replace every occurrence of from by to; returns the count replaced.
  int replace(const char* from, const char* to);
  // Index of the first occurrence of text, or -1.
  int find(const char* text, int from = 0) const;
  // 1 when the text is an optionally signed decimal integer.
  int isint() const;
  string substr(int from, int len = -1) const;
  string& toLower();
  string& toUpper();
  void clear();

 private:
  void assign(const char* s, size_t n);
  void reserve(size_t n);  // room for n characters plus the terminator
  bool onHeap() const { return static_cast<unsigned char>(inline_[INLINE_CAP]) == HEAP_TAG; }
  char* buf() { return onHeap() ? heap_.text : inline_; }
  const char* buf() const { return onHeap() ? heap_.text : inline_; }
  // The length, written after the text and its terminator (inline, they share the last byte).
  void setLength(size_t n) {
    if (onHeap())
      heap_.len = static_cast<uint32_t>(n);
    else
      inline_[INLINE_CAP] = static_cast<char>(INLINE_CAP - n);
  }
  void makeEmpty() {
    inline_[0] = '\0';
    inline_[INLINE_CAP] = INLINE_CAP;
  }

  // Records hold dozens of strings each, so every word counts. Inline, the last byte holds the
  // room left (23 less the length): 0 for a full text, so it is also the text's terminator.
  // On the heap, the text's address, length and room, and HEAP_TAG in that last byte.
  enum : unsigned char { HEAP_TAG = 0x80 };
  struct Heap {
    char* text;
    uint32_t len;
    uint32_t cap;
  };
  union {
    char inline_[INLINE_CAP + 1];
    Heap heap_;
  };
};
