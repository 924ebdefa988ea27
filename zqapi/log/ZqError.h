#pragma once
// Error objects: a severity, a finished text and the chain of errors behind it.
//
// Library calls that fail hand one back (or throw it as ZqError*); the caller prints the
// chain with explain or zq_error and deletes it, which deletes the whole chain.
#include <cstddef>
#include <cstdint>

#include "lib/util/String.h"
#include "zqapi/log/Debug.h"

class ZqError {
 public:
  // flags: how the text prints (a dprintfx mask, e.g. 3 or 0x80000001). severity: 0 for
  // information, 1 for an error. next: the error behind this one, now owned by it.
  ZqError(uint64_t flags, int severity, ZqError* next, const char* fmt, ...) ZQ_PRINTF(5, 6);
  // The same with the text from catalogue set and number (fmt is the default text).
  ZqError(uint64_t flags, int severity, ZqError* next, int set, int number, const char* fmt, ...)
      ZQ_PRINTF(7, 8);
  ~ZqError();
  ZqError(const ZqError&) = delete;
  ZqError& operator=(const ZqError&) = delete;

  int severity() const { return severity_; }
  uint64_t flags() const { return flags_; }
  const string& text() const { return text_; }
  ZqError* next() const { return next_; }
  // An error number of the caller's choosing (0 unless set).
  int number() const { return number_; }
  void setNumber(int n) { number_ = n; }
  // Marks that classify the failure for the caller (0x40: the file itself failed).
  uint64_t errorFlags() const { return error_flags_; }
  void setErrorFlags(uint64_t f) { error_flags_ = f; }

  // Prints the chain, this error first, through the default printer. Level 0, 1 and 2 are
  // the user's (plain lines); any other level is the dprintfx mask to print with. The texts
  // are whole messages and print without line header.
  void explain(uint64_t level) const;
  // Likewise, only the errors of the given severity.
  void explain(uint64_t level, int severity) const;
  // Appends the chain's texts to out; returns out.
  string& explain(string& out) const;

 private:
  void print(uint64_t level, bool any, int severity) const;

  uint64_t flags_;
  int severity_;
  int number_ = 0;
  uint64_t error_flags_ = 0;
  string text_;
  ZqError* next_;
};

// Records err as the failure of the library call that just failed, for zq_error; the previous
// one is deleted. null forgets it.
void zq_record_error(ZqError* err);
// Prints *err (when err or *err is null: the last recorded failure) with explain(level) and
// returns the printed text as a new array for the caller to delete[]; null when there was
// nothing to print. The error object stays the caller's.
char* zq_error(ZqError** err, int level);
// The text of a system error number in buf (len bytes, at least 1); returns buf.
char* zq_linux_strerror_r(int error, char* buf, size_t len);
