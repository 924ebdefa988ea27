#pragma once
// Number and text helpers shared by the daemons and the tools.
//
// The number conversions never fail silently on outside input: atoi32x reports why a text is
// not a 32-bit number, and every narrowing clamps instead of wrapping.
#include <cstdint>
#include <cstdio>

#include "lib/util/String.h"

// Failure codes of atoi32x.
enum { ZQ_NUM_OK = 0, ZQ_NUM_NOT_A_NUMBER = 1, ZQ_NUM_OUT_OF_RANGE = 2 };

// The text's value as atoi would give it, with out-of-range values clamped; null gives 0.
int atoix(const char* text);
// The text's value as a 32-bit integer. Leading white space and one sign are accepted, and so
// is trailing white space. *err (when given) becomes ZQ_NUM_OK, ZQ_NUM_NOT_A_NUMBER (result 0)
// or ZQ_NUM_OUT_OF_RANGE (result clamped to the nearer end of the range).
int atoi32x(const char* text, int* err);
// Narrow a 64-bit value to 32 bits, clamping at INT32_MIN and INT32_MAX.
int32_t i64toi32(int64_t v);
// 1 when the text is an optionally signed decimal integer ("12", "-3", "+7"), else 0.
int isint(const char* text);
// 1 when the text is one or more decimal digits and nothing else, else 0.
int IsStringOfDigits(const char* text);
// Decimal text of v.
string itoa(int v);
// At most len characters of text from position from (a negative len: up to the end).
string substr(const string& text, int from, int len);

// Text lists: null-terminated arrays made with malloc whose entries are separate malloc'ed
// copies. free_strings (or free() on each entry, then on the array) releases them.
//
// A copy of every text of a null-terminated list; null for a null list or when memory runs out.
char** get_strings(char** list);
// Frees every text of a null-terminated list, then the list; null does nothing.
void free_strings(char** list);
// Copies the words from *cursor onward, stopping at the end of the list or at a word that
// begins with '-', into a new list (room for 128 words, grown by 32) and advances *cursor past
// the words taken; *count receives their number. Returns null (count 0) when the cursor is at
// the end of the list, and an empty list when the first word begins with '-'. When memory runs
// out it prints 2512-010 and returns null.
char** GetStrings2(char*** cursor, int* count);
// Longest word the collectors take; a longer one is refused with a message (null returned).
enum { ZQ_MAX_WORD = 4096 };
// GetStrings2 with each word passed through transform (when given) before it is copied.
char** collect_words(char*** cursor, int* count, void (*transform)(string&));

// 1 when the line of a job command file is a comment: a '#' line that is not a "# @" statement.
int ckcommentln(const char* line);
// Longest line zq_getline hands back.
enum { ZQ_GETLINE_MAX = 1 << 20 };
// The next line of fp without its line end, in a buffer of the calling thread that the next
// call reuses; null at the end of the file, on a read error, and for a line longer than
// ZQ_GETLINE_MAX (errno EOVERFLOW; the rest of that line is read over first).
char* zq_getline(FILE* fp);

// Splits "keyword=value" at the first '='. The keyword is stripped of blanks and must not be
// empty; the value is kept as written (it may be empty). Returns 1 on success, 0 otherwise.
int get_keyword_value_pair(const char* arg, string* keyword, string* value);

// Parses a shape "AxBxC": positive decimal integers separated by 'x' (or 'X'), blanks around
// the whole text allowed. Up to capacity values are stored in dims. Returns the number of
// dimensions found, or -1 when the text is not such a shape.
int parseDimension(const char* text, int* dims, int capacity = 3);

// Makes a hard/soft limit pair consistent: a negative value means no limit; a soft limit
// that is unlimited or above a set hard limit is lowered to the hard limit.
void AdjustSoftLimit64(int64_t& hard, int64_t& soft);
void AdjustSoftLimit32(int32_t& hard, int32_t& soft);
