/*
 * Answers variable lookups of the expression language from a record: exprLookup fetches an element
 * by name, toExprValue converts it by its kind, and arrays go through listOf item by item.
 */
#include "zqapi/object/ContextExprContext.h"

#include "zqapi/object/ZqValue.h"

namespace {

// Returns false with out untouched when the array holds another item type, so callers can try one
// type after another. An empty array of the right type still succeeds, with an empty list.
template <class T>
bool listOf(ZqArray* array, ExprValue& out) {
  auto* typed = dynamic_cast<ZqArrayOf<T>*>(array);
  if (typed == nullptr) return false;
  ExprValue list = ExprValue::List();
  for (const T& item : typed->items()) {
    if constexpr (std::is_same_v<T, string>)
      list.append(ExprValue::String(item.data()));
    else if constexpr (std::is_same_v<T, double>)
      list.append(ExprValue::Float(item));
    else
      list.append(ExprValue::Int(item));
  }
  out = list;
  return true;
}

}  // namespace

bool ContextExprContext::toExprValue(Element* element, ExprValue& out) {
  if (element == nullptr) return false;
  switch (element->type()) {
    case KIND_Integer: out = ExprValue::Int(static_cast<ZqInteger*>(element)->value()); return true;
    case KIND_Int64:
      out = ExprValue::Int64(static_cast<ZqInteger64*>(element)->value());
      return true;
    case KIND_Date: out = ExprValue::Int64(static_cast<ZqDate*>(element)->value()); return true;
    case KIND_Float: out = ExprValue::Float(static_cast<ZqFloat*>(element)->value()); return true;
    case KIND_Bool: out = ExprValue::Bool(static_cast<ZqBoolean*>(element)->value()); return true;
    case KIND_String:
      out = ExprValue::String(static_cast<ZqString*>(element)->value().data());
      return true;
    case KIND_Array: {
      auto* array = dynamic_cast<ZqArray*>(element);
      // The first matching item type ends the chain; an array of none of the four gives false.
      return array && (listOf<int>(array, out) || listOf<int64_t>(array, out) ||
                       listOf<double>(array, out) || listOf<string>(array, out));
    }
    default: return false;
  }
}

bool ContextExprContext::exprLookup(const char* name, ExprValue& out) const {
  if (record_ == nullptr) return false;
  Element* value = record_->fetch(name);
  // A name the record does not know arrives as null and gives false. The element is released
  // whether or not it could be converted.
  bool found = toExprValue(value, out);
  if (value) value->deallocate();
  return found;
}
