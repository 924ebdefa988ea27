#pragma once
// zqq's scheduling analysis (-s): for each listed step, why it does not run, as the central
// manager recorded it (the reason bits of its flag word, the steps it waits for to be
// preempted, when it was last considered and the scheduler's messages), or a fixed
// explanation from its state.
#include "commands/zqq/QueryRecords.h"

class ZqCluster;

// Asks the central manager on cm_host for the listed jobs and steps and prints the analysis
// of each of their steps (with -l, each step's long listing first). Ends the tool with 1 when
// the central manager cannot be asked, with 0 when nothing matched.
void Process_ZQQDS_Query(char** jobs, int job_count, char** steps, int step_count, int long_flag,
                         ZqCluster* local, const char* cm_host);

void Print_ZQQDS_SimpleBanner(ZQQ_STEP* step);
void ShowNonWaitingDiag(ZQQ_STEP* step);
void ShowDeferredDiag(ZQQ_STEP* step);
// -1 for no step, 0 when nothing was found to explain, 1 otherwise.
int NegotiatorFlagCheck(ZQQ_STEP* step);
// -1 for no step, 1 when the consumable-resource hold was explained, 0 when there is none.
int PrintConsResModifyHold(ZQQ_STEP* step);
// The scheduler type's test, set at the start of each analysis.
extern int scheduler_is_api;
