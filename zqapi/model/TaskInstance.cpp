#include "lib/model/TaskInstance.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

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

std::vector<int> TaskInstance::getProcIds() const {
  // A machine has far fewer; more is no list of ours.
  constexpr long kMaxCpu = 65535;
  std::vector<int> ids;
  const char* p = cpuUsage.data() ? cpuUsage.data() : "";
  const char* end = p + strlen(p);
  if (const char* c = strstr(p, "CPUs(")) {
    p = c + 5;
    const char* close = strchr(p, ')');
    if (close == nullptr) return {};
    end = close;
  }
  while (p < end) {
    while (p < end && (*p == ',' || *p == ' ')) ++p;
    if (p >= end) break;
    if (!isdigit(static_cast<unsigned char>(*p))) return {};
    char* next = nullptr;
    const long a = strtol(p, &next, 10);
    long b = a;
    p = next;
    if (p < end && *p == '-') {
      if (!isdigit(static_cast<unsigned char>(p[1]))) return {};
      b = strtol(p + 1, &next, 10);
      p = next;
    }
    if (a > kMaxCpu || b > kMaxCpu || b < a) return {};
    for (long i = a; i <= b; ++i) ids.push_back(static_cast<int>(i));
  }
  return ids;
}
