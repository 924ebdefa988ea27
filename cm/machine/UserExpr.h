#pragma once
// A user's expression (a step's REQUIREMENTS or PREFERENCES) read for evaluation. The text is
// read alone, as one bare expression: it is never pasted into a statement or a buffer, so
// its brackets and operators cannot reach past it, and a text of any length is read whole
// (within the expression language's own limits).
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/util/String.h"
#include "zqapi/expr/Expr.h"

// The statement the logs show for the text: "NAME = (text)".
string userStatementText(const char* name, const char* text);

// The parsed text, for the caller to free_expr; null when it does not read as one expression
// (a syntax error, or a statement "X = ..." in place of an expression), with why in error.
EXPR* scanUserExpr(const char* text, string* error = nullptr);

// The text's truth value in the contexts given: 0 with *out set, or the negative of an
// EXPR_ERR_* code (EXPR_ERR_SYNTAX when it does not read), *out untouched.
int evaluateUserBool(const char* text, int* out, const ExprContext* c1,
                     const ExprContext* c2 = nullptr, const ExprContext* c3 = nullptr);

// The parsed texts of one pass over many machines (a negotiation), each distinct text read
// once, whichever step or machine holds it.
class UserExprCache {
 public:
  UserExprCache() = default;
  ~UserExprCache();
  UserExprCache(const UserExprCache&) = delete;
  UserExprCache& operator=(const UserExprCache&) = delete;
  // The parsed text; null when it does not read as one expression.
  const EXPR* get(const char* text);
  const EXPR* get(const string& text) { return get(text.data()); }
  // The variable names the text refers to, each once, in the order they first appear (none
  // when it does not read).
  const std::vector<std::string>& names(const char* text);
  // The text's truth value as evaluateUserBool gives it, from the parsed text.
  int evaluateBool(const string& text, int* out, const ExprContext* c1, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr);
  int evaluateBool(const char* text, int* out, const ExprContext* c1, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr);

 private:
  struct Entry {
    EXPR* expr;
    std::vector<std::string> names;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
  };
  Entry& entry(const char* text);
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};
