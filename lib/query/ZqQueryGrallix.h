#pragma once
// The central manager's Grallix machine (150): the machine record with its BPs (all, or those
// named with flag 0x4000) or its partitions (those named with flag 0x8000). The answer is an
// integer (1: a record follows), the answer's form and the end of a record, then the machine
// in its positional form and, with form GxMachine::kDetailForm, its detail in a record of its
// own. An answer without a form (an older negotiator's) is the machine alone.
#include "lib/query/ZqQuery.h"

class GxMachine;

class ZqQueryGrallix : public ZqQuery {
 public:
  enum { OBJECT_KIND = 9, TRANSACTION = 150 };
  ZqQueryGrallix();
  // The machine (*count 1) or null (*count 0, *rc a QueryRc).
  GxMachine* machine(const char* host, int* count, int* rc);
  // Reads one answer: false when it does not decode; else code a QueryRc and, with QUERY_OK,
  // machine the record (no reference held).
  static bool readMachineAnswer(ZqStream& stream, GxMachine*& machine, int& code);

 protected:
  bool readAnswer(ZqStream& stream, std::vector<Element*>& got, int& code) override;
};
