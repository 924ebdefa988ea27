// Feeds arbitrary bytes to the expression scanner and, when they scan, to the evaluator, the
// formatter and a statement context. Beyond crashes and undefined behaviour it checks that
// a failed evaluation keeps its preset and that formatted text scans back to the same elements.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "zqapi/expr/Expr.h"
#include "zqapi/expr/ExprStmtContext.h"

namespace {

const MapExprContext& machine() {
  static MapExprContext* m = [] {
    auto* c = new MapExprContext;
    c->set("Memory", ExprValue::Int(2048));
    c->set("Disk", ExprValue::Int64(5000000000LL));
    c->set("Big", ExprValue::Int64(std::numeric_limits<int64_t>::max()));
    c->set("Small", ExprValue::Int64(std::numeric_limits<int64_t>::min()));
    c->set("LoadAvg", ExprValue::Float(0.75));
    c->set("Nan", ExprValue::Float(std::nan("")));
    c->set("Inf", ExprValue::Float(HUGE_VAL));
    c->set("Zero", ExprValue::Int(0));
    c->set("Arch", ExprValue::String("x86_64"));
    c->set("Machine", ExprValue::String("node1"));
    ExprValue features = ExprValue::List();
    features.append(ExprValue::String("gpu"));
    features.append(ExprValue::Int(3));
    features.append(ExprValue::Float(std::nan("")));
    features.append(ExprValue::Float(-0.0));
    c->set("Feature", features);
    return c;
  }();
  return *m;
}

void check(bool ok, const char* what, const char* text) {
  if (ok) return;
  fprintf(stderr, "expr_fuzz: %s for input \"%s\"\n", what, text);
  abort();
}

void roundTrip(const EXPR& e, const char* text) {
  char* formatted = FormatExpression2(&e);
  check(formatted != nullptr, "a scanned expression did not format", text);
  string err;
  EXPR* again = scan(formatted, &err);
  if (!again) {
    // Formatting may add blanks and parentheses that take the text over a limit.
    bool limit = strstr(err, "longer than") || strstr(err, "nested deeper");
    check(limit, "formatted text did not scan back", text);
  } else {
    check(again->count == e.count, "formatted text scanned to another element count", text);
    for (int k = 0; k < e.count; ++k) {
      check(again->elems[k].type == e.elems[k].type, "formatted text changed an element type", text);
      check(strcmp(again->elems[k].text, e.elems[k].text) == 0, "formatted text changed an element text", text);
    }
  }
  free_expr(again);
  delete[] formatted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as C text does
  EXPR* e = scan(text.c_str());
  if (!e) return 0;

  const int preset = 12345;
  int b = preset, i = preset;
  float f = 1.5f;
  if (evaluate_bool(e, &b, &machine()) < 0) check(b == preset, "a failed evaluate_bool changed its output", text.c_str());
  if (evaluate_int(e, &i, &machine()) < 0) check(i == preset, "a failed evaluate_int changed its output", text.c_str());
  if (evaluate_float(e, &f, &machine()) < 0) check(f == 1.5f, "a failed evaluate_float changed its output", text.c_str());
  roundTrip(*e, text.c_str());

  // Named: evaluate it among statements that refer to each other and to it.
  if (!e->name.empty()) {
    CONTEXT* ctx = create_context();
    for (const char* s : {"A = B + 1", "B = A", "C = {\"x\" 1 2.5}", "D = Memory * 2"}) {
      EXPR* st = scan(s);
      store_stmt_c(st, ctx);
      free_expr(st);
    }
    store_stmt_c(e, ctx);
    int err = -1;
    ELEM* r = eval_c(e->name, ctx, &machine(), nullptr, &err);
    check((r != nullptr) == (err == EXPR_OK), "eval_c's result and error disagree", text.c_str());
    free_elem(r);
    free_context(ctx);
  }
  free_expr(e);
  return 0;
}
