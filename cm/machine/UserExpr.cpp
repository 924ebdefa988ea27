#include "cm/machine/UserExpr.h"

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
