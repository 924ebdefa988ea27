#pragma once
// A host list of the tools: one or more host match terms, separated by blanks or commas,
// each an extended regular expression that must match a whole host name. HostList(text,
// -1, 8192) builds it; a text it cannot use throws the error number (int): EINVAL for an
// empty list or a term that is no expression, E2BIG for a text longer than the limit.
#include <regex.h>

#include <string>

class RegExp {
 public:
  RegExp() = default;
  ~RegExp();
  RegExp(const RegExp&) = delete;
  RegExp& operator=(const RegExp&) = delete;
  // 0 or an error number.
  int compile(const std::string& pattern);
  // 0 or more when name matches, -1 when it does not.
  int match(const char* name) const;

 private:
  regex_t re_{};
  bool compiled_ = false;
};

class HostList {
 public:
  // flags: -1 (the terms as they stand); limit: the longest text taken.
  HostList(const char* text, int flags, int limit);
  HostList(const HostList&) = delete;
  HostList& operator=(const HostList&) = delete;
  const RegExp& regexp() const { return re_; }

 private:
  RegExp re_;
};
