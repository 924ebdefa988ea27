#pragma once
// The main cluster's orders once a step is divided: each chosen cluster gets its share in one
// Meta transaction, followed, for a start now, by the start order with the step's one
// dispatch time; the step is then placed on the negotiator's own machine (its main node) and
// handed to the start collection, whose start order to the job queue daemon names the
// clusters it runs on. A future start (a top dog) sends the shares with their start time
// delta only. Negotiator thread; the step's "_scale_across_lock" is held while its states
// change, and the transactions are queued after it.
#include "cm/scale/MetaScheduler.h"

class Hard;
class cmStep;

namespace ScaleAcrossMain {

// delta 0: now; any other value: seconds after the cycle's time base.
void assign_and_start_step_main(Hard& hard, cmStep* step, MetaScheduler::Shares& result, int delta);
// The step planned on the negotiator's own machine in the current virtual spaces.
void assign_step_main_node(Hard& hard, cmStep* step);

}  // namespace ScaleAcrossMain
