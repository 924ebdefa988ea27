#pragma once
// Reading one routed array element (an integer or text list sent as a typed element) into a
// vector: the form in which the negotiator sends the lists of a refused change.
#include "lib/object/Element.h"
#include "lib/util/SimpleVector.h"

// false when no element came; the element's values replace into's otherwise.
template <class T>
bool read_routed_array(ZqStream& s, Vector<T>& into) {
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) return false;
  e->to_vector(into);
  Element::free_elem(e);
  return true;
}
