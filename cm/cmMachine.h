#pragma once
// The negotiator's machine record; so far the shared machine under the negotiator's name.
#include "lib/model/ZqMachine.h"

class cmMachine : public ZqMachine {
 public:
  cmMachine() = default;
};
