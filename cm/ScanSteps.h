#pragma once
// A selection of steps that a command's walk over the class queues collects: the command says
// which steps it wants (check), update_step_list adds them to its list.
#include "lib/util/SimpleVector.h"

class cmStep;

class ScanSteps {
 public:
  virtual ~ScanSteps() = default;
  virtual bool check(cmStep* step) = 0;
  // Appends step, with a reference, to list when scanner wants it. Null arguments are an
  // internal fault and end the daemon.
  static void update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* scanner);
};
