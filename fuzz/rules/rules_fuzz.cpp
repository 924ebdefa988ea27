// Feeds arbitrary text to the class stanza's START_CLASS and PREEMPT_CLASS rule readers. A
// rule either reads, with every entry named and in range, or is refused with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cm/model/ClassRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  string why;
  StartClassRule start;
  if (parseStartClass(text.c_str(), start, why)) {
    for (const auto& e : start.entries)
      if (e.name.length() == 0) abort();
  } else if (why.length() == 0) {
    abort();
  }
  why = "";
  PreemptClassRule preempt;
  if (parsePreemptClass(text.c_str(), 0, preempt, why)) {
    for (const auto& e : preempt.entries)
      if (e.name.length() == 0 || e.mode < 0 || e.mode > 1 || e.method < 0 || e.method > 4)
        abort();
  } else if (why.length() == 0) {
    abort();
  }
  return 0;
}
