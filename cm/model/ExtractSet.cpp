/*
 * Holds one evaluated list and a position in it. Loading replaces the list before, and each
 * successful find_next turns one item into a newly allocated text and moves on.
 */
#include "cm/model/ExtractSet.h"

#include <cstdio>
#include <cstring>

ExtractSet::~ExtractSet() {
  if (element) free_elem(element);
}

int ExtractSet::find_set(const char* name, CONTEXT* context) {
  // The old list goes first, so a failed load leaves the cursor empty and not on stale items.
  if (element) free_elem(element);
  element = nullptr;
  cursor = -1;
  ELEM* e = eval_c(name, context, nullptr, nullptr, nullptr);
  if (e == nullptr) return -1;
  if (e->type != EXPR_LIST) {
    free_elem(e);
    return -1;
  }
  element = e;
  cursor = 0;
  return 0;
}

char* ExtractSet::find_next() {
  if (element == nullptr || cursor < 0 || cursor >= static_cast<int>(element->items.size()))
    return nullptr;
  const ELEM& item = element->items[static_cast<size_t>(cursor)];
  char* out = nullptr;
  switch (item.type) {
    case EXPR_STRING:
      out = new char[static_cast<size_t>(item.s.length()) + 1];
      memcpy(out, item.s.data(), static_cast<size_t>(item.s.length()) + 1);
      break;
    case EXPR_FLOAT:
      out = new char[64];
      // "%f" writes six decimals: 2.5 becomes "2.500000".
      snprintf(out, 64, "%f", item.f);
      break;
    case EXPR_INT:
      out = new char[64];
      snprintf(out, 64, "%d", static_cast<int>(item.i));
      break;
    case EXPR_INT64:
      out = new char[64];
      snprintf(out, 64, "%lld", static_cast<long long>(item.i));
      break;
    // The cursor stays on this item, so later calls return null too.
    default: return nullptr;
  }
  ++cursor;
  return out;
}
