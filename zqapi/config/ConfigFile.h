#pragma once
// Reading the configuration file: "KEYWORD = value" lines.
//
// Both configuration files and the administration file are read as logical lines: a physical
// line whose last non-blank character is "\" goes on with the next physical line (the "\" is
// dropped, the next line is joined as it stands, whatever it holds); a line whose first
// non-blank character is "#" is a comment and never continues; blank lines are skipped.
// Bounds: a file of at most MAX_FILE_BYTES, a logical line of at most MAX_LINE characters,
// at most MAX_KEYS keywords or stanza keys per file, at most MAX_ERRORS errors reported per
// file (reading stops there).
//
// In a value, "$(NAME)" stands for the value of the keyword NAME (set anywhere in either
// configuration file; the last setting counts), else a built-in name (HOST: the local host's
// short name), else a registered keyword's built-in default, else the environment variable
// NAME. "$$" stands for one "$". An undefined name, a reference loop, or an expansion longer
// than MAX_LINE characters is an error.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/util/String.h"
#include "zqapi/config/Settings.h"

enum {
  ZQ_CONFIG_MAX_FILE_BYTES = 64 << 20,
  ZQ_CONFIG_MAX_LINE = 64 << 10,
  ZQ_CONFIG_MAX_KEYS = 100000,
  ZQ_CONFIG_MAX_ERRORS = 100,
};

// Messages of one read: each a whole text naming file and line.
struct ZqConfigMessages {
  std::vector<string> errors;
  std::vector<string> warnings;
  // False once MAX_ERRORS errors were recorded: readers stop.
  bool add_error(const string& where, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void add_warning(const string& where, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  bool full() const { return errors.size() >= ZQ_CONFIG_MAX_ERRORS; }
};

// "file, line n"
string zq_config_where(const char* file, int line);

// Splits a text into logical lines.
class ZqLineReader {
 public:
  ZqLineReader(const char* text, size_t len, const char* file);
  // The next logical line, without comment and blank lines: 1 with the text (blanks at both
  // ends removed) and its first physical line's number; 0 at the end. A line that cannot be
  // read (too long, a NUL byte, a "\" on the last line) is reported to msgs and skipped.
  int next(string& line, int& number, ZqConfigMessages& msgs);
  const char* file() const { return file_; }

 private:
  // One physical line from pos_, without its line end; false at the end of the text.
  bool physical(const char*& start, size_t& len);

  const char* text_;
  size_t len_;
  size_t pos_ = 0;
  int line_ = 0;
  const char* file_;
};

// Reads a whole file into text, refusing one above MAX_FILE_BYTES. 0; -1 with why (errno in
// error, ENOENT for a missing file).
int zq_read_text_file(const char* path, std::string& text, int& error, string& why);

// The keywords of the configuration files, in the order first set.
class ZqConfigFile {
 public:
  // Adds the keywords of one file's text; a keyword set again replaces the earlier value.
  // Returns the number of errors added.
  int parse(const char* text, size_t len, const char* file, ZqConfigMessages& msgs);
  // Replaces the $(NAME) references of every value. host is HOST's value. Returns the number
  // of errors added.
  int expand(const char* host, ZqConfigMessages& msgs);
  // Expands one text with the keywords as they stand; 1, or 0 with why.
  int expand_text(const char* text, const char* host, string& out, string& why) const;

  // By name, ignoring letter case; null when not set.
  const ZqSetting* find(const char* keyword) const;
  int count() const { return static_cast<int>(values_.size()); }
  const ZqSetting& at(int i) const { return values_[static_cast<size_t>(i)]; }

 private:
  struct Expander;
  std::vector<ZqSetting> values_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name -> position
};

// 1 when name is a keyword or stanza key name: a letter or "_", then letters, digits, "_",
// "." or "-".
int zq_is_keyword_name(const char* name, size_t len);
