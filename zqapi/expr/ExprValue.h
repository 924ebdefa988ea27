#pragma once
// A value of the expression language: what a variable is worth and what an expression yields.
//
// Kinds carry the numbers of the expression element codes (Expr.h), so that a value turns into
// a result element without a translation table: 18 string, 19 float, 20 int, 21 boolean,
// 25 list, 27 64-bit int. 0 is "undefined": a variable that no context knows.
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/util/String.h"

class ExprValue {
 public:
  enum Kind {
    UNDEFINED = 0,
    STRING = 18,
    FLOAT = 19,
    INT = 20,
    BOOL = 21,
    LIST = 25,
    INT64 = 27,
  };

  ExprValue() = default;

  // An integer: kind 20 when it fits 32 bits, else 27.
  static ExprValue Int(int64_t v);
  // An integer that keeps kind 27 whatever its size (64-bit attributes such as memory sizes).
  static ExprValue Int64(int64_t v);
  static ExprValue Float(double v);
  static ExprValue Bool(bool v);
  static ExprValue String(const char* s);
  static ExprValue List();

  // Appends a copy of item to a list. Lists hold strings, floats and integers only: any other
  // item, or a value that is not a list, is refused (false).
  bool append(const ExprValue& item);

  int kind() const { return kind_; }
  bool defined() const { return kind_ != UNDEFINED; }
  // Ints, 64-bit ints, floats and booleans take part in arithmetic and comparisons.
  bool isNumber() const { return kind_ == INT || kind_ == INT64 || kind_ == FLOAT || kind_ == BOOL; }
  bool isInteger() const { return kind_ == INT || kind_ == INT64 || kind_ == BOOL; }

  int64_t intValue() const { return i_; }    // INT, INT64, BOOL (0 or 1)
  double floatValue() const { return f_; }   // FLOAT
  const char* stringValue() const { return s_; }  // STRING
  int itemCount() const;
  const ExprValue& item(int i) const;  // an undefined value outside 0 .. itemCount() - 1

 private:
  int kind_ = UNDEFINED;
  int64_t i_ = 0;
  double f_ = 0.0;
  string s_;
  // Lists are shared between copies and copied only when one of them appends: a list-valued
  // variable referred to many times costs one copy of the pointer per reference.
  std::shared_ptr<std::vector<ExprValue>> items_;
};
