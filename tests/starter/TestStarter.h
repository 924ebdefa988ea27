#pragma once
// A starter for tests in this process: its end is recorded instead of ending the test.
#include <vector>

#include "starter/Starter.h"

namespace startertest {

class TestStarter : public Starter {
 public:
  void exit(int code) override { exits.push_back(code); }
  std::vector<int> exits;
};

}  // namespace startertest
