/*
 * Keeps variable values in a map whose ordering, lookups and erasures all rest on one ASCII
 * comparison, so names that differ only in case share one entry.
 */
#include "zqapi/expr/ExprContext.h"

static inline unsigned char foldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int expr_strcasecmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a ? a : "");
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b ? b : "");
  for (;; ++p, ++q) {
    unsigned char x = foldAscii(*p), y = foldAscii(*q);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

bool ExprNameLess::operator()(const string& a, const string& b) const { return expr_strcasecmp(a, b) < 0; }

// Redefining a name in another case replaces the value but keeps the first spelling as the key.
void MapExprContext::set(const char* name, const ExprValue& value) { values_[string(name)] = value; }

void MapExprContext::erase(const char* name) { values_.erase(string(name)); }

bool MapExprContext::exprLookup(const char* name, ExprValue& out) const {
  auto it = values_.find(string(name));
  if (it == values_.end()) return false;
  out = it->second;
  return true;
}
