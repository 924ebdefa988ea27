// Evaluation of postfix elements on a value stack: one pass, no recursion except through
// named statements, whose depth is bounded and whose values are computed once per evaluation.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"

namespace {

// A value, or the reason there is none (err != 0).
struct Val {
  ExprValue v;
  int err = EXPR_OK;
};

Val failed(int err) {
  Val r;
  r.err = err;
  return r;
}
Val ok(const ExprValue& v) {
  Val r;
  r.v = v;
  return r;
}

// Numbers compare exactly: long double holds every int64 and every double without rounding.
long double numberOf(const ExprValue& v) {
  return v.kind() == ExprValue::FLOAT ? static_cast<long double>(v.floatValue()) : static_cast<long double>(v.intValue());
}

bool scalarEqual(const ExprValue& a, const ExprValue& b) {
  if (a.isNumber() && b.isNumber()) return numberOf(a) == numberOf(b);
  if (a.kind() == ExprValue::STRING && b.kind() == ExprValue::STRING)
    return expr_strcasecmp(a.stringValue(), b.stringValue()) == 0;
  return false;
}

// A text that is the same for two list items exactly when scalarEqual holds; empty for an item
// that equals nothing (NaN).
string itemKey(const ExprValue& v) {
  if (v.kind() == ExprValue::STRING) {
    // The prefix keeps the string "5" (key "s5") apart from the number 5 (key "i5"), and makes the
    // key of an empty string differ from the empty key of NaN.
    string k("s");
    for (const char* p = v.stringValue(); *p; ++p) k += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p + 32) : *p;
    return k;
  }
  if (v.kind() == ExprValue::FLOAT) {
    double d = v.floatValue();
    if (std::isnan(d)) return string();
    // A float with an integral value inside the int64 range takes the integer key, so 2.0 and 2
    // both become "i2". The upper bound is exclusive because 2^63 itself has no int64 form and the
    // cast would be undefined.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return string("i") + string(static_cast<long long>(d));
    char buf[48];
    // %a writes the double exactly in hexadecimal, so two different values cannot share a key the
    // way a rounded decimal text could let them.
    snprintf(buf, sizeof buf, "f%a", d);
    return string(buf);
  }
  return string("i") + string(static_cast<long long>(v.intValue()));
}

struct KeyHash {
  size_t operator()(const string& s) const { return std::hash<std::string_view>()(std::string_view(s.data(), static_cast<size_t>(s.length()))); }
};

// a == b where one side or both are lists: membership, or a common item of two lists.
bool listEqual(const ExprValue& a, const ExprValue& b) {
  // Two lists are equal when they share an item, not when their contents agree: {1 2} == {2 3} is
  // true through 2. An empty list shares nothing and so equals no list, not even another empty
  // one.
  if (a.kind() == ExprValue::LIST && b.kind() == ExprValue::LIST) {
    // The shorter list is hashed and the longer one probed against it. Both choices test the same
    // condition, so on equal counts a and b still take different roles.
    const ExprValue& small = a.itemCount() <= b.itemCount() ? a : b;
    const ExprValue& large = a.itemCount() <= b.itemCount() ? b : a;
    std::unordered_set<string, KeyHash> keys;
    for (int i = 0; i < small.itemCount(); ++i) {
      string k = itemKey(small.item(i));
      if (!k.empty()) keys.insert(k);
    }
    for (int i = 0; i < large.itemCount(); ++i) {
      string k = itemKey(large.item(i));
      if (!k.empty() && keys.count(k)) return true;
    }
    return false;
  }
  const ExprValue& list = a.kind() == ExprValue::LIST ? a : b;
  const ExprValue& one = a.kind() == ExprValue::LIST ? b : a;
  for (int i = 0; i < list.itemCount(); ++i)
    if (scalarEqual(one, list.item(i))) return true;
  return false;
}

