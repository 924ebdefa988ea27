#include "zqapi/util/ZqGetOpt.h"

#include <cstring>

#include "lib/util/String.h"

ZqGetOpt::ZqGetOpt(int argc, char** argv, const char* optstring, char separator)
    : argc_(argv ? argc : 0), argv_(argv), optstring_(optstring ? optstring : ""), separator_(separator) {}

ZqGetOpt::~ZqGetOpt() { freelist(); }

ZqGetOpt::Kind ZqGetOpt::kindOf(char letter, char* prefix) const {
  if (!letter || strchr(":^#!", letter)) return UNKNOWN;
  for (const char* p = optstring_; *p; p++) {
    if (*p == '!') {  // "!c" is the mark of the letter before it; skip the marked character
      if (p[1]) p++;
      continue;
    }
    if (strchr(":^#", *p)) continue;
    if (*p != letter) continue;
    switch (p[1]) {
      case ':': return ONE;
      case '^': return LIST;
      case '#': return SIGNED_LIST;
      case '!':
        if (prefix) *prefix = p[2];
        return p[2] ? PREFIXED_LIST : FLAG;
      default: return FLAG;
    }
  }
  return UNKNOWN;
}

bool ZqGetOpt::isOptionWord(const char* word) const { return word && word[0] == '-' && word[1]; }

void ZqGetOpt::add(const char* text, bool split) {
  if (values_.empty()) values_.push_back(nullptr);
  auto push = [this](const char* s, size_t n) {
    char* copy = new char[n + 1];
    memcpy(copy, s, n);
    copy[n] = '\0';
    values_.back() = copy;
    values_.push_back(nullptr);
  };
  if (!split || !separator_) {
    if (*text) push(text, strlen(text));
    return;
  }
  auto isSep = [this](char c) { return c == separator_ || (separator_ == ' ' && c == '\t'); };
  for (const char* p = text; *p;) {
    while (*p && isSep(*p)) p++;
    const char* start = p;
    while (*p && !isSep(*p)) p++;
    if (p > start) push(start, p - start);
  }
}

int ZqGetOpt::next(char& letter) {
  freelist();
  letter = 0;
  while (pos_ == 0) {
    if (index_ >= argc_ || !argv_[index_]) return -1;
    if (isOptionWord(argv_[index_])) {
      pos_ = 1;
      break;
    }
    // A run of plain words; empty words carry nothing and are passed over.
    for (; index_ < argc_ && argv_[index_] && !isOptionWord(argv_[index_]); index_++)
      add(argv_[index_], true);
    if (listsize()) {
      letter = '@';
      return '@';
    }
  }

  const char* word = argv_[index_];
  char c = word[pos_++];
  const char* rest = word + pos_;
  char prefix = 0;
  Kind kind = kindOf(c, &prefix);
  letter = c;
  if (kind == FLAG || kind == UNKNOWN) {
    if (!*rest) {
      index_++;
      pos_ = 0;
    }
    return static_cast<unsigned char>(c);
  }

  // The option takes values: what is attached to it is the first one.
  index_++;
  pos_ = 0;
  if (kind == ONE) {
    if (*rest)
      add(rest, false);
    else if (index_ < argc_ && argv_[index_] && !isOptionWord(argv_[index_]))
      add(argv_[index_++], false);
    return static_cast<unsigned char>(c);
  }
  if (*rest) add(rest, true);
  if (kind == SIGNED_LIST && !*rest && index_ < argc_ && argv_[index_]) {
    // A leading sign belongs to the list unless the word reads as one of our options.
    const char* w = argv_[index_];
    bool signed_value = w[0] == '+' || (w[0] == '-' && (!w[1] || (w[1] >= '0' && w[1] <= '9') ||
                                                        kindOf(w[1], nullptr) == UNKNOWN));
    if (signed_value) add(argv_[index_++], true);
  }
  for (; index_ < argc_ && argv_[index_] && !isOptionWord(argv_[index_]); index_++) {
    if (kind == PREFIXED_LIST && argv_[index_][strspn(argv_[index_], " \t")] != prefix) break;
    add(argv_[index_], true);
  }
  return static_cast<unsigned char>(c);
}

char* ZqGetOpt::value() { return listsize() ? values_[0] : nullptr; }

char** ZqGetOpt::list() { return listsize() ? values_.data() : nullptr; }

int ZqGetOpt::listsize() { return values_.empty() ? 0 : static_cast<int>(values_.size()) - 1; }

void ZqGetOpt::freelist() {
  for (char* v : values_) delete[] v;
  values_.clear();
}

int ZqGetOpt::check_valid_optlist() {
  ZqGetOpt scan(argc_, argv_, optstring_, separator_);
  char letter;
  int rc = 0;
  for (int c; (c = scan.next(letter)) != -1;) {
    if (c != '@' && scan.kindOf(letter, nullptr) == UNKNOWN) rc = -1;
  }
  return rc;
}
