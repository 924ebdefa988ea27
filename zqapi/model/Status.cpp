#include "lib/model/Status.h"

const RecordField<Status> Status::fields[] = {
    {SPEC_StatusState, "State", &Status::state_code},
    {SPEC_StatusExitStatus, "ExitStatus", &Status::exitStatus},
    {SPEC_StatusVacateEvents, "VacateEvents", &Status::vacateEvents},
    {SPEC_StatusTime, "StateTime", &Status::stateTime, true},
    {SPEC_StatusMachine, "Machine", &Status::machineName},
    {SPEC_StatusMessage, "Message", &Status::message},
    {SPEC_None, nullptr, &Status::state_code},
};
ZQ_RECORD_FIELDS_BODY(Status)

const char* Status::stateName(int code) {
  switch (code) {
    case NONE: return "None";
    case PENDING: return "Pending";
    case READY: return "Ready";
    case SOME_RUNNING: return "Some Running";
    case RUNNING: return "Running";
    case REMOVE_QUEUED: return "Remove Queued";
    case VACATE_QUEUED: return "Vacate Queued";
    case COMPLETED: return "Completed";
    case REJECTED: return "Rejected";
    case REMOVED: return "Removed";
    case MACHINE_FAILED: return "Machine Failed";
    case VACATED: return "Vacated";
    case ENDED_EXECUTE_SIDE: return "Ended";
    case SKIPPED: return "Skipped";
    case PREEMPTED: return "Preempted";
    default: return "UNKNOWN";
  }
}

int Status::isTerminated() const {
  switch (state_code) {
    case COMPLETED:
    case REJECTED:
    case REMOVED:
    case MACHINE_FAILED:
    case VACATED:
    case ENDED_EXECUTE_SIDE:
    case SKIPPED: return 1;
    default: return 0;
  }
}
