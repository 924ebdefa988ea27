#pragma once
// The negotiator's step record. Until the negotiator's model is built it adds nothing to the
// shared step but its place in the factory.
#include "lib/model/JobStep.h"

class cmStep : public JobStep {
 public:
  cmStep() = default;
};
