#include "starter/StarterStep.h"

#include "lib/trans/StarterLinks.h"
#include "lib/trans/TransAction.h"

Context* StarterStep::createStarterStep() { return new StarterStep; }

int StarterStep::verify_content() {
  TransAction* t = current_transaction();
  if (t != nullptr && t->routeFlag() == route_flag_word(ROUTE_STARTER, ROUTE_STARTD, 88)) return 1;
  return JobStep::verify_content();
}
