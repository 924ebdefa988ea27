#pragma once
// Debug categories by name, for the daemons' debug-flag settings ("D_ALWAYS D_LOCKING ...").
#include <cstdint>

#include "lib/util/String.h"

// The mask of the category names in text (separated by blanks, tabs or commas; names compared
// ignoring case; aliases such as D_SCHEDD and D_NEGOTIATE give the same bit). Names that are no
// category are skipped and, when unknown is given, appended to it separated by one blank.
uint64_t parse_debug_flags(const char* text, string* unknown = nullptr);
