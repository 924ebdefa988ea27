#pragma once
// Keyword tables: per keyword its name, kind, built-in default and check, declared once per
// program so that reading, checking and docs/configuration.md agree.
//
// Value forms of the kinds (blanks around a value are never part of it):
//   Text   any text
//   Int    decimal 32-bit integer with an optional sign
//   Int64  decimal 64-bit integer with an optional sign
//   Bool   true/false, yes/no, on/off, 1/0 (any letter case)
//   List   words separated by blanks or commas
//   Time   a duration in seconds: a non-negative integer with an optional unit s, m, h or d
#include <cstdint>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

enum class ZqKeywordKind { Text, Int, Int64, Bool, List, Time };

// Answers null when the (expanded) value is acceptable, else a short reason ("must be one of
// ZQ_DEFAULT, BACKFILL, GANG, API"). Called after the kind's own parsing and range check.
using ZqKeywordCheck = const char* (*)(const char* value);

struct ZqKeyword {
  const char* name;
  ZqKeywordKind kind;
  // As it would be written in the file; may hold $(NAME) references. Null: no default (the
  // keyword is simply unset: text getters give "", numbers 0, lists nothing).
  const char* dflt;
  int64_t lo;  // inclusive range of Int, Int64 and Time values
  int64_t hi;
  ZqKeywordCheck check;  // null: none
  const char* meaning;   // one line for the docs
};

// The keywords one program (or the library, for every program) reads.
class ZqKeywordTable {
 public:
  ZqKeywordTable(const char* program, const ZqKeyword* entries, int count)
      : program_(program), entries_(entries), count_(count) {}
  const char* program() const { return program_; }
  int count() const { return count_; }
  const ZqKeyword& at(int i) const { return entries_[i]; }
  // By name, ignoring letter case; null when the table has no such keyword.
  const ZqKeyword* find(const char* name) const;

 private:
  const char* program_;
  const ZqKeyword* entries_;
  int count_;
};

// Tables whose defaults $(NAME) references may use; the library's own table is always
// there. A program registers its table once, before it reads the configuration.
void zq_register_keywords(const ZqKeywordTable* table);
// The registered keyword of that name (first registered wins), or null.
const ZqKeyword* zq_find_keyword(const char* name);
// The library's table: the keywords every program reads.
const ZqKeywordTable& zq_library_keywords();

// Value parsing; each answers 1 and sets out, or 0 and sets why to a short reason.
int zq_parse_int64(const char* text, int64_t& out, const char*& why);
int zq_parse_bool(const char* text, int& out, const char*& why);
int zq_parse_time(const char* text, int64_t& out, const char*& why);
// The words of a list value, appended to out; their count.
int zq_split_words(const char* text, SimpleVector<string>& out);
// Parses text as a value of k (kind, range and check). 1 when acceptable, else 0 with why.
int zq_check_value(const ZqKeyword& k, const char* text, string& why);

// Check of SCHEDULER_TYPE: one of ZQ_DEFAULT, BACKFILL, GANG, API (any letter case).
const char* zq_check_scheduler_type(const char* value);
