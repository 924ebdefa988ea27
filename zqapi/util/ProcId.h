#pragma once
// Job and step identifiers as users write them.

// One job or step id. A job number of 0 ends a list of ids; step -1 names the whole job.
struct PROC_ID {
  int job_number;
  int step_number;
  char* host;  // kept by the library for the life of the process; never freed by callers
};

// Reads "host.job.step", "host.job", "job.step" or "job". Host names contain dots, so the job
// and step numbers are the trailing numeric components; a host made only of numeric
// components must be a four-part IPv4 address. A missing host is the local official host
// name; a given one is put into the cluster's canonical form (adjustHostName). The job number
// must be at least 1 and the step number at least 0, both within the int range.
// Returns a record of the calling thread that the next call overwrites (callers copy the
// fields), or null when the text is no valid id.
PROC_ID* ConvertToProcId(const char* text);
// The same with a given host kept as written: an id meant for another cluster, whose own
// resolver knows that cluster's names.
PROC_ID* ConvertToProcIdAsTyped(const char* text);
