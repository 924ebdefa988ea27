/*
 * The stack owns its items until pop moves one to the caller; the free functions add a null check
 * and forward.
 */
#include "zqapi/expr/ParseStack.h"

void ParseStack::push(const char* text, int id) {
  auto item = std::make_unique<ParseItem>();
  item->text = text ? text : "";
  item->id = id;
  items_.push_back(std::move(item));
}

std::unique_ptr<ParseItem> ParseStack::pop() {
  if (items_.empty()) return nullptr;
  // Moving the pointer out first leaves pop_back a null slot to destroy, so the item survives.
  std::unique_ptr<ParseItem> top = std::move(items_.back());
  items_.pop_back();
  return top;
}

void parse_Push(ParseStack* stack, const char* text, int id) {
  if (stack) stack->push(text, id);
}

std::unique_ptr<ParseItem> parse_Pop(ParseStack* stack) { return stack ? stack->pop() : nullptr; }

void parse_FreeStack(ParseStack* stack) {
  if (stack) stack->clear();
}
