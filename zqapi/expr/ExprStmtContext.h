#pragma once
// A context of named statements: configuration expressions and job-file values that refer to
// each other by name ("Memory = 0", then "DUMMY = (Memory >= 1024)").
//
// A statement is evaluated with the contexts of the evaluation that asks for it, so it may use
// the other statements of its context and the variables of the records given alongside.
#include <map>
#include <memory>

#include "zqapi/expr/Expr.h"

class ExprStmtContext : public ExprContext {
 public:
  // Keeps a copy of the statement under its name, replacing one of the same name (case does
  // not matter). False for a bare expression, which has no name.
  bool store(const EXPR& stmt);
  bool exprLookup(const char* name, ExprValue& out) const override;
  const EXPR* exprStatement(const char* name) const override;

 private:
  std::map<string, std::unique_ptr<EXPR>, ExprNameLess> stmts_;
};

// The name the configuration readers and tools use for a statement context.
using CONTEXT = ExprStmtContext;

CONTEXT* create_context();
void free_context(CONTEXT* ctx);
// Stores a copy of stmt in ctx; the caller still owns (and frees) stmt. 0, or -1 when stmt or
// ctx is null or stmt has no name.
int store_stmt_c(const EXPR* stmt, CONTEXT* ctx);
// The value of the statement name of ctx, evaluated with ctx and then c2 and c3 (either may
// be null) as contexts. The result element (kind 21 for a truth value, 25 for a list) is the
// caller's to free_elem. Null on failure, with *err (when given) set to the EXPR_ERR_* code;
// EXPR_OK on success.
ELEM* eval_c(const char* name, CONTEXT* ctx, const ExprContext* c2, const ExprContext* c3, int* err);
