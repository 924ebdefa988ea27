// Feeds arbitrary bytes to the fair-share save-file reader (the restore order reads a file an
// administrator names). A file either reads into a table of well-formed records, or is refused
// with nothing kept.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cm/model/cmFairShare.h"

namespace {

// After the save time of every seed, before the clock of any machine that runs this.
constexpr int64_t kNow = 4000000000LL;

void check(FairShareHashtable* t) {
  for (auto& node : t->records()) {
    const FairShareData* r = node.value;
    if (r->kind() != FairShare::USER && r->kind() != FairShare::GROUP) abort();
    if (!std::isfinite(r->cpu()) || !std::isfinite(r->gxu()) || r->cpu() < 0 || r->gxu() < 0) abort();
    for (const char* p = r->name().data(); *p; ++p)
      if (*p < 32 || *p > 126) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (size == 0 || f == nullptr) {
    if (f) fclose(f);
    return 0;
  }
  FairShareHashtable* t = cmFairShareHashtable::restoreFromFile(f, string("fuzz"), kNow);
  fclose(f);
  if (t == nullptr) return 0;
  check(t);
  delete t;
  return 0;
}
