#pragma once
// The cluster's SYSPRIO expression, read again whenever its text changes: the system priority
// of a step is its value with the step's variables (cmStep::fetch by name).
#include <mutex>

#include "lib/util/String.h"

struct EXPR;
class cmStep;

class SysPrio {
 public:
  // The expression's value for step; 0 and out set, or a negative code when it cannot be
  // evaluated (no expression, a syntax error, an undefined variable, a wrong kind).
  static int evaluate(cmStep* step, int& out);
  // Uses text in place of the configured expression (tests); null goes back to it.
  static void setText(const char* text);

 private:
  static const EXPR* current();
};
