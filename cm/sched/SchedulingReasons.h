#pragma once
// Why the step being scheduled is not running: the distinct reason texts the checks left for
// it, in the order they came. The dispatching cycle empties the list before each step; the
// step's query message shows it. Used by the negotiator thread only.
//
// A search may add one reason per machine: a hash set of the list's places beside it keeps the
// test for an equal text constant in time, without a copy of the text.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/util/String.h"

class SchedulingReasons {
 public:
  // Two empty texts at daemon start.
  static std::vector<string> reasons;
  // Appends text unless an equal text is already there.
  static void addReason(const string& text);
  // The same, the text moved into the list when it is added.
  static void addReason(string&& text);
  static void clear();
  // 1 when an equal text is in the list.
  static int has(const char* text);
  // The texts joined in their order (each ends with its line feed).
  static string joined();

 private:
  // The places in reasons, hashed and compared by their texts; a text is looked up as is.
  struct Text {
    using is_transparent = void;
    static std::string_view of(size_t i) { return std::string_view(reasons[i].data()); }
    static std::string_view of(std::string_view v) { return v; }
    template <class A>
    size_t operator()(const A& a) const {
      return std::hash<std::string_view>()(of(a));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) == of(b);
    }
  };
  static std::unordered_set<size_t, Text, Text> seen_;
};
