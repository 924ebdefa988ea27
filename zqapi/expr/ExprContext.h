#pragma once
// Where the variables of an expression get their values.
//
// An evaluation is given one or more contexts in order (a machine, then a step, then its job,
// for instance); each name is asked of them in that order and the first that knows it gives
// the value. Records that serve expressions implement ExprContext; MapExprContext is a plain
// table for tools and tests; ExprStmtContext (ExprStmtContext.h) holds named statements.
#include <map>

#include "lib/util/String.h"
#include "zqapi/expr/ExprValue.h"

struct EXPR;

class ExprContext {
 public:
  virtual ~ExprContext() = default;

  // The value of the variable name, whose case does not matter. Returns false when this
  // context does not know the name; the next context is asked then.
  virtual bool exprLookup(const char* name, ExprValue& out) const = 0;

  // A named statement standing for the variable name, evaluated in place of a value with the
  // same contexts as the expression that refers to it. Null when the context has none.
  virtual const EXPR* exprStatement(const char* /*name*/) const { return nullptr; }
};

// Orders names as the expression language compares them: ASCII letters without regard to case,
// whatever the process's locale.
struct ExprNameLess {
  bool operator()(const string& a, const string& b) const;
};

// Case-insensitive ASCII comparison of two texts (null acts as empty), like strcmp's sign.
int expr_strcasecmp(const char* a, const char* b);

class MapExprContext : public ExprContext {
 public:
  // Defines (or redefines) the variable name.
  void set(const char* name, const ExprValue& value);
  void erase(const char* name);
  bool exprLookup(const char* name, ExprValue& out) const override;

 private:
  std::map<string, ExprValue, ExprNameLess> values_;
};
