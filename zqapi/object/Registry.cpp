#include "lib/object/Registry.h"

#include <cstdio>

// The kind and transaction lookups are switches generated from Registry.def, so a number
// entered twice is a compile error; the field table must be in strictly ascending order, which
// rules out duplicates there too and lets the lookup search it by halves.

namespace {

constexpr ZqSpecInfo kSpecs[] = {
#define ZQ_SPEC(name, number, kind, owner) {SPEC_##name, #name, KIND_##kind, owner},
#include "lib/object/Registry.def"
#undef ZQ_SPEC
};
constexpr int kSpecCount = static_cast<int>(sizeof kSpecs / sizeof kSpecs[0]);

constexpr bool strictlyAscending() {
  for (int i = 1; i < kSpecCount; ++i)
    if (kSpecs[i - 1].number >= kSpecs[i].number) return false;
  return true;
}
static_assert(strictlyAscending(), "Registry.def: field numbers must ascend, each once");

}  // namespace

const ZqSpecInfo* specification_info(ZQ_Specification spec) {
  int lo = 0, hi = kSpecCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (kSpecs[mid].number == spec) return &kSpecs[mid];
    if (kSpecs[mid].number < spec)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

const char* specification_name(ZQ_Specification spec) {
  const ZqSpecInfo* info = specification_info(spec);
  return info ? info->name : "UNKNOWN";
}

const ZqSpecInfo* specification_table(int& count) {
  count = kSpecCount;
  return kSpecs;
}

const char* type_to_string(ZQ_Type kind) {
  switch (static_cast<int>(kind)) {
#define ZQ_KIND(name, number) \
  case number:                \
    return #name;
#include "lib/object/Registry.def"
#undef ZQ_KIND
    default: return "UNKNOWN";
  }
}

const char* transaction_name(int number) {
  switch (number) {
#define ZQ_TRANSACTION(number, name) \
  case number:                       \
    return name;
#include "lib/object/Registry.def"
#undef ZQ_TRANSACTION
    default: break;
  }
  static thread_local char text[32];
  snprintf(text, sizeof text, "Transaction %d", number);
  return text;
}
