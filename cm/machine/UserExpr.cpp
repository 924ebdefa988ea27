/*
 * Parses a user's expression text and evaluates it, either once through evaluateUserBool or
 * through a cache that keeps the parsed form for later calls. Both go through scanUserExpr, so a
 * text is accepted or refused alike.
 */
#include "cm/machine/UserExpr.h"

#include <algorithm>

string userStatementText(const char* name, const char* text) {
  string s(name ? name : "");
  s += " = (";
  s += text ? text : "";
  s += ")";
  return s;
}

EXPR* scanUserExpr(const char* text, string* error) {
  EXPR* e = scan(text ? text : "", error);
  if (e != nullptr && e->name.length() != 0) {
    // "A = b" reads as a statement: the user's text must be an expression alone.
    if (error) *error = "an assignment is not an expression";
    free_expr(e);
    return nullptr;
  }
  return e;
}

int evaluateUserBool(const char* text, int* out, const ExprContext* c1, const ExprContext* c2,
                     const ExprContext* c3) {
  EXPR* e = scanUserExpr(text);
  if (e == nullptr) return -EXPR_ERR_SYNTAX;
  const int rc = evaluate_bool(e, out, c1, c2, c3);
  free_expr(e);
  return rc;
}

UserExprCache::~UserExprCache() {
  for (auto& [text, e] : entries_) free_expr(e.expr);
}

UserExprCache::Entry& UserExprCache::entry(const char* text) {
  const std::string_view key(text ? text : "");
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  // A text that fails to parse is stored too, with a null expr and no names, so it is not scanned
  // again. A text naming A, B and A again yields A, B.
  Entry e{scanUserExpr(text), {}};
  if (e.expr)
    for (const ELEM& el : e.expr->elems)
      if (el.type == EXPR_NAME && std::find(e.names.begin(), e.names.end(), el.s.data()) == e.names.end())
        e.names.emplace_back(el.s.data());
  // The map's elements do not move on a rehash, so the reference returned stays valid as more
  // texts are added.
  return entries_.emplace(std::string(key), std::move(e)).first->second;
}

// The cache keeps ownership: callers must not free the result, which lives until the cache is
// destroyed.
const EXPR* UserExprCache::get(const char* text) { return entry(text).expr; }

const std::vector<std::string>& UserExprCache::names(const char* text) { return entry(text).names; }

int UserExprCache::evaluateBool(const char* text, int* out, const ExprContext* c1, const ExprContext* c2,
                                const ExprContext* c3) {
  const EXPR* e = get(text);
  if (e == nullptr) return -EXPR_ERR_SYNTAX;
  return evaluate_bool(e, out, c1, c2, c3);
}

int UserExprCache::evaluateBool(const string& text, int* out, const ExprContext* c1, const ExprContext* c2,
                                const ExprContext* c3) {
  return evaluateBool(text.data(), out, c1, c2, c3);
}
