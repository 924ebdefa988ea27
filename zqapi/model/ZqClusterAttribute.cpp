/*
 * Carries one field, a set of machines, over a stream: encode routes it and decode fills the
 * member in place.
 */
#include "lib/model/ZqClusterAttribute.h"

Context* ZqClusterAttribute::createNew() { return new ZqClusterAttribute; }

int ZqClusterAttribute::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_ClusterAttributeMachines) {
    Element* set = &machines;
    return Element::route_decode(stream, set);
  }
  // Any other field is still read and then freed, so that the stream moves on past it.
  Element* value = nullptr;
  if (!Element::route_decode(stream, value)) return 0;
  Element::free_elem(value);
  return 1;
}

int ZqClusterAttribute::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_ClusterAttributeMachines,
                        "virtual int ZqClusterAttribute::encode(ZqStream&)");
}

Element* ZqClusterAttribute::fetch(ZQ_Specification spec) {
  // Lends the member itself, not a newly allocated element.
  if (spec == SPEC_ClusterAttributeMachines) return &machines;
  report_fetch_null(spec, "virtual Element* ZqClusterAttribute::fetch(ZQ_Specification)");
  return nullptr;
}
