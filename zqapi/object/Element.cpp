#include "lib/object/Element.h"

#include "lib/object/Context.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ZqValue.h"

int Element::trace_sdo = 0;

Element* Element::allocate_int(int value) { return new ZqInteger(value); }
Element* Element::allocate_int64(int64_t value) { return new ZqInteger64(value); }
Element* Element::allocate_float(double value) { return new ZqFloat(value); }
Element* Element::allocate_string(const char* text) { return new ZqString(text); }
Element* Element::allocate_bool(bool value) { return new ZqBoolean(value); }
Element* Element::allocate_date(int64_t seconds) { return new ZqDate(seconds); }
Element* Element::allocate_datum(const void* bytes, int length) {
  return new ZqDatum(bytes, length);
}

namespace {

template <class T>
Element* arrayOf(const GenericVector& items) {
  auto* from = dynamic_cast<const SimpleVector<T>*>(&items);
  if (from == nullptr) return nullptr;
  auto* array = new ZqArrayOf<T>;
  for (int i = 0; i < from->size(); ++i) array->items().push_back((*from)[i]);
  return array;
}

}  // namespace

Element* Element::allocate_array(ZQ_Type itemKind, const GenericVector& items) {
  switch (itemKind) {
    case KIND_Integer: return arrayOf<int>(items);
    case KIND_Int64: return arrayOf<int64_t>(items);
    case KIND_Float: return arrayOf<double>(items);
    case KIND_String: return arrayOf<string>(items);
    default: return nullptr;
  }
}

void Element::free_elem(Element* element) {
  if (element == nullptr) return;
  if (auto* record = as_record(element)) {
    if (record->display_ref() == 0) delete record;
    return;
  }
  element->deallocate();
}

int Element::route_decode(ZqStream& stream, Element*& element) {
  if (element != nullptr) return element->route(stream);
  if (!stream.isDecoding()) return 0;
  int kind = KIND_Null;
  if (!stream.route(kind)) return 0;
  return route_decode_kind(stream, kind, element);
}

int Element::route_decode_kind(ZqStream& stream, int kind, Element*& element) {
  if (kind == KIND_Null) return 1;
  if (kind != KIND_Context) {
    ZqValue* value = ZqValue::decodeNew(stream, static_cast<ZQ_Type>(kind));
    if (value == nullptr) return 0;
    element = value;
    return 1;
  }
  int subType = KIND_Null;
  if (!stream.route(subType)) return 0;
  Context* record = Context::allocate_for_decode(stream, static_cast<ZQ_Type>(subType));
  if (record == nullptr) return 0;
  // The record's own route (its class may override it) must not read the header again.
  record->headerRead = true;
  int ok = record->route(stream);
  record->headerRead = false;
  if (!ok) {
    free_elem(record);
    return 0;
  }
  element = record;
  return 1;
}

int Element::route_element(ZqStream& stream, Element*& element) {
  if (stream.isDecoding()) return route_decode(stream, element);
  if (!stream.isEncoding()) return 1;
  if (element != nullptr) return element->route(stream);
  int kind = KIND_Null;
  return stream.route(kind);
}
