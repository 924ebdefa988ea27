#pragma once
// A user's expression (a step's REQUIREMENTS or PREFERENCES) read for evaluation. The text is
// read alone, as one bare expression: it is never pasted into a statement or a buffer, so
// its brackets and operators cannot reach past it, and a text of any length is read whole
// (within the expression language's own limits).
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
