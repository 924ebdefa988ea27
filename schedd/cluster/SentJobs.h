#pragma once
// What this daemon keeps of a job it sent to another cluster, so that the job's output files
// can come back (CopyOutputFilesCmd 58) once the job has run there: the job's record as it
// was sent (owner, the cluster it went to, the output files' local paths), in a store of its
// own in the spool ("sent_job_queue"), apart from the job queue. The job itself has left this
// daemon: no query, order or restart sees it. The record is kept, durably, before the job is
// removed, and dropped once the files came back or one side refused them; a job without output
// files keeps none.
#include "lib/util/String.h"

class Job;

namespace sentjobs {

// Keeps job's record (it has output files to come back, or always): 0 kept or nothing to
// keep; -1 when it could not be stored. A daemon that handed a job to an outbound daemon keeps
// it always, to pass that daemon's texts on to the waiting tool also after a restart.
int keep(Job& job, bool always = false);
// The kept record of the job named id, with one reference for the caller; null when none.
Job* find(const string& id);
// Drops the record of the job named id.
void forget(const string& id);

}  // namespace sentjobs
