#pragma once
// The tools' option reader.
//
// Option string: a letter alone is a flag; "x:" takes one value; "x^" a list of values: the
// words that follow, up to the next word that begins with '-' (a value may be attached to the
// option, "-hnode1"); "x#" a list whose first word may begin with a sign ("-d +30", "-d - 30",
// "-U -alice"; a first word such as "-h" whose letter is in the option string is taken as that
// option instead); "x!%" a list of the following words that begin with '%' (any character may
// stand after the '!'). Option letters may be grouped ("-qv"). With a separator, every list
// value is further split at that character (a blank also splits at tabs), so "-u 'a b'" gives
// two users; a ':' value is never split.
//
// next() reports each option in command-line order: the letter, '@' for a run of plain words
// (whose values come from list()), and -1 at the end. A letter that is not in the option
// string is reported as itself. An option whose value is missing is reported with
// listsize() 0; the tool decides what that means.
#include <vector>

class ZqGetOpt {
 public:
  ZqGetOpt(int argc, char** argv, const char* optstring, char separator = '\0');
  ~ZqGetOpt();
  ZqGetOpt(const ZqGetOpt&) = delete;
  ZqGetOpt& operator=(const ZqGetOpt&) = delete;

  // The next option, also stored in letter; -1 (letter 0) when the command line is used up.
  int next(char& letter);
  // The first value of the current option, null when it has none.
  char* value();
  // The current option's values, null-terminated; null when it has none. The reader owns the
  // list: it is released by freelist(), by the next call of next() and by the destructor.
  char** list();
  int listsize();
  void freelist();
  // 0 when every option letter of the command line is in the option string, else -1.
  int check_valid_optlist();

 private:
  enum Kind { UNKNOWN, FLAG, ONE, LIST, SIGNED_LIST, PREFIXED_LIST };
  Kind kindOf(char letter, char* prefix) const;
  bool isOptionWord(const char* word) const;
  void add(const char* text, bool split);

  int argc_;
  char** argv_;
  const char* optstring_;
  char separator_;
  int index_ = 1;  // next word of argv
  int pos_ = 0;    // inside a group of letters: position of the next letter
  std::vector<char*> values_;  // copies of the current values, then a null
};
