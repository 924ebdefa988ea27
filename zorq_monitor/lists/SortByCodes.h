#pragma once
// The two-key sort both panes use: the primary code sorts the list, the secondary code sorts
// each run of records the primary finds equal. 16 is "no sort" in both panes.
#include <algorithm>
#include <vector>

#include "zorq_monitor/lists/ListMessages.h"

namespace zqlists {

// The catalogue texts of a pane's unknown codes ("%ld" takes the code).
struct SortMessages {
  int primary_number;
  const char* primary_text;
  int secondary_number;
  const char* secondary_text;
};

template <class Rec, class Ptr>
void sortByCodes(std::vector<Ptr>& v, int primary, int secondary, int (*(*lookup)(int))(const Rec&, const Rec&),
                 const SortMessages& text, Messages& out) {
  using Compare = int (*)(const Rec&, const Rec&);
  if (v.empty() || primary == 16) return;
  Compare first = lookup(primary);
  if (first == nullptr) {
    say(out, text.primary_number, format(text.primary_text, static_cast<long>(primary)));
    return;
  }
  auto less = [](Compare c) { return [c](const Ptr& a, const Ptr& b) { return c(*a, *b) < 0; }; };
  // Stable, so that records the keys find equal keep the order of the query.
  std::stable_sort(v.begin(), v.end(), less(first));
  if (secondary == -1 || secondary == 16) return;
  Compare second = lookup(secondary);
  if (second == nullptr) {
    say(out, text.secondary_number, format(text.secondary_text, static_cast<long>(secondary)));
    return;
  }
  if (secondary == primary) {
    trace(out, "Primary = Secondary (Ignored)\n");
    return;
  }
  size_t start = 0;
  while (start < v.size()) {
    size_t end = start + 1;
    while (end < v.size() && first(*v[start], *v[end]) == 0) ++end;
    if (end - start > 1)
      std::stable_sort(v.begin() + static_cast<long>(start), v.begin() + static_cast<long>(end), less(second));
    start = end;
  }
}

}  // namespace zqlists
