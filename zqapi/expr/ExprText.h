#pragma once
// Texts shared by the scanner, the formatter and the result elements (internal to the area).
#include "lib/util/String.h"

// The string between double quotes, with '"' and '\' escaped by a backslash.
string expr_quote(const char* s);
// The shortest decimal text that reads back as the same double; "nan", "inf", "-inf" for the
// values that have no number text.
string expr_float_text(double v);
// The symbol of an operator element code ("?" for a code that is no operator).
const char* expr_op_symbol(int code);
