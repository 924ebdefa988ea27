#pragma once
// A cursor over the items of a list-valued configuration expression (a machine's class and
// initiator lists): find_set loads the list, find_next hands out its items as text.
#include "zqapi/expr/ExprStmtContext.h"

class ExtractSet {
 public:
  ExtractSet() = default;
  ~ExtractSet();
  ExtractSet(const ExtractSet&) = delete;
  ExtractSet& operator=(const ExtractSet&) = delete;

  // Loads the statement name of context; 0, or -1 (nothing kept) when it is missing or is
  // not a list.
  int find_set(const char* name, CONTEXT* context);
  // The next item as a new text (delete[] it), or null at the end of the list, before any
  // list is loaded, and from an item that is no string or number on.
  char* find_next();

 private:
  ELEM* element = nullptr;
  int cursor = -1;
};
