#include "cm/sched/SchedulingReasons.h"

#include "zqapi/util/TextUtil.h"

std::vector<string> SchedulingReasons::reasons{string(), string()};

void SchedulingReasons::addReason(const string& text) {
  if (!has(text.data())) reasons.push_back(text);
}

int SchedulingReasons::has(const char* text) {
  for (const string& r : reasons)
    if (strcmpx(r.data(), text) == 0) return 1;
  return 0;
}
