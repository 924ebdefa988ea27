#pragma once
// A record sent through the wire and read back, in the numbered form (decoded as whatever
// kind it says it is) or the positional one (read into a new T).
#include <memory>

#include "lib/object/Context.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace objtest {

// The copy (the caller's to release or delete), or null when either side failed.
template <class T>
T* roundTrip(Context& record, bool fast) {
  Wire wire;
  if (!(fast ? record.routeFastPath(wire.out()) : record.route(wire.out()))) return nullptr;
  auto reader = wire.reader();
  if (fast) {
    T* copy = new T;
    if (copy->routeFastPath(*reader)) return copy;
    delete copy;
    return nullptr;
  }
  Element* element = nullptr;
  if (!Element::route_decode(*reader, element)) return nullptr;
  T* copy = dynamic_cast<T*>(element);
  if (copy == nullptr) Element::free_elem(element);
  return copy;
}

}  // namespace objtest
