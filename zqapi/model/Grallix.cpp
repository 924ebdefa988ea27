#include "lib/model/Grallix.h"

#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

namespace {

// The partition's dimensions travel as three integers.
Element* sizeArray(const Size3D& size) {
  SimpleVector<int> items(3, 0);
  items.insert(size.x);
  items.insert(size.y);
  items.insert(size.z);
  return Element::allocate_array(KIND_Integer, items);
}

int sizeFrom(Element* value, Size3D& size) {
  SimpleVector<int> items(3, 5);
  if (!value->to_vector(items) || items.size() != 3) return 0;
  size.x = items[0];
  size.y = items[1];
  size.z = items[2];
  return 1;
}

}  // namespace

int GxSwitch::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_GxSwitchName) && route_variable(stream, SPEC_GxSwitchState);
}

Element* GxSwitch::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_GxSwitchName:
      return Element::allocate_string(name);
    case SPEC_GxSwitchState:
      return Element::allocate_int(state);
    default:
      return Context::fetch(spec);
  }
}

int GxSwitch::do_insert(ZQ_Specification spec, Element* value) {
  if (value == nullptr) return Context::do_insert(spec, value);
  switch (spec) {
    case SPEC_GxSwitchName:
      value->to_string(name);
      return 1;
    case SPEC_GxSwitchState:
      return value->to_int(state);
    default:
      return Context::do_insert(spec, value);
  }
}

int GxPartition::encode(ZqStream& stream) {
  static const ZQ_Specification fields[] = {
      SPEC_GxPartitionName,  SPEC_GxPartitionOwner, SPEC_GxPartitionBootImage,
      SPEC_GxPartitionDescription, SPEC_GxPartitionShape, SPEC_GxPartitionType,
      SPEC_GxPartitionBPs,   SPEC_GxPartitionNodeCards, SPEC_GxPartitionState,
      SPEC_GxPartitionUsers,
  };
  for (ZQ_Specification spec : fields)
    if (!route_variable(stream, spec)) return 0;
  int number = SPEC_GxPartitionSwitches;
  return stream.route(number) && switches.route(stream);
}

int GxPartition::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_GxPartitionSwitches) return Context::decode(spec, stream);
  Element* list = &switches;
  return Element::route_decode(stream, list);
}

Element* GxPartition::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_GxPartitionName:
      return Element::allocate_string(name);
    case SPEC_GxPartitionOwner:
      return Element::allocate_string(owner);
    case SPEC_GxPartitionBootImage:
      return Element::allocate_string(bootImage);
    case SPEC_GxPartitionDescription:
      return Element::allocate_string(description);
    case SPEC_GxPartitionShape:
      return sizeArray(shape);
    case SPEC_GxPartitionType:
      return Element::allocate_int(partitionType);
    case SPEC_GxPartitionBPs:
      return Element::allocate_array(KIND_String, bpNames);
    case SPEC_GxPartitionNodeCards:
      return Element::allocate_array(KIND_String, nodeCardNames);
    case SPEC_GxPartitionState:
      return Element::allocate_int(state);
    case SPEC_GxPartitionUsers:
      return Element::allocate_array(KIND_String, userNames);
    default:
      return Context::fetch(spec);
  }
}

int GxPartition::do_insert(ZQ_Specification spec, Element* value) {
  if (value == nullptr) return Context::do_insert(spec, value);
  switch (spec) {
    case SPEC_GxPartitionName:
      value->to_string(name);
      return 1;
    case SPEC_GxPartitionOwner:
      value->to_string(owner);
      return 1;
    case SPEC_GxPartitionBootImage:
      value->to_string(bootImage);
      return 1;
    case SPEC_GxPartitionDescription:
      value->to_string(description);
      return 1;
    case SPEC_GxPartitionShape:
      return sizeFrom(value, shape);
    case SPEC_GxPartitionType:
      return value->to_int(partitionType);
    case SPEC_GxPartitionBPs:
      return value->to_vector(bpNames);
    case SPEC_GxPartitionNodeCards:
      return value->to_vector(nodeCardNames);
    case SPEC_GxPartitionState:
      return value->to_int(state);
    case SPEC_GxPartitionUsers:
      return value->to_vector(userNames);
    default:
      return Context::do_insert(spec, value);
  }
}

int GxPartition::get_ref(const char* label) {
  string copied = name;
  refLock.p();
  int count = ++refCount;
  refLock.v();
  if (dprintf_flag_is_set(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(GxPartition): %s: count incremented to %d, label %s.\n",
             copied.data(), count, label ? label : "NULL");
  return count;
}

int GxPartition::rel_ref(const char* label) {
  string copied = name;
  refLock.p();
  int count = --refCount;
  refLock.v();
  if (count < 0) abort();
  if (count == 0) delete this;
  if (dprintf_flag_is_set(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "-REF(GxPartition): %s: count decremented to %d, label %s.\n",
             copied.data(), count, label ? label : "NULL");
  return count;
}

void gx_register_records() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_GxPartition, []() -> Context* { return new GxPartition; });
  f.add_context_allocator(KIND_GxSwitch, []() -> Context* { return new GxSwitch; });
}
