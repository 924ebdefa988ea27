/*
 * Builds values through factories that set the kind and the field that goes with it, leaving the
 * other fields at their defaults.
 */
#include "zqapi/expr/ExprValue.h"

ExprValue ExprValue::Int(int64_t v) {
  ExprValue r;
  // 2147483647 stays INT, while 2147483648 becomes INT64.
  r.kind_ = (v >= INT32_MIN && v <= INT32_MAX) ? INT : INT64;
  r.i_ = v;
  return r;
}

ExprValue ExprValue::Int64(int64_t v) {
  ExprValue r;
  r.kind_ = INT64;
  r.i_ = v;
  return r;
}

ExprValue ExprValue::Float(double v) {
  ExprValue r;
  r.kind_ = FLOAT;
  r.f_ = v;
  return r;
}

ExprValue ExprValue::Bool(bool v) {
  ExprValue r;
  r.kind_ = BOOL;
  r.i_ = v ? 1 : 0;
  return r;
}

ExprValue ExprValue::String(const char* s) {
  ExprValue r;
  r.kind_ = STRING;
  r.s_ = s ? s : "";
  return r;
}

ExprValue ExprValue::List() {
  ExprValue r;
  r.kind_ = LIST;
  r.items_ = std::make_shared<std::vector<ExprValue>>();
  return r;
}

bool ExprValue::append(const ExprValue& item) {
  if (kind_ != LIST) return false;
  int k = item.kind_;
  // Booleans, undefined values and lists stop here, so a list never nests.
  if (k != STRING && k != FLOAT && k != INT && k != INT64) return false;
  // Another value still shares this vector, so it is cloned first; otherwise the new item would
  // appear in that value too.
  if (items_.use_count() > 1) items_ = std::make_shared<std::vector<ExprValue>>(*items_);
  items_->push_back(item);
  return true;
}

int ExprValue::itemCount() const { return items_ ? static_cast<int>(items_->size()) : 0; }

const ExprValue& ExprValue::item(int i) const {
  // Static, so the reference handed back outlives the call.
  static const ExprValue none;
  if (i < 0 || i >= itemCount()) return none;
  return (*items_)[static_cast<size_t>(i)];
}
