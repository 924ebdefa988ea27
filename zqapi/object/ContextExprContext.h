#pragma once
// A record as a context of the expression language: a variable's value is what the record's
// fetch(name) gives (named attributes, then the class's field names), so expressions can
// name the fields of machines, steps and jobs.
#include "lib/object/Context.h"
#include "zqapi/expr/ExprContext.h"

class ContextExprContext : public ExprContext {
 public:
  // The record must outlive this context.
  explicit ContextExprContext(Context* record) : record_(record) {}
  bool exprLookup(const char* name, ExprValue& out) const override;

  // The expression value of an element: integers, 64-bit integers, floats, texts, truth
  // values, dates (their seconds) and arrays. False for records and other elements.
  static bool toExprValue(Element* element, ExprValue& out);

 private:
  Context* record_;
};
