#pragma once
// A local cluster's side of scheduling a scale-across step. It schedules such a step only
// at the main cluster's pace: the main cluster synchronises with it (the whole cycle or one
// step, cm/trans/MetaTransaction.h) and queues orders on the step, which the local cycle
// carries out when it comes to the step: the largest share it could run at each proposed
// start (MaxSubStep), when its resources become used and free (SchedulingAid), the share
// assigned to it (now, or as a top dog at a future time) and the start. Each answer goes to
// the main cluster in a Meta transaction of its own.
//
// A retried delivery (the main cluster did not read the acknowledgement) brings the same
// assignment and start again: a start is taken only for an Idle step that is not already
// starting, and an assignment only while no start has been ordered for the step, so the
// step starts once. A MaxSubStep order's list of start times is capped (each costs a node
// selection on the negotiator thread); the times past the cap are answered with nothing.
//
// Everything here runs on the negotiator thread inside the cycle, the step's lock held by
// the caller; the pending messages and states change under the step's "_scale_across_lock".
#include <cstdint>
#include <vector>

#include "lib/util/String.h"

class Hard;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;
class cmStep;

// The most start times of one MaxSubStep order that are scheduled.
constexpr int kMaxProposedStartTimes = 16;

// The step's queued orders, one after another; while this negotiator is synchronised on the
// step it waits (bounded by the step timer) for the next one. The number of orders handled.
int scheduleScaleAcrossStepLocal(Hard& hard, cmStep* step);
// The orders one by one; the virtual space the step took for its future starts (-1: none)
// is shared by the orders of one pass.
void scheduleMaxSubStepLocal(Hard& hard, cmStep* step, MetaOrderScheduleMaxSubStep* order,
                             int& virtual_space);
void assignScaleAcrossStepLocal(Hard& hard, cmStep* step, MetaOrderAssignResources* order,
                                int& virtual_space, bool& future_used);
// 1 when the step was handed to the start collection.
int startScaleAcrossStepLocal(Hard& hard, cmStep* step, MetaOrderStartStep* order);
void schedulingAidLocal(Hard& hard, cmStep* step, MetaOrderSchedulingAid* order);

// After a scale-across step's scheduling attempt: orders the pass did not take are
// answered with empty answers (no share, no aid), waiting while synchronised on the step.
void postScheduleScaleAcrossStep(cmStep* step);

// The synchronisation in the local cycle: the owed answer to the main cluster; the step
// synchronised on (from the idle index; one not there releases the synchronisation); the
// wait for the next order while synchronised on the whole cycle.
void respondToMainWithSynchronization();
// After the cycle's own dispatching, while synchronised: answers the synchronisation, then
// carries out the orders of the step synchronised on (one no longer idle here releases the
// synchronisation), or waits for the next order of a cycle synchronisation; each wait is
// bounded by its timer. The steps whose orders were taken.
int localSynchronization(Hard& hard);
cmStep* getScaleAcrossSynchronizeStep();
// Seen from the step the cycle is at: the step synchronised on when it comes before current
// in the queue (or is current), with a reference; null when it comes after (it is not
// scheduled early) or the synchronisation ended.
cmStep* getNextScaleAcrossSynchronizeStep(cmStep* current);
// Before each step of a local cycle (current not held): while synchronised, the steps
// synchronised on that come before current have their orders carried out out of turn.
void processScaleAcrossSynchronization(Hard& hard, cmStep* current);
void waitNextScaleAcrossSynchronizeStep();

// The idle scale-across steps of this cycle by id (rebuilt at each cycle's set-up from the
// waiting steps; each held with a reference until the next rebuild or clear).
void initializeScaleAcrossIdleStepHash(const std::vector<cmStep*>& waiting);
// The step with the id from the index, with a reference; null when none.
cmStep* findScaleAcrossIdleStep(const string& id);
void clearScaleAcrossIdleStepHash();