Val compare(int op, const Val& a, const Val& b) {
  if (a.err) return a;
  if (b.err) return b;
  const ExprValue& x = a.v;
  const ExprValue& y = b.v;
  if (x.kind() == ExprValue::LIST || y.kind() == ExprValue::LIST) {
    if (op != EXPR_EQ && op != EXPR_NE) return failed(EXPR_ERR_TYPE);
    bool eq = listEqual(x, y);
    // For lists != is the plain negation of ==, so x != {1, 2} is true only when x equals neither
    // item.
    return ok(ExprValue::Bool(op == EXPR_EQ ? eq : !eq));
  }
  bool lt, eq, gt;
  if (x.isNumber() && y.isNumber()) {
    long double p = numberOf(x), q = numberOf(y);
    // A NaN operand leaves all three flags false: then <, <=, >, >= and == give false and != gives
    // true.
    lt = p < q;
    eq = p == q;
    gt = p > q;
  } else if (x.kind() == ExprValue::STRING && y.kind() == ExprValue::STRING) {
    int c = expr_strcasecmp(x.stringValue(), y.stringValue());
    lt = c < 0;
    eq = c == 0;
    gt = c > 0;
  } else if (op == EXPR_EQ || op == EXPR_NE) {
    // A string never equals a number, as in list membership; only ordering them is an error.
    return ok(ExprValue::Bool(op == EXPR_NE));
  } else {
    return failed(EXPR_ERR_TYPE);
  }
  bool r = false;
  switch (op) {
    case EXPR_LT: r = lt; break;
    case EXPR_LE: r = lt || eq; break;
    case EXPR_GT: r = gt; break;
    case EXPR_GE: r = gt || eq; break;
    case EXPR_EQ: r = eq; break;
    case EXPR_NE: r = !eq; break;
  }
  return ok(ExprValue::Bool(r));
}

// Two integer operands use integer arithmetic; one FLOAT operand turns the whole operation into
// double, so 7 / 2 is 3 but 7 / 2.0 is 3.5.
Val arithmetic(int op, const Val& a, const Val& b) {
  if (a.err) return a;
  if (b.err) return b;
  const ExprValue& x = a.v;
  const ExprValue& y = b.v;
  if (!x.isNumber() || !y.isNumber()) return failed(EXPR_ERR_TYPE);
  if (x.kind() == ExprValue::FLOAT || y.kind() == ExprValue::FLOAT) {
    double p = x.kind() == ExprValue::FLOAT ? x.floatValue() : static_cast<double>(x.intValue());
    double q = y.kind() == ExprValue::FLOAT ? y.floatValue() : static_cast<double>(y.intValue());
    switch (op) {
      case EXPR_PLUS: return ok(ExprValue::Float(p + q));
      case EXPR_MINUS: return ok(ExprValue::Float(p - q));
      case EXPR_MUL: return ok(ExprValue::Float(p * q));
      default:
        if (q == 0.0) return failed(EXPR_ERR_DIVZERO);
        return ok(ExprValue::Float(p / q));
    }
  }
  int64_t p = x.intValue(), q = y.intValue(), r = 0;
  bool over = false;
  switch (op) {
    case EXPR_PLUS: over = __builtin_add_overflow(p, q, &r); break;
    case EXPR_MINUS: over = __builtin_sub_overflow(p, q, &r); break;
    case EXPR_MUL: over = __builtin_mul_overflow(p, q, &r); break;
    default:
      if (q == 0) return failed(EXPR_ERR_DIVZERO);
      // The quotient would be 2^63, one more than int64 can hold, and the division itself is
      // undefined, so this case must be caught before dividing.
      if (p == INT64_MIN && q == -1) over = true;
      else r = p / q;
      break;
  }
  if (over) return failed(EXPR_ERR_OVERFLOW);
  // A 64-bit operand keeps the result 64-bit; ints widen only when the result needs it.
  bool wide = x.kind() == ExprValue::INT64 || y.kind() == ExprValue::INT64;
  return ok(wide ? ExprValue::Int64(r) : ExprValue::Int(r));
}

// Truth of a value: 1, 0, or -1 when it has none (failed, or not a number).
int truth(const Val& a) {
  if (a.err || !a.v.isNumber()) return -1;
  if (a.v.kind() == ExprValue::FLOAT) return a.v.floatValue() != 0.0 ? 1 : 0;
  return a.v.intValue() != 0 ? 1 : 0;
}

// For an operand whose truth is -1: keeps its own error if it failed, else reports a type error,
// as for a string under !.
Val reasonOf(const Val& a) { return a.err ? a : failed(EXPR_ERR_TYPE); }

// Both operands are already evaluated here, and a deciding one outweighs the other even if that
// one failed. With x undefined, "x > 1 || TRUE" is true and "x > 1 && FALSE" is false, whereas "x
// > 1 && TRUE" reports x as undefined.
Val logical(int op, const Val& a, const Val& b) {
  int p = truth(a), q = truth(b);
  // The truth value that settles the result alone: 0 for &&, 1 for ||.
  int decisive = op == EXPR_AND ? 0 : 1;
  if (p == decisive || q == decisive) return ok(ExprValue::Bool(decisive == 1));
  if (p < 0) return reasonOf(a);
  if (q < 0) return reasonOf(b);
  return ok(ExprValue::Bool(decisive == 0));
}

