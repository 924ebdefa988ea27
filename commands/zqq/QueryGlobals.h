#pragma once
// What zqq's command line decided, read by its reports: the -W, -D and -X switches, whether
// the whole queue was asked for (the summary line's wording), whether a cycle has printed its
// heading yet, and the step totals of a run over several job queue daemons.
#include "lib/util/SimpleVector.h"

struct ZQQ_STATUS_LINE;

extern int W_option;
extern int X_option;
extern int Cmd_Debug;
extern int query_all_jobs;
extern int first_trip;
extern int query_main;
extern int schedd_query;
extern int TotalJobSteps_zqqx, WaitingJobSteps_zqqx, PendingJobSteps_zqqx, RunningJobSteps_zqqx,
    HeldJobSteps_zqqx, PreemptedJobSteps_zqqx;
// The standard listing's rows of the current cycle, printed sorted after its last step.
extern SimpleVector<ZQQ_STATUS_LINE*> query_status_lines;
