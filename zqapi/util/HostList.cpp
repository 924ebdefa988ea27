/*
 * Builds one anchored expression out of a list of host terms, so that a single match call tests a
 * name against all of them.
 */
#include "zqapi/util/HostList.h"

#include <cerrno>
#include <cstring>

RegExp::~RegExp() {
  if (compiled_) regfree(&re_);
}

int RegExp::compile(const std::string& pattern) {
  if (compiled_) regfree(&re_);
  compiled_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  return compiled_ ? 0 : EINVAL;
}

int RegExp::match(const char* name) const {
  if (!compiled_ || name == nullptr) return -1;
  return regexec(&re_, name, 0, nullptr, 0) == 0 ? 0 : -1;
}

HostList::HostList(const char* text, int, int limit) {
  if (text == nullptr) throw int(EINVAL);
  if (limit > 0 && strlen(text) > static_cast<size_t>(limit)) throw int(E2BIG);
  std::string pattern;
  std::string term;
  auto add = [&] {
    if (term.empty()) return;
    // Each term alone must be an expression: a stray ")" may not pair with another term's.
    RegExp alone;
    // Joined, the terms "a)" and "(b" would read "^((a))|((b))$", which is balanced although
    // neither term is.
    if (alone.compile("^(" + term + ")$") != 0) throw int(EINVAL);
    pattern += (pattern.empty() ? "^((" : ")|(") + term;
    term.clear();
  };
  // The end of the text counts as a separator, so the last term is added before the loop ends.
  for (const char* p = text;; ++p) {
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',') {
      add();
      if (*p == '\0') break;
    } else {
      term += *p;
    }
  }
  if (pattern.empty()) throw int(EINVAL);
  if (re_.compile(pattern + "))$") != 0) throw int(EINVAL);
}
