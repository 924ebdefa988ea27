#include "commands/zqq/QueryGlobals.h"

int W_option = 0;
int X_option = 0;
int Cmd_Debug = 0;
int query_all_jobs = 1;
int first_trip = 1;
int query_main = 0;
int schedd_query = 0;
int TotalJobSteps_zqqx = 0, WaitingJobSteps_zqqx = 0, PendingJobSteps_zqqx = 0,
    RunningJobSteps_zqqx = 0, HeldJobSteps_zqqx = 0, PreemptedJobSteps_zqqx = 0;
SimpleVector<ZQQ_STATUS_LINE*> query_status_lines(0, 5);
