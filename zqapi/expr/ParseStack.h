#pragma once
// The stack on which a walker of postfix elements (the graphical job builder's reader of
// requirements) rebuilds terms: each item a text and an id.
#include <memory>
#include <vector>

#include "lib/util/String.h"

struct ParseItem {
  string text;
  int id = 0;
};

class ParseStack {
 public:
  void push(const char* text, int id);
  // The top item, now the caller's; null when the stack is empty.
  std::unique_ptr<ParseItem> pop();
  void clear() { items_.clear(); }
  int size() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::unique_ptr<ParseItem>> items_;
};

// The walker's calls; a null stack does nothing (and pops nothing).
void parse_Push(ParseStack* stack, const char* text, int id);
std::unique_ptr<ParseItem> parse_Pop(ParseStack* stack);
// Frees every item left on the stack.
void parse_FreeStack(ParseStack* stack);
