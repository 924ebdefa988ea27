/*
 * Turns expression results and codes into texts and elements. expr_elem_from_value makes a new
 * ELEM and has fillElem set its type, value and display text; fillElem calls itself for list items
 * and uses expr_float_text and expr_quote for their texts. The other functions map codes to
 * symbols or messages and free what callers were handed.
 */
#include "zqapi/expr/Expr.h"

#include <charconv>
#include <cmath>

#include "zqapi/expr/ExprText.h"

string expr_quote(const char* s) {
  string out("\"");
  for (const char* p = s ? s : ""; *p; ++p) {
    // A quote or backslash gets a backslash before it: a"b comes out as "a\"b".
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  out += '"';
  return out;
}

string expr_float_text(double v) {
  if (std::isnan(v)) return string("nan");
  if (std::isinf(v)) return string(v < 0 ? "-inf" : "inf");
  char buf[64];
  // Gives the shortest digits that read back to the same double, at most 24 characters; one byte
  // stays free for the terminator, which to_chars does not write.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  string text(buf);
  // Keep the text a float when it reads back: "3" would scan as an int.
  if (text.find(".") < 0 && text.find("e") < 0) text += ".0";
  return text;
}

const char* expr_op_symbol(int code) {
  switch (code) {
    case EXPR_LT: return "<";
    case EXPR_LE: return "<=";
    case EXPR_GT: return ">";
    case EXPR_GE: return ">=";
    case EXPR_EQ: return "==";
    case EXPR_NE: return "!=";
    case EXPR_AND: return "&&";
    case EXPR_OR: return "||";
    case EXPR_NOT: return "!";
    case EXPR_PLUS: return "+";
    case EXPR_MINUS: return "-";
    case EXPR_MUL: return "*";
    case EXPR_DIV: return "/";
    case EXPR_NEG: return "-";
    default: return "?";
  }
}

void free_expr(EXPR* e) { delete e; }

void free_elem(ELEM* e) { delete e; }

const char* parse_display_elem(const ELEM* e) { return e ? e->text.data() : ""; }

// Takes the positive code; a failure returned by evaluate_* must be negated first, else it gets
// the default text.
const char* expr_error_text(int code) {
  switch (code) {
    case EXPR_OK: return "no error";
    case EXPR_ERR_SYNTAX: return "not a valid expression";
    case EXPR_ERR_UNDEFINED: return "a variable is not defined";
    case EXPR_ERR_TYPE: return "operands of the wrong kind";
    case EXPR_ERR_DIVZERO: return "division by zero";
    case EXPR_ERR_OVERFLOW: return "integer overflow";
    case EXPR_ERR_NOSTMT: return "no statement of that name";
    case EXPR_ERR_CYCLE: return "statements refer to each other in a circle";
    case EXPR_ERR_DEPTH: return "statements nested too deeply";
    default: return "unknown expression error";
  }
}

static void fillElem(ELEM& el, const ExprValue& v) {
  // Copied unchanged, so ExprValue's kinds must have the numbers of the EXPR_* element codes; the
  // EXPR_STRING test on items below relies on it.
  el.type = v.kind();
  switch (v.kind()) {
    case ExprValue::STRING:
      el.s = v.stringValue();
      el.text = v.stringValue();
      break;
    case ExprValue::FLOAT:
      el.f = v.floatValue();
      el.text = expr_float_text(v.floatValue());
      break;
    case ExprValue::INT:
    case ExprValue::INT64:
      el.i = v.intValue();
      el.text = string(static_cast<long long>(v.intValue()));
      break;
    case ExprValue::BOOL:
      el.i = v.intValue();
      el.text = v.intValue() ? "TRUE" : "FALSE";
      break;
    case ExprValue::LIST: {
      el.text = "{";
      el.items.resize(static_cast<size_t>(v.itemCount()));
      for (int k = 0; k < v.itemCount(); ++k) {
        ELEM& it = el.items[static_cast<size_t>(k)];
        fillElem(it, v.item(k));
        if (k) el.text += " ";
        // Strings are quoted only inside a list, which keeps items apart: a and 3 give {"a" 3},
        // whereas a alone displays without quotes.
        el.text += it.type == EXPR_STRING ? expr_quote(it.s) : it.text;
      }
      el.text += "}";
      break;
    }
    default:
      break;
  }
}

ELEM* expr_elem_from_value(const ExprValue& v) {
  if (!v.defined()) return nullptr;
  ELEM* el = new ELEM;
  fillElem(*el, v);
  return el;
}
