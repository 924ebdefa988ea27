#include "lib/model/TaskInstance.h"

const RecordField<TaskInstance> TaskInstance::fields[] = {
    {SPEC_TaskInstanceTaskId, "TaskId", &TaskInstance::taskId},
    {SPEC_TaskInstanceState, "State", &TaskInstance::state_code},
    {SPEC_TaskInstanceGroupFlag, "GroupFlag", &TaskInstance::groupFlag},
    {SPEC_TaskInstancePid, "Pid", &TaskInstance::pid},
    {SPEC_TaskInstanceMachine, "Machine", &TaskInstance::machineName},
    {SPEC_TaskInstanceCpuUsage, "CpuUsage", &TaskInstance::cpuUsage},
    {SPEC_None, nullptr, &TaskInstance::taskId},
};
ZQ_RECORD_FIELDS_BODY(TaskInstance)

const char* TaskInstance::stateName(int state) {
  switch (state) {
    case NOT_STARTED: return "NOT_STARTED";
    case READY: return "READY";
    case RUNNING: return "RUNNING";
    case COMPLETED: return "COMPLETED";
    case REJECTED: return "REJECTED";
    case REMOVED: return "REMOVED";
    case VACATED: return "VACATED";
    default: return "UNKNOWN";
  }
}