Val unary(int op, const Val& a) {
  if (op == EXPR_NOT) {
    int t = truth(a);
    if (t < 0) return reasonOf(a);
    return ok(ExprValue::Bool(t == 0));
  }
  if (a.err) return a;
  const ExprValue& x = a.v;
  if (!x.isNumber()) return failed(EXPR_ERR_TYPE);
  if (x.kind() == ExprValue::FLOAT) return ok(ExprValue::Float(-x.floatValue()));
  // -2^63 has no positive counterpart in int64, and negating it would be undefined.
  if (x.intValue() == INT64_MIN) return failed(EXPR_ERR_OVERFLOW);
  return ok(x.kind() == ExprValue::INT64 ? ExprValue::Int64(-x.intValue()) : ExprValue::Int(-x.intValue()));
}

ExprValue constantOf(const ELEM& el) {
  switch (el.type) {
    case EXPR_STRING:
    case EXPR_QSTRING: return ExprValue::String(el.s);
    case EXPR_FLOAT: return ExprValue::Float(el.f);
    case EXPR_INT: return ExprValue::Int(el.i);
    case EXPR_INT64: return ExprValue::Int64(el.i);
    case EXPR_BOOL: return ExprValue::Bool(el.i != 0);
    default: {
      ExprValue list = ExprValue::List();
      for (const ELEM& it : el.items) list.append(constantOf(it));
      return list;
    }
  }
}

class Evaluator {
 public:
  Evaluator(const ExprContext* const* ctx, int n) : ctx_(ctx), n_(n) {}
  Val run(const EXPR& e);

 private:
  Val resolve(const char* name);
  Val statement(const EXPR* stmt, const char* name);

  const ExprContext* const* ctx_;
  int n_;
  int depth_ = 0;
  // Results by statement address, good for one evaluation since evaluateAll builds a new Evaluator
  // each time; running_ holds the statements whose run has not returned yet.
  std::map<const EXPR*, Val> done_;
  std::set<const EXPR*> running_;
};

// Operands push a Val and operators replace theirs by the result: for "1 + 2 * 3" the elements 1 2
// 3 * + leave 1 2 3 on the stack, then 1 6, then 7. A malformed element order ends the run with a
// syntax error, while a failed operand stays on the stack as a Val and does not stop it.
Val Evaluator::run(const EXPR& e) {
  size_t n = e.count < 0 ? 0 : static_cast<size_t>(e.count);
  if (n == 0 || n > e.elems.size()) return failed(EXPR_ERR_SYNTAX);
  std::vector<Val> stack;
  for (size_t k = 0; k < n; ++k) {
    const ELEM& el = e.elems[k];
    switch (el.type) {
      case EXPR_NAME:
        stack.push_back(resolve(el.s));
        break;
      case EXPR_STRING:
      case EXPR_QSTRING:
      case EXPR_FLOAT:
      case EXPR_INT:
      case EXPR_INT64:
      case EXPR_BOOL:
      case EXPR_LIST:
        stack.push_back(ok(constantOf(el)));
        break;
      case EXPR_NOT:
      case EXPR_NEG: {
        if (stack.empty()) return failed(EXPR_ERR_SYNTAX);
        Val r = unary(el.type, stack.back());
        stack.back() = r;
        break;
      }
      case EXPR_LT:
      case EXPR_LE:
      case EXPR_GT:
      case EXPR_GE:
      case EXPR_EQ:
      case EXPR_NE:
      case EXPR_AND:
      case EXPR_OR:
      case EXPR_PLUS:
      case EXPR_MINUS:
      case EXPR_MUL:
      case EXPR_DIV: {
        if (stack.size() < 2) return failed(EXPR_ERR_SYNTAX);
        // The right operand was pushed last and is on top; the left one stays in place and its
        // slot takes the result.
        Val b = std::move(stack.back());
        stack.pop_back();
        Val& a = stack.back();
        // The test for arithmetic relies on the codes from EXPR_PLUS on being numbered above the
        // comparison codes.
        if (el.type == EXPR_AND || el.type == EXPR_OR) a = logical(el.type, a, b);
        else if (el.type >= EXPR_PLUS) a = arithmetic(el.type, a, b);
        else a = compare(el.type, a, b);
        break;
      }
      default:
        return failed(EXPR_ERR_SYNTAX);
    }
  }
  if (stack.size() != 1) return failed(EXPR_ERR_SYNTAX);
  return stack.back();
}

