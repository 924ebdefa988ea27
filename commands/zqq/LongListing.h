#pragma once
// zqq's long listing (-l): every attribute of a step, of its job and of the library objects
// behind them, one labelled line each (colon in column 20), always in the same order; a
// Grallix step's lines after its type, a parallel or PVM3 step's node, task and host sections
// at the end.
#include <cstdint>

#include "commands/zqq/QueryRecords.h"

class Job;
class Step;

// The listing of one step; query_options 2 (-x) adds the job queue daemon's values.
void DisplayStepLong(int unused, ZQQ_STEP* step, int query_options, Job* job);

// The node section of a parallel or PVM3 step (its nodes, tasks and host trees).
void DisplayNodeSection(ZQQ_STEP* step);

// The amount of adapter memory the step's machines hold for it, and the amount of a consumable
// resource its machines give it (the node's request once per node instance, each task's
// request once per task instance).
int64_t accountingTotalAdapterMemoryUsed(Step* step);
int64_t accountingTotalConsumableUsed(Step* step, const char* name);

// The job's cluster input and output files, one line each.
void DisplayClusterFiles(Job* job);
