#pragma once
// A scale-across step that arrives with a job from a job queue daemon, and again when a
// daemon sends its jobs anew. At the main cluster each arrival resets the step's arrival
// states to the clusters the daemon reports holding a copy (reachable ones SENT, an answer
// awaited; the others TIMEOUT); with no copy anywhere every cluster returns to NOT_SENT and
// the job is distributed again (unless held, moving or being modified). At a local cluster
// a distributed copy answers the main cluster that the step arrived (StepArrived, its refusal
// counted as a failed send, so the main cluster is not left waiting).
//
// Locks: the step's own lock, then its "_scale_across_lock"; the job-start collection's
// before both under the backfill scheduler.
#include "lib/util/String.h"

class cmStep;
class Scheduler;

// A step newly in the step tree (its write lock not held).
void processNewScaleAcrossStep(cmStep* step);
// A known scale-across step that arrived again as arrived (whose queue data the known one
// took already); scheduler is the negotiator's (null: none).
void processDuplicateScaleAcrossStep(cmStep* existing, cmStep* arrived, Scheduler* scheduler);
// Main cluster: the known step's arrival states from the clusters of arrived (the same step
// for a new arrival). 1 when the job should be distributed again at once.
int reconcileStepClusters(cmStep* known, cmStep* arrived);
// Local cluster: tells the main cluster that the step is here (also when a distributed copy
// was vacated here); 1 when queued.
int distributedStepArrived(const string& step_id);
