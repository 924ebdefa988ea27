#include "lib/model/TaskVars.h"

#include <cstring>

const RecordField<TaskVars> TaskVars::fields[] = {
    {SPEC_TaskVarsExecutable, "Executable", &TaskVars::executable},
    {SPEC_TaskVarsExecArgs, "ExecArgs", &TaskVars::execArgs},
    {SPEC_TaskVarsExecBase, "ExecBase", &TaskVars::execBase},
    {SPEC_TaskVarsExecPath, "ExecPath", &TaskVars::execPath},
    {SPEC_TaskVarsTaskExec, "TaskExec", &TaskVars::taskExec},
    {SPEC_TaskVarsTaskExecArgs, "TaskExecArgs", &TaskVars::taskExecArgs},
    {SPEC_TaskVarsTaskExecBase, "TaskExecBase", &TaskVars::taskExecBase},
    {SPEC_TaskVarsTaskExecPath, "TaskExecPath", &TaskVars::taskExecPath},
    {SPEC_TaskVarsExecSize, "ExecSize", &TaskVars::execSize},
    {SPEC_None, nullptr, &TaskVars::execSize},
};
ZQ_RECORD_FIELDS_BODY(TaskVars)

namespace {

void split(const string& path, string& base, string& dir) {
  const char* text = path.data();
  const char* slash = strrchr(text, '/');
  if (slash == nullptr) {
    base = path;
    dir = ".";
    return;
  }
  base = slash + 1;
  dir = slash == text ? string("/") : string(text, static_cast<size_t>(slash - text));
}

}  // namespace

void TaskVars::setExecutable(const string& path) {
  executable = path;
  split(path, execBase, execPath);
}

void TaskVars::setTaskExecutable(const string& path) {
  taskExec = path;
  split(path, taskExecBase, taskExecPath);
}
