#pragma once
// The negotiator's job record; so far the shared job under the negotiator's name.
#include "lib/model/Job.h"

class cmJob : public Job {
 public:
  cmJob() = default;
};
