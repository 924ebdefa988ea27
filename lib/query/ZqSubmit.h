#pragma once
// Submitting a job command file: the file is parsed and checked here, in the submitting
// user's process, a job number is asked of the local job queue daemon (30) and the job is
// sent with its executables and the file (34). Files the job names are read here, as the
// user; no daemon opens them on the user's word.
class Job;
class JobManagement;
class ZqError;

// file: the job command file. On success (0) *job holds the submitted job (the caller's,
// one reference); *error may hold informational messages. Otherwise nonzero, no job, and
// *error the reasons (file, line and keyword for errors of the file). On success *manager
// holds a new job management object for the job (the caller deletes it), else null.
// monitor_program and monitor_arg name
// the step notification program and its argument (both null for none); the two integers
// and the text are passed through as the callers give them.
// A flag of zq_submit_xtnd: the job is submitted for a reservation being made; every step
// waits for it ("MAKERES") and the job goes to the central manager at once.
enum { ZQ_SUBMIT_FOR_RESERVATION = 0x40000000 };
int zq_submit_xtnd(const char* file, JobManagement** manager, Job** job,
                   const char* monitor_program, const char* monitor_arg, int flags,
                   const char* remote, ZqError** error, int level);
