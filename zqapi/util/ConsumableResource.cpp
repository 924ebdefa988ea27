/*
 * Splits a "name(count)" list into entries and judges every item by itself: a bad name, a repeated
 * name or a bad value is marked on its entry and the parse goes on. Only a broken form or a failed
 * allocation ends it, and then no entries are left. The parser finds the bounds of an item, checks
 * the name against the earlier ones and hands the text between the parentheses to readAmount,
 * which takes a unit only for memory resources.
 */
#include "zqapi/util/ConsumableResource.h"

#include <cctype>
#include <cstring>
#include <new>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes per unit, 0 when the unit is not known.
uint64_t unitBytes(const string& unit) {
  string u(unit);
  u.toLower();
  if (u == "b") return 1;
  if (u == "w") return 8;
  if (u.length() != 2 || (u[1] != 'b' && u[1] != 'w')) return 0;
  static const char scales[] = "kmgtpe";
  for (int i = 0; scales[i]; i++) {
    // The index gives the power of 1024: "gw" has i = 2, so (1 << 30) * 8 bytes. The largest,
    // "ew", is 2^63 and still fits uint64_t.
    if (u[0] == scales[i]) return (uint64_t{1} << (10 * (i + 1))) * (u[1] == 'w' ? 8 : 1);
  }
  return 0;
}

// Reads the text between the parentheses. Sets the amount and the value marks.
void readAmount(const string& text, bool memory, ConsumableResourceEntry& e) {
  string t(text);
  t.strip();
  int i = 0;
  unsigned __int128 n = 0;
  bool clamped = false;
  for (; i < t.length() && isdigit(static_cast<unsigned char>(t[i])); i++) {
    n = n * 10 + static_cast<unsigned>(t[i] - '0');
    // Digits are still read past the limit, so that i ends at the unit and a bad unit is noticed.
    if (n > INT64_MAX) {
      clamped = true;
      n = static_cast<unsigned __int128>(INT64_MAX) + 1;  // keeps growing bounded
    }
  }
  if (i == 0) {
    e.value_marks |= CONS_VALUE_INVALID;
    return;
  }
  string unit = t.substr(i);
  unit.strip();
  if (!unit.empty()) {
    // Zero stands for an unknown unit and also refuses any unit on a resource that is not memory.
    uint64_t bytes = memory ? unitBytes(unit) : 0;
    if (!bytes) {
      e.value_marks |= CONS_VALUE_INVALID;
      return;
    }
    // "1 kb" gives (1024 + 1048575) >> 20 = 1. The product stays below 2^126, so 128 bits hold it.
    if (!clamped) n = (n * bytes + (uint64_t{1} << 20) - 1) >> 20;  // up to whole megabytes
  }
  if (clamped || n > INT64_MAX) {
    e.value_marks |= CONS_VALUE_CLAMPED;
    e.amount = INT64_MAX;
  } else {
    e.amount = static_cast<int64_t>(n);
  }
}

}  // namespace

int IsAValidConsumableResourceName(const char* name) {
  if (!name || !isalpha(static_cast<unsigned char>(*name))) return 0;
  for (const char* p = name + 1; *p; p++) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.') return 0;
  }
  return 1;
}

int IsMemoryConsumableResource(const char* name) {
  return stricmp(name, "ConsumableMemory") == 0 || stricmp(name, "ConsumableVirtualMemory") == 0 ||
         stricmp(name, "ConsumableLargePageMemory") == 0;
}

int ParseConsumableResourceNameCount(const char* text, std::vector<ConsumableResourceEntry>& entries,
                                     int* count) {
  entries.clear();
  if (count) *count = 0;
  int rc = CONS_PARSE_OK;
  try {
    const char* p = text ? text : "";
    for (;;) {
      while (isBlank(*p)) p++;
      if (!*p) break;
      const char* name = p;
      while (*p && *p != '(' && !isBlank(*p)) p++;
      const char* name_end = p;
      while (isBlank(*p)) p++;
      const char* close = *p == '(' ? strchr(p, ')') : nullptr;
      // In "a b(3)" the name "a" is followed by "b" and not by "(", which makes the whole text a
      // syntax error.
      if (name_end == name || !close) {
        rc = CONS_PARSE_SYNTAX;
        break;
      }
      ConsumableResourceEntry e;
      e.name = string(name, name_end - name);
      if (!IsAValidConsumableResourceName(e.name)) e.name_marks |= CONS_NAME_INVALID;
      for (const ConsumableResourceEntry& before : entries) {
        // Only the later entry is marked; the first one with the name stays as it was.
        if (stricmp(before.name, e.name) == 0) {
          e.name_marks |= CONS_NAME_REPEATED;
          break;
        }
      }
      readAmount(string(p + 1, close - p - 1), IsMemoryConsumableResource(e.name), e);
      entries.push_back(e);
      p = close + 1;
    }
  } catch (const std::bad_alloc&) {
    rc = CONS_PARSE_NO_MEMORY;
  }
  if (rc != CONS_PARSE_OK) entries.clear();
  if (count) *count = static_cast<int>(entries.size());
  return rc;
}
