#pragma once
// The library's handle on a job it has submitted: which job queue daemon keeps the job, the
// job's and its steps' identifiers, and the step notification program the steps name. The
// submit call hands one to its caller, who deletes it when done with it. It holds its own
// reference on the job, so the caller may release the job before or after deleting it.
#include <string>
#include <vector>

class Job;

class JobManagement {
 public:
  // monitor_program and monitor_arg: what the steps were given to run when they end (null
  // for none).
  JobManagement(Job* job, const char* monitor_program, const char* monitor_arg);
  ~JobManagement();
  JobManagement(const JobManagement&) = delete;
  JobManagement& operator=(const JobManagement&) = delete;

  Job* job() const { return job_; }
  // The host of the job queue daemon that keeps the job, and "host.number".
  const std::string& scheddHost() const { return scheddHost_; }
  const std::string& jobId() const { return jobId_; }
  // The steps' identifiers ("host.number.step") in the job's order.
  const std::vector<std::string>& stepIds() const { return stepIds_; }
  const std::string& monitorProgram() const { return monitorProgram_; }
  const std::string& monitorArg() const { return monitorArg_; }

 private:
  Job* job_;
  std::string scheddHost_;
  std::string jobId_;
  std::vector<std::string> stepIds_;
  std::string monitorProgram_;
  std::string monitorArg_;
};
