#pragma once
// What a program started for a running step learns of it: the job from the job information
// file the starter wrote, and a job management object for the task-spawning calls.
class Job;
class JobManagement;
class ZqError;

enum { ZQ_JOB_INFO_VERSION = 340 };

// Reads the job of the information file at path (written by Job::writeJobToFile) into *job,
// with one reference for the caller. 0 on success; otherwise -1 (wrong version or no path) or
// -2 (the file cannot be read), with *error a new error object (the caller's) when error is
// given. flags is 0 (no other value is defined).
int zq_get_job_info(int version, int flags, const char* path, Job** job, ZqError** error);

// A new job management object for a process that spawns tasks of a running step, in *out
// (the caller deletes it). 0 on success, -1 when out is null.
int zq_init_job(JobManagement** out);
