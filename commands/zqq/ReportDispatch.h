#pragma once
// zqq's report dispatch: one daemon answer (a chain of jobs) becomes plain records, each step
// is counted by its state and handed to the chosen report, and the answer ends with its
// summary line.
class Job;
class ZqQueryJobs;

void DisplayJobInfo(ZqQueryJobs* query, Job* job, int count, int* codes, int ncodes,
                    int report_mode, int query_options);
// An empty line and the summary line of the counts (its wording: the whole queue or a query).
void DisplaySummaryLine(int total, int waiting, int pending, int running, int held,
                        int preempted);
