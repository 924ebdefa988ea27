#include "cm/sched/SchedulingReasons.h"

std::vector<string> SchedulingReasons::reasons{string(), string()};
std::unordered_set<std::string> SchedulingReasons::seen_{std::string()};

void SchedulingReasons::addReason(const string& text) {
  if (seen_.insert(std::string(text.data())).second) reasons.push_back(text);
}

void SchedulingReasons::clear() {
  reasons.clear();
  seen_.clear();
}

int SchedulingReasons::has(const char* text) { return seen_.count(std::string(text ? text : "")) ? 1 : 0; }

string SchedulingReasons::joined() {
  std::string out;
  for (const string& r : reasons) out += r.data();
  return string(out.c_str());
}
