#pragma once
// Numbers of the object model: kinds of values and records (ZQ_Type, what type() and
// sub_type() answer) and wire field numbers (ZQ_Specification), with the names that messages
// print. The numbers and names live in Registry.def; the lookups in the library half.
//
// Numbers read from a peer are cast to these enums unchecked: both hold any int.

enum ZQ_Type : int {
#define ZQ_KIND(name, number) KIND_##name = number,
#include "lib/object/Registry.def"
#undef ZQ_KIND
};

enum ZQ_Specification : int {
  SPEC_None = 0,  // the end marker of a record's fields
#define ZQ_SPEC(name, number, kind, owner) SPEC_##name = number,
#include "lib/object/Registry.def"
#undef ZQ_SPEC
};

// What the registry knows of a field number.
struct ZqSpecInfo {
  ZQ_Specification number;
  const char* name;
  ZQ_Type kind;       // the value kind that follows the number; KIND_Null: no single element
  const char* owner;  // the record class that carries the field
};

// The field's name; "UNKNOWN" for a number the registry does not hold.
const char* specification_name(ZQ_Specification spec);
// The field's entry, or null.
const ZqSpecInfo* specification_info(ZQ_Specification spec);
// Every entry, in ascending number order; count receives their number.
const ZqSpecInfo* specification_table(int& count);

// The class or value name of a kind; "UNKNOWN" for a number the registry does not hold.
const char* type_to_string(ZQ_Type kind);
// The registered name of a transaction number; for other numbers "Transaction <n>" (a text
// that stays valid until the calling thread asks for the next unknown number).
const char* transaction_name(int number);
