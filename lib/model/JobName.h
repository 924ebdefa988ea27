#pragma once
// The name users are shown for a job.
#include "lib/util/String.h"

class Job;

// The name the job command file gave the job (job_name), which its steps' variables carry;
// the job id (Job::name, "host.job") when it gave none. Job::name stays the id: it keys the
// job everywhere.
string job_name_of(Job* job);
