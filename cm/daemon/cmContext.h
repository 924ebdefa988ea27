#pragma once
// The base of the negotiator's own records that never travel (a step's rejection by a
// machine, for one): they send nothing, answer no field and store none.
#include "lib/object/Context.h"

class cmContext : public Context {
 public:
  ~cmContext() override {}
  int encode(ZqStream&) override { return 0; }
  Element* fetch(ZQ_Specification) override { return nullptr; }
  Element* fetch(const char*) override { return nullptr; }
  int insert(ZQ_Specification, Element*) override { return 0; }
};
