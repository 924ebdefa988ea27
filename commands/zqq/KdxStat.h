#pragma once
// zqq -w: the workload statistics of running steps, asked of the execute-node daemons of the
// steps' machines, one block per machine.
class KdxStat;
class ZqQueryJobs;

// One machine's block; 0, or -1 without output when rec is null.
int DisplayKdxStatInfo(const char* host, KdxStat* rec);
// The first step of steps on the first host of hosts (-w -h host step); 0, or -1 after a
// failure.
int ProcessKdxStat(char** hosts, char** steps);
// Every running step of the jobs the prepared job query selects, on each of its machines; 0,
// or -1 after a failure (a null query, or a central manager, named cm_host in the message,
// whose answer did not arrive, records exit status 1).
int ProcessJobsForKdxStat(ZqQueryJobs* query, const char* cm_host = nullptr);
