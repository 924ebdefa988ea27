/*
 * Keeps owned copies of statements in a map and evaluates them by name; the free functions wrap a
 * context for callers that hold plain pointers.
 */
#include "zqapi/expr/ExprStmtContext.h"

bool ExprStmtContext::store(const EXPR& stmt) {
  if (stmt.name.empty()) return false;
  // Assigning frees the statement held under this name before, which ends the life of any pointer
  // exprStatement gave out for it.
  stmts_[stmt.name] = std::make_unique<EXPR>(stmt);
  return true;
}

// Statements are not plain values: the evaluator asks exprStatement first.
bool ExprStmtContext::exprLookup(const char*, ExprValue&) const { return false; }

const EXPR* ExprStmtContext::exprStatement(const char* name) const {
  auto it = stmts_.find(string(name));
  return it == stmts_.end() ? nullptr : it->second.get();
}

CONTEXT* create_context() { return new ExprStmtContext; }

void free_context(CONTEXT* ctx) { delete ctx; }

int store_stmt_c(const EXPR* stmt, CONTEXT* ctx) {
  if (!stmt || !ctx || !ctx->store(*stmt)) return -1;
  return 0;
}

ELEM* eval_c(const char* name, CONTEXT* ctx, const ExprContext* c2, const ExprContext* c3, int* err) {
  int code = EXPR_ERR_NOSTMT;
  ELEM* result = nullptr;
  const EXPR* stmt = ctx && name ? ctx->exprStatement(name) : nullptr;
  if (stmt) {
    ExprValue v;
    int rc = evaluate_value(stmt, &v, ctx, c2, c3);
    // The sign is flipped for the caller: a return of -3 is reported as 3, and 0 stays 0.
    code = -rc;
    if (rc == 0) result = expr_elem_from_value(v);
  }
  if (err) *err = code;
  return result;
}
