#pragma once
// What this daemon keeps of a job it sent to another cluster, so that the job's output files
// can come back (CopyOutputFilesCmd 58) once the job has run there: the job's record as it
// was sent (owner, the cluster it went to, the output files' local paths), in a store of its
// own in the spool ("sent_job_queue"), apart from the job queue. The job itself has left this
// daemon: no query, order or restart sees it. The record is kept, durably, before the job is
// removed, and dropped once the files came back or one side refused them; a job without output
// files keeps none.
//
// Nothing else tells this daemon that the job ended there (the other cluster's mail names no
// job, and a return that reaches no daemon is given up there), so a record is also dropped
// SENT_JOB_KEEP_DAYS days after the job was submitted (30 by default): at start-up and
// whenever a record is kept, found or dropped.
#include <cstdint>
#include <map>
#include <string>

#include "lib/util/String.h"

class Job;
class JobQueue;

namespace sentjobs {

// Keeps job's record (it has output files to come back, or always): 0 kept or nothing to
// keep; -1 when it could not be stored. A daemon that handed a job to an outbound daemon keeps
// it always, to pass that daemon's texts on to the waiting tool also after a restart.
int keep(Job& job, bool always = false);
// The kept record of the job named id, with one reference for the caller; null when none.
Job* find(const string& id);
// Drops the record of the job named id.
void forget(const string& id);
// Drops the records past SENT_JOB_KEEP_DAYS (start-up).
void expire();

// The store behind the functions above, at a path of its own. Not locked: the functions
// above hold one lock around it. Each record's age is counted from the job's submission.
class Store {
 public:
  // Opens (creates) the store at path; throws ZqError* when it cannot.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // As keep above; now is the time the record is kept (its age when the job has no
  // submission time).
  int keep(Job& job, int64_t now);
  Job* find(const string& id);
  void forget(const string& id);
  // Drops every record of a job submitted more than keepSeconds before now: how many.
  int expire(int64_t now, int64_t keepSeconds);
  size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    int key = 0;
    int64_t since = 0;
  };
  JobQueue* queue_ = nullptr;
  std::map<std::string, Kept> kept_;  // job id -> its key and the time its age counts from
};

}  // namespace sentjobs
