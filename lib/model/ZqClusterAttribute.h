#pragma once
// A step's record of one cluster of a multicluster, as a tool decodes it from a query reply
// (record kind 76): the machines that cluster gave the step, each with its status there.
// The job queue daemon keeps more in its own kind; a tool registers createNew so that the
// records of a reply decode into this class.
#include "lib/model/Status.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/AttributedList.h"

class ZqClusterAttribute : public Context {
 public:
  typedef AttributedSet<ZqMachine, Status> MachineSet;

  // A new, empty record (the allocator of kind 76).
  static Context* createNew();

  ZQ_Type sub_type() const override { return KIND_ZqClusterAttribute; }
  const char* type_name() const override { return "ZqClusterAttribute"; }
  using Element::type_name;
  // The machines (41502); every other field of the record is read and dropped.
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;

  Element* key() { return Element::allocate_int(0); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  MachineSet machines;
  int created = 1;  // set at creation
};
