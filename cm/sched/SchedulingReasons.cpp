/*
 * Keeps the reason texts in a list and, beside it, a hash set of places in that list, so a place
 * put in the set must already exist in the list.
 */
#include "cm/sched/SchedulingReasons.h"

std::vector<string> SchedulingReasons::reasons{string(), string()};
// Hashing place 0 reads reasons[0], so reasons must be defined above this line.
std::unordered_set<size_t, SchedulingReasons::Text, SchedulingReasons::Text> SchedulingReasons::seen_{0};

void SchedulingReasons::addReason(const string& text) {
  const std::string_view v(text.data(), strlen(text.data()));
  if (seen_.find(v) != seen_.end()) return;
  reasons.push_back(text);
  seen_.insert(reasons.size() - 1);
}

void SchedulingReasons::addReason(string&& text) {
  // The lookup comes before the move, as v points into text.
  const std::string_view v(text.data(), strlen(text.data()));
  if (seen_.find(v) != seen_.end()) return;
  reasons.push_back(std::move(text));
  seen_.insert(reasons.size() - 1);
}

void SchedulingReasons::clear() {
  // Emptying the set walks all its buckets, which a search of many machines made many.
  if (reasons.empty() && seen_.empty()) return;
  reasons.clear();
  seen_.clear();
}

int SchedulingReasons::has(const char* text) {
  // Null is looked up as an empty text.
  return seen_.find(std::string_view(text ? text : "")) != seen_.end() ? 1 : 0;
}

string SchedulingReasons::joined() {
  size_t size = 0;
  for (const string& r : reasons) size += static_cast<size_t>(r.length());
  std::string out;
  out.reserve(size);
  for (const string& r : reasons) out += r.data();
  return string(out.data(), out.size());
}
