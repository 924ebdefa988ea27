#pragma once
// The program of a task as the starter runs it: the executable and its arguments as the job
// gave them, with the base name and the directory they resolve to, then the same for the
// task's own executable (a task of a parallel step may run another program than the step),
// and the size of the executable in bytes.
#include "lib/model/RecordFields.h"

class TaskVars : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_TaskVars; }
  const char* type_name() const override { return "TaskVars"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(TaskVars)

  // Sets executable with its base name and directory: "/bin/sh" gives "sh" and "/bin", a
  // name without a directory gives itself and ".".
  void setExecutable(const string& path);
  void setTaskExecutable(const string& path);

  string executable;
  string execArgs;
  string execBase;
  string execPath;
  string taskExec;
  string taskExecArgs;
  string taskExecBase;
  string taskExecPath;
  int execSize = 0;
};
