/*
 * Loads a job from a file and creates an empty JobManagement, answering with int codes and filling
 * out parameters for the caller.
 */
#include "lib/query/JobInfo.h"

#include "lib/model/Job.h"
#include "lib/query/JobManagement.h"
#include "zqapi/log/ZqError.h"

int zq_get_job_info(int version, int flags, const char* path, Job** job, ZqError** error) {
  if (error) *error = nullptr;
  if (job == nullptr) return -1;
  *job = nullptr;
  // An empty path is refused like a null one, before any file is touched.
  if (version != ZQ_JOB_INFO_VERSION || flags != 0 || path == nullptr || *path == '\0') {
    if (error)
      *error = new ZqError(0x80000001, 1, nullptr,
                           "zq_get_job_info: version %d, flags %d or the path is not supported.\n",
                           version, flags);
    return -1;
  }
  string why;
  *job = Job::readJobFromFile(path, why);
  if (*job != nullptr) return 0;
  if (error)
    *error = new ZqError(0x80000001, 1, nullptr, "Unable to read job information file %s: %s\n",
                         path, why.data());
  // -2 marks a file that could not be read, as against -1 for refused arguments.
  return -2;
}

int zq_init_job(JobManagement** out) {
  if (out == nullptr) return -1;
  *out = new JobManagement(nullptr, nullptr, nullptr);
  return 0;
}
