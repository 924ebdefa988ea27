#pragma once
// The expression language of REQUIREMENTS, PREFERENCES, MACHPRIO, SYSPRIO, START, the
// dependency rules and the other configured expressions (docs/expressions.md).
//
// scan() reads a statement "NAME = expr" or a bare expression into an EXPR: its elements in
// postfix order, each with a type code, a value and a display text, closed by an end marker.
// The evaluate_* calls compute it against one or more contexts (ExprContext.h); each returns 0
// on success and the negative of an EXPR_ERR_* code on failure, leaving *out as it was.
#include <cstdint>
#include <vector>

#include "lib/util/String.h"
#include "zqapi/expr/ExprContext.h"
#include "zqapi/expr/ExprValue.h"

// Element type codes.
enum {
  EXPR_END = -1,  // end marker, after the last element
  EXPR_LT = 1,
  EXPR_LE = 2,
  EXPR_GT = 3,
  EXPR_GE = 4,
  EXPR_EQ = 5,
  EXPR_NE = 6,
  EXPR_AND = 7,
  EXPR_OR = 8,
  EXPR_NOT = 9,
  EXPR_PLUS = 10,
  EXPR_MINUS = 11,
  EXPR_MUL = 12,
  EXPR_DIV = 13,
  EXPR_NEG = 14,     // unary minus
  EXPR_NAME = 17,    // a variable: every name the scanner reads
  EXPR_STRING = 18,  // a string value (results and list items)
  EXPR_FLOAT = 19,
  EXPR_INT = 20,
  EXPR_BOOL = 21,    // a truth value: TRUE, FALSE and the result of a test
  EXPR_LIST = 25,    // a set in braces, or a list-valued result
  EXPR_QSTRING = 26, // a quoted string as written in the text
  EXPR_INT64 = 27,   // an integer beyond 32 bits
};

// Failure codes; evaluate_* return their negatives.
enum {
  EXPR_OK = 0,
  EXPR_ERR_SYNTAX = 1,     // no expression, or elements that do not form one
  EXPR_ERR_UNDEFINED = 2,  // a variable that no context defines
  EXPR_ERR_TYPE = 3,       // operands of the wrong kind, or a result of the wrong kind
  EXPR_ERR_DIVZERO = 4,
  EXPR_ERR_OVERFLOW = 5,   // 64-bit integer overflow
  EXPR_ERR_NOSTMT = 6,     // eval_c: the context has no statement of that name
  EXPR_ERR_CYCLE = 7,      // statements that refer to each other in a circle
  EXPR_ERR_DEPTH = 8,      // statements that refer to each other too deeply
};

// Limits on what scan accepts; beyond them it gives a clear error, never a deep recursion.
enum {
  EXPR_MAX_TEXT = 65536,    // bytes of text
  EXPR_MAX_NESTING = 200,   // parentheses and unary operators inside each other
  EXPR_MAX_STMT_DEPTH = 64, // references to statements inside each other
};

struct ELEM {
  int type = EXPR_END;
  int64_t i = 0;     // EXPR_INT, EXPR_INT64, EXPR_BOOL (0 or 1)
  double f = 0.0;    // EXPR_FLOAT
  string s;          // EXPR_NAME: the name; EXPR_STRING, EXPR_QSTRING: the string's value
  string text;       // display text; for an operator its symbol
  std::vector<ELEM> items;  // EXPR_LIST: the items, each EXPR_STRING, _FLOAT, _INT or _INT64
};

struct EXPR {
  string name;  // the statement's name; empty for a bare expression
  int count = 0;  // elements before the end marker
  std::vector<ELEM> elems;  // count elements, then one EXPR_END
};

// Reads text. Returns null on a syntax error and, when error is given, sets it to a text that
// names the position (1-based) and what was wrong.
EXPR* scan(const char* text, string* error = nullptr);
void free_expr(EXPR* e);
// An element handed out by eval_c.
void free_elem(ELEM* e);
// The display text of an element ("" for null).
const char* parse_display_elem(const ELEM* e);
// A readable text of the expression (the statement's name is not part of it), which scan
// reads back into the same elements. New[] text for the caller to delete[]; null for null or
// malformed elements.
char* FormatExpression2(const EXPR* e);
// A short text for an EXPR_ERR_* code.
const char* expr_error_text(int code);

// The value of e in the contexts given, null ones skipped. Variables of the contexts resolve in
// the order given. Undefined variables and failed operations make the result fail, except
// where the outcome does not depend on them: FALSE && x is FALSE and TRUE || x is TRUE.
int evaluate_value(const EXPR* e, ExprValue* out, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr, const ExprContext* c4 = nullptr);
// A truth value: 1 or 0 (numbers: not 0 is 1). Strings and lists fail.
int evaluate_bool(const EXPR* e, int* out, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                  const ExprContext* c3 = nullptr, const ExprContext* c4 = nullptr);
// An int: 64-bit values clamp to the 32-bit range, floats are cut toward zero and clamp.
int evaluate_int(const EXPR* e, int* out, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                 const ExprContext* c3 = nullptr, const ExprContext* c4 = nullptr);
// A float; values beyond its range clamp to its largest magnitude.
int evaluate_float(const EXPR* e, float* out, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr, const ExprContext* c4 = nullptr);

// The result element of a value (a list's items become the element's items); null when the
// value is undefined. For the caller to free_elem.
ELEM* expr_elem_from_value(const ExprValue& v);