Val Evaluator::resolve(const char* name) {
  for (int k = 0; k < n_; ++k) {
    // Within one context a statement takes precedence over a value of the same name; both are
    // tried before the next context.
    if (const EXPR* stmt = ctx_[k]->exprStatement(name)) return statement(stmt, name);
    ExprValue v;
    if (ctx_[k]->exprLookup(name, v)) {
      // A context that knows the name ends the search even when its value is undefined; later
      // contexts are not asked.
      if (v.defined()) return ok(v);
      break;
    }
  }
  dprintfx(D_EXPR, "Expression variable %s is not defined\n", name);
  return failed(EXPR_ERR_UNDEFINED);
}

Val Evaluator::statement(const EXPR* stmt, const char* name) {
  auto it = done_.find(stmt);
  // Failures are stored as well, so a later reference gets the same error without a second run.
  if (it != done_.end()) return it->second;
  if (running_.count(stmt)) {
    dprintfx(D_EXPR, "Expression statement %s refers to itself\n", name);
    return failed(EXPR_ERR_CYCLE);
  }
  if (depth_ >= EXPR_MAX_STMT_DEPTH) return failed(EXPR_ERR_DEPTH);
  // Must be marked before run, as the statement's own names come back here through resolve: with A
  // = B + 1 and B = A, the second request for A finds it in running_ and yields EXPR_ERR_CYCLE
  // instead of recursing.
  running_.insert(stmt);
  ++depth_;
  Val r = run(*stmt);
  --depth_;
  running_.erase(stmt);
  done_[stmt] = r;
  return r;
}

// Common start of the evaluate_ functions. Null contexts are skipped without changing the order of
// the rest; the error code comes back negated, 0 meaning success.
int evaluateAll(const EXPR* e, Val& out, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3,
                const ExprContext* c4) {
  if (!e) return -EXPR_ERR_SYNTAX;
  const ExprContext* list[4];
  int n = 0;
  for (const ExprContext* c : {c1, c2, c3, c4})
    if (c) list[n++] = c;
  Evaluator ev(list, n);
  out = ev.run(*e);
  return out.err ? -out.err : 0;
}

}  // namespace

int evaluate_value(const EXPR* e, ExprValue* out, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3,
                   const ExprContext* c4) {
  Val r;
  int rc = evaluateAll(e, r, c1, c2, c3, c4);
  if (rc == 0 && out) *out = r.v;
  return rc;
}

int evaluate_bool(const EXPR* e, int* out, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3,
                  const ExprContext* c4) {
  Val r;
  int rc = evaluateAll(e, r, c1, c2, c3, c4);
  if (rc) return rc;
  int t = truth(r);
  // The evaluation itself succeeded at this point, so -1 can only mean a value that is not a
  // number.
  if (t < 0) return -EXPR_ERR_TYPE;
  if (out) *out = t;
  return 0;
}

int evaluate_int(const EXPR* e, int* out, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3,
                 const ExprContext* c4) {
  Val r;
  int rc = evaluateAll(e, r, c1, c2, c3, c4);
  if (rc) return rc;
  const ExprValue& v = r.v;
  if (!v.isNumber()) return -EXPR_ERR_TYPE;
  int result;
  if (v.kind() == ExprValue::FLOAT) {
    double d = v.floatValue();
    if (std::isnan(d)) return -EXPR_ERR_TYPE;
    // Values out of range saturate, as 3e9 does to INT_MAX; the bounds are tested first because
    // the cast is undefined outside int. Others lose their fraction toward zero: 2.9 gives 2 and
    // -2.9 gives -2.
    result = d <= INT_MIN ? INT_MIN : d >= INT_MAX ? INT_MAX : static_cast<int>(d);
  } else {
    int64_t i = v.intValue();
    result = i < INT_MIN ? INT_MIN : i > INT_MAX ? INT_MAX : static_cast<int>(i);
  }
  if (out) *out = result;
  return 0;
}

int evaluate_float(const EXPR* e, float* out, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3,
                   const ExprContext* c4) {
  Val r;
  int rc = evaluateAll(e, r, c1, c2, c3, c4);
  if (rc) return rc;
  const ExprValue& v = r.v;
  if (!v.isNumber()) return -EXPR_ERR_TYPE;
  double d = v.kind() == ExprValue::FLOAT ? v.floatValue() : static_cast<double>(v.intValue());
  // Finite values beyond float's range are clamped to its largest magnitude; infinities and NaN
  // skip both clamps and are passed on.
  if (std::isfinite(d) && d > FLT_MAX) d = FLT_MAX;
  if (std::isfinite(d) && d < -FLT_MAX) d = -FLT_MAX;
  if (out) *out = static_cast<float>(d);
  return 0;
}
