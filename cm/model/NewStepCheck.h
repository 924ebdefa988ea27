#pragma once
// The check of newly received steps against what the configured scheduler can ever do: a step
// that can never run is refused at once (Not Run, with its reasons in its messages and a
// JobNotRun order to its job queue daemon) instead of waiting for ever; the others that ask
// for an immediate start are listed for the scheduler. Nothing is checked under the external
// scheduler interface. Runs on the negotiator thread.
#include "lib/util/String.h"
#include "lib/util/UiList.h"

class cmStep;

void check_new_steps(UiList<string>* ids);

// The reasons (one text per failed check, in check order) and their catalogue messages for
// a step under a scheduler type; the count of failed checks.
int new_step_limitations(cmStep* step, int scheduler_type, string& reasons, string& messages);
