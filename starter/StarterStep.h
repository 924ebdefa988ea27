#pragma once
// The step class of the starter's decoder: a step received by the SendJob exchange (the
// route word 0x54000058) is taken as it is; every other decode is checked as the library
// checks steps.
#include "lib/model/JobStep.h"

class StarterStep : public JobStep {
 public:
  static Context* createStarterStep();
  int verify_content() override;
};
