#pragma once
// A child process of the starter (a prolog, a program, a task, an epilog ...), as the job
// manager and the status manager see it.
#include <sys/resource.h>
#include <sys/types.h>

#include "lib/util/String.h"

class TaskInstance;

class StarterProcess {
 public:
  // Process kinds.
  enum Kind {
    PROLOG = 0, UE_PROLOG = 1, CHECK_PRIV = 2, PROGRAM = 3, TASK = 4, EPILOG = 5, UE_EPILOG = 6,
    KIND_7 = 7, KIND_8 = 8, KIND_9 = 9, KIND_10 = 10, KIND_11 = 11
  };
  StarterProcess(int kind, pid_t pid) : kind_(kind), pid_(pid) {}
  virtual ~StarterProcess() = default;
  StarterProcess(const StarterProcess&) = delete;
  StarterProcess& operator=(const StarterProcess&) = delete;

  virtual void readPipe() {}

  int kind() const { return kind_; }
  pid_t pid() const { return pid_; }
  // The wait status once the process has ended.
  int waitStatus() const { return wait_status_; }
  void setWaitStatus(int s) { wait_status_ = s; }
  const struct rusage& usage() const { return usage_; }
  void setUsage(const struct rusage& u) { usage_ = u; }
  int startupFailed() const { return startup_failed_; }
  void setStartupFailed() { startup_failed_ = 1; }
  // The program the process runs (its name for messages).
  const string& programName() const { return program_; }
  void setProgramName(const string& p) { program_ = p; }
  // The task instance a program or task process runs (not owned).
  TaskInstance* instance() const { return instance_; }
  void setInstance(TaskInstance* i) { instance_ = i; }

 private:
  int kind_;
  pid_t pid_;
  int wait_status_ = 0;
  struct rusage usage_ {};
  int startup_failed_ = 0;
  string program_;
  TaskInstance* instance_ = nullptr;
};

// A task process of the step (the master task or another).
class TaskProcess : public StarterProcess {
 public:
  TaskProcess(int kind, pid_t pid) : StarterProcess(kind, pid) {}
};
