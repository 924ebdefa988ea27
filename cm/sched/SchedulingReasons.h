#pragma once
// Why the step being scheduled is not running: the distinct reason texts the checks left for
// it, in the order they came. The dispatching cycle empties the list before each step; the
// step's query message shows it. Used by the negotiator thread only.
//
// A search may add one reason per machine: a hash set beside the list keeps the test for an
// equal text constant in time.
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/util/String.h"

class SchedulingReasons {
 public:
  // Two empty texts at daemon start.
  static std::vector<string> reasons;
  // Appends text unless an equal text is already there.
  static void addReason(const string& text);
  static void clear();
  // 1 when an equal text is in the list.
  static int has(const char* text);
  // The texts joined in their order (each ends with its line feed).
  static string joined();

 private:
  static std::unordered_set<std::string> seen_;
};
