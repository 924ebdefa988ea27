#pragma once
// Parsing of consumable resource statements: "name(count) name(count) ...".
//
// Memory resources (ConsumableMemory, ConsumableVirtualMemory, ConsumableLargePageMemory) are
// counted in megabytes and may carry a unit after the number: b, w (an 8-byte word), or one of
// k, m, g, t, p, e followed by b or w, in any case ("ConsumableMemory(2 gb)"); a byte amount
// that is not a whole number of megabytes is rounded up. Other resources take a bare count.
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

// Marks per entry.
enum {
  CONS_NAME_INVALID = 0x1,  // not a valid resource name: the entry is to be ignored
  CONS_NAME_REPEATED = 0x2,  // the name was given before (names compare without case)
  CONS_VALUE_INVALID = 0x1,  // no usable amount: the entry is to be ignored
  CONS_VALUE_CLAMPED = 0x2,  // the amount exceeded INT64_MAX and was set to INT64_MAX
};

// Result codes of ParseConsumableResourceNameCount.
enum { CONS_PARSE_OK = 0, CONS_PARSE_SYNTAX = 1, CONS_PARSE_NO_MEMORY = 2 };

struct ConsumableResourceEntry {
  string name;
  int64_t amount = 0;
  int name_marks = 0;
  int value_marks = 0;
};

// Parses text into entries in their written order. Returns CONS_PARSE_OK (entries filled; an
// empty text gives none), CONS_PARSE_SYNTAX when the text does not have the name(count) form
// (an item without "(", an unclosed "(", a "(" without a name; entries then cleared) or
// CONS_PARSE_NO_MEMORY. *count, when given, receives the number of entries.
int ParseConsumableResourceNameCount(const char* text, std::vector<ConsumableResourceEntry>& entries,
                                     int* count = nullptr);
// 1 when name can name a consumable resource: a letter, then letters, digits, '_', '-' or '.'.
int IsAValidConsumableResourceName(const char* name);
// 1 when the resource is counted in megabytes and takes a unit.
int IsMemoryConsumableResource(const char* name);
